/* KuxReceiver with real shared devices on a simulated machine: attachment,
 * announcements, connect requests, the data path both ways, removal, the
 * failure table, disposal and the write queue bound. */
#include "enumeration/kux-device-info.h"
#include "platform/kux-sim-machine.h"
#include "receiver/kux-receiver-private.h"
#include "tests/receiver/receiver-peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace kux::test;

namespace {

const std::string kHubKey = kux::sim::usb_driver_key (1);
constexpr unsigned kPort = 3;
constexpr unsigned kOtherPort = 4;

std::shared_ptr<kux::sim::Machine>
make_machine (kux::sim::FilterDriver driver = {})
{
  kux::sim::Hub hub;
  hub.name = "USB#ROOT_HUB20#1";
  hub.driver_key = kHubKey;
  hub.ports = { { kPort, kux::sim::make_device (0x0781, 0x5567, kux::sim::usb_driver_key (7), "Cruzer") },
                { kOtherPort, kux::sim::make_device (0x046d, 0xc077, kux::sim::usb_driver_key (8)) } };
  return kux::sim::MachineBuilder ().root_hub (std::move (hub)).filter_driver (std::move (driver)).build ();
}

/* Declared after the machine's installation and before the receiver: once
 * the receiver has gone, waits for the closes its disposal started and for
 * every handle, event and request of the machine to be given back, so no
 * worker outlives the machine. */
/* Declared after a test's LogCapture, so that what the device threads log
 * as they end (a pump drops the last reference to its device) is still
 * captured. */
struct Settle {
  explicit Settle (std::shared_ptr<kux::sim::Machine> machine) : machine_ (std::move (machine)) {}
  ~Settle ()
  {
    EXPECT_TRUE (run_until (
        [this] {
          return kux_shared_device_get_closes_in_flight () == 0 && kux_shared_device_get_work_in_flight () == 0
                 && machine_->all_released ();
        },
        20000))
        << machine_->open_resources ();
  }
  std::shared_ptr<kux::sim::Machine> machine_;
};

struct Unref {
  void operator() (gpointer object) const { g_object_unref (object); }
};
using DevicePtr = std::unique_ptr<KuxSharedDevice, Unref>;

DevicePtr
make_device (unsigned port, const std::string &hub = kHubKey)
{
  GError *error = nullptr;
  auto *device = static_cast<KuxSharedDevice *> (g_initable_new (KUX_TYPE_SHARED_DEVICE, nullptr, &error, "session-id",
                                                                 "abc", "usb-hub-name", hub.c_str (), "usb-port",
                                                                 static_cast<guchar> (port), nullptr));
  EXPECT_EQ (error, nullptr) << (error ? error->message : "");
  g_clear_error (&error);
  return DevicePtr (device);
}

std::vector<uint8_t>
bytes_of (const char *text)
{
  std::vector<uint8_t> out;
  for (const char *p = text; *p; ++p)
    out.push_back (static_cast<uint8_t> (*p));
  return out;
}

/* Reads packets until one of @type arrives, skipping driver data. */
std::optional<UdrPacket>
receive_type (ReceiverPeer &peer, guint32 type, guint timeout_ms = 20000)
{
  for (;;)
    {
      auto packet = peer.receive_packet (timeout_ms);
      if (!packet || packet->type == type)
        return packet;
    }
}

bool
wait_detached (KuxReceiver *receiver, unsigned port)
{
  return run_until ([&] { return kux_receiver_get_shared_device (receiver, kHubKey.c_str (), port) == nullptr; },
                    20000);
}

/* The whole road of one device: announce, connect, data both ways, removal. */
TEST (ReceiverDevices, AnnounceConnectEchoAndRemove)
{
  auto machine = make_machine ();
  kux::sim::ScopedInstall installed (machine);
  LogCapture log;
  Settle settle (machine);
  ReceiverPeer peer ("abc");
  KuxReceiver *receiver = peer.receiver ();

  DevicePtr device = make_device (kPort);
  const gint id = kux_shared_device_get_id (device.get ());
  kux_receiver_add_shared_device (receiver, device.get ());
  /* Found while it is being set up. */
  EXPECT_EQ (kux_receiver_get_shared_device (receiver, kHubKey.c_str (), kPort), device.get ());
  EXPECT_EQ (log.count ("Adding shared device to receiver: abc (" + kHubKey + ", 3)"), 1u);

  auto added = peer.receive_packet (20000);
  ASSERT_TRUE (added);
  EXPECT_EQ (added->type, UDR_DEVICE_ADDED);
  EXPECT_EQ (added->device_id, id);
  EXPECT_EQ (added->length, added->text ().size () + 9);
  EXPECT_NE (added->text ().find ("STATUS=1"), std::string::npos) << added->text ();
  EXPECT_NE (added->text ().find ("ID=" + std::to_string (id) + ","), std::string::npos) << added->text ();
  EXPECT_TRUE (machine->is_shared (kHubKey, kPort));

  peer.send (udr_connect_request (id, "remote-pc"));
  auto established = peer.receive_packet ();
  ASSERT_TRUE (established);
  EXPECT_EQ (established->type, UDR_CONNECT_ESTABLISHED_ANSWER);
  EXPECT_EQ (established->length, 12u);
  EXPECT_EQ (established->text (), "abc");
  EXPECT_GT (established->sequence_id, added->sequence_id);
  EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_CONNECTED);

