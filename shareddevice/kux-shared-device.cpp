/* KuxSharedDevice: one hub port shared with one session, and every request
 * this service makes to the USB hub filter driver.
 *
 * What it owns: its control device handle, its texts, and the locks below.
 *
 * Threads:
 *  - the main loop thread creates the object, reads and sets its state,
 *    builds the status text and starts every task;
 *  - setup_in_thread and close_in_thread run on GLib's task threads;
 *  - get_data_in_thread and send_data_in_thread run on this module's data
 *    pools, which start a thread per waiting request, so a driver read that
 *    blocks until the device speaks never takes a shared task thread.
 *
 * How the concurrent tasks of one device are kept apart:
 *  - handle_lock: every request holds it for reading while it issues
 *    DeviceIoControl (which does not block on an overlapped handle) and the
 *    close holds it for writing while it closes the handle.  A request that
 *    finds the handle closed is refused with ERROR_INVALID_HANDLE, so no
 *    request is ever issued on a closed handle.  Waiting for completion
 *    happens outside the lock: a read still pending when the handle closes
 *    is ended by the driver with a failure.
 *  - work_lock: held by the setup while it shares the port and while it
 *    restarts the device, and by the close for its whole body.  The close is
 *    marked before its worker starts and the setup looks at the mark under
 *    this lock, so a share cannot slip in after the close decided there was
 *    nothing to unshare, the two never restart the device at once, and a
 *    second close finds the handle closed and does nothing.
 *  - lock: state, closing, shared, name and remote name.
 */
#include "shareddevice/kux-shared-device.h"

#include "enumeration/kux-description-cache.h"
#include "enumeration/kux-device-enumerator.h"
#include "platform/kux-win32.h"
#include "service/zeq-gcommon.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

namespace {

/* Filter driver request codes: device type 0x22, METHOD_BUFFERED,
 * FILE_ANY_ACCESS, function numbers 2..21. */
constexpr DWORD kIoctlUhfSharePort = 0x220008;
constexpr DWORD kIoctlUhfUnsharePort = 0x22000C;
constexpr DWORD kIoctlUhfQueryReady = 0x220010;
constexpr DWORD kIoctlUhfWriteData = 0x220014;
constexpr DWORD kIoctlUhfReadData = 0x220018;
constexpr DWORD kIoctlUhfQueryDevicePresent = 0x22001C;
constexpr DWORD kIoctlUhfNotifyReady = 0x220040;
constexpr DWORD kIoctlUhfGetHardwareId = 0x220044;
constexpr DWORD kIoctlUhfNotifyStopped = 0x22004C;
constexpr DWORD kIoctlUhfRestartDevice = 0x220054;

constexpr const char *kControlDevicePath = "\\\\.\\UHFControl";

/* Port request layout. */
constexpr gsize kPortRequestSize = 412;
constexpr gsize kPortRequestHubNameOffset = 0;
constexpr gsize kPortRequestHubNameSize = 400;
constexpr gsize kPortRequestPortOffset = 400;
constexpr gsize kPortRequestReserved1Offset = 404;
constexpr gsize kPortRequestReserved2Offset = 408;
/* Units before the terminator that the hub name field holds. */
constexpr glong kMaxHubNameUnits = kPortRequestHubNameSize / 2 - 1;

/* Read buffer layout. */
constexpr gsize kReadBufferSizeOffset = 0;
constexpr gsize kReadBufferNeededOffset = 4;
constexpr DWORD kReadBufferInitialSize = 1024;
/* A driver asking for more than this is refused rather than obeyed. */
constexpr DWORD kReadBufferMaxSize = 64u * 1024u * 1024u;

constexpr DWORD kHardwareIdInitialSize = 1024;
/* Hardware ids are short; a driver that keeps asking for more is not
 * followed beyond this. */
constexpr DWORD kHardwareIdMaxSize = 1024u * 1024u;

constexpr DWORD kPauseMs = 500;
constexpr int kRestartAttempts = 3;

constexpr const char *kUnknownDevice = "Unknown device";

enum CycleMode {
  CYCLE_START = 1,
  CYCLE_STOP = 2,
  CYCLE_FULL = 4,
  CYCLE_PROPCHANGE = 8,
};

/* Little-endian access on byte spans; out-of-range reads give 0 and
 * out-of-range writes are dropped. */
void
put_le16 (std::span<guint8> bytes, gsize offset, guint16 value)
{
  if (offset + 2 <= bytes.size ())
    {
      bytes[offset] = static_cast<guint8> (value & 0xff);
      bytes[offset + 1] = static_cast<guint8> (value >> 8);
    }
}

void
put_le32 (std::span<guint8> bytes, gsize offset, guint32 value)
{
  put_le16 (bytes, offset, static_cast<guint16> (value & 0xffff));
  put_le16 (bytes, offset + 2, static_cast<guint16> (value >> 16));
}

guint16
get_le16 (std::span<const guint8> bytes, gsize offset)
{
  if (offset + 2 > bytes.size ())
    return 0;
  return static_cast<guint16> (bytes[offset] | (bytes[offset + 1] << 8));
}

guint32
get_le32 (std::span<const guint8> bytes, gsize offset)
{
  return static_cast<guint32> (get_le16 (bytes, offset)) |
         (static_cast<guint32> (get_le16 (bytes, offset + 2)) << 16);
}

/* A Win32 event, closed with its holder. */
class EventHolder {
 public:
  EventHolder () : event_ (CreateEventA (nullptr, TRUE, FALSE, nullptr)) {}
  ~EventHolder ()
  {
    if (event_ != nullptr)
      CloseHandle (event_);
  }
  EventHolder (const EventHolder &) = delete;
  EventHolder &operator= (const EventHolder &) = delete;
  HANDLE get () const { return event_; }

