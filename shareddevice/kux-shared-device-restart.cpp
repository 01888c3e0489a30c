/* KuxSharedDevice's device restart: the driver's restart request, and
 * the configuration manager and SetupAPI cycle when the driver cannot. */
#include "shareddevice/kux-shared-device-private.h"

namespace kux::shared_device {

/* ---- Device restart ---------------------------------------------------- */

namespace {

gboolean
set_devnode_enabled (const gchar *driver_key, gboolean enable)
{
  DEVINST devinst = 0;

  if (driver_key == nullptr || !find_devnode_by_driver_key (driver_key, &devinst))
    return FALSE;

  CONFIGRET result = enable ? CM_Enable_DevNode (devinst, 0) : CM_Disable_DevNode (devinst, CM_DISABLE_UI_NOT_OK);
  return result == CR_SUCCESS;
}

gboolean
change_device_state (HDEVINFO device_info_set, SP_DEVINFO_DATA *device_info_data, DWORD state,
                     gboolean *reboot_required)
{
  SP_PROPCHANGE_PARAMS params;

  *reboot_required = FALSE;

  memset (&params, 0, sizeof params);
  params.ClassInstallHeader.cbSize = sizeof (SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = state;
  params.HwProfile = 0;

  if (state <= DICS_START)
    {
      /* The global pass only prepares the config-specific one; its outcome
       * does not decide anything. */
      params.Scope = DICS_FLAG_GLOBAL;
      if (SetupDiSetClassInstallParamsA (device_info_set, device_info_data, &params.ClassInstallHeader, sizeof params))
        SetupDiCallClassInstaller (DIF_PROPERTYCHANGE, device_info_set, device_info_data);
    }

  params.Scope = DICS_FLAG_CONFIGSPECIFIC;
  if (!SetupDiSetClassInstallParamsA (device_info_set, device_info_data, &params.ClassInstallHeader, sizeof params))
    return FALSE;
  if (!SetupDiCallClassInstaller (DIF_PROPERTYCHANGE, device_info_set, device_info_data))
    return FALSE;

  SP_DEVINSTALL_PARAMS_A install_params;
  memset (&install_params, 0, sizeof install_params);
  install_params.cbSize = sizeof (SP_DEVINSTALL_PARAMS_A);
  if (SetupDiGetDeviceInstallParamsA (device_info_set, device_info_data, &install_params)
      && (install_params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0)
    *reboot_required = TRUE;

  return TRUE;
}

/* One restart pass.  Leaves the last error of its last SetupAPI step as the
 * thread's last error, for restart_device. */
gboolean
cycle_device (KuxSharedDevice *self, CycleMode mode, gboolean *reboot_required)
{
  gboolean result = TRUE;
  const bool stops = mode == CYCLE_STOP || mode == CYCLE_FULL;

  if (stops)
    {
      result = set_devnode_enabled (self->usb_hub_name, FALSE);
      notify_stopped (self);
      Sleep (kPauseMs);
    }
  if (mode == CYCLE_START || (mode == CYCLE_FULL && result))
    result = set_devnode_enabled (self->usb_hub_name, TRUE);

  HDEVINFO device_info_set = SetupDiGetClassDevsA (nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (device_info_set == INVALID_HANDLE_VALUE)
    return result;

  SP_DEVINFO_DATA device_info_data;
  memset (&device_info_data, 0, sizeof device_info_data);
  device_info_data.cbSize = sizeof (SP_DEVINFO_DATA);

  for (DWORD index = 0; SetupDiEnumDeviceInfo (device_info_set, index, &device_info_data); index++)
    {
      std::array<char, 200> driver_key{};
      if (!SetupDiGetDeviceRegistryPropertyA (device_info_set, &device_info_data, SPDRP_DRIVER, nullptr,
                                              reinterpret_cast<PBYTE> (driver_key.data ()),
                                              static_cast<DWORD> (driver_key.size ()), nullptr))
        continue;
      /* A text filling the whole buffer has no terminator and matches
       * nothing. */
      if (strnlen (driver_key.data (), driver_key.size ()) == driver_key.size ()
          || g_strcmp0 (driver_key.data (), self->usb_hub_name) != 0)
        continue;

      gboolean reboot = FALSE;
      result = TRUE;
      if (mode == CYCLE_PROPCHANGE)
        result = change_device_state (device_info_set, &device_info_data, DICS_PROPCHANGE, &reboot);
      if (stops)
        {
          result = change_device_state (device_info_set, &device_info_data, DICS_STOP, &reboot);
          notify_stopped (self);
          Sleep (kPauseMs);
        }
      if (result && (mode == CYCLE_START || mode == CYCLE_FULL))
        result = change_device_state (device_info_set, &device_info_data, DICS_START, &reboot);
      *reboot_required = reboot;
      break;
    }

  {
    LastErrorKeeper keeper;
    SetupDiDestroyDeviceInfoList (device_info_set);
  }
  return result;
}

}  // namespace

/* Asks the driver to restart the device and, failing that, stops and starts
 * it through the configuration manager and SetupAPI. */
gboolean
restart_device (KuxSharedDevice *self)
{
  gboolean reboot_required = FALSE;

  for (int attempt = 0; attempt < kRestartAttempts; attempt++)
    {
      if (send_port_request (self, kIoctlUhfRestartDevice))
        return TRUE;

      CycleMode next_mode;
      if (g_win32_check_windows_version (6, 0, 2, G_WIN32_OS_ANY))
        {
          if (cycle_device (self, CYCLE_FULL, &reboot_required))
            return TRUE;
          next_mode = CYCLE_PROPCHANGE;
        }
      else
        {
          next_mode = cycle_device (self, CYCLE_STOP, &reboot_required) ? CYCLE_START : CYCLE_PROPCHANGE;
        }

      if (cycle_device (self, next_mode, &reboot_required))
        return TRUE;
      if (GetLastError () == static_cast<DWORD> (ERROR_NO_SUCH_DEVINST))
        return TRUE; /* the device instance is gone */
    }

  /* A change waiting for a reboot of the computer counts as done. */
  return reboot_required;
}

}  // namespace kux::shared_device
