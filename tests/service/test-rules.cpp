/* Rules ("add-rule", "delete-rule") end to end: the real service in process
 * on the built-in machine (echo filter driver), remote ends on loopback
 * sockets, and devices plugged, unplugged and moved while it runs. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "tests/service/service-fixture.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-remote-end.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

constexpr const char *kRootHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";
constexpr const char *kInnerHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0003";
constexpr const char *kStickSerial = "4C530001230815117453";
/* A snapshot cycle: the enumeration plus its 2-second pause, with room. */
constexpr guint kCycleMs = 6000;

GVariant *
rule_args (const char *session, const char *match)
{
  return dict ({ { "session-id", g_variant_new_string (session) }, { "match", g_variant_new_string (match) } });
}

class RulesTest : public InProcessService {
 protected:
  /* The "get-sharings" entries, as "session rule usbhub:port id" texts
   * ("-" for a key that is absent), in reply order. */
  static std::vector<std::string> sharings (ControlClient &client)
  {
    std::vector<std::string> out;
    g_autoptr (GVariant) reply = client.request ("get-sharings", nullptr, "aa{sv}");
    EXPECT_NE (reply, nullptr);
    for (gsize i = 0; reply != nullptr && i < g_variant_n_children (reply); i++)
      {
        g_autoptr (GVariant) entry = g_variant_get_child_value (reply, i);
        const char *session = "-", *rule = "-", *hub = "-";
        gint32 port = -1, id = -1;
        g_variant_lookup (entry, "session-id", "&s", &session);
        g_variant_lookup (entry, "rule", "&s", &rule);
        g_variant_lookup (entry, "usbhub", "&s", &hub);
        g_variant_lookup (entry, "usbport", "i", &port);
        g_variant_lookup (entry, "id", "i", &id);
        out.push_back (std::string (session) + " " + rule + " " + (hub == std::string ("-") ? "-" : hub) + ":"
                       + std::to_string (port) + " " + std::to_string (id));
      }
    return out;
  }

  static void connect_session (ControlClient &client, RemoteEnd &remote, const char *session)
  {
    ASSERT_EQ (client.status ("add-connection", connection_args (session, remote.port ())), "OK");
    ASSERT_TRUE (remote.accept ());
  }

  /* Connects to @id and checks that a block comes back through the echo
   * driver. */
  static void carries_data (RemoteEnd &remote, int32_t id)
  {
    ASSERT_TRUE (remote.send_connect_request (id, "desk"));
    ASSERT_TRUE (remote.wait_for (UDR_CONNECT_ESTABLISHED_ANSWER, id));
    ASSERT_TRUE (remote.send_data (id, std::vector<uint8_t> (300, 7)));
    EXPECT_TRUE (run_until ([&] {
      auto data = remote.of_type (UDR_DATA_PACKET);
      return std::any_of (data.begin (), data.end (),
                          [&] (const UdrPacket &p) { return p.device_id == id && p.data_length () == 308; });
    }));
  }

  /* The unique id the tree reports for @hub's port @port, or "". */
  static std::string unique_id (ControlClient &client, const char *hub, int port)
  {
    g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}");
    for (gsize i = 0; tree != nullptr && i < g_variant_n_children (tree); i++)
      {
        g_autoptr (GVariant) e = g_variant_get_child_value (tree, i);
        const char *param = nullptr, *id = nullptr;
        gint32 p = -1;
        if (g_variant_lookup (e, "param", "&s", &param) && g_strcmp0 (param, hub) == 0
            && g_variant_lookup (e, "usbport", "i", &p) && p == port
            && g_variant_lookup (e, "uns-dev-unic-id", "&s", &id))
          return id;
      }
    return "";
  }
};

