/* kuxctl: the command-line client of kux-usbservice's control protocol.
 *
 *   kuxctl [--host H] [--port P] [--timeout S] [--version] COMMAND ...
 *   kuxctl ... tree [--json] [-d VVVV[:PPPP]]
 *   kuxctl ... share --session ID (--server HOST[:PORT] [--tls-sha256 HEX] | --pid PORT) [--keep]
 *              [--rule MATCH]... [--resume S] DEVICE...
 *   kuxctl ... unshare DEVICE...
 *   kuxctl ... identity [--pem]
 *   kuxctl ... watch [--json]
 *   kuxctl ... status [--json] [--every S] [DEVICE...]
 *   kuxctl ... policy [--json]
 *   kuxctl ... send NAME [VALUE] [NAME VALUE]...
 *
 * Everything runs on the main thread.  Requests block for at most the
 * time-out; `share` runs a main loop that polls the tree and reacts to
 * SIGINT/SIGTERM (Ctrl+C or a closed console window on Windows).  Every
 * outcome that is not a success is one line on standard error; the exit
 * statuses are those of kuxctl-cli.h.
 */
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/common/kux-tool-console.h"
#include "tools/kuxctl/kuxctl-cli.h"
#include "tools/kuxctl/kuxctl-client.h"
#include "tools/kuxctl/kuxctl-json.h"
#include "tools/kuxctl/kuxctl-share.h"
#include "tools/kuxctl/kuxctl-tree.h"
#include "tools/kuxctl/kuxctl-watch.h"

using namespace kux::ctl;
using kux::tool::timestamp;

