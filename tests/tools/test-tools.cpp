/* kuxctl and kux-remote as a user runs them: real processes, against the
 * real service on its built-in machine, or against a test peer where the
 * service cannot be made to misbehave. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-support.h"
#include "tests/support/kux-test-udr.h"
#include "tests/tools/tool-process.h"
#include "tools/kux-remote/kux-udr-codec.h"

using namespace kux::test;

namespace {

// The three macros have to be string literals: the completion test pastes KUXCTL_PATH between
// other literals to build its script.
const std::string kKuxctl = KUXCTL_PATH;
const std::string kKuxRemote = KUX_REMOTE_PATH;
const std::string kService = KUX_USBSERVICE_PATH;

// Counts newline characters, not pieces of text: "a\nb" gives 1, as the unfinished second line is
// not counted. A check for exactly one line therefore also has to look at the last character.
size_t
line_count (const std::string &text)
{
  size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  return lines;
}

/* A machine without USB host controllers (as Wine is) answers a tree of no
 * records: a reply of no bytes. */
TEST (KuxctlTree, AnEmptyTreeIsPrintedNotTakenForABrokenReply)
{
  // The call creates the file and returns it open. Only the name is needed, so the descriptor is
  // closed and the contents are then written by name.
  g_autofree char *path = nullptr;
  int fd = g_file_open_tmp ("kux-empty-machine-XXXXXX.json", &path, nullptr);
  ASSERT_GE (fd, 0);
  close (fd);
  ASSERT_TRUE (
      g_file_set_contents (path, "{ \"windows-version\": \"10.0\", \"host-controllers\": [] }\n", -1, nullptr));
  ServiceProcess service (kService, { "--machine", path }, ServiceProcess::kForThePort);
  ASSERT_TRUE (service.up ());
  std::string port = std::to_string (service.port ());

  std::string out, err;
  // An empty tree is a success in both forms: a sentence for a reader, and an empty array that a
  // script can parse without a special case.
  EXPECT_EQ (run_tool ({ kKuxctl, "--port", port, "tree" }, &out, &err), 0) << err;
  EXPECT_EQ (out, "(no USB devices reported yet)\n") << err;
  EXPECT_EQ (run_tool ({ kKuxctl, "--port", port, "tree", "--json" }, &out, &err), 0) << err;
  EXPECT_EQ (out, "[]\n") << err;
  g_unlink (path);
}

TEST (KuxctlTree, JsonParsesAndTheTreeShowsTheBuiltInMachine)
{
  ServiceProcess service (kService);
  ASSERT_TRUE (service.up ());
  std::string port = std::to_string (service.port ());

  std::string out, err;
  ASSERT_EQ (run_tool ({ kKuxctl, "--port", port, "tree", "--json" }, &out, &err), 0) << err;
  g_autoptr (JsonParser) parser = json_parser_new ();
  g_autoptr (GError) error = nullptr;
  // The streamed message is evaluated only when the assertion fails, and then the parser has set
  // the error. On success the error stays null and is not touched.
  ASSERT_TRUE (json_parser_load_from_data (parser, out.c_str (), -1, &error)) << error->message << "\n" << out;
  JsonNode *root = json_parser_get_root (parser);
  ASSERT_TRUE (JSON_NODE_HOLDS_ARRAY (root));
  JsonArray *records = json_node_get_array (root);
  bool found = false;
  for (guint i = 0; i < json_array_get_length (records); i++)
    {
      JsonObject *record = json_array_get_object_element (records, i);
      ASSERT_TRUE (json_object_has_member (record, "usbhub"));
      // The default of 0 covers records without these members, so they are passed over instead of
      // being asked for a value they do not have.
      if (json_object_get_int_member_with_default (record, "uns-dev-id-vendor", 0) == 0x0781
          && json_object_get_int_member_with_default (record, "uns-dev-id-product", 0) == 0x5567)
        found = json_object_get_int_member (record, "usbport") == 1;
    }
  EXPECT_TRUE (found) << out;

  /* The options may also follow the command. */
  ASSERT_EQ (run_tool ({ kKuxctl, "tree", "--port", port }, &out, &err), 0) << err;
  // rfind with position 0 can only match at the very start, so this tests for a prefix without
  // searching the rest of the output.
  EXPECT_EQ (out.rfind ("1  Hub  RootHub#1  6 ports  hub {36fc9e60-c465-11cf-8056-444553540000}\\0001\n", 0), 0u)
      << out;
  EXPECT_NE (out.find ("\n  1-1  Cruzer Blade  0781:5567  class 08/06/50  USB\\VID_0781&PID_5567"), std::string::npos)
      << out;
  EXPECT_NE (out.find ("\n  1-3  Hub  USB2.0 Hub  4 ports  hub "), std::string::npos) << out;
  EXPECT_NE (out.find ("\n    1-3.1  Dell KB216 Wired Keyboard  413c:2113"), std::string::npos) << out;
  // A hub is printed without a vendor and product pair; zeros here would mean that absent ids were
  // shown as if they were real ones.
  EXPECT_EQ (out.find ("0000:0000"), std::string::npos) << out;

  /* -d as lsusb has it: the matching devices only; none is status 1. */
  ASSERT_EQ (run_tool ({ kKuxctl, "tree", "--port", port, "-d", "413C" }, &out, &err), 0) << err;
  EXPECT_EQ (out, "1-3.1  Dell KB216 Wired Keyboard  413c:2113  class 03/01/01  USB\\VID_413c&PID_2113&REV_0108\n");
  EXPECT_EQ (run_tool ({ kKuxctl, "tree", "--port", port, "-d", "413c:0001" }, &out, &err), 1) << err;
  EXPECT_EQ (out, "");

  // The raw command prints GVariant text instead of JSON, with numbers in decimal: 0x0781 is 1921.
  ASSERT_EQ (run_tool ({ kKuxctl, "--port", port, "send", "get-usb-tree" }, &out, &err), 0) << err;
  EXPECT_EQ (out.rfind ("[{", 0), 0u) << out;
  EXPECT_NE (out.find ("'uns-dev-id-vendor': <1921>"), std::string::npos) << out;
}