TEST_F (RulesTest, ARuleSharesTheStickAtOnceAndFollowsItToAnotherHub)
{
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "r");

  const gint64 asked = g_get_monotonic_time ();
  ASSERT_EQ (client.status ("add-rule", rule_args ("r", "0781:*")), "OK");
  EXPECT_EQ (client.status ("add-rule", rule_args ("r", "0781:*")), "OK") << "the same rule again";
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_ADDED));
  /* At once: well inside a snapshot cycle. */
  EXPECT_LT (g_get_monotonic_time () - asked, 1500 * G_TIME_SPAN_MILLISECOND);
  const UdrPacket first = remote.of_type (UDR_DEVICE_ADDED).at (0);
  EXPECT_NE (first.text ().find (std::string ("USBHUB=") + kRootHub + ",ID="), std::string::npos) << first.text ();
  const std::string root_id = std::to_string (first.device_id);
  EXPECT_EQ (sharings (client),
             (std::vector<std::string>{ "r 0781:* " + std::string (kRootHub) + ":1 " + root_id, "r 0781:* -:-1 -1" }));
  carries_data (remote, first.device_id);

  /* Moved in the machine to a port of the inner hub. */
  auto layout = machine_->layout ();
  auto &root_ports = layout.host_controllers[0].root_hub.ports;
  kux::sim::Device stick = *root_ports.at (1);
  root_ports[1] = std::nullopt;
  root_ports.at (3)->hub->ports[2] = stick;
  machine_->update (layout);

  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_REMOVED, first.device_id, kCycleMs));
  ASSERT_TRUE (run_until ([&] { return remote.of_type (UDR_DEVICE_ADDED).size () == 2; }, kCycleMs));
  const UdrPacket moved = remote.of_type (UDR_DEVICE_ADDED).at (1);
  EXPECT_GT (moved.device_id, first.device_id);
  EXPECT_NE (moved.text ().find (std::string ("USBHUB=") + kInnerHub + ",ID=" + std::to_string (moved.device_id)
                                 + ",USBPORT=Port2"),
             std::string::npos)
      << moved.text ();
  /* The packets of the old id all came before its removal, none after. */
  const auto packets = remote.packets ();
  const auto removed = std::find_if (packets.begin (), packets.end (), [&] (const UdrPacket &p) {
    return p.type == UDR_DEVICE_REMOVED && p.device_id == first.device_id;
  });
  EXPECT_TRUE (
      std::none_of (removed + 1, packets.end (), [&] (const UdrPacket &p) { return p.device_id == first.device_id; }));
  EXPECT_EQ (unique_id (client, kInnerHub, 2), std::string ("USB\\VID_0781&PID_5567&REV_0126\\") + kStickSerial)
      << "the moved device keeps its serial number";
  EXPECT_FALSE (machine_->is_shared (kRootHub, 1));
  carries_data (remote, moved.device_id);
  EXPECT_EQ (sharings (client), (std::vector<std::string>{ "r 0781:* " + std::string (kInnerHub) + ":2 "
                                                               + std::to_string (moved.device_id),
                                                           "r 0781:* -:-1 -1" }));

  /* "delete-rule" ends the rule and its sharing; a second one is OK too. */
  ASSERT_EQ (client.status ("delete-rule", rule_args ("r", "0781:*")), "OK");
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_REMOVED, moved.device_id));
  ASSERT_TRUE (run_until ([&] { return !machine_->is_shared (kInnerHub, 2); }, 5000));
  EXPECT_EQ (client.status ("delete-rule", rule_args ("r", "0781:*")), "OK");
  EXPECT_TRUE (sharings (client).empty ());
  run_for (kCycleMs);
  EXPECT_EQ (remote.of_type (UDR_DEVICE_ADDED).size (), 2u);
}

TEST_F (RulesTest, TheOlderRuleWinsAndNoRuleTakesARunningSharing)
{
  auto a = std::make_unique<ControlClient> (port_);
  ControlClient b (port_);
  RemoteEnd remote_a, remote_b;
  connect_session (*a, remote_a, "a");
  connect_session (b, remote_b, "b");

  /* b shares the stick without a rule; a's rule, older than b's, waits. */
  ASSERT_EQ (b.status ("add", port_args ("b", kRootHub, 1)), "OK");
  ASSERT_TRUE (remote_b.wait_for (UDR_DEVICE_ADDED));
  const int32_t plain = remote_b.of_type (UDR_DEVICE_ADDED).at (0).device_id;
  ASSERT_EQ (a->status ("add-rule", rule_args ("a", "0781:5567")), "OK");
  ASSERT_EQ (b.status ("add-rule", rule_args ("b", "0781:*")), "OK");
  run_for (kCycleMs);
  EXPECT_TRUE (remote_a.of_type (UDR_DEVICE_ADDED).empty ()) << "a running sharing is never taken";

  /* Freed: the older rule (a's) takes it, the other one does not. */
  ASSERT_EQ (b.status ("delete", port_args ("b", kRootHub, 1)), "OK");
  ASSERT_TRUE (remote_b.wait_for (UDR_DEVICE_REMOVED, plain));
  ASSERT_TRUE (remote_a.wait_for (UDR_DEVICE_ADDED, -1, kCycleMs));
  run_for (kCycleMs);
  EXPECT_EQ (remote_b.of_type (UDR_DEVICE_ADDED).size (), 1u);

  /* A rule ends with its control connection: then b's rule takes the stick. */
  a.reset ();
  ASSERT_TRUE (run_until ([&] { return remote_b.of_type (UDR_DEVICE_ADDED).size () == 2; }, 2 * kCycleMs));
  const auto entries = sharings (b);
  ASSERT_EQ (entries.size (), 2u);
  EXPECT_EQ (entries[0].substr (0, 10), "b 0781:* {");
  EXPECT_EQ (entries[1], "b 0781:* -:-1 -1");
}

