/* The enumerator and the hub port walk on simulated machines built for each
 * case.  Every enumeration ends with nothing left open on the machine. */
#include "enumeration/kux-description-cache.h"
#include "enumeration/kux-device-enumerator.h"
#include "enumeration/kux-hub-port-walk.h"
#include "platform/kux-sim-machine.h"
#include "tests/support/kux-test-support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using kux::sim::Device;
using kux::sim::HostController;
using kux::sim::Hub;
using kux::sim::Machine;
using kux::sim::MachineBuilder;
using kux::test::CriticalsAllowed;
using kux::test::LogCapture;

namespace {

// Deleter that drops the list's references together with its links. unique_ptr does not call it
// for NULL, so an empty list costs nothing.
struct ListFree {
  void operator() (GList *list) const { kux_device_list_free (list); }
};
using DeviceList = std::unique_ptr<GList, ListFree>;

// Lends the record without taking a reference; it lives as long as the list that holds it. Past
// the end the result is NULL, so tests check the length before they read fields.
KuxDeviceInfo *
nth (GList *list, guint n)
{
  return static_cast<KuxDeviceInfo *> (g_list_nth_data (list, n));
}

// Keeps the list order, so a comparison also checks that ports are listed in the order they were
// walked. Hubs show up as 0.
std::vector<guint8>
ports_of (KuxDeviceInfo *hub)
{
  std::vector<guint8> ports;
  for (GList *l = hub->children; l != nullptr; l = l->next)
    ports.push_back (static_cast<KuxDeviceInfo *> (l->data)->port);
  return ports;
}

/* Descriptor requests for @port asking for @w_value. */
size_t
descriptor_requests (const Machine &machine, int port, guint16 w_value)
{
  size_t n = 0;
  // The request starts with a 4-byte port index and two setup bytes, so wValue sits at offsets 6
  // and 7, low byte first. Its high byte is the descriptor type and its low byte the index: 0x0302
  // is string 2, 0x0200 the first configuration. The size check comes first so that short inputs
  // are never indexed.
  for (const auto &request : machine.requests ())
    if (request.code == kux::sim::kIoctlUsbGetDescriptorFromNodeConnection && request.port == port
        && request.input.size () >= 8 && (request.input[6] | request.input[7] << 8) == w_value)
      n++;
  return n;
}

// Shorthand for a simulated device. Leaving out the key gives a device without a driver key, and
// leaving out the product gives one without a product string, so that its description has to come
// from elsewhere.
Device
device (uint16_t vendor_id, uint16_t product_id, std::string driver_key = {},
        std::optional<std::string> product = std::nullopt)
{
  return kux::sim::make_device (vendor_id, product_id, std::move (driver_key), std::move (product));
}

// A port mapped to nullopt is present but free. The port count is not set here; a test that needs
// ports beyond those in the map sets it on the result.
Hub
hub (std::string name, std::string driver_key, std::map<unsigned, std::optional<Device>> ports = {})
{
  Hub h;
  h.name = std::move (name);
  h.driver_key = std::move (driver_key);
  h.ports = std::move (ports);
  return h;
}

// The key of the root hub that walk() builds. Devices directly on that hub are expected to carry
// it as their param.
const std::string kRootKey = kux::sim::usb_driver_key (1);

class Enumeration : public ::testing::Test {
 protected:
  void SetUp () override { kux_hub_port_walk_forget_warnings (); }

  /* Installs @machine for the rest of the test and runs one enumeration. */
  DeviceList enumerate (const std::shared_ptr<Machine> &machine)
  {
    // A second enumeration of the same machine keeps the installation, so a test can compare two
    // walks of one machine.
    if (installed_machine_ != machine)
      {
        // The old installation has to end before the next one begins. Assigning the new object
        // straight away would construct it while the old one was still in place.
        installed_.reset ();
        installed_ = std::make_unique<kux::sim::ScopedInstall> (machine);
        installed_machine_ = machine;
      }
    KuxDeviceEnumerator *enumerator = kux_device_enumerator_new ();
    kux_device_enumerator_enumerate (enumerator);
    // Takes references of its own, so that the records outlive the enumerator released on the next
    // line.
    GList *copy = kux_device_list_copy (kux_device_enumerator_get_devices (enumerator));
    g_object_unref (enumerator);
    // Checked while the copied list is still alive, so records may not hold handles or keys open
    // either. Every test that enumerates gets this check for free.
    EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
    return DeviceList (copy);
  }

  /* One root hub carrying @ports; returns the root hub record. */
  KuxDeviceInfo *walk (std::map<unsigned, std::optional<Device>> ports, std::optional<unsigned> port_count = {})
  {
    Hub root = hub ("USB#ROOT_HUB20#1", kRootKey, std::move (ports));
    // Left unset by tests whose ports run from 1 without a gap; set where free ports follow the
    // last device or the count itself is under test.
    root.port_count = port_count;
    // Kept in the fixture so that the test can look at the requests the walk issued.
    machine_ = MachineBuilder ().root_hub (root).build ();
    list_ = enumerate (machine_);
    EXPECT_EQ (g_list_length (list_.get ()), 1u);
    // NULL when nothing was listed; callers assert on it before they go on.
    return list_ ? nth (list_.get (), 0) : nullptr;
  }

