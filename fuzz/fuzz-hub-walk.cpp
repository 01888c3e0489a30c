/* Fuzz target: the hub port walk and its descriptor parsers, fed by a
 * simulated machine whose devices the input describes.
 *
 * The input builds one root hub with up to six devices (a device may itself
 * be a hub, two levels deep).  Each device answers with replies taken from
 * the input: raw string descriptors at any index, a raw configuration
 * descriptor, names of any bytes, an older hub driver, and failing hub
 * requests.  Then the real enumerator walks the machine.
 *
 * Its last byte may have the walk read every configuration whole (as while
 * a policy names classes), and the device of each root hub port read alone
 * (as a shared device's check reads it).
 *
 * Checked for every input, beyond the sanitizers: the walk releases every
 * handle it opened; the records form a well-ordered tree (ports ascending
 * within 1..255, hubs only where a hub was) whose interface lists hold
 * together; a device read alone is the one on its port; nothing logs a
 * critical.
 */
#include "fuzz/fuzz-common.h"
#include "fuzz/fuzz-input.h"

#include "enumeration/kux-device-enumerator.h"
#include "enumeration/kux-device-info.h"
#include "enumeration/kux-hub-port-walk.h"
#include "platform/kux-sim-machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using kux::fuzz::Input;
using kux::sim::Device;
using kux::sim::Fault;
using kux::sim::Hub;

namespace {

/* The hub requests the walk makes, for faults on a port. */
constexpr DWORD kHubCodes[] = {
  kux::sim::kIoctlUsbGetNodeConnectionInformation,    kux::sim::kIoctlUsbGetNodeConnectionInformationEx,
  kux::sim::kIoctlUsbGetDescriptorFromNodeConnection, kux::sim::kIoctlUsbGetNodeConnectionName,
  kux::sim::kIoctlUsbGetNodeConnectionDriverKeyName,  kux::sim::kIoctlUsbGetNodeInformation,
};
constexpr DWORD kErrors[] = { ERROR_GEN_FAILURE, ERROR_INSUFFICIENT_BUFFER, ERROR_MORE_DATA, ERROR_INVALID_FUNCTION,
                              ERROR_DEVICE_NOT_CONNECTED };

unsigned next_hub = 0;

std::optional<std::string>
maybe_text (Input &in, size_t max)
{
  if (!in.flag ())
    return std::nullopt;
  return in.text (max);
}

Hub make_hub (Input &in, unsigned depth);

Device
make_device (Input &in, unsigned depth)
{
  Device d;
  d.vendor_id = in.u16 ();
  d.product_id = in.u16 ();
  d.bcd_device = in.u16 ();
  const uint8_t shape = in.u8 ();
  if (shape & 1)
    d.device_class = { in.u8 (), in.u8 (), in.u8 () };
  d.interface_class = { in.u8 (), in.u8 (), in.u8 () };
  d.manufacturer = maybe_text (in, 64);
  d.product = maybe_text (in, 200);
  d.serial = maybe_text (in, 64);
  switch (in.below (3))
    {
    case 0:
      d.driver_key = kux::sim::usb_driver_key (in.u8 ());
      break;
    case 1:
      d.driver_key = in.text (255);
      break;
    default:
      break; /* empty: the hub driver answers an empty name */
    }
  if (shape & 2)
    d.description = in.text (64);
  d.speed = static_cast<uint8_t> (in.below (3));
  d.answers_information_ex = (shape & 4) == 0;

  /* Raw replies: string descriptors at input-chosen indexes (0 included: the
   * language table) and a configuration descriptor up to the request's
   * size and past it. */
  for (unsigned n = in.below (4); n > 0; n--)
    {
      const uint8_t index = in.u8 ();
      d.raw_strings[index] = in.bytes (255);
    }
  if (shape & 8)
    {
      const size_t length = in.u16 () % 1100;
      d.raw_configuration = in.take (length);
    }
  for (unsigned n = (shape & 16) ? in.below (3) + 1 : 0; n > 0; n--)
    {
      Fault fault;
      fault.code = kHubCodes[in.below (G_N_ELEMENTS (kHubCodes))];
      fault.error = kErrors[in.below (G_N_ELEMENTS (kErrors))];
      fault.always = in.flag ();
      d.faults.push_back (fault);
    }
  if ((shape & 32) && depth < 2)
    d.hub = std::make_shared<Hub> (make_hub (in, depth + 1));
  /* Configurations in full, of any length: past the first request's 1012
   * bytes too, where a second request of the whole length is made. */
  if (shape & 64)
    for (unsigned n = in.below (3) + 1; n > 0; n--)
      d.configurations.push_back (in.take (in.u16 () % 2200));
  return d;
}

Hub
make_hub (Input &in, unsigned depth)
{
  Hub hub;
  const unsigned n = next_hub++;
  hub.name = "USB#FUZZ_HUB#" + std::to_string (n);
  hub.driver_key = kux::sim::usb_driver_key (1000 + n);
  hub.description = "Fuzzed hub";
  if (in.flag ())
    hub.port_count = in.below (12);
  for (unsigned devices = in.below (depth == 0 ? 7 : 3); devices > 0 && !in.empty (); devices--)
    {
      const unsigned port = 1 + in.below (10);
      if (in.below (8) == 0)
        hub.ports[port] = std::nullopt;
      else
        hub.ports[port] = make_device (in, depth);
    }
  return hub;
}

void
check_interfaces (const KuxDeviceInfo *record, bool every_configuration)
{
  if ((record->n_interfaces == 0) != (record->interface_classes == nullptr))
    kux::fuzz::fail ("%u interfaces at %p", record->n_interfaces,
                     static_cast<const void *> (record->interface_classes));
  if (record->interfaces_incomplete && !every_configuration)
    kux::fuzz::fail ("marked incomplete while only configuration 0 was read");
}

void
check_tree (KuxDeviceInfo *record, unsigned depth, bool every_configuration)
{
  if (depth > 4)
    kux::fuzz::fail ("records nested deeper than the machine's hubs");
  check_interfaces (record, every_configuration);
  /* Every text is a whole C string. */
  for (const char *text : { record->driver_key_name, record->param, record->description, record->unique_id })
    if (text != nullptr)
      (void) strlen (text);
  if (record->unique_id != nullptr && !record->connected)
    kux::fuzz::fail ("a unique id on a free port");
  unsigned last_port = 0;
  for (GList *l = record->children; l != nullptr; l = l->next)
    {
      auto *child = static_cast<KuxDeviceInfo *> (l->data);
      if (child == nullptr)
        kux::fuzz::fail ("a NULL child");
      if (child->port != 0 && child->port <= last_port)
        kux::fuzz::fail ("children out of port order");
      if (child->port != 0)
        last_port = child->port;
      check_tree (child, depth + 1, every_configuration);
    }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  kux::fuzz::init ();
  Input in (data, size);
  next_hub = 0;

  kux::sim::MachineBuilder builder;
  Hub root = make_hub (in, 0);
  builder.root_hub (root);
  auto machine = builder.build ();
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);
  /* Last, so that inputs written before it walk as they did: every
   * configuration read whole (a policy that names classes). */
  const bool every_configuration = in.flag ();