  peer.send (udr_connect_request (id, "intruder"));
  auto refused = peer.receive_packet ();
  ASSERT_TRUE (refused);
  EXPECT_EQ (refused->type, UDR_CONNECT_ERROR_ANSWER);
  EXPECT_EQ (refused->length, 8u);
  EXPECT_EQ (refused->device_id, id);
  EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_CONNECTED);

  /* Echo: what goes to the driver comes back as driver data, after its two
   * leading words. */
  const auto sent = bytes_of ("hello, device");
  peer.send (udr_data_packet (id, sent, 0x5a5a));
  auto echoed = peer.receive_packet ();
  ASSERT_TRUE (echoed);
  EXPECT_EQ (echoed->type, UDR_DATA_PACKET);
  EXPECT_EQ (echoed->device_id, id);
  EXPECT_EQ (echoed->data_flag (), 1u);
  ASSERT_EQ (echoed->data_length (), 8 + sent.size ());
  EXPECT_EQ (echoed->length, 16 + 8 + sent.size ());
  EXPECT_TRUE (std::equal (sent.begin (), sent.end (), echoed->payload.begin () + 16 + 8));
  EXPECT_EQ (log.count ("UDR_DATA_PACKET"), 1u);

  kux_receiver_remove_shared_device (receiver, device.get ());
  kux_receiver_remove_shared_device (receiver, device.get ());
  EXPECT_EQ (log.count_containing ("Removing shared device from receiver: abc"), 1u);
  /* Still found while its close runs. */
  EXPECT_EQ (kux_receiver_get_shared_device (receiver, kHubKey.c_str (), kPort), device.get ());
  auto removed = receive_type (peer, UDR_DEVICE_REMOVED);
  ASSERT_TRUE (removed);
  EXPECT_EQ (removed->device_id, id);
  EXPECT_NE (removed->text ().find ("STATUS=2"), std::string::npos) << removed->text ();
  EXPECT_NE (removed->text ().find ("SHARED_WITH=remote-pc"), std::string::npos) << removed->text ();

  ASSERT_TRUE (wait_detached (receiver, kPort));
  EXPECT_FALSE (machine->is_shared (kHubKey, kPort));
  /* The close aborts the outstanding driver read: logged, and the removal it
   * asks for does nothing more. */
  peer.drop_receiver ();
  run_for (100);
  EXPECT_EQ (log.count_containing ("There was a problem getting the shared device driver data: "), 1u);
  EXPECT_EQ (log.count_containing ("There was a problem"), 1u);
  EXPECT_EQ (log.count_containing ("Removing shared device from receiver: "), 1u);
  device.reset ();
  EXPECT_TRUE (run_until ([&] { return machine->all_released (); }, 20000)) << machine->open_resources ();
}

TEST (ReceiverDevices, EstablishedAnswerWithoutSessionIdCarriesTheEmptyText)
{
  auto machine = make_machine ();
  kux::sim::ScopedInstall installed (machine);
  Settle settle (machine);
  ReceiverPeer peer (nullptr);
  DevicePtr device = make_device (kPort);
  kux_receiver_add_shared_device (peer.receiver (), device.get ());
  ASSERT_TRUE (peer.receive_packet (20000));
  peer.send (udr_connect_request (kux_shared_device_get_id (device.get ()), "pc"));
  auto answer = peer.receive_packet ();
  ASSERT_TRUE (answer);
  EXPECT_EQ (answer->type, UDR_CONNECT_ESTABLISHED_ANSWER);
  EXPECT_EQ (answer->length, 9u);
  EXPECT_EQ (answer->payload.back (), 0);
}