  std::shared_ptr<Machine> machine_;
  // A full reference and not just an address: were the old machine freed, a new one could be
  // placed at the same address and be taken for the installed one.
  std::shared_ptr<Machine> installed_machine_;
  std::unique_ptr<kux::sim::ScopedInstall> installed_;
  // Declared last and therefore destroyed first: the records go, then the installation ends, and
  // only then are the references to the machine dropped.
  DeviceList list_;
};

TEST_F (Enumeration, TreeOfRootHubHubAndDevices)
{
  Device keyboard = device (0x0A11, 0x0001, kux::sim::usb_driver_key (10), "Typist 3000");
  // A device class of 0 leaves the class to the interfaces, so the 3, 1, 1 expected further down
  // can only come from the interface triple set here.
  keyboard.device_class = { 0, 0, 0 };
  keyboard.interface_class = { 3, 1, 1 };
  keyboard.bcd_device = 0x0110;
  Hub inner = hub ("USB#VID_05E3&PID_0608#5&1&0&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
                   kux::sim::usb_driver_key (11), { { 1, device (0x0781, 0x5567, kux::sim::usb_driver_key (12)) } });
  // Only port 1 is in the map; the count of 2 adds a free second port on the inner hub.
  inner.port_count = 2;
  Device inner_hub = kux::sim::make_hub_device (inner, kux::sim::usb_driver_key (11));

  KuxDeviceInfo *root = walk ({ { 1, keyboard }, { 2, std::nullopt }, { 3, inner_hub } }, 3);
  ASSERT_NE (root, nullptr);

  EXPECT_STREQ (root->driver_key_name, kRootKey.c_str ());
  EXPECT_STREQ (root->param, "USB#ROOT_HUB20#1");
  EXPECT_STREQ (root->description, "RootHub#1");
  EXPECT_EQ (root->device_class, 9);
  EXPECT_EQ (root->port, 0);
  // Hub records keep connected FALSE and have no unique id, even though the hub itself is plainly
  // there.
  EXPECT_FALSE (root->connected);
  EXPECT_EQ (root->unique_id, nullptr);
  /* A hub record carries port 0 whatever port it sits on. */
  ASSERT_EQ (ports_of (root), (std::vector<guint8>{ 1, 2, 0 }));

  KuxDeviceInfo *kbd = nth (root->children, 0);
  EXPECT_STREQ (kbd->driver_key_name, kux::sim::usb_driver_key (10).c_str ());
  // What param holds depends on the record: a device or free port names the driver key of the hub
  // it hangs on, a hub carries its own name.
  EXPECT_STREQ (kbd->param, kRootKey.c_str ());
  EXPECT_STREQ (kbd->description, "Typist 3000");
  EXPECT_EQ (kbd->device_class, 3);
  EXPECT_EQ (kbd->device_subclass, 1);
  EXPECT_EQ (kbd->device_protocol, 1);
  EXPECT_EQ (kbd->vendor_id, 0x0A11);
  EXPECT_EQ (kbd->product_id, 0x0001);
  EXPECT_TRUE (kbd->connected);
  EXPECT_STREQ (kbd->unique_id, "USB\\VID_0a11&PID_0001&REV_0110");

  KuxDeviceInfo *free_port = nth (root->children, 1);
  // A free port still gets a record, with its number in the description and no key or id.
  EXPECT_EQ (free_port->driver_key_name, nullptr);
  EXPECT_STREQ (free_port->param, kRootKey.c_str ());
  EXPECT_STREQ (free_port->description, "Port2: Free");
  EXPECT_FALSE (free_port->connected);
  EXPECT_EQ (free_port->unique_id, nullptr);
  EXPECT_EQ (free_port->port, 2);

  KuxDeviceInfo *child_hub = nth (root->children, 2);
  EXPECT_STREQ (child_hub->driver_key_name, kux::sim::usb_driver_key (11).c_str ());
  // The inner hub's own name, not the root hub's key; its children in turn point at the inner
  // hub's driver key.
  EXPECT_STREQ (child_hub->param, inner.name.c_str ());
  EXPECT_EQ (child_hub->device_class, 9);
  EXPECT_EQ (child_hub->port, 0);
  EXPECT_EQ (child_hub->vendor_id, 0);
  EXPECT_FALSE (child_hub->connected);
  ASSERT_EQ (ports_of (child_hub), (std::vector<guint8>{ 1, 2 }));
  KuxDeviceInfo *stick = nth (child_hub->children, 0);
  EXPECT_STREQ (stick->param, kux::sim::usb_driver_key (11).c_str ());
  // The stick has no product string, so the name is the vendor table's entry for 0x0781.
  EXPECT_STREQ (stick->description, "SanDisk Corporation");
  EXPECT_STREQ (nth (child_hub->children, 1)->description, "Port2: Free");
}

TEST_F (Enumeration, ControllerReachedTwiceIsListedOnceInDiscoveryOrder)
{
  /* Each builder controller is reachable through its interface and as
   * \\.\HCD<n>. */
  auto machine = MachineBuilder ()
                     .root_hub (hub ("USB#ROOT_HUB20#1", kux::sim::usb_driver_key (1)))
                     .root_hub (hub ("USB#ROOT_HUB20#2", kux::sim::usb_driver_key (2)))
                     .build ();
  DeviceList list = enumerate (machine);
  // Two controllers with two paths each give four finds, yet only two records may remain.
  ASSERT_EQ (g_list_length (list.get ()), 2u);
  EXPECT_STREQ (nth (list.get (), 0)->driver_key_name, kux::sim::usb_driver_key (1).c_str ());
  EXPECT_STREQ (nth (list.get (), 0)->description, "RootHub#1");
  EXPECT_STREQ (nth (list.get (), 1)->driver_key_name, kux::sim::usb_driver_key (2).c_str ());
  // The number in the text counts listed root hubs, so a controller found a second time must not
  // use one up.
  EXPECT_STREQ (nth (list.get (), 1)->description, "RootHub#2");
  /* The duplicate is caught before its root hub is walked again. */
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUsbGetNodeConnectionInformationEx), 0u);
}

TEST_F (Enumeration, LegacyOnlyControllerComesAfterInterfaces)
{
  HostController legacy;
  // The controller has no interface path, so it can be found only under its numbered name.
  legacy.legacy_index = 7;
  legacy.driver_key = "{36fc9e60-c465-11cf-8056-444553540000}\\9000";
  legacy.root_hub = hub ("USB#ROOT_HUB#9", kux::sim::usb_driver_key (9));
  // The legacy controller is added first and still has to come out second: interfaces are gone
  // through before the numbered names, whatever order the machine was built in.
  auto machine = MachineBuilder ().controller (legacy).root_hub (hub ("USB#ROOT_HUB20#1", kRootKey)).build ();
  DeviceList list = enumerate (machine);
  ASSERT_EQ (g_list_length (list.get ()), 2u);
  EXPECT_STREQ (nth (list.get (), 0)->driver_key_name, kRootKey.c_str ());
  EXPECT_STREQ (nth (list.get (), 1)->driver_key_name, kux::sim::usb_driver_key (9).c_str ());
  EXPECT_STREQ (nth (list.get (), 1)->description, "RootHub#2");
}

TEST_F (Enumeration, VirtualHubStubIsSkippedInAnyCase)
{
  // The same name in three spellings, which only a comparison that ignores case can all catch.
  for (const char *stub : { "VHubStub", "vhubstub", "VHUBSTUB" })
    {
      SCOPED_TRACE (stub);
      auto machine = MachineBuilder ()
                         .root_hub (hub (stub, kux::sim::usb_driver_key (3)))
                         .root_hub (hub ("USB#ROOT_HUB20#1", kRootKey))
                         .build ();
      DeviceList list = enumerate (machine);
      ASSERT_EQ (g_list_length (list.get ()), 1u);
      EXPECT_STREQ (nth (list.get (), 0)->driver_key_name, kRootKey.c_str ());
      // The skipped hub comes first in the machine, so this also shows that it takes no number:
      // the next hub is RootHub#1 and not #2.
      EXPECT_STREQ (nth (list.get (), 0)->description, "RootHub#1");
    }
}

