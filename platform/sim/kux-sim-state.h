/* The simulated machine's state, shared by its pieces in platform/sim/:
 * the topology, handles, the drivers' answers, SetupAPI, the configuration
 * manager and registry, and the Win32 stand-ins of kux-win32.h.
 *
 * Owns: the topology (a deep copy of the MachineSpec), the device tree derived
 * from it, every handle, event, device information set and registry key that
 * callers opened, the requests still pending, and the filter driver's
 * per-port state.  One reader-writer lock (MachineLock) guards all of it:
 * a data request of a shared port that completes at once (a stream read, a
 * write the driver keeps or drops) takes it shared, so the devices' data
 * requests do not wait for each other; everything else takes it exclusive.
 * The condition variable wakes callers blocked in GetOverlappedResult (or
 * in a synchronous request) when a request completes.  Any thread may call
 * in.
 *
 * Completion: a request either completes inside DeviceIoControl (immediate),
 * or is reported ERROR_IO_PENDING.  A pending request is either already done
 * in the driver (pending completion mode, faults "after pending") or waits
 * for a block (a read); it ends when a block arrives, when its handle is
 * closed (ERROR_OPERATION_ABORTED) or when its port is unshared.
 */
#pragma once

#include "platform/kux-sim-machine.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/kux-le-bytes.h"

namespace kux::sim {

constexpr ULONG_PTR kStatusPending = 0x103;
constexpr DWORD kErrorInvalidData = 13;
constexpr DWORD kErrorInvalidUserBuffer = 1784;
constexpr DWORD kErrorInvalidSid = 1337;
constexpr DWORD kSpintActive = 0x1;
constexpr CONFIGRET kCrInvalidPointer = 0x00000003;
constexpr size_t kRequestLogCapacity = 50000;
constexpr size_t kLoggedInputBytes = 512;
constexpr size_t kLoggedDataBytes = 64;
constexpr size_t kKeptWrittenBlocks = 64;

constexpr GUID kGuidUsbClass = { 0x36FC9E60, 0xC465, 0x11CF, { 0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00 } };

/* Helpers the pieces share (kux-sim-state.cpp). */
std::string lower (std::string s);
bool same_guid (const GUID &a, const GUID &b);
MachineSpec deep_copy (const MachineSpec &layout);
unsigned hub_port_count (const Hub &hub);
std::vector<std::string> split (const std::string &text, char sep);

/* The installed machine (a default one when none is), and the calling
 * thread's last error, for the Win32 stand-ins. */
std::shared_ptr<Machine> current ();
extern thread_local DWORD last_error;

/* The installed machine for one call of a Win32 stand-in, kept alive
 * until the call returns.  Cheaper than current (): each thread keeps the
 * machine it last called, and takes the installed one again (under the
 * lock) only once another has been installed. */
class MachineCall {
 public:
  MachineCall ();
  ~MachineCall ();
  MachineCall (const MachineCall &) = delete;
  MachineCall &operator= (const MachineCall &) = delete;
  MachineState &state ();

