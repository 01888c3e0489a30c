/* Remote ends that are alive but do not read: one that takes nothing while
 * a device streams is ended as a dead one, an idle one is kept, and one
 * that floods the receiver with requests while it reads nothing makes the
 * receiver stop reading at the queue's bound instead of holding more.  And
 * one that hangs up mid-stream leaves no thread busy. */
#include "platform/kux-sim-machine.h"
#include "receiver/kux-receiver-private.h"
#include "tests/receiver/receiver-peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using namespace kux::test;

namespace {

const std::string kHubKey = kux::sim::usb_driver_key (1);
constexpr unsigned kPort = 3;
constexpr guint64 kHighMark = 8u * 1024u * 1024u;

std::shared_ptr<kux::sim::Machine>
make_machine (kux::sim::FilterDriver driver)
{
  kux::sim::Hub hub;
  hub.name = "USB#ROOT_HUB20#1";
  hub.driver_key = kHubKey;
  hub.ports = { { kPort, kux::sim::make_device (0x0781, 0x5567, kux::sim::usb_driver_key (7), "Cruzer") } };
  auto machine = kux::sim::MachineBuilder ().root_hub (std::move (hub)).filter_driver (std::move (driver)).build ();
  machine->set_request_log_enabled (false);
  return machine;
}

struct Unref {
  void operator() (gpointer object) const { g_object_unref (object); }
};
using DevicePtr = std::unique_ptr<KuxSharedDevice, Unref>;

DevicePtr
make_device ()
{
  return DevicePtr (static_cast<KuxSharedDevice *> (
      g_initable_new (KUX_TYPE_SHARED_DEVICE, nullptr, nullptr, "session-id", "abc", "usb-hub-name", kHubKey.c_str (),
                      "usb-port", static_cast<guchar> (kPort), nullptr)));
}

/* Waits, after the receiver and its devices, for every close and every
 * resource of the machine. */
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

struct ScopedStallTimeout {
  explicit ScopedStallTimeout (guint ms) { kux_receiver_set_stall_timeout (ms); }
  ~ScopedStallTimeout () { kux_receiver_set_stall_timeout (0); }
};

std::optional<UdrPacket>
receive_type (ReceiverPeer &peer, guint32 type)
{
  for (;;)
    {
      auto packet = peer.receive_packet (20000);
      if (!packet || packet->type == type)
        return packet;
    }
}

void
set_buffer (GSocketConnection *connection, int option, int bytes)
{
  g_autoptr (GError) error = nullptr;
  EXPECT_TRUE (g_socket_set_option (g_socket_connection_get_socket (connection), SOL_SOCKET, option, bytes, &error));
}

/* With a stall timeout of 1 s: a remote end that takes nothing while its
 * device streams is ended within two periods, with the dead-peer line; one
 * whose device is idle, or that reads (slowly, in steps), is kept. */
TEST (ReceiverStall, ARemoteEndThatTakesNothingWhileDataWaitsIsEnded)
{
  struct Case {
    const char *name;
    kux::sim::FilterMode mode;
    bool reads;
    bool ended;
  } cases[] = {
    { "streaming, not read", kux::sim::FilterMode::kStream, false, true },
    { "idle, not read", kux::sim::FilterMode::kNone, false, false },
    { "streaming, read in steps", kux::sim::FilterMode::kStream, true, false },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      ScopedStallTimeout timeout (1000);
      auto machine = make_machine (kux::sim::FilterDriver{ .mode = c.mode, .block_size = 16 * 1024 });
      kux::sim::ScopedInstall installed (machine);
      LogCapture log;
      Settle settle (machine);
      ReceiverPeer peer;
      DevicePtr device = make_device ();
      kux_receiver_add_shared_device (peer.receiver (), device.get ());
      ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));

      const gint64 start = g_get_monotonic_time ();
      while (g_get_monotonic_time () - start < 3 * G_USEC_PER_SEC && peer.disconnected () == 0)
        {
          run_for (50);
          if (c.reads)
            {
              for (int i = 0; i < 64; i++)
                ASSERT_TRUE (peer.receive_packet ());
            }
        }
      EXPECT_EQ (peer.disconnected (), c.ended ? 1 : 0);
      EXPECT_EQ (
          log.count ("There was a problem reading the receiver packet: The remote end has taken no data for 1 s"),
          c.ended ? 1u : 0u);
      if (c.ended)
        {
          EXPECT_LT (g_get_monotonic_time () - start, 2500 * G_TIME_SPAN_MILLISECOND);
        }
      peer.drop_receiver ();
    }
}

/* A remote end that sends connect requests and reads nothing: the receiver
 * answers each until its queue reaches the high mark, then reads no more;
 * the requests wait in the socket.  Once the remote end reads, every one of
 * them is answered, in order. */
