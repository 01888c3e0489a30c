/* The simulated machine's topology: device nodes derived from the layout,
 * and the builder that writes layouts. */
#include "platform/sim/kux-sim-state.h"

namespace kux::sim {

// Maps a stable identity string to a device id. The first call for an identity takes
// next_devinst_; later calls find the stored entry and return the same id. rebuild() leaves ids_
// and next_devinst_ alone, so a node whose identity is unchanged keeps its id when the tree is
// rebuilt.
DEVINST
MachineState::id_for (const std::string &identity)
{
  // try_emplace leaves an existing entry untouched, so the counter moves on just when the identity
  // is new.
  auto [it, inserted] = ids_.try_emplace (identity, next_devinst_);
  if (inserted)
    next_devinst_++;
  return it->second;
}

// Stores a node and links it under its parent, whose node must already be in nodes_. For a
// repeated identity the suffix is the current node count: with 5 nodes present, a second "node:K"
// becomes "node:K#5".
DEVINST
MachineState::add_node (const std::string &identity, DEVINST parent, const std::string &driver_key,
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
  // Parent 0 means no parent, which is how rebuild() adds the root.
  if (parent != 0)
    nodes_[parent].children.push_back (id);
  return id;
}

void
MachineState::index_hub (Hub &hub, DEVINST node)
{
  hubs_by_name_[lower (hub.name)] = &hub;
  if (!hub.driver_key.empty ())
    hubs_by_key_.emplace (hub.driver_key, &hub);
  hub_order_.push_back ({ &hub, node });
  for (auto &[port, device] : hub.ports)
    {
      if (!device)
        continue;
      if (!device->faults.empty ())
        device_faults_planned_ = true;
      std::string identity = device->driver_key.empty () ? "port:" + hub.name + "#" + std::to_string (port)
                                                         : "node:" + device->driver_key;
      DEVINST child = add_node (identity, node, device->driver_key, device->description,
                                device->hub ? device->hub->install_flags | device->install_flags
                                            : device->install_flags);
      if (device->hub)
        index_hub (*device->hub, child);
    }
}

void
MachineState::rebuild ()
{
  auto registry_before = registry_values ();
  nodes_.clear ();
  hubs_by_name_.clear ();
  hubs_by_key_.clear ();
  hub_order_.clear ();
  registry_.clear ();
  device_faults_planned_ = false;
  system_call_per_request_ = spec_.filter_driver && spec_.filter_driver->system_call_per_request;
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
      auto parts = split (rh.name, '#');
      if (rh.registry && parts.size () == 3)
        registry_[lower ("SYSTEM\\CurrentControlSet\\Enum\\" + parts[0] + "\\" + parts[1] + "\\" + parts[2])]
                 ["driver"] = rh.driver_key;
    }
  for (auto &[key, values] : spec_.registry)
    for (auto &[name, value] : values)
      registry_[lower (key)][lower (name)] = value;
  registry_lists_.clear ();
  for (auto &[key, values] : spec_.registry_lists)
    for (auto &[name, texts] : values)
      registry_lists_[lower (key)][lower (name)] = texts;
  registry_values_.clear ();
  for (auto &[key, values] : spec_.registry_values)
    for (auto &[name, value] : values)
      registry_values_[lower (key)][lower (name)] = value;
  follow_shared_ports ();
  notify_registry_changes (registry_before);
}

// Tries the hub name first, ignoring case, then the driver key, which must match exactly. Returns
// null when neither matches.
Hub *
MachineState::find_hub (const std::string &name_or_key)
{
  auto it = hubs_by_name_.find (lower (name_or_key));
  if (it != hubs_by_name_.end ())
    return it->second;
  auto jt = hubs_by_key_.find (name_or_key);
  return jt != hubs_by_key_.end () ? jt->second : nullptr;
}

// The first half of the key is the hub's driver key, the second the port number. An unknown hub,
// an unlisted port and an empty port all give null. The result points into the layout and is not
// the caller's to free.
const Device *
MachineState::device_at (const PortKey &key)
{
  auto it = hubs_by_key_.find (key.first);
  if (it == hubs_by_key_.end ())
    return nullptr;
  auto jt = it->second->ports.find (key.second);
  if (jt == it->second->ports.end () || !jt->second)
    return nullptr;
  return &*jt->second;
}

// Accepts the interface path or the legacy name, such as \\.\HCD0 for index 0, both ignoring case.
// The path is lowered first, so the literal compared with it must stay in lower case.
HostController *
MachineState::controller_for_path (const std::string &path)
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

