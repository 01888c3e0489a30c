/*
 * Runs the share and unshare commands against the service. Sharing resolves and checks all devices
 * against one tree reply, sends "add-connection", then the rules and the devices, and hands a
 * ShareRun to a main loop. There a timer asks for the tree again and prints what changed, while an
 * interrupt sends the deletes and lets the polling go on until everything is given back or a
 * deadline passes. The loop ends when finish() has stored the exit status in the ShareRun.
 * Unsharing needs no loop: it looks up the sharings on each port and ends them by id.
 */
#include "tools/kuxctl/kuxctl-share.h"

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "tools/common/kux-tool-console.h"
#include "tools/kuxctl/kuxctl-cli.h"
#include "tools/kuxctl/kuxctl-client.h"
#include "tools/kuxctl/kuxctl-tree.h"
#include "tools/kuxctl/kuxctl-watch.h"

namespace kux::ctl {

using kux::tool::timestamp;

namespace {

// The pause between looks. The requests of a look block the same thread, so a slow reply delays
// the next look and the handling of an interrupt.
constexpr guint kPollIntervalMs = 200;
// Fills in the port when this machine tests an address given without one. The service gets the
// address as typed.
constexpr guint16 kDefaultRemotePort = 7000;

/* The service's own failure texts that name a cause. */
constexpr const char *kPolicyRefusal = "Sharing this device is not allowed by policy";
// These are compared with the end of an error message. If the service words a failure differently,
// the command still fails, but with the general message instead of the specific one.
constexpr const char *kNoSuchPort = "The hub has no such port";
constexpr const char *kNoReceiver = "Failed to find receiver for session id";

// A NULL builder stands for an array without entries. The result is floating and request() takes
// it over, so callers free nothing.
GVariant *
empty_dict ()
{
  return g_variant_new ("a{sv}", nullptr);
}

/* "not allowed by policy: DenyDevices entry class:08" for the device on a
 * port, as the tree explains it. */
std::string
policy_text (const TreeRecord *record)
{
  // Callers pass NULL for a port without a device, where there is no record to take a reason from.
  if (record == nullptr)
    return "not allowed by policy: the port is empty, and the policy shares only devices it can check";
  if (record->policy_reason)
    return "not allowed by policy: " + *record->policy_reason;
  return "not allowed by policy";
}

/* The sharings and claims of any session on the hub port. */
std::vector<const SharingRecord *>
sharings_of_port (const std::vector<SharingRecord> &sharings, const ShareTarget &target)
{
  // The pointers refer into @sharings, so that vector must outlive the result and stay unchanged.
  // Hub ids are compared without regard to ASCII case.
  std::vector<const SharingRecord *> found;
  for (const SharingRecord &sharing : sharings)
    if (sharing.usbport == target.port && g_ascii_strcasecmp (sharing.usbhub.c_str (), target.hub.c_str ()) == 0)
      found.push_back (&sharing);
  return found;
}

// No value means the request failed and @error is set; an empty vector means the service answered
// and nothing is shared.
std::optional<std::vector<SharingRecord>>
fetch_sharings (Client &client, GError **error)
{
  g_autoptr (GVariant) reply = client.request ("get-sharings", empty_dict (), { "aa{sv}" }, error);
  if (reply == nullptr)
    return std::nullopt;
  return parse_sharings (reply);
}

/* "1-1 (port 1 of hub {...}\0001)", or the hub and port alone. */
std::string
where_text (const std::vector<TreeRecord> &records, const ShareTarget &target)
{
  const std::string location = port_location (records, target.hub, target.port);
  std::string text = "port " + std::to_string (target.port) + " of hub " + target.hub;
  return location.empty () ? text : location + " (" + text + ")";
}

// What the run knows of one DEVICE argument. The target is fixed before the loop starts; the looks
// at the tree update the printed line, the flags and the status.
struct Shared {
  ShareTarget target;
  std::string location; /* "1-1"; "" when the tree gives none */
  std::string last;     /* the last line printed for it */
  // Set by the first look that shows the device shared and not cleared again. It decides whether
  // an interrupted run counts as a success, and how an empty kept port is described.
  bool seen_shared = false;
  bool done = false; /* given back, or ended with its cause printed */
  // Stays kExitOk unless end_device() stores a cause, so a device given back after an interrupt
  // does not worsen the result of the run.
  int status = kExitOk;
};

// The state that the timer and the interrupt handler share through their user_data pointer. It
// lives on the stack of run_share(), which must remove the timer before returning. The client is
// borrowed.
struct ShareRun {
  Client *client = nullptr;
  std::string session;
  bool keep = false;
  std::vector<Shared> devices;
  /* --rule: the rules added, and the sharings they made that were printed. */
  std::vector<std::string> rules;
  // Replaced after each "get-sharings" reply; the next look is compared with it to find what was
  // shared or released.
  std::vector<SharingRecord> rule_sharings;
  // Set by the first interrupt. From then on a sharing that disappears is the wanted outcome and
  // no longer a failure.
  bool stopping = false;
  // In microseconds of the monotonic clock, and meaningful only while stopping is set.
  gint64 stop_deadline = 0;
  bool done = false;
  int status = kExitOk;
};

// The first result stands: once the run is done, a later call changes neither the flag nor the
// status. Setting done is also what ends the loop in run_share().
void
finish (ShareRun *run, int status)
{
  if (run->done)
    return;
  run->done = true;
  run->status = status;
}

/* A state line on standard output, once per change. */
void
say (Shared &device, const std::string &text)
{
  // A look comes several times a second, so without this comparison a device that stays in one
  // state would print the same line each time.
  if (text == device.last)
    return;
  device.last = text;
  g_print ("%s  %s  %s\n", timestamp ().c_str (), device.target.label.c_str (), text.c_str ());
}

/* The end of one device's sharing: its cause, one line on standard error
 * (named by the device when there are several). */
void
end_device (ShareRun *run, Shared &device, int status, const std::string &cause)
{
  // Later looks skip a device that is done, so its cause is printed once while the run goes on for
  // the others.
  device.done = true;
  device.status = status;
  if (run->devices.size () > 1)
    g_printerr ("kuxctl: %s: %s\n", device.target.label.c_str (), cause.c_str ());
  else
    g_printerr ("kuxctl: %s\n", cause.c_str ());
}

/* Why a sharing that the tree no longer shows ended, with the device still
 * on its port and nothing in the tree to say why. */
void
explain_end (ShareRun *run, Shared &device, const std::vector<SharingRecord> &sharings)
{
  // The sharings are checked first because a holder on the port names the cause without another
  // command. With several holders the first one is named.
  std::vector<const SharingRecord *> holders = sharings_of_port (sharings, device.target);
  if (!holders.empty ())
    {
      end_device (run, device, kExitFailed, "already shared by session " + holders[0]->session);
      return;
    }
  /* "delete" tells whether this session's receiver is still there. */
  g_autoptr (GError) error = nullptr;
  // The tree already shows the device as not shared, so this command is sent for its failure text.
  // Only the missing receiver points to the remote end; any other outcome gets the second message.
  GVariant *probe = make_dict ({ { "session-id", g_variant_new_string (run->session.c_str ()) },
                                 { "usbhub", g_variant_new_string (device.target.hub.c_str ()) },
                                 { "usbport", g_variant_new_int32 (device.target.port) } });
  if (!run->client->request_status ("delete", probe, &error)
      && g_error_matches (error, KUXCTL_ERROR, static_cast<int> (ClientError::kFailed))
      && g_str_has_suffix (error->message, kNoReceiver))
    end_device (run, device, kExitFailed, "the remote end closed the connection; the sharing ended");
  else
    end_device (run, device, kExitFailed, "the service ended the sharing: the device could not be set up or failed");
}

/* "1-1 (Name)" of a rule's sharing, HUB:PORT without a location. */
std::string
rule_sharing_text (const SharingRecord &record, const std::vector<TreeRecord> &tree)
{
  // An empty location means the tree has no name for the port, so the hub and port are shown in
  // the form HUB:PORT.
  std::string where = port_location (tree, record.usbhub, record.usbport);
  if (where.empty ())
    where = record.usbhub + ":" + std::to_string (record.usbport);
  return where + (record.name ? " (" + *record.name + ")" : "");
}

/* What the rules of the run share now: prints each device a rule shared or
 * released since the last look.  FALSE after a failure (the run is
 * finished). */
bool
poll_rule_sharings (ShareRun *run, const std::vector<TreeRecord> &tree)
{
  // Asks afresh on each look instead of using the sharings the devices may have fetched, because
  // this reply also has to supply the list of rules.
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = run->client->request ("get-sharings", empty_dict (), { "aa{sv}" }, &error);
  if (reply == nullptr)
    {
      finish (run, fail_with (error));
      return false;
    }
  // Keeps only what this session's rules share with a device present. The test also guarantees
  // that rule and id have values, which the print lines below rely on when they dereference them.
  std::vector<SharingRecord> now;
  for (SharingRecord &record : parse_sharings (reply))
    if (record.session == run->session && record.rule && record.id)
      now.push_back (std::move (record));
  /* The rules end with the session's receiver: the remote end went away
   * (past its resume window) or another client ended them. */
  size_t alive = 0;
  // One listed rule is enough to go on: if two were added and another client ended one, alive is
  // 1. A rule counts only if its match text equals one that this run added.
  for (const RuleRecord &rule : parse_rules (reply))
    if (rule.session == run->session
        && std::find (run->rules.begin (), run->rules.end (), rule.match) != run->rules.end ())
      alive++;
  // The lists are compared in both directions. If A and B were shared before and B and C are now,
  // this loop prints the release of A and the next one the sharing of C.
  for (const SharingRecord &record : run->rule_sharings)
    if (find_sharing (now, record) == nullptr)
      g_print ("%s  rule %s  released %s  (id %d)\n", timestamp ().c_str (), record.rule->c_str (),
               rule_sharing_text (record, tree).c_str (), *record.id);
  for (const SharingRecord &record : now)
    if (find_sharing (run->rule_sharings, record) == nullptr)
      g_print ("%s  rule %s  shares %s  (id %d)\n", timestamp ().c_str (), record.rule->c_str (),
               rule_sharing_text (record, tree).c_str (), *record.id);
  // Must follow both loops, since they need the old list as well as the new one.
  run->rule_sharings = std::move (now);
  // Tested after the changes are printed, so the released devices appear before the message that
  // the rules ended. During a stop no rule is expected to be left, because "delete-rule" was sent
  // for each.
  if (alive == 0 && !run->stopping)
    {
      finish (run, fail ("the rules ended: the remote end closed the connection, or another client ended them"));
      return false;
    }
  return true;
}

/* One look at the tree (and, when it does not say enough, at the
 * sharings): prints each change and each end. */
gboolean
on_poll_timeout (gpointer user_data) noexcept
{
  // Also called directly, by run_share() and on_stop_signal(), for a look without waiting. It
  // returns G_SOURCE_CONTINUE on each path because run_share() removes the source by its id, which
  // must still exist then.
  auto *run = static_cast<ShareRun *> (user_data);
  if (run->done)
    return G_SOURCE_CONTINUE;
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = run->client->request ("get-usb-tree", empty_dict (), { "aa{sv}" }, &error);
  if (reply == nullptr)
    {
      finish (run, fail_with (error));
      return G_SOURCE_CONTINUE;
    }
  std::vector<TreeRecord> records = parse_tree (reply);
  std::optional<std::vector<SharingRecord>> sharings;
  // Fetches the sharings at most once per look, and only when the tree leaves a question open, so
  // the devices of one look are judged by the same answer. A failure finishes the run, and the
  // caller has to leave at once.
  auto need_sharings = [&] () -> bool {
    if (!sharings)
      sharings = fetch_sharings (*run->client, &error);
    if (!sharings)
      finish (run, fail_with (error));
    return sharings.has_value ();
  };

  // The order of the tests decides which cause is printed: ended by a client, then denied, then
  // still shared, and only after these the cases where the tree gives no reason.
  for (Shared &device : run->devices)
    {
      if (device.done || run->done)
        continue;
      const TreeRecord *record = find_port (records, device.target.hub, device.target.port);
      // A port can have a record without a device on it, so the record alone does not show that
      // something is plugged in.
      const bool present = record != nullptr && record->connected;
      // Left out while stopping, as is the next test: this run has then asked for the end itself,
      // and reporting a cause would turn a normal stop into a failure.
      if (!run->stopping && record != nullptr && record->ended)
        {
          end_device (run, device, kExitFailed, "ended by another client");
          continue;
        }
      // A refusal by policy has an exit status of its own, which outranks an ordinary failure when
      // the results are combined below.
      if (!run->stopping && present && record->denied)
        {
          end_device (run, device, kExitRefused, policy_text (record));
          continue;
        }
      // While stopping, this branch also keeps the device from being done: it is waited for until
      // the tree no longer shows it as shared.
      if (record != nullptr && record->shared)
        {
          say (device, state_name (*record) + "  (id " + std::to_string (record->id) + ")");
          device.seen_shared = true;
          continue;
        }
      // The device is given back. Its status stays kExitOk, so whether the stop succeeded depends
      // on seen_shared.
      if (run->stopping)
        {
          say (device, "not shared");
          device.done = true;
          continue;
        }
      if (run->keep)
        {
          if (!need_sharings ())
            return G_SOURCE_CONTINUE;
          // Only a kept claim of this very session counts. A claim of another session leaves this
          // false, and explain_end() then names that session.
          bool claimed = false;
          for (const SharingRecord *sharing : sharings_of_port (*sharings, device.target))
            claimed = claimed || (sharing->keep && sharing->session == run->session);
          if (claimed)
            {
              /* The claim is the service's: it sets the device up at the
               * next snapshot that shows one. */
              if (!present)
                say (device, device.seen_shared
                                 ? "removed; kept, waiting for the device to come back"
                                 : "port " + std::to_string (device.target.port) + " is empty; waiting for a device");
              continue;
            }
          // An empty port is no explanation here, since a claim outlasts an unplug. The claim
          // itself is gone, so the cause has to be looked up.
          explain_end (run, device, *sharings);
        }
      else if (!present)
        end_device (run, device, kExitFailed, "the device left its port; the sharing ended");
      else if (need_sharings ())
        explain_end (run, device, *sharings);
      else
        return G_SOURCE_CONTINUE;
    }

  /* The rules' sharings: the run lasts while it has rules, and a stop
   * waits for what they shared to be given back. */
  if (!run->rules.empty () && !poll_rule_sharings (run, records))
    return G_SOURCE_CONTINUE;
  // Rules alone never complete the run; it needs a stop and an empty list of their sharings. With
  // no devices named, the first part is true at once and the rules decide.
  const bool all_done = std::all_of (run->devices.begin (), run->devices.end (),
                                     [] (const Shared &device) { return device.done; })
                        && (run->rules.empty () || (run->stopping && run->rule_sharings.empty ()));
  int worst = kExitOk;
  // Starts as true, so a run with rules and no devices counts as fully shared when it is stopped.
  bool all_shared = true;
  for (const Shared &device : run->devices)
    {
      // A refusal wins in either order: failed then refused replaces the value, while refused then
      // failed leaves it, because worst is no longer kExitOk.
      if (device.status == kExitRefused || (device.status == kExitFailed && worst == kExitOk))
        worst = device.status;
      all_shared = all_shared && device.seen_shared;
    }
  if (run->stopping)
    {
      // A device's own failure comes first. Without one, the stop is a success only if each device
      // was seen shared: with two devices and one interrupted before that, the status is
      // kExitInterrupted. Completion is tested before the deadline, so a close found by a late
      // look still counts.
      if (all_done)
        finish (run, worst != kExitOk ? worst : all_shared ? kExitOk : kExitInterrupted);
      else if (g_get_monotonic_time () > run->stop_deadline)
        finish (run, fail ("the service did not finish closing the shared devices in time"));
    }
  else if (all_done)
    finish (run, worst);
  return G_SOURCE_CONTINUE;
}

gboolean
on_stop_signal (gpointer user_data) noexcept
{
  auto *run = static_cast<ShareRun *> (user_data);
  // The second interrupt gives up the wait. run_share() then returns and destroys its Client,
  // which closes the connection.
  if (run->stopping)
    {
      fail ("interrupted again; leaving without waiting for the close");
      finish (run, kExitInterrupted);
      return G_SOURCE_CONTINUE;
    }
  // Set before the commands are sent, so the look at the end of this function takes a missing
  // sharing as the expected result.
  run->stopping = true;
  // The cast makes the product 64 bits wide: in 32 bits, a time-out of 2148 s would already
  // overflow as microseconds. The deadline counts from the interrupt, so the time spent sending
  // the commands is part of it.
  run->stop_deadline = g_get_monotonic_time () + static_cast<gint64> (globals.timeout) * G_USEC_PER_SEC;
  for (Shared &device : run->devices)
    {
      if (device.done)
        continue;
      g_autoptr (GError) error = nullptr;
      GVariant *command = make_dict ({ { "session-id", g_variant_new_string (run->session.c_str ()) },
                                       { "usbhub", g_variant_new_string (device.target.hub.c_str ()) },
                                       { "usbport", g_variant_new_int32 (device.target.port) } });
      // A status failure is passed over, because the look below shows whether the device is still
      // shared. Other errors mean the exchange with the service itself failed, so waiting for the
      // close would be pointless.
      if (!run->client->request_status ("delete", command, &error)
          && !g_error_matches (error, KUXCTL_ERROR, static_cast<int> (ClientError::kFailed)))
        {
          finish (run, fail_with (error));
          return G_SOURCE_CONTINUE;
        }
      g_print ("%s  %s  delete sent\n", timestamp ().c_str (), device.target.label.c_str ());
    }
  for (const std::string &rule : run->rules)
    {
      g_autoptr (GError) error = nullptr;
      GVariant *command = make_dict ({ { "session-id", g_variant_new_string (run->session.c_str ()) },
                                       { "match", g_variant_new_string (rule.c_str ()) } });
      // Stricter than the loop above: here a status failure finishes the run as well, as the wait
      // would otherwise depend on a rule that the service did not remove.
      if (!run->client->request_status ("delete-rule", command, &error))
        {
          finish (run, fail_with (error));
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
  // A GVariant cannot be changed, so its entries are loaded into a GVariantDict and a new value is
  // built from that. The dictionary holds its own references, which allows the source to be
  // released before the insert. The result is floating again, like the value passed in.
  GVariantDict dict;
  g_variant_dict_init (&dict, connection);
  g_variant_unref (g_variant_ref_sink (connection));
  g_variant_dict_insert (&dict, "resume-ms", "u", resume_ms);
  return g_variant_dict_end (&dict);
}

/* The failure of an "add-connection": what this machine sees at the
 * address. */
int
connection_failure (const GError *error, const char *server, int pid)
{
  // Only these two failure texts are about reaching the other end. For anything else a test from
  // this machine would explain nothing, so the error is reported as it is.
  if (!g_error_matches (error, KUXCTL_ERROR, static_cast<int> (ClientError::kFailed))
      || (!g_str_has_suffix (error->message, "Failed to connect to the server")
          && !g_str_has_suffix (error->message, "Failed to connect to the pipe")))
    return fail_with (error);
  std::string shown;
  if (server != nullptr)
    {
      std::string cause = remote_end_failure (server, kDefaultRemotePort, static_cast<guint> (globals.timeout), &shown);
      return fail ("cannot reach the remote end " + shown + ": " + cause);
    }
  // The number given as pid serves as a port, and only its low 16 bits fit one: 70000 gives 4464.
  const std::string address = "127.0.0.1:" + std::to_string (static_cast<guint32> (pid) & 0xffffu);
  std::string cause = remote_end_failure (address, kDefaultRemotePort, static_cast<guint> (globals.timeout), &shown);
  return fail ("cannot reach the local endpoint " + shown + ": " + cause);
}

}  // namespace

// Tries the same address from this machine to find a better reason than the service gave.
// @shown_address is set on each path, with the port filled in when the address could be parsed.
std::string
remote_end_failure (const std::string &address, guint16 default_port, guint timeout_seconds, std::string *shown_address)
{
  g_autoptr (GError) error = nullptr;
  // The default port applies only when the text has none: with 7000, "box" gives port 7000 and
  // "box:81" gives port 81.
  g_autoptr (GSocketConnectable) target = g_network_address_parse (address.c_str (), default_port, &error);
  if (target == nullptr)
    {
      *shown_address = address;
      return "not a host name or address";
    }
  // The string belongs to target, which therefore has to stay alive while host is used.
  const char *host = g_network_address_get_hostname (G_NETWORK_ADDRESS (target));
  const guint16 port = g_network_address_get_port (G_NETWORK_ADDRESS (target));
  // Brackets separate an IPv6 host from its port, as in "[::1]:7000".
  g_autofree gchar *shown = g_strdup_printf (strchr (host, ':') != nullptr ? "[%s]:%u" : "%s:%u", host, port);
  *shown_address = shown;

  g_autoptr (GSocketClient) client = g_socket_client_new ();
  g_socket_client_set_timeout (client, timeout_seconds);
  g_autoptr (GSocketConnection) connection = g_socket_client_connect (client, target, nullptr, &error);
  if (connection != nullptr)
    {
      // The connection was only a test, so it is closed without sending anything. Its success
      // means that the cause lies with the service's own attempt.
      g_io_stream_close (G_IO_STREAM (connection), nullptr, nullptr);
      return "the service could not connect there, though this machine can";
    }
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED))
    return "connection refused";
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return "no answer within " + std::to_string (timeout_seconds) + " s";
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE))
    return "host unreachable";
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE))
    return "network unreachable";
  // The resolver's errors are reduced to one short text, whichever of them it was.
  if (error->domain == G_RESOLVER_ERROR)
    return "no such host";
  // The text is printed after a colon, so its first letter is made lower case. Only ASCII letters
  // change, which leaves a translated message with a multibyte first character intact.
  std::string text = error->message;
  if (!text.empty ())
    text[0] = g_ascii_tolower (text[0]);
  return text;
}

