/* The simulated machine's handles, overlapped completion, and the request
 * dispatch to the drivers. */
#include "platform/sim/kux-sim-state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <shared_mutex>

namespace kux::sim {

// Values run 0x1000, 0x1004, 0x1008 and so on from one counter that every machine in the process
// shares. Closing a handle does not give its value back, so a request that outlives its handle
// cannot be mistaken for one of a later handle.
uintptr_t
MachineState::new_handle_value ()
{
  static std::atomic<uintptr_t> next{ 0x1000 };
  return next.fetch_add (4);
}

// A handle of another kind is treated like a missing one: both give null. The pointer leads into
// handles_, so it is good only while the caller holds the machine's lock and the entry stays in
// the table.
HandleInfo *
MachineState::find_handle (uintptr_t h, HandleKind kind)
{
  auto it = handles_.find (h);
  return it != handles_.end () && it->second.kind == kind ? &it->second : nullptr;
}

// Callers pass an OVERLAPPED's hEvent as it stands, so a value that names no open event, zero
// included, has to be harmless: the lookup gives null and nothing happens.
void
MachineState::signal_if_event (uintptr_t h)
{
  if (HandleInfo *event = find_handle (h, HandleKind::kEvent))
    {
      event->signalled = true;
      /* Under the shared lock too: the list only changes under the
       * exclusive one. */
      if (!event_waiters_.empty ())
        wake_waiters_of (h);
    }
}

// Tries the name as the filter driver's control device, then as a controller, then as a hub, and
// enters a handle in the table only when one of them matches. A planned fault comes before the
// check of the name, so it shows even for a null name.
HANDLE
MachineState::open_file (const char *name, DWORD flags, DWORD *error)
{
  std::lock_guard lock (mu_);
  if (faulted_call ("CreateFileA", error))
    return INVALID_HANDLE_VALUE;
  if (name == nullptr)
    {
      *error = ERROR_INVALID_PARAMETER;
      return INVALID_HANDLE_VALUE;
    }
  std::string path = name;
  // Lower case is for comparing only; the handle keeps the caller's spelling in path.
  std::string lp = lower (path);
  HandleInfo info;
  info.path = path;
  // The mode is fixed at opening. A request can stay pending only if the handle was opened with
  // this flag and the call passes an OVERLAPPED; device_io_control tests for both.
  info.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  if (lp == "\\\\.\\uhfcontrol")
    {
      if (!spec_.filter_driver)
        {
          *error = ERROR_FILE_NOT_FOUND;
          return INVALID_HANDLE_VALUE;
        }
      info.kind = HandleKind::kFilter;
    }
  else if (controller_for_path (path) != nullptr)
    info.kind = HandleKind::kController;
  else if ((lp.rfind ("\\\\.\\", 0) == 0 || lp.rfind ("\\\\?\\", 0) == 0)
           && hubs_by_name_.count (lower (path.substr (4))) > 0)
    {
      // The prefix is four characters in either form, so substr (4) leaves the bare hub name. It
      // is kept in the caller's case, and hub_request lowers it again for its own lookup.
      info.kind = HandleKind::kHub;
      info.hub_name = path.substr (4);
    }
  else
    {
      *error = lp.rfind ("\\\\.\\", 0) == 0 || lp.rfind ("\\\\?\\", 0) == 0 ? ERROR_FILE_NOT_FOUND
                                                                            : ERROR_PATH_NOT_FOUND;
      // A name with a device prefix that nothing answers to counts as a missing file; one without
      // a prefix counts as a missing path.
      return INVALID_HANDLE_VALUE;
    }
  uintptr_t h = new_handle_value ();
  handles_[h] = info;
  *error = ERROR_SUCCESS;
  return reinterpret_cast<HANDLE> (h);
}

// Events live in the same table as device handles and draw on the same values, so close_handle
// serves both and the kind alone tells them apart.
HANDLE
MachineState::create_event (bool initial, bool manual_reset)
{
  std::lock_guard lock (mu_);
  count_call ("CreateEventA");
  HandleInfo info;
  info.kind = HandleKind::kEvent;
  info.signalled = initial;
  info.auto_reset = !manual_reset;
  uintptr_t h = new_handle_value ();
  handles_[h] = info;
  return reinterpret_cast<HANDLE> (h);
}

// Requests are ended first, then the ports let go of them and of their owner, and the table entry
// goes last. Reads that the driver keeps open past a close stay in pendings_ under the old handle
// value.
DWORD
MachineState::close_handle (HANDLE handle)
{
  std::lock_guard lock (mu_);
  auto h = reinterpret_cast<uintptr_t> (handle);
  auto it = handles_.find (h);
  if (it == handles_.end ())
    return ERROR_INVALID_HANDLE;
  /* Closing ends the handle's pending requests. */
  for (auto &[ov, p] : pendings_)
    if (p->file == h && !p->done && ends_on_close (*p))
      complete (*p, ERROR_OPERATION_ABORTED, 0);
  for (auto &[key, port] : filter_ports_)
    {
      // The ports share ownership of waiting requests with pendings_. Without this step an ended
      // request would stay queued on its port, still holding a pointer to the caller's buffer.
      std::erase_if (port.waiting, [] (const std::shared_ptr<Pending> &p) { return p->done; });
      // An owner of 0 means that the port has none.
      if (port.owner == h)
        port.owner = 0;
    }
  handles_.erase (it);
  return ERROR_SUCCESS;
}

// A request with an output buffer counts as a read, since device_io_control sets out only on
// requests it parks. The one case that survives a close is a read under a filter driver whose
// reads_end_on_close is false.
bool
MachineState::ends_on_close (const Pending &p) const
{
  const bool read = p.out != nullptr;
  return !read || !spec_.filter_driver || spec_.filter_driver->reads_end_on_close;
}

// A null ov selects every open request of the handle, otherwise only the one started with that
// OVERLAPPED. Success means that a request matched, not that it ended: with reads_end_on_cancel
// false a read is found but stays pending, so the caller must still wait for its result.
DWORD
MachineState::cancel_io (HANDLE handle, OVERLAPPED *ov)
{
  std::lock_guard lock (mu_);
  count_call ("CancelIoEx");
  auto h = reinterpret_cast<uintptr_t> (handle);
  if (handles_.find (h) == handles_.end ())
    return ERROR_INVALID_HANDLE;
  const bool reads_end = !spec_.filter_driver || spec_.filter_driver->reads_end_on_cancel;
  bool found = false;
  for (auto &[key, p] : pendings_)
    if (p->file == h && !p->done && (ov == nullptr || key == ov))
      {
        found = true;
        if (p->out == nullptr || reads_end)
          complete (*p, ERROR_OPERATION_ABORTED, 0);
      }
  for (auto &[key, port] : filter_ports_)
    std::erase_if (port.waiting, [] (const std::shared_ptr<Pending> &p) { return p->done; });
  return found ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

/* A thread's own condition, listed under its event while it waits (the
 * machine's lock held throughout, but inside the condition's waits). */
class MachineState::EventWait {
 public:
  // Only the address of condition_ is listed, so the object must stay where it was built. Several
  // threads may wait for one event, each with an entry of its own under the same key.
  EventWait (MachineState &state, uintptr_t event)
      : state_ (state), entry_ (state.event_waiters_.emplace (event, &condition_))
  {
  }
  // This changes the list, so the exclusive lock must be held here as well.
  ~EventWait () { state_.event_waiters_.erase (entry_); }
  // A copy would erase the same entry a second time when destroyed, and the list would still point
  // at the first object's condition.
  EventWait (const EventWait &) = delete;
  EventWait &operator= (const EventWait &) = delete;

  std::condition_variable_any &condition () { return condition_; }

 private:
  MachineState &state_;
  // The _any form is needed because the machine's lock is not a plain std::mutex, the only kind
  // std::condition_variable works with.
  std::condition_variable_any condition_;
  std::unordered_multimap<uintptr_t, std::condition_variable_any *>::iterator entry_;
};

// Each round ends the reads that are due, tests the event, tests the time limit and then sleeps
// until the next moment that matters. Every wake-up goes through all the tests again, so a
// spurious one does no harm.
DWORD
MachineState::wait_event (HANDLE event, DWORD milliseconds)
{
  std::unique_lock lock (mu_);
  auto h = reinterpret_cast<uintptr_t> (event);
  // Declared after lock so that it is destroyed first, while the lock is still held, whichever
  // return is taken.
  EventWait wait (*this, h);
  // An event that has vanished also ends the loop; the lookup after the loop then turns that into
  // WAIT_FAILED.
  auto signalled = [&] {
    const HandleInfo *info = find_handle (h, HandleKind::kEvent);
    return info == nullptr || info->signalled;
  };
  /* A paced read whose event this is ends when its block is due, as the
   * driver would end it; the earliest such time, or 0. */
  auto complete_due_reads = [&] {
    gint64 next = 0;
    const gint64 now = g_get_monotonic_time ();
    for (auto &[key, p] : pendings_)
      if (p->event == h && !p->done && p->due_us > 0)
        {
          if (now >= p->due_us)
            complete_due (*p);
          // done is tested again because complete_due may just have ended the read; only reads
          // still open decide the next wake-up time.
          if (!p->done && (next == 0 || p->due_us < next))
            next = p->due_us;
        }
    return next;
  };
  if (find_handle (h, HandleKind::kEvent) == nullptr)
    return WAIT_FAILED;
  // Times are monotonic microseconds, and 0 stands for no limit. 250 ms gives now + 250000. The
  // cast comes before the multiplication because 5000000 ms times 1000 would overflow 32 bits.
  // With 0 ms the deadline is already reached, so the event is tested once without sleeping.
  const gint64 deadline = milliseconds == INFINITE
                              ? 0
                              : g_get_monotonic_time () + static_cast<gint64> (milliseconds) * 1000;
  for (;;)
    {
      // Due reads come before both tests, so a read that falls due at the very deadline can still
      // signal the event and count as success rather than as a timeout.
      const gint64 due = complete_due_reads ();
      if (signalled ())
        break;
      const gint64 now = g_get_monotonic_time ();
      if (deadline != 0 && now >= deadline)
        return WAIT_TIMEOUT;
      // The sleep runs to the earlier of the two times. With the deadline at 900000 and a read due
      // at 400000 it ends at 400000, and the next round completes that read. With neither time
      // set, only a notification ends it.
      gint64 until = deadline;
      if (due != 0 && (until == 0 || due < until))
        until = due;
      if (until == 0)
        wait.condition ().wait (lock);
      else
        wait.condition ().wait_for (lock, std::chrono::microseconds (until - now));
    }
  return find_handle (h, HandleKind::kEvent) != nullptr ? WAIT_OBJECT_0 : WAIT_FAILED;
}

// The result is stored before anyone is woken, so a waiter that sees done also sees the error and
// byte count. The caller holds the exclusive lock. A synchronous read has no OVERLAPPED and its
// result is read from p alone.
void
MachineState::complete (Pending &p, DWORD error, DWORD bytes)
{
  p.done = true;
  p.error = error;
  p.bytes = bytes;
  if (p.ov != nullptr)
    {
      p.ov->Internal = error;
      p.ov->InternalHigh = bytes;
    }
  signal_if_event (p.event);
  // Needed besides signal_if_event, which does nothing when p.event is no open event. wait_done
  // lists its thread under that value all the same and would otherwise sleep on.
  wake_waiters_of (p.event);
  // events_cv_ is not tied to one event, so it is notified only when multi_waited_ names this one.
  if (multi_waited_.count (p.event) > 0)
    events_cv_.notify_all ();
}

// The OVERLAPPED must not be null: it is the key in pendings_. Starting another request on the
// same one replaces the earlier record, so each serves one request at a time. The caller adds
// buffer, due time and port before it lets go of the lock.
std::shared_ptr<Pending>
MachineState::start_pending (uintptr_t file, OVERLAPPED *ov)
{
  auto p = std::make_shared<Pending> ();
  p->file = file;
  p->ov = ov;
  p->event = reinterpret_cast<uintptr_t> (ov->hEvent);
  ov->Internal = kStatusPending;
  ov->InternalHigh = 0;
  // A signal left over from an earlier request would otherwise end the wait for this one at once.
  if (HandleInfo *event = find_handle (p->event, HandleKind::kEvent))
    event->signalled = false;
  pendings_[ov] = p;
  return p;
}

/* Waits until @p is done; a paced read is completed when its block is due. */
void
MachineState::wait_done (std::unique_lock<MachineLock> &lock, Pending &p)
{
  // The thread is listed before done is first tested, and the lock is given up only inside the
  // waits, so a completion cannot slip by unnoticed. The caller must hold its own shared_ptr to p,
  // since the record may leave pendings_ meanwhile.
  EventWait wait (*this, p.event);
  while (!p.done)
    {
      // Without a due time only another thread's call to complete can end the request.
      if (p.due_us == 0)
        {
          wait.condition ().wait (lock);
          continue;
        }
      const gint64 left = p.due_us - g_get_monotonic_time ();
      if (left <= 0)
        complete_due (p);
      else
        wait.condition ().wait_for (lock, std::chrono::microseconds (left));
    }
}

// The result comes from the record in pendings_, which is removed once read, or from the
// OVERLAPPED itself when there is no record, as after a request that was answered at once. Asking
// twice therefore gives the same answer, until the OVERLAPPED is used again.
BOOL
MachineState::get_overlapped_result (OVERLAPPED *ov, DWORD *transferred, bool wait, DWORD *error)
{
  std::unique_lock lock (mu_);
  DWORD err, bytes;
  auto it = pendings_.find (ov);
  if (it == pendings_.end ())
    {
      // Marked pending but with no record: nothing would ever end a wait for it, so a waiting
      // caller gets an error instead of blocking forever.
      if (ov->Internal == kStatusPending)
        {
          *error = wait ? ERROR_INVALID_PARAMETER : ERROR_IO_INCOMPLETE;
          return FALSE;
        }
      err = static_cast<DWORD> (ov->Internal);
      bytes = static_cast<DWORD> (ov->InternalHigh);
    }
  else
    {
      // A copy of the shared_ptr, because wait_done releases the lock and another thread may
      // remove the entry in that time.
      auto p = it->second;
      // Ends a due read even when the caller does not wait, so polling alone is enough to see a
      // paced read finish.
      if (!p->done && p->due_us > 0 && g_get_monotonic_time () >= p->due_us)
        complete_due (*p);
      if (!p->done)
        {
          if (!wait)
            {
              *error = ERROR_IO_INCOMPLETE;
              return FALSE;
            }
          wait_done (lock, *p);
        }
      // The iterator from before the wait may be stale, so the entry is looked up again. Comparing
      // it with p spares a newer request that was started on the same OVERLAPPED.
      auto again = pendings_.find (ov);
      if (again != pendings_.end () && again->second == p)
        pendings_.erase (again);
      err = p->error;
      bytes = p->bytes;
    }
  if (transferred != nullptr)
    *transferred = bytes;
  *error = err;
  return err == ERROR_SUCCESS ? TRUE : FALSE;
}

// The first match in list order wins, and a fault with code 0 matches any request. Given a
// one-time fault for any code and then a lasting one for code X, the first X request uses up the
// former and later ones get the latter.
bool
MachineState::take_fault (std::vector<Fault> &faults, DWORD code, Fault *out)
{
  for (auto it = faults.begin (); it != faults.end (); ++it)
    if (it->code == 0 || it->code == code)
      {
        *out = *it;
        // The fault was copied out first because erase destroys it. The iterator is invalid from
        // here on, so the function returns at once.
        if (!it->always)
          faults.erase (it);
        return true;
      }
  return false;
}

// An unknown hub, an unknown port and an empty port all give null. The pointer leads into the
// hub's own table, so it must not be kept past the lock.
Device *
MachineState::mutable_device_at (const std::string &hub_name, unsigned port)
{
  Hub *hub = find_hub (hub_name);
  if (hub == nullptr)
    return nullptr;
  auto it = hub->ports.find (port);
  return it != hub->ports.end () && it->second ? &*it->second : nullptr;
}

// Stores at most a fixed number of input bytes, with a separate limit for data requests, while
// input_size keeps the size the caller stated; the two may differ. The number returned lets
// log_.note set the error later.
uint64_t
MachineState::log_request (const HandleInfo &hi, HANDLE handle, DWORD code, std::span<const uint8_t> input,
                           DWORD in_size, DWORD out_size, bool overlapped, int port, DWORD error)
{
  const bool data_request = code == kIoctlUhfReadData || code == kIoctlUhfWriteData;
  const size_t keep = std::min (input.size (), data_request ? kLoggedDataBytes : kLoggedInputBytes);
  return log_.add ([&] (Request &r) {
    r.code = code;
    r.handle = handle;
    r.kind = hi.kind;
    r.path = hi.path;
    r.input.assign (input.begin (), input.begin () + static_cast<std::ptrdiff_t> (keep));
    r.input_size = in_size;
    r.output_size = out_size;
    r.overlapped = overlapped;
    r.port = port;
    r.error = error;
  });
}

// The quick path for reads and writes, under the shared lock so that several threads can run at
// once. False means that nothing was done and the exclusive path must take the request. True means
// that it was answered, possibly with a failure in *error.
bool
MachineState::shared_data_request (HANDLE handle, DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
                                   DWORD *returned, OVERLAPPED *ov, DWORD *error)
{
  std::span<const uint8_t> input (static_cast<const uint8_t *> (in), in == nullptr ? 0 : in_size);
  std::span<uint8_t> output (static_cast<uint8_t *> (out), out == nullptr ? 0 : out_size);
  std::shared_lock lock (mu_);
  auto h = reinterpret_cast<uintptr_t> (handle);
  auto hit = handles_.find (h);
  if (hit == handles_.end () || hit->second.kind != HandleKind::kFilter || !hit->second.bound || !spec_.filter_driver)
    return false;
  const HandleInfo &hi = hit->second;
  const FilterDriver &fd = *spec_.filter_driver;
  const bool read = code == kIoctlUhfReadData;
  /* What completes at once whatever the port holds: stream reads without
   * a pace, writes the driver keeps or drops. */
  const bool at_once = read ? fd.mode == FilterMode::kStream && fd.block_interval_us == 0
                            : fd.mode == FilterMode::kNone || fd.mode == FilterMode::kStream;
  // Taking a fault erases it from its list and a pending answer changes pendings_; both need the
  // exclusive lock, so such requests are left to the other path.
  if (!at_once || fd.pending || device_faults_planned_ || !fd.faults.empty () || !faults_.empty ())
    return false;

  FilterPort &fp = *hi.bound_port;
  Outcome o;
  // The port's state is tested before the buffers, so a short buffer on an unshared port still
  // reports a missing device.
  if (!fp.shared || fp.absent)
    o = { ERROR_DEVICE_NOT_CONNECTED, 0, false };
  else if (!read)
    {
      if (fd.mode == FilterMode::kNone)
        {
          // The shared lock lets several writers reach the same port, so its data needs a lock of
          // its own.
          std::lock_guard port_lock (fp.data_mu);
          keep_written (fp, input);
        }
    }
  else if (output.size () < kReadBufferHeaderSize || input.size () < kReadBufferHeaderSize)
    o = { ERROR_INSUFFICIENT_BUFFER, 0, false };
  else
    o = deliver (fp, output, true);

  // The outcome is known by now, so the entry is written complete and needs no later note.
  if (log_enabled_)
    log_request (hi, handle, code, input, in_size, out_size, ov != nullptr && hi.overlapped,
                 static_cast<int> (hi.bound->second), o.error);
  if (ov != nullptr)
    {
      // No record is made in pendings_, so get_overlapped_result reads these two fields. They are
      // set before the event is signalled.
      ov->Internal = o.error;
      ov->InternalHigh = o.bytes;
      signal_if_event (reinterpret_cast<uintptr_t> (ov->hEvent));
    }
  if (returned != nullptr)
    *returned = o.bytes;
  *error = o.error;
  return true;
}

// Tries the shared path for reads and writes first. Otherwise, under the exclusive lock, it finds
// the port, takes any planned fault, logs the request, hands it to the driver for the handle's
// kind and then answers, parks or blocks.
BOOL
MachineState::device_io_control (HANDLE handle, DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
                                 DWORD *returned, OVERLAPPED *ov, DWORD *error)
{
  /* The kernel entry of a real request: the cheapest system call there is,
   * one that the C library never answers by itself. */
  if ((code == kIoctlUhfReadData || code == kIoctlUhfWriteData) && system_call_per_request_.load ())
    syscall (SYS_getppid);
  if ((code == kIoctlUhfReadData || code == kIoctlUhfWriteData)
      && shared_data_request (handle, code, in, in_size, out, out_size, returned, ov, error))
    return *error == ERROR_SUCCESS ? TRUE : FALSE;

  std::unique_lock lock (mu_);
  auto h = reinterpret_cast<uintptr_t> (handle);
  auto hit = handles_.find (h);
  if (hit == handles_.end () || hit->second.kind == HandleKind::kEvent)
    {
      *error = ERROR_INVALID_HANDLE;
      return FALSE;
    }
  HandleInfo &hi = hit->second;
  std::span<const uint8_t> input (static_cast<const uint8_t *> (in), in == nullptr ? 0 : in_size);
  std::span<uint8_t> output (static_cast<uint8_t *> (out), out == nullptr ? 0 : out_size);
  bool data_request = hi.kind == HandleKind::kFilter && (code == kIoctlUhfReadData || code == kIoctlUhfWriteData);
  bool use_overlapped = ov != nullptr && hi.overlapped;

  // Used for faults and the log; -1 means that no port is known. Hub requests and the four listed
  // filter requests name it in their input, and other filter requests use the port the handle is
  // bound to. A hub port of 0x80000000 or more turns negative and so matches no device's faults.
  int port = -1;
  if (hi.kind == HandleKind::kHub && input.size () >= 4)
    port = static_cast<int> (le::read_u32 (input, 0).value_or (0));
  else if (hi.kind == HandleKind::kFilter && input.size () >= kPortRequestSize
           && (code == kIoctlUhfSharePort || code == kIoctlUhfUnsharePort || code == kIoctlUhfNotifyStopped
               || code == kIoctlUhfRestartDevice))
    port = static_cast<int> (le::read_u32 (input, kPortRequestPortOffset).value_or (0));
  else if (hi.kind == HandleKind::kFilter && hi.bound)
    port = static_cast<int> (hi.bound->second);

  // Searched from the most specific to the most general: the device, the filter driver, the
  // machine. The search stops at the first match, so one request uses up at most one fault.
  Fault fault;
  bool faulted = false;
  if (hi.kind == HandleKind::kHub && port >= 0)
    if (Device *d = mutable_device_at (hi.hub_name, static_cast<unsigned> (port)))
      faulted = take_fault (d->faults, code, &fault);
  if (!faulted && hi.kind == HandleKind::kFilter && hi.bound)
    if (Device *d = mutable_device_at (hi.bound->first, hi.bound->second))
      faulted = take_fault (d->faults, code, &fault);
  if (!faulted && hi.kind == HandleKind::kFilter && spec_.filter_driver)
    faulted = take_fault (spec_.filter_driver->faults, code, &fault);
  if (!faulted)
    faulted = take_fault (faults_, code, &fault);

  // Logged before the driver runs, so that a read which blocks keeps its place in the log; note
  // fills in the error afterwards. logged is a copy because the setting could change while a
  // blocking read has released the lock.
  uint64_t log_number = 0;
  const bool logged = log_enabled_;
  if (logged)
    log_number = log_request (hi, handle, code, input, in_size, out_size, use_overlapped, port, ERROR_SUCCESS);
  auto note = [&] (DWORD e) {
    if (logged)
      log_.note (log_number, e);
  };

  if (faulted)
    {
      // The call reports a pending request and the error only appears in its result. Without
      // overlapped use there is nothing to defer, so the fault is returned directly.
      if (fault.after_pending && use_overlapped)
        {
          auto p = start_pending (h, ov);
          complete (*p, fault.error, 0);
          note (ERROR_IO_PENDING);
          *error = ERROR_IO_PENDING;
          return FALSE;
        }
      note (fault.error);
      *error = fault.error;
      return FALSE;
    }

  Outcome o;
  /* METHOD_BUFFERED: the driver sees a copy of the input; hub and
   * controller answers go through a scratch buffer, of which only the
   * bytes reported are copied back.  The data path writes in place. */
  std::vector<uint8_t> in_copy;
  std::vector<uint8_t> scratch;
  if (!data_request)
    {
      in_copy.assign (input.begin (), input.end ());
      // The zero fill matters: the hub answers leave fields unwritten and count on their being
      // zero.
      scratch.assign (output.size (), 0);
    }
  std::span<uint8_t> answer = data_request ? output : std::span<uint8_t> (scratch);
  switch (hi.kind)
    {
    case HandleKind::kController:
      o = controller_request (hi, code, answer);
      break;
    case HandleKind::kHub:
      o = hub_request (hi, code, in_copy, answer);
      break;
    case HandleKind::kFilter:
      o = filter_request (h, hi, code, data_request ? input : std::span<const uint8_t> (in_copy), answer);
      break;
    case HandleKind::kEvent:
    case HandleKind::kProcess:
    case HandleKind::kToken:
      break;
    }
  // The limit keeps the copy inside the caller's buffer even if a driver reports more bytes than
  // fit.
  if (!data_request && o.bytes > 0)
    memcpy (out, scratch.data (), std::min<size_t> (o.bytes, output.size ()));

  if (o.wait)
    {
      auto &fp = filter_ports_[*hi.bound];
      if (use_overlapped)
        {
          // The lock is held until the record is filled in, so no other thread sees it half done.
          // It keeps the caller's own pointer, so the buffer must live until the request ends.
          auto p = start_pending (h, ov);
          p->out = static_cast<uint8_t *> (out);
          p->out_size = static_cast<DWORD> (output.size ());
          p->due_us = o.due_us;
          p->port = &fp;
          fp.waiting.push_back (p);
          note (ERROR_IO_PENDING);
          *error = ERROR_IO_PENDING;
          return FALSE;
        }
      /* A synchronous read on this handle: block the caller here. */
      auto p = std::make_shared<Pending> ();
      p->file = h;
      p->out = static_cast<uint8_t *> (out);
      p->out_size = static_cast<DWORD> (output.size ());
      p->due_us = o.due_us;
      p->port = &fp;
      fp.waiting.push_back (p);
      // Kept in a list of its own, since pendings_ is keyed by OVERLAPPED and this read may have
      // none.
      sync_waiters_.push_back (p);
      // Releases the lock while waiting, so the handle may be closed in the meantime. Take the
      // result from p afterwards and do not touch hi again.
      wait_done (lock, *p);
      std::erase (sync_waiters_, p);
      o.error = p->error;
      o.bytes = p->bytes;
    }
  else if (use_overlapped && spec_.filter_driver && spec_.filter_driver->pending && hi.kind == HandleKind::kFilter)
    {
      // In this driver mode the result is already known, yet the caller is told that the request
      // is pending. The event is signalled before the call returns, and get_overlapped_result
      // finds the real outcome.
      auto p = start_pending (h, ov);
      complete (*p, o.error, o.bytes);
      note (ERROR_IO_PENDING);
      *error = ERROR_IO_PENDING;
      return FALSE;
    }

  // Requests answered within the call also fill in the OVERLAPPED and signal its event, so a
  // caller that waits regardless does not hang.
  if (ov != nullptr)
    {
      ov->Internal = o.error;
      ov->InternalHigh = o.bytes;
      signal_if_event (reinterpret_cast<uintptr_t> (ov->hEvent));
    }
  if (returned != nullptr)
    *returned = o.bytes;
  note (o.error);
  *error = o.error;
  return o.error == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace kux::sim
