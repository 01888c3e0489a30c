/* Sharing faults found in review, end to end: the real service in process on
 * the built-in machine, a control client, and a remote end on loopback that
 * reads on a thread of its own and keeps only what the checks need (a
 * streaming device sends far more than a test should hold). */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <tuple>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kux-sim-machine.h"
#include "receiver/kux-udr-packet.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-remote-end.h"
#include "tests/service/service-fixture.h"
#include "tests/soak/soak-peers.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

constexpr const char *kRootHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";
constexpr const char *kUsbHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0003";

/* The remote end: accepts the service's connection and reads every packet,
 * noting per device id what came, and anything that came for an id after
 * its UDR_DEVICE_REMOVED. */
class Remote {
 public:
  Remote () : listener_ (kux::soak::loopback_listener (&port_)) {}
  ~Remote ()
  {
    stop_ = true;
    if (socket_ != nullptr)
      g_socket_shutdown (socket_, TRUE, TRUE, nullptr);
    if (reader_.joinable ())
      reader_.join ();
    g_clear_object (&socket_);
    g_clear_object (&listener_);
  }

  guint16 port () const { return port_; }

  /* Call while the service connects (the accept blocks this thread only). */
  void start ()
  {
    reader_ = std::thread ([this] {
      GSocket *socket = g_socket_accept (listener_, nullptr, nullptr);
      if (socket == nullptr)
        {
          closed_ = true;
          return;
        }
      g_socket_set_timeout (socket, 0);
      socket_ = socket;
      read_loop ();
    });
  }

  void stall (bool stalled) { stalled_ = stalled; }
  bool closed () const { return closed_; }
  guint64 largest_packet () const { return largest_; }

  struct Device {
    int added = 0, removed = 0, data = 0, after_removal = 0;
  };
  Device device (gint32 id) const
  {
    std::lock_guard lock (mutex_);
    auto it = devices_.find (id);
    return it != devices_.end () ? it->second : Device{};
  }
  std::vector<gint32> added_ids () const
  {
    std::lock_guard lock (mutex_);
    return added_order_;
  }
  int violations () const
  {
    std::lock_guard lock (mutex_);
    int total = 0;
    for (const auto &[id, device] : devices_)
      total += device.after_removal;
    return total;
  }

 private:
  void read_loop ()
  {
    std::vector<std::byte> payload;
    while (!stop_)
      {
        if (stalled_)
          {
            g_usleep (10000);
            continue;
          }
        std::byte header[KUX_UDR_HEADER_SIZE];
        if (!receive_exactly (socket_, header, sizeof header))
          break;
        const KuxUdrHeader h = kux_udr_header_parse (std::span<const std::byte, KUX_UDR_HEADER_SIZE> (header));
        largest_ = std::max<guint64> (largest_, h.length);
        if (h.length < KUX_UDR_ID_PAYLOAD_SIZE || h.length > KUX_UDR_MAX_PAYLOAD_LENGTH)
          break;
        payload.resize (h.length);
        if (!receive_exactly (socket_, payload.data (), payload.size ()))
          break;
        const guint32 type = kux_udr_read_u32 (payload, KUX_UDR_TYPE_OFFSET);
        const gint32 id = kux_udr_read_i32 (payload, KUX_UDR_DEVICE_ID_OFFSET);
        std::lock_guard lock (mutex_);
        Device &device = devices_[id];
        if (device.removed > 0)
          device.after_removal++;
        if (type == UDR_DEVICE_ADDED)
          {
            device.added++;
            added_order_.push_back (id);
          }
        else if (type == UDR_DEVICE_REMOVED)
          device.removed++;
        else if (type == UDR_DATA_PACKET)
          device.data++;
      }
    closed_ = true;
  }

  guint16 port_ = 0;
  GSocket *listener_;
  GSocket *socket_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::map<gint32, Device> devices_;
  std::vector<gint32> added_order_;
  std::atomic<bool> stop_{ false }, stalled_{ false }, closed_{ false };
  std::atomic<guint64> largest_{ 0 };
};

class SharingFaultsTest : public InProcessService {
 protected:
  void connect (ControlClient &client, Remote &remote, const char *session)
  {
    remote.start ();
    ASSERT_EQ (client.status ("add-connection", connection_args (session, remote.port ())), "OK");
  }

