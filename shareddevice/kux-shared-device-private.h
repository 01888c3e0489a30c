/* What the pieces of KuxSharedDevice share: the instance structure, the
 * filter driver's request codes and layouts, and the driver requests that
 * more than one piece issues.  See kux-shared-device.cpp for the threads
 * and locks. */
#pragma once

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

  /* The data path (kux-shared-device-transfer.cpp): one event per
   * direction, each borrowed by one request at a time (busy flags); the
   * read buffer size the driver asked for last; and, under lock, the
   * buffers kept for the read pump's next reads. */
  HANDLE read_event;
  HANDLE write_event;
  gint read_event_busy;
  gint write_event_busy;
  gint read_size;
  struct PooledBlock {
    guint8 *memory;
    gsize capacity;
  } pool[8];
  guint pool_count;

  /* Main loop thread only. */
  KuxSharedDeviceCounters counters;
};

namespace kux::shared_device {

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
inline void
put_le16 (std::span<guint8> bytes, gsize offset, guint16 value)
{
  if (offset + 2 <= bytes.size ())
    {
      bytes[offset] = static_cast<guint8> (value & 0xff);
      bytes[offset + 1] = static_cast<guint8> (value >> 8);
    }
}

inline void
put_le32 (std::span<guint8> bytes, gsize offset, guint32 value)
{
  put_le16 (bytes, offset, static_cast<guint16> (value & 0xffff));
  put_le16 (bytes, offset + 2, static_cast<guint16> (value >> 16));
}

inline guint16
get_le16 (std::span<const guint8> bytes, gsize offset)
{
  if (offset + 2 > bytes.size ())
    return 0;
  return static_cast<guint16> (bytes[offset] | (bytes[offset + 1] << 8));
}

inline guint32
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

inline void
set_error_from_win32 (GError **error, DWORD code)
{
  g_autofree gchar *message = g_win32_error_message (static_cast<gint> (code));
  g_set_error_literal (error, G_IO_ERROR, g_io_error_from_win32_error (static_cast<gint> (code)), message);
}

/* Close tasks started and not yet finished in their worker. */
extern gint closes_in_flight;
/* Setups, closes and driver transfers started and not yet finished in their
 * worker: a stopping service waits for these before it reports what is
 * still open. */
extern gint work_in_flight;

/* Ends one unit of work_in_flight when its worker function returns. */
struct WorkInFlight {
  WorkInFlight () = default;
  WorkInFlight (const WorkInFlight &) = delete;
  WorkInFlight &operator= (const WorkInFlight &) = delete;
  ~WorkInFlight () { g_atomic_int_add (&work_in_flight, -1); }
};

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

bool send_port_request (KuxSharedDevice *self, DWORD code, bool with_reply = false);
bool send_simple_request (KuxSharedDevice *self, DWORD code);
gboolean share_port (KuxSharedDevice *self, GError **error);
gboolean unshare_port (KuxSharedDevice *self, GError **error);
void notify_stopped (KuxSharedDevice *self);
gboolean query_device_present (KuxSharedDevice *self);

/* Asks the driver for the hardware id and sets the device's name from it. */
void update_device_name (KuxSharedDevice *self);

/* Closes the data path's events that no request holds (the close, once
 * the handle is closed), and with them frees the read pump's kept buffers
 * (finalize); kux-shared-device-transfer.cpp. */
void close_data_events (KuxSharedDevice *self);
void clear_block_pool (KuxSharedDevice *self);

/* Restarts the device on the port (kux-shared-device-restart.cpp). */
gboolean restart_device (KuxSharedDevice *self);

}  // namespace kux::shared_device
