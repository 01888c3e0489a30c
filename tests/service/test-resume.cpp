/* Resume windows ("add-connection" with "resume-ms") end to end: the real
 * service in process on the built-in machine (echo filter driver), remote
 * ends on loopback sockets that close and accept again. */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/kux-filter-driver.h"
#include "platform/kux-sim-machine.h"
#include "receiver/kux-receiver-private.h"
#include "service/kux-application.h"
#include "tests/service/service-fixture.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-remote-end.h"
#include "tests/support/kux-test-support.h"
#include "tests/support/kux-test-udr.h"

using namespace kux::test;

namespace {

// Drives the service through a control client while a loopback remote end drops or stalls its
// connection, then checks what becomes of the shared device. A test first sends "add-connection"
// and accepts the incoming connection, because sharing a port needs a connected session. It then
// shares a port, breaks the connection and waits for the outcome. Results are read from the
// packets the remote end collected, the simulated machine's port state, the log and the
// "get-sharings" reply.
constexpr const char *kRootHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";

GVariant *
direct_args (const char *session, guint16 port, guint32 resume_ms)
{
  g_autofree gchar *address = g_strdup_printf ("127.0.0.1:%u", port);
  return dict ({ { "session-id", g_variant_new_string (session) },
                 { "direct-connection", g_variant_new_string (address) },
                 { "resume-ms", g_variant_new_uint32 (resume_ms) } });
}

GVariant *
pid_args (const char *session, guint16 port, guint32 resume_ms)
{
  // The "pid" value here is the remote end's port number, not a process id; a guint16 always fits
  // the int32.
  return dict ({ { "session-id", g_variant_new_string (session) },
                 { "pid", g_variant_new_int32 (port) },
                 { "resume-ms", g_variant_new_uint32 (resume_ms) } });
}

class ResumeTest : public InProcessService {
 protected:
  /* Shares port 1 of the root hub with @session and connects to it; its id. */
  static int32_t share_stick (ControlClient &client, RemoteEnd &remote, const char *session)
  {
    // EXPECT and not ASSERT: gtest's fatal assertions need a function returning void, and this one
    // returns the id.
    EXPECT_EQ (client.status ("add", port_args (session, kRootHub, 1)), "OK");
    EXPECT_TRUE (remote.wait_for (UDR_DEVICE_ADDED));
    // Takes the first announcement, so @remote must not have had a device announced before this
    // call.
    const int32_t id = remote.of_type (UDR_DEVICE_ADDED).at (0).device_id;
    EXPECT_TRUE (remote.send_connect_request (id, "desk"));
    EXPECT_TRUE (remote.wait_for (UDR_CONNECT_ESTABLISHED_ANSWER, id));
    return id;
  }

  /* A block sent to @id comes back through the echo driver. */
  static bool echoes (RemoteEnd &remote, int32_t id, uint8_t fill)
  {
    if (!remote.send_data (id, std::vector<uint8_t> (64, fill)))
      return false;
    // Packets from earlier calls and earlier connections stay in the list, so @fill must differ on
    // each call with the same remote, or an old echo would match. The 64 bytes sent come back with
    // a data length of 72, 8 more than the block itself.
    return run_until ([&] {
      auto data = remote.of_type (UDR_DATA_PACKET);
      return std::any_of (data.begin (), data.end (), [&] (const UdrPacket &p) {
        return p.device_id == id && p.data_length () == 72 && p.data ().back () == fill;
      });
    });
  }

  /* The one "get-sharings" entry's "resuming" (false when absent), "state"
   * and "id"; -1 when there is not exactly one entry. */
  static std::tuple<bool, int, int> entry (ControlClient &client)
  {
    g_autoptr (GVariant) reply = client.request ("get-sharings", nullptr, "aa{sv}");
    // A failed request, no entry and several entries all give -1, so this helper only suits tests
    // with a single sharing.
    if (reply == nullptr || g_variant_n_children (reply) != 1)
      return { false, -1, -1 };
    g_autoptr (GVariant) e = g_variant_get_child_value (reply, 0);
    // g_variant_lookup leaves its target untouched when the key is absent, so these initial values
    // are what the caller then sees.
    gboolean resuming = FALSE;
    gint32 state = -1, id = -1;
    g_variant_lookup (e, "resuming", "b", &resuming);
    g_variant_lookup (e, "state", "i", &state);
    g_variant_lookup (e, "id", "i", &id);
    return { resuming != FALSE, state, id };
  }