 private:
  HANDLE event_;
};

/* Keeps the thread's last Windows error across calls that may change it. */
class LastErrorKeeper {
 public:
  LastErrorKeeper () : error_ (GetLastError ()) {}
  ~LastErrorKeeper () { SetLastError (error_); }
  LastErrorKeeper (const LastErrorKeeper &) = delete;
  LastErrorKeeper &operator= (const LastErrorKeeper &) = delete;

 private:
  DWORD error_;
};

class MutexLocker {
 public:
  explicit MutexLocker (GMutex *mutex) : mutex_ (mutex) { g_mutex_lock (mutex_); }
  ~MutexLocker () { g_mutex_unlock (mutex_); }
  MutexLocker (const MutexLocker &) = delete;
  MutexLocker &operator= (const MutexLocker &) = delete;

 private:
  GMutex *mutex_;
};

void
set_error_from_win32 (GError **error, DWORD code)
{
  g_autofree gchar *message = g_win32_error_message (static_cast<gint> (code));
  g_set_error_literal (error, G_IO_ERROR, g_io_error_from_win32_error (static_cast<gint> (code)), message);
}

/* Close tasks started and not yet finished in their worker. */
gint closes_in_flight = 0;
/* Setups, closes and driver transfers started and not yet finished in their
 * worker: a stopping service waits for these before it reports what is
 * still open. */
gint work_in_flight = 0;

/* Ends one unit of work_in_flight when its worker function returns. */
struct WorkInFlight {
  WorkInFlight () = default;
  WorkInFlight (const WorkInFlight &) = delete;
  WorkInFlight &operator= (const WorkInFlight &) = delete;
  ~WorkInFlight () { g_atomic_int_add (&work_in_flight, -1); }
};

}  // namespace

struct _KuxSharedDevice {
  GObject parent_instance;

  gchar *session_id;
  gchar *usb_hub_name;
  gunichar2 *usb_hub_name_utf16;
  glong usb_hub_name_units; /* units before the terminator; -1: not convertible */
  guint8 usb_port;
  HANDLE handle;
  gint id;

  /* Guarded by lock. */
  gint state;
  gchar *remote_name;
  gchar *name;
  gboolean shared;
  gboolean closing;

  GMutex lock;
  GRWLock handle_lock;
  GMutex work_lock;
};

static void kux_shared_device_initable_iface_init (GInitableIface *iface);

G_DEFINE_TYPE_WITH_CODE (KuxSharedDevice, kux_shared_device, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (G_TYPE_INITABLE, kux_shared_device_initable_iface_init))

enum {
  PROP_0,
  PROP_SESSION_ID,
  PROP_USB_HUB_NAME,
  PROP_USB_PORT,
  PROP_REMOTE_NAME,
  N_PROPERTIES,
};

static GParamSpec *properties[N_PROPERTIES];

/* Ids are never reused; the first device of the process has id 1. */
static gint next_shared_device_id = 0;

/* ---- Filter driver requests ------------------------------------------- */

namespace {

/* One request's event and OVERLAPPED structure, kept for the repetitions of
 * an operation that grows its buffer. */
class DriverRequest {
 public:
  explicit DriverRequest (KuxSharedDevice *self) : self_ (self) {}

  /* Issues @code on the device's handle and waits for it.  On failure the
   * thread's last error holds the reason. */
  bool issue (DWORD code, void *input, DWORD input_size, void *output, DWORD output_size,
              DWORD *bytes_returned = nullptr);