/* Hub names and ports match exactly: every hub's name starts with the same
 * 38-character class GUID, so a prefix must not match. */
TEST (ReceiverDevices, LookupsAndDuplicates)
{
  auto machine = make_machine ();
  kux::sim::ScopedInstall installed (machine);
  LogCapture log;
  Settle settle (machine);
  ReceiverPeer peer;
  KuxReceiver *receiver = peer.receiver ();
  DevicePtr device = make_device (kPort);
  kux_receiver_add_shared_device (receiver, device.get ());

  const std::string guid = kHubKey.substr (0, 38);
  ASSERT_EQ (guid.back (), '}');
  struct Case {
    std::string hub;
    unsigned port;
    bool found;
  } cases[] = {
    { kHubKey, kPort, true },        { guid + "\\9999", kPort, false },     { guid, kPort, false },
    { kHubKey + "0", kPort, false }, { guid.substr (0, 37), kPort, false }, { kHubKey, kOtherPort, false },
    { kHubKey, kPort + 256, true }, /* 8-bit port */
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.hub + " port " + std::to_string (c.port));
      EXPECT_EQ (kux_receiver_get_shared_device (receiver, c.hub.c_str (), static_cast<guint8> (c.port)) != nullptr,
                 c.found);
      g_autoptr (KuxDeviceInfo) info = kux_device_info_new_device ("{key}\\0001", c.hub.c_str (), 0, 0, 0, 0x0781,
                                                                   0x5567, static_cast<guint8> (c.port), nullptr, TRUE);
      EXPECT_EQ (kux_receiver_get_shared_device_from_device_info (receiver, info) != nullptr, c.found);
    }

  /* A second device for the same port is not attached, also while the first
   * is closing. */
  kux_receiver_add_shared_device (receiver, make_device (kPort).get ());
  EXPECT_EQ (log.count ("The device is already added"), 1u);
  ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));
  kux_receiver_remove_shared_device (receiver, device.get ());
  kux_receiver_add_shared_device (receiver, make_device (kPort).get ());
  EXPECT_EQ (log.count ("The device is already added"), 2u);
  EXPECT_EQ (kux_receiver_get_shared_device (receiver, kHubKey.c_str (), kPort), device.get ());
  ASSERT_TRUE (wait_detached (receiver, kPort));
  EXPECT_FALSE (machine->is_shared (kHubKey, kPort));
}

/* A device removed before it was announced: while its setup still runs,
 * and after its setup worker has set it waiting but before the main loop
 * has seen the setup end (the main loop is held, not iterated, while the
 * worker finishes).  The remote end hears nothing of it, no pump reads from
 * it, and the port is given back. */
TEST (ReceiverDevices, ADeviceRemovedBeforeItIsAnnouncedIsNeverAnnounced)
{
  for (bool setup_done : { false, true })
    {
      SCOPED_TRACE (setup_done ? "setup worker done" : "setup running");
      auto machine = make_machine (kux::sim::FilterDriver{ .ready_after = setup_done ? 0u : 1000000u });
      kux::sim::ScopedInstall installed (machine);
      LogCapture log;
      Settle settle (machine);
      ReceiverPeer peer;
      DevicePtr device = make_device (kPort);
      kux_receiver_add_shared_device (peer.receiver (), device.get ());

      const gint64 deadline = g_get_monotonic_time () + 20 * G_USEC_PER_SEC;
      if (setup_done)
        while (kux_shared_device_get_state (device.get ()) != KUX_SHARED_DEVICE_STATE_WAITING
               || kux_shared_device_get_work_in_flight () > 0)
          {
            ASSERT_LT (g_get_monotonic_time (), deadline);
            g_usleep (1000);
          }
      else
        while (machine->count_requests (kux::sim::kIoctlUhfQueryReady) == 0)
          {
            ASSERT_LT (g_get_monotonic_time (), deadline);
            g_usleep (1000);
          }
      kux_receiver_remove_shared_device (peer.receiver (), device.get ());
      ASSERT_TRUE (wait_detached (peer.receiver (), kPort));

      /* The first packet the remote end gets is a marker queued now. */
      kux_receiver_queue_packet (peer.receiver (), kux_udr_packet_new_connect_error_answer (555));
      auto first = peer.receive_packet ();
      ASSERT_TRUE (first);
      EXPECT_EQ (first->device_id, 555) << "type " << first->type;
      EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfReadData), 0u);
      EXPECT_FALSE (machine->is_shared (kHubKey, kPort));
      EXPECT_EQ (log.count_containing ("Removing shared device from receiver: "), 1u);
    }
}