TEST (ReceiverBackPressure, AFloodOfRequestsStopsTheReadingAtTheHighMark)
{
  LogCapture log;
  auto machine = make_machine (kux::sim::FilterDriver{ .mode = kux::sim::FilterMode::kNone });
  kux::sim::ScopedInstall installed (machine);
  Settle settle (machine);
  ReceiverPeer peer;
  DevicePtr device = make_device ();
  const gint id = kux_shared_device_get_id (device.get ());
  kux_receiver_add_shared_device (peer.receiver (), device.get ());
  ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));
  peer.send (udr_connect_request (id, "pc"));
  ASSERT_TRUE (receive_type (peer, UDR_CONNECT_ESTABLISHED_ANSWER));

  /* Small socket buffers, so that the queue, not the system, holds the
   * answers. */
  for (GSocketConnection *connection : { peer.local (), peer.remote () })
    for (int option : { SO_SNDBUF, SO_RCVBUF })
      set_buffer (connection, option, 64 * 1024);

  constexpr size_t kRequests = 400000;
  const auto request = udr_connect_request (id, "pc");
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < kRequests; i++)
    stream.insert (stream.end (), request.begin (), request.end ());
  std::atomic<bool> all_sent{ false };
  std::thread sender ([&] {
    write_all (peer.remote (), stream.data (), stream.size ());
    all_sent = true;
  });

  /* The queue reaches the high mark, and stays there. */
  guint64 highest = 0;
  auto watch = [&] {
    highest = std::max (highest, kux_receiver_get_queued_bytes (peer.receiver ()));
    return highest > kHighMark;
  };
  ASSERT_TRUE (run_until (watch, 30000)) << highest;
  run_until (
      [&] {
        watch ();
        return false;
      },
      500);
  EXPECT_FALSE (all_sent.load ()) << "the receiver went on reading";
  EXPECT_LE (highest, kHighMark + 1024);

  /* Reading: every request is answered, in order, and the reading goes
   * on. */
  constexpr size_t kAnswer = KUX_UDR_HEADER_SIZE + KUX_UDR_ID_PAYLOAD_SIZE;
  std::vector<uint8_t> answers (kRequests * kAnswer);
  ASSERT_TRUE (peer.receive (answers.data (), answers.size (), 60000));
  for (size_t i = 0; i < kRequests; i++)
    {
      const std::span<const std::byte> packet (reinterpret_cast<const std::byte *> (answers.data () + i * kAnswer),
                                               kAnswer);
      ASSERT_EQ (kux_udr_read_u32 (packet, 0), KUX_UDR_ID_PAYLOAD_SIZE) << i;
      ASSERT_EQ (kux_udr_read_u32 (packet, KUX_UDR_HEADER_SIZE), UDR_CONNECT_ERROR_ANSWER) << i;
      ASSERT_EQ (kux_udr_read_i32 (packet, KUX_UDR_HEADER_SIZE + 4), id) << i;
    }
  sender.join ();
  EXPECT_TRUE (all_sent.load ());
  EXPECT_TRUE (run_until ([&] { return kux_receiver_get_queued_bytes (peer.receiver ()) == 0; }, 5000));
  EXPECT_EQ (peer.disconnected (), 0);
}

/* The CPU time (clock ticks) the receivers' data loop threads have used. */
long
data_loop_ticks ()
{
  long ticks = 0;
  for (const auto &task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
      std::ifstream comm (task.path () / "comm");
      std::string name;
      std::getline (comm, name);
      if (name != "kux-data-loop")
        continue;
      /* Fields 14 and 15, after the name in parentheses. */
      std::ifstream stat_file (task.path () / "stat");
      std::string stat ((std::istreambuf_iterator<char> (stat_file)), std::istreambuf_iterator<char> ());
      std::istringstream fields (stat.substr (stat.rfind (')') + 2));
      std::string field;
      long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && fields >> field; i++)
        {
          if (i == 14)
            utime = std::stol (field);
          else if (i == 15)
            stime = std::stol (field);
        }
      ticks += utime + stime;
    }
  return ticks;
}

/* A remote end that closes or resets its end while a device streams: the
 * connection ends, and the socket, which the system reports as hung up
 * from then on whatever is asked of it, does not keep the receiver's data
 * loop awake while the receiver lives on. */
TEST (ReceiverHangUp, ARemoteEndThatHangsUpMidStreamLeavesTheDataLoopIdle)
{
  struct Case {
    const char *name;
    bool reset;
  } cases[] = { { "closed", false }, { "reset", true } };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      auto machine = make_machine (
          kux::sim::FilterDriver{ .mode = kux::sim::FilterMode::kStream, .block_size = 16 * 1024 });
      kux::sim::ScopedInstall installed (machine);
      LogCapture log;
      Settle settle (machine);
      ReceiverPeer peer;
      DevicePtr device = make_device ();
      kux_receiver_add_shared_device (peer.receiver (), device.get ());
      ASSERT_TRUE (receive_type (peer, UDR_DEVICE_ADDED));
      /* The socket fills, and the writer waits for it. */
      for (int i = 0; i < 64; i++)
        ASSERT_TRUE (peer.receive_packet ());
      run_for (100);

      peer.close_remote (c.reset);
      ASSERT_TRUE (run_until ([&] { return peer.disconnected () > 0; }, 10000));
      run_for (200);
      const long before = data_loop_ticks ();
      run_for (1000);
      /* A loop woken on every turn takes most of the second. */
      EXPECT_LT (data_loop_ticks () - before, sysconf (_SC_CLK_TCK) / 5);
      peer.drop_receiver ();
    }
}

}  // namespace