 private:
  KuxSharedDevice *self_;
  EventHolder event_;
};

bool
DriverRequest::issue (DWORD code, void *input, DWORD input_size, void *output, DWORD output_size,
                      DWORD *bytes_returned)
{
  DWORD bytes = 0;

  if (event_.get () == nullptr)
    return false; /* CreateEventA left its error */

  OVERLAPPED overlapped;
  memset (&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = event_.get ();

  g_rw_lock_reader_lock (&self_->handle_lock);
  HANDLE handle = self_->handle;
  if (handle == INVALID_HANDLE_VALUE)
    {
      g_rw_lock_reader_unlock (&self_->handle_lock);
      SetLastError (ERROR_INVALID_HANDLE);
      return false;
    }
  BOOL done = DeviceIoControl (handle, code, input, input_size, output, output_size, &bytes, &overlapped);
  DWORD error = done ? ERROR_SUCCESS : GetLastError ();
  g_rw_lock_reader_unlock (&self_->handle_lock);

  if (!done)
    {
      if (error != ERROR_IO_PENDING)
        {
          SetLastError (error);
          return false;
        }
      /* The handle may be closed meanwhile: the driver then ends the request
       * and the event tells us so. */
      if (!GetOverlappedResult (handle, &overlapped, &bytes, TRUE))
        return false;
    }

  if (bytes_returned != nullptr)
    *bytes_returned = bytes;
  return true;
}

std::array<guint8, kPortRequestSize>
build_port_request (KuxSharedDevice *self)
{
  std::array<guint8, kPortRequestSize> request{};
  std::span<guint8> bytes (request);

  glong units = MIN (self->usb_hub_name_units, kMaxHubNameUnits);
  for (glong i = 0; i < units; i++)
    put_le16 (bytes, kPortRequestHubNameOffset + 2 * static_cast<gsize> (i), self->usb_hub_name_utf16[i]);
  /* The terminator is already there: the array starts zeroed. */
  put_le32 (bytes, kPortRequestPortOffset, self->usb_port);
  put_le32 (bytes, kPortRequestReserved1Offset, 0);
  put_le32 (bytes, kPortRequestReserved2Offset, 0);
  return request;
}

bool
send_port_request (KuxSharedDevice *self, DWORD code, bool with_reply = false)
{
  auto request = build_port_request (self);
  DriverRequest driver_request (self);
  return driver_request.issue (code, request.data (), static_cast<DWORD> (request.size ()),
                               with_reply ? request.data () : nullptr,
                               with_reply ? static_cast<DWORD> (request.size ()) : 0);
}

bool
send_simple_request (KuxSharedDevice *self, DWORD code)
{
  DriverRequest driver_request (self);
  return driver_request.issue (code, nullptr, 0, nullptr, 0);
}

gboolean
share_port (KuxSharedDevice *self, GError **error)
{
  if (send_port_request (self, kIoctlUhfSharePort, true))
    return TRUE;
  set_error_from_win32 (error, GetLastError ());
  return FALSE;
}

gboolean
unshare_port (KuxSharedDevice *self, GError **error)
{
  if (send_port_request (self, kIoctlUhfUnsharePort))
    return TRUE;
  set_error_from_win32 (error, GetLastError ());
  return FALSE;
}

/* The stop notice keeps the last error of the SetupAPI step before it, which
 * restart_device reads. */
void
notify_stopped (KuxSharedDevice *self)
{
  LastErrorKeeper keeper;
  send_port_request (self, kIoctlUhfNotifyStopped);
}

gboolean
query_device_present (KuxSharedDevice *self)
{
  return send_simple_request (self, kIoctlUhfQueryDevicePresent);
}

/* The hardware id of the device on the port as new UTF-8 text; empty when
 * the driver has none to give. */
gchar *
query_hardware_id (KuxSharedDevice *self)
{
  DriverRequest request (self);
  std::vector<guint8> buffer (kHardwareIdInitialSize, 0);
  bool done;

  for (;;)
    {
      done = request.issue (kIoctlUhfGetHardwareId, nullptr, 0, buffer.data (),
                            static_cast<DWORD> (buffer.size ()));
      if (done || GetLastError () != ERROR_MORE_DATA)
        break;
      if (buffer.size () * 2 > kHardwareIdMaxSize)
        {
          KUX_LOG_WARNING ("The filter driver asked for a hardware id buffer above %u bytes",
                           static_cast<unsigned> (kHardwareIdMaxSize));
          done = false;
          break;
        }
      buffer.resize (buffer.size () * 2, 0);
    }

  if (!done)
    return g_strdup ("");

  std::span<const guint8> bytes (buffer);
  std::vector<gunichar2> units;
  units.reserve (bytes.size () / 2);
  for (gsize offset = 0; offset + 2 <= bytes.size (); offset += 2)
    {
      guint16 unit = get_le16 (bytes, offset);
      if (unit == 0)
        break;
      units.push_back (unit);
    }

  gchar *text = g_utf16_to_utf8 (units.data (), static_cast<glong> (units.size ()), nullptr, nullptr, nullptr);
  return text != nullptr ? text : g_strdup ("");
}

}  // namespace

/* ---- Naming ------------------------------------------------------------ */

/* Runs on the setup worker and on the main loop thread; the driver is asked
 * outside the lock, and only the swap of the text happens under it. */
static void
update_device_name (KuxSharedDevice *self)
{
  g_autofree gchar *hardware_id = query_hardware_id (self);
  g_autofree gchar *lower = g_utf8_strdown (hardware_id, -1);
  unsigned int vendor_id = 0;
  unsigned int product_id = 0;

  if (sscanf (lower, "usb\\vid_%x&pid_%x", &vendor_id, &product_id) < 0)
    vendor_id = product_id = 0;

  guint32 key = static_cast<guint32> (vendor_id) * 65536u + static_cast<guint32> (product_id);
  gchar *name = kux_description_cache_lookup (key);
  if (name == nullptr && query_device_present (self))
    name = g_strdup (kUnknownDevice);

  MutexLocker locker (&self->lock);
  g_free (self->name);
  self->name = name;
}

/* ---- Device restart ---------------------------------------------------- */

static gboolean
set_devnode_enabled (const gchar *driver_key, gboolean enable)
{
  DEVINST devinst = 0;

  if (driver_key == nullptr || !find_devnode_by_driver_key (driver_key, &devinst))
    return FALSE;

  CONFIGRET result = enable ? CM_Enable_DevNode (devinst, 0) : CM_Disable_DevNode (devinst, CM_DISABLE_UI_NOT_OK);
  return result == CR_SUCCESS;
}

static gboolean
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
      if (SetupDiSetClassInstallParamsA (device_info_set, device_info_data, &params.ClassInstallHeader,
                                         sizeof params))
        SetupDiCallClassInstaller (DIF_PROPERTYCHANGE, device_info_set, device_info_data);
    }

  params.Scope = DICS_FLAG_CONFIGSPECIFIC;
  if (!SetupDiSetClassInstallParamsA (device_info_set, device_info_data, &params.ClassInstallHeader,
                                      sizeof params))
    return FALSE;
  if (!SetupDiCallClassInstaller (DIF_PROPERTYCHANGE, device_info_set, device_info_data))
    return FALSE;

  SP_DEVINSTALL_PARAMS_A install_params;
  memset (&install_params, 0, sizeof install_params);
  install_params.cbSize = sizeof (SP_DEVINSTALL_PARAMS_A);
  if (SetupDiGetDeviceInstallParamsA (device_info_set, device_info_data, &install_params) &&
      (install_params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0)
    *reboot_required = TRUE;

  return TRUE;
}