namespace {

/* ---- tree ---------------------------------------------------------------- */

int
run_tree (int argc, char **argv)
{
  // GLib's option parser writes a whole gboolean (an int) through the pointer for a flag without
  // argument, so a C++ bool would not do here.
  gboolean json = FALSE;
  char *filter_text = nullptr;
  GOptionEntry entries[] = {
    { "json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the records as JSON", nullptr },
    { "device", 'd', 0, G_OPTION_ARG_STRING, &filter_text, "Only the devices with this vendor (and product) id",
      "VVVV[:PPPP]" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  int status = 0;
  if (!parse_options (&argc, &argv, "tree", entries, false, &status))
    return status;
  // The option parser allocates the string, and this takes it over so that each return below frees
  // it. The line has to come after the parsing, because it copies the pointer as it is now;
  // filter_text stays usable as a borrowed pointer.
  g_autofree char *filter_owned = filter_text;
  if (argc > 2)
    return usage_error ("tree takes no arguments");
  // An empty filter means that -d was not given. Text that does not parse also yields an empty
  // one, which is why the test looks at filter_text first and returns before the two cases can be
  // confused.
  std::optional<VendorFilter> filter;
  if (filter_text != nullptr && !(filter = parse_vendor_filter (filter_text)))
    return usage_error (std::string ("-d takes VVVV[:PPPP] in hex, not '") + filter_text + "'");

  kux::tool::exit_on_interrupt ("kuxctl", kExitInterrupted, true);
  Client client = make_client ();
  if (int failed = connect_client (client); failed != kExitOk)
    return failed;
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = client.request ("get-usb-tree", g_variant_new ("a{sv}", nullptr), { "aa{sv}" }, &error);
  if (reply == nullptr)
    return fail_with (error);

  // The records are in the order of the reply's children, and the JSON branch relies on it: it
  // tests records[i] and then takes child i of the reply.
  std::vector<TreeRecord> records = parse_tree (reply);
  // Dereferences the filter without a check, so it may be called only where a filter is known to
  // be set, as both callers below do. With 1234:5678 both ids must be equal; with 1234 alone the
  // product is not compared. Hubs never match, whatever their ids.
  auto matches = [&filter] (const TreeRecord &record) {
    return !record.hub && record.vendor_id == filter->vendor
           && (!filter->product || record.product_id == *filter->product);
  };
  if (json)
    {
      // Without -d the reply is converted as it came, hubs included, and needs no copy.
      if (!filter)
        {
          g_print ("%s\n", tree_to_json (reply).c_str ());
          return kExitOk;
        }
      // The builder gets the full array type and not just "some array", so that it can also be
      // closed with no element in it: no match prints an empty JSON array.
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE ("aa{sv}"));
      for (size_t i = 0; i < records.size (); i++)
        if (matches (records[i]))
          g_variant_builder_add_value (&builder, g_variant_get_child_value (reply, i));
      g_autoptr (GVariant) selected = g_variant_ref_sink (g_variant_builder_end (&builder));
      g_print ("%s\n", tree_to_json (selected).c_str ());
      // The array has been printed by now, so a script gets valid JSON as well as the failure
      // status when nothing matched.
      return g_variant_n_children (selected) > 0 ? kExitOk : kExitFailed;
    }
  /* Like `lsusb -d`: the matching devices alone, and status 1 for none. */
  if (filter)
    {
      // The matches are printed at depth 0, since the hubs they would be indented under are not
      // shown.
      bool any = false;
      for (const TreeRecord &record : records)
        if (matches (record))
          {
            g_print ("%s\n", format_tree_line (record, 0).c_str ());
            any = true;
          }
      return any ? kExitOk : kExitFailed;
    }
  // Runs parallel to records: depths[i] is the indentation of records[i].
  std::vector<int> depths = tree_depths (records);
  for (size_t i = 0; i < records.size (); i++)
    g_print ("%s\n", format_tree_line (records[i], depths[i]).c_str ());
  if (records.empty ())
    g_print ("(no USB devices reported yet)\n");
  return kExitOk;
}

/* Sends @command, which takes an empty dictionary, to the service the command
 * line names and returns its dictionary reply.  NULL after the failure line
 * (a status reply is reported as "@refusal: its text"), with the exit status
 * in @status. */
GVariant *
request_dictionary (const char *command, const char *refusal, int *status)
{
  kux::tool::exit_on_interrupt ("kuxctl", kExitInterrupted, true);
  Client client = make_client ();
  if (int failed = connect_client (client); failed != kExitOk)
    {
      *status = failed;
      return nullptr;
    }
  // Both forms are accepted, because a refusal arrives as an ordinary status reply and not as an
  // error. NULL is thus left for a request that got no usable answer.
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = client.request (command, g_variant_new ("a{sv}", nullptr), { "a{sv}", "(is)" }, &error);
  if (reply == nullptr)
    {
      *status = fail_with (error);
      return nullptr;
    }
  // Whatever is not a dictionary must be the status form, the only other one the request accepts.
  // Its code is not looked at: even a status of 0 is no dictionary and counts as a refusal.
  if (!g_variant_is_of_type (reply, G_VARIANT_TYPE_VARDICT))
    {
      // Borrowed from the reply, so the failure line has to be built before the reply is released
      // at the return.
      const char *message = nullptr;
      g_variant_get_child (reply, 1, "&s", &message);
      *status = fail (std::string (refusal) + ": " + message);
      return nullptr;
    }
  // Hands the reference to the caller, who must unref it. Without the steal the automatic cleanup
  // would release the reply on the way out.
  return static_cast<GVariant *> (g_steal_pointer (&reply));
}

/* ---- identity ------------------------------------------------------------ */

int
run_identity (int argc, char **argv)
{
  gboolean pem = FALSE;
  GOptionEntry entries[] = {
    { "pem", 0, 0, G_OPTION_ARG_NONE, &pem, "Print the certificate (PEM) after the pin", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  int status = 0;
  if (!parse_options (&argc, &argv, "identity", entries, false, &status))
    return status;
  if (argc > 2)
    return usage_error ("identity takes no arguments");
  /* A service without TLS answers "Unknown command". */
  g_autoptr (GVariant) reply = request_dictionary ("get-identity", "the service reports no identity", &status);
  if (reply == nullptr)
    return status;
  // Both point into the reply and stay valid while it is held, here until the function returns.
  const char *sha256 = nullptr, *certificate = nullptr;
  // A lookup fails for a missing key and also for a value that is not a string. The certificate is
  // required even without --pem, so an incomplete reply is a failure either way.
  if (!g_variant_lookup (reply, "certificate-sha256", "&s", &sha256)
      || !g_variant_lookup (reply, "certificate", "&s", &certificate))
    return fail ("the service's identity reply has no certificate");
  // The pin has the first line to itself, so a script can read it in the same way with and without
  // --pem.
  g_print ("%s\n", sha256);
  if (pem)
    g_print ("%s", certificate);
  return kExitOk;
}

/* ---- policy -------------------------------------------------------------- */

int
run_policy (int argc, char **argv)
{
  gboolean json = FALSE;
  GOptionEntry entries[] = {
    { "json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the policy as a JSON object", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  int status = 0;
  if (!parse_options (&argc, &argv, "policy", entries, false, &status))
    return status;
  if (argc > 2)
    return usage_error ("policy takes no arguments");
  /* A service without policies answers "Unknown command". */
  g_autoptr (GVariant) reply = request_dictionary ("get-policy", "the service reports no sharing policy", &status);
  if (reply == nullptr)
    return status;
  // The JSON text needs a line end added; the plain text is printed just as format_policy made it.
  if (json)
    g_print ("%s\n", variant_to_json (reply).c_str ());
  else
    g_print ("%s", format_policy (reply).c_str ());
  return kExitOk;
}

/* ---- send ---------------------------------------------------------------- */

/* One command on @client: prints its reply; 0, or 1 after a failure line. */
int
send_one (Client &client, const char *name, GVariant *value)
{
  g_autoptr (GError) error = nullptr;
  /* A tree reply and a status reply are told apart by their form; the
   * command's own kind is tried first. */
  bool tree_first = g_strcmp0 (name, "get-usb-tree") == 0;
  g_autoptr (GVariant) reply = tree_first ? client.request (name, value, { "aa{sv}", "(is)", "a{sv}" }, &error)
                                          : client.request (name, value, { "(is)", "aa{sv}", "a{sv}" }, &error);
  if (reply == nullptr)
    return fail_with (error);

  // FALSE leaves out type annotations, so a uint32 of 5 prints as 5. The reply goes to standard
  // output before its code is examined: a refused command shows both its reply and the failure
  // line.
  g_autofree char *text = g_variant_print (reply, FALSE);
  g_print ("%s\n", text);
  // Only a status reply with a code other than 0 is a failure. A tree or a dictionary is itself
  // the answer and counts as success.
  if (g_variant_is_of_type (reply, G_VARIANT_TYPE ("(is)")))
    {
      gint32 code = 0;
      const char *message = nullptr;
      g_variant_get (reply, "(i&s)", &code, &message);
      if (code != 0)
        {
          return fail (std::string (name) + ": " + message);
        }
    }
  return 0;
}

/* send NAME [VALUE], or several NAME VALUE pairs: all on one connection, so
 * that a session that "add-connection" made is there for the "add" after
 * it.  Every command is sent; the status is 1 when one of them failed. */
int
run_send (int argc, char **argv)
{
  int status = 0;
  if (!parse_options (&argc, &argv, "send NAME [VALUE] [NAME VALUE]...", nullptr, false, &status))
    return status;
  // argc counts the program and "send" too. NAME alone gives 3 and NAME VALUE gives 4; from there
  // on the pairs must be complete, so 6 is accepted while 5 (a second name without its value) is
  // refused.
  if (argc < 3 || (argc > 4 && argc % 2 != 0))
    return usage_error ("send takes a command name and at most one value, or NAME VALUE pairs");

  std::vector<std::pair<const char *, GVariant *>> commands;
  // The vector holds plain pointers that no destructor releases, so each return after the first
  // entry has to go through this.
  auto free_commands = [&commands] {
    for (auto &command : commands)
      g_variant_unref (command.second);
  };
  // The values are parsed before the connection is made, so a mistake in the last pair means that
  // none of the commands is sent.
  for (int i = 2; i < argc; i += 2)
    {
      g_autoptr (GError) error = nullptr;
      // The type is inferred from the text, so a number that must not become an int32 has to be
      // written with its type, as in "uint32 5". A missing VALUE, possible only with a single
      // NAME, stands for an empty dictionary.
      GVariant *value = i + 1 < argc ? g_variant_parse (nullptr, argv[i + 1], nullptr, nullptr, &error)
                                     : g_variant_new ("a{sv}", nullptr);
      if (value == nullptr)
        {
          free_commands ();
          g_autofree char *message = g_strdup_printf ("VALUE is not in GVariant text format: %s", error->message);
          return usage_error (message);
        }
      commands.emplace_back (argv[i], g_variant_ref_sink (value));
    }

  kux::tool::exit_on_interrupt ("kuxctl", kExitInterrupted, true);
  Client client = make_client ();
  if (int failed = connect_client (client); failed != kExitOk)
    {
      free_commands ();
      return failed;
    }
  // Taking the maximum keeps an earlier failure when a later command succeeds: 0, 1, 0 ends as 1.
  // There is no early exit, since a failure must not hold back the commands after it.
  for (auto &[name, value] : commands)
    status = std::max (status, send_one (client, name, value));
  free_commands ();
  return status;
}

/* Each sharing's location, and the best name the service knows for its
 * device: the tree's, which `kuxctl tree` shows too. */
void
name_from_tree (std::vector<SharingRecord> &sharings, const std::vector<TreeRecord> &records)
{
  for (SharingRecord &sharing : sharings)
    {
      // Assigned in any case, so a location from before cannot survive a port that the tree no
      // longer lists.
      sharing.location = port_location (records, sharing.usbhub, sharing.usbport);
      // The name is replaced only when the tree has a connected device with a name at that hub and
      // port. Otherwise the sharing keeps the name from its own reply, which still tells the user
      // what was there.
      if (const TreeRecord *record = find_port (records, sharing.usbhub, sharing.usbport);
          record != nullptr && record->connected && record->name)
        sharing.name = record->name;
    }
}

/* ---- watch --------------------------------------------------------------- */

/* A reply of an extension command, or the status reply with which an older
 * service refuses it; NULL after a printed failure. */
GVariant *
request_extension (Client &client, const char *name, GVariant *value, const char *reply_type)
{
  g_autoptr (GError) error = nullptr;
  // reply_type must differ from "(is)", because that form is what marks a refusal below.
  g_autoptr (GVariant) reply = client.request (name, value, { reply_type, "(is)" }, &error);
  if (reply == nullptr)
    {
      fail_with (error);
      return nullptr;
    }
  // A refusal is recognised by form alone; the code is skipped with a null pointer, so a status of
  // 0 is treated as a refusal too.
  if (g_variant_is_of_type (reply, G_VARIANT_TYPE ("(is)")))
    {
      const char *text = nullptr;
      g_variant_get (reply, "(i&s)", nullptr, &text);
      g_autofree char *message = g_strdup_printf ("the service does not answer %s: %s", name, text);
      fail (message);
      return nullptr;
    }
  // The caller owns the returned reference. With NULL the failure line is already out, so callers
  // just return a status.
  return static_cast<GVariant *> (g_steal_pointer (&reply));
}

// Makes a JSON string literal, quotes and escapes included, by way of a string variant: shared
// becomes "shared" in quotes. That is why the formats below put no quotes around these %s.
// GVariant strings must be valid UTF-8, so the text has to be too.
std::string
json_text (const std::string &text)
{
  g_autoptr (GVariant) value = g_variant_ref_sink (g_variant_new_string (text.c_str ()));
  return variant_to_json (value);
}

// Prints the present tree and sharings, then polls: each request names the last generation seen,
// and the two newest replies are compared to find the changes. The functions called here return on
// failure, so the loop ends with a failure status when a request fails; the successful end is the
// interrupt handler's exit with kExitOk.
int
run_watch (int argc, char **argv)
{
  gboolean json = FALSE;
  GOptionEntry entries[] = {
    { "json", 0, 0, G_OPTION_ARG_NONE, &json, "One JSON object per line: the tree, then each change", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  int status = 0;
  if (!parse_options (&argc, &argv, "watch", entries, false, &status))
    return status;
  if (argc > 2)
    return usage_error ("watch takes no arguments");

  /* Ctrl-C is how a watch ends. */
  kux::tool::exit_on_interrupt ("kuxctl", kExitOk, false);
  Client client = make_client ();
  if (int failed = connect_client (client); failed != kExitOk)
    return failed;
  g_autoptr (GVariant)
      reply = request_extension (client, "watch-usb-tree", g_variant_new ("a{sv}", nullptr), "(taa{sv})");
  if (reply == nullptr)
    return 1;
  /* The tree shows only this connection's sharings: those of the others
   * come from "get-sharings", looked at after each watch, which then ends
   * after a second.  Otherwise each watch ends before the client stops
   * waiting for its reply. */
  g_autoptr (GVariant)
      sharings = client.request ("get-sharings", g_variant_new ("a{sv}", nullptr), { "aa{sv}" }, nullptr);
  // From here on a NULL sharings marks a service that gave no list, and the sharing steps are
  // skipped. The wait then leaves 2 seconds of the time-out for the reply: a time-out of 10 gives
  // 8000 ms, while 2 would give 0 and is raised to 1000.
  const guint32 wait_ms = sharings != nullptr ? 1000 : static_cast<guint32> (MAX (1000, globals.timeout * 1000 - 2000));
  std::vector<SharingRecord> sharing_records = sharings != nullptr ? parse_sharings (sharings)
                                                                   : std::vector<SharingRecord> ();
  for (;;)
    {
      // The "@" form yields a new reference to the tree, so it outlives the reply it was unpacked
      // from. It is kept because the JSON form of an "unplugged" record is read from it later.
      guint64 generation = 0;
      g_autoptr (GVariant) tree = nullptr;
      g_variant_get (reply, "(t@aa{sv})", &generation, &tree);
      std::vector<TreeRecord> records = parse_tree (tree);
      if (json)
        g_print ("{\"time\": %s, \"generation\": %" G_GUINT64_FORMAT ", \"event\": \"tree\", \"records\": %s}\n",
                 json_text (kux::tool::rfc3339_timestamp ()).c_str (), generation,
                 compact_json (variant_to_json (tree)).c_str ());
      else
        {
          g_print ("%s  generation %" G_GUINT64_FORMAT "\n", timestamp ().c_str (), generation);
          std::vector<int> depths = tree_depths (records);
          for (size_t i = 0; i < records.size (); i++)
            g_print ("%s\n", format_tree_line (records[i], depths[i]).c_str ());
          if (records.empty ())
            g_print ("(no USB devices reported yet)\n");
        }
      // Changes the parsed records only. The JSON lines are made from the reply itself and show
      // the service's own names.
      name_from_tree (sharing_records, records);
      // Record i belongs to child i of the reply. When the service gave no list the records are
      // empty, so the NULL reply is never touched.
      for (size_t i = 0; i < sharing_records.size (); i++)
        if (json)
          {
            g_autoptr (GVariant) record = g_variant_get_child_value (sharings, i);
            g_print ("{\"time\": %s, \"event\": \"shared\", \"sharing\": %s}\n",
                     json_text (kux::tool::rfc3339_timestamp ()).c_str (),
                     compact_json (variant_to_json (record)).c_str ());
          }
        else
          g_print ("%s  shared     %s\n", timestamp ().c_str (), describe_sharing (sharing_records[i]).c_str ());

      /* Then each change, until the connection ends. */
      for (;;)
        {
          // "since" is the generation that records and tree describe, so it must move forward
          // together with them, as it does at the end of the loop.
          GVariant *args = make_dict (
              { { "since", g_variant_new_uint64 (generation) }, { "timeout-ms", g_variant_new_uint32 (wait_ms) } });
          g_autoptr (GVariant) next = request_extension (client, "watch-usb-tree", args, "(taa{sv})");
          if (next == nullptr)
            return kExitFailed;
          guint64 next_generation = 0;
          g_autoptr (GVariant) next_tree = nullptr;
          g_variant_get (next, "(t@aa{sv})", &next_generation, &next_tree);
          // Done on each pass, before the generation is compared, because the sharings of other
          // connections can change while the tree stays the same.
          if (sharings != nullptr)
            {
              g_autoptr (GError) sharing_error = nullptr;
              g_autoptr (GVariant)
                  now = client.request ("get-sharings", g_variant_new ("a{sv}", nullptr), { "aa{sv}" }, &sharing_error);
              // Unlike the first attempt, which may fail quietly, a failure here ends the watch:
              // the service has answered this command before.
              if (now == nullptr)
                return fail_with (sharing_error);
              std::vector<SharingRecord> now_records = parse_sharings (now);
              // Both sides of the comparison must have been through name_from_tree, or the old and
              // the new list would describe the same device differently.
              name_from_tree (now_records, parse_tree (next_tree));
              for (const SharingChange &change : diff_sharings (sharing_records, now_records))
                {
                  if (json)
                    {
                      // The index of an "unshared" record counts in the old reply and the others
                      // count in the new one. Both replies must therefore be alive until this loop
                      // is done.
                      g_autoptr (GVariant) record = g_variant_get_child_value (
                          change.event == "unshared" ? sharings : now, change.index);
                      g_print ("{\"time\": %s, \"event\": %s, \"sharing\": %s}\n",
                               json_text (kux::tool::rfc3339_timestamp ()).c_str (), json_text (change.event).c_str (),
                               compact_json (variant_to_json (record)).c_str ());
                    }
                  else
                    {
                      std::string event = change.event;
                      // Pads to the column of the first listing: "shared" (6) and "unshared" (8)
                      // both become 11 wide. An event of 10 letters or more would still get two
                      // spaces after it.
                      event.resize (MAX (event.size () + 2, 11), ' ');
                      g_print ("%s  %s%s\n", timestamp ().c_str (), event.c_str (),
                               describe_sharing (change.record).c_str ());
                    }
                }
              sharing_records = std::move (now_records);
              // Assigning to an autoptr variable does not release what it held, so the old reply
              // is dropped first; stealing the new one keeps it alive past the end of this pass.
              g_clear_pointer (&sharings, g_variant_unref);
              sharings = static_cast<GVariant *> (g_steal_pointer (&now));
            }
          // The same generation means the watch ended without a change of the tree. Records and
          // tree stay as they are, and the next request asks from the same point.
          if (next_generation == generation)
            continue;
          std::vector<TreeRecord> next_records = parse_tree (next_tree);
          for (const TreeChange &change : diff_trees (records, next_records))
            {
              if (json)
                {
                  // "unplugged" devices are no longer in the new tree, so their index counts in
                  // the old one, which is replaced only after this loop.
                  g_autoptr (GVariant)
                      record = g_variant_get_child_value (change.event == "unplugged" ? tree : next_tree, change.index);
                  g_print ("{\"time\": %s, \"generation\": %" G_GUINT64_FORMAT ", \"event\": %s, \"record\": %s}\n",
                           json_text (kux::tool::rfc3339_timestamp ()).c_str (), next_generation,
                           json_text (change.event).c_str (), compact_json (variant_to_json (record)).c_str ());
                }
              else
                g_print ("%s  %s\n", timestamp ().c_str (), format_change (change).c_str ());
            }
          // Generation, records and tree advance as one: the next comparison takes its indexes
          // from records and looks them up in tree.
          generation = next_generation;
          records = std::move (next_records);
          g_clear_pointer (&tree, g_variant_unref);
          tree = static_cast<GVariant *> (g_steal_pointer (&next_tree));
        }
    }
}

/* ---- status -------------------------------------------------------------- */

/* The sharings the DEVICE arguments name (all without any). */
std::vector<SharingRecord>
select_sharings (std::vector<SharingRecord> records, const std::vector<ShareTarget> &targets)
{
  if (targets.empty ())
    return records;
  std::vector<SharingRecord> selected;
  // The result follows the order of the reply, not that of the arguments.
  for (SharingRecord &record : records)
    for (const ShareTarget &target : targets)
      if (record.usbport == target.port && g_ascii_strcasecmp (record.usbhub.c_str (), target.hub.c_str ()) == 0)
        {
          // The record is moved out, so the break is needed before it is compared with another
          // target. It also keeps a device named twice from being listed twice.
          selected.push_back (std::move (record));
          break;
        }
  return selected;
}

/* The same, as the JSON of the reply's dictionaries. */
std::string
sharings_json (GVariant *reply, const std::vector<ShareTarget> &targets)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("aa{sv}"));
  std::vector<SharingRecord> records = parse_sharings (reply);
  // The filter is asked about one record at a time, as a copy, so that index i still leads to the
  // matching child of the reply. The loop ends with the parsed sharings, so the rules after them
  // do not appear in the JSON.
  for (size_t i = 0; i < records.size (); i++)
    if (targets.empty () || !select_sharings ({ records[i] }, targets).empty ())
      g_variant_builder_add_value (&builder, g_variant_get_child_value (reply, i));
  g_autoptr (GVariant) selected = g_variant_ref_sink (g_variant_builder_end (&builder));
  return variant_to_json (selected);
}

// Each round fetches the tree first, for names and for resolving the arguments, and then the
// sharings. The previous round's records are kept to compute rates. A failed request ends the
// command even with --every.
int
run_status (int argc, char **argv)
{
  int every = 0;
  gboolean json = FALSE;
  GOptionEntry entries[] = {
    { "every", 0, 0, G_OPTION_ARG_INT, &every, "Refresh every S seconds, like top, until Ctrl-C", "S" },
    { "json", 0, 0, G_OPTION_ARG_NONE, &json, "The sharings as JSON (with --every: one array per line)", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  int status = 0;
  if (!parse_options (&argc, &argv, "status [DEVICE...]", entries, false, &status))
    return status;
  if (every < 0)
    return usage_error ("--every must be at least 1 second");
  // Checks just the form, so that a mistyped argument is a usage error before the service is
  // contacted. Which port it means can be told only with the tree at hand.
  for (int i = 2; i < argc; i++)
    {
      g_autoptr (GError) error = nullptr;
      if (!device_form (argv[i], &error))
        return usage_error (error->message);
    }

  /* A one-shot status is interrupted; a refreshing one ends so. */
  kux::tool::exit_on_interrupt ("kuxctl", every > 0 ? kExitOk : kExitInterrupted, every == 0);
  Client client = make_client ();
  if (int failed = connect_client (client); failed != kExitOk)
    return failed;

  /* Screen refreshes on a terminal; plain lines into a file or a pipe. */
  const bool terminal = kux::tool::stdout_is_terminal ();
  std::vector<ShareTarget> targets;
  std::vector<SharingRecord> before;
  gint64 before_us = 0;
  for (;;)
    {
      g_autoptr (GError) error = nullptr;
      g_autoptr (GVariant)
          tree = client.request ("get-usb-tree", g_variant_new ("a{sv}", nullptr), { "aa{sv}" }, &error);
      if (tree == nullptr)
        return fail_with (error);
      std::vector<TreeRecord> tree_records = parse_tree (tree);
      // before_us is 0 only in the first round, so the arguments are resolved once. After that the
      // hub and port are followed, even when another device is plugged in there or the port
      // becomes empty.
      if (before_us == 0)
        for (int i = 2; i < argc; i++)
          {
            auto target = resolve_device (tree_records, argv[i], true, &error);
            if (!target)
              return fail (error->message);
            targets.push_back (*target);
          }
      g_autoptr (GVariant)
          reply = request_extension (client, "get-sharings", g_variant_new ("a{sv}", nullptr), "aa{sv}");
      if (reply == nullptr)
        return kExitFailed;
      // Monotonic time, so that a clock that is set between two rounds cannot distort the rates.
      // The start of a sharing is in real time, which is why format_sharing gets that clock
      // separately.
      const gint64 now_us = g_get_monotonic_time ();
      std::vector<SharingRecord> records = select_sharings (parse_sharings (reply), targets);
      name_from_tree (records, tree_records);
      if (json)
        {
          // Built from the reply and not from records, so the names and locations added from the
          // tree are not in it.
          std::string text = sharings_json (reply, targets);
          g_print ("%s\n", every > 0 ? compact_json (text).c_str () : text.c_str ());
        }
      else
        {
          // On a terminal the escape sequence moves the cursor home and clears the screen, so each
          // round overwrites the last. In a file or a pipe the rounds follow one another, told
          // apart by the time stamp.
          if (every > 0)
            g_print ("%s%s  %zu sharing%s (every %d s%s)\n", terminal ? "\033[H\033[2J" : "", timestamp ().c_str (),
                     records.size (), records.size () == 1 ? "" : "s", every, terminal ? "; Ctrl-C to stop" : "");
          for (const SharingRecord &record : records)
            {
              // NULL in the first round, and later for a sharing that is new since the last one;
              // format_sharing then falls back to averages. The interval is measured, not assumed:
              // rounds 2100000 us apart give 2.1 seconds even with --every 2.
              const SharingRecord *earlier = before_us != 0 ? find_sharing (before, record) : nullptr;
              g_print ("%s\n", format_sharing (record, earlier, static_cast<double> (now_us - before_us) / 1e6,
                                               g_get_real_time ())
                                   .c_str ());
            }
          // Rules name no single device, so they are listed only when no DEVICE was given. With
          // arguments the list stays empty, and "(no sharings)" can then appear although rules
          // exist.
          const std::vector<RuleRecord> rules = targets.empty () ? parse_rules (reply) : std::vector<RuleRecord> ();
          for (const RuleRecord &rule : rules)
            g_print ("%s  rule %s\n", rule.session.c_str (), rule.match.c_str ());
          if (records.empty () && rules.empty ())
            g_print ("(no sharings)\n");
        }
      if (every == 0)
        return kExitOk;
      // records may be moved from here, as nothing in this round reads it any more. Its time has
      // to be stored with it, because the next rates divide by the difference.
      before = std::move (records);
      before_us = now_us;
      // The pause comes on top of the time the requests take, so rounds are slightly more than S
      // seconds apart.
      g_usleep (static_cast<gulong> (every) * G_USEC_PER_SEC);
    }
}

}  // namespace

int
main (int argc, char **argv)
{
  kux::tool::start_program ();
  /* Each state change is one line as it happens, also into a pipe. */
  kux::tool::line_buffered_stdout ();

  /* The global options come before the command (and may be repeated after
   * it); the command is the first argument that is not an option. */
  std::vector<char *> args (argv, argv + argc);
  // Parses a copy of the argument pointers, so argv itself keeps its order; what is left
  // afterwards in global_argv starts with the program and the command.
  int global_argc = argc;
  char **global_argv = args.data ();
  int status = 0;
  if (!parse_options (&global_argc, &global_argv, "COMMAND ...", nullptr, true, &status))
    return status;
  // Tested before a command is demanded, so that --version works alone.
  if (globals.version)
    {
      g_print ("kuxctl %s\n", kux::tool::version ());
      return kExitOk;
    }
  if (global_argc < 2)
    return usage_error ("a command is needed: tree, share, unshare, watch, status, policy, identity or send");

  /* Rebuild argv as: program, command, the rest (options included). */
  std::string command = global_argv[1];
  // For "kuxctl --port 5 tree --json" this becomes kuxctl, tree, --json. The commands count on
  // that layout: their own arguments start at index 2, and argc > 2 means there are some.
  std::vector<char *> rest{ argv[0] };
  for (int i = 1; i < global_argc; i++)
    rest.push_back (global_argv[i]);
  // Ends the array with a null pointer, as main's own argv does. It is not an argument, hence the
  // - 1 in the count: 4 entries give an argc of 3.
  rest.push_back (nullptr);
  int rest_argc = static_cast<int> (rest.size ()) - 1;
  char **rest_argv = rest.data ();

  if (command == "tree")
    return run_tree (rest_argc, rest_argv);
  if (command == "share")
    return run_share (rest_argc, rest_argv);
  if (command == "unshare")
    return run_unshare (rest_argc, rest_argv);
  if (command == "send")
    return run_send (rest_argc, rest_argv);
  if (command == "watch")
    return run_watch (rest_argc, rest_argv);
  if (command == "status")
    return run_status (rest_argc, rest_argv);
  if (command == "policy")
    return run_policy (rest_argc, rest_argv);
  if (command == "identity")
    return run_identity (rest_argc, rest_argv);
  // The names are compared exactly, so "Tree" ends up here as well.
  return usage_error ("unknown command '" + command
                      + "': use tree, share, unshare, watch, status, policy, identity or send");
}
