/* "add-connection", "add" and "delete" end to end: the real service in
 * process on the built-in machine (echo filter driver), a remote end on a
 * loopback socket, and a control client. */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <tuple>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/kux-platform.h"
#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-remote-end.h"
#include "tests/service/service-fixture.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

constexpr const char *kRootHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";

/* The options of this process's socket connected to 127.0.0.1:@peer_port,
 * all -1 when there is none. */
struct SocketOptions {
  int keepalive = -1, nodelay = -1, idle = -1, interval = -1, probes = -1, user_timeout_ms = -1;
  auto tie () const { return std::tie (keepalive, nodelay, idle, interval, probes, user_timeout_ms); }
  bool operator== (const SocketOptions &other) const { return tie () == other.tie (); }
};

std::ostream &
operator<< (std::ostream &out, const SocketOptions &o)
{
  return out << "{keepalive " << o.keepalive << ", nodelay " << o.nodelay << ", idle " << o.idle << ", interval "
             << o.interval << ", probes " << o.probes << ", user timeout " << o.user_timeout_ms << " ms}";
}

SocketOptions
socket_options_towards (guint16 peer_port)
{
  DIR *dir = opendir ("/proc/self/fd");
  if (dir == nullptr)
    return {};
  SocketOptions result;
  while (struct dirent *entry = readdir (dir))
    {
      int fd = atoi (entry->d_name);
      struct sockaddr_in peer = {};
      socklen_t size = sizeof peer;
      if (fd <= 2 || getpeername (fd, reinterpret_cast<struct sockaddr *> (&peer), &size) != 0
          || peer.sin_family != AF_INET || ntohs (peer.sin_port) != peer_port)
        continue;
      auto get = [fd] (int level, int option) {
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt (fd, level, option, &value, &length);
        return value;
      };
      result = { get (SOL_SOCKET, SO_KEEPALIVE) != 0, get (IPPROTO_TCP, TCP_NODELAY) != 0,
                 get (IPPROTO_TCP, TCP_KEEPIDLE),     get (IPPROTO_TCP, TCP_KEEPINTVL),
                 get (IPPROTO_TCP, TCP_KEEPCNT),      get (IPPROTO_TCP, TCP_USER_TIMEOUT) };
    }
  closedir (dir);
  return result;
}

class SharingTest : public InProcessService {
 protected:
  /* The tree entry of the device on @port of the first root hub. */
  GVariant *tree_entry (ControlClient &client, int port)
  {
    g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}");
    if (tree == nullptr)
      return nullptr;
    for (gsize i = 0; i < g_variant_n_children (tree); i++)
      {
        GVariant *entry = g_variant_get_child_value (tree, i);
        const char *param = nullptr;
        gint32 usbport = -1;
        if (g_variant_lookup (entry, "param", "&s", &param) && g_strcmp0 (param, kRootHub) == 0
            && g_variant_lookup (entry, "usbport", "i", &usbport) && usbport == port)
          return entry;
        g_variant_unref (entry);
      }
    return nullptr;
  }
};