/* One restart pass.  Leaves the last error of its last SetupAPI step as the
 * thread's last error, for restart_device. */
static gboolean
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
      if (strnlen (driver_key.data (), driver_key.size ()) == driver_key.size () ||
          g_strcmp0 (driver_key.data (), self->usb_hub_name) != 0)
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

/* Asks the driver to restart the device and, failing that, stops and starts
 * it through the configuration manager and SetupAPI. */
static gboolean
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

/* ---- Object ------------------------------------------------------------ */

static gboolean
is_closing (KuxSharedDevice *self)
{
  MutexLocker locker (&self->lock);
  return self->closing;
}

static void
kux_shared_device_init (KuxSharedDevice *self)
{
  g_mutex_init (&self->lock);
  g_rw_lock_init (&self->handle_lock);
  g_mutex_init (&self->work_lock);
  self->handle = INVALID_HANDLE_VALUE;
  self->usb_hub_name_units = 0;
  self->state = KUX_SHARED_DEVICE_STATE_NEW;
  self->id = g_atomic_int_add (&next_shared_device_id, 1) + 1;
}

static void
kux_shared_device_finalize (GObject *object)
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (object);

  KUX_LOG_DEBUG ("Finalizing shared device");

  g_free (self->usb_hub_name);
  g_free (self->usb_hub_name_utf16);
  g_free (self->session_id);
  g_free (self->remote_name);
  g_free (self->name);

  /* No task runs any more: each holds a reference while it runs. */
  if (self->handle != INVALID_HANDLE_VALUE)
    {
      CloseHandle (self->handle);
      self->handle = INVALID_HANDLE_VALUE;
    }

  g_mutex_clear (&self->work_lock);
  g_rw_lock_clear (&self->handle_lock);
  g_mutex_clear (&self->lock);

  G_OBJECT_CLASS (kux_shared_device_parent_class)->finalize (object);
}

