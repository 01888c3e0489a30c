/* Peer faults: control clients and remote ends that misbehave while a
 * well-behaved session keeps working, against one in-process service on
 * the built-in machine.
 *
 *  - 1,000 control connections at once: a third stall half-way through a
 *    message, a third send garbage, a third reset at once;
 *  - a remote end that resets while its device's setup is under way, and
 *    one that stalls half-way through a packet while its session deletes
 *    the device and goes;
 *  - a control client that goes while its "add-connection" connect and its
 *    device's setup are still pending.
 * Throughout, the good session's blocks come back and "get-usb-tree" is
 * answered; at the end every connection is gone and nothing is left open.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "service/zeq-gcommon.h"
#include "shareddevice/kux-shared-device.h"
#include "control/zeqpvq.h"
#include "tests/soak/soak-peers.h"
#include "tests/support/kux-test-service.h"
#include "tests/support/kux-test-support.h"

using namespace kux::soak;

namespace {

std::atomic<guint> incoming{ 0 };
std::atomic<guint> disconnected{ 0 };

GLogWriterOutput
count_connections (GLogLevelFlags, const GLogField *fields, gsize n_fields, gpointer)
{
  for (gsize i = 0; i < n_fields; i++)
    if (strcmp (fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
      {
        const char *message = static_cast<const char *> (fields[i].value);
        if (g_str_has_prefix (message, "Incoming connection: "))
          incoming++;
        else if (g_str_has_prefix (message, "Disconnected: "))
          disconnected++;
      }
  return G_LOG_WRITER_HANDLED;
}


GSocket *
raw_connect (guint16 port)
{
  GSocket *socket = g_socket_new (G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  g_autoptr (GSocketAddress) address = g_inet_socket_address_new (loopback, port);
  if (socket == nullptr || !g_socket_connect (socket, address, nullptr, nullptr))
    {
      g_clear_object (&socket);
      return nullptr;
    }
  return socket;
}

void
reset_and_close (GSocket *socket)
{
  const struct linger abort_on_close = { 1, 0 };
  setsockopt (g_socket_get_fd (socket), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  g_socket_close (socket, nullptr);
  g_object_unref (socket);
}

/* A session that shares a port and echoes blocks on demand. */
struct GoodSession : SharedSession {
  bool share (guint16 service_port, const Port &port) { return SharedSession::share (service_port, "good", port, "g"); }

  bool echo_and_tree ()
  {
    std::vector<uint8_t> block (200 + blocks * 37 % 2000, static_cast<uint8_t> (blocks));
    blocks++;
    if (!echo (block))
      return false;
    g_autoptr (GVariant) tree = control->request ("get-usb-tree", g_variant_new_int32 (0), "aa{sv}");
    return tree != nullptr && g_variant_n_children (tree) > 0;
  }
};

class PeerFaults : public ::testing::Test {
 protected:
  void SetUp () override
  {
    zeq_log_set_test_writer (count_connections, nullptr);
    app_ = kux::test::start_in_process_service ();
    ASSERT_NE (app_, nullptr);
    port_ = kux_application_get_bound_port (app_);
    machine_ = kux::sim::installed ();
    ASSERT_NE (machine_, nullptr);
    machine_->set_ready_after (0);
    ports_ = wait_for_shareable_ports (port_, 3);
    ASSERT_GE (ports_.size (), 3u);
    bool shared = false;
    ASSERT_TRUE (off_main ([&] { shared = good_.share (port_, ports_[0]); }));
    ASSERT_TRUE (shared);
  }

  void TearDown () override
  {
    off_main ([&] {
      good_.remote.reset ();
      good_.control.reset ();
    });
    EXPECT_TRUE (kux::test::run_until ([&] { return disconnected.load () == incoming.load (); }, 20000))
        << incoming.load () << " connections came, " << disconnected.load () << " went";
    EXPECT_TRUE (kux::test::run_until (
        [&] {
          return kux_shared_device_get_closes_in_flight () == 0 && machine_->open_handles () == 0
                 && machine_->pending_requests () == 0;
        },
        20000))
        << machine_->open_resources ();
    g_application_set_default (nullptr);
    g_clear_object (&app_);
    kux::test::run_for (50);
    zeq_log_set_test_writer (nullptr, nullptr);
  }