int
run_share (int argc, char **argv)
{
  char *session = nullptr, *server = nullptr, *tls_sha256 = nullptr;
  int pid = -1;
  gboolean keep = FALSE;
  char **rules = nullptr;
  // -1 stands for an option not given, so an explicit 0 is still caught by the range check below.
  int resume_seconds = -1;
  GOptionEntry entries[] = {
    { "session", 0, 0, G_OPTION_ARG_STRING, &session, "Session id", "ID" },
    { "rule", 0, 0, G_OPTION_ARG_STRING_ARRAY, &rules,
      "Share every device MATCH names wherever it is plugged (VVVV:PPPP, VVVV:*, VVVV:PPPP:SERIAL, "
      "class:CC[/SS[/PP]]); "
      "may be repeated",
      "MATCH" },
    { "resume", 0, 0, G_OPTION_ARG_INT, &resume_seconds,
      "Keep the devices for up to S seconds (1 to 300) when the connection to the remote end ends", "S" },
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
  // GOption allocates these strings. The owners free them on each later return, while the plain
  // pointers stay in use as borrowed names.
  g_autofree char *session_owned = session;
  g_autofree char *server_owned = server;
  g_autofree char *tls_sha256_owned = tls_sha256;
  g_auto (GStrv) rules_owned = rules;
  if (session == nullptr)
    return usage_error ("share needs --session ID");
  // The two sides are equal when both options are given or neither is: both gives false == false,
  // neither gives true == true. A negative pid counts as not given.
  if ((server == nullptr) == (pid < 0))
    return usage_error ("share needs exactly one of --server HOST[:PORT] and --pid PORT");
  // DEVICE arguments start at argv[2], so fewer than three arguments means none was named. Rules
  // alone are enough.
  if (argc < 3 && rules == nullptr)
    return usage_error ("share needs at least one DEVICE or --rule MATCH");
  if (resume_seconds != -1 && (resume_seconds < 1 || resume_seconds > 300))
    return usage_error ("--resume must be 1 to 300 seconds");
  // Checks the form of each argument before connecting, so a typing mistake is a usage error that
  // does not depend on the service.
  for (int i = 2; i < argc; i++)
    {
      g_autoptr (GError) error = nullptr;
      if (!device_form (argv[i], &error))
        return usage_error (error->message);
    }

  /* Until the poll loop takes over, Ctrl-C leaves at once: closing the
   * connection ends whatever the service made for it. */
  kux::tool::exit_on_interrupt ("kuxctl", kExitInterrupted, true);
  Client client = make_client ();
  if (int failed = connect_client (client); failed != kExitOk)
    return failed;
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) tree = client.request ("get-usb-tree", empty_dict (), { "aa{sv}" }, &error);
  if (tree == nullptr)
    return fail_with (error);
  // This one snapshot is used to resolve all devices, and later to tell how many ports a hub has.
  std::vector<TreeRecord> records = parse_tree (tree);
  std::optional<std::vector<SharingRecord>> sharings = fetch_sharings (client, &error);
  // Only a reply of the wrong type is tolerated. sharings then has no value, and the check for
  // other holders below is skipped.
  if (!sharings && !g_error_matches (error, KUXCTL_ERROR, static_cast<int> (ClientError::kWrongType)))
    return fail_with (error);
  /* A service without "get-sharings" answers it with a status reply. */
  g_clear_error (&error);

  ShareRun run;
  run.client = &client;
  run.session = session;
  run.keep = keep != FALSE;
  // All devices are resolved and checked before anything is set up, so a mistake in the last one
  // leaves none of the earlier ones shared.
  for (int i = 2; i < argc; i++)
    {
      auto target = resolve_device (records, argv[i], keep != FALSE, &error);
      if (!target)
        return fail (error->message);
      const TreeRecord *record = find_port (records, target->hub, target->port);
      if (record != nullptr && record->connected && record->denied)
        return refuse (policy_text (record));
      // Any session counts as a holder, and so does a kept claim whose device is unplugged.
      if (sharings)
        if (auto holders = sharings_of_port (*sharings, *target); !holders.empty ())
          return fail ("already shared by session " + holders[0]->session);
      Shared device;
      device.target = *target;
      device.location = port_location (records, target->hub, target->port);
      if (record != nullptr && record->connected)
        g_print ("%s  %s  is %s at %s\n", timestamp ().c_str (), target->label.c_str (),
                 record->name.value_or ("a device without a name").c_str (), where_text (records, *target).c_str ());
      run.devices.push_back (std::move (device));
    }

  /* The pin goes as given: the service checks it (and refuses it for a
   * local endpoint). */
  GVariant *connection;
  // Each form contains just the keys that were given, with one of "direct-connection" and "pid",
  // as the option check above ensured. An option left out is not sent as an empty value.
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
  // The service gets milliseconds: 30 s become 30000. Without the option the key is absent.
  if (resume_seconds > 0)
    connection = with_resume (connection, static_cast<guint32> (resume_seconds) * 1000u);
  // The rules and devices below refer to this session by its id, so its connection is set up
  // first.
  if (!client.request_status ("add-connection", connection, &error))
    return connection_failure (error, server, pid);
  for (char **rule = rules; rule != nullptr && *rule != nullptr; rule++)
    {
      GVariant *command = make_dict (
          { { "session-id", g_variant_new_string (session) }, { "match", g_variant_new_string (*rule) } });
      if (!client.request_status ("add-rule", command, &error))
        return fail (std::string ("rule ") + *rule + ": " + error->message);
      // Recorded only after the service accepted it, so the polling and the stop deal with rules
      // that were really added.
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
      // Each failure below returns, so error is still null when the next device is added.
      if (client.request_status ("add", command, &error))
        continue;
      if (!g_error_matches (error, KUXCTL_ERROR, static_cast<int> (ClientError::kFailed)))
        return fail_with (error);
      if (g_str_has_suffix (error->message, kPolicyRefusal))
        {
          /* The policy may have changed since the tree above. */
          g_autoptr (GVariant) now = client.request ("get-usb-tree", empty_dict (), { "aa{sv}" }, nullptr);
          // If the tree cannot be fetched again, the first snapshot has to supply the reason.
          std::vector<TreeRecord> now_records = now != nullptr ? parse_tree (now) : records;
          const TreeRecord *now_record = find_port (now_records, device.target.hub, device.target.port);
          // A port that is empty by now is passed as NULL, which selects the text about the empty
          // port.
          return refuse (policy_text (now_record != nullptr && now_record->connected ? now_record : nullptr));
        }
      if (g_str_has_suffix (error->message, kNoSuchPort))
        {
          // The count is added only when the hub is in the first snapshot, for example "port 9
          // does not exist: the hub has 4 ports".
          const TreeRecord *hub = find_hub (records, device.target.hub);
          return fail ("port " + std::to_string (device.target.port) + " does not exist"
                       + (hub != nullptr ? ": the hub has " + std::to_string (hub->child_count) + " ports" : ""));
        }
      return fail (error->message);
    }

  // From here on an interrupt goes to on_stop_signal() instead of leaving at once. The object is
  // declared after run and so is destroyed before it, which matters because it holds a pointer to
  // run.
  kux::tool::StopRequests stop_requests (on_stop_signal, &run);
  guint poll_source = g_timeout_add (kPollIntervalMs, on_poll_timeout, &run);
  // The first look is made at once, so the initial states appear without waiting for the timer. It
  // may already finish the run, which is why the loop tests done before it waits.
  on_poll_timeout (&run);
  while (!run.done)
    g_main_context_iteration (nullptr, TRUE);
  // The source holds the address of run and must be gone before that variable leaves scope.
  g_source_remove (poll_source);
  return run.status;
}

