/* The simulated machine: its state, the drivers' answers, and the Win32
 * stand-ins of kux-win32.h that the installed machine answers.
 *
 * Owns: the topology (a deep copy of the MachineSpec), the device tree derived
 * from it, every handle, event, device information set and registry key that
 * callers opened, the requests still pending, and the filter driver's
 * per-port state.  One mutex guards all of it; the condition variable wakes
 * callers blocked in GetOverlappedResult (or in a synchronous request) when a
 * request completes.  Any thread may call in.
 *
 * Completion: a request either completes inside DeviceIoControl (immediate),
 * or is reported ERROR_IO_PENDING.  A pending request is either already done
 * in the driver (pending completion mode, faults "after pending") or waits
 * for a block (a read); it ends when a block arrives, when its handle is
 * closed (ERROR_OPERATION_ABORTED) or when its port is unshared.
 */
#include "platform/kux-sim-machine.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>

#include "platform/kux-sim-bytes.h"

namespace kux::sim {

namespace {

// The status value that OVERLAPPED.Internal holds while a request runs. start_pending stores it
// and complete overwrites it, so get_overlapped_result can tell an unfinished request from a
// finished one even when pendings_ has no record of it.
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr DWORD kErrorInvalidData = 13;
constexpr DWORD kErrorInvalidUserBuffer = 1784;
constexpr CONFIGRET kCrInvalidPointer = 0x00000003;
constexpr size_t kRequestLogCapacity = 50000;
// Long enough to keep a whole 412-byte port request in the log. Filter reads and writes are cut to
// kLoggedDataBytes instead; Request::input_size still holds the size the caller passed.
constexpr size_t kLoggedInputBytes = 512;
constexpr size_t kLoggedDataBytes = 64;
// Once a port holds this many written blocks, the oldest is dropped for the next one.
constexpr size_t kKeptWrittenBlocks = 64;

constexpr GUID kGuidUsbClass = { 0x36FC9E60, 0xC465, 0x11CF, { 0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00 } };

/* Hub request layouts (bytes). */
constexpr size_t kNodeInformationSize = 76;
// Packed layout: port 4, device descriptor 18, configuration value 1, speed 1, hub flag 1, address
// 2, pipe count 4, status 4, which makes 35. The offsets in hub_request follow from this sum.
constexpr size_t kConnectionInfoFixedSize = 35;
// An endpoint descriptor of 7 bytes and 4 more, which hub_request leaves zero.
constexpr size_t kPipeInfoSize = 11;
// The port number (4 bytes) and the 8-byte USB setup packet; the descriptor data follows it in the
// answer.
constexpr size_t kDescriptorRequestHeader = 12;
// Port number and total length, 4 bytes each. name_reply tells this layout from the controller's,
// which has the length alone, by the header size, so the two constants must stay different.
constexpr size_t kConnectionNameHeader = 8;
constexpr size_t kHcdNameHeader = 4;
/* Filter driver layouts. */
constexpr size_t kPortRequestSize = 412;
// 200 units of 2 bytes fill the first 400 bytes, which is why the port number sits at offset 400.
constexpr size_t kPortRequestNameUnits = 200;
constexpr size_t kPortRequestPortOffset = 400;
// deliver puts the total size, header included, at offset 4 of this header and the block right
// after it.
constexpr size_t kReadHeaderSize = 8;

// Folds ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// unchanged. Keys stored folded must also be looked up folded.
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

// Declared ahead because clone_device and clone_hub call each other down the tree.
std::shared_ptr<Hub> clone_hub (const Hub &hub);

// The plain copy shares the hub behind the pointer with the original. Replacing it with a clone
// keeps a later plug or fault in one copy from showing up in the other.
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
  // Empty ports and plain devices are skipped. Gaps are filled in both directions and a value that
  // is set is not overwritten: with a child key "K" and an empty device key both end up as "K",
  // while two different keys stay different.
  for (auto &[port, device] : hub.ports)
    {
      if (!device || !device->hub)
        continue;
      Hub &child = *device->hub;
      if (child.driver_key.empty ())
        child.driver_key = device->driver_key;
      if (device->driver_key.empty ())
        device->driver_key = child.driver_key;
      if (device->description.empty ())
        device->description = child.description;
      if (child.description.empty ())
        child.description = device->description;
      // Class 9 is the USB hub class. Only an all-zero class is replaced, so a class given on
      // purpose stays.
      if (device->device_class == std::array<uint8_t, 3>{})
        device->device_class = { 9, 0, 0 };
      normalise_hub (child);
    }
}

// Every layout that becomes the machine's state comes through here, so the rest of the code can
// rely on normalised hubs that are shared with no caller. Without the clone, a caller could change
// the topology without holding the mutex.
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

// A fixed port count wins; otherwise the highest port number listed counts, so ports 1 and 4 make
// a hub of 4. An unplugged port stays in the map as an empty entry and still counts. The cap at
// 255 lets the result fit the one-byte field of the hub descriptor.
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

// Keeps empty parts: "a#b#c" gives three parts, "a#" gives "a" and an empty one, and an empty text
// gives one empty part.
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

}  // namespace

namespace bytes {

std::vector<uint16_t>
utf16_units (const std::string &text)
{
  std::vector<uint16_t> units;
  glong n = 0;
  // Returns NULL for text that is not valid UTF-8; the loop below then turns each byte into one
  // unit. On success n counts units, not characters: one outside the basic plane takes two.
  gunichar2 *u = g_utf8_to_utf16 (text.c_str (), static_cast<glong> (text.size ()), nullptr, &n, nullptr);
  if (u == nullptr)
    {
      // The unsigned type matters: a byte 0xE9 becomes the unit 0x00E9 and is not sign-extended to
      // 0xFFE9.
      for (unsigned char c : text)
        units.push_back (c);
      return units;
    }
  units.assign (u, u + n);
  g_free (u);
  return units;
}

bool
read_utf16z (std::span<const uint8_t> b, size_t off, size_t max_units, std::string *out)
{
  std::vector<gunichar2> units;
  for (size_t i = 0; i < max_units; i++)
    {
      // Tests the second byte of the unit, so a lone byte at the end of the span counts as a
      // missing terminator rather than being read as half a unit. get_u16 alone would give 0 there
      // and look like a terminator.
      if (off + 2 * i + 1 >= b.size ())
        return false;
      uint16_t unit = get_u16 (b, off + 2 * i);
      if (unit == 0)
        {
          /* An empty name has no units: units.data () may be NULL. */
          if (units.empty ())
            {
              out->clear ();
              return true;
            }
          // Gives NULL for text that is not valid UTF-16, such as a lone surrogate; the read then
          // fails and *out keeps its old value.
          gchar *text = g_utf16_to_utf8 (units.data (), static_cast<glong> (units.size ()), nullptr, nullptr, nullptr);
          if (text == nullptr)
            return false;
          *out = text;
          g_free (text);
          return true;
        }
      units.push_back (unit);
    }
  return false;
}

}  // namespace bytes

/* ---- The state ---------------------------------------------------------- */

using PortKey = std::pair<std::string, unsigned>;

// One request that has not been answered on the spot. It is held by shared pointer because the
// tables, a port's waiting list and a blocked caller can refer to it at once, and each must still
// be able to read the result after another has dropped it. A synchronous read that blocks has one
// too, with no OVERLAPPED and no event.
struct Pending {
  uintptr_t file = 0;
  // The caller's structure, written again on completion, so it has to stay alive until then.
  OVERLAPPED *ov = nullptr;
  uintptr_t event = 0;
  bool done = false;
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
  uint8_t *out = nullptr;   /* a waiting read writes its block here */
  DWORD out_size = 0;
};

// Files and events share one table, as CloseHandle takes either; kind tells them apart. Hubs are
// remembered by name and ports by key, not by pointer, because a topology change invalidates
// pointers while the handle stays open.
struct HandleInfo {
  HandleKind kind = HandleKind::kController;
  std::string path;
  std::string hub_name;            /* hubs: the hub's device name */
  // Set from FILE_FLAG_OVERLAPPED at opening. Without it a request runs synchronously even when
  // the caller passes an OVERLAPPED.
  bool overlapped = false;
  std::optional<PortKey> bound;    /* filter: the port shared on this handle */
  bool signalled = false;          /* events */
};

// A device as it was when the set was made. The device node may disappear later, which find_member
// checks before handing the member out.
struct SetMember {
  DEVINST devinst = 0;
  std::string path;                /* interface sets */
  GUID interface_guid{};
  std::optional<std::array<DWORD, 3>> propchange;   /* state, scope, profile */
  // Stays 0 until call_class_installer carries out a property change; get_device_install_params
  // then reports it.
  DWORD install_flags = 0;
};

struct DeviceInfoSet {
  bool interfaces = false;
  std::vector<SetMember> members;
};

// Nodes are thrown away and made again on each rebuild, and only the id is stable. A parent of 0
// marks the root. The order of children is the order in which CM_Get_Child and CM_Get_Sibling walk
// them.
struct Node {
  DEVINST id = 0;
  DEVINST parent = 0;
  std::vector<DEVINST> children;
  std::string driver_key;
  std::string description;
  DWORD install_flags = 0;
};

// State of one port, keyed by the hub's driver key and the port number. It belongs to no handle
// and is not touched by a rebuild, so a share outlives both a closed handle and a re-read
// topology. Between requests, queue and waiting are not both filled, as pump pairs them off
// whenever a block is added.
struct FilterPort {
  bool shared = false;
  // The handle that shared the port, or 0 once that handle is closed; a port that is shared but
  // has no owner can be taken over by another handle.
  uintptr_t owner = 0;
  // How many more readiness queries fail before one succeeds; loaded from ready_after at each
  // share.
  unsigned ready_left = 0;
  std::deque<std::vector<uint8_t>> queue;
  std::deque<std::shared_ptr<Pending>> waiting;
  std::deque<std::vector<uint8_t>> written;
};

struct CallFault {
  DWORD error = 0;
  unsigned remaining = 0;  /* 0: always */
};

/* What a driver answers to one request. */
struct Outcome {
  DWORD error = ERROR_SUCCESS;
  // Bytes reported to the caller, and for answers made in the scratch buffer also the number
  // copied back. It can be non-zero along with an error, as with ERROR_MORE_DATA.
  DWORD bytes = 0;
  bool wait = false;       /* a read with nothing queued */
};

// The mutex is not recursive. The methods that serve a Win32 call, such as open_file,
// device_io_control or reg_open, lock it themselves, while helpers such as rebuild, find_hub,
// complete and pump expect the caller to hold it. Calling one of the first kind with the lock held
// would deadlock.
class MachineState {
 public:
  explicit MachineState (MachineSpec layout) : spec_ (deep_copy (layout))
  {
    rebuild ();
    prepare_stream_block ();
  }

  // Ends the overlapped requests still open, so that no caller's OVERLAPPED is left at the pending
  // status. GetOverlappedResult can then read the abort from the structure even though this
  // machine and its records are gone.
  ~MachineState ()
  {
    std::lock_guard lock (mu_);
    for (auto &[ov, p] : pendings_)
      if (!p->done)
        complete (*p, ERROR_OPERATION_ABORTED, 0);
  }

  /* -- Topology --------------------------------------------------------- */

  DEVINST
  id_for (const std::string &identity)
  {
    // A known identity gets its old number back, and the counter moves only for a new one. As ids_
    // is not cleared by rebuild, a device that is unplugged and plugged in again under the same
    // driver key has the same DEVINST.
    auto [it, inserted] = ids_.try_emplace (identity, next_devinst_);
    if (inserted)
      next_devinst_++;
    return it->second;
  }

