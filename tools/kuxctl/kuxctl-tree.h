/* The "get-usb-tree" reply as kuxctl reads it: records, their nesting, the
 * lines and JSON it prints, and resolving a DEVICE argument to a hub port.
 *
 * Pure functions over parsed records; no I/O.
 */
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace kux::ctl {

/* One dictionary of the reply.  Keys the service left out stay empty. */
struct TreeRecord {
  std::string usbhub;               /* the record's own driver key */
  std::optional<std::string> param; /* device: its hub's driver key; hub: the hub's device name */
  std::optional<std::string> name;
  int usbport = 0;
  bool connected = false;
  bool hub = false;
  int child_count = 0;
  int device_class = 0, device_subclass = 0, device_protocol = 0;
  int vendor_id = 0, product_id = 0;
  std::string unique_id;
  bool shared = false;
  int status = -1; /* with shared: 0 new, 1 waiting, 2 connected, 3 closing */
  int id = 0;
  bool denied = false;                      /* "policy": "denied" */
  std::optional<std::string> policy_reason; /* "policy-reason": what decided */
  bool ended = false;                       /* "ended": another client ended this connection's sharing */
  std::string location;                     /* "1-3.2"; "" when neither the service nor the tree tells */
};

/* Parses the reply; a record without "location" gets the one its hub's
 * location and its port make (root hubs: the number of "RootHub#N"). */
std::vector<TreeRecord> parse_tree (GVariant *reply);

/* Dictionary readers of the replies: a missing key, or one holding another
 * type, gives none, @fallback or false. */
std::optional<std::string> lookup_string (GVariant *dict, const char *key);
int lookup_int (GVariant *dict, const char *key, int fallback = 0);
bool lookup_bool (GVariant *dict, const char *key);
/* "0781": four lower-case hex digits. */
std::string hex4 (int value);

/* Nesting depth of each record (root hubs 0).  A device sits under the hub
 * whose driver key is its "param"; a hub on a port (which carries no port
 * number of its own) under the innermost open hub with ports not yet
 * accounted for. */
std::vector<int> tree_depths (const std::vector<TreeRecord> &records);

/* "shared, new", "shared, waiting", "shared, connected", "closing", or ""
 * for a port that is not shared. */
std::string state_words (const TreeRecord &record);
/* "new", "waiting", "connected", "closing", "not shared". */
std::string state_name (const TreeRecord &record);

/* One line of `kuxctl tree`, indented by depth. */
std::string format_tree_line (const TreeRecord &record, int depth);

/* The "get-policy" reply as `kuxctl policy` prints it: one line per list. */
std::string format_policy (GVariant *reply);

/* The reply as a JSON array of objects, one per record, keys as sent. */
std::string tree_to_json (GVariant *reply);

/* A hub port to share: "usbhub" and "usbport" of the add and delete
 * commands, and the record it was found as. */
struct ShareTarget {
  std::string hub;
  int port = 0;
  std::string label; /* the argument as given, for messages */
};

/* The forms of a DEVICE argument: "1-3.2" (a short location: root hub,
 * then ports), "VID:PID" (1 to 4 hex digits each) and "HUB:PORT" (a hub's
 * driver key, then a decimal port; split at the last colon). */
enum class DeviceForm { kLocation, kVendorProduct, kHubPort };

/* The form of @argument; none (and a G_IO_ERROR_INVALID_ARGUMENT error,
 * one line) when it has none of them: a usage error. */
std::optional<DeviceForm> device_form (const std::string &argument, GError **error);

/* Resolves @argument (of any form) against the devices of the tree.  With
 * @empty_ok a HUB:PORT or a location may name a port that is empty now (a
 * kept sharing).  Errors, each one line: G_IO_ERROR_INVALID_ARGUMENT for a
 * malformed argument; G_IO_ERROR_NOT_FOUND for an unknown or ambiguous one
 * (the message lists the candidates), or a port the hub does not have
 * ("port 99 does not exist: the hub has 6 ports"), or an empty port
 * without @empty_ok. */
std::optional<ShareTarget> resolve_device (const std::vector<TreeRecord> &records, const std::string &argument,
                                           bool empty_ok, GError **error);

/* The hub record whose own driver key is @hub, or NULL. */
const TreeRecord *find_hub (const std::vector<TreeRecord> &records, const std::string &hub);

/* "1-3.2" of a hub port: the port's record's, else the hub's location
 * and the port; "" when the hub has none. */
std::string port_location (const std::vector<TreeRecord> &records, const std::string &hub, int port);

/* Whether @record, a device record, matches `tree -d VVVV[:PPPP]`. */
struct VendorFilter {
  int vendor = 0;
  std::optional<int> product;
};
std::optional<VendorFilter> parse_vendor_filter (const std::string &text);

/* The record for a hub port (its "param" and "usbport"), or NULL. */
const TreeRecord *find_port (const std::vector<TreeRecord> &records, const std::string &hub, int port);

}  // namespace kux::ctl
