/* The application and its control connections, in process: the real
 * listener on a loopback port, the real main loop, the built-in machine. */
#include <gtest/gtest.h>

#include <cstring>

#include "enumeration/kux-device-info.h"
#include "platform/kux-platform.h"
#include "service/kux-application.h"
#include "control/zeqpvq.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/service/service-fixture.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

class ServiceTest : public InProcessService {
 protected:
  /* Waits for the first snapshot. */
  bool wait_for_snapshot ()
  {
    bool changed = false;
    gulong id = g_signal_connect_swapped (app_, "devices-changed", G_CALLBACK (+[] (bool *flag) { *flag = true; }),
                                          &changed);
    bool ok = run_until ([&] { return changed; }, 10000);
    g_signal_handler_disconnect (app_, id);
    return ok;
  }
};

TEST_F (ServiceTest, UnknownCommandIsAnsweredAndTheConnectionReadsOn)
{
  ControlClient client (port_);
  ASSERT_TRUE (client.connected ());
  int code = -1;
  EXPECT_EQ (client.status ("nonsense", g_variant_new_int32 (0), &code), "Unknown command");
  EXPECT_EQ (code, 1);
  EXPECT_TRUE (log_.has ("Command request: nonsense"));
  EXPECT_EQ (client.status ("also-nonsense", nullptr, &code), "Unknown command");
  EXPECT_TRUE (log_.count_containing ("Incoming connection: 127.0.0.1:") == 1);
}

TEST_F (ServiceTest, BackToBackCommandsAreAnsweredInOrder)
{
  ControlClient client (port_);
  /* Both commands go out before the service reads the first: the second
   * waits in the socket until the first reply is written. */
  ASSERT_TRUE (client.send ("get-usb-tree", nullptr));
  ASSERT_TRUE (client.send ("nonsense", nullptr));
  g_autoptr (GVariant) tree = client.read ("aa{sv}");
  ASSERT_NE (tree, nullptr);
  g_autoptr (GVariant) status = client.read ("(is)");
  ASSERT_NE (status, nullptr);
  const char *text = nullptr;
  gint32 code = 0;
  g_variant_get (status, "(i&s)", &code, &text);
  EXPECT_STREQ (text, "Unknown command");
}

TEST_F (ServiceTest, ClientGoingAwayMidMessageEndsOnlyThatConnection)
{
  ControlClient staying (port_);
  ControlClient leaving (port_);
  EXPECT_EQ (staying.status ("nonsense", nullptr), "Unknown command");
  EXPECT_EQ (leaving.status ("nonsense", nullptr), "Unknown command");

  const guint8 partial[] = { 0x40, 0x00, 0x00, 0x00, 0x01, 0x02 };
  ASSERT_TRUE (leaving.send_raw (partial, sizeof partial));
  leaving.close ();
  EXPECT_TRUE (run_until ([&] { return log_.count_containing ("Disconnected: 127.0.0.1:") == 1; }));
  EXPECT_EQ (log_.count_containing ("There was a problem parsing the data: "), 1u);

  EXPECT_EQ (staying.status ("nonsense", nullptr), "Unknown command");
}

TEST_F (ServiceTest, OversizedLengthPrefixEndsTheConnection)
{
  ControlClient client (port_);
  const guint8 header[] = { 0xFF, 0xFF, 0xFF, 0xFF };
  ASSERT_TRUE (client.send_raw (header, sizeof header));
  EXPECT_TRUE (run_until ([&] { return log_.count_containing ("There was a problem parsing the data: ") == 1; }));
  EXPECT_TRUE (run_until ([&] { return log_.count_containing ("Disconnected: ") == 1; }));
}

TEST_F (ServiceTest, SnapshotIsEmptyUntilTheFirstEnumerationCompletes)
{
  /* The enumeration's completion runs on the main loop, which has not run
   * yet: the snapshot is still empty. */
  EXPECT_EQ (kux_application_get_devices (app_), nullptr);
  ASSERT_TRUE (wait_for_snapshot ());
  GList *devices = kux_application_get_devices (app_);
  EXPECT_EQ (g_list_length (devices), 2u) << "two root hubs; VHubStub is skipped";
  /* A copy keeps its records valid after the next snapshot replaced them. */
  ASSERT_TRUE (wait_for_snapshot ());
  auto *first = static_cast<KuxDeviceInfo *> (devices->data);
  EXPECT_STREQ (first->description, "RootHub#1");
  kux_device_list_free (devices);
}