TEST_F (Enumeration, FourPartNameFallsBackToHubInterfaces)
{
  // Split at the # signs the name has four parts, the last being the interface class.
  Hub modern = hub ("USB#ROOT_HUB30#4&2f3c1a&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", kux::sim::usb_driver_key (4),
                    { { 1, device (0x046D, 0xC077, kux::sim::usb_driver_key (5)) } });
  // Without a registry entry the driver key cannot be read from there and has to be found through
  // the hub's device interface.
  modern.registry = false;
  auto machine = MachineBuilder ().root_hub (hub ("USB#ROOT_HUB20#1", kRootKey)).root_hub (modern).build ();
  DeviceList list = enumerate (machine);
  ASSERT_EQ (g_list_length (list.get ()), 2u);
  KuxDeviceInfo *root = nth (list.get (), 1);
  EXPECT_STREQ (root->driver_key_name, kux::sim::usb_driver_key (4).c_str ());
  EXPECT_STREQ (root->param, modern.name.c_str ());
  ASSERT_EQ (g_list_length (root->children), 1u);
  // The key found by the fallback has to reach the children too, as their param is taken from the
  // hub that carries them.
  EXPECT_STREQ (nth (root->children, 0)->param, kux::sim::usb_driver_key (4).c_str ());
}

TEST_F (Enumeration, UnresolvableRootHubDriverKeyIsSkipped)
{
  /* No registry entry and no controller driver key: nothing to search by. */
  HostController bare;
  // The controller can be opened through this path but is given no driver key, which rules out the
  // search that would start from it.
  bare.interface_path = "\\\\?\\pci#sim_bare#1#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
  bare.root_hub = hub ("USB#ROOT_HUB20#7", kux::sim::usb_driver_key (7));
  bare.root_hub.registry = false;
  auto machine = MachineBuilder ().controller (bare).root_hub (hub ("USB#ROOT_HUB20#1", kRootKey)).build ();
  DeviceList list = enumerate (machine);
  ASSERT_EQ (g_list_length (list.get ()), 1u);
  EXPECT_STREQ (nth (list.get (), 0)->driver_key_name, kRootKey.c_str ());
  // Dropping the unresolvable hub must neither end the enumeration nor use up a number.
  EXPECT_STREQ (nth (list.get (), 0)->description, "RootHub#1");
}

TEST_F (Enumeration, NoControllersGivesAnEmptyList)
{
  auto machine = MachineBuilder ().build ();
  DeviceList list = enumerate (machine);
  // An empty result is NULL, the same as the list of an enumerator that has not run yet, checked
  // below. Callers cannot tell the two apart.
  EXPECT_EQ (list.get (), nullptr);

  g_autoptr (KuxDeviceEnumerator) fresh = kux_device_enumerator_new ();
  EXPECT_EQ (kux_device_enumerator_get_devices (fresh), nullptr);
}

TEST_F (Enumeration, FailedSystemCallsReleaseEverything)
{
  /* Each failure drops only what it concerns; enumerate() checks that
   * nothing stays open. */
  const char *calls[] = { "SetupDiGetClassDevsA",
                          "SetupDiGetDeviceInterfaceDetailA",
                          "CreateFileA",
                          "RegOpenKeyExA",
                          "RegQueryValueExA",
                          "CM_Locate_DevNodeA",
                          "CM_Get_DevNode_Registry_PropertyA",
                          "CM_Get_DevNode_Registry_PropertyW",
                          "SetupDiGetDeviceRegistryPropertyA" };
  for (const char *call : calls)
    {
      SCOPED_TRACE (call);
      // One hub with a three-part name and one with a four-part name, so that more than one way of
      // resolving a root hub is in play while the calls fail.
      Hub modern = hub ("USB#ROOT_HUB30#4&1&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", kux::sim::usb_driver_key (4),
                        { { 1, device (0x0A12, 1, kux::sim::usb_driver_key (6)) } });
      auto machine = MachineBuilder ().root_hub (hub ("USB#ROOT_HUB20#1", kRootKey)).root_hub (modern).build ();
      machine->fail_call (call, ERROR_GEN_FAILURE, 0);
      DeviceList list = enumerate (machine);
      // Only an upper bound, because how many hubs survive depends on the call that fails. More
      // than two would mean that a failure let one be listed twice.
      EXPECT_LE (g_list_length (list.get ()), 2u);
    }
}

TEST_F (Enumeration, RequestFailuresReleaseEverything)
{
  const DWORD codes[] = { kux::sim::kIoctlUsbGetRootHubName,
                          kux::sim::kIoctlGetHcdDriverKeyName,
                          kux::sim::kIoctlUsbGetNodeConnectionInformationEx,
                          kux::sim::kIoctlUsbGetNodeConnectionInformation,
                          kux::sim::kIoctlUsbGetDescriptorFromNodeConnection,
                          kux::sim::kIoctlUsbGetNodeConnectionName,
                          kux::sim::kIoctlUsbGetNodeConnectionDriverKeyName };
  for (DWORD code : codes)
    {
      SCOPED_TRACE (code);
      // A hub below the root hub and devices with and without a driver key, so that the walk has
      // reason to ask for names, keys and descriptors.
      Hub inner = hub ("USB#HUB#2", kux::sim::usb_driver_key (21), { { 1, device (0x0A13, 1, {}, "Thing") } });
      auto machine = MachineBuilder ()
                         .root_hub (hub ("USB#ROOT_HUB20#1", kRootKey,
                                         { { 1, kux::sim::make_hub_device (inner, kux::sim::usb_driver_key (21)) },
                                           { 2, device (0x0A13, 2, kux::sim::usb_driver_key (22), "Other") } }))
                         .build ();
      // Every request with this code fails, not just the first, so fallbacks and later ports meet
      // the failure as well.
      machine->fail_always (code, ERROR_GEN_FAILURE);
      // The list is dropped at once; the check that matters is the one for open resources inside
      // enumerate().
      enumerate (machine);
    }
}

TEST_F (Enumeration, HubPortCountsZeroAndTwoHundredFiftyFive)
{
  // A hub without ports is still listed, with no children, and no port may be asked about.
  KuxDeviceInfo *empty = walk ({}, 0);
  ASSERT_NE (empty, nullptr);
  EXPECT_EQ (empty->children, nullptr);
  EXPECT_EQ (machine_->count_requests (kux::sim::kIoctlUsbGetNodeConnectionInformationEx), 0u);

  // The largest count a byte can hold. A port counter of 8 bits compared with <= 255 would wrap
  // from 255 to 0 and never end. This walk also frees the record that empty points to.
  KuxDeviceInfo *wide = walk ({ { 255, device (0x0A14, 1, kux::sim::usb_driver_key (30)) } }, 255);
  ASSERT_NE (wide, nullptr);
  ASSERT_EQ (g_list_length (wide->children), 255u);
  EXPECT_EQ (machine_->count_requests (kux::sim::kIoctlUsbGetNodeConnectionInformationEx), 255u);
  // Counts the requests port by port: the total of 255 above would also fit one port asked twice
  // and another left out.
  for (int port = 1; port <= 255; port++)
    ASSERT_EQ (machine_->count_requests (kux::sim::kIoctlUsbGetNodeConnectionInformationEx, port), 1u) << port;
  // USB ports are numbered from 1, so a request for port 0 would betray a wrong start or a wrapped
  // counter.
  EXPECT_EQ (machine_->count_requests (kux::sim::kIoctlUsbGetNodeConnectionInformationEx, 0), 0u);
  EXPECT_EQ (nth (wide->children, 0)->port, 1);
  // List positions start at 0 and ports at 1, so position 253 holds port 254.
  EXPECT_STREQ (nth (wide->children, 253)->description, "Port254: Free");
  KuxDeviceInfo *last = nth (wide->children, 254);
  EXPECT_EQ (last->port, 255);
  EXPECT_TRUE (last->connected);
}