int
run_unshare (int argc, char **argv)
{
  int status = 0;
  if (!parse_options (&argc, &argv, "unshare DEVICE...", nullptr, false, &status))
    return status;
  if (argc < 3)
    return usage_error ("unshare needs at least one DEVICE");
  // As in run_share(), the form of all arguments is checked before the service is contacted.
  for (int i = 2; i < argc; i++)
    {
      g_autoptr (GError) error = nullptr;
      if (!device_form (argv[i], &error))
        return usage_error (error->message);
    }

  kux::tool::exit_on_interrupt ("kuxctl", kExitInterrupted, true);
  Client client = make_client ();
  if (int failed = connect_client (client); failed != kExitOk)
    return failed;
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) tree = client.request ("get-usb-tree", empty_dict (), { "aa{sv}" }, &error);
  if (tree == nullptr)
    return fail_with (error);
  std::vector<TreeRecord> records = parse_tree (tree);
  std::optional<std::vector<SharingRecord>> sharings = fetch_sharings (client, &error);
  // Any failure is final here, a reply of the wrong type included, because the ids needed below
  // come from this list.
  if (!sharings)
    return fail_with (error);

  // The devices are handled in order and the first failure ends the command. Sharings ended before
  // that stay ended.
  for (int i = 2; i < argc; i++)
    {
      auto target = resolve_device (records, argv[i], true, &error);
      if (!target)
        return fail (error->message);
      // The list was fetched once, before the loop. A device named twice is therefore found again
      // after its sharing was ended, and the service's answer to the second command decides.
      std::vector<const SharingRecord *> found = sharings_of_port (*sharings, *target);
      if (found.empty ())
        return fail (std::string (argv[i]) + " is not shared");
      // Ends the sharing of whichever session holds the port, not only of one this user started.
      for (const SharingRecord *sharing : found)
        {
          // A kept claim without a device has no id, and "end-sharing" can name a sharing only by
          // its id.
          if (!sharing->id)
            return fail (std::string (argv[i]) + " is kept by session " + sharing->session
                         + " and has no device now; end it with Ctrl-C in the kuxctl share that made it");
          GVariant *command = make_dict ({ { "id", g_variant_new_int32 (*sharing->id) } });
          if (!client.request_status ("end-sharing", command, &error))
            {
              // The sharing can end between the listing and this command, so this answer gets a
              // message of its own instead of the raw service text.
              if (g_error_matches (error, KUXCTL_ERROR, static_cast<int> (ClientError::kFailed))
                  && g_str_has_suffix (error->message, "No such sharing"))
                return fail (std::string (argv[i]) + " is not shared any more");
              if (g_error_matches (error, KUXCTL_ERROR, static_cast<int> (ClientError::kFailed))
                  && g_str_has_suffix (error->message, "Unknown command"))
                return fail ("the service does not know end-sharing; end the sharing in the client that made it");
              return fail_with (error);
            }
          // Printed only once the service has accepted the command, so each line stands for a
          // sharing that was ended.
          g_print ("%s  %s  ended the sharing of session %s (id %d)\n", timestamp ().c_str (), argv[i],
                   sharing->session.c_str (), *sharing->id);
        }
    }
  return kExitOk;
}

}  // namespace kux::ctl