  size_t port_given_back () const
  {
    // Both counts are running totals. Compare a value taken before an event with one taken after
    // it; a single value says little.
    return machine_->count_requests (kux::sim::kIoctlUhfUnsharePort)
           + machine_->count_requests (kux::sim::kIoctlUhfRestartDevice);
  }
};

TEST_F (ResumeTest, AServerReceiverIsConnectedAgainAndItsDeviceAnnouncedUnderTheSameId)
{
  ControlClient client (port_);
  RemoteEnd remote;
  ASSERT_EQ (client.status ("add-connection", direct_args ("res", remote.port (), 10000)), "OK");
  ASSERT_TRUE (remote.accept ());
  const int32_t id = share_stick (client, remote, "res");
  ASSERT_TRUE (echoes (remote, id, 1));
  // Baseline taken once the port is shared, so requests made while setting up don't count.
  const size_t given_back = port_given_back ();

  remote.close ();
  const gint64 closed_at = g_get_monotonic_time ();
  ASSERT_TRUE (remote.accept (3000)) << "the service connects again by itself";
  EXPECT_LT (g_get_monotonic_time () - closed_at, 3 * G_TIME_SPAN_SECOND);
  // The list still holds the first connection's announcement, so the new one is the second, at
  // index 1.
  ASSERT_TRUE (run_until ([&] { return remote.of_type (UDR_DEVICE_ADDED).size () == 2; }));
  const UdrPacket again = remote.of_type (UDR_DEVICE_ADDED).at (1);
  EXPECT_EQ (again.device_id, id);
  EXPECT_NE (again.text ().find ("ID=" + std::to_string (id) + ",USBPORT=Port1"), std::string::npos);
  EXPECT_NE (again.text ().find ("STATUS=1"), std::string::npos) << again.text ();

  ASSERT_TRUE (remote.send_connect_request (id, "desk"));
  // Counts answers because wait_for with this id could be satisfied by the answer from before the
  // drop.
  ASSERT_TRUE (run_until ([&] { return remote.of_type (UDR_CONNECT_ESTABLISHED_ANSWER).size () == 2; }));
  EXPECT_TRUE (echoes (remote, id, 2));
  EXPECT_TRUE (remote.of_type (UDR_DEVICE_REMOVED).empty ());
  EXPECT_TRUE (machine_->is_shared (kRootHub, 1));
  EXPECT_EQ (port_given_back (), given_back) << "no unshare and no restart in between";
  // State 2 is reached again only after the new connect request; a device merely announced reports
  // 1, as in the stall test.
  EXPECT_EQ (entry (client), std::make_tuple (false, 2, id));
}

TEST_F (ResumeTest, ALocalReceiverIsTakenOverByANewAddConnectionAndPastTheWindowThePortIsGivenBack)
{
  ControlClient client (port_);
  RemoteEnd remote;
  ASSERT_EQ (client.status ("add-connection", pid_args ("p", remote.port (), 1500)), "OK");
  ASSERT_TRUE (remote.accept ());
  const int32_t id = share_stick (client, remote, "p");

  remote.close ();
  // The service notices the close some time later, so the entry is polled until it says
  // "resuming".
  ASSERT_TRUE (run_until ([&] { return std::get<0> (entry (client)); }));
  EXPECT_EQ (entry (client), std::make_tuple (true, 2, id)) << "state and id stay while resuming";
  EXPECT_TRUE (machine_->is_shared (kRootHub, 1));
  /* What the device says while nobody listens is not replayed later. */
  machine_->inject_block (kRootHub, 1, std::vector<uint8_t> (40, 0xEE));
  // Gives the injected block time to pass through while no remote end is connected.
  run_for (200);

  // The same session id is accepted again here because its receiver is still within the 1500 ms
  // window.
  ASSERT_EQ (client.status ("add-connection", pid_args ("p", remote.port (), 1500)), "OK");
  ASSERT_TRUE (remote.accept ());
  ASSERT_TRUE (run_until ([&] { return remote.of_type (UDR_DEVICE_ADDED).size () == 2; }));
  EXPECT_EQ (remote.of_type (UDR_DEVICE_ADDED).at (1).device_id, id);
  ASSERT_TRUE (remote.send_connect_request (id, "desk"));
  EXPECT_TRUE (echoes (remote, id, 3));
  // Read after the echo of 3 has arrived, so a 0xEE block replayed ahead of it would already be in
  // this list.
  const auto data = remote.of_type (UDR_DATA_PACKET);
  EXPECT_TRUE (
      std::none_of (data.begin (), data.end (), [] (const UdrPacket &p) { return p.data ().back () == 0xEE; }));

  /* Nobody comes back this time: the window ends as a disconnect does. */
  remote.close ();
  const gint64 closed_at = g_get_monotonic_time ();
  ASSERT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 1); }, 6000));
  // The clock is read after close (), so slightly less than the full 1500 ms may be measured; 1400
  // allows for that.
  EXPECT_GE (g_get_monotonic_time () - closed_at, 1400 * G_TIME_SPAN_MILLISECOND);
  // Exactly one: the first drop, which was resumed, must not have logged a disconnect.
  EXPECT_EQ (log_.count ("Receiver disconnected for session id: p"), 1u);
  EXPECT_EQ (std::get<1> (entry (client)), -1);
}