TEST_F (Enumeration, OlderPortRequestAnsweringAlone)
{
  Device old = device (0x0781, 0x5151, kux::sim::usb_driver_key (31));
  // The newer request goes unanswered for this device, so all fields below have to come from the
  // older one.
  old.answers_information_ex = false;
  old.device_class = { 8, 6, 80 };
  old.bcd_device = 0x0100;
  KuxDeviceInfo *root = walk ({ { 1, old } });
  ASSERT_NE (root, nullptr);
  ASSERT_EQ (g_list_length (root->children), 1u);
  KuxDeviceInfo *child = nth (root->children, 0);
  EXPECT_TRUE (child->connected);
  EXPECT_EQ (child->vendor_id, 0x0781);
  EXPECT_EQ (child->product_id, 0x5151);
  EXPECT_EQ (child->device_class, 8);
  EXPECT_EQ (child->device_subclass, 6);
  EXPECT_EQ (child->device_protocol, 80);
  EXPECT_STREQ (child->driver_key_name, kux::sim::usb_driver_key (31).c_str ());
  EXPECT_STREQ (child->unique_id, "USB\\VID_0781&PID_5151&REV_0100");
  // The fallback is asked exactly once for the port.
  EXPECT_EQ (machine_->count_requests (kux::sim::kIoctlUsbGetNodeConnectionInformation, 1), 1u);
}

TEST_F (Enumeration, PortsThatYieldNothingLeaveNoGap)
{
  // Both forms of the port request fail, so nothing at all is known about port 2, not even whether
  // it is free.
  Device silent = device (0x0A15, 1, kux::sim::usb_driver_key (40));
  silent.faults.push_back ({ .code = kux::sim::kIoctlUsbGetNodeConnectionInformationEx, .always = true });
  silent.faults.push_back ({ .code = kux::sim::kIoctlUsbGetNodeConnectionInformation, .always = true });
  Device nameless_hub = kux::sim::make_hub_device (hub ("USB#HUB#3", kux::sim::usb_driver_key (41)),
                                                   kux::sim::usb_driver_key (41));
  // The port reports a hub, but its name cannot be read, and without the name the hub cannot be
  // opened.
  nameless_hub.faults.push_back ({ .code = kux::sim::kIoctlUsbGetNodeConnectionName, .always = true });

  KuxDeviceInfo *root = walk ({ { 1, device (0x0A15, 2, kux::sim::usb_driver_key (42)) },
                                { 2, silent },
                                { 3, nameless_hub },
                                { 4, device (0x0A15, 3, kux::sim::usb_driver_key (43)) } });
  ASSERT_NE (root, nullptr);
  // Neither port leaves a placeholder. A hub record for port 3 would have shown up here as 0.
  EXPECT_EQ (ports_of (root), (std::vector<guint8>{ 1, 4 }));
}

TEST_F (Enumeration, HubWithoutDriverKey)
{
  // The hub has a name but no driver key. The name is enough to open it, so its port must still be
  // walked.
  Hub inner = hub ("USB#HUB#4", "", { { 1, device (0x0A16, 1, kux::sim::usb_driver_key (51)) } });
  KuxDeviceInfo *root = walk ({ { 1, kux::sim::make_hub_device (inner, "") } });
  ASSERT_NE (root, nullptr);
  ASSERT_EQ (g_list_length (root->children), 1u);
  KuxDeviceInfo *child_hub = nth (root->children, 0);
  // The record is kept with a NULL key instead of being dropped.
  EXPECT_EQ (child_hub->driver_key_name, nullptr);
  EXPECT_EQ (child_hub->device_class, 9);
  EXPECT_STREQ (child_hub->param, "USB#HUB#4");
  ASSERT_EQ (g_list_length (child_hub->children), 1u);
  // The child's param is the key of its hub, so it is NULL here, while the child's own key is
  // unaffected.
  EXPECT_EQ (nth (child_hub->children, 0)->param, nullptr);
  EXPECT_STREQ (nth (child_hub->children, 0)->driver_key_name, kux::sim::usb_driver_key (51).c_str ());
}

TEST_F (Enumeration, DescriptionOrderAndCache)
{
  Device unknown_vendor = device (0xFFF1, 0x0001, kux::sim::usb_driver_key (61));
  unknown_vendor.description = "Widget Controller";
  Device own_node = device (0xFFF2, 0x0001, kux::sim::usb_driver_key (62));
  own_node.description = "Telvor USB Sharing Device";
  Device blank_node = device (0xFFF4, 0x0001, kux::sim::usb_driver_key (64));
  /* A localised description: letters of the code page and one beyond it. */
  Device localised = device (0xFFF5, 0x0001, kux::sim::usb_driver_key (66));
  localised.description = "P\u00e9riph\u00e9rique d\u2019entr\u00e9e USB \u2713";
  std::map<unsigned, std::optional<Device>> ports = {
    { 1, device (0x8086, 0x0001, kux::sim::usb_driver_key (60), "Keyboard") },
    { 2, device (0x046D, 0x0A01, kux::sim::usb_driver_key (65)) },
    { 3, unknown_vendor },
    { 4, own_node },
    { 5, device (0x0000, 0x0B05) },
    { 6, device (0xFFF3, 0x0001) },
    { 7, blank_node },
    { 8, localised },
  };

  LogCapture log;
  KuxDeviceInfo *root = walk (ports);
  ASSERT_NE (root, nullptr);
  ASSERT_EQ (g_list_length (root->children), 8u);
  const char *expected[] = { "Keyboard",
                             "Logitech Inc.",
                             "Widget Controller",
                             nullptr,
                             "Unknown device",
                             "Unknown device",
                             nullptr,
                             "P\u00e9riph\u00e9rique d\u2019entr\u00e9e USB \u2713" };
  for (guint i = 0; i < 8; i++)
    EXPECT_STREQ (nth (root->children, i)->description, expected[i]) << "port " << i + 1;

  EXPECT_EQ (log.count ("Cached description 'Keyboard' with id -2138701823"), 1u);
  auto cached = log.find ("Cached description 'Keyboard' with id -2138701823");
  ASSERT_EQ (cached.size (), 1u);
  EXPECT_EQ (cached[0].level, G_LOG_LEVEL_DEBUG);
  EXPECT_EQ (cached[0].function, "enumerate_hub_ports");
  g_autofree gchar *keyboard = kux_description_cache_lookup (0x80860001u);
  EXPECT_STREQ (keyboard, "Keyboard");
  /* Vendor names and node descriptions never go into the cache. */
  EXPECT_EQ (kux_description_cache_lookup (0x046D0A01u), nullptr);
  EXPECT_EQ (kux_description_cache_lookup (0xFFF10001u), nullptr);
  /* Node texts go into a table of their own, for the shared devices'
   * status texts; our own filter driver's text does not. */
  g_autofree gchar *widget = kux_description_cache_lookup_node_text (0xFFF10001u);
  EXPECT_STREQ (widget, "Widget Controller");
  g_autofree gchar *own = kux_description_cache_lookup_node_text (0xFFF20001u);
  EXPECT_EQ (own, nullptr);

  for (const char *warning : { "Add the vendor ID to the list: 65521", "Add the vendor ID to the list: 65522",
                               "Add the vendor ID to the list: 65523", "Add the vendor ID to the list: 65525" })
    {
      auto found = log.find (warning);
      ASSERT_EQ (found.size (), 1u) << warning;
      EXPECT_EQ (found[0].level, G_LOG_LEVEL_WARNING);
      EXPECT_EQ (found[0].function, "enumerate_hub_ports");
    }
  EXPECT_EQ (log.count_containing ("Add the vendor ID"), 5u); /* 0xFFF4 too */

  /* The next walk takes the name from the cache: no product string request. */
  machine_->clear_requests ();
  log.clear ();
  list_ = enumerate (machine_);
  root = nth (list_.get (), 0);
  EXPECT_STREQ (nth (root->children, 0)->description, "Keyboard");
  EXPECT_EQ (descriptor_requests (*machine_, 1, 0x0302), 0u);
  EXPECT_EQ (log.count_containing ("Cached description"), 0u);
  /* A vendor the table lacks is named once, not at every walk. */
  EXPECT_EQ (log.count_containing ("Add the vendor ID"), 0u);
  kux_hub_port_walk_forget_warnings ();
  list_ = enumerate (machine_);
  EXPECT_EQ (log.count ("Add the vendor ID to the list: 65521"), 1u);
}

