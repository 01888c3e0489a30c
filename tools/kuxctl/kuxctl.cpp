/* kuxctl: the command-line client of kux-usbservice's control protocol.
 *
 *   kuxctl [--host H] [--port P] [--timeout S] tree [--json]
 *   kuxctl ... share --session ID (--server HOST[:PORT] [--tls-sha256 HEX] | --pid PORT) [--keep]
 *              [--rule MATCH]... [--resume S] DEVICE...
 *   kuxctl ... identity [--pem]
 *   kuxctl ... watch [--json]
 *   kuxctl ... status [--every S]
 *   kuxctl ... policy
 *   kuxctl ... send NAME [VALUE] [NAME VALUE]...
 *
 * Everything runs on the main thread.  Requests block for at most the
 * time-out; `share` runs a main loop that polls the tree and reacts to
 * SIGINT/SIGTERM (Ctrl+C or a closed console window on Windows).  Every
 * error is one line on standard error: status 2 for a
 * bad command line, 1 for anything else.
 */
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/common/kux-tool-console.h"
#include "tools/kuxctl/kuxctl-client.h"
#include "tools/kuxctl/kuxctl-json.h"
#include "tools/kuxctl/kuxctl-tree.h"
#include "tools/kuxctl/kuxctl-watch.h"

using namespace kux::ctl;
using kux::tool::timestamp;

