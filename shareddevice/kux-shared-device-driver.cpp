/* KuxSharedDevice's requests to the filter driver: sharing the port, the
 * notices, the hardware id and the device name made from it. */
#include "shareddevice/kux-shared-device-private.h"

#include "enumeration/kux-description-cache.h"
#include "enumeration/kux-vendor-ids.h"

#include <cstdio>
#include <memory>

namespace kux::shared_device {

/* ---- Filter driver requests ------------------------------------------- */

DriverRequest::DriverRequest (KuxSharedDevice *self)
    : self_ (self), event_ (CreateEventA (nullptr, TRUE, FALSE, nullptr)), overlapped_ (g_new0 (OVERLAPPED, 1))
{
}

DriverRequest::~DriverRequest ()
{
  if (abandoned_)
    return; /* the driver may still write them */
  if (event_ != nullptr)
    CloseHandle (event_);
  g_free (overlapped_);
}

bool
wait_for_request (KuxSharedDevice *self, HANDLE handle, OVERLAPPED *overlapped, DWORD *bytes, bool *given_up)
{
  if (!wait_for_request_event (self, overlapped->hEvent, given_up))
    return false;
  return GetOverlappedResult (handle, overlapped, bytes, FALSE) != FALSE;
}

bool
wait_for_request_event (KuxSharedDevice *self, HANDLE event, bool *given_up)
{
  gint64 cancelled_at = 0;
  *given_up = false;
  for (;;)
    {
      DWORD waited = WaitForSingleObject (event, kRequestWaitSliceMs);
      if (waited == WAIT_OBJECT_0)
        return true;
      if (waited != WAIT_TIMEOUT)
        return false;
      if (!g_atomic_int_get (&self->requests_cancelled))
        continue;
      gint64 now = g_get_monotonic_time ();
      if (cancelled_at == 0)
        cancelled_at = now;
      else if (now - cancelled_at >= static_cast<gint64> (kCancelledRequestWaitMs) * G_TIME_SPAN_MILLISECOND)
        {
          *given_up = true;
          KUX_LOG_WARNING ("The filter driver did not end a cancelled request; its buffers are left to it");
          SetLastError (ERROR_OPERATION_ABORTED);
          return false;
        }
    }
}

bool
DriverRequest::wait (HANDLE handle, DWORD *bytes)
{
  return wait_for_request (self_, handle, overlapped_, bytes, &abandoned_);
}

bool
DriverRequest::issue (DWORD code, void *input, DWORD input_size, void *output, DWORD output_size, DWORD *bytes_returned)
{
  DWORD bytes = 0;

  if (event_ == nullptr)
    return false; /* CreateEventA left its error */
  if (abandoned_)
    {
      SetLastError (ERROR_OPERATION_ABORTED);
      return false;
    }

  memset (overlapped_, 0, sizeof *overlapped_);
  overlapped_->hEvent = event_;

  g_rw_lock_reader_lock (&self_->handle_lock);
  HANDLE handle = self_->handle;
  if (handle == INVALID_HANDLE_VALUE)
    {
      g_rw_lock_reader_unlock (&self_->handle_lock);
      SetLastError (ERROR_INVALID_HANDLE);
      return false;
    }
  BOOL done = DeviceIoControl (handle, code, input, input_size, output, output_size, &bytes, overlapped_);
  DWORD error = done ? ERROR_SUCCESS : GetLastError ();
  g_rw_lock_reader_unlock (&self_->handle_lock);

  if (!done)
    {
      if (error != ERROR_IO_PENDING)
        {
          SetLastError (error);
          return false;
        }
      /* The close cancels the handle's requests before it closes the
       * handle; the event tells us the driver has ended this one. */
      if (!wait (handle, &bytes))
        return false;
    }

  if (bytes_returned != nullptr)
    *bytes_returned = bytes;
  return true;
}

namespace {

std::array<guint8, kPortRequestSize>
build_port_request (KuxSharedDevice *self)
{
  std::array<guint8, kPortRequestSize> request{};
  std::span<guint8> bytes (request);

  glong units = MIN (self->usb_hub_name_units, kMaxHubNameUnits);
  for (glong i = 0; i < units; i++)
    kux::le::write_u16 (bytes, kPortRequestHubNameOffset + 2 * static_cast<gsize> (i), self->usb_hub_name_utf16[i]);
  /* The terminator is already there: the array starts zeroed. */
  kux::le::write_u32 (bytes, kPortRequestPortOffset, self->usb_port);
  kux::le::write_u32 (bytes, kPortRequestReserved1Offset, 0);
  kux::le::write_u32 (bytes, kPortRequestReserved2Offset, 0);
  return request;
}

}  // namespace

bool
send_port_request (KuxSharedDevice *self, DWORD code, bool with_reply)
{
  /* On the heap: a reply buffer of an abandoned request stays the driver's. */
  auto request = std::make_unique<std::array<guint8, kPortRequestSize>> (build_port_request (self));
  DriverRequest driver_request (self);
  bool done = driver_request.issue (code, request->data (), static_cast<DWORD> (request->size ()),
                                    with_reply ? request->data () : nullptr,
                                    with_reply ? static_cast<DWORD> (request->size ()) : 0);
  if (driver_request.abandoned ())
    static_cast<void> (request.release ());
  return done;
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
      done = request.issue (kIoctlUhfGetHardwareId, nullptr, 0, buffer.data (), static_cast<DWORD> (buffer.size ()));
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

  if (request.abandoned ())
    {
      /* The driver may still write the buffer: leave it to it. */
      static_cast<void> (new std::vector<guint8> (std::move (buffer)));
      return g_strdup ("");
    }
  if (!done)
    return g_strdup ("");

  gchar *text = kux::le::utf16le_to_utf8 (buffer);
  return text != nullptr ? text : g_strdup ("");
}

bool
parse_hardware_id (const gchar *hardware_id, guint16 *vendor_id, guint16 *product_id)
{
  g_autofree gchar *lower = g_utf8_strdown (hardware_id, -1);
  unsigned int vendor = 0;
  unsigned int product = 0;
  if (sscanf (lower, "usb\\vid_%x&pid_%x", &vendor, &product) != 2 || vendor > 0xFFFF || product > 0xFFFF)
    return false;
  *vendor_id = static_cast<guint16> (vendor);
  *product_id = static_cast<guint16> (product);
  return true;
}

/* ---- Naming ------------------------------------------------------------ */

/* Runs on the setup worker and on the main loop thread; the driver is asked
 * outside the lock, and only the swap of the text happens under it. */
void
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
  /* The tree names a device without a product string by its vendor, else
   * by its device node's text; the status text says the same rather than
   * "Unknown device". */
  if (name == nullptr && vendor_id != 0)
    if (const gchar *vendor = kux_vendor_ids_get_vendor (kux_vendor_ids_get_default (), vendor_id))
      name = g_strdup (vendor);
  if (name == nullptr)
    name = kux_description_cache_lookup_node_text (key);
  if (name == nullptr && query_device_present (self))
    name = g_strdup (kUnknownDevice);

  MutexLocker locker (&self->lock);
  g_free (self->name);
  self->name = name;
}

}  // namespace kux::shared_device
