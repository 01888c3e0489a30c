/*
 * Compares two snapshots of the tree or of the sharings and lists what changed, and formats
 * changes, sharings and transfer rates as text. It keeps no state between calls: the caller holds
 * the earlier snapshot and passes it in with the new one. Tree records are paired by a key made of
 * hub, parent and port, sharings by their id or, without one, by session and port. Both
 * comparisons list what disappeared first, and a change's index refers to the older snapshot for
 * those and to the newer one for the rest.
 */
#include "tools/kuxctl/kuxctl-watch.h"

#include <map>

namespace kux::ctl {

namespace {

/* Identity of a record in a tree; the n-th record with the same key gets
 * "#n", so a controller listed twice stays two records. */
std::vector<std::string>
record_keys (const std::vector<TreeRecord> &records)
{
  std::map<std::string, int> seen;
  std::vector<std::string> keys;
  for (const TreeRecord &record : records)
    {
      std::string key = record.usbhub + "|" + record.param.value_or ("") + "|" + std::to_string (record.usbport);
      // The counter starts at 0, so two equal records become "...#0" and "...#1". The number
      // follows list order: if the first of them goes away, the second takes over "#0" and the
      // change is reported for "#1".
      keys.push_back (key + "#" + std::to_string (seen[key]++));
    }
  return keys;
}

std::string
describe (const TreeRecord &record)
{
  std::string text = !record.location.empty () ? record.location + (record.hub ? "  Hub" : "")
                     : record.hub              ? "Hub"
                                               : "Port " + std::to_string (record.usbport);
  text += "  " + record.name.value_or ("(no name)");
  /* A hub's record carries no ids of its own. */
  if (!record.hub || record.vendor_id != 0 || record.product_id != 0)
    text += "  " + hex4 (record.vendor_id) + ":" + hex4 (record.product_id);
  if (record.hub)
    text += "  hub " + record.usbhub;
  else if (record.param)
    text += "  on hub " + *record.param;
  return text;
}

guint64
lookup_u64 (GVariant *dict, const char *key)
{
  guint64 value = 0;
  // A missing counter, or one of another type, leaves 0 in place, which cannot be told apart from
  // no traffic.
  g_variant_lookup (dict, key, "t", &value);
  return value;
}

std::string
state_text (const SharingRecord &record)
{
  // Without an id there is no device, so the state field is not consulted.
  if (!record.id)
    return "kept, no device";
  // The order is that of the state numbers, and the range check below must cover exactly these
  // entries.
  static const char *const names[] = { "new", "waiting", "connected", "closing" };
  std::string text = record.state >= 0 && record.state <= 3 ? names[record.state]
                                                            : "state " + std::to_string (record.state);
  return record.keep ? text + ", kept" : text;
}

std::string
format_bytes (guint64 bytes)
{
  char text[32];
  // Units are powers of ten: 1536 prints as "1.5 kB". Rounding comes after the unit is chosen, so
  // 999999 prints as "1000.0 kB", and larger amounts stay in MB.
  if (bytes < 1000)
    g_snprintf (text, sizeof text, "%" G_GUINT64_FORMAT " B", bytes);
  else if (bytes < 1000 * 1000)
    g_snprintf (text, sizeof text, "%.1f kB", bytes / 1e3);
  else
    g_snprintf (text, sizeof text, "%.1f MB", bytes / 1e6);
  return text;
}

}  // namespace

std::vector<TreeChange>
diff_trees (const std::vector<TreeRecord> &before, const std::vector<TreeRecord> &after)
{
  std::vector<std::string> old_keys = record_keys (before);
  std::vector<std::string> new_keys = record_keys (after);
  std::map<std::string, size_t> old_index;
  for (size_t i = 0; i < old_keys.size (); i++)
    old_index[old_keys[i]] = i;
  std::map<std::string, size_t> new_index;
  for (size_t i = 0; i < new_keys.size (); i++)
    new_index[new_keys[i]] = i;

  std::vector<TreeChange> changes;
  // The index here is a position in @before, since the record no longer exists in @after.
  for (size_t i = 0; i < old_keys.size (); i++)
    if (new_index.count (old_keys[i]) == 0)
      changes.push_back ({ "unplugged", i, before[i] });
  for (size_t i = 0; i < new_keys.size (); i++)
    {
      auto it = old_index.find (new_keys[i]);
      if (it == old_index.end ())
        {
          // One change is enough for a new record: if it is already shared, format_change adds the
          // state to the same line.
          changes.push_back ({ "plugged", i, after[i] });
          continue;
        }
      const TreeRecord &was = before[it->second];
      const TreeRecord &now = after[i];
      // A record yields at most one change, the first that applies. A device that becomes shared
      // and is renamed at once reports "shared" alone. A new id while shared in both snapshots, as
      // when a sharing was replaced in between, counts as "state". Fields not compared here, such
      // as location and policy, cause no change.
      if (was.shared != now.shared)
        changes.push_back ({ now.shared ? "shared" : "unshared", i, now });
      else if (now.shared && (was.status != now.status || was.id != now.id))
        changes.push_back ({ "state", i, now });
      else if (was.name != now.name || was.connected != now.connected || was.child_count != now.child_count
               || was.unique_id != now.unique_id || was.vendor_id != now.vendor_id || was.product_id != now.product_id)
        changes.push_back ({ "changed", i, now });
    }
  return changes;
}

std::string
format_change (const TreeChange &change)
{
  std::string line = change.event;
  // Pads to a common column: "unplugged" has nine letters and needs two spaces, which makes 11,
  // and "state" is filled up to the same width. A longer event would still get its two spaces.
  line.resize (MAX (line.size () + 2, 11), ' ');
  line += describe (change.record);
  if (change.record.shared)
    line += "  " + state_name (change.record) + " (id " + std::to_string (change.record.id) + ")";
  return line;
}

// Puts indented JSON on one line by dropping line breaks and the spaces that follow them: "[", a
// break, two spaces and "{" become "[{". Other spaces, such as one after a colon, stay.
std::string
compact_json (const std::string &json)
{
  std::string out;
  bool in_string = false, escaped = false, line_start = false;
  for (char c : json)
    {
      // Text inside quotes is copied untouched, so spaces in a device name survive. An escaped
      // quote does not end the string, while in a pair of backslashes the second is the escaped
      // one, and a quote after it does end it.
      if (in_string)
        {
          out += c;
          if (escaped)
            escaped = false;
          else if (c == '\\')
            escaped = true;
          else if (c == '"')
            in_string = false;
          continue;
        }
      if (c == '\n')
        {
          line_start = true;
          continue;
        }
      // The flag stays set through the whole indentation and is cleared by the first other
      // character.
      if (line_start && c == ' ')
        continue;
      line_start = false;
      if (c == '"')
        in_string = true;
      out += c;
    }
  return out;
}

std::vector<SharingRecord>
parse_sharings (GVariant *reply)
{
  g_return_val_if_fail (reply != nullptr, std::vector<SharingRecord> ());
  g_return_val_if_fail (g_variant_is_of_type (reply, G_VARIANT_TYPE ("aa{sv}")), std::vector<SharingRecord> ());

  std::vector<SharingRecord> records;
  for (gsize i = 0; i < g_variant_n_children (reply); i++)
    {
      g_autoptr (GVariant) dict = g_variant_get_child_value (reply, i);
      // The same kind of reply can also hold rules, which have no "usbhub"; parse_rules picks
      // those up.
      if (!lookup_string (dict, "usbhub"))
        continue;
      SharingRecord record;
      record.session = lookup_string (dict, "session-id").value_or ("");
      record.usbhub = lookup_string (dict, "usbhub").value_or ("");
      record.usbport = lookup_int (dict, "usbport");
      record.keep = lookup_bool (dict, "keep");
      gint32 id = 0;
      // The id stays unset when the key is missing, which differs from an id of 0: find_sharing
      // and state_text go by whether it is set.
      if (g_variant_lookup (dict, "id", "i", &id))
        record.id = id;
      record.state = lookup_int (dict, "state");
      record.name = lookup_string (dict, "name");
      record.remote_name = lookup_string (dict, "remote-name");
      record.bytes_to_remote = lookup_u64 (dict, "bytes-to-remote");
      record.bytes_from_remote = lookup_u64 (dict, "bytes-from-remote");
      record.packets_to_remote = lookup_u64 (dict, "packets-to-remote");
      record.packets_from_remote = lookup_u64 (dict, "packets-from-remote");
      record.queued_bytes = lookup_u64 (dict, "queued-bytes");
      gint64 started = 0;
      if (g_variant_lookup (dict, "started-us", "x", &started))
        record.started_us = started;
      record.rule = lookup_string (dict, "rule");
      record.resuming = lookup_bool (dict, "resuming");
      records.push_back (std::move (record));
    }
  return records;
}

std::vector<RuleRecord>
parse_rules (GVariant *reply)
{
  g_return_val_if_fail (reply != nullptr, std::vector<RuleRecord> ());
  g_return_val_if_fail (g_variant_is_of_type (reply, G_VARIANT_TYPE ("aa{sv}")), std::vector<RuleRecord> ());

  std::vector<RuleRecord> rules;
  for (gsize i = 0; i < g_variant_n_children (reply); i++)
    {
      g_autoptr (GVariant) dict = g_variant_get_child_value (reply, i);
      std::optional<std::string> match = lookup_string (dict, "rule");
      // A sharing may carry a "rule" too, so the missing "usbhub" is what marks an entry as a rule
      // itself.
      if (match && !lookup_string (dict, "usbhub"))
        rules.push_back ({ lookup_string (dict, "session-id").value_or (""), *match });
    }
  return rules;
}

const SharingRecord *
find_sharing (const std::vector<SharingRecord> &records, const SharingRecord &record)
{
  for (const SharingRecord &candidate : records)
    {
      // With an id, nothing else is compared. Without one, just candidates that also lack an id
      // can match, so a kept sharing that gains a device is not matched with its earlier self, and
      // diff_sharings reports "unshared" and then "shared".
      if (record.id ? candidate.id == record.id
                    : !candidate.id && candidate.session == record.session && candidate.usbhub == record.usbhub
                          && candidate.usbport == record.usbport)
        return &candidate;
    }
  return nullptr;
}

std::string
format_rate (double bytes_per_second)
{
  char text[32];
  if (bytes_per_second < 1000)
    g_snprintf (text, sizeof text, "%.0f B/s", bytes_per_second);
  else if (bytes_per_second < 1000 * 1000)
    g_snprintf (text, sizeof text, "%.1f kB/s", bytes_per_second / 1e3);
  else
    g_snprintf (text, sizeof text, "%.1f MB/s", bytes_per_second / 1e6);
  return text;
}

std::vector<SharingChange>
diff_sharings (const std::vector<SharingRecord> &before, const std::vector<SharingRecord> &after)
{
  std::vector<SharingChange> changes;
  for (size_t i = 0; i < before.size (); i++)
    if (find_sharing (after, before[i]) == nullptr)
      changes.push_back ({ "unshared", i, before[i] });
  for (size_t i = 0; i < after.size (); i++)
    {
      const SharingRecord *was = find_sharing (before, after[i]);
      // Byte, packet and queue counters are left out of the comparison; otherwise running traffic
      // would produce a change in every round.
      if (was == nullptr)
        changes.push_back ({ "shared", i, after[i] });
      else if (was->state != after[i].state || was->remote_name != after[i].remote_name)
        changes.push_back ({ "state", i, after[i] });
    }
  return changes;
}

std::string
describe_sharing (const SharingRecord &record)
{
  // parse_sharings does not fill in the location; while it is empty, the hub key and port stand in
  // for it.
  std::string line = record.session + "  "
                     + (!record.location.empty () ? record.location
                                                  : record.usbhub + ":" + std::to_string (record.usbport));
  if (record.name)
    line += " (" + *record.name + ")";
  if (record.id)
    line += "  id " + std::to_string (*record.id);
  line += "  " + state_text (record);
  line += "  remote " + record.remote_name.value_or ("-");
  if (record.rule)
    line += "  rule " + *record.rule;
  if (record.resuming)
    line += "  resuming";
  return line;
}

std::string
format_sharing (const SharingRecord &record, const SharingRecord *before, double seconds, gint64 now_us)
{
  std::string line = describe_sharing (record);

  // -1 means no rate is known, as opposed to a measured rate of 0.
  double to = -1, from = -1;
  // The counters are unsigned, so a value below the earlier one would wrap to a huge difference;
  // such a pair falls through to the average since the start. Otherwise 1000000 bytes growing to
  // 3000000 in 2 seconds gives "1.0 MB/s".
  if (before != nullptr && seconds > 0 && record.bytes_to_remote >= before->bytes_to_remote
      && record.bytes_from_remote >= before->bytes_from_remote)
    {
      to = static_cast<double> (record.bytes_to_remote - before->bytes_to_remote) / seconds;
      from = static_cast<double> (record.bytes_from_remote - before->bytes_from_remote) / seconds;
    }
  else if (record.started_us > 0 && now_us > record.started_us)
    {
      // Average over the whole life of the sharing, with microseconds turned into seconds: 50000
      // bytes in 10 seconds give "5.0 kB/s". The check that @now_us is later keeps the divisor
      // above zero.
      const double since = static_cast<double> (now_us - record.started_us) / 1e6;
      to = static_cast<double> (record.bytes_to_remote) / since;
      from = static_cast<double> (record.bytes_from_remote) / since;
    }
  // Both rates are set together, so testing one of them is enough.
  if (to >= 0)
    line += "  to remote " + format_rate (to) + ", from remote " + format_rate (from);
  else
    line += "  to remote -, from remote -";
  line += "  queue " + format_bytes (record.queued_bytes);
  return line;
}

}  // namespace kux::ctl
