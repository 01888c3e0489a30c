/* "watch-usb-tree": the real service in process on the built-in machine,
 * control clients on loopback sockets, the machine changed while it runs. */
#include <gtest/gtest.h>

#include <optional>

#include "enumeration/kux-device-info.h"
#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-remote-end.h"
#include "tests/service/service-fixture.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

// The tests send "watch-usb-tree" requests and check both parts of the (taa{sv}) reply, the
// generation number at index 0 and the device tree at index 1. A request whose "since" equals the
// current generation is held until something in the report changes or its time-out passes; one
// with another "since", or none, is answered at once. SetUp first waits for a filled snapshot, so
// the tests start from a known tree. They then change the machine, a sharing or the client
// connection while a request is held.
constexpr const char *kRootHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";

class WatchTest : public InProcessService {
 protected:
  /* Waits until the snapshot holds the built-in machine. */
  void SetUp () override
  {
    InProcessService::SetUp ();
    // The base SetUp has to come first, since app_ is polled here. A fatal failure in SetUp makes
    // gtest skip the test body, so no test runs against an empty snapshot.
    ASSERT_TRUE (run_until (
        [&] {
          GList *devices = kux_application_get_devices (app_);
          bool ready = devices != nullptr;
          kux_device_list_free (devices);
          return ready;
        },
        10000));
  }

  // A key is left out when its argument is std::nullopt, so watch_args (std::nullopt) gives an
  // empty dictionary rather than null, and watch_args (1, 400) carries both keys. The returned
  // variant is floating.
  static GVariant *watch_args (std::optional<guint64> since, std::optional<guint32> timeout_ms = std::nullopt)
  {
    GVariantBuilder builder;
    g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
    // This asks whether a value was given, not whether it is nonzero: a "since" of 0 would still
    // be sent.
    if (since)
      g_variant_builder_add (&builder, "{sv}", "since", g_variant_new_uint64 (*since));
    if (timeout_ms)
      g_variant_builder_add (&builder, "{sv}", "timeout-ms", g_variant_new_uint32 (*timeout_ms));
    return g_variant_builder_end (&builder);
  }

  static guint64 generation_of (GVariant *reply)
  {
    guint64 generation = 0;
    g_variant_get_child (reply, 0, "t", &generation);
    return generation;
  }

  static bool tree_has_vendor (GVariant *reply, gint32 vendor_id)
  {
    g_autoptr (GVariant) tree = g_variant_get_child_value (reply, 1);
    for (gsize i = 0; i < g_variant_n_children (tree); i++)
      {
        g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
        gint32 vendor = -1;
        // The lookup leaves vendor at -1 when the key is missing or has another type, so such an
        // entry matches no real vendor id.
        if (g_variant_lookup (entry, "uns-dev-id-vendor", "i", &vendor) && vendor == vendor_id)
          return true;
      }
    return false;
  }
};

TEST_F (WatchTest, AnswersAtOnceUnlessSinceIsTheCurrentGeneration)
{
  ControlClient client (port_);
  g_autoptr (GVariant) first = client.request ("watch-usb-tree", watch_args (std::nullopt), "(taa{sv})");
  ASSERT_NE (first, nullptr);
  EXPECT_EQ (generation_of (first), 1u);
  /* The same tree as "get-usb-tree" gives this connection. */
  g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}");
  g_autoptr (GVariant) watched = g_variant_get_child_value (first, 1);
  EXPECT_TRUE (g_variant_equal (tree, watched));

  /* Another generation, or a value that is no dictionary: at once. */
  g_autoptr (GVariant) other = client.request ("watch-usb-tree", watch_args (7), "(taa{sv})", 1000);
  ASSERT_NE (other, nullptr);
  EXPECT_EQ (generation_of (other), 1u);
  g_autoptr (GVariant) plain = client.request ("watch-usb-tree", g_variant_new_int32 (3), "(taa{sv})", 1000);
  ASSERT_NE (plain, nullptr);

  /* The current one, with nothing changing: the time-out, same generation. */
  const gint64 start = g_get_monotonic_time ();
  g_autoptr (GVariant) same = client.request ("watch-usb-tree", watch_args (1, 400), "(taa{sv})", 5000);
  ASSERT_NE (same, nullptr);
  // The monotonic clock counts microseconds, so the bound is 350 ms, a little under the 400 ms
  // asked for. It shows that the request was held and not answered at once.
  EXPECT_GE (g_get_monotonic_time () - start, 350 * 1000);
  EXPECT_EQ (generation_of (same), 1u);
  /* Snapshots that repeat the machine change nothing. */
  g_autoptr (GVariant) repeated = client.request ("watch-usb-tree", watch_args (1, 4500), "(taa{sv})", 8000);
  ASSERT_NE (repeated, nullptr);
  // If the generation advanced with every snapshot instead of every change, a snapshot during this
  // wait would end it with a number above 1.
  EXPECT_EQ (generation_of (repeated), 1u);
}

