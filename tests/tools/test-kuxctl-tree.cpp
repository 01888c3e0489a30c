/* kuxctl's reading of the tree: nesting, state words and DEVICE arguments. */
#include <gtest/gtest.h>

#include <json-glib/json-glib.h>

#include "tools/kuxctl/kuxctl-json.h"
#include "tools/kuxctl/kuxctl-tree.h"

using namespace kux::ctl;

namespace {

// The backslash is escaped twice, once for C++ and once for the GVariant text, so four in the
// source become the single one in the parsed string. The expected values further down pass through
// C++ only and therefore have two.
#define ROOT1 "{36fc9e60-c465-11cf-8056-444553540000}\\\\0001"
#define HUB3 "{36fc9e60-c465-11cf-8056-444553540000}\\\\0003"
#define ROOT2 "{36fc9e60-c465-11cf-8056-444553540000}\\\\0007"

/* Two root hubs.  The first has a stick on port 1, a hub without ports, a
 * second hub with a keyboard (and a free port, counted but not reported),
 * then a receiver on port 5 after the hubs' subtrees.  The second root hub
 * has two identical sticks, one of them shared. */
const char *kTree =
    "[{'usbhub': <'" ROOT1 "'>, 'param': <'USB#ROOT_HUB30#4'>, 'name': <'RootHub#1'>, 'usbport': <0>,"
    "  'dev-hub': <true>, 'dev-count': <5>, 'uns-dev-class': <9>},"
    " {'usbhub': <'k2'>, 'param': <'" ROOT1 "'>, 'name': <'Cruzer Blade'>, 'usbport': <1>, 'dev-conn': <true>,"
    "  'uns-dev-id-vendor': <0x0781>, 'uns-dev-id-product': <0x5567>, 'uns-dev-class': <8>,"
    "  'uns-dev-subclass': <6>, 'uns-dev-protocol': <0x50>, 'uns-dev-unic-id': <'USB\\\\VID_0781&PID_5567'>},"
    " {'usbhub': <'{h}\\\\0009'>, 'param': <'USB#HUB#EMPTY'>, 'name': <'Empty Hub'>, 'usbport': <0>,"
    "  'dev-hub': <true>, 'dev-count': <0>},"
    " {'usbhub': <'" HUB3 "'>, 'param': <'USB#HUB#3'>, 'name': <'USB2.0 Hub'>, 'usbport': <0>,"
    "  'dev-hub': <true>, 'dev-count': <2>, 'location': <'1-3'>},"
    " {'usbhub': <'k4'>, 'param': <'" HUB3 "'>, 'name': <'Keyboard'>, 'usbport': <1>, 'dev-conn': <true>,"
    "  'uns-dev-id-vendor': <0x413c>, 'uns-dev-id-product': <0x2113>},"
    " {'usbhub': <'k5'>, 'param': <'" ROOT1 "'>, 'name': <'Receiver'>, 'usbport': <5>, 'dev-conn': <true>,"
    "  'uns-dev-id-vendor': <0x046d>, 'uns-dev-id-product': <0xc52b>},"
    " {'usbhub': <'" ROOT2 "'>, 'param': <'USB#ROOT_HUB30#5'>, 'name': <'RootHub#2'>, 'usbport': <0>,"
    "  'dev-hub': <true>, 'dev-count': <3>},"
    " {'usbhub': <'k8'>, 'param': <'" ROOT2 "'>, 'name': <'Stick'>, 'usbport': <1>, 'dev-conn': <true>,"
    "  'uns-dev-id-vendor': <0x1234>, 'uns-dev-id-product': <0xabcd>},"
    " {'usbhub': <'k9'>, 'param': <'" ROOT2 "'>, 'name': <'Stick'>, 'usbport': <2>, 'dev-conn': <true>,"
    "  'uns-dev-id-vendor': <0x1234>, 'uns-dev-id-product': <0xabcd>,"
    "  'dev-shared': <true>, 'status': <3>, 'id': <7>}]";

// Parses kTree anew for each test and keeps both forms: the raw reply for the JSON writer and the
// records for nesting, formatting and device lookup. The indexes used in the tests are positions
// in kTree, from 0 for the first root hub to 8 for the shared stick.
class KuxctlTree : public ::testing::Test {
 protected:
  void SetUp () override
  {
    g_autoptr (GError) error = nullptr;
    reply_ = g_variant_parse (G_VARIANT_TYPE ("aa{sv}"), kTree, nullptr, nullptr, &error);
    // A fatal failure here keeps the test body from running on an empty tree. The message is read
    // only when the check fails, which is when error has been set.
    ASSERT_NE (reply_, nullptr) << error->message;
    g_variant_ref_sink (reply_);
    records_ = parse_tree (reply_);
  }
  // Runs even after SetUp () has failed, hence the clearing call that accepts a null pointer.
  void TearDown () override { g_clear_pointer (&reply_, g_variant_unref); }