/* The policy of a machine file as kuxctl shows it. */
TEST (KuxctlPolicy, PrintsThePolicyAndMarksDeniedDevices)
{
  g_autofree gchar *builtin = nullptr;
  ASSERT_TRUE (g_file_get_contents (KUX_SOURCE_ROOT "/examples/machines/builtin.json", &builtin, nullptr, nullptr));
  std::string text = builtin;
  // The section goes in right behind the first brace and brings its own trailing comma, so it
  // becomes the first member of the machine object. The stick matches both lists, 0781:* to allow
  // and class:08 to deny, which shows that the denial wins. The bare "08" is no usable entry and
  // has to turn up under Ignored.
  text.insert (text.find ('{') + 1,
               R"("policy": { "AllowDevices": [ "413c:*", "0781:*", "08" ], "DenyDevices": [ "class:08" ] },)");
  g_autofree gchar *path = nullptr;
  int fd = g_file_open_tmp ("kuxctl-policy-XXXXXX.json", &path, nullptr);
  ASSERT_GE (fd, 0);
  close (fd);
  ASSERT_TRUE (g_file_set_contents (path, text.c_str (), -1, nullptr));

  ServiceProcess service (kService, { "--machine", path });
  ASSERT_TRUE (service.up ());
  std::string port = std::to_string (service.port ());
  std::string out, err;
  ASSERT_EQ (run_tool ({ kKuxctl, "--port", port, "policy" }, &out, &err), 0) << err;
  EXPECT_EQ (out, "AllowDevices: 413c:*, 0781:*\nDenyDevices: class:08\nControlUsers: (none)\nIgnored: 08\n");
  // The tree is asked for again until the mark appears, and the exit status of each try is
  // ignored. The last try leaves its text in out, which the keyboard check below then reads:
  // 413c:* is allowed and class 03 is not denied, so that line must carry no mark.
  EXPECT_TRUE (run_until ([&] {
    run_tool ({ kKuxctl, "--port", port, "tree" }, &out, &err);
    return out.find ("Cruzer Blade  0781:5567  class 08/06/50  USB\\VID_0781&PID_5567&REV_0126\\4C530001230815117453"
                     "  denied by policy\n")
           != std::string::npos;
  }));
  EXPECT_EQ (out.find ("Dell KB216 Wired Keyboard  413c:2113  class 03/01/01  USB\\VID_413c&PID_2113&REV_0108  denied"),
             std::string::npos)
      << out;
  g_unlink (path);
}

/* kuxctl watch: the tree first, then a device plugged in by an edit of the
 * machine file, one JSON object per line; kuxctl status on a service with
 * no sharing. */
TEST (KuxctlWatch, PrintsTheTreeThenEachChangeAsJsonLines)
{
  g_autofree char *path = nullptr;
  int fd = g_file_open_tmp ("kux-watch-machine-XXXXXX.json", &path, nullptr);
  ASSERT_GE (fd, 0);
  close (fd);
  // PORT is a placeholder in upper case, so the search does not stop at "port-count" or "ports".
  // The four backslashes become two in the file and one after the JSON is parsed.
  const std::string machine = "{ \"host-controllers\": [ { \"legacy-index\": 0, \"driver-key\": \"hc\","
                              " \"root-hub\": { \"name\": \"USB#ROOT#1\", \"driver-key\": \"{hub}\\\\0001\","
                              " \"port-count\": 2, \"ports\": { PORT } } } ], \"filter-driver\": {} }\n";
  // Works on a copy, so the template keeps its placeholder for the next call. An empty text gives
  // a hub with no devices, the machine that the service starts with.
  auto with_port = [&] (const std::string &port) {
    std::string text = machine;
    text.replace (text.find ("PORT"), 4, port);
    return text;
  };
  ASSERT_TRUE (g_file_set_contents (path, with_port ("").c_str (), -1, nullptr));
  ServiceProcess service (kService, { "--machine", path });
  ASSERT_TRUE (service.up ());
  const std::string port = std::to_string (service.port ());

  std::string out, err;
  EXPECT_EQ (run_tool ({ kKuxctl, "--port", port, "status" }, &out, &err), 0) << err;
  EXPECT_EQ (out, "(no sharings)\n");

  // The first tree has to be out before the file is edited. Otherwise the gadget could already be
  // part of that tree, and no "plugged" event would follow.
  ToolProcess watch ({ kKuxctl, "--port", port, "watch", "--json" });
  ASSERT_TRUE (watch.wait_for_output ("\"event\": \"tree\"")) << watch.err ();
  ASSERT_TRUE (g_file_set_contents (
      path,
      with_port ("\"2\": { \"vendor-id\": \"0x1234\", \"product\": \"Gadget\", \"driver-key\": \"dev2\" }").c_str (),
      -1, nullptr));
  ASSERT_TRUE (watch.wait_for_output ("\"event\": \"plugged\"", 10000)) << watch.out () << watch.err ();
  // Waiting for the exit after the signal means that the output read below is complete and does
  // not end in half a line.
  watch.signal (SIGINT);
  watch.wait_exit ();

  /* Every line is a JSON object; the plugged one names the gadget. */
  std::istringstream lines (watch.out ());
  std::string line;
  int objects = 0;
  bool gadget = false;
  // Each line is parsed on its own, so an object spread over several lines would fail at its first
  // line.
  while (std::getline (lines, line))
    {
      g_autoptr (JsonParser) parser = json_parser_new ();
      ASSERT_TRUE (json_parser_load_from_data (parser, line.c_str (), -1, nullptr)) << line;
      JsonObject *object = json_node_get_object (json_parser_get_root (parser));
      objects++;
      /* RFC 3339: the date, the time, the offset. */
      g_autoptr (GDateTime)
          time = g_date_time_new_from_iso8601 (json_object_get_string_member (object, "time"), nullptr);
      EXPECT_NE (time, nullptr) << line;
      // The string "0x1234" of the machine file has to arrive as a number. Generation 2 ties the
      // event to the single edit made after the start.
      if (g_strcmp0 (json_object_get_string_member (object, "event"), "plugged") == 0)
        {
          JsonObject *record = json_object_get_object_member (object, "record");
          gadget = json_object_get_int_member (record, "uns-dev-id-vendor") == 0x1234
                   && json_object_get_int_member (object, "generation") == 2;
        }
    }
  // At least the first tree and the plugged device; further events are allowed.
  EXPECT_GE (objects, 2);
  EXPECT_TRUE (gadget) << watch.out ();
  g_unlink (path);
}