  /* The "id" of the tree entry of @port on @hub, 0 when it is not shared. */
  static gint32 shared_id (ControlClient &client, const char *hub, int port)
  {
    g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}");
    for (gsize i = 0; tree != nullptr && i < g_variant_n_children (tree); i++)
      {
        g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
        const char *param = nullptr;
        gint32 number = -1, id = 0;
        if (g_variant_lookup (entry, "param", "&s", &param) && g_strcmp0 (param, hub) == 0
            && g_variant_lookup (entry, "usbport", "i", &number) && number == port)
          return g_variant_lookup (entry, "id", "i", &id) ? id : 0;
      }
    return 0;
  }

  size_t warnings_containing (const std::string &fragment)
  {
    size_t n = 0;
    for (const LogRecord &record : log_.records ())
      n += (record.level & G_LOG_LEVEL_WARNING) != 0 && record.message.find (fragment) != std::string::npos;
    return n;
  }
};

/* Every hub's driver key starts with the same 38-character class GUID: port
 * 1 of two hubs are two devices, in one session. */
TEST_F (SharingFaultsTest, PortOneOfTwoHubsInOneSession)
{
  ControlClient client (port_);
  Remote remote;
  connect (client, remote, "s");
  EXPECT_EQ (client.status ("add", port_args ("s", kRootHub, 1)), "OK");
  EXPECT_EQ (client.status ("add", port_args ("s", kUsbHub, 1)), "OK");
  ASSERT_TRUE (run_until ([&] { return remote.added_ids ().size () == 2; }, 20000));
  EXPECT_EQ (log_.count ("The device is already added"), 0u);

  const auto ids = remote.added_ids ();
  EXPECT_NE (ids[0], ids[1]);
  const gint32 root_id = shared_id (client, kRootHub, 1);
  const gint32 hub_id = shared_id (client, kUsbHub, 1);
  EXPECT_NE (root_id, 0);
  EXPECT_NE (hub_id, 0);
  EXPECT_NE (root_id, hub_id);
  EXPECT_TRUE (machine_->is_shared (kRootHub, 1));
  EXPECT_TRUE (machine_->is_shared (kUsbHub, 1));

  /* Deleting one leaves the other shared. */
  EXPECT_EQ (client.status ("delete", port_args ("s", kUsbHub, 1)), "OK");
  ASSERT_TRUE (
      run_until ([&] { return !machine_->is_shared (kUsbHub, 1) && remote.device (hub_id).removed == 1; }, 20000));
  EXPECT_EQ (remote.device (root_id).removed, 0);
  EXPECT_TRUE (machine_->is_shared (kRootHub, 1));
  EXPECT_EQ (shared_id (client, kRootHub, 1), root_id);
  EXPECT_EQ (shared_id (client, kUsbHub, 1), 0);
}

/* Streaming devices deleted again and again (four sessions at once, 112
 * deletes in all): after a device's UDR_DEVICE_REMOVED nothing more comes
 * for its id, and the read that the close aborts is the normal end of the
 * sharing, not a warning. */
TEST_F (SharingFaultsTest, NothingFollowsTheRemovalOfAStreamingDevice)
{
  machine_->set_filter_mode (kux::sim::FilterMode::kStream, 512);
  struct Session {
    const char *name, *hub;
    int port;
    ControlClient client;
    Remote remote;
    int deletes = 0;
    enum { kIdle, kAdding, kStreaming, kDeleting } phase = kIdle;
    gint32 id = 0;
    Session (const char *n, const char *h, int p, guint16 control) : name (n), hub (h), port (p), client (control) {}
  };
  std::vector<std::unique_ptr<Session>> sessions;
  for (auto [name, hub, port] :
       { std::tuple{ "a", kRootHub, 1 }, std::tuple{ "b", kUsbHub, 1 }, std::tuple{ "c", kRootHub, 4 },
         std::tuple{ "d", "{36fc9e60-c465-11cf-8056-444553540000}\\0007", 1 } })
    {
      sessions.push_back (std::make_unique<Session> (name, hub, port, port_));
      connect (sessions.back ()->client, sessions.back ()->remote, name);
    }

  constexpr int kDeletesEach = 28;
  const gint64 deadline = g_get_monotonic_time () + 120 * G_USEC_PER_SEC;
  int done = 0;
  while (done < static_cast<int> (sessions.size ()) && g_get_monotonic_time () < deadline)
    {
      done = 0;
      for (auto &session : sessions)
        {
          Session &s = *session;
          switch (s.phase)
            {
            case Session::kIdle:
              if (s.deletes == kDeletesEach)
                {
                  done++;
                  break;
                }
              ASSERT_EQ (s.client.status ("add", port_args (s.name, s.hub, s.port)), "OK");
              s.phase = Session::kAdding;
              break;
            case Session::kAdding:
              if (s.remote.added_ids ().size () == static_cast<size_t> (s.deletes + 1))
                {
                  s.id = s.remote.added_ids ().back ();
                  s.phase = Session::kStreaming;
                }
              break;
            case Session::kStreaming:
              if (s.remote.device (s.id).data >= 20)
                {
                  ASSERT_EQ (s.client.status ("delete", port_args (s.name, s.hub, s.port)), "OK");
                  s.phase = Session::kDeleting;
                }
              break;
            case Session::kDeleting:
              /* Done once the close has finished: until then the receiver
               * keeps the closing device, and an "add" of its port is
               * answered "OK" but attaches nothing. */
              if (s.remote.device (s.id).removed == 1 && !machine_->is_shared (s.hub, s.port)
                  && shared_id (s.client, s.hub, s.port) == 0)
                {
                  s.deletes++;
                  s.phase = Session::kIdle;
                }
              break;
            }
        }
      run_for (2);
    }
  std::string where;
  for (auto &session : sessions)
    where += std::string (" ") + session->name + ": " + std::to_string (session->deletes) + " deleted, phase "
             + std::to_string (session->phase) + ", id " + std::to_string (session->id) + ";";
  ASSERT_EQ (done, static_cast<int> (sessions.size ())) << "the deletes did not finish in time:" << where;
  /* Anything still on its way has arrived. */
  run_for (200);
  for (auto &session : sessions)
    {
      SCOPED_TRACE (session->name);
      EXPECT_EQ (session->remote.violations (), 0) << "packets after UDR_DEVICE_REMOVED";
      EXPECT_FALSE (session->remote.closed ());
    }
  EXPECT_EQ (warnings_containing ("There was a problem getting the shared device driver data"), 0u);
}