TEST_F (Enumeration, CachedTextWinsForTheSameIds)
{
  /* Same vendor and product, different product strings: the first one read
   * names both. */
  KuxDeviceInfo *root = walk ({ { 1, device (0x0A17, 0x0001, kux::sim::usb_driver_key (70), "First Name") },
                                { 2, device (0x0A17, 0x0001, kux::sim::usb_driver_key (71), "Second Name") } });
  ASSERT_NE (root, nullptr);
  EXPECT_STREQ (nth (root->children, 0)->description, "First Name");
  // Port 1 is walked first and puts its text into the cache under vendor and product; port 2 has
  // the same pair and finds it there. The text names the pair and not the single device.
  EXPECT_STREQ (nth (root->children, 1)->description, "First Name");
  EXPECT_EQ (descriptor_requests (*machine_, 2, 0x0302), 0u);
}

TEST_F (Enumeration, UniqueIdsInLowerCaseHex)
{
  // Builds the same device with a different serial each time, so the ids expected below differ
  // only in what the serial adds.
  auto ftdi = [] (std::optional<std::string> serial) {
    Device d = device (0x0403, 0x00AB, kux::sim::usb_driver_key (80));
    d.bcd_device = 0x0200;
    d.serial = std::move (serial);
    return d;
  };
  Device unreadable = ftdi ("A1B2");
  // String 3 is the serial. A length of 3 is odd and leaves half a UTF-16 unit, so the descriptor
  // is refused.
  unreadable.raw_strings[3] = { 3, 3, 'A' };
  Device failing = ftdi ("A1B2");
  // No descriptor can be read on this port, while the port request itself still answers with the
  // vendor, product and revision.
  failing.faults.push_back ({ .code = kux::sim::kIoctlUsbGetDescriptorFromNodeConnection, .always = true });

  KuxDeviceInfo *root = walk ({ { 1, ftdi (std::nullopt) }, { 2, ftdi ("A1B2") }, { 3, unreadable }, { 4, failing } });
  ASSERT_NE (root, nullptr);
  ASSERT_EQ (g_list_length (root->children), 4u);
  // Each number has four digits, padded with zeros and in lower case: 0x00AB becomes 00ab. The
  // words around them stay in upper case.
  EXPECT_STREQ (nth (root->children, 0)->unique_id, "USB\\VID_0403&PID_00ab&REV_0200");
  // The serial is appended as the device gives it; the lower case applies to the hex numbers only.
  EXPECT_STREQ (nth (root->children, 1)->unique_id, "USB\\VID_0403&PID_00ab&REV_0200\\A1B2");
  // A serial that cannot be read costs only the suffix. The id itself must not be lost.
  EXPECT_STREQ (nth (root->children, 2)->unique_id, "USB\\VID_0403&PID_00ab&REV_0200");
  EXPECT_STREQ (nth (root->children, 3)->unique_id, "USB\\VID_0403&PID_00ab&REV_0200");
  EXPECT_STREQ (nth (root->children, 0)->description, "Future Technology Devices International Limited");
  // The device names no serial, so asking for string 3 would be a wasted request.
  EXPECT_EQ (descriptor_requests (*machine_, 1, 0x0303), 0u);
}

// A string descriptor as raw bytes and the description it has to lead to. A refused one shows as
// the vendor name, since all these devices use a vendor that is in the table.
struct StringCase {
  const char *name;
  std::vector<uint8_t> data; /* what the device returns for the product string */
  const char *expected;      /* the description; "Logitech Inc." when refused */
};

TEST_F (Enumeration, MalformedStringDescriptors)
{
  // Byte 0 is the length of the whole descriptor, byte 1 the type, 3 for strings, and UTF-16 units
  // follow, low byte first. { 6, 3, 'O', 0, 'K', 0 } is 2 + 2 * 2 bytes long and reads "OK". The
  // length has to equal the reply exactly, be even and be at least 2.
  const StringCase cases[] = {
    { "valid", { 6, 3, 'O', 0, 'K', 0 }, "OK" },
    { "stops at a NUL unit", { 6, 3, 'A', 0, 0, 0 }, "A" },
    { "empty text is a result", { 2, 3 }, "" },
    { "odd bLength", { 3, 3, 'A' }, "Logitech Inc." },
    { "bLength beyond the reply", { 10, 3, 'A', 0 }, "Logitech Inc." },
    { "bLength short of the reply", { 2, 3, 'A', 0 }, "Logitech Inc." },
    { "zero bLength", { 0, 3 }, "Logitech Inc." },
    { "one byte", { 2 }, "Logitech Inc." },
    { "nothing", {}, "Logitech Inc." },
    { "wrong type", { 4, 2, 'A', 0 }, "Logitech Inc." },
    { "unpaired surrogate", { 4, 3, 0x00, 0xD8 }, "Logitech Inc." },
  };
  std::map<unsigned, std::optional<Device>> ports;
  unsigned port = 1;
  for (const auto &c : cases)
    {
      // Each case gets a product id of its own, 0x0B11 for the first, because the cache would
      // otherwise answer later cases with the text of an earlier one.
      Device d = device (0x046D, static_cast<uint16_t> (0x0B10 + port), kux::sim::usb_driver_key (90 + port),
                         "ignored");
      // The raw bytes take the place of string 2, so the product text given above is not what the
      // device returns.
      d.raw_strings[2] = c.data;
      ports[port++] = d;
    }
  KuxDeviceInfo *root = walk (ports);
  ASSERT_NE (root, nullptr);
  ASSERT_EQ (g_list_length (root->children), G_N_ELEMENTS (cases));
  for (guint i = 0; i < G_N_ELEMENTS (cases); i++)
    {
      SCOPED_TRACE (cases[i].name);
      EXPECT_STREQ (nth (root->children, i)->description, cases[i].expected);
      // The ports started at 1 and i starts at 0, hence the extra 1.
      g_autofree gchar *cached = kux_description_cache_lookup (0x046D0000u | (0x0B10 + i + 1));
      // Refused strings must leave the cache empty, whereas the empty text counts as read and is
      // stored. EXPECT_STREQ keeps "" and NULL apart.
      if (g_strcmp0 (cases[i].expected, "Logitech Inc.") == 0)
        EXPECT_EQ (cached, nullptr);
      else
        EXPECT_STREQ (cached, cases[i].expected);
    }
}

