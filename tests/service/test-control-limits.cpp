/* The control port's bounds, in process: the real listener on a loopback
 * port, the real main loop, the built-in machine, with small bounds so that
 * a few connections reach them. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/zeqpvq.h"
#include "platform/kux-platform.h"
#include "service/kux-application.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {


bool
raw_send (int fd, const char *name, GVariant *value)
{
  g_autoptr (GVariant) message = g_variant_ref_sink (g_variant_new ("(sv)", name, value));
  g_autoptr (GBytes) frame = pvq_message_encode (message, nullptr);
  gsize size = 0;
  const void *data = g_bytes_get_data (frame, &size);
  return send (fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t> (size);
}

/* Sends a command on a plain socket and waits, iterating the main loop,
 * for its whole reply. */
GVariant *
raw_request (int fd, const char *name, GVariant *value, const char *reply_type)
{
  if (!raw_send (fd, name, value))
    return nullptr;
  std::vector<guint8> got;
  GBytes *body = nullptr;
  run_until (
      [&] {
        guint8 chunk[4096];
        ssize_t n = recv (fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
          got.insert (got.end (), chunk, chunk + n);
        gsize consumed = 0;
        body = pvq_message_split (got.data (), got.size (), &consumed, nullptr);
        return body != nullptr;
      },
      5000);
  if (body == nullptr)
    return nullptr;
  GVariant *reply = pvq_message_body_decode (reply_type, body, nullptr);
  g_bytes_unref (body);
  return reply;
}

class ControlLimits : public ::testing::Test {
 protected:
  void TearDown () override
  {
    if (app_ == nullptr)
      return;
    g_application_set_default (nullptr);
    g_clear_object (&app_);
    run_for (200);
    kux_platform_stop ();
  }

  /* Starts the service with @bounds (property names and values). */
  void start (guint max_connections, guint timeout, guint64 budget)
  {
    app_ = kux_application_new ();
    g_application_set_flags (G_APPLICATION (app_), G_APPLICATION_NON_UNIQUE);
    g_object_set (app_, "control-port", 0u, "max-control-connections", max_connections, "command-timeout", timeout,
                  "command-budget", budget, nullptr);
    g_application_set_default (G_APPLICATION (app_));
    ASSERT_TRUE (g_application_register (G_APPLICATION (app_), nullptr, nullptr));
    port_ = kux_application_get_bound_port (app_);
  }

  /* Whether the service has closed @client's connection (it reads the end
   * of the stream), iterating the main loop meanwhile. */
  static bool closed_by_service (ControlClient &client, guint timeout_ms)
  {
    GSocket *socket = g_socket_connection_get_socket (client.connection ());
    return run_until (
        [&] {
          char byte;
          g_autoptr (GError) error = nullptr;
          return g_socket_receive_with_blocking (socket, &byte, 1, FALSE, nullptr, &error) == 0;
        },
        timeout_ms);
  }

  LogCapture log_;
  KuxApplication *app_ = nullptr;
  guint16 port_ = 0;
};

/* Past the limit a connection is closed at once without a reply, and a
 * run of such refusals is one log record; a freed place takes the next. */
TEST_F (ControlLimits, ConnectionsPastTheLimitAreRefusedAtOnce)
{
  start (3, 30, KUX_DEFAULT_COMMAND_BUDGET);
  std::vector<std::unique_ptr<ControlClient>> admitted;
  for (int i = 0; i < 3; i++)
    {
      admitted.push_back (std::make_unique<ControlClient> (port_));
      g_autoptr (GVariant) tree = admitted.back ()->request ("get-usb-tree", nullptr, "aa{sv}");
      ASSERT_NE (tree, nullptr);
    }
  std::vector<std::unique_ptr<ControlClient>> refused;
  for (int i = 0; i < 20; i++)
    {
      refused.push_back (std::make_unique<ControlClient> (port_));
      ASSERT_TRUE (refused.back ()->connected ());
      EXPECT_TRUE (closed_by_service (*refused.back (), 5000)) << "connection " << i;
    }
  EXPECT_EQ (log_.count_containing ("Refused a control connection from 127.0.0.1:"), 1u);
  EXPECT_EQ (log_.count_containing ("3 control connections are open or being checked, the most that "
                                    "--max-control-connections allows"),
             1u);
  /* The admitted ones still work; one leaves and its place is taken. */
  g_autoptr (GVariant) again = admitted[0]->request ("get-usb-tree", nullptr, "aa{sv}");
  EXPECT_NE (again, nullptr);
  admitted[2]->close ();
  ASSERT_TRUE (run_until ([&] { return log_.count_containing ("Disconnected: 127.0.0.1:") == 1; }));
  ControlClient next (port_);
  g_autoptr (GVariant) tree = next.request ("get-usb-tree", nullptr, "aa{sv}");
  EXPECT_NE (tree, nullptr);
}

/* A frame that has begun must be complete within the time-out; a
 * connection idle between commands is left alone, however long. */
TEST_F (ControlLimits, AnUnfinishedCommandTimesOutAnIdleConnectionDoesNot)
{
  start (KUX_DEFAULT_MAX_CONTROL_CONNECTIONS, 1, KUX_DEFAULT_COMMAND_BUDGET);
  ControlClient idle (port_);
  g_autoptr (GVariant) first = idle.request ("get-usb-tree", nullptr, "aa{sv}");
  ASSERT_NE (first, nullptr);
  struct Case {
    const char *name;
    std::vector<guint8> bytes;
  };
  const Case cases[] = {
    { "half a header", { 0x10, 0x00 } },
    { "a header and part of the body", { 0x10, 0x00, 0x00, 0x00, 'g', 'e', 't' } },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      log_.clear ();
      ControlClient stalled (port_);
      ASSERT_TRUE (stalled.send_raw (c.bytes.data (), c.bytes.size ()));
      EXPECT_TRUE (closed_by_service (stalled, 5000));
      EXPECT_EQ (log_.count_containing ("a command was not complete 1 s after it began"), 1u);
    }
  /* Well past the time-out, the idle one is still served. */
  g_autoptr (GVariant) later = idle.request ("get-usb-tree", nullptr, "aa{sv}");
  EXPECT_NE (later, nullptr);
}

/* Incomplete frames of every connection share one budget: the connection
 * whose frame would pass it is closed, the others complete theirs, and
 * what a closed one held is free again. */
TEST_F (ControlLimits, IncompleteCommandsShareOneBudget)
{
  constexpr gsize kBudget = 1024 * 1024;
  start (KUX_DEFAULT_MAX_CONTROL_CONNECTIONS, 30, kBudget);
  /* ("get-usb-tree", <'xxx...'>): a whole command of about 600 KiB; its
   * value is not looked at. */
  std::string padding (700 * 1024, 'x');
  g_autoptr (GVariant)
      command = g_variant_ref_sink (g_variant_new ("(sv)", "get-usb-tree", g_variant_new_string (padding.c_str ())));
  g_autoptr (GBytes) frame = pvq_message_encode (command, nullptr);
  gsize size = 0;
  auto *data = static_cast<const guint8 *> (g_bytes_get_data (frame, &size));
  const gsize part = 400 * 1024;

  ControlClient first (port_), second (port_);
  ASSERT_TRUE (first.send_raw (data, part));
  ASSERT_TRUE (second.send_raw (data, part));
  run_for (300);
  /* 800 KiB held: the rest of the first frame would need 1.1 MiB in all. */
  ASSERT_TRUE (first.send_raw (data + part, size - part));
  EXPECT_TRUE (closed_by_service (first, 5000));
  EXPECT_EQ (log_.count_containing ("its command would take the memory held for incomplete commands past 1048576 "
                                    "bytes (--command-budget)"),
             1u);
  /* The second completes within what the first no longer holds. */
  ASSERT_TRUE (second.send_raw (data + part, size - part));
  g_autoptr (GVariant) tree = second.read ("aa{sv}");
  EXPECT_NE (tree, nullptr);
}

/* A "watch-usb-tree" that waits costs the service little memory: a few
 * hundred of them, each on a connection of its own. */
TEST_F (ControlLimits, AWaitingWatchIsSmall)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP () << "AddressSanitizer's allocator has no mallinfo2";
#endif
  constexpr int kWatchers = 200;
  start (kWatchers + 10, 30, KUX_DEFAULT_COMMAND_BUDGET);
  /* A watch without "since" answers at once with the generation; one
   * "since" that generation waits for the next change. */
  auto watch = [] (std::optional<guint64> since) {
    GVariantBuilder builder;
    g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
    if (since)
      g_variant_builder_add (&builder, "{sv}", "since", g_variant_new_uint64 (*since));
    g_variant_builder_add (&builder, "{sv}", "timeout-ms", g_variant_new_uint32 (60000));
    return g_variant_builder_end (&builder);
  };
  /* Plain sockets on the client side, so that only the service's memory
   * is counted. */
  std::vector<int> clients;
  auto start_waiting = [&] {
    int fd = kux::test::connect_loopback_fd (port_);
    if (fd < 0)
      return false;
    clients.push_back (fd);
    g_autoptr (GVariant) now = raw_request (fd, "watch-usb-tree", watch (std::nullopt), "(taa{sv})");
    if (now == nullptr)
      return false;
    guint64 generation = 0;
    g_variant_get_child (now, 0, "t", &generation);
    return raw_send (fd, "watch-usb-tree", watch (generation));
  };
  ASSERT_TRUE (start_waiting ());
  run_for (200);
  const size_t before = mallinfo2 ().uordblks;
  for (int i = 1; i <= kWatchers; i++)
    ASSERT_TRUE (start_waiting ()) << i;
  run_for (500);
  const size_t after = mallinfo2 ().uordblks;
  const double each = (static_cast<double> (after) - static_cast<double> (before)) / kWatchers;
  printf ("a waiting watch: %.0f bytes\n", each);
  EXPECT_LT (each, 8 * 1024);
  for (int fd : clients)
    close (fd);
}

}  // namespace