TEST_F (RulesTest, MatchesAreCheckedAndASerialNumberNamesOneDevice)
{
  ControlClient client (port_);
  RemoteEnd remote;
  EXPECT_EQ (client.status ("add-rule", rule_args ("nobody", "0781:*")), "Failed to find receiver for session id");
  connect_session (client, remote, "s");

  const struct {
    const char *match;
    const char *reply;
  } cases[] = {
    { "0781:5567", "OK" },
    { "0781:*", "OK" },
    { "0781:5567:X1", "OK" },
    { "class:08", "OK" },
    { "CLASS:08/06/50", "OK" },
    { "0781", "Invalid match" },
    { "781:5567", "Invalid match" },
    { "0781:*:X1", "Invalid match" },
    { "0781:5567:", "Invalid match" },
    { " 0781:5567", "Invalid match" },
    { "class:8", "Invalid match" },
    { "class:08/06/50/01", "Invalid match" },
    { "", "Invalid match" },
  };
  for (const auto &c : cases)
    {
      EXPECT_EQ (client.status ("add-rule", rule_args ("s", c.match)), c.reply) << c.match;
      EXPECT_EQ (client.status ("delete-rule", rule_args ("s", c.match)), c.reply) << c.match;
    }
  EXPECT_EQ (client.status ("add-rule", dict ({ { "session-id", g_variant_new_string ("s") } })), "Invalid match");
  run_for (500);
  EXPECT_TRUE (sharings (client).empty ());
  remote.wait_for (UDR_DEVICE_ADDED, -1, 0);
  const size_t announced = remote.of_type (UDR_DEVICE_ADDED).size ();

  /* Another serial number takes nothing; the stick's own takes the stick. */
  ASSERT_EQ (client.status ("add-rule", rule_args ("s", "0781:5567:4C5300012308151174")), "OK");
  run_for (kCycleMs);
  EXPECT_EQ (remote.of_type (UDR_DEVICE_ADDED).size (), announced);
  ASSERT_EQ (client.status ("add-rule", rule_args ("s", (std::string ("0781:5567:") + kStickSerial).c_str ())), "OK");
  ASSERT_TRUE (run_until ([&] { return remote.of_type (UDR_DEVICE_ADDED).size () == announced + 1; }));
  EXPECT_NE (remote.of_type (UDR_DEVICE_ADDED).back ().text ().find ("NAME=Cruzer Blade"), std::string::npos);
  /* Ending the other serial's rule leaves the stick's rule and sharing. */
  EXPECT_EQ (client.status ("delete-rule", rule_args ("s", "0781:5567:4C5300012308151174")), "OK");
  EXPECT_EQ (sharings (client).size (), 2u);

  /* "end-sharing" from another client ends the rule with its sharing: the
   * stick is not shared again. */
  ControlClient other (port_);
  const int32_t id = remote.of_type (UDR_DEVICE_ADDED).back ().device_id;
  EXPECT_EQ (other.status ("end-sharing", dict ({ { "id", g_variant_new_int32 (id) } })), "OK");
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_REMOVED, id));
  /* Gone once its close has finished. */
  EXPECT_TRUE (run_until ([&] { return sharings (client).empty (); }, 5000));
  run_for (kCycleMs);
  EXPECT_EQ (remote.of_type (UDR_DEVICE_ADDED).size (), announced + 1);
}

}  // namespace