  kux_hub_port_walk_set_read_interfaces (every_configuration);
  KuxDeviceEnumerator *enumerator = kux_device_enumerator_new ();
  kux_device_enumerator_enumerate (enumerator);
  GList *devices = kux_device_list_copy (kux_device_enumerator_get_devices (enumerator));
  g_object_unref (enumerator);
  kux_hub_port_walk_set_read_interfaces (FALSE);
  for (GList *l = devices; l != nullptr; l = l->next)
    check_tree (static_cast<KuxDeviceInfo *> (l->data), 0, every_configuration);
  kux_device_list_free (devices);

  /* The read of one port's device, as a shared device's check makes it. */
  if (every_configuration)
    for (const auto &[port, device] : root.ports)
      {
        KuxDeviceInfo *record = kux_hub_port_walk_read_device (root.driver_key.c_str (), static_cast<guint8> (port));
        if (record == nullptr)
          continue;
        if (!device || device->hub)
          kux::fuzz::fail ("a device read on port %u, where there is %s", port, device ? "a hub" : "none");
        if (record->port != port || record->vendor_id != device->vendor_id || !record->connected)
          kux::fuzz::fail ("the device read on port %u is another", port);
        check_interfaces (record, true);
        kux_device_info_unref (record);
      }

  if (!machine->all_released ())
    kux::fuzz::fail ("the walk left open: %s", machine->open_resources ().c_str ());
  return 0;
}