TEST_F (SharingTest, AddConnectionReachesServerAndPipeAndReportsRefusals)
{
  ControlClient client (port_);
  RemoteEnd server;
  EXPECT_EQ (client.status ("add-connection", connection_args ("s1", server.port ())), "OK");
  EXPECT_TRUE (server.accept ());
  EXPECT_EQ (log_.count_containing ("Connected to server: 127.0.0.1:"), 1u);

  RemoteEnd pipe;
  EXPECT_EQ (client.status ("add-connection", dict ({ { "session-id", g_variant_new_string ("s2") },
                                                      { "pid", g_variant_new_int32 (pipe.port ()) } })),
             "OK");
  EXPECT_TRUE (pipe.accept ());
  EXPECT_EQ (log_.count_containing ("Connected to the pipe for pid: "), 1u);

  /* Both routes notice a dead remote end within 45 s: probes after 10 s
   * idle, 4 of them 5 s apart; the bound on unacknowledged data waits until
   * the remote end falls silent.  No delay on a server receiver only. */
  EXPECT_EQ (socket_options_towards (server.port ()), (SocketOptions{ 1, 1, 10, 5, 4, 0 }));
  EXPECT_EQ (socket_options_towards (pipe.port ()), (SocketOptions{ 1, 0, 10, 5, 4, 0 }));

  guint16 refused = unused_loopback_port ();
  EXPECT_EQ (client.status ("add-connection", connection_args ("s3", refused)), "Failed to connect to the server");
  EXPECT_EQ (client.status ("add-connection", dict ({ { "session-id", g_variant_new_string ("s4") },
                                                      { "pid", g_variant_new_int32 (refused) } })),
             "Failed to connect to the pipe");
  /* Neither key: port 0 of 127.0.0.1. */
  EXPECT_EQ (client.status ("add-connection", dict ({})), "Failed to connect to the pipe");
  /* Non-ASCII names with a character no host name holds: GLib cannot turn
   * them into ASCII, and its proxy lookup would warn about the URI it makes
   * of one. */
  for (const char *target : { "h\xc3\xa9 st:7000", "\xc3\xa9\x1b", "\xc3\xa9\tx" })
    {
      SCOPED_TRACE (target);
      EXPECT_EQ (client.status ("add-connection", dict ({ { "session-id", g_variant_new_string ("s5") },
                                                          { "direct-connection", g_variant_new_string (target) } })),
                 "Failed to connect to the server");
    }
  for (const LogRecord &record : log_.records ())
    EXPECT_FALSE (record.domain != "ZEQ" && (record.level & G_LOG_LEVEL_WARNING) != 0)
        << "[" << record.domain << "] " << record.message;

  /* The remote end goes away: its receiver is dropped. */
  server.close ();
  EXPECT_TRUE (log_.wait_for ("Receiver disconnected for session id: s1"));
  int code = -1;
  EXPECT_EQ (client.status ("add", port_args ("s1", kRootHub, 1), &code), "Failed to find receiver for session id");
  EXPECT_EQ (code, 1);
}

TEST_F (SharingTest, RemoteEndAnnouncingAHugePayloadIsDroppedAndTheServiceGoesOn)
{
  ControlClient client (port_);
  RemoteEnd server;
  ASSERT_EQ (client.status ("add-connection", connection_args ("big", server.port ())), "OK");
  ASSERT_TRUE (server.accept ());
  /* A header announcing 4 GiB - 1 of payload. */
  ASSERT_TRUE (server.send_raw ({ 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x88, 0x88, 0, 0 }));
  EXPECT_TRUE (log_.wait_for ("The receiver packet is too large: 4294967295 bytes"));
  EXPECT_TRUE (log_.wait_for ("Receiver disconnected for session id: big"));
  g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}");
  EXPECT_NE (tree, nullptr);
}