/* What every command-line tool has: --version, the service named by the
 * environment unless an option names it, JSON for scripts, and plain lines
 * (no screen control) when the output is not a terminal. */
TEST (KuxctlBasics, VersionEnvironmentJsonAndPlainRefreshes)
{
  std::string out, err;
  EXPECT_EQ (run_tool ({ kKuxctl, "--version" }, &out, &err), 0) << err;
  EXPECT_EQ (out, "kuxctl 0.1.0\n");
  EXPECT_EQ (run_tool ({ kKuxRemote, "--version" }, &out, &err), 0) << err;
  EXPECT_EQ (out, "kux-remote 0.1.0\n");

  ServiceProcess service (kService);
  ASSERT_TRUE (service.up ());
  const std::string port = std::to_string (service.port ());
  const std::string unused = std::to_string (unused_loopback_port ());
  // The environment entries are given to the process and the options go in front of the command.
  // The statuses tell the failures apart: 1 when the service cannot be reached, 2 when the port in
  // the environment is not a number. In the second case the environment names a port that would
  // give 1, so a 0 proves that the option was used.
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> options;
    int status;
  } cases[] = {
    { { "KUXCTL_PORT=" + port }, {}, 0 },
    { { "KUXCTL_PORT=" + unused }, { "--port", port }, 0 }, /* the option wins */
    { { "KUXCTL_PORT=" + port, "KUXCTL_ADDRESS=127.0.0.1" }, {}, 0 },
    { { "KUXCTL_PORT=" + port, "KUXCTL_ADDRESS=127.0.0.2" }, { "--host", "127.0.0.1" }, 0 },
    { { "KUXCTL_PORT=" + unused }, {}, 1 },
    { { "KUXCTL_PORT=seventy" }, {}, 2 },
  };
  for (const Case &c : cases)
    {
      std::vector<std::string> argv{ kKuxctl };
      argv.insert (argv.end (), c.options.begin (), c.options.end ());
      argv.push_back ("policy");
      argv.push_back ("--json");
      ToolProcess tool (argv, c.env);
      // The failure text names the case by its first environment entry, so each case needs at
      // least one.
      EXPECT_EQ (tool.wait_exit (), c.status) << c.env[0] << tool.err ();
      if (c.status == 0)
        {
          g_autoptr (JsonParser) parser = json_parser_new ();
          ASSERT_TRUE (json_parser_load_from_data (parser, tool.out ().c_str (), -1, nullptr)) << tool.out ();
          EXPECT_TRUE (json_object_has_member (json_node_get_object (json_parser_get_root (parser)), "DenyDevices"));
        }
    }

  /* A sharing, as JSON and in plain refreshes into a pipe. */
  LoopbackListener peer;
  ControlClient client (service.port (), ControlClient::kBlocking);
  ASSERT_EQ (client.status ("add-connection", connection_args ("json", peer.port ())), "OK");
  // This hub name is passed as a plain string and not as GVariant text, so a single backslash,
  // written as two here, is right.
  ASSERT_EQ (client.status ("add", port_args ("json", "{36fc9e60-c465-11cf-8056-444553540000}\\0001", 1)), "OK");
  // A device name narrows the list. The shared stick at 1-1 gives one element; 1-4 has no sharing
  // and gives an empty array, still with status 0, so a script can tell "none" from a failure.
  ASSERT_EQ (run_tool ({ kKuxctl, "--port", port, "status", "--json", "1-1" }, &out, &err), 0) << err;
  g_autoptr (JsonParser) parser = json_parser_new ();
  ASSERT_TRUE (json_parser_load_from_data (parser, out.c_str (), -1, nullptr)) << out;
  JsonArray *sharings = json_node_get_array (json_parser_get_root (parser));
  ASSERT_EQ (json_array_get_length (sharings), 1u) << out;
  EXPECT_STREQ (json_object_get_string_member (json_array_get_object_element (sharings, 0), "session-id"), "json");
  ASSERT_EQ (run_tool ({ kKuxctl, "--port", port, "status", "--json", "1-4" }, &out, &err), 0) << err;
  EXPECT_EQ (out, "[]\n");

  // Two separate waits, first for the sharing's line and then for the footer, so the signal is
  // sent only once a whole refresh has been printed.
  ToolProcess every ({ kKuxctl, "--port", port, "status", "--every", "1" });
  ASSERT_TRUE (every.wait_for_output ("json  1-1 (Cruzer Blade)  id ")) << every.out () << every.err ();
  ASSERT_TRUE (every.wait_for_output ("  1 sharing (every 1 s)\n")) << every.out ();
  every.signal (SIGINT);
  EXPECT_EQ (every.wait_exit (), 0) << "Ctrl-C is how a refreshing status ends";
  // '\033' is the escape character that starts terminal control sequences; none may reach a pipe.
  EXPECT_EQ (every.out ().find ('\033'), std::string::npos) << every.out ();
}

/* Commands given together go over one connection: the session that the
 * first one makes is there for the second; a failure does not stop the
 * rest, and makes the status 1. */
TEST (KuxctlSend, CommandsGivenTogetherShareOneConnection)
{
  ServiceProcess service (kService);
  ASSERT_TRUE (service.up ());
  LoopbackListener peer;
  std::string out, err;
  // The 'pid' member carries the TCP port of the listener here, not the number of a process.
  std::string session = "{'session-id': <'together'>, 'pid': <" + std::to_string (peer.port ()) + ">}";
  // Three NAME VALUE pairs. The unknown command needs a value too, here 0, or the words after it
  // would pair up wrongly. The hub is inside GVariant text, so its backslash is doubled once more
  // than in a plain string.
  EXPECT_EQ (run_tool ({ kKuxctl, "--port", std::to_string (service.port ()), "send", "add-connection", session,
                         "frobnicate", "0", "add",
                         "{'session-id': <'together'>, 'usbhub': <'{36fc9e60-c465-11cf-8056-444553540000}\\\\0001'>,"
                         " 'usbport': <1>}" },
                       &out, &err),
             1)
      << err;
  // Standard output has a reply for each command in order, the failed one included, while standard
  // error names only the failure. The last OK is possible only because the session made by the
  // first command still exists.
  EXPECT_EQ (out, "(0, 'OK')\n(1, 'Unknown command')\n(0, 'OK')\n") << err;
  EXPECT_EQ (err, "kuxctl: frobnicate: Unknown command\n");
}