TEST_F (ServiceTest, TwoSnapshotsArePausedByTheCycle)
{
  int changes = 0;
  g_signal_connect_swapped (app_, "devices-changed", G_CALLBACK (+[] (int *count) { (*count)++; }), &changes);
  ASSERT_TRUE (run_until ([&] { return changes == 1; }, 10000));
  gint64 first = g_get_monotonic_time ();
  ASSERT_TRUE (run_until ([&] { return changes == 2; }, 10000));
  /* A second-granularity 2-second timer: GLib may align its expiry within
   * the last second, but never skips the pause. */
  EXPECT_GE (g_get_monotonic_time () - first, 1000 * 1000);
  GList *devices = kux_application_get_devices (app_);
  EXPECT_NE (devices, nullptr);
  kux_device_list_free (devices);
}

/* The built-in machine, as a client sees it once the first enumeration has
 * finished: depth-first, free ports left out but counted, the VHubStub
 * controller skipped. */
TEST_F (ServiceTest, UsbTreeOfTheBuiltInMachine)
{
  ASSERT_TRUE (wait_for_snapshot ());
  ControlClient client (port_);
  g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}");
  ASSERT_NE (tree, nullptr);

  struct Expected {
    const char *usbhub_suffix;
    const char *name;
    int port;
    bool hub;
    int count;
    int cls, sub, proto;
    int vendor;
  };
  const Expected expected[] = {
    { "\\0001", "RootHub#1", 0, true, 6, 9, 0, 0, 0 },
    { "\\0002", "Cruzer Blade", 1, false, 0, 8, 6, 80, 0x0781 },
    { "\\0003", "USB2.0 Hub", 0, true, 4, 9, 0, 0, 0 },
    { "\\0004", "Dell KB216 Wired Keyboard", 1, false, 0, 3, 1, 1, 0x413C },
    { "\\0005", "Logitech Inc.", 4, false, 0, 3, 1, 2, 0x046D },
    { "\\0007", "RootHub#2", 0, true, 2, 9, 0, 0, 0 },
    { "\\0008", "FT232R USB UART", 1, false, 0, 255, 255, 255, 0x0403 },
  };
  ASSERT_EQ (g_variant_n_children (tree), G_N_ELEMENTS (expected));
  for (gsize i = 0; i < G_N_ELEMENTS (expected); i++)
    {
      g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
      const char *usbhub = nullptr, *name = nullptr, *unique = nullptr;
      gint32 port = -1, count = -1, cls = -1, sub = -1, proto = -1, vendor = -1, product = -1;
      gboolean hub = FALSE, conn = FALSE;
      ASSERT_TRUE (g_variant_lookup (entry, "usbhub", "&s", &usbhub));
      ASSERT_TRUE (g_variant_lookup (entry, "name", "&s", &name));
      ASSERT_TRUE (g_variant_lookup (entry, "usbport", "i", &port));
      ASSERT_TRUE (g_variant_lookup (entry, "dev-hub", "b", &hub));
      ASSERT_TRUE (g_variant_lookup (entry, "dev-conn", "b", &conn));
      ASSERT_TRUE (g_variant_lookup (entry, "dev-count", "i", &count));
      ASSERT_TRUE (g_variant_lookup (entry, "uns-dev-class", "i", &cls));
      ASSERT_TRUE (g_variant_lookup (entry, "uns-dev-subclass", "i", &sub));
      ASSERT_TRUE (g_variant_lookup (entry, "uns-dev-protocol", "i", &proto));
      ASSERT_TRUE (g_variant_lookup (entry, "uns-dev-id-vendor", "i", &vendor));
      ASSERT_TRUE (g_variant_lookup (entry, "uns-dev-id-product", "i", &product));
      ASSERT_TRUE (g_variant_lookup (entry, "uns-dev-unic-id", "&s", &unique));
      g_autoptr (GVariant) param = g_variant_lookup_value (entry, "param", G_VARIANT_TYPE_STRING);
      g_autoptr (GVariant) shared = g_variant_lookup_value (entry, "dev-shared", nullptr);
      EXPECT_NE (param, nullptr);
      EXPECT_EQ (shared, nullptr);

      const Expected &e = expected[i];
      EXPECT_TRUE (g_str_has_suffix (usbhub, e.usbhub_suffix)) << i << ": " << usbhub;
      EXPECT_STREQ (name, e.name) << i;
      EXPECT_EQ (port, e.port) << i;
      EXPECT_EQ (hub != FALSE, e.hub) << i;
      EXPECT_EQ (conn != FALSE, !e.hub) << i;
      EXPECT_EQ (count, e.count) << i;
      EXPECT_EQ (cls, e.cls) << i;
      EXPECT_EQ (sub, e.sub) << i;
      EXPECT_EQ (proto, e.proto) << i;
      EXPECT_EQ (vendor, e.vendor) << i;
      EXPECT_FALSE (g_str_has_prefix (name, "Port")) << "free ports are not reported";
      if (!e.hub)
        EXPECT_TRUE (g_str_has_prefix (unique, "USB\\VID_")) << unique;
      else
        EXPECT_STREQ (unique, "");
    }
  g_autoptr (GVariant) disk = g_variant_get_child_value (tree, 1);
  const char *unique = nullptr;
  g_variant_lookup (disk, "uns-dev-unic-id", "&s", &unique);
  EXPECT_STREQ (unique, "USB\\VID_0781&PID_5567&REV_0126\\4C530001230815117453");
  /* The built-in machine shows the service as users see it: every vendor
   * is one the service knows. */
  EXPECT_EQ (log_.count_containing ("Add the vendor ID"), 0u);

  /* Each record's short location: root hub number, then ports. */
  const char *locations[] = { "1", "1-1", "1-3", "1-3.1", "1-4", "2", "2-1" };
  for (gsize i = 0; i < G_N_ELEMENTS (locations); i++)
    {
      g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
      const char *location = nullptr;
      EXPECT_TRUE (g_variant_lookup (entry, "location", "&s", &location) && g_strcmp0 (location, locations[i]) == 0)
          << i << ": " << (location != nullptr ? location : "(none)");
    }
}