  DEVINST
  add_node (const std::string &identity, DEVINST parent, const std::string &driver_key,
            const std::string &description, DWORD install_flags)
  {
    DEVINST id = id_for (identity);
    /* Two nodes with one driver key (a machine Windows never has) still get
     * an id each: sharing one would put it under two parents, and the device
     * tree would no longer be a tree.  The second one's id follows from its
     * place in the topology, so a rebuild keeps it. */
    if (nodes_.count (id) > 0)
      id = id_for (identity + "#" + std::to_string (nodes_.size ()));
    Node node{ id, parent, {}, driver_key, description, install_flags };
    nodes_[id] = node;
    // The parent has to be in nodes_ already, since the subscript would otherwise create an empty
    // node for it. rebuild and index_hub therefore add from the root downwards.
    if (parent != 0)
      nodes_[parent].children.push_back (id);
    return id;
  }

  // Registers a hub and everything behind it, depth first, with a hub coming before its children.
  // The pointers it stores lead into spec_, so they hold only until the topology changes.
  void
  index_hub (Hub &hub, DEVINST node)
  {
    hubs_by_name_[lower (hub.name)] = &hub;
    // emplace keeps the first hub when two share a driver key, whereas for equal names the line
    // above lets the last one win.
    if (!hub.driver_key.empty ())
      hubs_by_key_.emplace (hub.driver_key, &hub);
    hub_order_.push_back ({ &hub, node });
    for (auto &[port, device] : hub.ports)
      {
        if (!device)
          continue;
        // A device with a driver key is identified by that key and so keeps its node id when moved
        // to another port. Without one its place counts: port 3 of a hub named H gives "port:H#3".
        std::string identity = device->driver_key.empty ()
                                   ? "port:" + hub.name + "#" + std::to_string (port)
                                   : "node:" + device->driver_key;
        // A hub and its device share this node, so a restart or reboot flag set on either of them
        // has to show.
        DEVINST child = add_node (identity, node, device->driver_key, device->description,
                                  device->hub ? device->hub->install_flags | device->install_flags
                                              : device->install_flags);
        if (device->hub)
          index_hub (*device->hub, child);
      }
  }

  // Derives the device tree, the hub indexes and the registry from spec_. It must run under the
  // same lock as any change to the topology, because the indexes hold pointers into spec_. Node
  // ids, the disabled devices, open handles and port states are left alone, which is what lets
  // them survive a change.
  void
  rebuild ()
  {
    nodes_.clear ();
    hubs_by_name_.clear ();
    hubs_by_key_.clear ();
    hub_order_.clear ();
    registry_.clear ();
    // The root is added first, so in a new machine it gets id 1; 0 stays free to mean "no node".
    root_ = add_node ("root", 0, "", "", 0);
    for (size_t i = 0; i < spec_.host_controllers.size (); i++)
      {
        auto &hc = spec_.host_controllers[i];
        std::string identity = hc.driver_key.empty () ? "hc#" + std::to_string (i) : "node:" + hc.driver_key;
        DEVINST hc_node = add_node (identity, root_, hc.driver_key, hc.description, 0);
        hc_nodes_[i] = hc_node;
        Hub &rh = hc.root_hub;
        DEVINST rh_node = add_node (rh.driver_key.empty () ? "hub:" + rh.name : "node:" + rh.driver_key, hc_node,
                                    rh.driver_key, rh.description, rh.install_flags);
        index_hub (rh, rh_node);
        // Turns a three-part hub name into its registry path: USB#ROOT_HUB20#4&1 becomes
        // ...\Enum\USB\ROOT_HUB20\4&1, with a "driver" value holding the hub's key. Names with
        // another number of parts get no entry.
        auto parts = split (rh.name, '#');
        if (rh.registry && parts.size () == 3)
          registry_[lower ("SYSTEM\\CurrentControlSet\\Enum\\" + parts[0] + "\\" + parts[1] + "\\" + parts[2])]
                   ["driver"] = rh.driver_key;
      }
    // Applied last, so a value listed in the machine's own registry replaces a derived one under
    // the same key and name.
    for (auto &[key, values] : spec_.registry)
      for (auto &[name, value] : values)
        registry_[lower (key)][lower (name)] = value;
  }

  // Accepts either form: a name, compared without case, is tried first, then a driver key, which
  // must match exactly. The pointer is good only while the mutex is held and until the next
  // topology change.
  Hub *
  find_hub (const std::string &name_or_key)
  {
    auto it = hubs_by_name_.find (lower (name_or_key));
    if (it != hubs_by_name_.end ())
      return it->second;
    auto jt = hubs_by_key_.find (name_or_key);
    return jt != hubs_by_key_.end () ? jt->second : nullptr;
  }

  // Looks up by driver key only, since that is what a port request carries. Returns null for a hub
  // that is gone as well as for an empty port.
  const Device *
  device_at (const PortKey &key)
  {
    auto it = hubs_by_key_.find (key.first);
    if (it == hubs_by_key_.end ())
      return nullptr;
    auto jt = it->second->ports.find (key.second);
    if (jt == it->second->ports.end () || !jt->second)
      return nullptr;
    return &*jt->second;
  }

  // Matches the interface path or the old \\.\HCDn form, both without regard to case; a legacy
  // index of 0 answers to \\.\HCD0. The first controller that fits wins.
  HostController *
  controller_for_path (const std::string &path)
  {
    std::string p = lower (path);
    for (auto &hc : spec_.host_controllers)
      {
        if (hc.interface_path && lower (*hc.interface_path) == p)
          return &hc;
        if (hc.legacy_index && p == "\\\\.\\hcd" + std::to_string (*hc.legacy_index))
          return &hc;
      }
    return nullptr;
  }

  /* -- Handles ---------------------------------------------------------- */

  uintptr_t
  new_handle_value ()
  {
    // Shared by all machines in the process, so a handle from a replaced machine does not turn up
    // as a valid one in its successor. It is atomic because each machine locks only its own mutex.
    // Values start above 0, which other fields use for "none".
    static std::atomic<uintptr_t> next{ 0x1000 };
    return next.fetch_add (4);
  }