enum class Peer {
  kNothing, /* nothing listens on the port */
  kSilent,  /* accepts and never answers */
  kGarbage, /* answers with a frame that is no tree */
  kService, /* the real service */
};

// The message is compared as a prefix, and exactly one line is allowed. A message that ends in a
// newline therefore fixes the whole line, while one without it, such as "VALUE is not in GVariant
// text format: ", leaves the rest open.
struct ErrorCase {
  const char *name;
  Peer peer;
  std::vector<std::string> args; /* after "kuxctl --port P"; "UNUSED" becomes a free port */
  int status;
  std::string message; /* the start of the line, "{port}" for the peer's port, "{unused}" for the free one */
  std::string printed; /* expected standard output; "*" for any */
};

// Adds no state of its own; it exists so that the test below can be run once for each ErrorCase.
class KuxctlError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P (KuxctlError, IsOneLineAndANonZeroStatus)
{
  const ErrorCase &c = GetParam ();
  // Both peers are declared before the tool, so they are destroyed after it and stay up for as
  // long as the tool may talk to them. At most one of them is created.
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<LoopbackListener> listener;
  guint16 port = 0;
  switch (c.peer)
    {
    case Peer::kNothing:
      port = unused_loopback_port ();
      break;
    case Peer::kSilent:
    case Peer::kGarbage:
      listener = std::make_unique<LoopbackListener> ();
      port = listener->port ();
      break;
    case Peer::kService:
      service = std::make_unique<ServiceProcess> (kService);
      ASSERT_TRUE (service->up ());
      port = service->port ();
      break;
    }

  std::vector<std::string> argv{ kKuxctl, "--port", std::to_string (port) };
  const std::string unused = std::to_string (unused_loopback_port ());
  for (std::string arg : c.args)
    {
      if (size_t at = arg.find ("UNUSED"); at != std::string::npos)
        arg.replace (at, 6, unused);
      argv.push_back (arg);
    }
  ToolProcess tool (argv);
  ASSERT_TRUE (tool.started ()) << tool.start_error ();
  g_autoptr (GSocketConnection) peer = nullptr;
  if (listener)
    {
      // The accepted connection is held until the end of the test. For the silent peer this
      // matters: if it were closed, the tool would see the end of the stream instead of running
      // into its own time limit.
      peer = listener->accept (10000);
      ASSERT_NE (peer, nullptr);
      if (c.peer == Peer::kGarbage)
        {
          // A complete frame: the length 3 as four little-endian bytes, then three bytes of body.
          // The framing is right, so the tool has to reject the body by its type, and its message
          // reports the 3 bytes.
          const guint8 frame[] = { 3, 0, 0, 0, 'a', 'b', 'c' };
          ASSERT_TRUE (write_all (peer, frame, sizeof frame));
        }
    }
  EXPECT_EQ (tool.wait_exit (), c.status);

  std::string message = c.message;
  // The numbers are the lengths of the placeholders, 6 for {port} and 8 for {unused}, and have to
  // change with them.
  if (size_t at = message.find ("{port}"); at != std::string::npos)
    message.replace (at, 6, std::to_string (port));
  if (size_t at = message.find ("{unused}"); at != std::string::npos)
    message.replace (at, 8, unused);
  EXPECT_EQ (tool.err ().rfind ("kuxctl: " + message, 0), 0u) << tool.err ();
  // One newline in all, and the next check wants it at the end: together they mean exactly one
  // finished line.
  EXPECT_EQ (line_count (tool.err ()), 1u) << tool.err ();
  EXPECT_EQ (tool.err ().back (), '\n');
  // The "*" cases fail only after the share has begun, so what was printed up to then is left
  // open.
  if (c.printed != "*")
    {
      EXPECT_EQ (tool.out (), c.printed);
    }
}

// Status 1 is a failure while carrying out a command and 2 a wrong command line. Cases that expect
// 2 with nothing listening also show that the arguments are judged before any connection is tried,
// as "unreachable" would otherwise give 1. The function at the end makes the case names part of
// the test names, so they are limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (
    Cases, KuxctlError,
    ::testing::Values (
        ErrorCase{ "unreachable",
                   Peer::kNothing,
                   { "tree" },
                   1,
                   "cannot reach the service at 127.0.0.1:{port}: connection refused\n",
                   "" },
        ErrorCase{ "time_out",
                   Peer::kSilent,
                   { "--timeout", "1", "tree" },
                   1,
                   "no reply to get-usb-tree from the service at 127.0.0.1:{port} within 1 s",
                   "" },
        ErrorCase{ "wrong_type",
                   Peer::kGarbage,
                   { "tree", "--json" },
                   1,
                   "the reply to get-usb-tree is not of the type aa{sv} (3 bytes)",
                   "" },
        ErrorCase{ "failure_reply",
                   Peer::kService,
                   { "send", "add", "{'session-id': <'nobody'>}" },
                   1,
                   "add: Failed to find receiver for session id",
                   "(1, 'Failed to find receiver for session id')\n" },
        ErrorCase{ "unknown_command",
                   Peer::kService,
                   { "send", "frobnicate", "0" },
                   1,
                   "frobnicate: Unknown command",
                   "(1, 'Unknown command')\n" },
        ErrorCase{ "value_not_gvariant_text",
                   Peer::kService,
                   { "send", "add", "{'session-id'" },
                   2,
                   "VALUE is not in GVariant text format: ",
                   "" },
        ErrorCase{ "send_pair_without_value",
                   Peer::kNothing,
                   { "send", "a", "0", "b" },
                   2,
                   "send takes a command name and at most one value, or NAME VALUE pairs",
                   "" },
        ErrorCase{ "unknown_device",
                   Peer::kService,
                   { "share", "--session", "s", "--pid", "1", "ffff:ffff" },
                   1,
                   "no device ffff:ffff in the USB tree; the devices are: 1-1 (0781:5567 Cruzer Blade), ",
                   "" },
        ErrorCase{ "malformed_device",
                   Peer::kNothing,
                   { "share", "--session", "s", "--pid", "1", "1-3." },
                   2,
                   "'1-3.' is not a device name: use a location such as 1-3.2, VID:PID or HUB:PORT",
                   "" },
        ErrorCase{
            "no_such_port",
            Peer::kService,
            { "share", "--keep", "--session", "s", "--pid", "1", "{36fc9e60-c465-11cf-8056-444553540000}\\0001:99" },
            1,
            "port 99 does not exist: the hub has 6 ports\n",
            "" },
        ErrorCase{ "empty_port_unkept",
                   Peer::kService,
                   { "share", "--session", "s", "--pid", "1", "1-2" },
                   1,
                   "port 2 is empty (share --keep waits for a device there)\n",
                   "" },
        ErrorCase{ "receiver_unreachable",
                   Peer::kService,
                   { "share", "--session", "s", "--pid", "UNUSED", "0781:5567" },
                   1,
                   "cannot reach the local endpoint 127.0.0.1:{unused}: connection refused\n",
                   "*" },
        ErrorCase{ "remote_end_unreachable",
                   Peer::kService,
                   { "share", "--session", "s", "--server", "127.0.0.1:UNUSED", "1-1" },
                   1,
                   "cannot reach the remote end 127.0.0.1:{unused}: connection refused\n",
                   "*" },
        ErrorCase{ "unshare_not_shared", Peer::kService, { "unshare", "1-1" }, 1, "1-1 is not shared\n", "" },
        ErrorCase{ "share_without_target",
                   Peer::kNothing,
                   { "share", "--session", "s", "0781:5567" },
                   2,
                   "share needs exactly one of --server HOST[:PORT] and --pid PORT",
                   "" }),
    [] (const ::testing::TestParamInfo<ErrorCase> &info) { return std::string (info.param.name); });