/* A removal goes out before the device's data still queued, which is
 * dropped: a remote end that has stopped reading gets UDR_DEVICE_REMOVED
 * right after what was already on its way, numbered in order, and nothing
 * of the device after it. */
TEST (ReceiverDevices, ARemovalDropsTheDevicesQueuedDataAndGoesNext)
{
  constexpr size_t kBlock = 16 * 1024;
  auto machine = make_machine (kux::sim::FilterDriver{ .mode = kux::sim::FilterMode::kStream, .block_size = kBlock });
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);
  Settle settle (machine);
  ReceiverPeer peer;
  DevicePtr device = make_device (kPort);
  const gint id = kux_shared_device_get_id (device.get ());
  kux_receiver_add_shared_device (peer.receiver (), device.get ());
  ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));
  /* Not read: the queue fills up to its bound. */
  ASSERT_TRUE (
      run_until ([&] { return kux_receiver_get_queued_bytes (peer.receiver ()) > 4u * 1024u * 1024u; }, 20000));
  kux_receiver_remove_shared_device (peer.receiver (), device.get ());
  /* What is left is at most the write in flight (256 KiB) and the removal. */
  EXPECT_LT (kux_receiver_get_queued_bytes (peer.receiver ()), 512u * 1024u);

  guint32 last_sequence = 0;
  bool removed = false;
  for (int i = 0; !removed; i++)
    {
      auto packet = peer.receive_packet (20000);
      ASSERT_TRUE (packet);
      if (i > 0)
        {
          ASSERT_EQ (packet->sequence_id, last_sequence + 1);
        }
      last_sequence = packet->sequence_id;
      removed = packet->type == UDR_DEVICE_REMOVED;
      ASSERT_TRUE (removed || packet->type == UDR_DATA_PACKET) << packet->type;
      EXPECT_EQ (packet->device_id, id);
    }
  ASSERT_TRUE (wait_detached (peer.receiver (), kPort));
  kux_receiver_queue_packet (peer.receiver (), kux_udr_packet_new_connect_error_answer (555));
  auto next = peer.receive_packet ();
  ASSERT_TRUE (next);
  EXPECT_EQ (next->device_id, 555) << "type " << next->type;
  EXPECT_EQ (next->sequence_id, last_sequence + 1);
}

/* Failures of the device: setup, driver read and driver write. */
TEST (ReceiverDevices, FailedSetupSendsNoAnnouncement)
{
  auto machine = make_machine ();
  kux::sim::ScopedInstall installed (machine);
  LogCapture log;
  Settle settle (machine);
  ReceiverPeer peer;
  machine->fail_next (kux::sim::kIoctlUhfSharePort, ERROR_ACCESS_DENIED);
  DevicePtr device = make_device (kPort);
  kux_receiver_add_shared_device (peer.receiver (), device.get ());
  ASSERT_TRUE (run_until (
      [&] { return log.count_containing ("There was a problem setting up the shared device: ") == 1; }, 20000));
  ASSERT_TRUE (wait_detached (peer.receiver (), kPort));

  /* Nothing was sent: the first packet the peer sees is a marker. */
  kux_receiver_queue_packet (peer.receiver (), kux_udr_packet_new_connect_error_answer (555));
  auto first = peer.receive_packet ();
  ASSERT_TRUE (first);
  EXPECT_EQ (first->device_id, 555);
  EXPECT_FALSE (machine->is_shared (kHubKey, kPort));
}