static void
kux_shared_device_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (object);

  switch (prop_id)
    {
    case PROP_SESSION_ID:
      g_value_set_string (value, self->session_id);
      break;
    case PROP_USB_HUB_NAME:
      g_value_set_string (value, self->usb_hub_name);
      break;
    case PROP_USB_PORT:
      g_value_set_uchar (value, self->usb_port);
      break;
    case PROP_REMOTE_NAME:
      {
        MutexLocker locker (&self->lock);
        g_value_set_string (value, self->remote_name);
      }
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static void
kux_shared_device_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (object);

  switch (prop_id)
    {
    case PROP_SESSION_ID:
      g_free (self->session_id);
      self->session_id = g_value_dup_string (value);
      break;
    case PROP_USB_HUB_NAME:
      g_free (self->usb_hub_name);
      g_free (self->usb_hub_name_utf16);
      self->usb_hub_name = g_value_dup_string (value);
      self->usb_hub_name_utf16 = nullptr;
      self->usb_hub_name_units = 0;
      if (self->usb_hub_name != nullptr)
        {
          glong units = 0;
          self->usb_hub_name_utf16 = g_utf8_to_utf16 (self->usb_hub_name, -1, nullptr, &units, nullptr);
          self->usb_hub_name_units = self->usb_hub_name_utf16 != nullptr ? units : -1;
        }
      break;
    case PROP_USB_PORT:
      self->usb_port = g_value_get_uchar (value);
      break;
    case PROP_REMOTE_NAME:
      {
        MutexLocker locker (&self->lock);
        g_free (self->remote_name);
        self->remote_name = g_value_dup_string (value);
      }
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static gboolean
shared_device_initable_init (GInitable *initable, GCancellable *, GError **error)
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (initable);

  /* A port request carries at most 199 units of hub name. */
  if (self->usb_hub_name_units < 0)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The USB hub name is not valid UTF-8");
      return FALSE;
    }
  if (self->usb_hub_name_units > kMaxHubNameUnits)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The USB hub name is too long");
      return FALSE;
    }

  self->handle = CreateFileA (kControlDevicePath, 0, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
  if (self->handle == INVALID_HANDLE_VALUE)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not open USB Filter driver");
      return FALSE;
    }
  return TRUE;
}

static void
kux_shared_device_initable_iface_init (GInitableIface *iface)
{
  iface->init = shared_device_initable_init;
}

gint
kux_shared_device_get_id (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), -1);
  return shared_device->id;
}

KuxSharedDeviceState
kux_shared_device_get_state (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), KUX_SHARED_DEVICE_STATE_NEW);
  MutexLocker locker (&shared_device->lock);
  return static_cast<KuxSharedDeviceState> (shared_device->state);
}

void
kux_shared_device_set_state (KuxSharedDevice *shared_device, KuxSharedDeviceState state)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));
  MutexLocker locker (&shared_device->lock);
  shared_device->state = state;
}

const gchar *
kux_shared_device_get_usb_hub_name (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), nullptr);
  return shared_device->usb_hub_name;
}

guint8
kux_shared_device_get_usb_port (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), 0);
  return shared_device->usb_port;
}

gboolean
kux_shared_device_is_closing (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  return is_closing (shared_device);
}

void
kux_shared_device_set_remote_name (KuxSharedDevice *shared_device, const gchar *remote_name)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));
  g_return_if_fail (remote_name != NULL);

  {
    MutexLocker locker (&shared_device->lock);
    if (g_strcmp0 (shared_device->remote_name, remote_name) == 0)
      return;
    g_free (shared_device->remote_name);
    shared_device->remote_name = g_strdup (remote_name);
  }
  g_object_notify_by_pspec (G_OBJECT (shared_device), properties[PROP_REMOTE_NAME]);
}