  GVariant *reply_ = nullptr;
  std::vector<TreeRecord> records_;
};

TEST_F (KuxctlTree, NestsDevicesUnderTheirHubAndHubsUnderTheOpenHub)
{
  // Tests below index up to records_[8], and tree_depths () is expected to give one depth for each
  // record. In kTree the hub without ports cannot take the next hub, so that one stays at depth 1;
  // the keyboard then goes to 2 and the receiver back to 1.
  ASSERT_EQ (records_.size (), 9u);
  /* A hub on a port carries no port number: it goes under the innermost
   * hub with ports left.  A device after a hub's subtree goes back to the
   * hub its param names. */
  EXPECT_EQ (tree_depths (records_), (std::vector<int>{ 0, 1, 1, 1, 2, 1, 0, 1, 1 }));
}

TEST_F (KuxctlTree, LineCarriesPortNameIdsClassUniqueIdAndState)
{
  EXPECT_EQ (format_tree_line (records_[1], 1),
             "  1-1  Cruzer Blade  0781:5567  class 08/06/50  USB\\VID_0781&PID_5567");
  EXPECT_EQ (format_tree_line (records_[8], 1), "  2-2  Stick  1234:abcd  class 00/00/00  -  closing (id 7)");
  /* A hub's record holds no ids of its own (zeros): none are shown, nor a
   * class made of them.  Without a location, a device shows its port. */
  EXPECT_EQ (format_tree_line (records_[0], 0),
             "1  Hub  RootHub#1  5 ports  hub {36fc9e60-c465-11cf-8056-444553540000}\\0001");
  EXPECT_EQ (format_tree_line (records_[3], 1),
             "  1-3  Hub  USB2.0 Hub  2 ports  hub {36fc9e60-c465-11cf-8056-444553540000}\\0003");
  TreeRecord lost = records_[1];
  lost.location.clear ();
  EXPECT_EQ (format_tree_line (lost, 0), "Port 1  Cruzer Blade  0781:5567  class 08/06/50  USB\\VID_0781&PID_5567");

  struct Case {
    bool shared;
    int status;
    const char *words;
  } cases[] = { { false, -1, "" },
                { true, 0, "shared, new" },
                { true, 1, "shared, waiting" },
                { true, 2, "shared, connected" },
                { true, 3, "closing" } };
  for (const Case &c : cases)
    {
      TreeRecord record;
      record.shared = c.shared;
      record.status = c.status;
      EXPECT_EQ (state_words (record), c.words) << c.status;
    }
}

/* A device the policy forbids says so; the policy prints one line a list. */
TEST (KuxctlPolicy, DeniedDevicesAndThePolicyInForce)
{
  // No GError is passed, so a mistake in the text shows only as the null value checked below.
  g_autoptr (GVariant) tree = g_variant_ref_sink (g_variant_parse (
      G_VARIANT_TYPE ("aa{sv}"),
      "[{'usbhub': <'k2'>, 'param': <'" ROOT1 "'>, 'name': <'Stick'>, 'usbport': <1>, 'dev-conn': <true>,"
      "  'uns-dev-id-vendor': <0x0781>, 'uns-dev-id-product': <0x5567>, 'uns-dev-class': <8>, 'policy': <'denied'>}]",
      nullptr, nullptr, nullptr));
  ASSERT_NE (tree, nullptr);
  auto records = parse_tree (tree);
  ASSERT_EQ (records.size (), 1u);
  // The denial takes the place where the sharing state would stand; the missing subclass and
  // protocol print as 00.
  EXPECT_EQ (format_tree_line (records[0], 1), "  Port 1  Stick  0781:5567  class 08/00/00  -  denied by policy");

  // An empty array has no element type of its own, so the text needs the @as annotation to parse.
  g_autoptr (GVariant) policy = g_variant_ref_sink (g_variant_parse (
      G_VARIANT_TYPE_VARDICT,
      "{'AllowDevices': <@as []>, 'DenyDevices': <['class:08', '0781:*']>, 'ControlUsers': <['S-1-5-32-544']>,"
      " 'ignored': <['class:zz']>}",
      nullptr, nullptr, nullptr));
  ASSERT_NE (policy, nullptr);
  // An empty list prints as (none) rather than vanishing, and the key sent as 'ignored' gets a
  // capital letter in the output.
  EXPECT_EQ (format_policy (policy), "AllowDevices: (none)\nDenyDevices: class:08, 0781:*\n"
                                     "ControlUsers: S-1-5-32-544\nIgnored: class:zz\n");
}

TEST_F (KuxctlTree, JsonHasOneObjectPerRecordWithTheKeysAsSent)
{
  g_autoptr (JsonParser) parser = json_parser_new ();
  g_autoptr (GError) error = nullptr;
  // The string returned by tree_to_json () lives until the end of this statement, which is long
  // enough because the parser reads it during the call.
  ASSERT_TRUE (json_parser_load_from_data (parser, tree_to_json (reply_).c_str (), -1, &error)) << error->message;
  // The array and the objects taken from it belong to the parser and must not be freed or used
  // after it.
  JsonArray *array = json_node_get_array (json_parser_get_root (parser));
  ASSERT_EQ (json_array_get_length (array), 9u);
  JsonObject *stick = json_array_get_object_element (array, 1);
  EXPECT_EQ (json_object_get_int_member (stick, "uns-dev-id-vendor"), 0x0781);
  // The single backslash has to be escaped in the JSON text and come back as one after parsing.
  EXPECT_STREQ (json_object_get_string_member (stick, "param"), "{36fc9e60-c465-11cf-8056-444553540000}\\0001");
  EXPECT_TRUE (json_object_get_boolean_member (stick, "dev-conn"));
  // A key the service left out stays out; it must not appear as false.
  EXPECT_FALSE (json_object_has_member (stick, "dev-shared"));
  EXPECT_EQ (json_object_get_int_member (json_array_get_object_element (array, 8), "status"), 3);
}

/* The writer both builds share prints what json-glib's pretty generator
 * prints for the same value (the Linux build printed that before). */
TEST (KuxctlJson, WritesWhatJsonGlibWrites)
{
  // Each line aims at a place where two writers could differ: empty containers, quotes and
  // escapes, characters beyond ASCII, nested variants and the limits of the integer types. The
  // value -9007199254740993 is one past 2^53, so a writer that went through a double would print
  // its neighbour.
  const char *values[] = {
    "@aa{sv} []",
    "[@a{sv} {}]",
    "[{'name': <'Stick \\u00e9t\\u00e9 \\u2603'>, 'quote': <'a \"b\" \\\\ c'>}]",
    "[{'ctl': <'tab\\there\\nnew\\r\\x01\\x1f\\b\\f'>, 'slash': <'a/b'>}]",
    "[{'i': <int32 -2147483648>, 'u': <uint32 4294967295>, 'x': <int64 -9007199254740993>,"
    " 'y': <byte 255>, 'n': <int16 -3>, 'q': <uint16 65535>, 'b': <false>}]",
    "[{'nested': <{'inner': <[1, 2]>}>, 'empty': <@as []>, 'strings': <['a', 'b']>}]",
    "[{'vv': <<<'deep'>>>}]",
  };
  for (const char *text : values)
    {
      g_autoptr (GError) error = nullptr;
      // With no expected type the text itself decides, which is why the first sample, an empty
      // array, carries its type in front.
      g_autoptr (GVariant) value = g_variant_parse (nullptr, text, nullptr, nullptr, &error);
      ASSERT_NE (value, nullptr) << text << ": " << error->message;
      g_autoptr (JsonGenerator) generator = json_generator_new ();
      g_autoptr (JsonNode) root = json_gvariant_serialize (value);
      // The generator keeps its own copy of the node, so root is still freed here.
      json_generator_set_root (generator, root);
      json_generator_set_pretty (generator, TRUE);
      g_autofree char *expected = json_generator_to_data (generator, nullptr);
      // Compared byte for byte, so indentation and spacing count as well as the values.
      EXPECT_EQ (variant_to_json (value), expected) << text;
    }
}

struct ResolveCase {
  const char *name;
  const char *argument;
  const char *hub; /* expected hub, or NULL for an error */
  int port;
  const char *message_part; /* for errors: a part of the message */
  bool empty_ok = false;    /* a kept sharing: an empty port will do */
  int code = G_IO_ERROR_NOT_FOUND;
};

// KuxctlTree already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class KuxctlResolve : public KuxctlTree, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P (KuxctlResolve, FindsTheHubPortOrListsTheCandidates)
{
  const ResolveCase &c = GetParam ();
  g_autoptr (GError) error = nullptr;
  auto target = resolve_device (records_, c.argument, c.empty_ok, &error);
  if (c.hub != nullptr)
    {
      ASSERT_TRUE (target.has_value ()) << error->message;
      EXPECT_EQ (target->hub, c.hub);
      EXPECT_EQ (target->port, c.port);
    }
  else
    {
      ASSERT_FALSE (target.has_value ());
      ASSERT_NE (error, nullptr);
      EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, c.code)) << error->message;
      EXPECT_NE (std::string (error->message).find (c.message_part), std::string::npos) << error->message;
      EXPECT_EQ (std::string (error->message).find ('\n'), std::string::npos) << "one line";
    }
}