TEST (ReceiverDevices, DriverFailuresRemoveTheDevice)
{
  struct Case {
    const char *name;
    DWORD code;
    const char *line;
  } cases[] = {
    { "read", kux::sim::kIoctlUhfReadData, "There was a problem getting the shared device driver data: " },
    { "write", kux::sim::kIoctlUhfWriteData, "There was a problem sending the data to the driver: " },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      auto machine = make_machine (kux::sim::FilterDriver{ .mode = kux::sim::FilterMode::kNone });
      kux::sim::ScopedInstall installed (machine);
      LogCapture log;
      Settle settle (machine);
      ReceiverPeer peer;
      DevicePtr device = make_device (kPort);
      const gint id = kux_shared_device_get_id (device.get ());
      kux_receiver_add_shared_device (peer.receiver (), device.get ());
      ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));

      machine->fail_next (c.code, ERROR_GEN_FAILURE);
      if (c.code == kux::sim::kIoctlUhfReadData)
        machine->inject_block (kHubKey, kPort, { 1, 2, 3 }); /* ends the pending read; the next one fails */
      else
        peer.send (udr_data_packet (id, bytes_of ("data")));

      auto removed = receive_type (peer, UDR_DEVICE_REMOVED);
      ASSERT_TRUE (removed);
      EXPECT_EQ (removed->device_id, id);
      EXPECT_EQ (log.count_containing (c.line), 1u);
      ASSERT_TRUE (wait_detached (peer.receiver (), kPort));
      /* Reading goes on. */
      peer.send (udr_connect_request (id, "pc"));
      EXPECT_TRUE (log.wait_for ("There is no shared device for the packet"));
      EXPECT_EQ (peer.disconnected (), 0);
    }
}

/* Dropping a receiver closes each device; it is finalized after the last. */
TEST (ReceiverDevices, DisposeClosesEveryDevice)
{
  auto machine = make_machine ();
  kux::sim::ScopedInstall installed (machine);
  LogCapture log;
  Settle settle (machine);
  ReceiverPeer peer;
  DevicePtr first = make_device (kPort);
  DevicePtr second = make_device (kOtherPort);
  const gint ids[] = { kux_shared_device_get_id (first.get ()), kux_shared_device_get_id (second.get ()) };
  kux_receiver_add_shared_device (peer.receiver (), first.get ());
  kux_receiver_add_shared_device (peer.receiver (), second.get ());
  ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));
  ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));
  /* A device's last reference may go on the thread of its close (with the
   * close's task), after the receiver: the test waits for that too, since
   * the device logs as it goes. */
  std::atomic<int> devices_finalized{ 0 };
  for (KuxSharedDevice *device : { first.get (), second.get () })
    g_object_set_data_full (
        G_OBJECT (device), "test-finalized", &devices_finalized,
        +[] (gpointer data) { ++*static_cast<std::atomic<int> *> (data); });
  first.reset ();
  second.reset ();

  bool finalized = false;
  /* Object data outlives dispose (weak references do not). */
  g_object_set_data_full (
      G_OBJECT (peer.receiver ()), "test-finalized", &finalized,
      +[] (gpointer data) { *static_cast<bool *> (data) = true; });
  peer.drop_receiver ();
  EXPECT_FALSE (finalized);
  EXPECT_GE (log.count ("Disposing receiver"), 1u);
  ASSERT_TRUE (run_until ([&] { return finalized; }, 20000));
  for (gint id : ids)
    EXPECT_EQ (log.count ("Closed shared device: " + std::to_string (id)), 1u);
  EXPECT_EQ (peer.disconnected (), 0);
  EXPECT_FALSE (machine->is_shared (kHubKey, kPort));
  EXPECT_FALSE (machine->is_shared (kHubKey, kOtherPort));
  EXPECT_TRUE (run_until ([&] { return machine->all_released (); }, 20000)) << machine->open_resources ();
  EXPECT_TRUE (run_until ([&] { return devices_finalized.load () == 2; }, 20000));
}

/* A device that produces faster than the remote end reads: the queue stays
 * near its bound, and everything arrives in order. */