TEST_F (SharingTest, ShareConnectRelayAndDelete)
{
  ControlClient client (port_);
  ControlClient other (port_);
  RemoteEnd remote;
  ASSERT_EQ (client.status ("add-connection", connection_args ("abc", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());

  ASSERT_EQ (client.status ("add", port_args ("abc", kRootHub, 1)), "OK");
  /* A duplicate is answered OK and attaches nothing. */
  EXPECT_EQ (client.status ("add", port_args ("abc", kRootHub, 1)), "OK");
  EXPECT_TRUE (log_.wait_for ("The device is already added"));

  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_ADDED));
  UdrPacket added = remote.of_type (UDR_DEVICE_ADDED).at (0);
  int32_t id = added.device_id;
  EXPECT_GT (id, 0);
  std::string status = added.text ();
  EXPECT_NE (status.find ("USBHUB=" + std::string (kRootHub) + ",ID=" + std::to_string (id)
                          + ",USBPORT=Port1,NICK=,SHARED_WITH=(null),STATUS=1,SESSION_ID=abc"),
             std::string::npos)
      << status;
  EXPECT_NE (status.find (",NAME="), std::string::npos) << status;
  EXPECT_EQ (added.length, status.size () + 9);
  EXPECT_TRUE (machine_->is_shared (kRootHub, 1));

  /* The tree shows the sharing on this connection only. */
  g_autoptr (GVariant) mine = tree_entry (client, 1);
  ASSERT_NE (mine, nullptr);
  gboolean shared = FALSE;
  gint32 state = -1, shared_id = -1;
  EXPECT_TRUE (g_variant_lookup (mine, "dev-shared", "b", &shared) && shared);
  EXPECT_TRUE (g_variant_lookup (mine, "status", "i", &state));
  EXPECT_EQ (state, 1);
  EXPECT_TRUE (g_variant_lookup (mine, "id", "i", &shared_id));
  EXPECT_EQ (shared_id, id);
  g_autoptr (GVariant) theirs = tree_entry (other, 1);
  ASSERT_NE (theirs, nullptr);
  EXPECT_FALSE (g_variant_lookup (theirs, "dev-shared", "b", &shared));

  /* Connect: established with the session id, then an error answer. */
  ASSERT_TRUE (remote.send_connect_request (id, "desk-7"));
  ASSERT_TRUE (remote.wait_for (UDR_CONNECT_ESTABLISHED_ANSWER, id));
  UdrPacket established = remote.of_type (UDR_CONNECT_ESTABLISHED_ANSWER).at (0);
  EXPECT_EQ (established.length, 12u);
  EXPECT_EQ (established.text (), "abc");
  ASSERT_TRUE (remote.send_connect_request (id, "desk-8"));
  ASSERT_TRUE (remote.wait_for (UDR_CONNECT_ERROR_ANSWER, id));
  EXPECT_EQ (remote.of_type (UDR_CONNECT_ERROR_ANSWER).at (0).length, 8u);

  /* A block to the device comes back through the echo driver, behind the
   * read buffer's two leading words. */
  std::vector<uint8_t> block (300);
  for (size_t i = 0; i < block.size (); i++)
    block[i] = static_cast<uint8_t> (i * 7);
  ASSERT_TRUE (remote.send_data (id, block));
  ASSERT_TRUE (run_until ([&] {
    for (const auto &p : remote.of_type (UDR_DATA_PACKET))
      if (p.data_length () == block.size () + 8)
        return true;
    return false;
  }));
  for (const auto &p : remote.of_type (UDR_DATA_PACKET))
    if (p.data_length () == block.size () + 8)
      {
        std::vector<uint8_t> data = p.data ();
        EXPECT_EQ (std::vector<uint8_t> (data.begin () + 8, data.end ()), block);
        EXPECT_EQ (p.device_id, id);
      }

  /* Delete: removed packet with the connected state and the remote name,
   * then a second delete while the close runs, then one after it.  Without
   * the driver's own restart the close stops and starts the device node,
   * which takes its pauses: long enough to ask again meanwhile. */
  machine_->set_restart (false);
  EXPECT_EQ (client.status ("delete", port_args ("abc", kRootHub, 1)), "OK");
  EXPECT_EQ (client.status ("delete", port_args ("abc", kRootHub, 1)), "OK");
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_REMOVED, id));
  auto removed = remote.of_type (UDR_DEVICE_REMOVED);
  EXPECT_EQ (removed.size (), 1u);
  EXPECT_NE (removed.at (0).text ().find ("SHARED_WITH=desk-7,STATUS=2,SESSION_ID=abc"), std::string::npos)
      << removed.at (0).text ();
  ASSERT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 1); }, 10000));
  ASSERT_TRUE (run_until (
      [&] { return client.status ("delete", port_args ("abc", kRootHub, 1)) == "Failed to remove the device"; },
      10000));
  EXPECT_TRUE (run_until ([&] { return machine_->open_handles () == 0; }, 5000)) << machine_->open_resources ();
}