INSTANTIATE_TEST_SUITE_P (
    Cases, KuxctlResolve,
    ::testing::Values (
        ResolveCase{ "vid_pid", "0781:5567", "{36fc9e60-c465-11cf-8056-444553540000}\\0001", 1, nullptr },
        ResolveCase{ "vid_pid_upper_short", "46D:C52B", "{36fc9e60-c465-11cf-8056-444553540000}\\0001", 5, nullptr },
        /* The driver key holds no colon of its own, but the split is at the
         * last colon so that one would not matter. */
        ResolveCase{ "hub_port", "{36fc9e60-c465-11cf-8056-444553540000}\\0003:1",
                     "{36fc9e60-c465-11cf-8056-444553540000}\\0003", 1, nullptr },
        ResolveCase{ "hub_port_other_case", "{36FC9E60-C465-11CF-8056-444553540000}\\0001:5",
                     "{36fc9e60-c465-11cf-8056-444553540000}\\0001", 5, nullptr },
        /* Short locations: of a root hub (known from its name), and under a
         * hub whose location the service gave. */
        ResolveCase{ "location", "1-1", "{36fc9e60-c465-11cf-8056-444553540000}\\0001", 1, nullptr },
        ResolveCase{ "location_under_hub", "1-3.1", "{36fc9e60-c465-11cf-8056-444553540000}\\0003", 1, nullptr },
        ResolveCase{ "location_second_root", "2-2", "{36fc9e60-c465-11cf-8056-444553540000}\\0007", 2, nullptr },
        ResolveCase{ "ambiguous", "1234:abcd", nullptr, 0,
                     "matches 2 devices, name one by its location: 2-1 (1234:abcd Stick), 2-2 (1234:abcd Stick)" },
        ResolveCase{ "unknown_vid_pid", "ffff:0001", nullptr, 0,
                     "no device ffff:0001 in the USB tree; the devices are: 1-1 (0781:5567 Cruzer Blade)" },
        ResolveCase{ "empty_port", "{36fc9e60-c465-11cf-8056-444553540000}\\0001:2", nullptr, 0, "port 2 is empty" },
        ResolveCase{ "empty_port_kept", "1-2", "{36fc9e60-c465-11cf-8056-444553540000}\\0001", 2, nullptr, true },
        ResolveCase{ "empty_port_kept_long", "{36FC9E60-C465-11CF-8056-444553540000}\\0001:4",
                     "{36fc9e60-c465-11cf-8056-444553540000}\\0001", 4, nullptr, true },
        ResolveCase{ "no_such_port", "1-6", nullptr, 0, "port 6 does not exist: the hub has 5 ports", true },
        ResolveCase{ "no_such_port_long", "{36fc9e60-c465-11cf-8056-444553540000}\\0003:99", nullptr, 0,
                     "port 99 does not exist: the hub has 2 ports", true },
        ResolveCase{ "port_zero", "{36fc9e60-c465-11cf-8056-444553540000}\\0001:0", nullptr, 0, "port 0 does not exist",
                     true },
        ResolveCase{ "no_such_hub", "3-1", nullptr, 0, "no hub 3 in the USB tree", true },
        ResolveCase{ "unknown_hub", "{nohub}\\0009:1", nullptr, 0, "no hub {nohub}\\0009 in the USB tree", true },
        /* Malformed: a usage error, whatever the tree holds. */
        ResolveCase{ "no_colon", "0781", nullptr, 0, "is not a device name", false, G_IO_ERROR_INVALID_ARGUMENT },
        ResolveCase{ "port_out_of_range", "{36fc9e60-c465-11cf-8056-444553540000}\\0001:256", nullptr, 0,
                     "is not a device name", false, G_IO_ERROR_INVALID_ARGUMENT },
        ResolveCase{ "location_port_zero", "1-0", nullptr, 0, "is not a device name", false,
                     G_IO_ERROR_INVALID_ARGUMENT },
        ResolveCase{ "location_trailing_dot", "1-3.", nullptr, 0, "is not a device name", false,
                     G_IO_ERROR_INVALID_ARGUMENT }),
    [] (const ::testing::TestParamInfo<ResolveCase> &info) { return std::string (info.param.name); });

}  // namespace
