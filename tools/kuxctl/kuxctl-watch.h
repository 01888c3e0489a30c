/* What `kuxctl watch` and `kuxctl status` print: the changes between two
 * "watch-usb-tree" trees, and the lines of "get-sharings" with their rates.
 *
 * Pure functions over parsed replies; no I/O.
 */
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/kuxctl/kuxctl-tree.h"

namespace kux::ctl {

/* One change of the tree.  @index is the record's place in the tree it is
 * described by: the new tree, or for "unplugged" the old one. */
struct TreeChange {
  std::string event; /* "plugged", "unplugged", "shared", "unshared", "state", "changed" */
  size_t index = 0;
  TreeRecord record;
};

/* Records are told apart by their own driver key, their hub and port. */
std::vector<TreeChange> diff_trees (const std::vector<TreeRecord> &before, const std::vector<TreeRecord> &after);

/* "plugged    Port 2  Name  1234:5678 on hub {...}\0001", "state      ... connected (id 3)". */
std::string format_change (const TreeChange &change);

/* JSON text on one line (the pretty form of variant_to_json folded). */
std::string compact_json (const std::string &json);

/* One dictionary of "get-sharings".  Keys the service left out stay empty. */
struct SharingRecord {
  std::string session;
  std::string usbhub;
  int usbport = 0;
  bool keep = false;
  std::optional<int> id;
  int state = 0;
  std::optional<std::string> name;
  std::optional<std::string> remote_name;
  guint64 bytes_to_remote = 0, bytes_from_remote = 0;
  guint64 packets_to_remote = 0, packets_from_remote = 0;
  guint64 queued_bytes = 0;
  gint64 started_us = 0;
  std::optional<std::string> rule; /* the rule that made it */
  bool resuming = false;           /* its session's connection ended and is awaited again */
  std::string location;            /* "1-1", from the tree; "" when not known */
};

/* The sharings and claims of a "get-sharings" reply, in reply order (the
 * rules, which come after them, left out). */
std::vector<SharingRecord> parse_sharings (GVariant *reply);

/* The rules of a "get-sharings" reply: session and match. */
struct RuleRecord {
  std::string session;
  std::string match;
};
std::vector<RuleRecord> parse_rules (GVariant *reply);

/* The same sharing in an earlier reply: the same id, or for a claim
 * without a device the same session, hub and port. */
const SharingRecord *find_sharing (const std::vector<SharingRecord> &records, const SharingRecord &record);

/* A change of the sharings between two "get-sharings" replies; @index is
 * the record's place in the reply it comes from (the old one for
 * "unshared"). */
struct SharingChange {
  std::string event; /* "shared", "unshared", "state" */
  size_t index = 0;
  SharingRecord record;
};
std::vector<SharingChange> diff_sharings (const std::vector<SharingRecord> &before,
                                          const std::vector<SharingRecord> &after);

/* "demo  1-1 (Name)  id 3  connected, kept  remote vm", HUB:PORT without a
 * location, with "  rule MATCH" for a rule's sharing and "  resuming" while
 * its session waits for its remote end. */
std::string describe_sharing (const SharingRecord &record);

/* One line of `kuxctl status`: session, device, state, remote end, the rates
 * each way and the queue.  The rates are those since @before, @seconds
 * ago; without @before, the averages since the device was announced
 * (@now_us, real time). */
std::string format_sharing (const SharingRecord &record, const SharingRecord *before, double seconds, gint64 now_us);

/* "1.5 kB/s": decimal units. */
std::string format_rate (double bytes_per_second);

}  // namespace kux::ctl