/* A copy of the built-in machine that the test edits while the service runs. */
class MachineCopy {
 public:
  // Keeps the unchanged machine text in memory and writes it to a new temporary file. If the
  // example cannot be read the text is left empty; nothing is asserted here, so a test notices
  // only when the service does not come up.
  MachineCopy ()
  {
    g_autofree gchar *builtin = nullptr;
    g_file_get_contents (KUX_SOURCE_ROOT "/examples/machines/builtin.json", &builtin, nullptr, nullptr);
    text_ = builtin != nullptr ? builtin : "";
    int fd = g_file_open_tmp ("kuxctl-outcome-XXXXXX.json", &path_, nullptr);
    if (fd >= 0)
      close (fd);
    write ();
  }
  // The object alone owns the file and its name. The name was allocated by GLib and therefore goes
  // back through g_free, after the file has been removed.
  ~MachineCopy ()
  {
    g_unlink (path_);
    g_free (path_);
  }
  const char *path () const { return path_; }
  /* The machine with a "policy" section in front. */
  void set_policy (const std::string &policy)
  {
    // Starts from the unchanged text each time, so a new policy replaces the one before instead of
    // being added to it. Passing "{}" thus lifts all earlier entries.
    std::string text = text_;
    text.insert (text.find ('{') + 1, "\"policy\": " + policy + ",");
    g_file_set_contents (path_, text.c_str (), -1, nullptr);
  }

 private:
  // Writes the machine without any policy section.
  void write () { g_file_set_contents (path_, text_.c_str (), -1, nullptr); }
  std::string text_;
  char *path_ = nullptr;
};

/* Every way a share ends says why in one line, with the status a script
 * can test: another session holds the port (plain and kept), the policy
 * ends it, another client ends it, Ctrl-C while a claim waits, and an
 * account the control port does not admit. */
TEST (KuxctlShare, EachOutcomeIsOneLineThatNamesItsCause)
{
  // Declared before the service, so the file is removed only after the service object is gone.
  MachineCopy machine;
  ServiceProcess service (kService, { "--machine", machine.path () });
  ASSERT_TRUE (service.up ());
  // Port 0 lets the system choose a free one. The line with " as " also names that port, so it has
  // to be out before listening_port can read it.
  ToolProcess remote ({ kKuxRemote, "--port", "0", "--quiet" });
  ASSERT_TRUE (remote.wait_for_output (" as ")) << remote.err ();
  const std::string server = "127.0.0.1:" + std::to_string (listening_port (remote.out ()));
  const std::vector<std::string> env{ "KUXCTL_PORT=" + std::to_string (service.port ()) };
  // Each call starts its own process and returns it behind a pointer, so one share can keep
  // running while others are tried. The arguments come after the session and server that all of
  // them have in common.
  auto share = [&] (std::vector<std::string> args) {
    std::vector<std::string> argv{ kKuxctl, "share", "--session", "demo", "--server", server };
    argv.insert (argv.end (), args.begin (), args.end ());
    return std::make_unique<ToolProcess> (argv, env);
  };

  // This share has to be connected before the others start, and it stays running through the loop
  // below: it is what makes the port taken.
  auto first = share ({ "1-1" });
  ASSERT_TRUE (first->wait_for_output ("  1-1  connected  (id ")) << first->out () << first->err ();
  // The same stick, once by location and once by ids with --keep. A kept share must not wait for a
  // port that another one holds; it fails at once like a plain one.
  for (std::vector<std::string> args : { std::vector<std::string>{ "1-1" }, { "--keep", "0781:5567" } })
    {
      auto second = share (args);
      EXPECT_EQ (second->wait_exit (), 1);
      EXPECT_EQ (second->err (), "kuxctl: already shared by session demo\n");
    }

  /* Another client ends it: the owner says so and exits 1. */
  std::string out, err;
  // The client that ends the sharing succeeds with 0, while the process that owned it exits 1,
  // since its sharing ended without its own doing.
  EXPECT_EQ (run_tool ({ kKuxctl, "--port", std::to_string (service.port ()), "unshare", "1-1" }, &out, &err), 0)
      << err;
  EXPECT_NE (out.find ("  1-1  ended the sharing of session demo (id "), std::string::npos) << out;
  EXPECT_EQ (first->wait_exit (), 1);
  EXPECT_EQ (first->err (), "kuxctl: ended by another client\n");

  /* A claim of an empty port is reported once the service holds it;
   * Ctrl-C before any device came is an interruption. */
  auto waiting = share ({ "--keep", "1-2" });
  ASSERT_TRUE (waiting->wait_for_output ("  1-2  port 2 is empty; waiting for a device\n")) << waiting->err ();
  waiting->signal (SIGINT);
  EXPECT_EQ (waiting->wait_exit (), 4) << waiting->err ();

  /* The policy ends a running sharing, plain or kept. */
  for (std::vector<std::string> args : { std::vector<std::string>{ "1-1" }, { "--keep", "1-1" } })
    {
      // The second round begins with the denial of the first still in force. The policy is
      // cleared, and the service is asked until it reports none, or the new share could be refused
      // before it ever connected.
      machine.set_policy ("{}");
      ASSERT_TRUE (run_until ([&] {
        run_tool ({ kKuxctl, "--port", std::to_string (service.port ()), "policy" }, &out, &err);
        return out.find ("DenyDevices: (none)") != std::string::npos;
      }));
      auto shared = share (args);
      ASSERT_TRUE (shared->wait_for_output ("  1-1  connected  (id ")) << shared->out () << shared->err ();
      // Changed only while the sharing is connected, so status 3 here comes from ending a running
      // share and not from a refusal at its start. The message names the entry that matched.
      machine.set_policy (R"({ "DenyDevices": [ "class:08" ] })");
      EXPECT_EQ (shared->wait_exit (), 3);
      EXPECT_EQ (shared->err (), "kuxctl: not allowed by policy: DenyDevices entry class:08\n");
    }

  /* Nobody is admitted: every command is refused, status 3. */
  machine.set_policy (R"({ "ControlUsers": [ "S-1-5-21-1-2-3-4242" ] })");
  ASSERT_TRUE (run_until ([&] {
    return run_tool ({ kKuxctl, "--port", std::to_string (service.port ()), "tree" }, &out, &err) == 3;
  }));
  EXPECT_EQ (err, "kuxctl: refused by the service: this account may not use it (ControlUsers)\n");
  // The share is refused with the same text and status as the tree command, so a script needs no
  // separate check for it.
  auto refused = share ({ "1-1" });
  EXPECT_EQ (refused->wait_exit (), 3);
  EXPECT_EQ (refused->err (), "kuxctl: refused by the service: this account may not use it (ControlUsers)\n");
}