// A configuration descriptor as raw bytes and the class, subclass and protocol the record must
// show; three zeros mean that nothing was taken from it.
struct ConfigCase {
  const char *name;
  std::vector<uint8_t> data; /* configuration descriptor the device returns */
  std::array<guint8, 3> expected;
};

// Puts a 9-byte configuration header before the given descriptors. The total length is written low
// byte first and total_adjust makes it wrong on purpose: with one interface the reply has 18
// bytes, and adjustments of 2 and -1 make it claim 20 and 17.
std::vector<uint8_t>
configuration (std::vector<uint8_t> rest, uint8_t num_interfaces = 1, int total_adjust = 0)
{
  size_t total = 9 + rest.size () + total_adjust;
  std::vector<uint8_t> data (9 + rest.size ());
  const uint8_t header[9] = {
    9, 2, static_cast<uint8_t> (total & 0xff), static_cast<uint8_t> (total >> 8), num_interfaces, 1, 0, 0x80, 50
  };
  std::copy (std::begin (header), std::end (header), data.begin ());
  std::copy (rest.begin (), rest.end (), data.begin () + 9);
  return data;
}

// An interface descriptor: length 9, type 4, and at offsets 5 to 7 the triple 3, 1, 2. Its
// protocol differs from its subclass so that swapped fields would be noticed.
const std::vector<uint8_t> kInterface = { 9, 4, 0, 0, 1, 3, 1, 2, 0 };

std::vector<uint8_t>
concat (std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
  std::vector<uint8_t> joined (a.size () + b.size ());
  // The inner copy returns the position just after a, where the outer one goes on with b; joined
  // must have its full size beforehand.
  std::copy (b.begin (), b.end (), std::copy (a.begin (), a.end (), joined.begin ()));
  return joined;
}

TEST_F (Enumeration, ClassFromFirstInterfaceAndMalformedConfigurations)
{
  // The malformed cases cover the ways a walk over descriptors can go wrong: a total that does not
  // match the reply, a length of 0 that would never advance, a length of 12 with only 9 bytes
  // left, and an interface of 7 bytes that ends before its protocol.
  const ConfigCase cases[] = {
    { "interface right after the configuration", configuration (kInterface), { 3, 1, 2 } },
    { "interface after a class descriptor", configuration (concat ({ 4, 0x24, 1, 2 }, kInterface)), { 3, 1, 2 } },
    { "only the first interface counts",
      configuration (concat (kInterface, { 9, 4, 1, 0, 1, 8, 6, 80, 0 }), 2),
      { 3, 1, 2 } },
    { "wTotalLength above the reply", configuration (kInterface, 1, 2), { 0, 0, 0 } },
    { "wTotalLength below the reply", configuration (kInterface, 1, -1), { 0, 0, 0 } },
    { "no interfaces", configuration (kInterface, 0), { 0, 0, 0 } },
    { "zero-length descriptor before the interface",
      configuration (concat ({ 0, 0x24, 0, 0 }, kInterface)),
      { 0, 0, 0 } },
    { "descriptor running past the end", configuration ({ 12, 4, 0, 0, 1, 3, 1, 2, 0 }), { 0, 0, 0 } },
    { "short interface descriptor", configuration ({ 7, 4, 0, 0, 1, 3, 1 }), { 0, 0, 0 } },
    { "truncated", { 9, 2 }, { 0, 0, 0 } },
    { "empty", {}, { 0, 0, 0 } },
  };
  std::map<unsigned, std::optional<Device>> ports;
  unsigned port = 1;
  for (const auto &c : cases)
    {
      // No device class is set, so each record's class depends entirely on the configuration given
      // on the next line.
      Device d = device (0x0A18, static_cast<uint16_t> (port), kux::sim::usb_driver_key (110 + port));
      d.raw_configuration = c.data;
      ports[port++] = d;
    }
  /* A class set in the device descriptor is kept without asking. */
  Device classed = device (0x0A18, 0x0100, kux::sim::usb_driver_key (130));
  classed.device_class = { 0xE0, 1, 1 };
  // Remembered because the port number is needed again, both for the record and for the count of
  // requests.
  const unsigned classed_port = port;
  ports[classed_port] = classed;

  KuxDeviceInfo *root = walk (ports);
  ASSERT_NE (root, nullptr);
  ASSERT_EQ (g_list_length (root->children), G_N_ELEMENTS (cases) + 1);
  for (guint i = 0; i < G_N_ELEMENTS (cases); i++)
    {
      SCOPED_TRACE (cases[i].name);
      KuxDeviceInfo *child = nth (root->children, i);
      EXPECT_EQ (child->device_class, cases[i].expected[0]);
      EXPECT_EQ (child->device_subclass, cases[i].expected[1]);
      EXPECT_EQ (child->device_protocol, cases[i].expected[2]);
    }
  // Every port before this one holds a device that yields a record, so port n is at position n -
  // 1.
  KuxDeviceInfo *kept = nth (root->children, classed_port - 1);
  EXPECT_EQ (kept->device_class, 0xE0);
  // 0x0200 asks for the configuration; a class that is already known makes it needless.
  EXPECT_EQ (descriptor_requests (*machine_, static_cast<int> (classed_port), 0x0200), 0u);
}

/* Interface triples: every interface of a device classed by its interfaces;
 * for a device with its own class only while every device's interfaces are
 * read (a policy names classes), and then the class stays its own. */
