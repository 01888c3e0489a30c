/* A streaming device costs the receiver no heap allocation per packet:
 * blocks are read into shared chunks, used again once written, queued a
 * batch at a time and written with writev.  Counted over the whole process
 * (every thread, GLib's own allocations included) while a reader thread
 * drains the remote end of a real loopback connection. */
#include "platform/kux-sim-machine.h"
#include "receiver/kux-receiver-private.h"
#include "tests/receiver/receiver-peer.h"
#include "tests/support/kux-alloc-counter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace kux::test;

namespace {

const std::string kHubKey = kux::sim::usb_driver_key (1);
constexpr unsigned kPort = 3;

/* Reads whole UDR packets from a socket into one buffer, parsing them in
 * place: nothing here allocates once it is built. */
class DrainingReader {
 public:
  explicit DrainingReader (int fd) : fd_ (fd), buffer_ (1u << 20) {}

  /* The next packet's type and payload length; false on an end, an error
   * or five seconds without data. */
  bool next (guint32 *type, guint32 *payload_length)
  {
    if (!fill (KUX_UDR_HEADER_SIZE))
      return false;
    const KuxUdrHeader header = kux_udr_header_parse (
        { reinterpret_cast<const std::byte *> (buffer_.data () + start_), KUX_UDR_HEADER_SIZE });
    if (header.magic != KUX_UDR_MAGIC || header.length < 4 || header.length > buffer_.size () - KUX_UDR_HEADER_SIZE
        || !fill (KUX_UDR_HEADER_SIZE + header.length))
      return false;
    const guint8 *payload = buffer_.data () + start_ + KUX_UDR_HEADER_SIZE;
    *type = static_cast<guint32> (payload[0]) | static_cast<guint32> (payload[1]) << 8
            | static_cast<guint32> (payload[2]) << 16 | static_cast<guint32> (payload[3]) << 24;
    *payload_length = header.length;
    start_ += KUX_UDR_HEADER_SIZE + header.length;
    return true;
  }

 private:
  bool fill (gsize wanted)
  {
    if (end_ - start_ >= wanted)
      return true;
    memmove (buffer_.data (), buffer_.data () + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    while (end_ < wanted)
      {
        pollfd p{ fd_, POLLIN, 0 };
        if (poll (&p, 1, 5000) <= 0)
          return false;
        const ssize_t n = recv (fd_, buffer_.data () + end_, buffer_.size () - end_, 0);
        if (n <= 0)
          return false;
        end_ += static_cast<gsize> (n);
      }
    return true;
  }

  int fd_;
  std::vector<guint8> buffer_;
  gsize start_ = 0, end_ = 0;
};

/* The block size: small blocks share a chunk, large ones fill the
 * receiver's queue to its high mark, whose chunks then come and go a few
 * at a time. */
class ReceiverAllocations : public testing::TestWithParam<gsize> {};

TEST_P (ReceiverAllocations, SteadyStreamingAllocatesNothingPerPacket)
{
  if (!kux::alloc::available ())
    GTEST_SKIP () << "the allocation counter is compiled out under sanitizers";
  const gsize kBlock = GetParam ();
  constexpr unsigned kWarmUpPackets = 5000;
  constexpr unsigned kCountedPackets = 20000;

  kux::sim::Hub hub;
  hub.name = "USB#ROOT_HUB20#1";
  hub.driver_key = kHubKey;
  hub.ports = { { kPort, kux::sim::make_device (0x0781, 0x5567, kux::sim::usb_driver_key (7), "Cruzer") } };
  auto machine = kux::sim::MachineBuilder ()
                     .root_hub (std::move (hub))
                     .filter_driver ({ .mode = kux::sim::FilterMode::kStream, .block_size = kBlock })
                     .build ();
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);
  {
    ReceiverPeer peer;
    GError *error = nullptr;
    auto *device = static_cast<KuxSharedDevice *> (
        g_initable_new (KUX_TYPE_SHARED_DEVICE, nullptr, &error, "session-id", "abc", "usb-hub-name", kHubKey.c_str (),
                        "usb-port", static_cast<guchar> (kPort), nullptr));
    ASSERT_NE (device, nullptr) << error->message;
    kux_receiver_add_shared_device (peer.receiver (), device);
    g_object_unref (device);
    std::optional<UdrPacket> added;
    do
      added = peer.receive_packet (20000);
    while (added && added->type != UDR_DEVICE_ADDED);
    ASSERT_TRUE (added);

    const int fd = g_socket_get_fd (g_socket_connection_get_socket (peer.remote ()));
    std::atomic<bool> done{ false };
    bool read_ok = false;
    unsigned data_packets = 0;
    guint64 allocations = 0;
    std::thread reader ([&] {
      DrainingReader stream (fd);
      guint32 type = 0, length = 0;
      bool ok = true;
      for (unsigned i = 0; ok && i < kWarmUpPackets; i++)
        ok = stream.next (&type, &length);
      kux::alloc::start ();
      for (unsigned i = 0; ok && i < kCountedPackets; i++)
        {
          ok = stream.next (&type, &length);
          if (ok && type == UDR_DATA_PACKET && length > KUX_UDR_DATA_PAYLOAD_SIZE)
            data_packets++;
        }
      allocations = kux::alloc::stop ();
      read_ok = ok;
      done = true;
      g_main_context_wakeup (nullptr);
    });
    /* The receiver's main loop runs here for the while, as in the service. */
    while (!done.load ())
      g_main_context_iteration (nullptr, TRUE);
    reader.join ();

    ASSERT_TRUE (read_ok);
    EXPECT_EQ (data_packets, kCountedPackets);
    const double per_packet = static_cast<double> (allocations) / kCountedPackets;
    /* Neither a hand-over to the data loop nor a wait for the socket
     * allocates; GLib's own bookkeeping now and then may.  A data path that
     * copies costs one per packet, chunks made again as the queue swings
     * about 0.1, and a source made for each wait for a full socket
     * (this under load, at 16 KiB) a few hundredths. */
    EXPECT_LE (per_packet, 0.01) << allocations << " allocations for " << kCountedPackets << " packets"
                                 << (kux::alloc::slices_counted () ? "" : " (slices not counted)");
    RecordProperty ("allocations", std::to_string (allocations));
  }
  /* The receiver's disposal closes the device; the machine outlives its
   * workers. */
  EXPECT_TRUE (run_until (
      [&] {
        return kux_shared_device_get_closes_in_flight () == 0 && kux_shared_device_get_work_in_flight () == 0
               && machine->all_released ();
      },
      20000))
      << machine->open_resources ();
}

INSTANTIATE_TEST_SUITE_P (BlockSizes, ReceiverAllocations, testing::Values (64, 16 * 1024));

}  // namespace

int
main (int argc, char **argv)
{
  kux::alloc::prepare (argv);
  testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