TEST (ReceiverDevices, WriteQueueIsBounded)
{
  constexpr size_t kBlock = 64 * 1024;
  auto machine = make_machine (kux::sim::FilterDriver{ .mode = kux::sim::FilterMode::kStream, .block_size = kBlock });
  kux::sim::ScopedInstall installed (machine);
  Settle settle (machine);
  ReceiverPeer peer;
  DevicePtr device = make_device (kPort);
  kux_receiver_add_shared_device (peer.receiver (), device.get ());
  ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));

  constexpr guint64 kBound = 8u * 1024u * 1024u + 2 * (kBlock + 64);
  guint64 highest = 0;
  auto watch = [&] { highest = std::max (highest, kux_receiver_get_queued_bytes (peer.receiver ())); };

  /* Not reading: the queue fills up to the bound and stays there. */
  run_until (
      [&] {
        watch ();
        return false;
      },
      1500);
  EXPECT_GT (highest, 4u * 1024u * 1024u);
  EXPECT_LE (highest, kBound);

  /* Reading slowly: the pump resumes and holds again, without gaps. */
  guint32 last_sequence = 0;
  bool first = true;
  for (int i = 0; i < 400; ++i)
    {
      auto packet = peer.receive_packet ();
      ASSERT_TRUE (packet);
      ASSERT_EQ (packet->type, UDR_DATA_PACKET);
      if (!first)
        {
          ASSERT_EQ (packet->sequence_id, last_sequence + 1);
        }
      first = false;
      last_sequence = packet->sequence_id;
      watch ();
    }
  EXPECT_LE (highest, kBound);
}

/* Packets that arrive together, of many sizes and one larger than the
 * receiver's read buffer, reach the driver whole and in order: the echo
 * driver sends each back as it took it. */
TEST (ReceiverDevices, PacketsArrivingTogetherReachTheDriverInOrder)
{
  auto machine = make_machine ();
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);
  Settle settle (machine);
  ReceiverPeer peer;
  DevicePtr device = make_device (kPort);
  const gint id = kux_shared_device_get_id (device.get ());
  kux_receiver_add_shared_device (peer.receiver (), device.get ());
  ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));

  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> stream;
  for (int i = 0; i < 300; i++)
    {
      const size_t size = i == 150 ? 600 * 1024 : static_cast<size_t> (i * 397) % 3000;
      std::vector<uint8_t> block (size);
      for (size_t j = 0; j < size; j++)
        block[j] = static_cast<uint8_t> (i + j * 13);
      const auto packet = udr_data_packet (id, block);
      stream.insert (stream.end (), packet.begin (), packet.end ());
      blocks.push_back (std::move (block));
    }
  /* From a thread: the receiver reads on this one. */
  std::thread writer ([&] { write_all (peer.remote (), stream.data (), stream.size ()); });

  guint32 last_sequence = 0;
  for (size_t i = 0; i < blocks.size (); i++)
    {
      SCOPED_TRACE (i);
      auto echoed = receive_type (peer, UDR_DATA_PACKET);
      ASSERT_TRUE (echoed);
      const auto &block = blocks[i];
      ASSERT_EQ (echoed->data_length (), 8 + block.size ());
      EXPECT_TRUE (std::equal (block.begin (), block.end (), echoed->payload.begin () + 16 + 8));
      if (i > 0)
        {
          EXPECT_GT (echoed->sequence_id, last_sequence);
        }
      last_sequence = echoed->sequence_id;
    }
  writer.join ();
}

/* Over every receiver together the queued bytes stay within the service's
 * budget: past it each receiver's pump waits, and all resume once the
 * service is back below half of it. */
constexpr size_t kBudgetBlock = 64 * 1024;
constexpr guint64 kBudget = 1024 * 1024;
struct ScopedBudget {
  ScopedBudget () { kux_receiver_set_queue_budget (kBudget); }
  ~ScopedBudget () { kux_receiver_set_queue_budget (0); }
};

TEST (ReceiverDevices, QueuedBytesStayWithinTheServiceBudget)
{
  constexpr size_t kBlock = kBudgetBlock;
  ScopedBudget budget;
  EXPECT_EQ (kux_receiver_get_total_queued_bytes (), 0u) << "left by an earlier test";
  auto machine = make_machine (kux::sim::FilterDriver{ .mode = kux::sim::FilterMode::kStream, .block_size = kBlock });
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);
  Settle settle (machine);
  ReceiverPeer first, second;
  DevicePtr a = make_device (kPort), b = make_device (kOtherPort);
  kux_receiver_add_shared_device (first.receiver (), a.get ());
  kux_receiver_add_shared_device (second.receiver (), b.get ());
  ASSERT_TRUE (receive_type (first, UDR_DEVICE_ADDED));
  ASSERT_TRUE (receive_type (second, UDR_DEVICE_ADDED));

  /* Neither remote end reads: both pumps stop near the budget (a block
   * each, with the records and control packets beside it, may go past it),
   * well below each receiver's own bound. */
  guint64 highest = 0;
  run_until (
      [&] {
        highest = std::max (highest, kux_receiver_get_total_queued_bytes ());
        return false;
      },
      1000);
  EXPECT_GT (highest, kBudget / 2);
  EXPECT_LE (highest, kBudget + 2 * (kBlock + 4096));

  /* Reading: both go on, in order. */
  for (ReceiverPeer *peer : { &first, &second })
    {
      guint32 last = 0;
      for (int i = 0; i < 200; i++)
        {
          auto packet = receive_type (*peer, UDR_DATA_PACKET);
          ASSERT_TRUE (packet);
          if (i > 0)
            {
              ASSERT_GT (packet->sequence_id, last);
            }
          last = packet->sequence_id;
          highest = std::max (highest, kux_receiver_get_total_queued_bytes ());
        }
    }
  EXPECT_LE (highest, kBudget + 2 * (kBlock + 4096));
}