TEST_F (Enumeration, InterfaceClassTriples)
{
  const std::vector<uint8_t> storage = { 9, 4, 1, 0, 2, 8, 6, 80, 0 };
  // Claims 12 bytes with only 9 left: it starts at 9 + 9 + 9 = 27 of 36, and 27 + 12 is 39.
  const std::vector<uint8_t> broken = { 12, 4, 2, 0, 1, 7, 1, 1, 0 };
  Device composite = device (0x0A20, 1, kux::sim::usb_driver_key (150));
  composite.raw_configuration = configuration (concat (concat (kInterface, storage), broken), 3);
  Device classed = device (0x0A20, 2, kux::sim::usb_driver_key (151));
  // A class of its own, other than 0, so its interfaces matter only when every device's interfaces
  // are read.
  classed.device_class = { 0xEF, 2, 1 };
  classed.raw_configuration = configuration (concat (kInterface, storage), 2);
  std::map<unsigned, std::optional<Device>> ports = { { 1, composite }, { 2, classed } };
  using Triples = std::vector<std::array<guint8, 3>>;
  // The record keeps the triples in one flat array, three bytes per interface: interface 1 lies at
  // 3, 4 and 5.
  auto triples = [] (KuxDeviceInfo *d) {
    Triples t;
    for (guint i = 0; i < d->n_interfaces; i++)
      t.push_back ({ d->interface_classes[3 * i], d->interface_classes[3 * i + 1], d->interface_classes[3 * i + 2] });
    return t;
  };

  for (bool read_all : { false, true })
    {
      SCOPED_TRACE (read_all);
      kux_hub_port_walk_set_read_interfaces (read_all);
      KuxDeviceInfo *root = walk (ports);
      // The setting belongs to the module and not to one enumerator. It is switched back before
      // the first assertion, since a failed ASSERT leaves the test at once and later tests would
      // inherit it.
      kux_hub_port_walk_set_read_interfaces (FALSE);
      ASSERT_NE (root, nullptr);
      KuxDeviceInfo *first = nth (root->children, 0);
      KuxDeviceInfo *second = nth (root->children, 1);
      /* The descriptor running past the end ends the walk after two. */
      EXPECT_EQ (triples (first), (Triples{ { 3, 1, 2 }, { 8, 6, 80 } }));
      // The device class comes from the first triple, and the ones after it do not change it.
      EXPECT_EQ (first->device_class, 3);
      EXPECT_EQ (triples (second), read_all ? (Triples{ { 3, 1, 2 }, { 8, 6, 80 } }) : Triples{});
      EXPECT_EQ (second->device_class, 0xEF);
      // Switched off, the descriptor is not even requested for a device with its own class;
      // switched on, exactly once.
      EXPECT_EQ (descriptor_requests (*machine_, 2, 0x0200), read_all ? 1u : 0u);
    }
}

/* While a policy names classes, every configuration is read whole for its
 * interfaces: a second request of its wTotalLength when the first (1012
 * bytes) was short, each configuration the device descriptor counts, and a
 * mark on the record when one cannot be read whole.  The class the tree
 * shows stays what the first request gave. */
TEST_F (Enumeration, EveryConfigurationIsReadWholeForAPolicy)
{
  using kux::sim::Interface;
  using Triples = std::vector<std::array<guint8, 3>>;
  /* 1041 bytes: the storage interface lies past what the first request
   * returns. */
  const auto long_configuration = kux::sim::build_configuration (
      1, { Interface{ { 3, 1, 1 }, 1000 }, Interface{ { 8, 6, 80 }, 0 } });
  ASSERT_EQ (long_configuration.size (), 1041u);
  const auto keyboard = kux::sim::build_configuration (1, { Interface{ { 3, 1, 1 }, 0 } });
  const auto storage = kux::sim::build_configuration (2, { Interface{ { 8, 6, 80 }, 0 } });

  struct Case {
    const char *name;
    std::array<uint8_t, 3> device_class;
    std::vector<std::vector<uint8_t>> configurations;
    bool first_request_fails;
    Triples triples;      /* with every configuration read */
    bool incomplete;      /* the same */
    Triples tree_triples; /* without: only an unclassed device's configuration 0 */
    std::array<guint8, 3> tree_class;
    size_t requests; /* configuration requests with every configuration read */
  };
  const Case cases[] = {
    { "a long configuration", {}, { long_configuration }, false, { { 3, 1, 1 }, { 8, 6, 80 } }, false, {}, {}, 2 },
    { "storage in the second configuration",
      { 0xEF, 2, 1 },
      { keyboard, storage },
      false,
      { { 3, 1, 1 }, { 8, 6, 80 } },
      false,
      {},
      { 0xEF, 2, 1 },
      2 },
    { "an unclassed device with two",
      {},
      { keyboard, storage },
      false,
      { { 3, 1, 1 }, { 8, 6, 80 } },
      false,
      { { 3, 1, 1 } },
      { 3, 1, 1 },
      2 },
    { "a second configuration that does not hold",
      { 0xEF, 2, 1 },
      { keyboard, configuration (kInterface, 1, 2) },
      false,
      { { 3, 1, 1 } },
      true,
      {},
      { 0xEF, 2, 1 },
      3 },
    { "a first request that fails", { 0xEF, 2, 1 }, { keyboard }, true, {}, true, {}, { 0xEF, 2, 1 }, 1 },
  };
  std::map<unsigned, std::optional<Device>> ports;
  for (unsigned i = 0; i < G_N_ELEMENTS (cases); i++)
    {
      Device d = device (0x0A30, static_cast<uint16_t> (i + 1), kux::sim::usb_driver_key (160 + i));
      d.device_class = cases[i].device_class;
      d.configurations = cases[i].configurations;
      if (cases[i].first_request_fails)
        d.faults.push_back ({ kux::sim::kIoctlUsbGetDescriptorFromNodeConnection, ERROR_GEN_FAILURE, true, false });
      ports[i + 1] = d;
    }
  auto triples = [] (KuxDeviceInfo *d) {
    Triples t;
    for (guint i = 0; i < d->n_interfaces; i++)
      t.push_back ({ d->interface_classes[3 * i], d->interface_classes[3 * i + 1], d->interface_classes[3 * i + 2] });
    return t;
  };
  auto configuration_requests = [this] (unsigned port) {
    return descriptor_requests (*machine_, static_cast<int> (port), 0x0200)
           + descriptor_requests (*machine_, static_cast<int> (port), 0x0201);
  };

  for (bool read_all : { false, true })
    {
      SCOPED_TRACE (read_all);
      kux_hub_port_walk_set_read_interfaces (read_all);
      KuxDeviceInfo *root = walk (ports);
      kux_hub_port_walk_set_read_interfaces (FALSE);
      ASSERT_NE (root, nullptr);
      for (unsigned i = 0; i < G_N_ELEMENTS (cases); i++)
        {
          const Case &c = cases[i];
          SCOPED_TRACE (c.name);
          KuxDeviceInfo *d = nth (root->children, i);
          EXPECT_EQ (triples (d), read_all ? c.triples : c.tree_triples);
          EXPECT_EQ (d->interfaces_incomplete != FALSE, read_all && c.incomplete);
          EXPECT_EQ ((std::array<guint8, 3>{ d->device_class, d->device_subclass, d->device_protocol }), c.tree_class);
          const bool unclassed = c.device_class == std::array<uint8_t, 3>{};
          EXPECT_EQ (configuration_requests (i + 1), read_all ? c.requests : unclassed ? 1u : 0u);
        }
    }

  /* One port's device read for a check of what is shared there: every
   * configuration whole, whatever the walk's setting. */
  kux::sim::Hub inner = hub ("USB#INNER_HUB#1", kux::sim::usb_driver_key (170), { { 2, ports[1] }, { 3, ports[4] } });
  ports[7] = kux::sim::make_hub_device (inner);
  walk (ports);
  struct Read {
    std::string hub_key;
    guint8 port;
    bool found;
    Triples triples;
    bool incomplete;
  };
  const Read reads[] = {
    { kRootKey, 2, true, { { 3, 1, 1 }, { 8, 6, 80 } }, false },
    { kux::sim::usb_driver_key (170), 2, true, { { 3, 1, 1 }, { 8, 6, 80 } }, false },
    { kux::sim::usb_driver_key (170), 3, true, { { 3, 1, 1 } }, true },
    { kRootKey, 6, false, {}, false },                                  /* a free port */
    { kRootKey, 7, false, {}, false },                                  /* a hub */
    { kux::sim::usb_driver_key (999), 1, false, {}, false },            /* no such hub */
    { kRootKey.substr (0, kRootKey.size () - 1), 2, false, {}, false }, /* the whole key, not a prefix */
  };
  for (const Read &r : reads)
    {
      SCOPED_TRACE (r.hub_key + " port " + std::to_string (r.port));
      g_autoptr (KuxDeviceInfo) d = kux_hub_port_walk_read_device (r.hub_key.c_str (), r.port);
      ASSERT_EQ (d != nullptr, r.found);
      if (d == nullptr)
        continue;
      EXPECT_EQ (triples (d), r.triples);
      EXPECT_EQ (d->interfaces_incomplete != FALSE, r.incomplete);
      EXPECT_STREQ (d->param, r.hub_key.c_str ());
      EXPECT_EQ (d->port, r.port);
      EXPECT_TRUE (d->connected);
    }
  EXPECT_TRUE (machine_->all_released ()) << machine_->open_resources ();
}

