/* The simulated machine's state: shared helpers, the Machine object that
 * tests drive, and the installed machine. */
#include "platform/sim/kux-sim-state.h"

namespace kux::sim {

namespace {

std::shared_ptr<Hub> clone_hub (const Hub &hub);

// A plain copy of a Device would still point at the same nested hub, so the hub is cloned too;
// clone_hub() calls back here for each device below it, down to devices without a hub.
Device
clone_device (const Device &device)
{
  Device copy = device;
  if (device.hub)
    copy.hub = clone_hub (*device.hub);
  return copy;
}

std::shared_ptr<Hub>
clone_hub (const Hub &hub)
{
  auto copy = std::make_shared<Hub> (hub);
  for (auto &[port, device] : copy->ports)
    if (device)
      device = clone_device (*device);
  return copy;
}

/* A hub on a port and its device share one device node: one driver key and
 * one description. */
void
normalise_hub (Hub &hub)
{
  for (auto &[port, device] : hub.ports)
    {
      if (!device || !device->hub)
        continue;
      Hub &child = *device->hub;
      // The driver key is filled from whichever side has one: with "K" on the device and none on
      // the hub, both end up with "K". Where both are set they stay as given, even if they differ.
      // The description works the same way.
      if (child.driver_key.empty ())
        child.driver_key = device->driver_key;
      if (device->driver_key.empty ())
        device->driver_key = child.driver_key;
      if (device->description.empty ())
        device->description = child.description;
      if (child.description.empty ())
        child.description = device->description;
      // An all-zero class counts as not given; a class the layout did give is kept.
      if (device->device_class == std::array<uint8_t, 3>{})
        device->device_class = { kUsbClassHub, 0, 0 };
      normalise_hub (child);
    }
}

}  // namespace

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters pass
// through untouched.
std::string
lower (std::string s)
{
  for (auto &c : s)
    c = g_ascii_tolower (c);
  return s;
}

bool
same_guid (const GUID &a, const GUID &b)
{
  return memcmp (&a, &b, sizeof (GUID)) == 0;
}

// Gives a layout that shares no hub with the argument, so either can change alone. The result is
// also normalised, so fields left empty in the argument may be filled in here.
MachineSpec
deep_copy (const MachineSpec &layout)
{
  MachineSpec copy = layout;
  for (auto &hc : copy.host_controllers)
    {
      hc.root_hub = *clone_hub (hc.root_hub);
      normalise_hub (hc.root_hub);
    }
  return copy;
}

// An explicit port_count wins, even when it is 0. Otherwise the highest port listed counts, empty
// or not: ports 1 and 4 give 4. Both results are capped at 255.
unsigned
hub_port_count (const Hub &hub)
{
  if (hub.port_count)
    return std::min (*hub.port_count, 255u);
  unsigned highest = 0;
  for (auto &[port, device] : hub.ports)
    highest = std::max (highest, port);
  return std::min (highest, 255u);
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string>
split (const std::string &text, char sep)
{
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;)
    {
      size_t at = text.find (sep, start);
      parts.push_back (text.substr (start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos)
        return parts;
      start = at + 1;
    }
}

namespace bytes {

// Text that is not valid UTF-8 does not fail: each byte becomes one unit of the same value. The
// units carry no terminating zero, since n leaves it out.
std::vector<uint16_t>
utf16_units (const std::string &text)
{
  std::vector<uint16_t> units;
  glong n = 0;
  gunichar2 *u = g_utf8_to_utf16 (text.c_str (), static_cast<glong> (text.size ()), nullptr, &n, nullptr);
  if (u == nullptr)
    {
      for (unsigned char c : text)
        units.push_back (c);
      return units;
    }
  units.assign (u, u + n);
  g_free (u);
  return units;
}

// Reads at most max_units units at off, fewer when the buffer ends first: 10 bytes with off 4 and
// max_units 8 leave min (6, 16) = 6 bytes. On failure *out is left as it was.
bool
read_utf16z (std::span<const uint8_t> b, size_t off, size_t max_units, std::string *out)
{
  // Must come before the subtraction below, which would wrap around for an offset past the end.
  if (off > b.size ())
    return false;
  auto field = b.subspan (off, std::min (b.size () - off, 2 * max_units));
  if (!le::utf16le_length (field))
    return false;
  g_autofree gchar *text = le::utf16le_to_utf8 (field);
  if (text == nullptr)
    return false;
  *out = text;
  return true;
}

}  // namespace bytes

// Works on its own copy of the layout. The members must be filled in this order, because rebuild()
// derives the device tree from spec_.
MachineState::MachineState (MachineSpec layout) : spec_ (deep_copy (layout))
{
  rebuild ();
  prepare_stream_block ();
}

// Ends each request in pendings_ that is not done, as aborted with 0 bytes. The loop walks
// pendings_ itself, so complete() must not erase entries from it.
MachineState::~MachineState ()
{
  std::lock_guard lock (mu_);
  for (auto &[ov, p] : pendings_)
    if (!p->done)
      complete (*p, ERROR_OPERATION_ABORTED, 0);
}

void
MachineState::count_call (const char *function)
{
  calls_[function]++;
}

// The call is counted before the fault is looked up, so failed calls show in call_count() too.
// *error is written only when the result is true.
bool
MachineState::faulted_call (const char *function, DWORD *error)
{
  count_call (function);
  auto it = call_faults_.find (function);
  if (it == call_faults_.end ())
    return false;
  *error = it->second.error;
  // A remaining count of 0 means the fault stays, so it must not be decremented. A fault planned
  // for 2 calls goes 2, 1, 0 and is erased on the second; the third call goes through.
  if (it->second.remaining > 0 && --it->second.remaining == 0)
    call_faults_.erase (it);
  return true;
}

/* ---- Machine ------------------------------------------------------------ */

Machine::Machine (MachineSpec layout) : state_ (std::make_unique<MachineState> (std::move (layout))) {}

// Defined here because deleting the state needs the complete MachineState, which the public header
// only declares.
Machine::~Machine () = default;

std::shared_ptr<Machine>
Machine::create (MachineSpec layout)
{
  return std::make_shared<Machine> (std::move (layout));
}

MachineSpec
Machine::layout () const
{
  std::lock_guard lock (state_->mu_);
  return deep_copy (state_->spec_);
}

void
Machine::update (MachineSpec layout)
{
  // Copied before the lock is taken, so that other callers do not wait for the copying.
  auto copy = deep_copy (layout);
  std::lock_guard lock (state_->mu_);
  state_->spec_ = std::move (copy);
  // The hub indexes hold raw Hub pointers, so they must be rebuilt before the lock is released on
  // the new layout.
  state_->rebuild ();
  state_->prepare_stream_block ();
}

bool
Machine::plug (const std::string &hub, unsigned port, Device device)
{
  std::lock_guard lock (state_->mu_);
  Hub *h = state_->find_hub (hub);
  if (h == nullptr || port == 0 || port > 255)
    return false;
  // normalise_hub() works on the ports of a hub, so a temporary hub lets a single device, and all
  // below it, get the same treatment as a whole layout.
  Hub wrapper;
  wrapper.ports[port] = clone_device (device);
  normalise_hub (wrapper);
  h->ports[port] = std::move (wrapper.ports[port]);
  state_->rebuild ();
  return true;
}

bool
Machine::unplug (const std::string &hub, unsigned port)
{
  std::lock_guard lock (state_->mu_);
  Hub *h = state_->find_hub (hub);
  if (h == nullptr)
    return false;
  // The port keeps an empty entry instead of being erased, so a hub without a port_count does not
  // shrink when its highest port is unplugged.
  h->ports[port] = std::nullopt;
  state_->rebuild ();
  return true;
}

void
Machine::fail_next (DWORD code, DWORD error, bool after_pending)
{
  add_fault ({ code, error, false, after_pending });
}

void
Machine::fail_always (DWORD code, DWORD error, bool after_pending)
{
  add_fault ({ code, error, true, after_pending });
}

// Faults add up in the order they are planned, whereas fail_call() keeps one per function and
// replaces it.
void
Machine::add_fault (const Fault &fault)
{
  std::lock_guard lock (state_->mu_);
  state_->faults_.push_back (fault);
}

// Clears the faults of the machine, of named calls and of the filter driver. Faults that belong to
// devices in the topology stay.
void
Machine::clear_faults ()
{
  std::lock_guard lock (state_->mu_);
  state_->faults_.clear ();
  state_->call_faults_.clear ();
  if (state_->spec_.filter_driver)
    state_->spec_.filter_driver->faults.clear ();
}

// With times 0 the function fails until clear_faults() or another fail_call() for it.
void
Machine::fail_call (const std::string &function, DWORD error, unsigned times)
{
  std::lock_guard lock (state_->mu_);
  state_->call_faults_[function] = { error, times };
}

void
Machine::set_filter_mode (FilterMode mode, size_t block_size)
{
  std::lock_guard lock (state_->mu_);
  if (!state_->spec_.filter_driver)
    return;
  state_->spec_.filter_driver->mode = mode;
  state_->spec_.filter_driver->block_size = block_size;
  // Prepared after both settings and under the same lock, so no request meets the new mode with
  // the old block.
  state_->prepare_stream_block ();
}

void
Machine::set_ready_after (unsigned polls)
{
  std::lock_guard lock (state_->mu_);
  if (state_->spec_.filter_driver)
    state_->spec_.filter_driver->ready_after = polls;
}

void
Machine::set_restart (bool succeeds)
{
  std::lock_guard lock (state_->mu_);
  if (state_->spec_.filter_driver)
    state_->spec_.filter_driver->restart = succeeds;
}

void
Machine::set_pending_completion (bool pending)
{
  std::lock_guard lock (state_->mu_);
  if (state_->spec_.filter_driver)
    state_->spec_.filter_driver->pending = pending;
}

void
Machine::inject_block (const std::string &hub_driver_key, unsigned port, std::vector<uint8_t> block)
{
  std::lock_guard lock (state_->mu_);
  // Creates the port's entry if there is none, so a block can be queued before anything else has
  // touched the port. The key is the hub's driver key, not its device name.
  auto &fp = state_->filter_ports_[{ hub_driver_key, port }];
  fp.queue.push_back (std::move (block));
  state_->pump (fp);
}

std::vector<std::vector<uint8_t>>
Machine::written_blocks (const std::string &hub_driver_key, unsigned port) const
{
  std::lock_guard lock (state_->mu_);
  // Looks up without creating an entry, so asking about an unknown port changes nothing.
  auto it = state_->filter_ports_.find ({ hub_driver_key, port });
  if (it == state_->filter_ports_.end ())
    return {};
  return { it->second.written.begin (), it->second.written.end () };
}

bool
Machine::is_shared (const std::string &hub_driver_key, unsigned port) const
{
  std::lock_guard lock (state_->mu_);
  auto it = state_->filter_ports_.find ({ hub_driver_key, port });
  return it != state_->filter_ports_.end () && it->second.shared;
}

// An unknown driver key gives false, the same answer as a disabled device.
bool
Machine::is_enabled (const std::string &driver_key) const
{
  std::lock_guard lock (state_->mu_);
  for (auto &[id, node] : state_->nodes_)
    if (node.driver_key == driver_key)
      return state_->disabled_.count (id) == 0;
  return false;
}

std::vector<Request>
Machine::requests () const
{
  std::lock_guard lock (state_->mu_);
  return state_->log_.copy ();
}

// Counts only what the log still holds: after 50010 requests without a clear, the first 10 are no
// longer seen.
size_t
Machine::count_requests (DWORD code) const
{
  std::lock_guard lock (state_->mu_);
  return state_->log_.count_if ([&] (const Request &r) { return r.code == code; });
}

size_t
Machine::count_requests (DWORD code, int port) const
{
  std::lock_guard lock (state_->mu_);
  return state_->log_.count_if ([&] (const Request &r) { return r.code == code && r.port == port; });
}

void
Machine::clear_requests ()
{
  std::lock_guard lock (state_->mu_);
  state_->log_.clear ();
}

void
Machine::set_request_log_enabled (bool enabled)
{
  std::lock_guard lock (state_->mu_);
  state_->log_enabled_ = enabled;
}

std::vector<StateChange>
Machine::state_changes () const
{
  std::lock_guard lock (state_->mu_);
  return state_->state_changes_;
}

void
Machine::clear_state_changes ()
{
  std::lock_guard lock (state_->mu_);
  state_->state_changes_.clear ();
}

size_t
Machine::call_count (const std::string &function) const
{
  std::lock_guard lock (state_->mu_);
  auto it = state_->calls_.find (function);
  return it == state_->calls_.end () ? 0 : it->second;
}

// Everything but events counts here, including process and token handles.
unsigned
Machine::open_handles () const
{
  std::lock_guard lock (state_->mu_);
  return static_cast<unsigned> (std::count_if (state_->handles_.begin (), state_->handles_.end (),
                                               [] (auto &e) { return e.second.kind != HandleKind::kEvent; }));
}

unsigned
Machine::open_events () const
{
  std::lock_guard lock (state_->mu_);
  return static_cast<unsigned> (std::count_if (state_->handles_.begin (), state_->handles_.end (),
                                               [] (auto &e) { return e.second.kind == HandleKind::kEvent; }));
}

unsigned
Machine::open_device_info_sets () const
{
  std::lock_guard lock (state_->mu_);
  return static_cast<unsigned> (state_->sets_.size ());
}

unsigned
Machine::open_registry_keys () const
{
  std::lock_guard lock (state_->mu_);
  return static_cast<unsigned> (state_->keys_.size ());
}

unsigned
Machine::pending_requests () const
{
  std::lock_guard lock (state_->mu_);
  return static_cast<unsigned> (
      std::count_if (state_->pendings_.begin (), state_->pendings_.end (), [] (auto &e) { return !e.second->done; }));
}

// Each count takes the lock by itself, so this is no single snapshot; it is conclusive only while
// no other thread is using the machine.
bool
Machine::all_released () const
{
  return open_handles () == 0 && open_events () == 0 && open_device_info_sets () == 0 && open_registry_keys () == 0
         && pending_requests () == 0;
}

std::string
Machine::open_resources () const
{
  std::string paths;
  {
    // The lock is not recursive, so this scope must end before the counting methods below take it
    // again.
    std::lock_guard lock (state_->mu_);
    for (auto &[h, info] : state_->handles_)
      if (info.kind != HandleKind::kEvent)
        paths += (paths.empty () ? "" : ", ") + info.path;
  }
  gchar *text = g_strdup_printf ("handles %u (%s), events %u, device information sets %u, registry keys %u, "
                                 "pending requests %u",
                                 open_handles (), paths.c_str (), open_events (), open_device_info_sets (),
                                 open_registry_keys (), pending_requests ());
  std::string result = text;
  g_free (text);
  return result;
}

bool
Machine::check_windows_version (int major, int minor, int service_pack, GWin32OSType os_type) const
{
  std::lock_guard lock (state_->mu_);
  const WindowsVersion &v = state_->spec_.version;
  // A higher major version wins whatever the rest: 10.0 without a service pack satisfies 6.1 SP1,
  // but 6.1 without one does not.
  bool recent = v.major > major
                || (v.major == major && (v.minor > minor || (v.minor == minor && v.service_pack >= service_pack)));
  if (!recent)
    return false;
  switch (os_type)
    {
    case G_WIN32_OS_ANY:
      return true;
    case G_WIN32_OS_WORKSTATION:
      return !v.server;
    case G_WIN32_OS_SERVER:
      return v.server;
    }
  return false;
}

/* ---- Installing ----------------------------------------------------------- */

namespace {

/* Never destroyed: a driver read may still be blocked on a worker when the
 * process exits (by design, see shareddevice), and its next call must not
 * meet a holder that the exit has already destructed. */
std::mutex &installed_mutex = *new std::mutex ();
std::shared_ptr<Machine> &installed_machine = *new std::shared_ptr<Machine> ();
/* Changed with installed_machine, under installed_mutex. */
std::atomic<uint64_t> installed_generation{ 1 };

/* The machine this thread called last, and the calls it is inside. */
struct ThreadMachine {
  // Starts below installed_generation, which begins at 1, so a thread's first call takes the
  // installed machine.
  uint64_t generation = 0;
  std::shared_ptr<Machine> machine;
  unsigned depth = 0;
};
// Holds a reference, so a replaced machine can live on until this thread makes a new outermost
// call or exits.
thread_local ThreadMachine thread_machine;

}  // namespace

MachineCall::MachineCall ()
{
  ThreadMachine &mine = thread_machine;
  // The usual path: with an unchanged generation no lock is taken. The acquire pairs with the
  // release in install().
  if (mine.generation != installed_generation.load (std::memory_order_acquire) || !mine.machine)
    {
      std::lock_guard lock (installed_mutex);
      if (!installed_machine)
        installed_machine = Machine::create ({});
      /* A call that this thread is inside keeps using the machine it took. */
      if (mine.depth > 0)
        hold_ = installed_machine;
      else
        {
          mine.machine = installed_machine;
          mine.generation = installed_generation.load (std::memory_order_relaxed);
        }
    }
  // A raw pointer is enough: mine.machine is not replaced while depth is above 0, and a nested
  // call that took a newer machine owns it through hold_.
  machine_ = hold_ ? hold_.get () : mine.machine.get ();
  mine.depth++;
}

// Must run on the thread that made the call, since the depth is counted per thread.
MachineCall::~MachineCall ()
{
  thread_machine.depth--;
}

MachineState &
MachineCall::state ()
{
  return machine_->state ();
}

std::shared_ptr<Machine>
current ()
{
  std::lock_guard lock (installed_mutex);
  // Creating the default needs no new generation: a thread records a generation only together with
  // a machine, so none can have recorded this one yet.
  if (!installed_machine)
    installed_machine = Machine::create ({});
  return installed_machine;
}

// fail_with() sets it, and forward_call() does so only on failure; a successful forward_call()
// leaves the earlier error in place.
thread_local DWORD last_error = ERROR_SUCCESS;

// Returns the machine installed before, or null, so the caller can put it back. Installing null is
// allowed: the next use creates a default machine. Calls already running finish on the machine
// they took.
std::shared_ptr<Machine>
install (std::shared_ptr<Machine> machine)
{
  std::lock_guard lock (installed_mutex);
  auto previous = std::move (installed_machine);
  installed_machine = std::move (machine);
  installed_generation.fetch_add (1, std::memory_order_release);
  return previous;
}

std::shared_ptr<Machine>
installed ()
{
  return current ();
}

}  // namespace kux::sim