gchar *
kux_shared_device_to_string (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), NULL);

  gboolean refresh;
  {
    MutexLocker locker (&shared_device->lock);
    refresh = shared_device->name == nullptr || strcmp (shared_device->name, kUnknownDevice) == 0;
  }
  if (refresh)
    update_device_name (shared_device);

  MutexLocker locker (&shared_device->lock);
  GString *text = g_string_new (nullptr);
  g_string_append_printf (text, "USBHUB=%s,ID=%d,USBPORT=Port%d,NICK=%s,SHARED_WITH=%s,STATUS=%d,SESSION_ID=%s",
                          shared_device->usb_hub_name, shared_device->id, shared_device->usb_port, "",
                          shared_device->remote_name, shared_device->state, shared_device->session_id);
  if (shared_device->name != nullptr && shared_device->name[0] != '\0')
    g_string_append_printf (text, ",NAME=%s", shared_device->name);
  return g_string_free (text, FALSE);
}

/* ---- Setup and close ---------------------------------------------------- */

/* A stop point of the setup: a cancelled task, or a close that has started,
 * ends it with G_IO_ERROR_CANCELLED.  The close does the cleaning up. */
static gboolean
setup_should_stop (GTask *task, KuxSharedDevice *self)
{
  if (g_task_return_error_if_cancelled (task))
    return TRUE;
  if (is_closing (self))
    {
      g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "The shared device is being closed");
      return TRUE;
    }
  return FALSE;
}

static void
setup_in_thread (GTask *task, gpointer source_object, gpointer, GCancellable *) noexcept
{
  WorkInFlight in_flight;
  KuxSharedDevice *self = KUX_SHARED_DEVICE (source_object);

  update_device_name (self);
  if (setup_should_stop (task, self))
    return;

  {
    MutexLocker work (&self->work_lock);
    if (setup_should_stop (task, self))
      return;
    GError *error = nullptr;
    if (!share_port (self, &error))
      {
        g_task_return_error (task, error);
        return;
      }
    MutexLocker locker (&self->lock);
    self->shared = TRUE;
  }
  if (setup_should_stop (task, self))
    return;

  update_device_name (self);

  {
    MutexLocker work (&self->work_lock);
    if (setup_should_stop (task, self))
      return;
    if (query_device_present (self) && !restart_device (self))
      {
        if (!setup_should_stop (task, self))
          g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not restart device");
        return;
      }
  }
  if (setup_should_stop (task, self))
    return;

  for (;;)
    {
      update_device_name (self);
      if (send_simple_request (self, kIoctlUhfQueryReady))
        break;
      Sleep (kPauseMs);
      if (setup_should_stop (task, self))
        return;
    }

  send_simple_request (self, kIoctlUhfNotifyReady);
  if (setup_should_stop (task, self))
    return;

  update_device_name (self);
  KUX_LOG_INFO ("Device waiting for connection");

  gboolean closing;
  {
    /* The close marks the device under this lock, so a device marked
     * closing is never set back to waiting. */
    MutexLocker locker (&self->lock);
    closing = self->closing;
    if (!closing)
      self->state = KUX_SHARED_DEVICE_STATE_WAITING;
  }
  if (closing)
    g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "The shared device is being closed");
  else
    g_task_return_boolean (task, TRUE);
}

void
kux_shared_device_setup_async (KuxSharedDevice *shared_device, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  g_atomic_int_inc (&work_in_flight);
  GTask *task = g_task_new (shared_device, cancellable, callback, user_data);
  g_task_set_name (task, "kux_shared_device_setup_async");
  g_task_run_in_thread (task, setup_in_thread);
  g_object_unref (task);
}

gboolean
kux_shared_device_setup_finish (KuxSharedDevice *shared_device, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}

static void
close_in_thread (GTask *task, gpointer source_object, gpointer, GCancellable *) noexcept
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (source_object);

  {
    /* A second close waits here for the first and then finds the handle
     * closed: it makes no request and no restart. */
    MutexLocker work (&self->work_lock);

    g_rw_lock_reader_lock (&self->handle_lock);
    const bool open = self->handle != INVALID_HANDLE_VALUE;
    g_rw_lock_reader_unlock (&self->handle_lock);

    if (open)
      {
        gboolean shared;
        {
          MutexLocker locker (&self->lock);
          shared = self->shared;
        }
        if (shared)
          {
            GError *error = nullptr;
            if (!unshare_port (self, &error))
              {
                KUX_LOG_WARNING ("Could not remove usb port sharing: %s", error->message);
                g_error_free (error);
              }
          }

        if (!restart_device (self))
          KUX_LOG_WARNING ("Could not restart the device");

        g_rw_lock_writer_lock (&self->handle_lock);
        if (self->handle != INVALID_HANDLE_VALUE)
          {
            CloseHandle (self->handle);
            self->handle = INVALID_HANDLE_VALUE;
          }
        g_rw_lock_writer_unlock (&self->handle_lock);
      }
  }

  g_task_return_boolean (task, TRUE);
}