/* The bash completion offers the running service's device names (asked
 * with the --port of the command line), commands and options. */
TEST (KuxctlCompletion, OffersTheLiveTreesDevicesCommandsAndOptions)
{
  g_autofree char *bash = g_find_program_in_path ("bash");
  if (bash == nullptr)
    GTEST_SKIP () << "no bash";
  ServiceProcess service (kService);
  ASSERT_TRUE (service.up ());
  // The function try stands in for the shell: it sets the words and the index of the last one, as
  // bash does before it calls a completion, then prints the replies on one line. For "try $K ''"
  // there are two words, the index is 1, and the empty word matches everything. Bash splits words
  // at a colon, so a half-typed "0781:" is passed as two words.
  const std::string script = "source " KUX_SOURCE_ROOT "/tools/completion/kuxctl.bash\n"
                             "try () { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=();"
                             " _kuxctl; echo \"${COMPREPLY[*]}\"; }\n"
                             "K=" KUXCTL_PATH "; P="
                             + std::to_string (service.port ())
                             + "\n"
                               "try $K ''\n"
                               "try $K --port $P share --keep ''\n"
                               "try $K --port $P unshare 1-3\n"
                               "try $K --port $P status 41\n"
                               "try $K --port $P status 0781 :\n"
                               "try $K --port $P tree --j\n";
  std::string out, err;
  ASSERT_EQ (run_tool ({ bash, "-c", script }, &out, &err), 0) << err;
  // One line for each try. Devices are offered by location and by ids; hub 1-3 itself is left out,
  // so completing 1-3 gives 1-3.1. After the separate colon the reply is ":5567" only, as 0781 is
  // already a word of its own.
  EXPECT_EQ (out, "tree share unshare identity watch status policy send --host --port --timeout --version --help\n"
                  "1-1 0781:5567 1-3.1 413c:2113 1-4 046d:c52b 2-1 0403:6001\n"
                  "1-3.1\n"
                  "413c:2113\n"
                  ":5567\n"
                  "--json\n")
      << err;
}

/* An empty tree is an empty body on the wire (an empty array): kuxctl
 * prints it instead of tripping over a read of nothing. */
TEST (KuxctlTree, AnEmptyReplyBodyIsAnEmptyTree)
{
  // The test plays the service itself, so the exact bytes of the reply are under its control.
  LoopbackListener listener;
  ToolProcess tool ({ kKuxctl, "--port", std::to_string (listener.port ()), "tree", "--json" });
  ASSERT_TRUE (tool.started ()) << tool.start_error ();
  g_autoptr (GSocketConnection) peer = listener.accept (10000);
  ASSERT_NE (peer, nullptr);
  // A length of zero and no body. This is a complete frame, unlike a connection that closes early,
  // so the result has to be an empty array and nothing on standard error.
  const guint8 frame[] = { 0, 0, 0, 0 };
  ASSERT_TRUE (write_all (peer, frame, sizeof frame));
  EXPECT_EQ (tool.wait_exit (), 0) << tool.err ();
  EXPECT_EQ (tool.err (), "");
  EXPECT_EQ (tool.out (), "[]\n");
}

/* ---- kux-remote against a test peer playing the service ---------------- */

using namespace kux::remote;

// Adds the final NUL that these packets carry after their text: "demo" becomes five bytes. A
// payload built without this function lacks it, which is how the malformed packet below is made.
std::vector<uint8_t>
text_bytes (const std::string &text)
{
  std::vector<uint8_t> bytes (text.begin (), text.end ());
  bytes.push_back (0);
  return bytes;
}

/* Reads one packet kux-remote sent: its payload. */
std::vector<uint8_t>
read_packet (GSocketConnection *connection)
{
  // The header comes first because it holds the length of the payload. A failed read gives an
  // empty vector, the same as a packet with no payload, so callers check the size before they read
  // any field.
  uint8_t header[KUX_UDR_HEADER_SIZE];
  if (!read_exactly (connection, header, sizeof header, 10000))
    return {};
  KuxUdrHeader parsed = kux_udr_header_parse (kux::le::ConstBytes (header, KUX_UDR_HEADER_SIZE));
  EXPECT_EQ (parsed.magic, KUX_UDR_MAGIC);
  std::vector<uint8_t> payload (parsed.length);
  if (!read_exactly (connection, payload.data (), payload.size (), 10000))
    return {};
  return payload;
}