/* A write in flight when the receiver goes is cancelled by that disposal:
 * the normal end, not a warning. */
TEST_F (SharingFaultsTest, WriteCancelledByDisposalIsNoWarning)
{
  machine_->set_filter_mode (kux::sim::FilterMode::kStream, 4096);
  auto client = std::make_unique<ControlClient> (port_);
  Remote remote;
  connect (*client, remote, "s");
  ASSERT_EQ (client->status ("add", port_args ("s", kRootHub, 1)), "OK");
  ASSERT_TRUE (run_until ([&] { return !remote.added_ids ().empty (); }, 20000));
  /* The remote end stops reading: the queue fills and a write waits. */
  remote.stall (true);
  run_for (1000);
  client.reset ();
  ASSERT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 1); }, 20000));
  EXPECT_TRUE (
      log_.wait_for ("There was a problem writing shared device data to receiver: Operation was cancelled", 5000));
  EXPECT_EQ (warnings_containing ("There was a problem writing shared device data to receiver"), 0u);
}

/* A driver block whose data packet would pass the readers' 16 MiB bound is
 * refused where it is read: the device is removed, the connection stays, and
 * no larger packet is ever sent.  (A 16 MiB block makes a payload of
 * 16 MiB + 24 bytes.) */
TEST_F (SharingFaultsTest, DriverBlockTooLargeForAPacketEndsTheDevice)
{
  const struct {
    const char *session;
    size_t block;
  } cases[] = { { "s16", 16u * 1024 * 1024 }, { "s-boundary", KUX_UDR_MAX_PAYLOAD_LENGTH - 23 } };
  for (const auto &[session, block] : cases)
    {
      SCOPED_TRACE (block);
      machine_->set_filter_mode (kux::sim::FilterMode::kStream, block);
      ControlClient client (port_);
      Remote remote;
      connect (client, remote, session);
      ASSERT_EQ (client.status ("add", port_args (session, kRootHub, 1)), "OK");
      ASSERT_TRUE (run_until ([&] { return !remote.added_ids ().empty (); }, 20000));
      const gint32 id = remote.added_ids ().back ();
      ASSERT_TRUE (run_until ([&] { return remote.device (id).removed == 1; }, 20000));
      EXPECT_TRUE (log_.has ("The driver block is too large: " + std::to_string (block) + " bytes"));
      EXPECT_EQ (remote.device (id).data, 0);
      EXPECT_LE (remote.largest_packet (), KUX_UDR_MAX_PAYLOAD_LENGTH);
      ASSERT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 1); }, 20000));
      /* The connection stays and serves the session's next device. */
      machine_->set_filter_mode (kux::sim::FilterMode::kEcho);
      EXPECT_EQ (client.status ("add", port_args (session, kUsbHub, 1)), "OK");
      ASSERT_TRUE (run_until ([&] { return remote.added_ids ().size () == 2; }, 20000));
      EXPECT_FALSE (remote.closed ());
      EXPECT_FALSE (log_.has (std::string ("Receiver disconnected for session id: ") + session));
    }
}

}  // namespace