/* A close counts as in flight until its completion has run, not only its
 * worker: a stopping service waits for the owner's completion too (it logs
 * the close and drops the device). */
struct CloseCall {
  GAsyncReadyCallback callback;
  gpointer user_data;
};

static void
on_close_task_done (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  auto *call = static_cast<CloseCall *> (user_data);
  if (call->callback != nullptr)
    call->callback (source, result, call->user_data);
  delete call;
  g_atomic_int_add (&closes_in_flight, -1);
  g_atomic_int_add (&work_in_flight, -1);
}

void
kux_shared_device_close_async (KuxSharedDevice *shared_device, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  {
    MutexLocker locker (&shared_device->lock);
    shared_device->closing = TRUE;
    shared_device->state = KUX_SHARED_DEVICE_STATE_CLOSING;
  }

  g_atomic_int_inc (&closes_in_flight);
  g_atomic_int_inc (&work_in_flight);
  GTask *task = g_task_new (shared_device, cancellable, on_close_task_done, new CloseCall{ callback, user_data });
  g_task_set_name (task, "kux_shared_device_close_async");
  g_task_run_in_thread (task, close_in_thread);
  g_object_unref (task);
}

gboolean
kux_shared_device_close_finish (KuxSharedDevice *shared_device, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}

guint
kux_shared_device_get_closes_in_flight (void)
{
  return static_cast<guint> (g_atomic_int_get (&closes_in_flight));
}

guint
kux_shared_device_get_work_in_flight (void)
{
  return static_cast<guint> (g_atomic_int_get (&work_in_flight));
}

/* ---- Driver data transfer ---------------------------------------------- */

static gboolean
send_data_to_driver (KuxSharedDevice *self, gconstpointer data, guint32 length, GError **error)
{
  DriverRequest request (self);
  /* The driver only reads the input buffer. */
  if (request.issue (kIoctlUhfWriteData, const_cast<gpointer> (data), length, nullptr, 0))
    return TRUE;
  set_error_from_win32 (error, GetLastError ());
  return FALSE;
}

static guint8 *
get_data_from_driver (KuxSharedDevice *self, gsize *length, GError **error)
{
  DriverRequest request (self);
  DWORD size = kReadBufferInitialSize;
  auto *buffer = static_cast<guint8 *> (g_malloc0 (size));

  for (;;)
    {
      std::span<guint8> bytes (buffer, size);
      put_le32 (bytes, kReadBufferSizeOffset, size);

      DWORD transferred = 0;
      if (!request.issue (kIoctlUhfReadData, buffer, size, buffer, size, &transferred))
        {
          DWORD code = GetLastError ();
          if (code != ERROR_MORE_DATA)
            {
              set_error_from_win32 (error, code);
              g_free (buffer);
              return nullptr;
            }
        }

      DWORD needed = get_le32 (bytes, kReadBufferNeededOffset);
      if (needed <= size)
        {
          if (length != nullptr)
            *length = MIN (transferred, size); /* never more than the buffer holds */
          return buffer;
        }
      if (needed > kReadBufferMaxSize)
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                       "The filter driver asked for a read buffer of %u bytes", static_cast<unsigned> (needed));
          g_free (buffer);
          return nullptr;
        }
      size = needed;
      buffer = static_cast<guint8 *> (g_realloc (buffer, size));
    }
}

gboolean
kux_shared_device_send_data_to_driver (KuxSharedDevice *shared_device, gconstpointer data, guint32 length,
                                       GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (error == NULL || *error == NULL, FALSE);
  return send_data_to_driver (shared_device, data, length, error);
}

guint8 *
kux_shared_device_get_data_from_driver (KuxSharedDevice *shared_device, gsize *length, GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), NULL);
  g_return_val_if_fail (error == NULL || *error == NULL, NULL);
  return get_data_from_driver (shared_device, length, error);
}

/* The data pools: one thread per waiting request (threads are reused once
 * idle), so that reads that block until the device speaks never hold
 * GLib's shared task threads. */
static GThreadPool *
data_pool (GThreadPool **slot, GFunc func)
{
  if (g_once_init_enter (slot))
    {
      GThreadPool *pool = g_thread_pool_new (func, nullptr, -1, FALSE, nullptr);
      g_once_init_leave (slot, pool);
    }
  return *slot;
}