// Wraps the hub in a controller numbered by its position: the first gets legacy index 0 and driver
// key instance 0900. Keep instances passed to usb_driver_key() below 900 in the same layout, or
// the keys can coincide.
MachineBuilder &
MachineBuilder::root_hub (Hub hub)
{
  size_t n = spec_.host_controllers.size ();
  HostController hc;
  gchar *path = g_strdup_printf ("\\\\?\\pci#sim_hc%zu#3&11583659&0&a%zu#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}", n, n);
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

// A second call with the same key and name replaces the value.
MachineBuilder &
MachineBuilder::registry (const std::string &key, const std::string &name, const std::string &value)
{
  spec_.registry[key][name] = value;
  return *this;
}

MachineBuilder &
MachineBuilder::registry_list (const std::string &key, const std::string &name, std::vector<std::string> texts)
{
  spec_.registry_lists[key][name] = std::move (texts);
  return *this;
}

MachineBuilder &
MachineBuilder::registry_value (const std::string &key, const std::string &name, RegistryValue value)
{
  spec_.registry_values[key][name] = std::move (value);
  return *this;
}

std::vector<uint8_t>
build_configuration (uint8_t value, const std::vector<Interface> &interfaces)
{
  std::vector<uint8_t> c = {
    9, kUsbConfigurationDescriptorType, 0, 0, static_cast<uint8_t> (interfaces.size ()), value, 0, 0x80, 50
  };
  for (size_t i = 0; i < interfaces.size (); i++)
    {
      const Interface &f = interfaces[i];
      const uint8_t descriptor[9] = {
        9, kUsbInterfaceDescriptorType, static_cast<uint8_t> (i), 0, 1, f.triple[0], f.triple[1], f.triple[2], 0,
      };
      c.insert (c.end (), descriptor, descriptor + 9);
      /* Class-specific descriptors (type 0x24) of at most 255 bytes each;
       * the last one is never shorter than 3 (unless all of it is). */
      for (size_t left = f.extra_bytes; left > 0;)
        {
          size_t n = std::min<size_t> (left, 255);
          if (left - n > 0 && left - n < 3)
            n -= 3;
          c.push_back (static_cast<uint8_t> (n));
          if (n > 1)
            c.push_back (0x24);
          c.insert (c.end (), n > 2 ? n - 2 : 0, 0);
          left -= n;
        }
      const uint8_t endpoint[7] = { 7, 5, static_cast<uint8_t> (0x81 + (i % 15)), 2, 0x00, 0x02, 0 };
      c.insert (c.end (), endpoint, endpoint + 7);
    }
  le::write_u16 (c, 2, static_cast<uint16_t> (c.size () & 0xFFFF));
  return c;
}

std::vector<uint8_t>
multi_sz (const std::vector<std::string> &texts)
{
  std::vector<uint8_t> out;
  auto unit = [&out] (uint16_t u) {
    out.push_back (static_cast<uint8_t> (u & 0xFF));
    out.push_back (static_cast<uint8_t> (u >> 8));
  };
  for (const auto &text : texts)
    {
      for (uint16_t u : bytes::utf16_units (text))
        unit (u);
      unit (0);
    }
  unit (0);
  return out;
}

MachineBuilder &
MachineBuilder::account (Account account)
{
  spec_.accounts.push_back (std::move (account));
  return *this;
}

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

// Wraps a hub as a device that can sit in another hub's port. The Hub is held by shared_ptr, so
// copies of the Device refer to one Hub.
Device
make_hub_device (Hub hub, std::string driver_key)
{
  Device d;
  d.vendor_id = 0x05E3;
  d.product_id = 0x0608;
  d.device_class = { kUsbClassHub, 0, 0 };
  // Has to run before hub is moved from below. An empty argument falls back to the hub's own key.
  d.driver_key = driver_key.empty () ? hub.driver_key : std::move (driver_key);
  d.hub = std::make_shared<Hub> (std::move (hub));
  return d;
}

// Builds a layout of exactly the given number of records, cutting the last controller short. For
// 60, the first controller takes 57 and the second adds itself, one hub and one device. Zero gives
// no controllers.
MachineSpec
large_machine (unsigned nodes)
{
  /* Controllers with a root hub each, 7 hubs per root hub, 7 devices per
   * hub: 1 + 7 + 49 = 57 records per controller. */
  MachineSpec layout;
  layout.filter_driver = FilterDriver{};
  unsigned made = 0, instance = 1;
  for (unsigned c = 0; made < nodes; c++)
    {
      HostController hc;
      hc.interface_path = "\\\\?\\pci#sim_bench" + std::to_string (c) + "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
      // Controller and root hub take a driver key each but count as one record, so instance runs
      // ahead of made.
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
          // Attached after its ports are filled, since the hub is moved away here; the device
          // takes over the hub's driver key.
          hc.root_hub.ports[h] = make_hub_device (std::move (hub));
        }
      layout.host_controllers.push_back (std::move (hc));
    }
  return layout;
}

}  // namespace kux::sim