  // Picks the kind of handle from the name alone: filter driver, controller, then hub. An unknown
  // name in the device namespace fails with ERROR_FILE_NOT_FOUND, any other with
  // ERROR_PATH_NOT_FOUND.
  HANDLE
  open_file (const char *name, DWORD flags, DWORD *error)
  {
    std::lock_guard lock (mu_);
    // Counted before the fault check, so call_count includes the calls that were made to fail.
    count_call ("CreateFileA");
    if (call_fault ("CreateFileA", error))
      return INVALID_HANDLE_VALUE;
    if (name == nullptr)
      {
        *error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
      }
    std::string path = name;
    std::string lp = lower (path);
    HandleInfo info;
    info.path = path;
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
        info.kind = HandleKind::kHub;
        info.hub_name = path.substr (4);
      }
    else
      {
        *error = lp.rfind ("\\\\.\\", 0) == 0 || lp.rfind ("\\\\?\\", 0) == 0 ? ERROR_FILE_NOT_FOUND
                                                                            : ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
      }
    uintptr_t h = new_handle_value ();
    handles_[h] = info;
    *error = ERROR_SUCCESS;
    return reinterpret_cast<HANDLE> (h);
  }

  // Events live in the same table as files. No call fault is looked up here, so fail_call has no
  // effect on CreateEventA.
  HANDLE
  create_event (bool initial)
  {
    std::lock_guard lock (mu_);
    count_call ("CreateEventA");
    HandleInfo info;
    info.kind = HandleKind::kEvent;
    info.signalled = initial;
    uintptr_t h = new_handle_value ();
    handles_[h] = info;
    return reinterpret_cast<HANDLE> (h);
  }

  DWORD
  close_handle (HANDLE handle)
  {
    std::lock_guard lock (mu_);
    auto h = reinterpret_cast<uintptr_t> (handle);
    auto it = handles_.find (h);
    if (it == handles_.end ())
      return ERROR_INVALID_HANDLE;
    /* Closing ends the handle's pending requests. */
    for (auto &[ov, p] : pendings_)
      if (p->file == h && !p->done)
        complete (*p, ERROR_OPERATION_ABORTED, 0);
    for (auto &[key, port] : filter_ports_)
      {
        // Drops the reads just aborted from the port's list, so that they do not stand in front of
        // live ones.
        std::erase_if (port.waiting, [] (const std::shared_ptr<Pending> &p) { return p->done; });
        // The port stays shared without an owner, which lets a new handle share it again without
        // getting ERROR_BUSY.
        if (port.owner == h)
          port.owner = 0;
      }
    handles_.erase (it);
    return ERROR_SUCCESS;
  }

  /* -- Completion ------------------------------------------------------- */

  void
  complete (Pending &p, DWORD error, DWORD bytes)
  {
    // Records the result in the Pending first and then wakes the waiters. The caller must hold
    // mu_, or a waiter could test done just before it is set and miss the wake-up.
    p.done = true;
    p.error = error;
    p.bytes = bytes;
    if (p.ov != nullptr)
      {
        p.ov->Internal = error;
        p.ov->InternalHigh = bytes;
      }
    // The event is found by its handle value, so an event that was closed meanwhile, or none at
    // all, is simply not signalled.
    auto ev = handles_.find (p.event);
    if (ev != handles_.end () && ev->second.kind == HandleKind::kEvent)
      ev->second.signalled = true;
    // All blocked callers share one condition variable, so all are woken and each checks its own
    // request.
    cv_.notify_all ();
  }

  // Registers an overlapped request under the address of its OVERLAPPED, which must not be null.
  // Using the same structure again replaces the older record. The event is reset first, so a
  // signal left from an earlier request is not taken for this one's.
  std::shared_ptr<Pending>
  start_pending (uintptr_t file, OVERLAPPED *ov)
  {
    auto p = std::make_shared<Pending> ();
    p->file = file;
    p->ov = ov;
    p->event = reinterpret_cast<uintptr_t> (ov->hEvent);
    ov->Internal = kStatusPending;
    ov->InternalHigh = 0;
    auto ev = handles_.find (p->event);
    if (ev != handles_.end () && ev->second.kind == HandleKind::kEvent)
      ev->second.signalled = false;
    pendings_[ov] = p;
    return p;
  }

  // Fetching a result uses up its record; a later call for the same OVERLAPPED is answered from
  // the fields that complete wrote. Requests that finished inside DeviceIoControl have no record
  // and take that path from the start.
  BOOL
  get_overlapped_result (OVERLAPPED *ov, DWORD *transferred, bool wait, DWORD *error)
  {
    std::unique_lock lock (mu_);
    DWORD err, bytes;
    auto it = pendings_.find (ov);
    if (it == pendings_.end ())
      {
        // Still marked pending, but this machine has no such request, so nothing here would ever
        // end a wait; the call fails instead of blocking.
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
        // The copy of the shared pointer keeps the record alive during the wait below, when the
        // mutex is released and the map may change.
        auto p = it->second;
        if (!p->done)
          {
            if (!wait)
              {
                *error = ERROR_IO_INCOMPLETE;
                return FALSE;
              }
            cv_.wait (lock, [&] { return p->done; });
          }
        // While this thread waited, another may have fetched the result, or the OVERLAPPED may
        // have been used for a new request. Only the record that was waited for is removed.
        auto again = pendings_.find (ov);
        if (again != pendings_.end () && again->second == p)
          pendings_.erase (again);
        err = p->error;
        bytes = p->bytes;
      }
    // The byte count is handed out on failure too; a read that got ERROR_MORE_DATA reports its 8
    // header bytes this way.
    if (transferred != nullptr)
      *transferred = bytes;
    *error = err;
    return err == ERROR_SUCCESS ? TRUE : FALSE;
  }

  /* -- Requests --------------------------------------------------------- */

  bool
  take_fault (std::vector<Fault> &faults, DWORD code, Fault *out)
  {
    // The first match in the list wins, and a fault with code 0 matches any request. With a
    // one-time fault followed by a permanent one for the same code, the first request takes the
    // one-time fault and later ones the permanent one.
    for (auto it = faults.begin (); it != faults.end (); ++it)
      if (it->code == 0 || it->code == code)
        {
          *out = *it;
          // Erasing ends the use of the iterator, so the fault has been copied out before this.
          if (!it->always)
            faults.erase (it);
          return true;
        }
    return false;
  }

  // find_hub takes both forms, so this serves hub handles, which know the hub's name, as well as
  // filter handles, which know its driver key. The result is not const because taking a one-time
  // fault removes it from the device.
  Device *
  mutable_device_at (const std::string &hub_name, unsigned port)
  {
    Hub *hub = find_hub (hub_name);
    if (hub == nullptr)
      return nullptr;
    auto it = hub->ports.find (port);
    return it != hub->ports.end () && it->second ? &*it->second : nullptr;
  }

  // Runs one request in fixed steps: check the handle, work out the port, look for a fault, log,
  // ask the driver, then complete at once, as pending or after a wait. A request that meets a
  // fault does not reach the driver, so it changes no port state.
  BOOL
  device_io_control (HANDLE handle, DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
                     DWORD *returned, OVERLAPPED *ov, DWORD *error)
  {
    std::unique_lock lock (mu_);
    auto h = reinterpret_cast<uintptr_t> (handle);
    auto hit = handles_.find (h);
    if (hit == handles_.end () || hit->second.kind == HandleKind::kEvent)
      {
        *error = ERROR_INVALID_HANDLE;
        return FALSE;
      }
    HandleInfo &hi = hit->second;
    // A null pointer makes an empty span whatever size was given with it, so the drivers need to
    // check sizes only.
    std::span<const uint8_t> input (static_cast<const uint8_t *> (in), in == nullptr ? 0 : in_size);
    std::span<uint8_t> output (static_cast<uint8_t *> (out), out == nullptr ? 0 : out_size);
    bool data_request = hi.kind == HandleKind::kFilter && (code == kIoctlUhfReadData || code == kIoctlUhfWriteData);
    // Both the flag at opening and an OVERLAPPED in the call are needed; otherwise the request is
    // answered before the call returns.
    bool use_overlapped = ov != nullptr && hi.overlapped;

    // The port the request is about, used to find the device's faults and for the log. Hub
    // requests carry it in their first four bytes, the four port requests at offset 400, and other
    // filter requests mean the port bound to the handle. It stays -1 when there is none.
    int port = -1;
    if (hi.kind == HandleKind::kHub && input.size () >= 4)
      port = static_cast<int> (bytes::get_u32 (input, 0));
    else if (hi.kind == HandleKind::kFilter && input.size () >= kPortRequestSize
             && (code == kIoctlUhfSharePort || code == kIoctlUhfUnsharePort || code == kIoctlUhfNotifyStopped
                 || code == kIoctlUhfRestartDevice))
      port = static_cast<int> (bytes::get_u32 (input, kPortRequestPortOffset));
    else if (hi.kind == HandleKind::kFilter && hi.bound)
      port = static_cast<int> (hi.bound->second);

    // Faults are searched from the narrowest to the widest: the device on the port, the filter
    // driver, then the whole machine. The search stops at the first hit, so one request uses up at
    // most one one-time fault.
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

    size_t log_index = 0;
    bool logged = false;
    if (log_enabled_)
      {
        Request r;
        r.code = code;
        r.handle = handle;
        r.kind = hi.kind;
        r.path = hi.path;
        // Data blocks are cut much shorter than other input, as they can be large and frequent.
        size_t keep = std::min (input.size (), data_request ? kLoggedDataBytes : kLoggedInputBytes);
        r.input.assign (input.begin (), input.begin () + static_cast<std::ptrdiff_t> (keep));
        r.input_size = in_size;
        r.output_size = out_size;
        r.overlapped = use_overlapped;
        r.port = port;
        // Makes room before adding, so the log stays at or below its capacity.
        if (log_.size () >= kRequestLogCapacity)
          log_.pop_front ();
        log_.push_back (std::move (r));
        log_index = log_.size () - 1;
        logged = true;
      }
    // Fills in the error once it is known. A request that was reported pending keeps
    // ERROR_IO_PENDING in the log, whatever its later result.
    auto note = [&] (DWORD e) {
      if (logged && log_index < log_.size ())
        log_[log_index].error = e;
    };

    if (faulted)
      {
        // A fault "after pending" can show only in an overlapped request. In a synchronous one
        // there is no later moment to report it, so it fails right away.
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
        // Zero-filled, so fields the drivers do not set, such as the status of an empty port, read
        // as 0.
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
        break;
      }
    // Limited by the caller's buffer as well as by the reported count.
    if (!data_request && o.bytes > 0)
      memcpy (out, scratch.data (), std::min<size_t> (o.bytes, output.size ()));

    // Only a filter read on a shared port asks to wait, and such a read needs a bound handle, so
    // hi.bound is set here.
    if (o.wait)
      {
        auto &fp = filter_ports_[*hi.bound];
        if (use_overlapped)
          {
            auto p = start_pending (h, ov);
            // The block is written straight into the caller's buffer later, possibly from another
            // thread, so the buffer has to stay valid until the request ends.
            p->out = static_cast<uint8_t *> (out);
            p->out_size = static_cast<DWORD> (output.size ());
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
        fp.waiting.push_back (p);
        // This record is not in pendings_, which is keyed by OVERLAPPED; the port's waiting list
        // is where pump and an unshare find it.
        sync_waiters_.push_back (p);
        // Releases the mutex while blocked, so other threads can inject the block or unshare the
        // port that ends this wait.
        cv_.wait (lock, [&] { return p->done; });
        std::erase (sync_waiters_, p);
        o.error = p->error;
        o.bytes = p->bytes;
      }
    else if (use_overlapped && spec_.filter_driver && spec_.filter_driver->pending
             && hi.kind == HandleKind::kFilter)
      {
        // In pending mode the driver has already done the work and the answer is in the caller's
        // buffer, but the result is reported only through GetOverlappedResult. This exercises the
        // caller's overlapped path without any delay.
        auto p = start_pending (h, ov);
        complete (*p, o.error, o.bytes);
        note (ERROR_IO_PENDING);
        *error = ERROR_IO_PENDING;
        return FALSE;
      }

    // An answer given at once fills the OVERLAPPED too and signals its event, so a caller may wait
    // or call GetOverlappedResult just as after a pending request.
    if (ov != nullptr)
      {
        ov->Internal = o.error;
        ov->InternalHigh = o.bytes;
        auto ev = handles_.find (reinterpret_cast<uintptr_t> (ov->hEvent));
        if (ev != handles_.end () && ev->second.kind == HandleKind::kEvent)
          ev->second.signalled = true;
      }
    if (returned != nullptr)
      *returned = o.bytes;
    note (o.error);
    *error = o.error;
    return o.error == ERROR_SUCCESS ? TRUE : FALSE;
  }

  /* Host controller driver: root hub name and controller driver key. */
  Outcome
  name_reply (std::span<uint8_t> out, size_t header, const std::string &name, uint32_t index)
  {
    auto units = bytes::utf16_units (name);
    // The size of the full answer with its terminator: a 10-unit name behind a 4-byte header gives
    // 4 + 2 * 11 = 26.
    uint32_t actual = static_cast<uint32_t> (header + 2 * (units.size () + 1));
    if (out.size () < header + 2)
      return { ERROR_INSUFFICIENT_BUFFER, 0, false };
    if (header == kConnectionNameHeader)
      {
        bytes::put_u32 (out, 0, index);
        bytes::put_u32 (out, 4, actual);
      }
    else
      bytes::put_u32 (out, 0, actual);
    // A short buffer is no error as long as one unit fits: the name is cut, the call succeeds, and
    // the length field holds the full size. A caller can ask with a minimal buffer first and then
    // again with the size it learned.
    size_t room = std::min<size_t> (out.size (), actual);
    // Writes whole units only, so an odd byte at the end stays untouched. The index just past the
    // name writes the terminator when there is room for it.
    for (size_t i = 0; header + 2 * i + 1 < room; i++)
      bytes::put_u16 (out, header + 2 * i, i < units.size () ? units[i] : 0);
    return { ERROR_SUCCESS, static_cast<DWORD> (room), false };
  }

  // The controller is looked up by path on each request, so a handle that outlives its controller
  // gets ERROR_DEVICE_NOT_CONNECTED.
  Outcome
  controller_request (const HandleInfo &hi, DWORD code, std::span<uint8_t> out)
  {
    HostController *hc = controller_for_path (hi.path);
    if (hc == nullptr)
      return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
    switch (code)
      {
      case kIoctlUsbGetRootHubName:
        return name_reply (out, kHcdNameHeader, hc->root_hub.name, 0);
      case kIoctlGetHcdDriverKeyName:
        if (hc->driver_key.empty ())
          return { ERROR_GEN_FAILURE, 0, false };
        return name_reply (out, kHcdNameHeader, hc->driver_key, 0);
      default:
        return { ERROR_INVALID_FUNCTION, 0, false };
      }
  }

  // The length byte covers the two header bytes as well, so 126 units give 254 and one more would
  // no longer fit; longer texts are cut. "AB" becomes 6, 3, 'A', 0, 'B', 0.
  static std::vector<uint8_t>
  string_descriptor (const std::string &text)
  {
    auto units = bytes::utf16_units (text);
    if (units.size () > 126)
      units.resize (126);
    std::vector<uint8_t> d (2 + 2 * units.size ());
    d[0] = static_cast<uint8_t> (d.size ());
    d[1] = 3;
    for (size_t i = 0; i < units.size (); i++)
      bytes::put_u16 (d, 2 + 2 * i, units[i]);
    return d;
  }

  // Raw bytes from the layout are returned as they are. Otherwise one configuration with one
  // interface is made up, and the interface takes the device class when it has no class of its
  // own.
  static std::vector<uint8_t>
  configuration_descriptor (const Device &d)
  {
    if (d.raw_configuration)
      return *d.raw_configuration;
    auto triple = d.interface_class != std::array<uint8_t, 3>{} ? d.interface_class : d.device_class;
    // The total length in the third byte is the sum of the three parts, 9 + 9 + 7 = 25, and must
    // change with them.
    std::vector<uint8_t> c = {
      9, 2, 25, 0, 1, 1, 0, 0x80, 50,                             /* configuration */
      9, 4, 0, 0, 1, triple[0], triple[1], triple[2], 0,          /* interface 0 */
      7, 5, 0x81, 3, 8, 0, 10,                                    /* interrupt IN endpoint */
    };
    return c;
  }

  // Writes the 18 bytes at an offset, as the same descriptor is used inside the connection
  // information (offset 4) and as an answer of its own (offset 0).
  static void
  put_device_descriptor (std::span<uint8_t> out, size_t off, const Device &d)
  {
    // A string index of 0 tells the host that there is no such string. The numbers 1, 2 and 3 must
    // match those that the string descriptor branch of hub_request answers.
    uint8_t i_manufacturer = d.manufacturer ? 1 : 0;
    uint8_t i_product = d.product ? 2 : 0;
    uint8_t i_serial = d.serial ? 3 : 0;
    bytes::put_u8 (out, off + 0, 18);
    bytes::put_u8 (out, off + 1, 1);
    bytes::put_u16 (out, off + 2, 0x0200);
    bytes::put_u8 (out, off + 4, d.device_class[0]);
    bytes::put_u8 (out, off + 5, d.device_class[1]);
    bytes::put_u8 (out, off + 6, d.device_class[2]);
    bytes::put_u8 (out, off + 7, 64);
    bytes::put_u16 (out, off + 8, d.vendor_id);
    bytes::put_u16 (out, off + 10, d.product_id);
    bytes::put_u16 (out, off + 12, d.bcd_device);
    bytes::put_u8 (out, off + 14, i_manufacturer);
    bytes::put_u8 (out, off + 15, i_product);
    bytes::put_u8 (out, off + 16, i_serial);
    bytes::put_u8 (out, off + 17, 1);
  }

  /* USB hub driver: node information and the per-port requests. */
  Outcome
  hub_request (const HandleInfo &hi, DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out)
  {
    // The hub may have been unplugged since the handle was opened; it is then missing from the
    // index and the request fails as on a removed device.
    auto it = hubs_by_name_.find (lower (hi.hub_name));
    if (it == hubs_by_name_.end ())
      return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
    Hub &hub = *it->second;
    unsigned count = hub_port_count (hub);

    if (code == kIoctlUsbGetNodeInformation)
      {
        if (out.size () < kNodeInformationSize)
          return { ERROR_INSUFFICIENT_BUFFER, 0, false };
        bytes::put_u32 (out, 0, 0);          /* UsbHub */
        bytes::put_u8 (out, 4, 9);           /* bDescriptorLength */
        bytes::put_u8 (out, 5, 0x29);        /* hub descriptor */
        bytes::put_u8 (out, 6, static_cast<uint8_t> (count));
        bytes::put_u16 (out, 7, 0x0009);     /* individual power and overcurrent */
        bytes::put_u8 (out, 9, 50);
        bytes::put_u8 (out, 10, 100);
        bytes::put_u8 (out, 75, 0);
        return { ERROR_SUCCESS, static_cast<DWORD> (kNodeInformationSize), false };
      }

    // The requests that name a port in their first four bytes. Sorting out the others first means
    // the port check below does not report a bad port for an unknown code.
    bool per_port = code == kIoctlUsbGetNodeConnectionInformation || code == kIoctlUsbGetNodeConnectionInformationEx
                    || code == kIoctlUsbGetDescriptorFromNodeConnection || code == kIoctlUsbGetNodeConnectionName
                    || code == kIoctlUsbGetNodeConnectionDriverKeyName;
    if (!per_port)
      return { ERROR_INVALID_FUNCTION, 0, false };
    if (in.size () < 4)
      return { ERROR_INSUFFICIENT_BUFFER, 0, false };
    uint32_t port = bytes::get_u32 (in, 0);
    // Ports count from 1. An empty port within the range goes on with a null device, and each
    // request decides what that means.
    if (port == 0 || port > count)
      return { ERROR_INVALID_PARAMETER, 0, false };
    auto pt = hub.ports.find (port);
    const Device *dev = pt != hub.ports.end () && pt->second ? &*pt->second : nullptr;

    switch (code)
      {
      case kIoctlUsbGetNodeConnectionInformation:
      case kIoctlUsbGetNodeConnectionInformationEx:
        {
          if (out.size () < kConnectionInfoFixedSize)
            return { ERROR_INSUFFICIENT_BUFFER, 0, false };
          bool ex = code == kIoctlUsbGetNodeConnectionInformationEx;
          // Such a device makes only the extended request fail, so a caller has to fall back to
          // the plain one, which still works.
          if (ex && dev != nullptr && !dev->answers_information_ex)
            return { ERROR_INVALID_FUNCTION, 0, false };
          bytes::put_u32 (out, 0, port);
          // An empty port is a success: all but the port number is 0, and so is the connection
          // status, which means that no device is connected.
          if (dev == nullptr)
            return { ERROR_SUCCESS, static_cast<DWORD> (kConnectionInfoFixedSize), false };
          put_device_descriptor (out, 4, *dev);
          bytes::put_u8 (out, 22, 1);
          // The same byte has two meanings. The extended request gives the speed code itself, the
          // plain one only a low-speed flag, so speed 0 is reported as 0 in the former and as 1 in
          // the latter.
          bytes::put_u8 (out, 23, ex ? dev->speed : (dev->speed == 0 ? 1 : 0));
          bytes::put_u8 (out, 24, dev->hub ? 1 : 0);
          // A device without a set address answers with its port number.
          bytes::put_u16 (out, 25, dev->address != 0 ? dev->address : static_cast<uint16_t> (port));
          // The endpoint is reported only if the buffer holds all of it, 35 + 11 = 46 bytes. With
          // less the pipe count is 0 and the answer ends after the fixed part.
          size_t pipes = out.size () >= kConnectionInfoFixedSize + kPipeInfoSize ? 1 : 0;
          bytes::put_u32 (out, 27, static_cast<uint32_t> (pipes));
          bytes::put_u32 (out, 31, 1);       /* DeviceConnected */
          if (pipes == 1)
            {
              const uint8_t endpoint[7] = { 7, 5, 0x81, 3, 8, 0, 10 };
              for (size_t i = 0; i < 7; i++)
                bytes::put_u8 (out, kConnectionInfoFixedSize + i, endpoint[i]);
            }
          return { ERROR_SUCCESS, static_cast<DWORD> (kConnectionInfoFixedSize + pipes * kPipeInfoSize), false };
        }
      case kIoctlUsbGetDescriptorFromNodeConnection:
        {
          if (in.size () < kDescriptorRequestHeader || out.size () < kDescriptorRequestHeader)
            return { ERROR_INSUFFICIENT_BUFFER, 0, false };
          if (dev == nullptr)
            return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
          // Fields of the setup packet, which starts at offset 4. The value has the descriptor
          // type in its high byte and the index in the low one, so 0x0302 asks for string 2.
          uint16_t value = bytes::get_u16 (in, 6);
          uint16_t language = bytes::get_u16 (in, 8);
          uint16_t length = bytes::get_u16 (in, 10);
          uint8_t type = static_cast<uint8_t> (value >> 8);
          uint8_t index = static_cast<uint8_t> (value & 0xff);
          std::vector<uint8_t> data;
          if (type == 1)
            {
              data.assign (18, 0);
              put_device_descriptor (data, 0, *dev);
            }
          else if (type == 2)
            data = configuration_descriptor (*dev);
          else if (type == 3 && index == 0)
            data = { 4, 3, 0x09, 0x04 };
          else if (type == 3)
            {
              // Raw strings come first and are returned for any language. The device's own texts
              // exist only in US English (0x0409), the one language that string 0 lists.
              auto raw = dev->raw_strings.find (index);
              if (raw != dev->raw_strings.end ())
                data = raw->second;
              else if (language != 0x0409)
                return { ERROR_GEN_FAILURE, 0, false };
              else if (index == 1 && dev->manufacturer)
                data = string_descriptor (*dev->manufacturer);
              else if (index == 2 && dev->product)
                data = string_descriptor (*dev->product);
              else if (index == 3 && dev->serial)
                data = string_descriptor (*dev->serial);
              else
                return { ERROR_GEN_FAILURE, 0, false };   /* the device stalls */
            }
          else
            return { ERROR_GEN_FAILURE, 0, false };
          // The shortest of the descriptor, the length asked for and the room behind the header.
          // Asking for 9 bytes of an 18-byte device descriptor returns 12 + 9 = 21. The
          // subtraction cannot wrap, as the output was checked to hold the header.
          size_t n = std::min<size_t> ({ data.size (), length, out.size () - kDescriptorRequestHeader });
          for (size_t i = 0; i < kDescriptorRequestHeader; i++)
            bytes::put_u8 (out, i, bytes::get_u8 (in, i));
          std::copy_n (data.begin (), n, out.begin () + kDescriptorRequestHeader);
          return { ERROR_SUCCESS, static_cast<DWORD> (kDescriptorRequestHeader + n), false };
        }
      case kIoctlUsbGetNodeConnectionName:
        if (out.size () < kConnectionNameHeader + 2)
          return { ERROR_INSUFFICIENT_BUFFER, 0, false };
        // A port without a hub gives an empty name and not an error, so the answer is the header
        // and a terminator, 10 bytes.
        return name_reply (out, kConnectionNameHeader, dev != nullptr && dev->hub ? dev->hub->name : "", port);
      case kIoctlUsbGetNodeConnectionDriverKeyName:
        if (out.size () < kConnectionNameHeader + 2)
          return { ERROR_INSUFFICIENT_BUFFER, 0, false };
        if (dev == nullptr)
          return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
        return name_reply (out, kConnectionNameHeader, dev->driver_key, port);
      default:
        return { ERROR_INVALID_FUNCTION, 0, false };
      }
  }

  /* -- Filter driver ---------------------------------------------------- */

  static bool
  parse_port_request (std::span<const uint8_t> in, PortKey *key)
  {
    if (in.size () < kPortRequestSize)
      return false;
    std::string name;
    // The terminator has to be among the 200 units of the name field; without that limit a longer
    // name would run on into the port number.
    if (!bytes::read_utf16z (in, 0, kPortRequestNameUnits, &name) || name.empty ())
      return false;
    uint32_t port = bytes::get_u32 (in, kPortRequestPortOffset);
    if (port > 255)
      return false;
    *key = { name, port };
    return true;
  }

  /* Writes the pending block of @fp into a read buffer. */
  Outcome
  deliver (FilterPort &fp, std::span<uint8_t> out, bool stream)
  {
    // With stream off the queue must not be empty; filter_request and pump both check that first.
    const std::vector<uint8_t> &block = stream ? stream_block_ : fp.queue.front ();
    if (out.size () < kReadHeaderSize)
      return { ERROR_INSUFFICIENT_BUFFER, 0, false };
    uint32_t needed = static_cast<uint32_t> (kReadHeaderSize + block.size ());
    // The size is stored before the check, so a caller whose buffer is too small learns how much
    // to offer. A 100-byte block needs 108; a 64-byte buffer gets ERROR_MORE_DATA with the 8
    // header bytes, and the block stays queued for the next read.
    bytes::put_u32 (out, 4, needed);
    if (needed > out.size ())
      return { ERROR_MORE_DATA, static_cast<DWORD> (kReadHeaderSize), false };
    if (!block.empty ())
      memcpy (out.data () + kReadHeaderSize, block.data (), block.size ());
    // Removed only after the copy, as block refers to the front of the queue.
    if (!stream)
      fp.queue.pop_front ();
    return { ERROR_SUCCESS, needed, false };
  }

  /* Hands queued blocks to waiting reads, oldest first. */
  void
  pump (FilterPort &fp)
  {
    // Each round ends one read. If its buffer is too small, it completes with an error and the
    // same block goes to the next read, so no block is lost.
    while (!fp.queue.empty () && !fp.waiting.empty ())
      {
        auto p = fp.waiting.front ();
        fp.waiting.pop_front ();
        if (p->done)
          continue;
        Outcome o = deliver (fp, std::span<uint8_t> (p->out, p->out_size), false);
        complete (*p, o.error, o.bytes);
      }
  }

  // Builds the block that each read gets in stream mode once, so that a read costs only a copy.
  // The bytes count up and wrap at 256: the last of 300 bytes is 299 - 256 = 43. It must run again
  // whenever block_size changes.
  void
  prepare_stream_block ()
  {
    size_t size = spec_.filter_driver ? spec_.filter_driver->block_size : 0;
    stream_block_.resize (size);
    for (size_t i = 0; i < size; i++)
      stream_block_[i] = static_cast<uint8_t> (i & 0xff);
  }

  Outcome
  filter_request (uintptr_t h, HandleInfo &hi, DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out)
  {
    if (!spec_.filter_driver)
      return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
    FilterDriver &fd = *spec_.filter_driver;
    // The state of the port this handle shared last. It can be set although the port is no longer
    // shared, so the data requests and the readiness query also test shared.
    FilterPort *bound = hi.bound ? &filter_ports_[*hi.bound] : nullptr;
    switch (code)
      {
      case kIoctlUhfSharePort:
        {
          PortKey key;
          if (!parse_port_request (in, &key))
            return { ERROR_INVALID_PARAMETER, 0, false };
          // The name in a port request is the hub's driver key. Only the hub has to exist; the
          // port may be empty, so it can be shared before a device is plugged in.
          if (hubs_by_key_.count (key.first) == 0)
            return { ERROR_FILE_NOT_FOUND, 0, false };
          FilterPort &fp = filter_ports_[key];
          // Refused only while another open handle owns the share. The owner may share again,
          // which starts the readiness count anew.
          if (fp.shared && fp.owner != h && fp.owner != 0)
            return { ERROR_BUSY, 0, false };
          fp.shared = true;
          fp.owner = h;
          fp.ready_left = fd.ready_after;
          hi.bound = key;
          // The request is echoed back as far as the output buffer reaches; an empty output is
          // accepted.
          size_t n = std::min (out.size (), kPortRequestSize);
          std::copy_n (in.begin (), n, out.begin ());
          return { ERROR_SUCCESS, static_cast<DWORD> (n), false };
        }
      case kIoctlUhfUnsharePort:
        {
          PortKey key;
          if (!parse_port_request (in, &key))
            return { ERROR_INVALID_PARAMETER, 0, false };
          auto it = filter_ports_.find (key);
          if (it == filter_ports_.end () || !it->second.shared)
            return { ERROR_INVALID_PARAMETER, 0, false };
          // The handle that unshares need not be the one that shared. Queued blocks are dropped
          // and waiting reads aborted, but the blocks kept for written_blocks remain.
          FilterPort &fp = it->second;
          fp.shared = false;
          fp.owner = 0;
          fp.queue.clear ();
          for (auto &p : fp.waiting)
            if (!p->done)
              complete (*p, ERROR_OPERATION_ABORTED, 0);
          fp.waiting.clear ();
          return { ERROR_SUCCESS, 0, false };
        }
      case kIoctlUhfNotifyStopped:
      case kIoctlUhfRestartDevice:
        {
          PortKey key;
          if (!parse_port_request (in, &key))
            return { ERROR_INVALID_PARAMETER, 0, false };
          if (code == kIoctlUhfNotifyStopped)
            return { ERROR_SUCCESS, 0, false };
          if (!fd.restart)
            return { ERROR_GEN_FAILURE, 0, false };
          // Only recorded, for state_changes: a restart leaves the device's enabled state as it
          // is. The key is that of the hub, together with the port.
          state_changes_.push_back ({ StateChange::Via::kFilterDriver, key.first, key.second, 0 });
          return { ERROR_SUCCESS, 0, false };
        }
      case kIoctlUhfQueryReady:
        if (bound == nullptr || !bound->shared)
          return { ERROR_NOT_READY, 0, false };
        // With ready_after at 2, the first two queries after a share fail and the third succeeds.
        if (bound->ready_left > 0)
          {
            bound->ready_left--;
            return { ERROR_NOT_READY, 0, false };
          }
        return { ERROR_SUCCESS, 0, false };
      case kIoctlUhfQueryDevicePresent:
        if (hi.bound && device_at (*hi.bound) != nullptr)
          return { ERROR_SUCCESS, 0, false };
        return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
      case kIoctlUhfNotifyReady:
        return { ERROR_SUCCESS, 0, false };
      case kIoctlUhfGetHardwareId:
        {
          // Asks the current topology, so a device unplugged after the share is reported as not
          // connected even though the port is still shared.
          const Device *d = hi.bound ? device_at (*hi.bound) : nullptr;
          if (d == nullptr)
            return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
          std::string text = d->hardware_id;
          // Without an id in the layout one is made from the descriptor numbers: vendor 0x0781,
          // product 0x5501 and release 0x0100 give USB\VID_0781&PID_5501&REV_0100.
          if (text.empty ())
            {
              gchar *made = g_strdup_printf ("USB\\VID_%04X&PID_%04X&REV_%04X", d->vendor_id, d->product_id,
                                             d->bcd_device);
              text = made;
              g_free (made);
            }
          auto units = bytes::utf16_units (text);
          size_t needed = 2 * (units.size () + 1);
          // Unlike name_reply this does not cut the text: the whole of it with its terminator
          // fits, or nothing is written.
          if (out.size () < needed)
            return { ERROR_MORE_DATA, 0, false };
          for (size_t i = 0; i <= units.size (); i++)
            bytes::put_u16 (out, 2 * i, i < units.size () ? units[i] : 0);
          return { ERROR_SUCCESS, static_cast<DWORD> (needed), false };
        }
      case kIoctlUhfWriteData:
        if (bound == nullptr || !bound->shared)
          return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
        if (fd.mode == FilterMode::kEcho)
          {
            // The written bytes become a block of their own and go at once to a read that is
            // already waiting.
            bound->queue.emplace_back (in.begin (), in.end ());
            pump (*bound);
          }
        else if (fd.mode == FilterMode::kNone)
          {
            // Written blocks are kept in this mode only; stream mode accepts a write and forgets
            // it.
            if (bound->written.size () >= kKeptWrittenBlocks)
              bound->written.pop_front ();
            bound->written.emplace_back (in.begin (), in.end ());
          }
        return { ERROR_SUCCESS, 0, false };
      case kIoctlUhfReadData:
        if (bound == nullptr || !bound->shared)
          return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
        if (out.size () < kReadHeaderSize || in.size () < kReadHeaderSize)
          return { ERROR_INSUFFICIENT_BUFFER, 0, false };
        if (fd.mode == FilterMode::kStream)
          return deliver (*bound, out, true);
        // Nothing to read yet: device_io_control turns this into a pending request or blocks the
        // caller.
        if (bound->queue.empty ())
          return { ERROR_SUCCESS, 0, true };
        return deliver (*bound, out, false);
      default:
        return { ERROR_INVALID_FUNCTION, 0, false };
      }
  }

  /* -- Call faults and counters ----------------------------------------- */

  void
  count_call (const char *function)
  {
    calls_[function]++;
  }

  bool
  call_fault (const char *function, DWORD *error)
  {
    auto it = call_faults_.find (function);
    if (it == call_faults_.end ())
      return false;
    *error = it->second.error;
    // A counted fault is removed when it reaches 0 and is not left in the map, where 0 would mean
    // "always". With 2 left, this call makes it 1 and the next one erases it.
    if (it->second.remaining > 0 && --it->second.remaining == 0)
      call_faults_.erase (it);
    return true;
  }

  /* -- SetupAPI --------------------------------------------------------- */

  void
  collect_nodes (DEVINST id, std::vector<DEVINST> &out)
  {
    auto it = nodes_.find (id);
    if (it == nodes_.end ())
      return;
    // The nodes come out in depth-first order, each parent before its children. The root stands
    // for no device and is left out.
    if (id != root_)
      out.push_back (id);
    for (DEVINST child : it->second.children)
      collect_nodes (child, out);
  }

  HDEVINFO
  get_class_devs (const GUID *guid, DWORD flags, DWORD *error)
  {
    std::lock_guard lock (mu_);
    count_call ("SetupDiGetClassDevsA");
    if (call_fault ("SetupDiGetClassDevsA", error))
      return INVALID_HANDLE_VALUE;
    // Stays empty, without an error, for an interface GUID that matches neither kind below and for
    // a class GUID without either flag; the caller sees this as an enumeration that ends at once.
    DeviceInfoSet set;
    if (flags & DIGCF_DEVICEINTERFACE)
      {
        if (guid == nullptr)
          {
            *error = ERROR_INVALID_PARAMETER;
            return INVALID_HANDLE_VALUE;
          }
        set.interfaces = true;
        if (same_guid (*guid, kGuidDevinterfaceUsbHostController))
          {
            // A controller without an interface path cannot be found this way, only under its
            // legacy name.
            for (size_t i = 0; i < spec_.host_controllers.size (); i++)
              if (spec_.host_controllers[i].interface_path)
                set.members.push_back (
                    { hc_nodes_[i], *spec_.host_controllers[i].interface_path, *guid, std::nullopt, 0 });
          }
        else if (same_guid (*guid, kGuidDevinterfaceUsbHub))
          {
            // Hubs come in the order index_hub met them, each with the path that open_file accepts
            // for it.
            for (auto &[hub, node] : hub_order_)
              set.members.push_back ({ node, "\\\\?\\" + hub->name, *guid, std::nullopt, 0 });
          }
      }
    else if (flags & DIGCF_ALLCLASSES)
      {
        std::vector<DEVINST> all;
        collect_nodes (root_, all);
        for (DEVINST id : all)
          set.members.push_back ({ id, "", {}, std::nullopt, 0 });
      }
    else if (guid == nullptr)
      {
        *error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
      }
    uintptr_t h = new_handle_value ();
    sets_[h] = std::move (set);
    *error = ERROR_SUCCESS;
    return reinterpret_cast<HDEVINFO> (h);
  }

  DeviceInfoSet *
  find_set (HDEVINFO set, DWORD *error)
  {
    auto it = sets_.find (reinterpret_cast<uintptr_t> (set));
    if (it == sets_.end ())
      {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
      }
    return &it->second;
  }

  // Finds the member by its DEVINST, after checking the size that the caller has to fill in. It
  // fails for a device removed since the set was made, so callers may use nodes_ with the result
  // without creating an empty node.
  SetMember *
  find_member (DeviceInfoSet &set, const SP_DEVINFO_DATA *data, DWORD *error)
  {
    if (data == nullptr || data->cbSize != sizeof (SP_DEVINFO_DATA))
      {
        *error = kErrorInvalidUserBuffer;
        return nullptr;
      }
    for (auto &m : set.members)
      if (m.devinst == data->DevInst)
        {
          if (nodes_.count (m.devinst) == 0)
            {
              *error = ERROR_NO_SUCH_DEVINST;
              return nullptr;
            }
          return &m;
        }
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }

  BOOL
  enum_device_interfaces (HDEVINFO hset, const GUID *guid, DWORD index, SP_DEVICE_INTERFACE_DATA *data,
                          DWORD *error)
  {
    std::lock_guard lock (mu_);
    count_call ("SetupDiEnumDeviceInterfaces");
    DeviceInfoSet *set = find_set (hset, error);
    if (set == nullptr)
      return FALSE;
    if (data == nullptr || data->cbSize != sizeof (SP_DEVICE_INTERFACE_DATA))
      {
        *error = kErrorInvalidUserBuffer;
        return FALSE;
      }
    // The index counts only the members that match, so the position in the set and the index can
    // differ. Members of a device set have no path and are passed over.
    size_t seen = 0;
    for (size_t i = 0; i < set->members.size (); i++)
      {
        auto &m = set->members[i];
        if (m.path.empty () || (guid != nullptr && !same_guid (*guid, m.interface_guid)))
          continue;
        if (seen++ == index)
          {
            data->InterfaceClassGuid = m.interface_guid;
            data->Flags = 1; /* SPINT_ACTIVE */
            // Ties the data to its member for get_interface_detail. The position is stored plus
            // one, so a structure that was only zeroed is recognised as not filled.
            data->Reserved = i + 1;
            return TRUE;
          }
      }
    *error = ERROR_NO_MORE_ITEMS;
    return FALSE;
  }

  BOOL
  get_interface_detail (HDEVINFO hset, const SP_DEVICE_INTERFACE_DATA *data, SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail,
                        DWORD size, DWORD *required, SP_DEVINFO_DATA *info, DWORD *error)
  {
    std::lock_guard lock (mu_);
    count_call ("SetupDiGetDeviceInterfaceDetailA");
    DeviceInfoSet *set = find_set (hset, error);
    if (set == nullptr)
      return FALSE;
    if (data == nullptr || data->Reserved == 0 || data->Reserved > set->members.size ())
      {
        *error = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
    const SetMember &m = set->members[data->Reserved - 1];
    DWORD need = static_cast<DWORD> (offsetof (SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + m.path.size () + 1);
    // Given before the buffer is looked at, because the usual first call passes no buffer and
    // fails with ERROR_INSUFFICIENT_BUFFER just to learn the size.
    if (required != nullptr)
      *required = need;
    if (detail == nullptr)
      {
        *error = size == 0 ? ERROR_INSUFFICIENT_BUFFER : kErrorInvalidUserBuffer;
        return FALSE;
      }
    if (detail->cbSize != sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A))
      {
        *error = kErrorInvalidUserBuffer;
        return FALSE;
      }
    if (size < need)
      {
        *error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
      }
    // Checked before anything is copied, so a failing call leaves the detail buffer as it was.
    if (info != nullptr && info->cbSize != sizeof (SP_DEVINFO_DATA))
      {
        *error = kErrorInvalidUserBuffer;
        return FALSE;
      }
    memcpy (detail->DevicePath, m.path.c_str (), m.path.size () + 1);
    if (info != nullptr)
      {
        info->ClassGuid = kGuidUsbClass;
        info->DevInst = m.devinst;
        info->Reserved = data->Reserved;
      }
    return TRUE;
  }

  BOOL
  get_registry_property (HDEVINFO hset, const SP_DEVINFO_DATA *info, DWORD property, DWORD *type, BYTE *buffer,
                         DWORD size, DWORD *required, DWORD *error)
  {
    std::lock_guard lock (mu_);
    count_call ("SetupDiGetDeviceRegistryPropertyA");
    if (call_fault ("SetupDiGetDeviceRegistryPropertyA", error))
      return FALSE;
    DeviceInfoSet *set = find_set (hset, error);
    if (set == nullptr)
      return FALSE;
    SetMember *m = find_member (*set, info, error);
    if (m == nullptr)
      return FALSE;
    const Node &node = nodes_[m->devinst];
    const std::string *value = property == SPDRP_DRIVER       ? &node.driver_key
                               : property == SPDRP_DEVICEDESC ? &node.description
                                                              : nullptr;
    // An empty text counts as a property the device does not have, which callers must be able to
    // tell from a buffer that is too small.
    if (value == nullptr || value->empty ())
      {
        *error = kErrorInvalidData;
        return FALSE;
      }
    DWORD need = static_cast<DWORD> (value->size () + 1);
    if (required != nullptr)
      *required = need;
    if (type != nullptr)
      *type = REG_SZ;
    if (buffer == nullptr || size < need)
      {
        *error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
      }
    memcpy (buffer, value->c_str (), need);
    return TRUE;
  }

  DWORD
  destroy_set (HDEVINFO hset)
  {
    std::lock_guard lock (mu_);
    count_call ("SetupDiDestroyDeviceInfoList");
    return sets_.erase (reinterpret_cast<uintptr_t> (hset)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  }

  BOOL
  enum_device_info (HDEVINFO hset, DWORD index, SP_DEVINFO_DATA *data, DWORD *error)
  {
    std::lock_guard lock (mu_);
    count_call ("SetupDiEnumDeviceInfo");
    DeviceInfoSet *set = find_set (hset, error);
    if (set == nullptr)
      return FALSE;
    if (data == nullptr || data->cbSize != sizeof (SP_DEVINFO_DATA))
      {
        *error = kErrorInvalidUserBuffer;
        return FALSE;
      }
    // Counts all members, including devices that are gone by now; those fail later, in
    // find_member.
    if (index >= set->members.size ())
      {
        *error = ERROR_NO_MORE_ITEMS;
        return FALSE;
      }
    data->ClassGuid = kGuidUsbClass;
    data->DevInst = set->members[index].devinst;
    data->Reserved = index + 1;
    return TRUE;
  }

  BOOL
  set_class_install_params (HDEVINFO hset, const SP_DEVINFO_DATA *info, const SP_CLASSINSTALL_HEADER *params,
                            DWORD size, DWORD *error)
  {
    std::lock_guard lock (mu_);
    count_call ("SetupDiSetClassInstallParamsA");
    if (call_fault ("SetupDiSetClassInstallParamsA", error))
      return FALSE;
    DeviceInfoSet *set = find_set (hset, error);
    if (set == nullptr)
      return FALSE;
    SetMember *m = find_member (*set, info, error);
    if (m == nullptr)
      return FALSE;
    // A null clears the stored change, after which the class installer refuses a property change
    // again.
    if (params == nullptr)
      {
        m->propchange.reset ();
        return TRUE;
      }
    if (params->cbSize != sizeof (SP_CLASSINSTALL_HEADER))
      {
        *error = kErrorInvalidUserBuffer;
        return FALSE;
      }
    // The size must cover the whole property change structure, since the cast below reads past the
    // header.
    if (params->InstallFunction != DIF_PROPERTYCHANGE || size < sizeof (SP_PROPCHANGE_PARAMS))
      {
        *error = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
    auto *pc = reinterpret_cast<const SP_PROPCHANGE_PARAMS *> (params);
    m->propchange = std::array<DWORD, 3>{ pc->StateChange, pc->Scope, pc->HwProfile };
    return TRUE;
  }

  // Carries out the change that set_class_install_params stored for this member, so that call has
  // to come first. Any other install function succeeds without doing anything.
  BOOL
  call_class_installer (DI_FUNCTION function, HDEVINFO hset, const SP_DEVINFO_DATA *info, DWORD *error)
  {
    std::lock_guard lock (mu_);
    count_call ("SetupDiCallClassInstaller");
    if (call_fault ("SetupDiCallClassInstaller", error))
      return FALSE;
    DeviceInfoSet *set = find_set (hset, error);
    if (set == nullptr)
      return FALSE;
    SetMember *m = find_member (*set, info, error);
    if (m == nullptr)
      return FALSE;
    if (function != DIF_PROPERTYCHANGE)
      return TRUE;
    if (!m->propchange)
      {
        *error = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
    auto [change, scope, profile] = *m->propchange;
    (void) profile;
    /* Starting and stopping apply to a configuration, not globally. */
    if ((change == DICS_START || change == DICS_STOP) && scope != DICS_FLAG_CONFIGSPECIFIC)
      {
        *error = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
    // Relies on the DICS values being consecutive, 1 to 5. DICS_PROPCHANGE lies in between and
    // passes: it is recorded but leaves the device enabled or disabled as it was.
    if (change < DICS_ENABLE || change > DICS_STOP)
      {
        *error = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
    Node &node = nodes_[m->devinst];
    if (change == DICS_ENABLE || change == DICS_START)
      disabled_.erase (m->devinst);
    else if (change == DICS_DISABLE || change == DICS_STOP)
      disabled_.insert (m->devinst);
    // Of the device's flags only the two that ask for a restart or reboot are passed on, so a
    // caller can check after the change whether it has taken full effect.
    m->install_flags = node.install_flags & (DI_NEEDRESTART | DI_NEEDREBOOT);
    state_changes_.push_back ({ StateChange::Via::kSetupApi, node.driver_key, change, scope });
    return TRUE;
  }

  BOOL
  get_device_install_params (HDEVINFO hset, const SP_DEVINFO_DATA *info, SP_DEVINSTALL_PARAMS_A *params,
                             DWORD *error)
  {
    std::lock_guard lock (mu_);
    count_call ("SetupDiGetDeviceInstallParamsA");
    DeviceInfoSet *set = find_set (hset, error);
    if (set == nullptr)
      return FALSE;
    SetMember *m = find_member (*set, info, error);
    if (m == nullptr)
      return FALSE;
    if (params == nullptr || params->cbSize != sizeof (SP_DEVINSTALL_PARAMS_A))
      {
        *error = kErrorInvalidUserBuffer;
        return FALSE;
      }
    // The caller's size field is saved across the clearing, as a caller may use the structure
    // again.
    DWORD size = params->cbSize;
    memset (params, 0, sizeof (*params));
    params->cbSize = size;
    params->Flags = m->install_flags;
    return TRUE;
  }

  /* -- Configuration manager -------------------------------------------- */

  CONFIGRET
  cm_relative (const char *function, PDEVINST out, DEVINST from, int which)
  {
    // Serves three functions: which is 0 for the first child, 2 for the parent, anything else for
    // the next sibling. The function name is passed in so that counts and faults stay separate for
    // each.
    std::lock_guard lock (mu_);
    count_call (function);
    DWORD fault;
    if (call_fault (function, &fault))
      return fault;
    if (out == nullptr)
      return kCrInvalidPointer;
    auto it = nodes_.find (from);
    if (it == nodes_.end ())
      return CR_INVALID_DEVNODE;
    const Node &node = it->second;
    if (which == 0)
      {
        if (node.children.empty ())
          return CR_NO_SUCH_DEVNODE;
        *out = node.children.front ();
        return CR_SUCCESS;
      }
    // The root has neither parent nor siblings.
    if (node.parent == 0)
      return CR_NO_SUCH_DEVNODE;
    if (which == 2)
      {
        *out = node.parent;
        return CR_SUCCESS;
      }
    // The next sibling is the entry after this node in its parent's list; the last one ends the
    // walk with CR_NO_SUCH_DEVNODE.
    const auto &siblings = nodes_[node.parent].children;
    auto pos = std::find (siblings.begin (), siblings.end (), from);
    if (pos == siblings.end () || pos + 1 == siblings.end ())
      return CR_NO_SUCH_DEVNODE;
    *out = *(pos + 1);
    return CR_SUCCESS;
  }

  CONFIGRET
  cm_locate (PDEVINST out, const char *id)
  {
    std::lock_guard lock (mu_);
    count_call ("CM_Locate_DevNodeA");
    DWORD fault;
    if (call_fault ("CM_Locate_DevNodeA", &fault))
      return fault;
    if (out == nullptr)
      return kCrInvalidPointer;
    // Only a null or empty id is understood, which means the root of the tree; a walk then goes on
    // with cm_relative.
    if (id != nullptr && *id != '\0')
      return CR_NO_SUCH_DEVNODE;
    *out = root_;
    return CR_SUCCESS;
  }

  CONFIGRET
  cm_property (DEVINST dn, ULONG property, PULONG type, PVOID buffer, PULONG length)
  {
    std::lock_guard lock (mu_);
    count_call ("CM_Get_DevNode_Registry_PropertyA");
    DWORD fault;
    if (call_fault ("CM_Get_DevNode_Registry_PropertyA", &fault))
      return fault;
    if (length == nullptr)
      return kCrInvalidPointer;
    auto it = nodes_.find (dn);
    if (it == nodes_.end ())
      return CR_INVALID_DEVNODE;
    const std::string *value = property == CM_DRP_DRIVER       ? &it->second.driver_key
                               : property == CM_DRP_DEVICEDESC ? &it->second.description
                                                               : nullptr;
    if (value == nullptr)
      return CR_INVALID_PROPERTY;
    if (value->empty ())
      return CR_NO_SUCH_VALUE;
    // *length is the buffer size on entry and the size with terminator on return, also when the
    // call fails with CR_BUFFER_SMALL, so the caller can try again.
    ULONG need = static_cast<ULONG> (value->size () + 1);
    if (buffer == nullptr || *length < need)
      {
        *length = need;
        return CR_BUFFER_SMALL;
      }
    memcpy (buffer, value->c_str (), need);
    *length = need;
    if (type != nullptr)
      *type = REG_SZ;
    return CR_SUCCESS;
  }

  // Notes the device as enabled or disabled and records the change, without touching the topology.
  // As the note goes by DEVINST, it still applies after a rebuild.
  CONFIGRET
  cm_enable (const char *function, DEVINST dn, bool enable)
  {
    std::lock_guard lock (mu_);
    count_call (function);
    DWORD fault;
    if (call_fault (function, &fault))
      return fault;
    auto it = nodes_.find (dn);
    if (it == nodes_.end ())
      return CR_NO_SUCH_DEVNODE;
    if (enable)
      disabled_.erase (dn);
    else
      disabled_.insert (dn);
    state_changes_.push_back ({ StateChange::Via::kConfigManager, it->second.driver_key,
                                static_cast<DWORD> (enable ? DICS_ENABLE : DICS_DISABLE), 0 });
    return CR_SUCCESS;
  }

  /* -- Registry --------------------------------------------------------- */

  LSTATUS
  reg_open (HKEY parent, const char *subkey, PHKEY out)
  {
    std::lock_guard lock (mu_);
    count_call ("RegOpenKeyExA");
    DWORD fault;
    if (call_fault ("RegOpenKeyExA", &fault))
      return static_cast<LSTATUS> (fault);
    // Only full paths below HKEY_LOCAL_MACHINE work; a key opened here cannot serve as the parent
    // of another.
    if (parent != HKEY_LOCAL_MACHINE || subkey == nullptr || out == nullptr)
      return ERROR_INVALID_HANDLE;
    std::string key = lower (subkey);
    if (registry_.count (key) == 0)
      return ERROR_FILE_NOT_FOUND;
    uintptr_t h = new_handle_value ();
    // The path is stored and not a pointer to the values, since a rebuild replaces the registry
    // while the key may stay open.
    keys_[h] = key;
    *out = reinterpret_cast<HKEY> (h);
    return ERROR_SUCCESS;
  }

  // All values are strings, and sizes include the terminator. A null data pointer asks for the
  // size only and succeeds; a buffer that is too small gives ERROR_MORE_DATA with the size needed.
  LSTATUS
  reg_query (HKEY hkey, const char *name, LPDWORD type, BYTE *data, LPDWORD size)
  {
    std::lock_guard lock (mu_);
    count_call ("RegQueryValueExA");
    auto it = keys_.find (reinterpret_cast<uintptr_t> (hkey));
    if (it == keys_.end ())
      return ERROR_INVALID_HANDLE;
    auto kt = registry_.find (it->second);
    if (kt == registry_.end ())
      return ERROR_FILE_NOT_FOUND;
    auto vt = kt->second.find (lower (name != nullptr ? name : ""));
    if (vt == kt->second.end ())
      return ERROR_FILE_NOT_FOUND;
    DWORD need = static_cast<DWORD> (vt->second.size () + 1);
    if (type != nullptr)
      *type = REG_SZ;
    if (data == nullptr)
      {
        if (size != nullptr)
          *size = need;
        return ERROR_SUCCESS;
      }
    if (size == nullptr)
      return ERROR_INVALID_PARAMETER;
    if (*size < need)
      {
        *size = need;
        return ERROR_MORE_DATA;
      }
    memcpy (data, vt->second.c_str (), need);
    *size = need;
    return ERROR_SUCCESS;
  }

  LSTATUS
  reg_close (HKEY hkey)
  {
    std::lock_guard lock (mu_);
    count_call ("RegCloseKey");
    return keys_.erase (reinterpret_cast<uintptr_t> (hkey)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  }

  /* Everything below is reached through Machine. */
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The hub indexes below point into this, so replacing it or its ports calls for a rebuild before
  // the mutex is released.
  MachineSpec spec_;

  std::map<DEVINST, Node> nodes_;
  // From identity to DEVINST. Entries are not removed, so a device that comes back gets its old
  // number and a number is not given to another device.
  std::map<std::string, DEVINST> ids_;
  DEVINST next_devinst_ = 1;
  DEVINST root_ = 0;
  // Kept apart from nodes_, which a rebuild clears, so that a disabled device stays disabled.
  std::set<DEVINST> disabled_;
  std::map<size_t, DEVINST> hc_nodes_;
  std::map<std::string, Hub *> hubs_by_name_;
  std::map<std::string, Hub *> hubs_by_key_;
  std::vector<std::pair<Hub *, DEVINST>> hub_order_;
  std::map<std::string, std::map<std::string, std::string>> registry_;

  std::unordered_map<uintptr_t, HandleInfo> handles_;
  std::unordered_map<uintptr_t, DeviceInfoSet> sets_;
  std::unordered_map<uintptr_t, std::string> keys_;
  // Overlapped requests by the address of their OVERLAPPED. A finished one stays until its result
  // is fetched or the structure is used again.
  std::unordered_map<OVERLAPPED *, std::shared_ptr<Pending>> pendings_;
  std::vector<std::shared_ptr<Pending>> sync_waiters_;
  std::map<PortKey, FilterPort> filter_ports_;
  std::vector<uint8_t> stream_block_;

  // Faults for the whole machine, tried after those of the device and the filter driver, in the
  // order they were added.
  std::vector<Fault> faults_;
  std::map<std::string, CallFault> call_faults_;
  std::map<std::string, size_t> calls_;
  std::deque<Request> log_;
  bool log_enabled_ = true;
  std::vector<StateChange> state_changes_;
};

}  // namespace kux::sim

/* ---- Machine ------------------------------------------------------------ */

namespace kux::sim {

Machine::Machine (MachineSpec layout) : state_ (std::make_unique<MachineState> (std::move (layout))) {}

// Defined here because deleting the state needs the full MachineState type, which only this file
// has.
Machine::~Machine () = default;

std::shared_ptr<Machine>
Machine::create (MachineSpec layout)
{
  return std::make_shared<Machine> (std::move (layout));
}

// Returns a copy that shares no hub with the machine, with the gaps normalise_hub fills already
// filled. One-time faults of devices that were used up no longer appear in it.
MachineSpec
Machine::layout () const
{
  std::lock_guard lock (state_->mu_);
  return deep_copy (state_->spec_);
}

// The copy is made before locking to keep the lock short. Replacement, rebuild and stream block
// then happen under one lock, so no request sees old indexes with the new topology. The filter
// driver's settings come from the new layout too, while shares, queues and handles stay.
void
Machine::update (MachineSpec layout)
{
  auto copy = deep_copy (layout);
  std::lock_guard lock (state_->mu_);
  state_->spec_ = std::move (copy);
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
  // normalise_hub works on the ports of a hub, so the device is put into a temporary one first.
  // That gives a plugged hub the same key and description handling as one loaded with the layout.
  Hub wrapper;
  wrapper.ports[port] = clone_device (device);
  normalise_hub (wrapper);
  // Replaces whatever was on the port. A port above a fixed port_count is stored too, but
  // hub_request refuses to answer for it.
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
  // The entry is emptied and not erased, so that a hub without a fixed port count does not shrink
  // when its highest port is unplugged. An empty port is also accepted.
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

void
Machine::add_fault (const Fault &fault)
{
  std::lock_guard lock (state_->mu_);
  state_->faults_.push_back (fault);
}

// Clears the faults of the machine, of the called functions and of the filter driver. Faults that
// belong to single devices in the layout stay.
void
Machine::clear_faults ()
{
  std::lock_guard lock (state_->mu_);
  state_->faults_.clear ();
  state_->call_faults_.clear ();
  if (state_->spec_.filter_driver)
    state_->spec_.filter_driver->faults.clear ();
}

// A new fault for a function replaces the one before it, and times 0 makes it fail until cleared.
// The name must be spelled as in count_call, for example "CreateFileA"; only functions that call
// call_fault react.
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
  state_->prepare_stream_block ();
}

// Takes effect at the next share, as the count is copied to the port then; a port that is already
// shared goes on with its old count.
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

// Creates the port's state if needed, so blocks may be injected before the port is shared; they
// wait in the queue until it is read or the port is unshared.
void
Machine::inject_block (const std::string &hub_driver_key, unsigned port, std::vector<uint8_t> block)
{
  std::lock_guard lock (state_->mu_);
  auto &fp = state_->filter_ports_[{ hub_driver_key, port }];
  fp.queue.push_back (std::move (block));
  state_->pump (fp);
}

std::vector<std::vector<uint8_t>>
Machine::written_blocks (const std::string &hub_driver_key, unsigned port) const
{
  std::lock_guard lock (state_->mu_);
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

// An unknown key gives false, the same as a disabled device.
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
  return { state_->log_.begin (), state_->log_.end () };
}

size_t
Machine::count_requests (DWORD code) const
{
  std::lock_guard lock (state_->mu_);
  return static_cast<size_t> (
      std::count_if (state_->log_.begin (), state_->log_.end (), [&] (const Request &r) { return r.code == code; }));
}

// The port is the one device_io_control worked out for the log, so -1 counts the requests that had
// none.
size_t
Machine::count_requests (DWORD code, int port) const
{
  std::lock_guard lock (state_->mu_);
  return static_cast<size_t> (std::count_if (state_->log_.begin (), state_->log_.end (),
                                             [&] (const Request &r) { return r.code == code && r.port == port; }));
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

// Counts the overlapped requests that have not ended; finished ones whose result nobody has
// fetched are left out.
unsigned
Machine::pending_requests () const
{
  std::lock_guard lock (state_->mu_);
  return static_cast<unsigned> (std::count_if (state_->pendings_.begin (), state_->pendings_.end (),
                                               [] (auto &e) { return !e.second->done; }));
}

// Each count takes the lock for itself, so the answer is exact only when no other thread is using
// the machine.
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
    // Held only for this block. The counting calls below lock the same mutex and would deadlock if
    // it were still held.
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
  // Means "at least this version", compared by major, then minor, then service pack. A 6.1 machine
  // with service pack 1 passes for 6.1.0 and fails for 6.2.0.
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

// Makes an empty machine when none is installed, so the Win32 calls work without any setup and
// find no devices. The returned pointer keeps the machine alive for the whole call, even if
// another is installed meanwhile.
std::shared_ptr<Machine>
current ()
{
  std::lock_guard lock (installed_mutex);
  if (!installed_machine)
    installed_machine = Machine::create ({});
  return installed_machine;
}

// One value per thread, as on Windows, so a failure in one worker does not replace the error
// another is about to read. It belongs to no machine and survives an install.
thread_local DWORD last_error = ERROR_SUCCESS;

}  // namespace

// Hands the previous machine back, so a caller can restore it later. If the caller drops it
// instead, it lives on until the calls still running in it have returned.
std::shared_ptr<Machine>
install (std::shared_ptr<Machine> machine)
{
  std::lock_guard lock (installed_mutex);
  auto previous = std::move (installed_machine);
  installed_machine = std::move (machine);
  return previous;
}

std::shared_ptr<Machine>
installed ()
{
  return current ();
}

/* ---- Builder -------------------------------------------------------------- */

std::string
usb_driver_key (unsigned instance)
{
  gchar *text = g_strdup_printf ("{36fc9e60-c465-11cf-8056-444553540000}\\%04u", instance);
  std::string key = text;
  g_free (text);
  return key;
}

MachineBuilder &
MachineBuilder::controller (HostController controller)
{
  spec_.host_controllers.push_back (std::move (controller));
  return *this;
}

MachineBuilder &
MachineBuilder::root_hub (Hub hub)
{
  // The number of controllers so far makes the path, the legacy index and the key unique: the
  // first root hub gets HCD0 and a key ending in 0900, the second HCD1 and 0901.
  size_t n = spec_.host_controllers.size ();
  HostController hc;
  gchar *path = g_strdup_printf ("\\\\?\\pci#sim_hc%zu#3&11583659&0&a%zu#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}", n,
                                 n);
  hc.interface_path = path;
  g_free (path);
  hc.legacy_index = static_cast<unsigned> (n);
  gchar *key = g_strdup_printf ("{36fc9e60-c465-11cf-8056-444553540000}\\%04zu", 900 + n);
  hc.driver_key = key;
  g_free (key);
  hc.description = "Simulated USB host controller";
  hc.root_hub = std::move (hub);
  spec_.host_controllers.push_back (std::move (hc));
  return *this;
}

MachineBuilder &
MachineBuilder::filter_driver (FilterDriver driver)
{
  spec_.filter_driver = std::move (driver);
  return *this;
}

MachineBuilder &
MachineBuilder::windows_version (int major, int minor, int service_pack)
{
  spec_.version.major = major;
  spec_.version.minor = minor;
  spec_.version.service_pack = service_pack;
  return *this;
}

MachineBuilder &
MachineBuilder::registry (const std::string &key, const std::string &name, const std::string &value)
{
  spec_.registry[key][name] = value;
  return *this;
}

// The layout is copied, so one builder can make several machines that do not affect each other.
std::shared_ptr<Machine>
MachineBuilder::build () const
{
  return Machine::create (spec_);
}

Device
make_device (uint16_t vendor_id, uint16_t product_id, std::string driver_key, std::optional<std::string> product)
{
  Device d;
  d.vendor_id = vendor_id;
  d.product_id = product_id;
  d.bcd_device = 0x0100;
  d.driver_key = std::move (driver_key);
  d.product = std::move (product);
  return d;
}

Device
make_hub_device (Hub hub, std::string driver_key)
{
  Device d;
  d.vendor_id = 0x05E3;
  d.product_id = 0x0608;
  d.device_class = { 9, 0, 0 };
  // The key has to be read before the hub is moved from in the next statement. An empty argument
  // means that the device takes the hub's own key.
  d.driver_key = driver_key.empty () ? hub.driver_key : std::move (driver_key);
  d.hub = std::make_shared<Hub> (std::move (hub));
  return d;
}

// Fills controllers, hubs and devices in turn and stops at exactly the number asked for. With 58
// records the first controller takes 57 and the second is left with an empty root hub.
MachineSpec
large_machine (unsigned nodes)
{
  /* Controllers with a root hub each, 7 hubs per root hub, 7 devices per
   * hub: 1 + 7 + 49 = 57 records per controller. */
  MachineSpec layout;
  layout.filter_driver = FilterDriver{};
  // The instance number runs on through the whole machine, so no two records share a driver key.
  unsigned made = 0, instance = 1;
  for (unsigned c = 0; made < nodes; c++)
    {
      HostController hc;
      hc.interface_path = "\\\\?\\pci#sim_bench" + std::to_string (c) + "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
      hc.driver_key = usb_driver_key (instance++);
      hc.root_hub.name = "USB#ROOT_HUB_BENCH#" + std::to_string (c);
      hc.root_hub.driver_key = usb_driver_key (instance++);
      hc.root_hub.port_count = 7;
      made++;
      for (unsigned h = 1; h <= 7 && made < nodes; h++)
        {
          Hub hub;
          hub.name = "USB#VID_05E3&PID_0608#BENCH" + std::to_string (c) + "_" + std::to_string (h);
          hub.driver_key = usb_driver_key (instance++);
          hub.description = "Generic USB Hub";
          hub.port_count = 7;
          made++;
          for (unsigned p = 1; p <= 7 && made < nodes; p++, made++)
            {
              Device d = make_device (0x0781, static_cast<uint16_t> (0x5500 + p), usb_driver_key (instance++),
                                      "Bench device");
              d.serial = std::to_string (c) + "-" + std::to_string (h) + "-" + std::to_string (p);
              hub.ports[p] = d;
            }
          hc.root_hub.ports[h] = make_hub_device (std::move (hub));
        }
      layout.host_controllers.push_back (std::move (hc));
    }
  return layout;
}

}  // namespace kux::sim

/* ---- The Win32 stand-ins ---------------------------------------------------- */

using kux::sim::current;
using kux::sim::last_error;

namespace {

template <typename T>
T
fail_with (DWORD error, T value)
{
  last_error = error;
  return value;
}

}  // namespace

// Access, sharing and creation mode are ignored: only the name and the overlapped flag matter, and
// any number of handles can be open on one device.
HANDLE
CreateFileA (LPCSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD dwFlagsAndAttributes, HANDLE)
{
  DWORD error = ERROR_SUCCESS;
  HANDLE h = current ()->state ().open_file (lpFileName, dwFlagsAndAttributes, &error);
  if (h == INVALID_HANDLE_VALUE)
    last_error = error;
  return h;
}

BOOL
DeviceIoControl (HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                 DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
  DWORD error = ERROR_SUCCESS;
  BOOL ok = current ()->state ().device_io_control (hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                                    nOutBufferSize, lpBytesReturned, lpOverlapped, &error);
  if (!ok)
    last_error = error;
  return ok;
}

HANDLE
CreateEventA (LPSECURITY_ATTRIBUTES, BOOL, BOOL bInitialState, LPCSTR)
{
  return current ()->state ().create_event (bInitialState != FALSE);
}

// The file handle is ignored, because the request is found by the address of its OVERLAPPED. Null
// is refused here, as the state reads the structure without a check.
BOOL
GetOverlappedResult (HANDLE, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
  if (lpOverlapped == nullptr)
    return fail_with (ERROR_INVALID_PARAMETER, FALSE);
  DWORD error = ERROR_SUCCESS;
  BOOL ok = current ()->state ().get_overlapped_result (lpOverlapped, lpNumberOfBytesTransferred, bWait != FALSE,
                                                        &error);
  if (!ok)
    last_error = error;
  return ok;
}

BOOL
CloseHandle (HANDLE hObject)
{
  DWORD error = current ()->state ().close_handle (hObject);
  return error == ERROR_SUCCESS ? TRUE : fail_with (error, FALSE);
}

// Waits in real time and holds no lock, so requests of other threads go on meanwhile.
void
Sleep (DWORD dwMilliseconds)
{
  g_usleep (static_cast<gulong> (dwMilliseconds) * 1000);
}

DWORD
GetLastError (void)
{
  return last_error;
}

void
SetLastError (DWORD dwErrCode)
{
  last_error = dwErrCode;
}

BOOL
AttachConsole (DWORD)
{
  /* Never a parent console here: the process runs as if under the service host. */
  return fail_with (ERROR_INVALID_HANDLE, FALSE);
}

errno_t
freopen_s (FILE **pFile, const char *filename, const char *mode, FILE *stream)
{
  FILE *f = freopen (filename, mode, stream);
  if (pFile != nullptr)
    *pFile = f;
  return f != nullptr ? 0 : errno;
}

// The enumerator and the window are ignored, so a caller that names an enumerator gets the same
// set as one that does not.
HDEVINFO
SetupDiGetClassDevsA (const GUID *ClassGuid, LPCSTR, HWND, DWORD Flags)
{
  DWORD error = ERROR_SUCCESS;
  HDEVINFO set = current ()->state ().get_class_devs (ClassGuid, Flags, &error);
  if (set == INVALID_HANDLE_VALUE)
    last_error = error;
  return set;
}

BOOL
SetupDiEnumDeviceInterfaces (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA, const GUID *InterfaceClassGuid,
                             DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
  DWORD error = ERROR_SUCCESS;
  BOOL ok = current ()->state ().enum_device_interfaces (DeviceInfoSet, InterfaceClassGuid, MemberIndex,
                                                         DeviceInterfaceData, &error);
  return ok ? TRUE : fail_with (error, FALSE);
}

BOOL
SetupDiGetDeviceInterfaceDetailA (HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                  DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                  PSP_DEVINFO_DATA DeviceInfoData)
{
  DWORD error = ERROR_SUCCESS;
  BOOL ok = current ()->state ().get_interface_detail (DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                                       DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData,
                                                       &error);
  return ok ? TRUE : fail_with (error, FALSE);
}

BOOL
SetupDiGetDeviceRegistryPropertyA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                   PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                   PDWORD RequiredSize)
{
  DWORD error = ERROR_SUCCESS;
  BOOL ok = current ()->state ().get_registry_property (DeviceInfoSet, DeviceInfoData, Property, PropertyRegDataType,
                                                        PropertyBuffer, PropertyBufferSize, RequiredSize, &error);
  return ok ? TRUE : fail_with (error, FALSE);
}

BOOL
SetupDiDestroyDeviceInfoList (HDEVINFO DeviceInfoSet)
{
  DWORD error = current ()->state ().destroy_set (DeviceInfoSet);
  return error == ERROR_SUCCESS ? TRUE : fail_with (error, FALSE);
}

BOOL
SetupDiEnumDeviceInfo (HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
  DWORD error = ERROR_SUCCESS;
  BOOL ok = current ()->state ().enum_device_info (DeviceInfoSet, MemberIndex, DeviceInfoData, &error);
  return ok ? TRUE : fail_with (error, FALSE);
}

BOOL
SetupDiSetClassInstallParamsA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize)
{
  DWORD error = ERROR_SUCCESS;
  BOOL ok = current ()->state ().set_class_install_params (DeviceInfoSet, DeviceInfoData, ClassInstallParams,
                                                           ClassInstallParamsSize, &error);
  return ok ? TRUE : fail_with (error, FALSE);
}

BOOL
SetupDiCallClassInstaller (DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData)
{
  DWORD error = ERROR_SUCCESS;
  BOOL ok = current ()->state ().call_class_installer (InstallFunction, DeviceInfoSet, DeviceInfoData, &error);
  return ok ? TRUE : fail_with (error, FALSE);
}

BOOL
SetupDiGetDeviceInstallParamsA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
  DWORD error = ERROR_SUCCESS;
  BOOL ok = current ()->state ().get_device_install_params (DeviceInfoSet, DeviceInfoData, DeviceInstallParams,
                                                            &error);
  return ok ? TRUE : fail_with (error, FALSE);
}

// The CM and registry functions return their error directly and leave GetLastError alone, unlike
// the SetupDi functions above.
CONFIGRET
CM_Locate_DevNodeA (PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG)
{
  return current ()->state ().cm_locate (pdnDevInst, pDeviceID);
}

// The last argument selects the relation in cm_relative: 0 child, 1 next sibling, 2 parent.
CONFIGRET
CM_Get_Child (PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_relative ("CM_Get_Child", pdnDevInst, dnDevInst, 0);
}

CONFIGRET
CM_Get_Sibling (PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_relative ("CM_Get_Sibling", pdnDevInst, dnDevInst, 1);
}

CONFIGRET
CM_Get_Parent (PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_relative ("CM_Get_Parent", pdnDevInst, dnDevInst, 2);
}

CONFIGRET
CM_Get_DevNode_Registry_PropertyA (DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType, PVOID Buffer,
                                   PULONG pulLength, ULONG)
{
  return current ()->state ().cm_property (dnDevInst, ulProperty, pulRegDataType, Buffer, pulLength);
}

CONFIGRET
CM_Enable_DevNode (DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_enable ("CM_Enable_DevNode", dnDevInst, true);
}

CONFIGRET
CM_Disable_DevNode (DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_enable ("CM_Disable_DevNode", dnDevInst, false);
}

LSTATUS
RegOpenKeyExA (HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
  return current ()->state ().reg_open (hKey, lpSubKey, phkResult);
}

LSTATUS
RegQueryValueExA (HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, BYTE *lpData, LPDWORD lpcbData)
{
  return current ()->state ().reg_query (hKey, lpValueName, lpType, lpData, lpcbData);
}

LSTATUS
RegCloseKey (HKEY hKey)
{
  return current ()->state ().reg_close (hKey);
}

// Defined here under GLib's own name, so code that asks for the Windows version gets the simulated
// one.
gboolean
g_win32_check_windows_version (const gint major, const gint minor, const gint spver, const GWin32OSType os_type)
{
  return current ()->check_windows_version (major, minor, spver, os_type) ? TRUE : FALSE;
}