TEST_F (WatchTest, APlugWakesEveryWaiterWithTheNewDeviceAndLaterCommandsWait)
{
  ControlClient first (port_);
  ControlClient second (port_);
  g_autoptr (GVariant) now = first.request ("watch-usb-tree", watch_args (std::nullopt), "(taa{sv})");
  ASSERT_NE (now, nullptr);
  const guint64 generation = generation_of (now);
  // The vendor must be absent beforehand, or finding it later would not prove that the plug was
  // reported.
  ASSERT_FALSE (tree_has_vendor (now, 0x1234));

  ASSERT_TRUE (first.send ("watch-usb-tree", watch_args (generation)));
  /* Read only after the watch has been answered. */
  ASSERT_TRUE (first.send ("nonsense", nullptr));
  // Both watches are now outstanding on separate connections, because send does not wait for an
  // answer.
  ASSERT_TRUE (second.send ("watch-usb-tree", watch_args (1)));
  // Gives the service time to take up both watches before the plug. A watch read after the
  // generation had moved on would be answered at once, and nothing would have been woken.
  run_for (300);
  const gint64 plugged = g_get_monotonic_time ();
  ASSERT_TRUE (machine_->plug (
      kRootHub, 2, kux::sim::make_device (0x1234, 0x5678, kux::sim::usb_driver_key (42), std::string ("Replugged"))));

  // The replies are read in the order expected on the wire, tree first and then the (is) status of
  // "nonsense". Had the later command overtaken the watch, its status would arrive here instead.
  g_autoptr (GVariant) woken = first.read ("(taa{sv})", 6000);
  ASSERT_NE (woken, nullptr);
  /* One snapshot cycle: the pause and an enumeration, with room for a slow machine. */
  EXPECT_LT (g_get_monotonic_time () - plugged, 5 * G_USEC_PER_SEC);
  EXPECT_EQ (generation_of (woken), generation + 1);
  EXPECT_TRUE (tree_has_vendor (woken, 0x1234));
  g_autoptr (GVariant) status = first.read ("(is)", 2000);
  ASSERT_NE (status, nullptr);

  g_autoptr (GVariant) also = second.read ("(taa{sv})", 6000);
  ASSERT_NE (also, nullptr);
  // This client sent a "since" of 1 and gets 2: one plug moves the generation by one step for both
  // waiters.
  EXPECT_EQ (generation_of (also), 2u);
  EXPECT_TRUE (tree_has_vendor (also, 0x1234));
}

/* The state of this connection's own sharing is part of its report: the
 * setup ending wakes the watch without waiting for a snapshot. */
TEST_F (WatchTest, ASharingOfThisConnectionChangingWakesItsWatch)
{
  ControlClient client (port_);
  RemoteEnd remote;
  ASSERT_EQ (client.status ("add-connection", connection_args ("w", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());
  ASSERT_EQ (client.status ("add", port_args ("w", kRootHub, 4)), "OK");
  g_autoptr (GVariant) now = client.request ("watch-usb-tree", watch_args (std::nullopt), "(taa{sv})");
  ASSERT_NE (now, nullptr);
  // Returns the "status" of port 4 on the root hub, -1 when the entry has none, and -2 when no
  // entry matches, so a failed expectation tells the two cases apart.
  auto status_of_port_4 = [] (GVariant *reply) {
    g_autoptr (GVariant) tree = g_variant_get_child_value (reply, 1);
    for (gsize i = 0; i < g_variant_n_children (tree); i++)
      {
        g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
        const char *param = nullptr;
        gint32 port = 0, status = -1;
        if (g_variant_lookup (entry, "param", "&s", &param) && g_strcmp0 (param, kRootHub) == 0
            && g_variant_lookup (entry, "usbport", "i", &port) && port == 4)
          return g_variant_lookup (entry, "status", "i", &status) ? status : -1;
      }
    return -2;
  };
  // The setup must still be running here. Had it already ended, the watch below would have no
  // status change from 0 to 1 to wait for.
  ASSERT_EQ (status_of_port_4 (now), 0);

  const gint64 start = g_get_monotonic_time ();
  g_autoptr (GVariant) changed = client.request ("watch-usb-tree", watch_args (generation_of (now)), "(taa{sv})");
  ASSERT_NE (changed, nullptr);
  EXPECT_EQ (generation_of (changed), generation_of (now) + 1);
  EXPECT_EQ (status_of_port_4 (changed), 1);
  EXPECT_LT (g_get_monotonic_time () - start, 3 * G_USEC_PER_SEC) << "woken by the change, not the time-out";
}

TEST_F (WatchTest, AClientLeavingWhileItWaitsIsDroppedWithoutAReply)
{
  // Held by pointer so that reset can close the connection in the middle of the test.
  auto client = std::make_unique<ControlClient> (port_);
  g_autoptr (GVariant) now = client->request ("watch-usb-tree", watch_args (std::nullopt), "(taa{sv})");
  ASSERT_NE (now, nullptr);
  ASSERT_TRUE (client->send ("watch-usb-tree", watch_args (generation_of (now))));
  // Lets the service start holding the watch before the client leaves, so that the departure
  // happens during the wait.
  run_for (200);
  client.reset ();
  EXPECT_TRUE (log_.wait_for ("The control client went away during watch-usb-tree"));
  EXPECT_TRUE (run_until ([&] { return log_.count_containing ("Disconnected: 127.0.0.1:") == 1; }));
  EXPECT_EQ (kux_application_get_control_connections (app_), nullptr);
  // Zero write problems show that no reply was tried and failed on the closed connection.
  EXPECT_EQ (log_.count_containing ("There was a problem writing a control command"), 0u);
}

}  // namespace