  bool good_still_works ()
  {
    bool ok = false;
    off_main ([&] { ok = good_.echo_and_tree (); });
    return ok;
  }

  KuxApplication *app_ = nullptr;
  guint16 port_ = 0;
  std::shared_ptr<kux::sim::Machine> machine_;
  std::vector<Port> ports_;
  GoodSession good_;
};

TEST_F (PeerFaults, AThousandMisbehavingControlClientsAtOnce)
{
  /* Each connection takes a descriptor on both ends. */
  guint clients = 1000;
  struct rlimit limit {};
  if (getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 2 * clients + 200)
    {
      limit.rlim_cur = std::min<rlim_t> (limit.rlim_max, 2 * clients + 200);
      setrlimit (RLIMIT_NOFILE, &limit);
      getrlimit (RLIMIT_NOFILE, &limit);
      clients = std::min<guint> (clients, static_cast<guint> ((limit.rlim_cur - 200) / 2));
    }
  printf ("peer faults: %u control clients at once\n", clients);

  /* Ten openers, so that the connections really come at once. */
  constexpr guint kOpeners = 10;
  std::vector<GSocket *> sockets;
  std::mutex sockets_mutex;
  std::atomic<guint> openers_done{ 0 };
  const gint64 start = g_get_monotonic_time ();
  std::vector<std::thread> openers;
  for (guint o = 0; o < kOpeners; o++)
    openers.emplace_back ([&, o] {
      const guint8 half[] = { 0x40, 0x00, 0x00, 0x00, 0x28, 0x73 }; /* 64 bytes announced, 2 sent */
      const guint8 garbage[] = { 0x08, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04 };
      for (guint i = o; i < clients; i += kOpeners)
        {
          GSocket *socket = raw_connect (port_);
          if (socket == nullptr)
            break;
          switch (i % 3)
            {
            case 0:
              g_socket_send (socket, reinterpret_cast<const char *> (half), sizeof half, nullptr, nullptr);
              break;
            case 1:
              g_socket_send (socket, reinterpret_cast<const char *> (garbage), sizeof garbage, nullptr, nullptr);
              break;
            default:
              reset_and_close (socket);
              socket = nullptr;
              break;
            }
          if (socket != nullptr)
            {
              std::lock_guard lock (sockets_mutex);
              sockets.push_back (socket);
            }
        }
      openers_done++;
    });
  const bool all_opened = kux::test::run_until ([&] { return openers_done.load () == kOpeners; }, 120000);
  for (auto &opener : openers)
    opener.join ();
  ASSERT_TRUE (all_opened) << sockets.size () << " connections open";
  printf ("peer faults: opened in %.1f s\n", (g_get_monotonic_time () - start) / 1e6);
  /* Every one still open reaches the service (one reset while it waited
   * to be accepted may never be seen); the good session is served
   * meanwhile. */
  const guint open = static_cast<guint> (sockets.size ());
  EXPECT_TRUE (kux::test::run_until ([&] { return incoming.load () >= open + 2; }, 30000))
      << incoming.load () - 2 << " of " << open << " open connections arrived";
  EXPECT_TRUE (good_still_works ());

  for (GSocket *socket : sockets)
    {
      g_socket_close (socket, nullptr);
      g_object_unref (socket);
    }
  EXPECT_TRUE (kux::test::run_until ([&] { return disconnected.load () + 1 >= incoming.load (); }, 30000))
      << incoming.load () << " connections came, " << disconnected.load () << " went";
  EXPECT_TRUE (good_still_works ());
}

