/* KuxDeviceEnumerator: finds the host controllers (through their device
 * interfaces, then under the legacy names \\.\HCD0..9), resolves each root
 * hub's driver key once and builds one hub record per root hub, whose ports
 * the hub walk fills.
 *
 * Owns: `devices`, one reference per root hub record.  Created, used and
 * released on the one enumeration worker thread; it logs nothing and takes
 * no lock.  Every handle, device information set and registry key it takes is
 * released before the step that took it returns.
 *
 * Before the enumerator: the device node search, which the shared device's
 * restart uses as well. */
#include "enumeration/kux-device-enumerator.h"

#include "platform/kux-hub-driver.h"
#include "platform/kux-le-bytes.h"

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

using namespace kux::hub_driver;

namespace {

constexpr DWORD kInterfaceSetFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
constexpr int kLegacyControllers = 10;
constexpr DWORD kHcdNameFirstSize = 6;
/* Names are counted strings of 16-bit length; a larger claim is not one. */
constexpr DWORD kMaxNameSize = 65536;
constexpr DWORD kMaxDetailSize = 65536;
constexpr DWORD kMaxRegistryValueSize = 65536;
constexpr DWORD kDriverPropertySize = 250;
constexpr ULONG kDevnodePropertySize = 200;

/* Text from a fixed property buffer: up to the first NUL or the bytes the
 * call reported, never past the buffer. */
gchar *
text_from_buffer (const char *buffer, size_t buffer_size, size_t reported)
{
  size_t limit = std::min (buffer_size, reported);
  const void *nul = memchr (buffer, '\0', limit);
  size_t length = nul != nullptr ? static_cast<size_t> (static_cast<const char *> (nul) - buffer) : limit;
  return g_strndup (buffer, length);
}

HANDLE
open_for_requests (const gchar *path)
{
  return CreateFileA (path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

/* The device path of interface @index of @set (and its device data when
 * @devinfo is given); NULL when there is no such member or it has no path. */
gchar *
get_interface_path (HDEVINFO set, const GUID *guid, DWORD index, SP_DEVINFO_DATA *devinfo, bool *more)
{
  SP_DEVICE_INTERFACE_DATA interface_data{};
  interface_data.cbSize = sizeof (interface_data);
  *more = SetupDiEnumDeviceInterfaces (set, nullptr, guid, index, &interface_data) != FALSE;
  if (!*more)
    return nullptr;

  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailA (set, &interface_data, nullptr, 0, &required, nullptr);
  if (required < sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A) || required > kMaxDetailSize)
    return nullptr;

  /* One byte more than asked for keeps the path terminated whatever the call
   * writes. */
  g_autofree auto *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *> (g_malloc0 (required + 1));
  detail->cbSize = sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA (set, &interface_data, detail, required, nullptr, devinfo))
    return nullptr;

  const char *path = detail->DevicePath;
  size_t room = required - offsetof (SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  return text_from_buffer (path, room, room);
}

}  // namespace

/* Device node search */

/* The CM_DRP_* text of @node, or NULL. */
static gchar *
read_devnode_text (DEVINST node, ULONG property)
{
  std::array<char, kDevnodePropertySize> buffer{};
  ULONG length = kDevnodePropertySize;
  if (CM_Get_DevNode_Registry_PropertyA (node, property, nullptr, buffer.data (), &length, 0) != CR_SUCCESS)
    return nullptr;
  return text_from_buffer (buffer.data (), buffer.size (), length);
}

/* The description of @node, read as UTF-16 (a localised text keeps its
 * letters, which the ANSI call would turn into the code page's bytes), as
 * new UTF-8 text; NULL when there is none or it is not valid UTF-16. */
static gchar *
read_devnode_description (DEVINST node)
{
  std::array<gunichar2, kDevnodePropertySize / 2> units{};
  ULONG length = static_cast<ULONG> (sizeof units);
  if (CM_Get_DevNode_Registry_PropertyW (node, CM_DRP_DEVICEDESC, nullptr, units.data (), &length, 0) != CR_SUCCESS)
    return nullptr;
  size_t count = std::min (units.size (), static_cast<size_t> (length) / 2);
  size_t end = 0;
  while (end < count && units[end] != 0)
    end++;
  return g_utf16_to_utf8 (units.data (), static_cast<glong> (end), nullptr, nullptr, nullptr);
}

gboolean
find_devnode_by_driver_key (const gchar *driver_key, DEVINST *devinst)
{
  g_return_val_if_fail (driver_key != NULL, FALSE);
  g_return_val_if_fail (devinst != NULL, FALSE);

  DEVINST node = 0;
  if (CM_Locate_DevNodeA (&node, nullptr, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS)
    return FALSE;

  /* Depth-first pre-order over the whole tree; the climb ends at the root,
   * which has no parent. */
  for (;;)
    {
      g_autofree gchar *key = read_devnode_text (node, CM_DRP_DRIVER);
      if (key != nullptr && strcmp (key, driver_key) == 0)
        {
          *devinst = node;
          return TRUE;
        }

      DEVINST next = 0;
      if (CM_Get_Child (&next, node, 0) == CR_SUCCESS)
        {
          node = next;
          continue;
        }
      while (CM_Get_Sibling (&next, node, 0) != CR_SUCCESS)
        {
          if (CM_Get_Parent (&next, node, 0) != CR_SUCCESS)
            return FALSE;
          node = next;
        }
      node = next;
    }
}

gchar *
get_devnode_description (const gchar *driver_key)
{
  g_return_val_if_fail (driver_key != NULL, nullptr);

  DEVINST node = 0;
  if (!find_devnode_by_driver_key (driver_key, &node))
    return nullptr;
  return read_devnode_description (node);
}

gchar *
get_parent_driver_key (const gchar *driver_key)
{
  g_return_val_if_fail (driver_key != NULL, nullptr);

  DEVINST node = 0;
  DEVINST parent = 0;
  if (!find_devnode_by_driver_key (driver_key, &node) || CM_Get_Parent (&parent, node, 0) != CR_SUCCESS)
    return nullptr;
  return read_devnode_text (parent, CM_DRP_DRIVER);
}

gchar *
find_hub_path_by_driver_key (const gchar *driver_key)
{
  g_return_val_if_fail (driver_key != NULL, nullptr);

  HDEVINFO set = SetupDiGetClassDevsA (&kGuidDevinterfaceUsbHub, nullptr, nullptr, kInterfaceSetFlags);
  if (set == INVALID_HANDLE_VALUE)
    return nullptr;

  gchar *found = nullptr;
  bool more = true;
  for (DWORD index = 0; more && found == nullptr; index++)
    {
      SP_DEVINFO_DATA devinfo{};
      devinfo.cbSize = sizeof (devinfo);
      g_autofree gchar *path = get_interface_path (set, &kGuidDevinterfaceUsbHub, index, &devinfo, &more);
      if (path == nullptr)
        continue;

      std::array<char, kDriverPropertySize> buffer{};
      DWORD required = 0;
      if (!SetupDiGetDeviceRegistryPropertyA (set, &devinfo, SPDRP_DRIVER, nullptr,
                                              reinterpret_cast<PBYTE> (buffer.data ()), kDriverPropertySize, &required))
        continue;
      g_autofree gchar *key = text_from_buffer (buffer.data (), buffer.size (), buffer.size ());
      if (strcmp (key, driver_key) == 0)
        found = g_steal_pointer (&path);
    }
  SetupDiDestroyDeviceInfoList (set);
  return found;
}

/* The enumerator */

struct _KuxDeviceEnumerator {
  GObject parent_instance;

  GList *devices; /* of KuxDeviceInfo *, owned; root hubs, reversed while enumerating */
};

G_DEFINE_TYPE (KuxDeviceEnumerator, kux_device_enumerator, G_TYPE_OBJECT)

static void
kux_device_enumerator_init (KuxDeviceEnumerator *)
{
}

static void
kux_device_enumerator_dispose (GObject *object) noexcept
{
  KuxDeviceEnumerator *enumerator = KUX_DEVICE_ENUMERATOR (object);

  g_clear_pointer (&enumerator->devices, kux_device_list_free);

  G_OBJECT_CLASS (kux_device_enumerator_parent_class)->dispose (object);
}

/* The name reply of a host controller request: UTF-16 from byte 4, within
 * ActualLength bytes. */
static gchar *
query_hcd_name (HANDLE controller, DWORD code)
{
  std::array<std::byte, kHcdNameFirstSize> first{};
  DWORD returned = 0;
  if (!DeviceIoControl (controller, code, nullptr, 0, first.data (), kHcdNameFirstSize, &returned, nullptr))
    return nullptr;

  guint32 actual_length = kux::le::read_u32 (first, 0).value_or (0);
  if (actual_length == 0 || actual_length > kMaxNameSize)
    return nullptr;

  std::vector<std::byte> reply (actual_length);
  returned = 0;
  if (!DeviceIoControl (controller, code, nullptr, 0, reply.data (), actual_length, &returned, nullptr))
    return nullptr;
  returned = std::min<DWORD> (returned, actual_length);
  if (returned <= kHcdNameText)
    return nullptr;

  return kux::le::utf16le_to_utf8 (std::span<const std::byte> (reply).subspan (kHcdNameText, returned - kHcdNameText));
}

/* "USB#ROOT_HUB#<instance>" names the root hub's enumeration key; its
 * "Driver" value is the driver key. */
static gchar *
get_root_hub_driver_key_from_registry (const gchar *root_hub_name)
{
  g_auto (GStrv) parts = g_strsplit (root_hub_name, "#", -1);
  if (g_strv_length (parts) != 3)
    return nullptr;

  g_autofree gchar *path = g_strdup_printf ("SYSTEM\\CurrentControlSet\\Enum\\%s\\%s\\%s", parts[0], parts[1],
                                            parts[2]);
  HKEY key = nullptr;
  if (RegOpenKeyExA (HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return nullptr;

  gchar *result = nullptr;
  DWORD size = 0;
  if (RegQueryValueExA (key, "Driver", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size > 0
      && size <= kMaxRegistryValueSize)
    {
      std::vector<char> value (size);
      DWORD read = size;
      if (RegQueryValueExA (key, "Driver", nullptr, nullptr, reinterpret_cast<BYTE *> (value.data ()), &read)
          == ERROR_SUCCESS)
        result = text_from_buffer (value.data (), value.size (), read);
    }
  RegCloseKey (key);

  if (result != nullptr && *result == '\0')
    g_clear_pointer (&result, g_free);
  return result;
}

/* The root hub's driver key: from the registry, or else the hub interface
 * whose parent device node is the controller. */
static gchar *
get_root_hub_driver_key (const gchar *root_hub_name, const gchar *controller_key)
{
  gchar *key = get_root_hub_driver_key_from_registry (root_hub_name);
  if (key != nullptr || controller_key == nullptr)
    return key;

  HDEVINFO set = SetupDiGetClassDevsA (&kGuidDevinterfaceUsbHub, nullptr, nullptr, kInterfaceSetFlags);
  if (set == INVALID_HANDLE_VALUE)
    return nullptr;

  bool more = true;
  for (DWORD index = 0; more && key == nullptr; index++)
    {
      SP_DEVINFO_DATA devinfo{};
      devinfo.cbSize = sizeof (devinfo);
      g_autofree gchar *path = get_interface_path (set, &kGuidDevinterfaceUsbHub, index, &devinfo, &more);
      if (path == nullptr)
        continue;

      std::array<char, kDriverPropertySize> buffer{};
      DWORD required = 0;
      if (!SetupDiGetDeviceRegistryPropertyA (set, &devinfo, SPDRP_DRIVER, nullptr,
                                              reinterpret_cast<PBYTE> (buffer.data ()), kDriverPropertySize, &required))
        continue;

      g_autofree gchar *hub_key = text_from_buffer (buffer.data (), buffer.size (), buffer.size ());
      g_autofree gchar *parent_key = get_parent_driver_key (hub_key);
      if (parent_key != nullptr && g_ascii_strcasecmp (parent_key, controller_key) == 0)
        key = g_steal_pointer (&hub_key);
    }
  SetupDiDestroyDeviceInfoList (set);
  return key;
}

static gboolean
has_root_hub (KuxDeviceEnumerator *enumerator, const gchar *driver_key)
{
  for (GList *l = enumerator->devices; l != nullptr; l = l->next)
    {
      auto *device = static_cast<KuxDeviceInfo *> (l->data);
      if (g_strcmp0 (device->driver_key_name, driver_key) == 0)
        return TRUE;
    }
  return FALSE;
}

/* Adds the root hub of one open controller; TRUE when a record was added
 * (and the root hub number used up). */
static gboolean
add_root_hub (KuxDeviceEnumerator *enumerator, HANDLE controller, guint number)
{
  g_autofree gchar *name = query_hcd_name (controller, kIoctlUsbGetRootHubName);
  if (name == nullptr || *name == '\0' || g_ascii_strcasecmp (name, "VHubStub") == 0)
    return FALSE;

  g_autofree gchar *controller_key = query_hcd_name (controller, kIoctlGetHcdDriverKeyName);
  if (controller_key != nullptr && *controller_key == '\0')
    g_clear_pointer (&controller_key, g_free);

  g_autofree gchar *key = get_root_hub_driver_key (name, controller_key);
  if (key == nullptr || *key == '\0')
    return FALSE;

  /* One controller may be reached through its interface and under a legacy
   * name; walk its root hub only once. */
  if (has_root_hub (enumerator, key))
    return FALSE;

  g_autofree gchar *description = g_strdup_printf ("RootHub#%u", number);
  KuxDeviceInfo *root_hub = kux_device_info_new_hub (key, name, description);
  if (root_hub == nullptr)
    return FALSE;

  enumerator->devices = g_list_prepend (enumerator->devices, root_hub);
  return TRUE;
}

/* The same for the controller at @path, opened for the while. */
static gboolean
add_root_hub_at (KuxDeviceEnumerator *enumerator, const gchar *path, guint number)
{
  HANDLE controller = open_for_requests (path);
  if (controller == INVALID_HANDLE_VALUE)
    return FALSE;
  const gboolean added = add_root_hub (enumerator, controller, number);
  CloseHandle (controller);
  return added;
}

KuxDeviceEnumerator *
kux_device_enumerator_new (void)
{
  return KUX_DEVICE_ENUMERATOR (g_object_new (KUX_TYPE_DEVICE_ENUMERATOR, nullptr));
}

void
kux_device_enumerator_enumerate (KuxDeviceEnumerator *enumerator)
{
  g_return_if_fail (KUX_IS_DEVICE_ENUMERATOR(enumerator));

  /* Records are prepended while discovering and put in order at the end; a
   * second call on the same enumerator adds only root hubs not yet listed. */
  enumerator->devices = g_list_reverse (enumerator->devices);
  guint number = g_list_length (enumerator->devices) + 1;

  HDEVINFO set = SetupDiGetClassDevsA (&kGuidDevinterfaceUsbHostController, nullptr, nullptr, kInterfaceSetFlags);
  if (set != INVALID_HANDLE_VALUE)
    {
      bool more = true;
      for (DWORD index = 0; more; index++)
        {
          g_autofree gchar *path = get_interface_path (set, &kGuidDevinterfaceUsbHostController, index, nullptr, &more);
          if (path != nullptr && add_root_hub_at (enumerator, path, number))
            number++;
        }
      SetupDiDestroyDeviceInfoList (set);
    }

  for (int n = 0; n < kLegacyControllers; n++)
    {
      g_autofree gchar *path = g_strdup_printf ("\\\\.\\HCD%d", n);
      if (add_root_hub_at (enumerator, path, number))
        number++;
    }

  enumerator->devices = g_list_reverse (enumerator->devices);
}

GList *
kux_device_enumerator_get_devices (KuxDeviceEnumerator *enumerator)
{
  g_return_val_if_fail (KUX_IS_DEVICE_ENUMERATOR(enumerator), nullptr);

  return enumerator->devices;
}

static void
kux_device_enumerator_class_init (KuxDeviceEnumeratorClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->dispose = kux_device_enumerator_dispose;
}