TEST (KuxRemote, ConnectsToAddedDevicesAndReportsLossAndCorruptionOfEchoedBlocks)
{
  // Blocks of 16 bytes are small enough for the test to check and rebuild each one by hand.
  ToolProcess remote ({ kKuxRemote, "--port", "0", "--name", "peer-test", "--send", "16", "--every", "5", "--quiet" });
  ASSERT_TRUE (remote.wait_for_output (" as peer-test")) << remote.err ();
  const guint16 port = listening_port (remote.out ());
  ASSERT_NE (port, 0) << remote.out ();
  EXPECT_NE (remote.out ().find ("listening on 127.0.0.1:" + std::to_string (port) + " as peer-test"),
             std::string::npos);
  g_autoptr (GSocketConnection) connection = connect_loopback (port);
  ASSERT_NE (connection, nullptr);

  /* A malformed packet is skipped and the stream goes on. */
  std::vector<uint8_t> bad = kux::test::udr_packet (9, 4, { 'x', 'y' });
  ASSERT_TRUE (write_all (connection, bad.data (), bad.size ()));
  std::vector<uint8_t> added = kux::test::udr_packet (9, 4, text_bytes ("USBHUB={h}\\0001,ID=4,STATUS=1,NAME=Disk"));
  ASSERT_TRUE (write_all (connection, added.data (), added.size ()));

  std::vector<uint8_t> request = read_packet (connection);
  // Two 32-bit words, the request type 3 and the device id 4, followed by the name: nine
  // characters of "peer-test" and its NUL make 10 bytes.
  ASSERT_EQ (request.size (), 8u + 10u);
  EXPECT_EQ (read_u32 (request, 0), 3u);
  EXPECT_EQ (read_u32 (request, 4), 4u);
  EXPECT_STREQ (reinterpret_cast<const char *> (request.data () + 8), "peer-test");
  EXPECT_TRUE (remote.wait_for_output ("malformed packet skipped: UDR_DEVICE_ADDED carries a text without its NUL"))
      << remote.out ();
  EXPECT_TRUE (remote.wait_for_output ("UDR_DEVICE_ADDED id 4: USBHUB={h}\\0001,ID=4,STATUS=1,NAME=Disk"));

  // Blocks are expected only from here on: this packet answers the connect request, and the next
  // packets read are data.
  std::vector<uint8_t> established = kux::test::udr_packet (5, 4, text_bytes ("demo"));
  ASSERT_TRUE (write_all (connection, established.data (), established.size ()));

  /* Echo blocks 0..9 as the driver would (two size words in front), but
   * drop block 3 and damage block 6. */
  for (int i = 0; i < 10; i++)
    {
      std::vector<uint8_t> data = read_packet (connection);
      // A header of 16 bytes and a block of 16. The words at 0 and 4 are the type and the device
      // id, the one at 12 is the block's length, and the block itself starts with its number at
      // 16.
      ASSERT_EQ (data.size (), 16u + 16u) << "block " << i;
      ASSERT_EQ (read_u32 (data, 0), 2u);
      ASSERT_EQ (read_u32 (data, 4), 4u);
      ASSERT_EQ (read_u32 (data, 12), 16u);
      ASSERT_EQ (read_u32 (data, 16), static_cast<uint32_t> (i)) << "blocks are numbered in order";
      // The block has been read before it is skipped, so the reads stay in step with the sender
      // and only the echo is missing.
      if (i == 3)
        continue;
      // The two size words in little-endian order: 0, 4, 0, 0 is 1024, and 24 is the 8 bytes of
      // these words plus the 16 of the block.
      std::vector<uint8_t> echo = { 0, 4, 0, 0, 24, 0, 0, 0 };
      echo.resize (8 + (data.size () - 16));
      std::copy (data.begin () + 16, data.end (), echo.begin () + 8);
      // Damages the last byte and leaves the number at the front of the block intact, so what is
      // broken is the content and not the order.
      if (i == 6)
        echo.back () ^= 0xff;
      std::vector<uint8_t> back = kux::test::udr_packet (2, 4, {});
      // The size is stored in a single byte followed by three zeros, which holds only while an
      // echo stays below 256 bytes; here it is 24.
      std::vector<uint8_t> fields = { 1, 0, 0, 0, static_cast<uint8_t> (echo.size ()), 0, 0, 0 };
      fields.resize (8 + echo.size ());
      std::copy (echo.begin (), echo.end (), fields.begin () + 8);
      back = kux::test::udr_packet (2, 4, fields);
      ASSERT_TRUE (write_all (connection, back.data (), back.size ()));
    }
  // Seen once block 4 arrives after block 2, which leaves a gap of one. Both reports come while
  // the device is still there, not only in the summary.
  EXPECT_TRUE (remote.wait_for_output ("id 4: LOSS: 1 block(s) missing")) << remote.out ();
  EXPECT_TRUE (remote.wait_for_output ("id 4: CORRUPT: ")) << remote.out ();

  // The device is removed before the tool is stopped, so the summary has to tell blocks that were
  // lost from blocks that were merely unanswered at that moment.
  std::vector<uint8_t> removed = kux::test::udr_packet (10, 4, text_bytes ("USBHUB={h}\\0001,ID=4,STATUS=2"));
  ASSERT_TRUE (write_all (connection, removed.data (), removed.size ()));
  EXPECT_TRUE (remote.wait_for_output ("UDR_DEVICE_REMOVED id 4: USBHUB={h}\\0001,ID=4,STATUS=2"));
  remote.signal (SIGINT);
  // Loss or corruption makes the exit status 1, even though the tool was ended by the usual
  // Ctrl-C.
  EXPECT_EQ (remote.wait_exit (), 1);
  EXPECT_NE (remote.out ().find ("summary: id 4: sent "), std::string::npos) << remote.out ();
  /* Block 3 dropped and block 6 damaged: both missing, one corrupt.  The
   * blocks still under way at the removal are not counted as lost. */
  EXPECT_NE (remote.out ().find (", lost 2, corrupt 1, out of order 0, "), std::string::npos) << remote.out ();
  EXPECT_NE (remote.out ().find (" unanswered at removal: LOSS OR CORRUPTION"), std::string::npos) << remote.out ();
  EXPECT_EQ (remote.out ().find ("packets/s"), std::string::npos) << "--quiet prints no rate line";
}

/* ---- the sharing road, end to end ------------------------------------- */

