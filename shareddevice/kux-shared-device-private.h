/* What the pieces of KuxSharedDevice share: the instance structure, the
 * filter driver's request codes and layouts, and the driver requests that
 * more than one piece issues.  See kux-shared-device.cpp for the threads
 * and locks. */
#pragma once

#include "shareddevice/kux-shared-device.h"

#include "enumeration/kux-description-cache.h"
#include "enumeration/kux-device-enumerator.h"
#include "platform/kux-filter-driver.h"
#include "platform/kux-le-bytes.h"
#include "platform/kux-win32.h"
#include "policy/kux-sharing-policy.h"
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
  /* Set (atomically) by the close once it has cancelled the handle's
   * requests: from then on a request's wait is bounded. */
  gint requests_cancelled;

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
   * read buffer size the driver asked for last. */
  HANDLE read_event;
  HANDLE write_event;
  /* Made with the events, on the heap: a request given up on keeps its. */
  OVERLAPPED *read_overlapped;
  OVERLAPPED *write_overlapped;
  gint read_event_busy;
  gint write_event_busy;
  gint read_size;

  /* The read pump's read that the driver left pending, published so that a
   * thread that has just written to the driver can take the read over once
   * that write has completed it (kux-shared-device-transfer.cpp).  Guarded
   * by pump_lock; pump_cond tells the pump that a taker is done. */
  GMutex pump_lock;
  GCond pump_cond;
  struct PumpRead {
    gint state;     /* kux::shared_device::PumpReadState */
    void *pump;     /* the pump: its block function and data */
    guint8 *memory; /* the headroom, then the read buffer of size bytes */
    DWORD size;
    HANDLE handle;
    OVERLAPPED *overlapped;
    /* What the taker found: the block function's answer, or a completion
     * it leaves to the pump. */
    gboolean go_on;
    gboolean done_ok;
    DWORD error;
    DWORD bytes;
  } pump_read;

  /* See KuxSharedDeviceCounters for which thread counts what. */
  KuxSharedDeviceCounters counters;
};

namespace kux::shared_device {

using namespace kux::filter_driver;

/* Units before the terminator that the hub name field holds. */
constexpr glong kMaxHubNameUnits = kPortRequestHubNameUnits - 1;

constexpr DWORD kReadBufferInitialSize = 1024;
/* A driver asking for more than this is refused rather than obeyed. */
constexpr DWORD kReadBufferMaxSize = KUX_SHARED_DEVICE_MAX_READ_LENGTH;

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
  explicit DriverRequest (KuxSharedDevice *self);
  ~DriverRequest ();
  DriverRequest (const DriverRequest &) = delete;
  DriverRequest &operator= (const DriverRequest &) = delete;

  /* Issues @code on the device's handle and waits for it.  On failure the
   * thread's last error holds the reason.  The wait has no time limit
   * while the device is open (a read waits for the device to speak); once
   * the close has cancelled the handle's requests it lasts at most
   * kCancelledRequestWaitMs more.  A request the driver still has not
   * ended then is given up (ERROR_OPERATION_ABORTED): abandoned () is
   * true, and its OVERLAPPED, its event and @output stay allocated for
   * the driver (the caller must not free @output). */
  bool issue (DWORD code, void *input, DWORD input_size, void *output, DWORD output_size,
              DWORD *bytes_returned = nullptr);
  bool abandoned () const { return abandoned_; }

 private:
  bool wait (HANDLE handle, DWORD *bytes);

  KuxSharedDevice *self_;
  HANDLE event_;
  OVERLAPPED *overlapped_; /* on the heap: an abandoned request keeps it */
  bool abandoned_ = false;
};

/* Waits for a request left pending on @handle with @overlapped (whose
 * hEvent the driver signals when it ends the request), bounded as
 * DriverRequest::issue describes.  A request given up on sets *@given_up;
 * its OVERLAPPED, its event and its output buffer then belong to the
 * driver until it ends the request. */
bool wait_for_request (KuxSharedDevice *self, HANDLE handle, OVERLAPPED *overlapped, DWORD *bytes, bool *given_up);
/* The wait of wait_for_request without the result: true once @event is
 * signalled; false when the wait failed, or with *@given_up (and
 * ERROR_OPERATION_ABORTED) when the close cancelled the request and the
 * driver did not end it in time. */
bool wait_for_request_event (KuxSharedDevice *self, HANDLE event, bool *given_up);

/* How long a request may go on after the close cancelled it. */
constexpr DWORD kCancelledRequestWaitMs = 1000;
/* The slices of a request's wait: how soon a cancel is seen. */
constexpr DWORD kRequestWaitSliceMs = 100;

bool send_port_request (KuxSharedDevice *self, DWORD code, bool with_reply = false);
bool send_simple_request (KuxSharedDevice *self, DWORD code);
gboolean share_port (KuxSharedDevice *self, GError **error);
gboolean unshare_port (KuxSharedDevice *self, GError **error);
void notify_stopped (KuxSharedDevice *self);
gboolean query_device_present (KuxSharedDevice *self);

/* Asks the driver for the hardware id and sets the device's name from it. */
void update_device_name (KuxSharedDevice *self);
/* The hardware id of the device on the port, as new UTF-8 text (empty when
 * the driver gives none), and the vendor and product ids it names. */
gchar *query_hardware_id (KuxSharedDevice *self);
bool parse_hardware_id (const gchar *hardware_id, guint16 *vendor_id, guint16 *product_id);

/* Whether the sharing policy @policy (NULL: none) lets the device that is on
 * the port now be shared, as the hub driver describes it (every
 * configuration read whole) and as the filter driver names it; when it does
 * not, *@refusal gets the line to log.  Blocks on driver requests
 * (kux-shared-device-policy.cpp). */
gboolean check_policy (KuxSharedDevice *self, KuxSharingPolicy *policy, gchar **refusal);

/* The states of _KuxSharedDevice::pump_read. */
enum PumpReadState {
  PUMP_READ_IDLE = 0,      /* no read to take */
  PUMP_READ_PENDING = 1,   /* pending with the driver; a writer may take it */
  PUMP_READ_TAKING = 2,    /* a writer looks at it (the pump waits) */
  PUMP_READ_TAKEN = 3,     /* the writer handed the block to the pump's function */
  PUMP_READ_COMPLETED = 4, /* the writer found it ended and left the result to the pump */
};

/* Closes the data path's events that no request holds (the close, once
 * the handle is closed, and finalize); kux-shared-device-transfer.cpp. */
void close_data_events (KuxSharedDevice *self);

/* Restarts the device on the port (kux-shared-device-restart.cpp). */
gboolean restart_device (KuxSharedDevice *self);

}  // namespace kux::shared_device
