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
  bool denied = false; /* "policy": "denied" */
};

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

/* Resolves "HUB:PORT" (a hub's driver key, then a decimal port; split at
 * the last colon) or "VID:PID" (1 to 4 hex digits each) against the
 * devices of the tree.  An unknown or ambiguous argument is a
 * G_IO_ERROR_NOT_FOUND error whose one-line message lists the candidates. */
std::optional<ShareTarget> resolve_device (const std::vector<TreeRecord> &records, const std::string &argument,
                                           GError **error);

/* "HUB:PORT" of a port that may be empty now (a kept sharing): the hub must
 * be in the tree, the port from 1 to 255.  None otherwise. */
std::optional<ShareTarget> resolve_hub_port (const std::vector<TreeRecord> &records, const std::string &argument);

/* The record for a hub port (its "param" and "usbport"), or NULL. */
const TreeRecord *find_port (const std::vector<TreeRecord> &records, const std::string &hub, int port);

}  // namespace kux::ctl