TEST (Tools, ShareThroughTheServiceEchoesBlocksWithoutLossAndCtrlCReleasesThePort)
{
  ServiceProcess service (kService);
  ASSERT_TRUE (service.up ());
  // Started without --quiet, because the running rate lines are checked further down.
  ToolProcess remote ({ kKuxRemote, "--port", "0", "--name", "e2e", "--send", "1000", "--every", "10" });
  ASSERT_TRUE (remote.wait_for_output (" as e2e")) << remote.err ();
  // The port was chosen by the system and has to be read from the output before kuxctl can be told
  // where the remote end is.
  const guint16 remote_port = listening_port (remote.out ());
  ASSERT_NE (remote_port, 0) << remote.out ();

  ToolProcess share ({ kKuxctl, "--port", std::to_string (service.port ()), "share", "--session", "e2e", "--server",
                       "127.0.0.1:" + std::to_string (remote_port), "0781:5567" });
  ASSERT_TRUE (share.wait_for_output ("  0781:5567  connected  (id ")) << share.out () << share.err ();
  EXPECT_TRUE (remote.wait_for_output ("UDR_CONNECT_ESTABLISHED_ANSWER id ")) << remote.out ();
  EXPECT_NE (remote.out ().find (",SHARED_WITH=(null),STATUS=1,SESSION_ID=e2e,NAME=Cruzer Blade"), std::string::npos)
      << remote.out ();

  /* 300 blocks of 1000 bytes there and back. */
  ASSERT_TRUE (run_until ([&] { return blocks_back (remote.out ()) >= 300; }, 60000)) << remote.out ();
  // The search is case-sensitive: LOSS in capitals is the report of a fault, while the "lost 0" of
  // an ordinary rate line does not match.
  EXPECT_EQ (remote.out ().find ("LOSS"), std::string::npos) << remote.out ();
  EXPECT_EQ (remote.out ().find ("CORRUPT"), std::string::npos) << remote.out ();
  // The tool is still running here, so these figures come from the rate lines and not from the
  // summary at its end.
  EXPECT_NE (remote.out ().find ("lost 0, corrupt 0, out of order 0"), std::string::npos);
  EXPECT_NE (remote.out ().find (" packets/s, "), std::string::npos);

  // Ctrl-C after a device was shared is the normal end: the delete is sent, the release is awaited
  // and reported, and the status is 0.
  share.signal (SIGINT);
  EXPECT_EQ (share.wait_exit (), 0) << share.out () << share.err ();
  EXPECT_NE (share.out ().find ("  0781:5567  delete sent"), std::string::npos) << share.out ();
  EXPECT_NE (share.out ().find ("  0781:5567  not shared"), std::string::npos) << share.out ();
  EXPECT_EQ (share.err (), "");
  // The remote end has to see the removal before it is stopped, so that its summary covers a
  // sharing that was properly ended.
  EXPECT_TRUE (remote.wait_for_output (",SHARED_WITH=e2e,STATUS=2,SESSION_ID=e2e")) << remote.out ();

  remote.signal (SIGINT);
  // Status 0 is the counterpart of the 1 in the test above: nothing was lost or damaged over the
  // whole run.
  EXPECT_EQ (remote.wait_exit (), 0) << remote.out ();
  EXPECT_NE (remote.out ().find (": no loss or corruption"), std::string::npos) << remote.out ();

  /* The port is free again for the next client. */
  std::string out, err;
  ASSERT_EQ (run_tool ({ kKuxctl, "--port", std::to_string (service.port ()), "tree" }, &out, &err), 0) << err;
  EXPECT_EQ (out.find ("shared"), std::string::npos) << out;
}

/* `share --rule`: the stick is shared by the rule and printed so, `status`
 * shows the rule and its sharing, and Ctrl-C ends the rule and releases
 * the stick. */
TEST (Tools, ShareByRulePrintsWhatTheRuleSharesAndReleases)
{
  ServiceProcess service (kService);
  ASSERT_TRUE (service.up ());
  ToolProcess remote ({ kKuxRemote, "--port", "0", "--name", "rules" });
  ASSERT_TRUE (remote.wait_for_output (" as rules")) << remote.err ();
  const guint16 remote_port = listening_port (remote.out ());
  const std::string port = std::to_string (service.port ());

  // The rule names a vendor with any product. In the built-in machine it matches the stick, so one
  // sharing is expected although no device is named on the command line.
  ToolProcess share ({ kKuxctl, "--port", port, "share", "--session", "r", "--server",
                       "127.0.0.1:" + std::to_string (remote_port), "--resume", "5", "--rule", "0781:*" });
  const std::string stick = "1-1 (Cruzer Blade)";
  // The line has both the rule and the device it picked, with the location and name in the same
  // form that status uses.
  ASSERT_TRUE (share.wait_for_output ("  rule 0781:*  shares " + stick + "  (id ")) << share.out () << share.err ();
  EXPECT_TRUE (remote.wait_for_output ("UDR_CONNECT_ESTABLISHED_ANSWER id ")) << remote.out ();

  std::string out, err;
  ASSERT_EQ (run_tool ({ kKuxctl, "--port", port, "status" }, &out, &err), 0) << err;
  // A rule and the sharing it made are listed separately: the sharing's line carries the rule as a
  // remark, and the rule has a line of its own, matched here with the newlines around it.
  EXPECT_NE (out.find ("r  " + stick + "  id "), std::string::npos) << out;
  EXPECT_NE (out.find ("  rule 0781:*  "), std::string::npos) << out;
  EXPECT_NE (out.find ("\nr  rule 0781:*\n"), std::string::npos) << out;

  // Ending the rule alone is not enough: the command also has to report the release of the stick
  // that the rule had shared.
  share.signal (SIGINT);
  EXPECT_EQ (share.wait_exit (), 0) << share.out () << share.err ();
  EXPECT_NE (share.out ().find ("  rule 0781:*  delete-rule sent"), std::string::npos) << share.out ();
  EXPECT_NE (share.out ().find ("  rule 0781:*  released " + stick), std::string::npos) << share.out ();
  EXPECT_EQ (share.err (), "");
  // The same text as from a service that never shared anything, so neither the sharing nor the
  // rule may be left behind.
  ASSERT_EQ (run_tool ({ kKuxctl, "--port", port, "status" }, &out, &err), 0) << err;
  EXPECT_EQ (out, "(no sharings)\n");
  remote.signal (SIGINT);
  remote.wait_exit ();
}

}  // namespace