 private:
  std::shared_ptr<Machine> hold_; /* a call inside a call, after an install: its own reference */
  Machine *machine_;
};

/* ---- The state ---------------------------------------------------------- */

using PortKey = std::pair<std::string, unsigned>;

struct Pending {
  uintptr_t file = 0;
  OVERLAPPED *ov = nullptr;
  uintptr_t event = 0;
  bool done = false;
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
  uint8_t *out = nullptr; /* a waiting read writes its block here */
  DWORD out_size = 0;
  gint64 due_us = 0; /* a paced stream read: when its block is due (monotonic) */
  struct FilterPort *port = nullptr;
};

/* An event's state: set by a data request that completes at once under the
 * machine's shared lock (each request has its own event, but nothing keeps
 * two callers from sharing one), read and reset under the exclusive lock. */
class EventFlag {
 public:
  EventFlag () = default;
  EventFlag (const EventFlag &other) : value_ (other.value_.load (std::memory_order_relaxed)) {}
  EventFlag &operator= (const EventFlag &other)
  {
    value_.store (other.value_.load (std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  EventFlag &operator= (bool value)
  {
    value_.store (value, std::memory_order_relaxed);
    return *this;
  }
  operator bool () const { return value_.load (std::memory_order_relaxed); }

 private:
  std::atomic<bool> value_{ false };
};

struct FilterPort;

struct HandleInfo {
  HandleKind kind = HandleKind::kController;
  std::string path;
  std::string hub_name; /* hubs: the hub's device name */
  bool overlapped = false;
  std::optional<PortKey> bound;     /* filter: the port shared on this handle */
  FilterPort *bound_port = nullptr; /* its entry in filter_ports_ (never erased) */
  EventFlag signalled;              /* events */
  bool auto_reset = false;          /* events: a wait that sees it signalled resets it */
  DWORD pid = 0;                    /* processes and tokens */
  unsigned uid = 0;
};

/* A pending RegNotifyChangeKeyValue: signals @event once, at the next
 * change of the key (or below it, with @subtree), or when the key is
 * closed. */
struct RegistryNotify {
  uintptr_t key = 0;
  uintptr_t event = 0;
  bool subtree = false;
};

struct SetMember {
  DEVINST devinst = 0;
  std::string path; /* interface sets */
  GUID interface_guid{};
  std::optional<std::array<DWORD, 3>> propchange; /* state, scope, profile */
  DWORD install_flags = 0;
};

struct DeviceInfoSet {
  bool interfaces = false;
  std::vector<SetMember> members;
};

struct Node {
  DEVINST id = 0;
  DEVINST parent = 0;
  std::vector<DEVINST> children;
  std::string driver_key;
  std::string description;
  DWORD install_flags = 0;
};

struct FilterPort {
  bool shared = false;
  uintptr_t owner = 0;
  unsigned ready_left = 0;
  /* Shared with no device on the port: reads and writes fail, the device
   * is neither present nor ready until one is plugged in. */
  bool absent = false;
  std::deque<std::vector<uint8_t>> queue;
  std::deque<std::shared_ptr<Pending>> waiting;
  std::deque<std::vector<uint8_t>> written;
  gint64 next_due_us = 0; /* paced stream mode: when the next block is due */
  /* What a data request under the machine's shared lock changes here
   * (@written) it changes under this lock. */
  std::mutex data_mu;
};

struct CallFault {
  DWORD error = 0;
  unsigned remaining = 0; /* 0: always */
};

/* What a driver answers to one request. */
struct Outcome {
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
  bool wait = false; /* a read with nothing queued */
  gint64 due_us = 0; /* a paced stream read: when it completes */
};

/* A mutex for moments: a waiter spins a little before it sleeps. */
class BriefMutex {
 public:
  BriefMutex () = default;
  ~BriefMutex () { pthread_mutex_destroy (&mutex_); }
  BriefMutex (const BriefMutex &) = delete;
  BriefMutex &operator= (const BriefMutex &) = delete;
  void lock () { pthread_mutex_lock (&mutex_); }
  bool try_lock () { return pthread_mutex_trylock (&mutex_) == 0; }
  void unlock () { pthread_mutex_unlock (&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

/* The request log: the last kRequestLogCapacity requests, oldest first.
 *
 * The data requests of many devices log at once, each holding the
 * machine's lock shared: a request takes its number with one atomic add
 * and fills the ring slot of that number under the slot's own lock, so
 * they do not queue behind one another.  Whatever reads the log, or logs
 * under the machine's exclusive lock, sees no add in progress.  Slots
 * keep their storage when reused (a data request's record costs no
 * allocation once its slot was used), and the ring's storage is made a
 * block at a time as it fills. */
class RequestLog {
 public:
  RequestLog () = default;
  ~RequestLog ()
  {
    for (auto &block : blocks_)
      delete block.load (std::memory_order_relaxed);
  }
  RequestLog (const RequestLog &) = delete;
  RequestLog &operator= (const RequestLog &) = delete;

  /* Any holder of the machine's lock: fills in a record with @fill (every
   * field: it may hold an old request) and returns its number, for
   * note(). */
  template <typename F> uint64_t add (F &&fill)
  {
    const uint64_t number = added_.fetch_add (1, std::memory_order_relaxed);
    Slot &slot = slot_of (number);
    std::lock_guard lock (slot.mu);
    /* A request overtaken by a whole ring of later ones is gone already. */
    if (!slot.used || slot.number < number)
      {
        slot.used = true;
        slot.number = number;
        fill (slot.request);
      }
    return number;
  }

  /* The rest with the machine's lock held exclusively. */

  /* Sets the outcome of request @number if it is still in the log. */
  void note (uint64_t number, DWORD error)
  {
    if (number >= first () && number < added ())
      logged_slot (number)->request.error = error;
  }
  size_t size () const { return static_cast<size_t> (added () - first ()); }
  const Request &at (size_t i) const { return logged_slot (first () + i)->request; }
  std::vector<Request> copy () const
  {
    std::vector<Request> out;
    out.reserve (size ());
    for (size_t i = 0; i < size (); i++)
      out.push_back (at (i));
    return out;
  }
  template <typename F> size_t count_if (F &&f) const
  {
    size_t n = 0;
    for (size_t i = 0; i < size (); i++)
      n += f (at (i)) ? 1 : 0;
    return n;
  }
  void clear () { cleared_ = added (); }

 private:
  static constexpr size_t kBlockSlots = 1024;
  static constexpr size_t kBlocks = (kRequestLogCapacity + kBlockSlots - 1) / kBlockSlots;
  struct Slot {
    BriefMutex mu;
    bool used = false;
    uint64_t number = 0;
    Request request;
  };
  struct Block {
    Slot slots[kBlockSlots];
  };

  uint64_t added () const { return added_.load (std::memory_order_relaxed); }
  /* The oldest request still in the log. */
  uint64_t first () const
  {
    const uint64_t end = added ();
    return std::max (cleared_, end > kRequestLogCapacity ? end - kRequestLogCapacity : 0);
  }
  Slot &slot_of (uint64_t number)
  {
    const size_t index = static_cast<size_t> (number % kRequestLogCapacity);
    std::atomic<Block *> &entry = blocks_[index / kBlockSlots];
    Block *block = entry.load (std::memory_order_acquire);
    if (block == nullptr)
      {
        auto *fresh = new Block ();
        if (entry.compare_exchange_strong (block, fresh, std::memory_order_acq_rel))
          block = fresh;
        else
          delete fresh;
      }
    return block->slots[index % kBlockSlots];
  }
  /* Of a number in the log, whose block was made when it was added. */
  Slot *logged_slot (uint64_t number) const
  {
    const size_t index = static_cast<size_t> (number % kRequestLogCapacity);
    return &blocks_[index / kBlockSlots].load (std::memory_order_acquire)->slots[index % kBlockSlots];
  }

  std::atomic<Block *> blocks_[kBlocks] = {};
  std::atomic<uint64_t> added_{ 0 }; /* records ever added */
  uint64_t cleared_ = 0;             /* the numbers below it were cleared */
};

/* The machine's lock: a reader-writer lock whose writers go first, so that
 * the data requests of many devices, each holding it shared for a moment,
 * never keep a control request (exclusive) waiting for long. */
class MachineLock {
 public:
  MachineLock ()
  {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init (&attr);
    pthread_rwlockattr_setkind_np (&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init (&lock_, &attr);
    pthread_rwlockattr_destroy (&attr);
  }
  ~MachineLock () { pthread_rwlock_destroy (&lock_); }
  MachineLock (const MachineLock &) = delete;
  MachineLock &operator= (const MachineLock &) = delete;

  void lock () { pthread_rwlock_wrlock (&lock_); }
  bool try_lock () { return pthread_rwlock_trywrlock (&lock_) == 0; }
  void unlock () { pthread_rwlock_unlock (&lock_); }
  void lock_shared () { pthread_rwlock_rdlock (&lock_); }
  bool try_lock_shared () { return pthread_rwlock_tryrdlock (&lock_) == 0; }
  void unlock_shared () { pthread_rwlock_unlock (&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class MachineState {
 public:
  explicit MachineState (MachineSpec layout);
  ~MachineState ();

  /* -- Topology --------------------------------------------------------- */

  DEVINST id_for (const std::string &identity);
  DEVINST add_node (const std::string &identity, DEVINST parent, const std::string &driver_key,
                    const std::string &description, DWORD install_flags);
  void index_hub (Hub &hub, DEVINST node);
  void rebuild ();
  Hub *find_hub (const std::string &name_or_key);
  const Device *device_at (const PortKey &key);
  HostController *controller_for_path (const std::string &path);

  /* -- Handles ---------------------------------------------------------- */

  uintptr_t new_handle_value ();
  /* The handle @h if it is open and of @kind; NULL otherwise. */
  HandleInfo *find_handle (uintptr_t h, HandleKind kind);
  /* Signals @h if it is an open event (a request's event may be none). */
  void signal_if_event (uintptr_t h);
  HANDLE open_file (const char *name, DWORD flags, DWORD *error);
  HANDLE create_event (bool initial, bool manual_reset = true);
  DWORD close_handle (HANDLE handle);
  DWORD cancel_io (HANDLE handle, OVERLAPPED *ov);
  DWORD wait_event (HANDLE event, DWORD milliseconds);
  /* Whether closing or unsharing ends @p (a read may outlive both). */
  bool ends_on_close (const Pending &p) const;

  /* -- Completion ------------------------------------------------------- */

  void complete (Pending &p, DWORD error, DWORD bytes);
  std::shared_ptr<Pending> start_pending (uintptr_t file, OVERLAPPED *ov);
  BOOL get_overlapped_result (OVERLAPPED *ov, DWORD *transferred, bool wait, DWORD *error);

  /* -- Requests --------------------------------------------------------- */

  bool take_fault (std::vector<Fault> &faults, DWORD code, Fault *out);
  Device *mutable_device_at (const std::string &hub_name, unsigned port);
  BOOL device_io_control (HANDLE handle, DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
                          DWORD *returned, OVERLAPPED *ov, DWORD *error);

  /* -- Host controller and hub drivers ---------------------------------- */

  Outcome name_reply (std::span<uint8_t> out, size_t header, const std::string &name, uint32_t index);
  Outcome controller_request (const HandleInfo &hi, DWORD code, std::span<uint8_t> out);
  static std::vector<uint8_t> string_descriptor (const std::string &text);
  /* Configuration descriptor @index of @d, whole; none past the last. */
  static std::optional<std::vector<uint8_t>> configuration_descriptor (const Device &d, uint8_t index);
  static void put_device_descriptor (std::span<uint8_t> out, size_t off, const Device &d);
  Outcome hub_request (const HandleInfo &hi, DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out);

  /* -- Filter driver ---------------------------------------------------- */

  static bool parse_port_request (std::span<const uint8_t> in, PortKey *key);
  Outcome deliver (FilterPort &fp, std::span<uint8_t> out, bool stream);
  static void keep_written (FilterPort &fp, std::span<const uint8_t> in);
  void pump (FilterPort &fp);
  /* Paced stream mode: a read now, or when the port's next block is due. */
  Outcome paced_read (FilterPort &fp, std::span<uint8_t> out);
  /* Completes a paced read whose block is due (caller holds mu_). */
  void complete_due (Pending &p);
  void wait_done (std::unique_lock<MachineLock> &lock, Pending &p);
  /* After a change of the topology: what a real filter driver does when the
   * device of a shared port leaves or arrives. */
  void follow_shared_ports ();
  void prepare_stream_block ();
  Outcome filter_request (uintptr_t h, HandleInfo &hi, DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out);
  /* A data request of a shared port that completes at once, under the
   * shared lock; false (nothing done) when it needs the exclusive one: a
   * fault is planned, the read would wait, the driver completes pending. */
  bool shared_data_request (HANDLE handle, DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
                            DWORD *returned, OVERLAPPED *ov, DWORD *error);
  /* Fills the log's next record in (@error its outcome). */
  uint64_t log_request (const HandleInfo &hi, HANDLE handle, DWORD code, std::span<const uint8_t> input, DWORD in_size,
                        DWORD out_size, bool overlapped, int port, DWORD error);

  /* -- Call faults and counters ----------------------------------------- */

  void count_call (const char *function);
  /* Counts a call of @function and tells whether a fault planned for it
   * fails this one (its error in @error). */
  bool faulted_call (const char *function, DWORD *error);

  /* -- SetupAPI --------------------------------------------------------- */

  void collect_nodes (DEVINST id, std::vector<DEVINST> &out);
  HDEVINFO get_class_devs (const GUID *guid, DWORD flags, DWORD *error);
  DeviceInfoSet *find_set (HDEVINFO set, DWORD *error);
  SetMember *find_member (DeviceInfoSet &set, const SP_DEVINFO_DATA *data, DWORD *error);
  /* The member of @hset that @info names, or NULL with @error. */
  SetMember *find_set_member (HDEVINFO hset, const SP_DEVINFO_DATA *info, DWORD *error);
  BOOL enum_device_interfaces (HDEVINFO hset, const GUID *guid, DWORD index, SP_DEVICE_INTERFACE_DATA *data,
                               DWORD *error);
  BOOL get_interface_detail (HDEVINFO hset, const SP_DEVICE_INTERFACE_DATA *data,
                             SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD size, DWORD *required,
                             SP_DEVINFO_DATA *info, DWORD *error);
  BOOL get_registry_property (HDEVINFO hset, const SP_DEVINFO_DATA *info, DWORD property, DWORD *type, BYTE *buffer,
                              DWORD size, DWORD *required, DWORD *error);
  DWORD destroy_set (HDEVINFO hset);
  BOOL enum_device_info (HDEVINFO hset, DWORD index, SP_DEVINFO_DATA *data, DWORD *error);
  BOOL set_class_install_params (HDEVINFO hset, const SP_DEVINFO_DATA *info, const SP_CLASSINSTALL_HEADER *params,
                                 DWORD size, DWORD *error);
  BOOL call_class_installer (DI_FUNCTION function, HDEVINFO hset, const SP_DEVINFO_DATA *info, DWORD *error);
  BOOL get_device_install_params (HDEVINFO hset, const SP_DEVINFO_DATA *info, SP_DEVINSTALL_PARAMS_A *params,
                                  DWORD *error);

  /* -- Configuration manager -------------------------------------------- */

  CONFIGRET cm_relative (const char *function, PDEVINST out, DEVINST from, int which);
  CONFIGRET cm_locate (PDEVINST out, const char *id);
  /* @wide: the Unicode variant (UTF-16); else the ANSI one, whose text is
   * in the code page (Windows-1252 here), "?" for what it cannot hold. */
  CONFIGRET cm_property (DEVINST dn, ULONG property, PULONG type, PVOID buffer, PULONG length, bool wide);
  CONFIGRET cm_enable (const char *function, DEVINST dn, bool enable);

  /* -- Registry --------------------------------------------------------- */

  LSTATUS reg_open (HKEY parent, const char *subkey, PHKEY out, const char *function = "RegOpenKeyExA");
  LSTATUS reg_query (HKEY hkey, const char *name, LPDWORD type, BYTE *data, LPDWORD size);
  LSTATUS reg_close (HKEY hkey);
  bool key_exists (const std::string &lowered) const;
  /* A value's bytes as RegQueryValueEx hands them out: the size it needs
   * without @data, ERROR_MORE_DATA with that size when *@size is short. */
  static LSTATUS copy_registry_value (std::span<const uint8_t> value, BYTE *data, LPDWORD size);

  /* -- Policy key, events and accounts (kux-sim-security.cpp) ------------ */

  LSTATUS reg_query_wide (HKEY hkey, const std::string &name, LPDWORD type, BYTE *data, LPDWORD size);
  LSTATUS reg_notify (HKEY hkey, bool subtree, HANDLE event, bool asynchronous);
  /* Signals the notifications of every key whose values differ from
   * @before (the values as they were before a rebuild). */
  void notify_registry_changes (const std::map<std::string, std::string> &before);
  std::map<std::string, std::string> registry_values () const;
  BOOL set_event (HANDLE event, DWORD *error);
  /* One wait of at most @slice_ms: the index of the first signalled event,
   * WAIT_TIMEOUT, or WAIT_FAILED with @error. */
  DWORD wait_for_events (const HANDLE *events, DWORD count, guint slice_ms, DWORD *error);
  HANDLE open_process (DWORD pid, DWORD *error);
  HANDLE open_process_token (HANDLE process, DWORD *error);
  /* A token of the account of @uid, as a process running as it would have. */
  HANDLE open_account_token (unsigned uid, DWORD *error);
  BOOL token_information (HANDLE token, int what, void *buffer, DWORD size, DWORD *returned, DWORD *error);
  const Account *account_for_uid (unsigned uid) const;
  BOOL lookup_account_name (const std::string &name, void *sid, DWORD *sid_size, WCHAR *domain, DWORD *domain_size,
                            SID_NAME_USE *use, DWORD *error);

  /* Everything below is reached through Machine. */
  mutable MachineLock mu_;
  /* Each thread that waits for an event or a request (keyed by the request's
   * event, 0 for a synchronous read) waits on a condition of its own, listed
   * here while it waits, so that a completion wakes only the threads waiting
   * for that event, not every thread with a request pending. */
  std::unordered_multimap<uintptr_t, std::condition_variable_any *> event_waiters_;
  class EventWait;
  void wake_waiters_of (uintptr_t event)
  {
    auto [first, last] = event_waiters_.equal_range (event);
    for (auto it = first; it != last; ++it)
      it->second->notify_all ();
  }
  /* WaitForMultipleObjects waits on a condition of its own, so that the
   * completion of a data request wakes it only when it waits for that
   * request's event (multi_waited_ holds the events it waits for). */
  std::condition_variable_any events_cv_;
  std::unordered_multiset<uintptr_t> multi_waited_;
  void notify_all_waiters ()
  {
    for (auto &[event, condition] : event_waiters_)
      condition->notify_all ();
    events_cv_.notify_all ();
  }
  MachineSpec spec_;

  std::map<DEVINST, Node> nodes_;
  std::map<std::string, DEVINST> ids_;
  DEVINST next_devinst_ = 1;
  DEVINST root_ = 0;
  std::set<DEVINST> disabled_;
  std::map<size_t, DEVINST> hc_nodes_;
  std::map<std::string, Hub *> hubs_by_name_;
  std::map<std::string, Hub *> hubs_by_key_;
  std::vector<std::pair<Hub *, DEVINST>> hub_order_;
  std::map<std::string, std::map<std::string, std::string>> registry_;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> registry_lists_;
  std::map<std::string, std::map<std::string, RegistryValue>> registry_values_;
  std::vector<RegistryNotify> notifies_;

  std::unordered_map<uintptr_t, HandleInfo> handles_;
  std::unordered_map<uintptr_t, DeviceInfoSet> sets_;
  std::unordered_map<uintptr_t, std::string> keys_;
  std::unordered_map<OVERLAPPED *, std::shared_ptr<Pending>> pendings_;
  std::vector<std::shared_ptr<Pending>> sync_waiters_;
  std::map<PortKey, FilterPort> filter_ports_;
  std::shared_ptr<const std::vector<uint8_t>> stream_block_; /* replaced (exclusive), never changed */

  std::vector<Fault> faults_;
  std::map<std::string, CallFault> call_faults_;
  std::map<std::string, size_t> calls_;
  RequestLog log_;
  bool log_enabled_ = true;
  /* Whether a device of the topology has faults planned (set by rebuild():
   * devices get faults only with a new topology). */
  bool device_faults_planned_ = false;
  /* The filter driver's system_call_per_request, read without the lock. */
  std::atomic<bool> system_call_per_request_{ false };
  std::vector<StateChange> state_changes_;
};

/* ---- For the Win32 stand-ins -------------------------------------------- */

/* Sets the calling thread's last error to @error and returns @value. */
template <typename T>
T
fail_with (DWORD error, T value)
{
  last_error = error;
  return value;
}

/* Calls @method of the installed machine with @args and an error slot; a
 * result equal to @failure makes that error the thread's last error. */
template <typename R, typename... Params, typename... Args>
R
forward_call (R failure, R (MachineState::*method) (Params...), Args &&...args)
{
  DWORD error = ERROR_SUCCESS;
  MachineCall call;
  R result = (call.state ().*method) (std::forward<Args> (args)..., &error);
  if (result == failure)
    last_error = error;
  return result;
}

}  // namespace kux::sim