/* A release of the held receivers is decided on a look at the service's
 * total; a pump held after that look stays held while the service is over
 * its budget.  The look is made on the main loop as it writes a quiet
 * receiver's packet, and kept waiting there until a busy receiver's pump
 * has gone past the budget. */
struct LateHold {
  static inline bool armed = false;
  static inline std::thread::id main_thread;
  static inline KuxReceiver *busy = nullptr;
  static inline KuxSharedDevice *device = nullptr;
  static inline guint64 held_at = 0;

  static void on_release ()
  {
    if (!armed || std::this_thread::get_id () != main_thread)
      return;
    armed = false;
    kux_receiver_add_shared_device (busy, device);
    /* Held once past the budget: the socket may take some of it later. */
    EXPECT_TRUE (run_until ([] { return kux_receiver_is_held_by_budget (busy); }, 20000));
    run_for (100);
    held_at = kux_receiver_get_queued_bytes (busy);
  }
};

TEST (ReceiverDevices, AReleaseDecidedBeforeAHoldDoesNotEndIt)
{
  ScopedBudget budget;
  auto machine = make_machine (
      kux::sim::FilterDriver{ .mode = kux::sim::FilterMode::kStream, .block_size = kBudgetBlock });
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);
  Settle settle (machine);
  ReceiverPeer quiet, busy;
  DevicePtr device = make_device (kPort);

  struct Hook {
    Hook () { kux_receiver_set_budget_release_hook (LateHold::on_release); }
    ~Hook () { kux_receiver_set_budget_release_hook (nullptr); }
  } hook;
  LateHold::main_thread = std::this_thread::get_id ();
  LateHold::busy = busy.receiver ();
  LateHold::device = device.get ();
  LateHold::armed = true;
  kux_receiver_queue_packet (quiet.receiver (), kux_udr_packet_new_device_added (77, "marker"));
  ASSERT_FALSE (LateHold::armed) << "the quiet receiver's write let no held receiver go";
  ASSERT_GT (LateHold::held_at, 0u);

  /* Nothing is read: the busy pump stays where it was held. */
  run_for (300);
  EXPECT_EQ (kux_receiver_get_queued_bytes (busy.receiver ()), LateHold::held_at);
  EXPECT_LE (kux_receiver_get_total_queued_bytes (), kBudget + kBudgetBlock + 64);
}

/* A driver block too large for one packet (a reader ends the connection on
 * a payload above the bound) is refused where it is read: the device ends as
 * on any failed driver read, with its removal announced, and the connection
 * stays. */
TEST (ReceiverDevices, ADriverBlockAboveThePacketBoundEndsTheDevice)
{
  constexpr size_t kBlock = KUX_UDR_MAX_PAYLOAD_LENGTH;
  auto machine = make_machine (kux::sim::FilterDriver{ .mode = kux::sim::FilterMode::kStream, .block_size = kBlock });
  kux::sim::ScopedInstall installed (machine);
  LogCapture log;
  Settle settle (machine);
  ReceiverPeer peer;
  DevicePtr device = make_device (kPort);
  kux_receiver_add_shared_device (peer.receiver (), device.get ());
  ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));

  auto removed = peer.receive_packet (20000);
  ASSERT_TRUE (removed);
  EXPECT_EQ (removed->type, UDR_DEVICE_REMOVED) << "no data packet comes first";
  EXPECT_TRUE (log.has ("The driver block is too large: " + std::to_string (kBlock) + " bytes"));
  ASSERT_TRUE (wait_detached (peer.receiver (), kPort));
  EXPECT_EQ (peer.disconnected (), 0);
}

}  // namespace