TEST_F (SharingTest, AnUnpluggedDeviceIsRemovedAndItsCloseEndsPromptly)
{
  ControlClient client (port_);
  RemoteEnd remote;
  ASSERT_EQ (client.status ("add-connection", connection_args ("unplug", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());
  ASSERT_EQ (client.status ("add", port_args ("unplug", kRootHub, 1)), "OK");
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_ADDED));
  const int32_t id = remote.of_type (UDR_DEVICE_ADDED).at (0).device_id;
  ASSERT_TRUE (remote.send_connect_request (id, "desk"));
  ASSERT_TRUE (remote.wait_for (UDR_CONNECT_ESTABLISHED_ANSWER, id));
  ASSERT_TRUE (remote.send_data (id, std::vector<uint8_t> (100, 1)));
  ASSERT_TRUE (run_until ([&] { return !remote.of_type (UDR_DATA_PACKET).empty (); }));

  /* Without the driver's own restart, and with every request pending. */
  machine_->set_restart (false);
  machine_->set_pending_completion (true);
  const gint64 unplugged = g_get_monotonic_time ();
  ASSERT_TRUE (machine_->unplug (kRootHub, 1));
  /* The remote end keeps sending meanwhile; nothing comes back. */
  for (int i = 0; i < 20; i++)
    remote.send_data (id, std::vector<uint8_t> (100, 2));
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_REMOVED, id));
  EXPECT_NE (remote.of_type (UDR_DEVICE_REMOVED).at (0).text ().find ("STATUS=2"), std::string::npos);
  EXPECT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 1) && machine_->open_handles () == 0; }, 10000))
      << machine_->open_resources ();
  EXPECT_LT (g_get_monotonic_time () - unplugged, 5 * G_USEC_PER_SEC);
  EXPECT_EQ (remote.of_type (UDR_DATA_PACKET).size (), 1u);
  EXPECT_EQ (log_.count_containing ("There was a problem getting the shared device driver data: "), 1u);
  /* The close's worker lets the handle go before its completion reaches the
   * main loop, which drops the device from the receiver. */
  EXPECT_TRUE (run_until (
      [&] { return client.status ("delete", port_args ("unplug", kRootHub, 1)) == "Failed to remove the device"; },
      5000));
}

TEST_F (SharingTest, ClosingTheControlConnectionGivesEveryPortBack)
{
  auto client = std::make_unique<ControlClient> (port_);
  RemoteEnd remote;
  ASSERT_EQ (client->status ("add-connection", connection_args ("gone", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());
  ASSERT_EQ (client->status ("add", port_args ("gone", kRootHub, 1)), "OK");
  ASSERT_EQ (client->status ("add", port_args ("gone", kRootHub, 4)), "OK");
  ASSERT_TRUE (run_until ([&] { return remote.of_type (UDR_DEVICE_ADDED).size () == 2; }, 10000));

  client.reset ();
  EXPECT_TRUE (log_.wait_for ("Disposing receiver"));
  EXPECT_TRUE (run_until ([&] { return log_.count_containing ("Closed shared device: ") == 2; }, 10000));
  EXPECT_FALSE (machine_->is_shared (kRootHub, 1));
  EXPECT_FALSE (machine_->is_shared (kRootHub, 4));
  /* The receiver going away tells the remote end nothing more. */
  EXPECT_TRUE (remote.of_type (UDR_DEVICE_REMOVED).empty ());
  EXPECT_TRUE (run_until ([&] { return machine_->open_handles () == 0; }, 5000)) << machine_->open_resources ();
}

TEST_F (SharingTest, AddWithoutHubOrReceiverCreatesNothing)
{
  ControlClient client (port_);
  RemoteEnd remote;
  ASSERT_EQ (client.status ("add-connection", connection_args ("nohub", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());
  machine_->clear_requests ();
  EXPECT_EQ (client.status ("add", dict ({ { "session-id", g_variant_new_string ("nohub") },
                                           { "usbport", g_variant_new_int32 (1) } })),
             "Failed to create the shared device");
  EXPECT_EQ (client.status ("add", port_args ("unknown", kRootHub, 1)), "Failed to find receiver for session id");
  EXPECT_EQ (client.status ("delete", port_args ("unknown", kRootHub, 1)), "Failed to find receiver for session id");
  EXPECT_EQ (client.status ("delete", dict ({ { "session-id", g_variant_new_string ("nohub") } })),
             "Failed to remove the device");
  /* A value that is not a dictionary: every key absent. */
  EXPECT_EQ (client.status ("add", g_variant_new_string ("x")), "Failed to find receiver for session id");
  EXPECT_EQ (machine_->open_handles (), 0u) << "nothing opened the filter driver";
}

}  // namespace
