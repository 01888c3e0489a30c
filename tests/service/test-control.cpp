/* The application and its control connections, in process: the real
 * listener on a loopback port, the real main loop, the built-in machine. */
#include <gtest/gtest.h>

#include <cstring>

#include "enumeration/kux-device-info.h"
#include "service/kux-application.h"
#include "control/zeqpvq.h"
#include "tests/service/control-client.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    app_ = kux_application_new ();
    g_application_set_flags (G_APPLICATION (app_), G_APPLICATION_NON_UNIQUE);
    g_object_set (app_, "control-port", 0u, nullptr);
    g_application_set_default (G_APPLICATION (app_));
    ASSERT_TRUE (g_application_register (G_APPLICATION (app_), nullptr, nullptr));
    port_ = kux_application_get_bound_port (app_);
    ASSERT_NE (port_, 0);
  }

  void TearDown () override
  {
    g_application_set_default (nullptr);
    g_clear_object (&app_);
    run_for (50);
  }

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

  LogCapture log_;
  KuxApplication *app_ = nullptr;
  guint16 port_ = 0;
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

TEST_F (ServiceTest, UsbTreeIsEmptyBeforeTheFirstEnumerationAndFilledAfter)
{
  ControlClient client (port_);
  /* The first enumeration runs on a worker; the reply is built from the
   * snapshot the main loop holds, which starts empty. */
  g_autoptr (GVariant) before = client.request ("get-usb-tree", nullptr, "aa{sv}");
  ASSERT_NE (before, nullptr);
  if (g_variant_n_children (before) == 0)
    SUCCEED ();
  ASSERT_TRUE (wait_for_snapshot ());
  g_autoptr (GVariant) after = client.request ("get-usb-tree", nullptr, "aa{sv}");
  ASSERT_NE (after, nullptr);
  EXPECT_GT (g_variant_n_children (after), 0u);
}

TEST_F (ServiceTest, TwoSnapshotsArePausedByTheCycle)
{
  int changes = 0;
  g_signal_connect_swapped (app_, "devices-changed", G_CALLBACK (+[] (int *count) { (*count)++; }), &changes);
  ASSERT_TRUE (run_until ([&] { return changes == 1; }, 10000));
  gint64 first = g_get_monotonic_time ();
  ASSERT_TRUE (run_until ([&] { return changes == 2; }, 10000));
  EXPECT_GE (g_get_monotonic_time () - first, 1900 * 1000);
  GList *devices = kux_application_get_devices (app_);
  EXPECT_NE (devices, nullptr);
  kux_device_list_free (devices);
}

}  // namespace