TEST_F (Enumeration, DeviceNodeSearch)
{
  Device widget = device (0x0A19, 1, kux::sim::usb_driver_key (140));
  widget.description = "Widget";
  auto machine = MachineBuilder ().root_hub (hub ("USB#ROOT_HUB20#1", kRootKey, { { 1, widget } })).build ();
  // Run for its side effect: it installs the machine, which the direct calls below then search.
  // The list itself is not needed.
  enumerate (machine);

  DEVINST node = 0;
  EXPECT_TRUE (find_devnode_by_driver_key (kux::sim::usb_driver_key (140).c_str (), &node));
  g_autofree gchar *description = get_devnode_description (kux::sim::usb_driver_key (140).c_str ());
  EXPECT_STREQ (description, "Widget");
  // The parent of the device's node is the hub it is plugged into, so its key is the root hub's.
  g_autofree gchar *parent = get_parent_driver_key (kux::sim::usb_driver_key (140).c_str ());
  EXPECT_STREQ (parent, kRootKey.c_str ());

  /* Exact, case-sensitive: an upper-cased key is another key. */
  g_autofree gchar *upper = g_ascii_strup (kux::sim::usb_driver_key (140).c_str (), -1);
  EXPECT_FALSE (find_devnode_by_driver_key (upper, &node));
  EXPECT_FALSE (find_devnode_by_driver_key ("{no-such-class}\\0000", &node));
  // An unknown key gives NULL from both helpers, not an empty text.
  EXPECT_EQ (get_devnode_description ("{no-such-class}\\0000"), nullptr);
  EXPECT_EQ (get_parent_driver_key ("{no-such-class}\\0000"), nullptr);
  // Asked again because these searches ran outside enumerate() and its own check.
  EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
}

TEST_F (Enumeration, BuiltInMachine)
{
  g_autoptr (GError) error = nullptr;
  auto machine = Machine::load_builtin (&error);
  ASSERT_NE (machine, nullptr) << error->message;

  LogCapture log;
  for (int round = 0; round < 2; round++)
    {
      SCOPED_TRACE (round);
      DeviceList list = enumerate (machine);
      /* The virtual hub stub is left out. */
      ASSERT_EQ (g_list_length (list.get ()), 2u);
      KuxDeviceInfo *first = nth (list.get (), 0);
      KuxDeviceInfo *second = nth (list.get (), 1);
      EXPECT_STREQ (first->description, "RootHub#1");
      EXPECT_STREQ (first->driver_key_name, "{36fc9e60-c465-11cf-8056-444553540000}\\0001");
      EXPECT_STREQ (second->description, "RootHub#2");
      /* A four-part root hub name, resolved through the hub interfaces. */
      EXPECT_STREQ (second->driver_key_name, "{36fc9e60-c465-11cf-8056-444553540000}\\0007");
      ASSERT_EQ (g_list_length (first->children), 6u);

      KuxDeviceInfo *stick = nth (first->children, 0);
      EXPECT_STREQ (stick->description, "Cruzer Blade");
      EXPECT_EQ (stick->device_class, 8);
      EXPECT_STREQ (stick->unique_id, "USB\\VID_0781&PID_5567&REV_0126\\4C530001230815117453");
      KuxDeviceInfo *hub_record = nth (first->children, 2);
      EXPECT_EQ (hub_record->device_class, 9);
      EXPECT_STREQ (hub_record->description, "USB2.0 Hub");
      ASSERT_EQ (g_list_length (hub_record->children), 4u);
      KuxDeviceInfo *keyboard = nth (hub_record->children, 0);
      EXPECT_STREQ (keyboard->description, "Dell KB216 Wired Keyboard");
      EXPECT_EQ (keyboard->device_class, 3);
      EXPECT_EQ (keyboard->device_subclass, 1);
      EXPECT_EQ (keyboard->device_protocol, 1);
      EXPECT_STREQ (keyboard->param, "{36fc9e60-c465-11cf-8056-444553540000}\\0003");
      EXPECT_STREQ (nth (first->children, 3)->description, "Logitech Inc.");
      EXPECT_STREQ (nth (second->children, 0)->description, "FT232R USB UART");
    }
  EXPECT_EQ (log.count_containing ("Add the vendor ID"), 0u) << "the built-in machine's vendors are all known";
}

TEST_F (Enumeration, NotAnEnumeratorIsAFailedCheck)
{
  LogCapture log;
  g_autoptr (GObject) other = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));
  {
    CriticalsAllowed allowed;
    // A plain reinterpret_cast, because GObject's own cast macro may complain about the type
    // itself; here the check inside the called function has to do so.
    kux_device_enumerator_enumerate (reinterpret_cast<KuxDeviceEnumerator *> (other));
    EXPECT_EQ (kux_device_enumerator_get_devices (reinterpret_cast<KuxDeviceEnumerator *> (other)), nullptr);
  }
  // One message from each of the two calls.
  EXPECT_EQ (log.count_containing ("KUX_IS_DEVICE_ENUMERATOR(enumerator)"), 2u);
}

}  // namespace