TEST_F (PeerFaults, RemoteEndsThatResetOrStallAndClientsThatGoWhilePending)
{
  /* A remote end that resets while its device is being set up. */
  ASSERT_TRUE (off_main ([&] {
    Control control (port_);
    guint16 listen_port = 0;
    g_autoptr (GSocket) listener = loopback_listener (&listen_port);
    EXPECT_EQ (control.status ("add-connection", dict ({ { "session-id", g_variant_new_string ("reset") },
                                                         { "pid", g_variant_new_int32 (listen_port) } })),
               "OK");
    GSocket *remote = g_socket_accept (listener, nullptr, nullptr);
    ASSERT_NE (remote, nullptr);
    EXPECT_EQ (control.status ("add", device_dict ("reset", ports_[1])), "OK");
    reset_and_close (remote);
    /* Its control connection still answers. */
    g_autoptr (GVariant) tree = control.request ("get-usb-tree", g_variant_new_int32 (0), "aa{sv}");
    EXPECT_NE (tree, nullptr);
  }));
  EXPECT_TRUE (good_still_works ());

  /* A remote end that stalls half-way through a packet while its session
   * deletes the device and goes. */
  ASSERT_TRUE (off_main ([&] {
    Control control (port_);
    guint16 listen_port = 0;
    g_autoptr (GSocket) listener = loopback_listener (&listen_port);
    EXPECT_EQ (control.status ("add-connection", dict ({ { "session-id", g_variant_new_string ("stall") },
                                                         { "pid", g_variant_new_int32 (listen_port) } })),
               "OK");
    GSocket *accepted = g_socket_accept (listener, nullptr, nullptr);
    ASSERT_NE (accepted, nullptr);
    Remote remote (accepted);
    g_socket_set_timeout (accepted, 5);
    EXPECT_EQ (control.status ("add", device_dict ("stall", ports_[1])), "OK");
    guint32 type = 0;
    gint32 id = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE (remote.read_packet (&type, &id, &data));
    EXPECT_EQ (type, static_cast<guint32> (UDR_DEVICE_ADDED));
    std::vector<uint8_t> half = data_packet (id, std::vector<uint8_t> (500, 7));
    half.resize (half.size () / 2);
    EXPECT_TRUE (remote.write (half));
    EXPECT_EQ (control.status ("delete", device_dict ("stall", ports_[1])), "OK");
  }));
  EXPECT_TRUE (good_still_works ());

  /* A client that goes while its connect is pending (nothing accepts on
   * the port until after it has gone) and another while its setup runs. */
  ASSERT_TRUE (off_main ([&] {
    guint16 listen_port = 0;
    g_autoptr (GSocket) listener = loopback_listener (&listen_port);
    {
      Control control (port_);
      g_autoptr (GVariant) command = g_variant_ref_sink (g_variant_new (
          "(sv)", "add-connection",
          dict ({ { "session-id", g_variant_new_string ("gone") }, { "pid", g_variant_new_int32 (listen_port) } })));
      g_autoptr (GBytes) framed = pvq_message_encode (command, nullptr);
      GSocket *socket = raw_connect (port_);
      ASSERT_NE (socket, nullptr);
      g_socket_send (socket, static_cast<const char *> (g_bytes_get_data (framed, nullptr)), g_bytes_get_size (framed),
                     nullptr, nullptr);
      reset_and_close (socket);
      EXPECT_EQ (control.status ("add-connection", dict ({ { "session-id", g_variant_new_string ("gone2") },
                                                           { "pid", g_variant_new_int32 (listen_port) } })),
                 "OK");
      EXPECT_EQ (control.status ("add", device_dict ("gone2", ports_[2])), "OK");
      /* The control connection goes with the setup under way. */
    }
    GSocket *late = g_socket_accept (listener, nullptr, nullptr);
    if (late != nullptr)
      g_object_unref (late);
    GSocket *later = g_socket_accept (listener, nullptr, nullptr);
    if (later != nullptr)
      g_object_unref (later);
  }));
  EXPECT_TRUE (good_still_works ());
  EXPECT_TRUE (kux::test::run_until (
      [&] {
        return !machine_->is_shared (ports_[1].hub, static_cast<unsigned> (ports_[1].port))
               && !machine_->is_shared (ports_[2].hub, static_cast<unsigned> (ports_[2].port));
      },
      20000));
}

}  // namespace