static void
push_to_pool (GThreadPool *pool, GTask *task)
{
  GError *error = nullptr;
  /* On failure the task stays queued and runs when a thread of the pool
   * becomes free. */
  if (!g_thread_pool_push (pool, task, &error))
    {
      KUX_LOG_WARNING ("There was a problem starting a driver data thread: %s", error->message);
      g_error_free (error);
    }
}

static void
send_data_in_thread (gpointer data, gpointer) noexcept
{
  WorkInFlight in_flight;
  GTask *task = G_TASK (data);
  KuxSharedDevice *self = KUX_SHARED_DEVICE (g_task_get_source_object (task));
  auto *bytes = static_cast<GBytes *> (g_task_get_task_data (task));
  gsize size = 0;
  gconstpointer block = g_bytes_get_data (bytes, &size);

  GError *error = nullptr;
  if (send_data_to_driver (self, block, static_cast<guint32> (size), &error))
    g_task_return_boolean (task, TRUE);
  else
    g_task_return_error (task, error);
  g_object_unref (task);
}

/* What a finished read hands to its finish: the buffer and its length.
 * Returned as the task's result rather than kept in the task, so the task
 * owns nothing that the finish reads. */
struct ReadResult {
  guint8 *buffer;
  gsize length;
};

static void
read_result_free (gpointer data)
{
  auto *result = static_cast<ReadResult *> (data);
  g_free (result->buffer);
  g_free (result);
}

static void
get_data_in_thread (gpointer data, gpointer) noexcept
{
  WorkInFlight in_flight;
  GTask *task = G_TASK (data);
  KuxSharedDevice *self = KUX_SHARED_DEVICE (g_task_get_source_object (task));

  gsize length = 0;
  GError *error = nullptr;
  guint8 *buffer = get_data_from_driver (self, &length, &error);
  if (buffer == nullptr)
    {
      g_task_return_error (task, error);
    }
  else
    {
      auto *result = g_new (ReadResult, 1);
      result->buffer = buffer;
      result->length = length;
      g_task_return_pointer (task, result, read_result_free);
    }
  g_object_unref (task);
}

static GThreadPool *write_pool = nullptr;
static GThreadPool *read_pool = nullptr;

void
kux_shared_device_send_data_to_driver_async (KuxSharedDevice *shared_device, gconstpointer data, guint32 length,
                                             GCancellable *cancellable, GAsyncReadyCallback callback,
                                             gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  GTask *task = g_task_new (shared_device, cancellable, callback, user_data);
  g_task_set_task_data (task, g_bytes_new (data, length), reinterpret_cast<GDestroyNotify> (g_bytes_unref));
  g_atomic_int_inc (&work_in_flight);
  /* The pool's thread adopts this reference. */
  push_to_pool (data_pool (&write_pool, send_data_in_thread), task);
}

gboolean
kux_shared_device_send_data_to_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result,
                                              GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}

void
kux_shared_device_get_data_from_driver_async (KuxSharedDevice *shared_device, GCancellable *cancellable,
                                              GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  GTask *task = g_task_new (shared_device, cancellable, callback, user_data);
  g_atomic_int_inc (&work_in_flight);
  /* The pool's thread adopts this reference. */
  push_to_pool (data_pool (&read_pool, get_data_in_thread), task);
}

guint8 *
kux_shared_device_get_data_from_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result,
                                               gsize *length, GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), NULL);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), NULL);

  auto *read = static_cast<ReadResult *> (g_task_propagate_pointer (G_TASK (result), error));
  if (read == nullptr)
    {
      if (length != nullptr)
        *length = 0;
      return nullptr;
    }
  guint8 *buffer = read->buffer;
  if (length != nullptr)
    *length = read->length;
  g_free (read);
  return buffer;
}

/* ---- Class -------------------------------------------------------------- */

static void
kux_shared_device_class_init (KuxSharedDeviceClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->finalize = kux_shared_device_finalize;
  object_class->get_property = kux_shared_device_get_property;
  object_class->set_property = kux_shared_device_set_property;

  const auto construct_flags =
      static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  const auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

  properties[PROP_SESSION_ID] =
      g_param_spec_string ("session-id", "Session ID", "Session ID", nullptr, construct_flags);
  properties[PROP_USB_HUB_NAME] =
      g_param_spec_string ("usb-hub-name", "Usb hub name", "Usb hub name", nullptr, construct_flags);
  properties[PROP_USB_PORT] = g_param_spec_uchar ("usb-port", "Usb port", "Usb port", 0, 255, 0, construct_flags);
  properties[PROP_REMOTE_NAME] =
      g_param_spec_string ("remote-name", "Remote Name", "Remote Name", nullptr, flags);

  g_object_class_install_properties (object_class, N_PROPERTIES, properties);
}
