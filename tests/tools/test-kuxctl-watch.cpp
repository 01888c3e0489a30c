/* What kuxctl watch and status make of the replies: the changes between two
 * trees or two sharing lists, the JSON lines and the rates. */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include <json-glib/json-glib.h>

#include "tools/kuxctl/kuxctl-json.h"
#include "tools/kuxctl/kuxctl-watch.h"

using namespace kux::ctl;

namespace {

// In this source the four backslashes become two characters, and the GVariant text parser turns
// those two into one. A parsed hub therefore ends in }\0001, which is the form the expected output
// strings below use.
#define ROOT "{36fc9e60-c465-11cf-8056-444553540000}\\\\0001"

// Hands the caller a reference to release, which is why the users hold the result in a g_autoptr.
// The check is non-fatal: on a syntax or type error the parser's message is shown with the
// failure, and null still goes back to the caller.
GVariant *
parse (const char *text, const char *type)
{
  g_autoptr (GError) error = nullptr;
  GVariant *value = g_variant_parse (G_VARIANT_TYPE (type), text, nullptr, nullptr, &error);
  EXPECT_NE (value, nullptr) << (error != nullptr ? error->message : "");
  return value;
}

// The parsed value is released on return, so the records live on without it.
std::vector<TreeRecord>
tree (const char *text)
{
  g_autoptr (GVariant) value = parse (text, "aa{sv}");
  return parse_tree (value);
}

// The record is closed and always comes first, so it has index 0 in a list. Its 'usbhub' is the
// value that the stick and the mouse below repeat as their 'param', which places them on this hub.
const char *kRoot = "{'usbhub': <'" ROOT "'>, 'param': <'USB#ROOT'>, 'name': <'RootHub#1'>, 'usbport': <0>,"
                    " 'dev-hub': <true>, 'dev-count': <2>}";

/* The root hub's record, then the given records' text, as one list. */
std::string
listing (std::initializer_list<std::string_view> rest)
{
  // Parts are joined as they are, without separators, so a caller has to pass ", " in front of
  // each record. An empty list gives the root hub alone.
  std::string text = "[";
  text += kRoot;
  for (std::string_view part : rest)
    text += part;
  text += ']';
  return text;
}

TEST (KuxctlWatch, TreeChangesNameTheRecordAndWhatHappened)
{
  // The closing brace is left off on purpose: a case adds "}" for the plain stick, or further
  // fields and then the brace. The mouse below is already closed and cannot be extended.
  const std::string stick = "{'usbhub': <'k2'>, 'param': <'" ROOT "'>, 'name': <'Stick'>, 'usbport': <1>,"
                            " 'dev-conn': <true>, 'uns-dev-id-vendor': <0x0781>, 'uns-dev-id-product': <0x5567>";
  const std::string mouse = "{'usbhub': <'k3'>, 'param': <'" ROOT "'>, 'name': <'Mouse'>, 'usbport': <2>,"
                            " 'dev-conn': <true>}";
  // The texts before and after are single records beside the root hub, and an empty one means that
  // the port has nothing in it. The events are compared in order, so "replaced" also requires the
  // unplugging to be told before the plugging.
  struct Case {
    const char *what;
    std::string before, after;
    std::vector<std::string> events;
  } cases[] = {
    { "nothing", stick + "}", stick + "}", {} },
    { "plugged", "", mouse, { "plugged" } },
    { "unplugged", stick + "}", "", { "unplugged" } },
    { "replaced", stick + "}", mouse, { "unplugged", "plugged" } },
    { "shared", stick + "}", stick + ", 'dev-shared': <true>, 'status': <0>, 'id': <4>}", { "shared" } },
    { "state",
      stick + ", 'dev-shared': <true>, 'status': <0>, 'id': <4>}",
      stick + ", 'dev-shared': <true>, 'status': <1>, 'id': <4>}",
      { "state" } },
    { "new id",
      stick + ", 'dev-shared': <true>, 'status': <1>, 'id': <4>}",
      stick + ", 'dev-shared': <true>, 'status': <1>, 'id': <5>}",
      { "state" } },
    { "unshared", stick + ", 'dev-shared': <true>, 'status': <3>, 'id': <4>}", stick + "}", { "unshared" } },
    { "renamed",
      stick + "}",
      "{'usbhub': <'k2'>, 'param': <'" ROOT "'>, 'name': <'Cruzer'>, 'usbport': <1>,"
      " 'dev-conn': <true>, 'uns-dev-id-vendor': <0x0781>, 'uns-dev-id-product': <0x5567>}",
      { "changed" } },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      // The separator goes in only together with a record, so an empty text gives a list of just
      // the root hub.
      auto wrap = [] (const std::string &record) {
        return record.empty () ? listing ({}) : listing ({ ", ", record });
      };
      std::vector<TreeChange> changes = diff_trees (tree (wrap (c.before).c_str ()), tree (wrap (c.after).c_str ()));
      std::vector<std::string> events;
      for (const TreeChange &change : changes)
        events.push_back (change.event);
      EXPECT_EQ (events, c.events);
    }

  // The stick follows the root hub in both lists, hence index 1. The line shows the ids as four
  // hex digits, 0x0781 as 0781, and status 2 as "connected".
  std::vector<TreeChange> shared = diff_trees (
      tree (listing ({ ", ", stick, "}" }).c_str ()),
      tree (listing ({ ", ", stick, ", 'dev-shared': <true>, 'status': <2>, 'id': <4>}" }).c_str ()));
  ASSERT_EQ (shared.size (), 1u);
  EXPECT_EQ (shared[0].index, 1u);
  EXPECT_EQ (format_change (shared[0]),
             "shared     1-1  Stick  0781:5567  on hub {36fc9e60-c465-11cf-8056-444553540000}\\0001"
             "  connected (id 4)");
}

TEST (KuxctlWatch, CompactJsonIsOneLineThatStillParses)
{
  // The value holds a real newline followed by two spaces, just like the line breaks and
  // indentation that compacting removes between tokens. Inside a string both must survive, the
  // newline as an escape, which the parse back at the end confirms.
  g_autoptr (GVariant) value = parse ("[{'name': <'a \"b\"\\n  c'>, 'usbport': <1>, 'list': <[1, 2]>}]", "aa{sv}");
  const std::string line = compact_json (variant_to_json (value));
  EXPECT_EQ (line.find ('\n'), std::string::npos) << line;
  g_autoptr (JsonParser) parser = json_parser_new ();
  ASSERT_TRUE (json_parser_load_from_data (parser, line.c_str (), -1, nullptr)) << line;
  JsonObject *object = json_array_get_object_element (json_node_get_array (json_parser_get_root (parser)), 0);
  EXPECT_STREQ (json_object_get_string_member (object, "name"), "a \"b\"\n  c");
}

TEST (KuxctlStatus, SharingsAreParsedMatchedAndGivenRates)
{
  // The @t and @x prefixes make the counters 64-bit, as a bare number would be parsed as a 32-bit
  // integer. The second record has no 'id': it is a claim on port 2 that has no device yet.
  g_autoptr (GVariant) before_reply = parse (
      "[{'session-id': <'demo'>, 'usbhub': <'" ROOT "'>, 'usbport': <1>, 'keep': <true>, 'id': <3>, 'state': <2>,"
      "  'name': <'Stick'>, 'remote-name': <'vm'>, 'bytes-to-remote': <@t 1000>, 'bytes-from-remote': <@t 500>,"
      "  'packets-to-remote': <@t 1>, 'packets-from-remote': <@t 1>, 'queued-bytes': <@t 0>, 'started-us': <@x "
      "1000000>},"
      " {'session-id': <'demo'>, 'usbhub': <'" ROOT "'>, 'usbport': <2>, 'keep': <true>, 'state': <0>,"
      "  'bytes-to-remote': <@t 0>, 'bytes-from-remote': <@t 0>, 'packets-to-remote': <@t 0>,"
      "  'packets-from-remote': <@t 0>, 'queued-bytes': <@t 0>, 'started-us': <@x 0>}]",
      "aa{sv}");
  g_autoptr (GVariant) after_reply = parse (
      "[{'session-id': <'demo'>, 'usbhub': <'" ROOT "'>, 'usbport': <1>, 'keep': <true>, 'id': <3>, 'state': <2>,"
      "  'name': <'Stick'>, 'remote-name': <'vm'>, 'bytes-to-remote': <@t 3000>, 'bytes-from-remote': <@t 1500>,"
      "  'packets-to-remote': <@t 3>, 'packets-from-remote': <@t 3>, 'queued-bytes': <@t 2048>, 'started-us': <@x "
      "1000000>},"
      " {'session-id': <'demo'>, 'usbhub': <'" ROOT "'>, 'usbport': <2>, 'keep': <true>, 'id': <4>, 'state': <0>,"
      "  'bytes-to-remote': <@t 0>, 'bytes-from-remote': <@t 0>, 'packets-to-remote': <@t 0>,"
      "  'packets-from-remote': <@t 0>, 'queued-bytes': <@t 0>, 'started-us': <@x 0>}]",
      "aa{sv}");
  std::vector<SharingRecord> before = parse_sharings (before_reply);
  std::vector<SharingRecord> after = parse_sharings (after_reply);
  ASSERT_EQ (before.size (), 2u);
  EXPECT_FALSE (before[1].id.has_value ());
  EXPECT_EQ (after[0].queued_bytes, 2048u);

  /* The claim got a device: the empty claim is gone, a sharing came. */
  std::vector<SharingChange> changes = diff_sharings (before, after);
  // The first sharing differs only in its counters and gives no change. The second has the same
  // hub and port but went from no id to id 4, which counts as one sharing ending and another
  // starting, in that order.
  ASSERT_EQ (changes.size (), 2u);
  EXPECT_EQ (changes[0].event, "unshared");
  EXPECT_EQ (changes[1].event, "shared");
  EXPECT_EQ (*changes[1].record.id, 4);

  /* Two seconds later: 1000 B/s to the remote end, 500 B/s from it.  Once,
   * without an earlier reply: the averages since the announcement. */
  const std::string root = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";
  // The rates come from the difference to the earlier record: (3000 - 1000) / 2.0 is 1000 B/s, and
  // (1500 - 500) / 2.0 is 500 B/s.
  EXPECT_EQ (format_sharing (after[0], find_sharing (before, after[0]), 2.0, 0),
             "demo  " + root
                 + ":1 (Stick)  id 3  connected, kept  remote vm"
                   "  to remote 1.0 kB/s, from remote 500 B/s  queue 2.0 kB");
  // With no earlier record the time runs from 'started-us': 4000000 - 1000000 is 3 s, so 3000 / 3
  // and 1500 / 3 give the same rates and the same line as above.
  EXPECT_EQ (format_sharing (after[0], nullptr, 0, 4000000),
             "demo  " + root
                 + ":1 (Stick)  id 3  connected, kept  remote vm"
                   "  to remote 1.0 kB/s, from remote 500 B/s  queue 2.0 kB");
  // A claim with no device has 'started-us' 0 and no name, id or remote name, so dashes stand
  // where rates and the remote end would be.
  EXPECT_EQ (format_sharing (before[1], nullptr, 0, 4000000),
             "demo  " + root + ":2  kept, no device  remote -  to remote -, from remote -  queue 0 B");
}

}  // namespace