namespace {

constexpr guint kPollIntervalMs = 200;

struct GlobalOptions {
  char *host = nullptr;
  int port = 5475;
  int timeout = 10;
};

GlobalOptions globals;

GOptionEntry global_entries[] = {
  { "host", 0, 0, G_OPTION_ARG_STRING, &globals.host, "Service host (default 127.0.0.1)", "HOST" },
  { "port", 0, 0, G_OPTION_ARG_INT, &globals.port, "Service control port (default 5475)", "PORT" },
  { "timeout", 0, 0, G_OPTION_ARG_INT, &globals.timeout, "Seconds to wait for the service (default 10)", "S" },
  { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
};

const char *kSummary = "Commands:\n"
                       "  tree [--json]                 the USB tree of the service's machine\n"
                       "  share --session ID (--server HOST[:PORT] [--tls-sha256 HEX] | --pid PORT) [--keep]\n"
                       "        [--rule MATCH]... [--resume S] DEVICE...\n"
                       "                                share devices (HUB:PORT or VID:PID) until Ctrl-C;\n"
                       "                                --keep: also across unplugging and plugging in again;\n"
                       "                                --rule MATCH: share every device MATCH names (VVVV:PPPP,\n"
                       "                                VVVV:*, VVVV:PPPP:SERIAL, class:CC[/SS[/PP]]) wherever it is\n"
                       "                                plugged, printing each one shared and released (DEVICE\n"
                       "                                then optional); --resume S: keep the devices S seconds\n"
                       "                                (1 to 300) while the remote end reconnects;\n"
                       "                                --tls-sha256: over TLS, to the remote end of that pin\n"
                       "  identity [--pem]              the service's TLS pin (--pem: and its certificate)\n"
                       "  watch [--json]                the tree, then each change as it happens\n"
                       "  status [--every S]            one line per sharing (rule and resuming ones marked so)\n"
                       "                                and per rule; refreshed every S seconds\n"
                       "  policy                        the sharing policy in force, as the service reads it\n"
                       "  send NAME [VALUE] [NAME VALUE]...\n"
                       "                                any commands, on one connection; VALUE in GVariant text format";

int
fail (const char *message)
{
  g_printerr ("kuxctl: %s\n", message);
  return 1;
}

int
usage_error (const char *message)
{
  g_printerr ("kuxctl: %s (see kuxctl --help)\n", message);
  return 2;
}

/* Parses @argv with the global options plus @entries; TRUE on success. */
bool
parse_options (int *argc, char ***argv, const char *parameters, GOptionEntry *entries, bool stop_at_command,
               int *status)
{
  g_autoptr (GOptionContext) context = g_option_context_new (parameters);
  g_option_context_set_summary (context, kSummary);
  g_option_context_add_main_entries (context, global_entries, nullptr);
  if (entries != nullptr)
    g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_set_strict_posix (context, stop_at_command);
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (context, argc, argv, &error))
    {
      *status = usage_error (error->message);
      return false;
    }
  if (globals.port < 1 || globals.port > 65535)
    {
      *status = usage_error ("--port must be 1 to 65535");
      return false;
    }
  if (globals.timeout < 1)
    {
      *status = usage_error ("--timeout must be at least 1 second");
      return false;
    }
  return true;
}

Client
make_client ()
{
  return Client (globals.host != nullptr ? globals.host : "127.0.0.1", static_cast<guint16> (globals.port),
                 static_cast<guint> (globals.timeout));
}

/* ---- tree ---------------------------------------------------------------- */

int
run_tree (int argc, char **argv)
{
  gboolean json = FALSE;
  GOptionEntry entries[] = {
    { "json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the records as JSON", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  int status = 0;
  if (!parse_options (&argc, &argv, "tree", entries, false, &status))
    return status;
  if (argc > 2)
    return usage_error ("tree takes no arguments");

  Client client = make_client ();
  g_autoptr (GError) error = nullptr;
  if (!client.connect (&error))
    return fail (error->message);
  g_autoptr (GVariant) reply = client.request ("get-usb-tree", g_variant_new ("a{sv}", nullptr), { "aa{sv}" }, &error);
  if (reply == nullptr)
    return fail (error->message);

  if (json)
    {
      g_print ("%s\n", tree_to_json (reply).c_str ());
      return 0;
    }
  std::vector<TreeRecord> records = parse_tree (reply);
  std::vector<int> depths = tree_depths (records);
  for (size_t i = 0; i < records.size (); i++)
    g_print ("%s\n", format_tree_line (records[i], depths[i]).c_str ());
  if (records.empty ())
    g_print ("(no USB devices reported yet)\n");
  return 0;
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
  Client client = make_client ();
  g_autoptr (GError) error = nullptr;
  if (!client.connect (&error))
    return fail (error->message);
  /* A service without TLS answers "Unknown command". */
  g_autoptr (GVariant)
      reply = client.request ("get-identity", g_variant_new ("a{sv}", nullptr), { "a{sv}", "(is)" }, &error);
  if (reply == nullptr)
    return fail (error->message);
  const char *sha256 = nullptr, *certificate = nullptr;
  if (!g_variant_is_of_type (reply, G_VARIANT_TYPE_VARDICT))
    {
      const char *message = nullptr;
      g_variant_get_child (reply, 1, "&s", &message);
      g_autofree char *line = g_strdup_printf ("the service reports no identity: %s", message);
      return fail (line);
    }
  if (!g_variant_lookup (reply, "certificate-sha256", "&s", &sha256)
      || !g_variant_lookup (reply, "certificate", "&s", &certificate))
    return fail ("the service's identity reply has no certificate");
  g_print ("%s\n", sha256);
  if (pem)
    g_print ("%s", certificate);
  return 0;
}

/* ---- policy -------------------------------------------------------------- */

int
run_policy (int argc, char **argv)
{
  int status = 0;
  if (!parse_options (&argc, &argv, "policy", nullptr, false, &status))
    return status;
  if (argc > 2)
    return usage_error ("policy takes no arguments");
  Client client = make_client ();
  g_autoptr (GError) error = nullptr;
  if (!client.connect (&error))
    return fail (error->message);
  /* A service without policies answers "Unknown command". */
  g_autoptr (GVariant)
      reply = client.request ("get-policy", g_variant_new ("a{sv}", nullptr), { "a{sv}", "(is)" }, &error);
  if (reply == nullptr)
    return fail (error->message);
  if (!g_variant_is_of_type (reply, G_VARIANT_TYPE_VARDICT))
    {
      const char *message = nullptr;
      g_variant_get_child (reply, 1, "&s", &message);
      g_autofree char *line = g_strdup_printf ("the service reports no sharing policy: %s", message);
      return fail (line);
    }
  g_print ("%s", format_policy (reply).c_str ());
  return 0;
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
    return fail (error->message);

  g_autofree char *text = g_variant_print (reply, FALSE);
  g_print ("%s\n", text);
  if (g_variant_is_of_type (reply, G_VARIANT_TYPE ("(is)")))
    {
      gint32 code = 0;
      const char *message = nullptr;
      g_variant_get (reply, "(i&s)", &code, &message);
      if (code != 0)
        {
          g_autofree char *line = g_strdup_printf ("%s: %s", name, message);
          return fail (line);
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
  if (argc < 3 || (argc > 4 && argc % 2 != 0))
    return usage_error ("send takes a command name and at most one value, or NAME VALUE pairs");

  std::vector<std::pair<const char *, GVariant *>> commands;
  auto free_commands = [&commands] {
    for (auto &command : commands)
      g_variant_unref (command.second);
  };
  for (int i = 2; i < argc; i += 2)
    {
      g_autoptr (GError) error = nullptr;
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

  Client client = make_client ();
  g_autoptr (GError) error = nullptr;
  if (!client.connect (&error))
    {
      free_commands ();
      return fail (error->message);
    }
  for (auto &[name, value] : commands)
    if (send_one (client, name, value) != 0)
      status = 1;
  free_commands ();
  return status;
}

/* ---- share --------------------------------------------------------------- */

struct Shared {
  ShareTarget target;
  std::string state; /* last state printed, "" before the first poll */
  bool seen_shared = false;
  bool ended = false; /* was shared, is not any more */
};

struct ShareRun {
  Client *client = nullptr;
  std::string session;
  bool keep = false;
  std::vector<Shared> devices;
  /* --rule: the rules added, and the sharings they made that were printed
   * (by id). */
  std::vector<std::string> rules;
  std::vector<SharingRecord> rule_sharings;
  bool stopping = false;
  gint64 stop_deadline = 0;
  bool done = false;
  int status = 0;
};

void
finish (ShareRun *run, int status)
{
  if (run->done)
    return;
  run->done = true;
  run->status = status;
}

/* What the rules of the run share now ("get-sharings"): prints each device
 * a rule shared or released since the last poll.  FALSE after a failure. */
bool
poll_rule_sharings (ShareRun *run)
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant)
      reply = run->client->request ("get-sharings", g_variant_new ("a{sv}", nullptr), { "aa{sv}" }, &error);
  if (reply == nullptr)
    {
      fail (error->message);
      finish (run, 1);
      return false;
    }
  std::vector<SharingRecord> now;
  for (SharingRecord &record : parse_sharings (reply))
    if (record.session == run->session && record.rule && record.id)
      now.push_back (std::move (record));
  for (const SharingRecord &record : run->rule_sharings)
    if (find_sharing (now, record) == nullptr)
      g_print ("%s  rule %s  released %s:%d%s  (id %d)\n", timestamp ().c_str (), record.rule->c_str (),
               record.usbhub.c_str (), record.usbport, record.name ? (" (" + *record.name + ")").c_str () : "",
               *record.id);
  for (const SharingRecord &record : now)
    if (find_sharing (run->rule_sharings, record) == nullptr)
      g_print ("%s  rule %s  shares %s:%d%s  (id %d)\n", timestamp ().c_str (), record.rule->c_str (),
               record.usbhub.c_str (), record.usbport, record.name ? (" (" + *record.name + ")").c_str () : "",
               *record.id);
  run->rule_sharings = std::move (now);
  return true;
}

/* One poll of the tree: prints every state change. */
gboolean
on_poll_timeout (gpointer user_data) noexcept
{
  auto *run = static_cast<ShareRun *> (user_data);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant)
      reply = run->client->request ("get-usb-tree", g_variant_new ("a{sv}", nullptr), { "aa{sv}" }, &error);
  if (reply == nullptr)
    {
      fail (error->message);
      finish (run, 1);
      return G_SOURCE_CONTINUE;
    }
  std::vector<TreeRecord> records = parse_tree (reply);

  bool all_gone = true;
  for (Shared &device : run->devices)
    {
      const TreeRecord *record = find_port (records, device.target.hub, device.target.port);
      TreeRecord unshared;
      const TreeRecord &current = record != nullptr ? *record : unshared;
      std::string state = state_name (current);
      if (state != device.state)
        {
          if (current.shared)
            g_print ("%s  %s  %s  (id %d)\n", timestamp ().c_str (), device.target.label.c_str (), state.c_str (),
                     current.id);
          else if (run->keep && !run->stopping)
            g_print ("%s  %s  removed; kept, waiting for the device to come back\n", timestamp ().c_str (),
                     device.target.label.c_str ());
          else
            g_print ("%s  %s  %s\n", timestamp ().c_str (), device.target.label.c_str (), state.c_str ());
          device.state = state;
        }
      if (current.shared)
        device.seen_shared = true;
      else
        device.ended = true;
      if (current.shared)
        all_gone = false;
    }

  if (!run->rules.empty () && !poll_rule_sharings (run))
    return G_SOURCE_CONTINUE;
  if (!run->rule_sharings.empty ())
    all_gone = false;

  if (run->stopping)
    {
      if (all_gone)
        {
          finish (run, 0);
        }
      else if (g_get_monotonic_time () > run->stop_deadline)
        {
          fail ("the service did not finish closing the shared devices in time");
          finish (run, 1);
        }
    }
  else if (all_gone && !run->keep && run->rules.empty ())
    {
      fail ("no device is shared any more (the service or the remote end ended the sharing)");
      finish (run, 1);
    }
  return G_SOURCE_CONTINUE;
}

gboolean
on_stop_signal (gpointer user_data) noexcept
{
  auto *run = static_cast<ShareRun *> (user_data);
  if (run->stopping)
    {
      fail ("interrupted again; leaving without waiting for the close");
      finish (run, 1);
      return G_SOURCE_CONTINUE;
    }
  run->stopping = true;
  run->stop_deadline = g_get_monotonic_time () + static_cast<gint64> (globals.timeout) * G_USEC_PER_SEC;
  for (Shared &device : run->devices)
    {
      /* A kept sharing is ended by its "delete", also while its port is empty. */
      if (device.ended && !run->keep)
        continue;
      g_autoptr (GError) error = nullptr;
      GVariant *command = make_dict ({ { "session-id", g_variant_new_string (run->session.c_str ()) },
                                       { "usbhub", g_variant_new_string (device.target.hub.c_str ()) },
                                       { "usbport", g_variant_new_int32 (device.target.port) } });
      if (!run->client->request_status ("delete", command, &error))
        {
          if (!g_error_matches (error, KUXCTL_ERROR, static_cast<int> (ClientError::kFailed)))
            {
              fail (error->message);
              finish (run, 1);
              return G_SOURCE_CONTINUE;
            }
        }
      g_print ("%s  %s  delete sent\n", timestamp ().c_str (), device.target.label.c_str ());
    }
  for (const std::string &rule : run->rules)
    {
      g_autoptr (GError) error = nullptr;
      GVariant *command = make_dict ({ { "session-id", g_variant_new_string (run->session.c_str ()) },
                                       { "match", g_variant_new_string (rule.c_str ()) } });
      if (!run->client->request_status ("delete-rule", command, &error))
        {
          fail (error->message);
          finish (run, 1);
          return G_SOURCE_CONTINUE;
        }
      g_print ("%s  rule %s  delete-rule sent\n", timestamp ().c_str (), rule.c_str ());
    }
  /* The close is often quick: look at once so that "closing" is seen. */
  on_poll_timeout (run);
  return G_SOURCE_CONTINUE;
}

/* @connection (a floating "add-connection" dictionary, consumed) with
 * "resume-ms". */
GVariant *
with_resume (GVariant *connection, guint32 resume_ms)
{
  GVariantDict dict;
  g_variant_dict_init (&dict, connection);
  g_variant_unref (g_variant_ref_sink (connection));
  g_variant_dict_insert (&dict, "resume-ms", "u", resume_ms);
  return g_variant_dict_end (&dict);
}

int
run_share (int argc, char **argv)
{
  char *session = nullptr, *server = nullptr, *tls_sha256 = nullptr;
  int pid = -1;
  gboolean keep = FALSE;
  char **rules = nullptr;
  int resume_seconds = -1;
  GOptionEntry entries[] = {
    { "session", 0, 0, G_OPTION_ARG_STRING, &session, "Session id", "ID" },
    { "rule", 0, 0, G_OPTION_ARG_STRING_ARRAY, &rules,
      "Share every device MATCH names wherever it is plugged (VVVV:PPPP, VVVV:*, VVVV:PPPP:SERIAL, "
      "class:CC[/SS[/PP]]); "
      "may be repeated",
      "MATCH" },
    { "resume", 0, 0, G_OPTION_ARG_INT, &resume_seconds,
      "Keep the devices for up to S seconds (at most 300) when the connection to the remote end ends", "S" },
    { "keep", 0, 0, G_OPTION_ARG_NONE, &keep, "Keep sharing the ports across unplugging and plugging in", nullptr },
    { "server", 0, 0, G_OPTION_ARG_STRING, &server, "The session's remote end (default port 7000)", "HOST[:PORT]" },
    { "pid", 0, 0, G_OPTION_ARG_INT, &pid, "A local endpoint on 127.0.0.1 instead", "PORT" },
    { "tls-sha256", 0, 0, G_OPTION_ARG_STRING, &tls_sha256,
      "Connect over TLS and accept only the remote end whose certificate has this SHA-256", "HEX" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  int status = 0;
  if (!parse_options (&argc, &argv, "share DEVICE...", entries, false, &status))
    return status;
  g_autofree char *session_owned = session;
  g_autofree char *server_owned = server;
  g_autofree char *tls_sha256_owned = tls_sha256;
  g_auto (GStrv) rules_owned = rules;
  if (session == nullptr)
    return usage_error ("share needs --session ID");
  if ((server == nullptr) == (pid < 0))
    return usage_error ("share needs exactly one of --server HOST[:PORT] and --pid PORT");
  if (argc < 3 && rules == nullptr)
    return usage_error ("share needs at least one DEVICE (HUB:PORT or VID:PID) or --rule MATCH");
  if (resume_seconds != -1 && (resume_seconds < 1 || resume_seconds > 300))
    return usage_error ("--resume must be 1 to 300 seconds");

  Client client = make_client ();
  g_autoptr (GError) error = nullptr;
  if (!client.connect (&error))
    return fail (error->message);
  g_autoptr (GVariant) tree = client.request ("get-usb-tree", g_variant_new ("a{sv}", nullptr), { "aa{sv}" }, &error);
  if (tree == nullptr)
    return fail (error->message);
  std::vector<TreeRecord> records = parse_tree (tree);

  ShareRun run;
  run.client = &client;
  run.session = session;
  run.keep = keep != FALSE;
  for (int i = 2; i < argc; i++)
    {
      auto target = resolve_device (records, argv[i], &error);
      /* A kept sharing may claim a port that is empty now. */
      if (!target && keep && (target = resolve_hub_port (records, argv[i])))
        g_clear_error (&error);
      if (!target)
        return fail (error->message);
      const TreeRecord *record = find_port (records, target->hub, target->port);
      g_print ("%s  %s  is %s on port %d of hub %s\n", timestamp ().c_str (), target->label.c_str (),
               record != nullptr && record->name ? record->name->c_str () : "a device", target->port,
               target->hub.c_str ());
      run.devices.push_back ({ *target, "", false, false });
    }

  /* The pin goes as given: the service checks it (and refuses it for a
   * local endpoint). */
  GVariant *connection;
  if (tls_sha256 != nullptr)
    connection = server != nullptr ? make_dict ({ { "session-id", g_variant_new_string (session) },
                                                  { "direct-connection", g_variant_new_string (server) },
                                                  { "tls-sha256", g_variant_new_string (tls_sha256) } })
                                   : make_dict ({ { "session-id", g_variant_new_string (session) },
                                                  { "pid", g_variant_new_int32 (pid) },
                                                  { "tls-sha256", g_variant_new_string (tls_sha256) } });
  else
    connection = server != nullptr ? make_dict ({ { "session-id", g_variant_new_string (session) },
                                                  { "direct-connection", g_variant_new_string (server) } })
                                   : make_dict ({ { "session-id", g_variant_new_string (session) },
                                                  { "pid", g_variant_new_int32 (pid) } });
  if (resume_seconds > 0)
    connection = with_resume (connection, static_cast<guint32> (resume_seconds) * 1000u);
  if (!client.request_status ("add-connection", connection, &error))
    return fail (error->message);
  for (char **rule = rules; rule != nullptr && *rule != nullptr; rule++)
    {
      GVariant *command = make_dict (
          { { "session-id", g_variant_new_string (session) }, { "match", g_variant_new_string (*rule) } });
      if (!client.request_status ("add-rule", command, &error))
        return fail ((std::string ("rule ") + *rule + ": " + error->message).c_str ());
      run.rules.emplace_back (*rule);
      g_print ("%s  rule %s  added\n", timestamp ().c_str (), *rule);
    }
  for (const Shared &device : run.devices)
    {
      GVariant *command = keep ? make_dict ({ { "session-id", g_variant_new_string (session) },
                                              { "usbhub", g_variant_new_string (device.target.hub.c_str ()) },
                                              { "usbport", g_variant_new_int32 (device.target.port) },
                                              { "keep", g_variant_new_boolean (TRUE) } })
                               : make_dict ({ { "session-id", g_variant_new_string (session) },
                                              { "usbhub", g_variant_new_string (device.target.hub.c_str ()) },
                                              { "usbport", g_variant_new_int32 (device.target.port) } });
      if (!client.request_status ("add", command, &error))
        return fail (error->message);
    }

  kux::tool::StopRequests stop_requests (on_stop_signal, &run);
  guint poll_source = g_timeout_add (kPollIntervalMs, on_poll_timeout, &run);
  on_poll_timeout (&run);
  while (!run.done)
    g_main_context_iteration (nullptr, TRUE);
  g_source_remove (poll_source);
  return run.status;
}

/* ---- watch --------------------------------------------------------------- */

/* A reply of an extension command, or the status reply with which an older
 * service refuses it; NULL after a printed failure. */
GVariant *
request_extension (Client &client, const char *name, GVariant *value, const char *reply_type)
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = client.request (name, value, { reply_type, "(is)" }, &error);
  if (reply == nullptr)
    {
      fail (error->message);
      return nullptr;
    }
  if (g_variant_is_of_type (reply, G_VARIANT_TYPE ("(is)")))
    {
      const char *text = nullptr;
      g_variant_get (reply, "(i&s)", nullptr, &text);
      g_autofree char *message = g_strdup_printf ("the service does not answer %s: %s", name, text);
      fail (message);
      return nullptr;
    }
  return static_cast<GVariant *> (g_steal_pointer (&reply));
}

std::string
json_text (const std::string &text)
{
  g_autoptr (GVariant) value = g_variant_ref_sink (g_variant_new_string (text.c_str ()));
  return variant_to_json (value);
}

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

  Client client = make_client ();
  g_autoptr (GError) error = nullptr;
  if (!client.connect (&error))
    return fail (error->message);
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
  const guint32 wait_ms = sharings != nullptr ? 1000 : static_cast<guint32> (MAX (1000, globals.timeout * 1000 - 2000));
  std::vector<SharingRecord> sharing_records = sharings != nullptr ? parse_sharings (sharings)
                                                                   : std::vector<SharingRecord> ();
  for (;;)
    {
      guint64 generation = 0;
      g_autoptr (GVariant) tree = nullptr;
      g_variant_get (reply, "(t@aa{sv})", &generation, &tree);
      std::vector<TreeRecord> records = parse_tree (tree);
      if (json)
        g_print ("{\"time\": %s, \"generation\": %" G_GUINT64_FORMAT ", \"event\": \"tree\", \"records\": %s}\n",
                 json_text (timestamp ()).c_str (), generation, compact_json (variant_to_json (tree)).c_str ());
      else
        {
          g_print ("%s  generation %" G_GUINT64_FORMAT "\n", timestamp ().c_str (), generation);
          std::vector<int> depths = tree_depths (records);
          for (size_t i = 0; i < records.size (); i++)
            g_print ("%s\n", format_tree_line (records[i], depths[i]).c_str ());
          if (records.empty ())
            g_print ("(no USB devices reported yet)\n");
        }
      for (size_t i = 0; i < sharing_records.size (); i++)
        if (json)
          {
            g_autoptr (GVariant) record = g_variant_get_child_value (sharings, i);
            g_print ("{\"time\": %s, \"event\": \"shared\", \"sharing\": %s}\n", json_text (timestamp ()).c_str (),
                     compact_json (variant_to_json (record)).c_str ());
          }
        else
          g_print ("%s  shared     %s\n", timestamp ().c_str (), describe_sharing (sharing_records[i]).c_str ());

      /* Then each change, until the connection ends. */
      for (;;)
        {
          GVariant *args = make_dict (
              { { "since", g_variant_new_uint64 (generation) }, { "timeout-ms", g_variant_new_uint32 (wait_ms) } });
          g_autoptr (GVariant) next = request_extension (client, "watch-usb-tree", args, "(taa{sv})");
          if (next == nullptr)
            return 1;
          guint64 next_generation = 0;
          g_autoptr (GVariant) next_tree = nullptr;
          g_variant_get (next, "(t@aa{sv})", &next_generation, &next_tree);
          if (sharings != nullptr)
            {
              g_autoptr (GError) sharing_error = nullptr;
              g_autoptr (GVariant)
                  now = client.request ("get-sharings", g_variant_new ("a{sv}", nullptr), { "aa{sv}" }, &sharing_error);
              if (now == nullptr)
                return fail (sharing_error->message);
              std::vector<SharingRecord> now_records = parse_sharings (now);
              for (const SharingChange &change : diff_sharings (sharing_records, now_records))
                {
                  if (json)
                    {
                      g_autoptr (GVariant) record = g_variant_get_child_value (
                          change.event == "unshared" ? sharings : now, change.index);
                      g_print ("{\"time\": %s, \"event\": %s, \"sharing\": %s}\n", json_text (timestamp ()).c_str (),
                               json_text (change.event).c_str (), compact_json (variant_to_json (record)).c_str ());
                    }
                  else
                    {
                      std::string event = change.event;
                      event.resize (MAX (event.size () + 2, 11), ' ');
                      g_print ("%s  %s%s\n", timestamp ().c_str (), event.c_str (),
                               describe_sharing (change.record).c_str ());
                    }
                }
              sharing_records = std::move (now_records);
              g_clear_pointer (&sharings, g_variant_unref);
              sharings = static_cast<GVariant *> (g_steal_pointer (&now));
            }
          if (next_generation == generation)
            continue;
          std::vector<TreeRecord> next_records = parse_tree (next_tree);
          for (const TreeChange &change : diff_trees (records, next_records))
            {
              if (json)
                {
                  g_autoptr (GVariant)
                      record = g_variant_get_child_value (change.event == "unplugged" ? tree : next_tree, change.index);
                  g_print ("{\"time\": %s, \"generation\": %" G_GUINT64_FORMAT ", \"event\": %s, \"record\": %s}\n",
                           json_text (timestamp ()).c_str (), next_generation, json_text (change.event).c_str (),
                           compact_json (variant_to_json (record)).c_str ());
                }
              else
                g_print ("%s  %s\n", timestamp ().c_str (), format_change (change).c_str ());
            }
          generation = next_generation;
          records = std::move (next_records);
          g_clear_pointer (&tree, g_variant_unref);
          tree = static_cast<GVariant *> (g_steal_pointer (&next_tree));
        }
    }
}

/* ---- status -------------------------------------------------------------- */

int
run_status (int argc, char **argv)
{
  int every = 0;
  GOptionEntry entries[] = {
    { "every", 0, 0, G_OPTION_ARG_INT, &every, "Refresh every S seconds, like top, until Ctrl-C", "S" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  int status = 0;
  if (!parse_options (&argc, &argv, "status", entries, false, &status))
    return status;
  if (argc > 2)
    return usage_error ("status takes no arguments");
  if (every < 0)
    return usage_error ("--every must be at least 1 second");

  Client client = make_client ();
  g_autoptr (GError) error = nullptr;
  if (!client.connect (&error))
    return fail (error->message);

  std::vector<SharingRecord> before;
  gint64 before_us = 0;
  for (;;)
    {
      g_autoptr (GVariant)
          reply = request_extension (client, "get-sharings", g_variant_new ("a{sv}", nullptr), "aa{sv}");
      if (reply == nullptr)
        return 1;
      const gint64 now_us = g_get_monotonic_time ();
      std::vector<SharingRecord> records = parse_sharings (reply);
      if (every > 0)
        g_print ("\033[H\033[2J%s  %zu sharing%s (every %d s; Ctrl-C to stop)\n", timestamp ().c_str (),
                 records.size (), records.size () == 1 ? "" : "s", every);
      for (const SharingRecord &record : records)
        {
          const SharingRecord *earlier = before_us != 0 ? find_sharing (before, record) : nullptr;
          g_print ("%s\n",
                   format_sharing (record, earlier, static_cast<double> (now_us - before_us) / 1e6, g_get_real_time ())
                       .c_str ());
        }
      const std::vector<RuleRecord> rules = parse_rules (reply);
      for (const RuleRecord &rule : rules)
        g_print ("%s  rule %s\n", rule.session.c_str (), rule.match.c_str ());
      if (records.empty () && rules.empty ())
        g_print ("(no sharings)\n");
      if (every == 0)
        return 0;
      before = std::move (records);
      before_us = now_us;
      g_usleep (static_cast<gulong> (every) * G_USEC_PER_SEC);
    }
}

}  // namespace

int
main (int argc, char **argv)
{
  /* Each state change is one line as it happens, also into a pipe. */
  kux::tool::line_buffered_stdout ();

  /* The global options come before the command (and may be repeated after
   * it); the command is the first argument that is not an option. */
  std::vector<char *> args (argv, argv + argc);
  int global_argc = argc;
  char **global_argv = args.data ();
  int status = 0;
  if (!parse_options (&global_argc, &global_argv, "COMMAND ...", nullptr, true, &status))
    return status;
  if (global_argc < 2)
    return usage_error ("a command is needed: tree, share, watch, status, policy, identity or send");

  /* Rebuild argv as: program, command, the rest (options included). */
  std::string command = global_argv[1];
  std::vector<char *> rest{ argv[0] };
  for (int i = 1; i < global_argc; i++)
    rest.push_back (global_argv[i]);
  rest.push_back (nullptr);
  int rest_argc = static_cast<int> (rest.size ()) - 1;
  char **rest_argv = rest.data ();

  if (command == "tree")
    return run_tree (rest_argc, rest_argv);
  if (command == "share")
    return run_share (rest_argc, rest_argv);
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
  g_autofree char *message = g_strdup_printf (
      "unknown command '%s': use tree, share, watch, status, policy, identity or send", command.c_str ());
  return usage_error (message);
}