/* A list entry without a record is skipped: no failed precondition, and its
 * siblings are still reported. */
TEST_F (ServiceTest, UsbTreeSkipsAnEntryWithoutARecord)
{
  ASSERT_TRUE (wait_for_snapshot ());
  ControlClient client (port_);
  g_autoptr (GVariant) before = client.request ("get-usb-tree", nullptr, "aa{sv}");
  ASSERT_NE (before, nullptr);

  /* The copy shares the children lists with the snapshot: a hole in the
   * first root hub's list is what the next report walks. */
  GList *devices = kux_application_get_devices (app_);
  ASSERT_NE (devices, nullptr);
  auto *root = static_cast<KuxDeviceInfo *> (devices->data);
  ASSERT_NE (root->children, nullptr);
  root->children = g_list_insert (root->children, nullptr, 1);

  size_t criticals = 0;
  {
    CriticalsAllowed allowed;
    g_autoptr (GVariant) after = client.request ("get-usb-tree", nullptr, "aa{sv}");
    root->children = g_list_remove (root->children, nullptr);
    ASSERT_NE (after, nullptr);
    EXPECT_EQ (g_variant_n_children (after), g_variant_n_children (before));
    for (const LogRecord &record : log_.records ())
      criticals += (record.level & G_LOG_LEVEL_CRITICAL) != 0;
  }
  kux_device_list_free (devices);
  EXPECT_EQ (criticals, 0u);
}

/* The stop begins while the first enumeration runs: the stop waits for it,
 * and its completion arms no further enumeration. */
TEST (ServiceStop, NoEnumerationStartsOnceTheStopHasBegun)
{
  LogCapture log;
  g_autoptr (KuxApplication) app = kux_application_new ();
  g_application_set_flags (G_APPLICATION (app), G_APPLICATION_NON_UNIQUE);
  g_object_set (app, "control-port", 0u, nullptr);
  int changes = 0;
  g_signal_connect_swapped (app, "devices-changed", G_CALLBACK (+[] (int *count) { (*count)++; }), &changes);
  /* Quit from start-up: the main loop ends at once and the stop runs with
   * the first enumeration still in flight. */
  g_signal_connect (app, "startup", G_CALLBACK (+[] (GApplication *a) { g_application_quit (a); }), nullptr);
  EXPECT_EQ (g_application_run (G_APPLICATION (app), 0, nullptr), 0);
  EXPECT_EQ (changes, 1) << "the stop waits for the running enumeration";
  /* Longer than the pause between two enumerations. */
  run_for (3500);
  EXPECT_EQ (changes, 1);
}

}  // namespace