// The 60000 ms windows far exceed the waits below, so a port released in time cannot be due to a
// window running out.
TEST_F (ResumeTest, DeleteOrTheControlConnectionsEndEndsAResumingSessionAtOnce)
{
  auto owner = std::make_unique<ControlClient> (port_);
  ControlClient other (port_);
  RemoteEnd remote_a, remote_b;
  ASSERT_EQ (owner->status ("add-connection", pid_args ("a", remote_a.port (), 60000)), "OK");
  ASSERT_TRUE (remote_a.accept ());
  share_stick (*owner, remote_a, "a");
  ASSERT_EQ (other.status ("add-connection", pid_args ("b", remote_b.port (), 60000)), "OK");
  ASSERT_TRUE (remote_b.accept ());
  // Port 4, since session "a" already holds port 1.
  ASSERT_EQ (other.status ("add", port_args ("b", kRootHub, 4)), "OK");
  ASSERT_TRUE (remote_b.wait_for (UDR_DEVICE_ADDED));

  remote_a.close ();
  remote_b.close ();
  // Both sessions must be resuming before either is ended, otherwise the test would cover an
  // ordinary delete or close.
  ASSERT_TRUE (run_until ([&] { return log_.count_containing ("keeping its devices for 60000 ms") == 2; }));

  EXPECT_EQ (owner->status ("delete", port_args ("a", kRootHub, 1)), "OK");
  EXPECT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 1); }, 5000));
  EXPECT_TRUE (run_until ([&] { return log_.has ("Receiver disconnected for session id: a"); }, 1000));

  other.close ();
  EXPECT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 4); }, 5000));
}

/* A remote end that stops reading while its device streams: the stall
 * watch ends that connection as a dead one, and within the window the
 * service connects again; the old connection, though still open and
 * readable, is read no more. */
TEST_F (ResumeTest, AStalledConnectionIsResumedAndTheOldOneIsLeftAlone)
{
  struct StallTimeout {
    // The destructor sets the timeout back to 0 even when an ASSERT leaves the test early, so
    // later tests don't inherit 500.
    StallTimeout () { kux_receiver_set_stall_timeout (500); }
    ~StallTimeout () { kux_receiver_set_stall_timeout (0); }
  } stall_timeout;
  machine_->set_filter_mode (kux::sim::FilterMode::kStream, 16384);
  ControlClient client (port_);
  LoopbackListener listener;
  ASSERT_EQ (client.status ("add-connection", direct_args ("st", listener.port (), 10000)), "OK");
  g_autoptr (GSocketConnection) first = listener.accept ();
  ASSERT_NE (first, nullptr);
  ASSERT_EQ (client.status ("add", port_args ("st", kRootHub, 1)), "OK");

  /* Nothing is read from the first connection: its queue fills, then stalls. */
  g_autoptr (GSocketConnection) second = listener.accept (10000);
  // No second "add-connection" was sent, so this connection comes from the service itself.
  ASSERT_NE (second, nullptr);
  EXPECT_TRUE (machine_->is_shared (kRootHub, 1));
  /* Bytes on the old connection now reach nothing. */
  const std::vector<uint8_t> request = udr_connect_request (1, "old");
  ASSERT_TRUE (write_all (first, request.data (), request.size ()));

  GSocket *socket = g_socket_connection_get_socket (second);
  // The check returns at once, which lets run_until poll for input before the exact-length reads
  // start.
  ASSERT_TRUE (run_until ([&] { return g_socket_condition_check (socket, G_IO_IN) != 0; }));
  uint8_t header[KUX_UDR_HEADER_SIZE];
  ASSERT_TRUE (read_exactly (second, header, sizeof header));
  // The header states how many payload bytes follow, so exactly one packet is taken from the
  // stream.
  std::vector<uint8_t> payload (kux_udr_header_parse (header).length);
  ASSERT_TRUE (read_exactly (second, payload.data (), payload.size ()));
  const UdrPacket added = UdrPacket::parse (header, std::move (payload));
  EXPECT_EQ (added.type, UDR_DEVICE_ADDED) << "the first packet on the new connection";
  EXPECT_NE (added.text ().find (",USBPORT=Port1,"), std::string::npos) << added.text ();
  // Leaves time for the request written to the old connection to show an effect; without it,
  // finding no reply in the log would prove little.
  run_for (300);
  EXPECT_EQ (log_.count_containing ("Replying UDR_CONNECT"), 0u);
  // State 1, announced but not connected: the request on the old connection did not connect the
  // device.
  EXPECT_EQ (entry (client), std::make_tuple (false, 1, added.device_id));
}

}  // namespace
