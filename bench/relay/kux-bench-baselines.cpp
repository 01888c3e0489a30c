/* The baselines the relay rows are measured against, each in this process
 * over a loopback connection with TCP_NODELAY as the service's receivers
 * have, read by the same UDR reader as the service's remote end:
 *
 * - one send per block: a thread sends bare blocks, one send() each, and
 *   the reader takes whatever arrives (no framing);
 * - batched TCP: the relay's framing and batch limits (up to 1,024 packets
 *   and 256 KiB per writev), packets prepared in advance, one thread; the
 *   reader parses each header;
 * - minimal relay: what the service does per packet and nothing else.
 *   Toward the remote end, one thread copies each prepared block behind its
 *   36-byte header (UDR header, data fields, the driver's two size words)
 *   into a pooled buffer and writes batches with writev; toward the driver,
 *   one thread reads what the remote end sends, parses each header and
 *   copies each block out into a pooled buffer, as a driver takes it.
 *
 * The figures are data bytes (the block, not its header) per second, as the
 * service's rows count them, and the sending (or, toward the driver, the
 * relaying) thread's CPU time per packet. */
#include "bench/relay/kux-bench-baselines.h"
#include "bench/relay/kux-bench-report.h"

#include "platform/kux-le-bytes.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace kux::bench {

namespace {

constexpr size_t kBatchPackets = 1024;
constexpr size_t kBatchBytes = 256 * 1024;
/* UDR header, data_flag and data_length, and the driver's two size words. */
constexpr size_t kToRemoteHeader = KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_PAYLOAD_SIZE + 8;
static_assert (kToRemoteHeader == 36);

double
thread_cpu_seconds ()
{
  struct timespec ts = {};
  clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double> (ts.tv_sec) + static_cast<double> (ts.tv_nsec) / 1e9;
}

void
no_delay (int fd)
{
  int one = 1;
  setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/* Writes @n vectors whole (blocking, with the socket's time-out). */
bool
writev_all (int fd, struct iovec *iov, size_t n)
{
  while (n > 0)
    {
      const ssize_t written = writev (fd, iov, static_cast<int> (std::min<size_t> (n, IOV_MAX)));
      if (written <= 0)
        return false;
      size_t left = static_cast<size_t> (written);
      while (n > 0 && left >= iov->iov_len)
        {
          left -= iov->iov_len;
          iov++;
          n--;
        }
      if (n > 0)
        {
          iov->iov_base = static_cast<uint8_t *> (iov->iov_base) + left;
          iov->iov_len -= left;
        }
    }
  return true;
}

/* How many packets of @packet_size one batch takes. */
size_t
batch_count (size_t packet_size)
{
  return std::clamp<size_t> (kBatchBytes / packet_size, 1, kBatchPackets);
}

/* A connected pair: @writer_fd for the sending side, @reader_fd for the
 * receiving one; false when loopback fails. */
bool
connect_pair (int *writer_fd, int *reader_fd)
{
  uint16_t port = 0;
  const int listener = listen_loopback (&port);
  if (listener < 0)
    return false;
  *writer_fd = connect_loopback (port, 5000);
  *reader_fd = *writer_fd >= 0 ? accept_one (listener, 5000) : -1;
  close (listener);
  if (*reader_fd < 0)
    {
      if (*writer_fd >= 0)
        close (*writer_fd);
      return false;
    }
  no_delay (*writer_fd);
  no_delay (*reader_fd);
  return true;
}

/* The sender of the driver -> remote baselines: batched (prepared packets)
 * or the minimal relay (a copy behind a header into a pooled buffer). */
void
send_to_remote (int fd, size_t block, bool copy, const std::atomic<bool> &stop, std::atomic<uint64_t> *packets,
                double *cpu_seconds)
{
  const size_t packet_size = kToRemoteHeader + block;
  const size_t per_batch = batch_count (packet_size);
  /* The driver's block as a read leaves it, and the packet it becomes. */
  std::vector<uint8_t> source (block, 0x5a);
  std::vector<uint8_t> prepared (packet_size);
  auto frame = [block] (uint8_t *packet) {
    le::MutableBytes bytes (packet, kToRemoteHeader);
    le::write_u32 (bytes, KUX_UDR_HEADER_LENGTH_OFFSET, static_cast<uint32_t> (KUX_UDR_DATA_PAYLOAD_SIZE + 8 + block));
    le::write_u32 (bytes, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET, 0);
    le::write_u32 (bytes, KUX_UDR_HEADER_MAGIC_OFFSET, KUX_UDR_MAGIC);
    le::write_u32 (bytes, KUX_UDR_HEADER_SIZE + KUX_UDR_TYPE_OFFSET, UDR_DATA_PACKET);
    le::write_u32 (bytes, KUX_UDR_HEADER_SIZE + KUX_UDR_DEVICE_ID_OFFSET, 1);
    le::write_u32 (bytes, KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_FLAG_OFFSET, KUX_UDR_DATA_FLAG);
    le::write_u32 (bytes, KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_LENGTH_OFFSET, static_cast<uint32_t> (8 + block));
    le::write_u32 (bytes, KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_OFFSET, static_cast<uint32_t> (8 + block));
    le::write_u32 (bytes, KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_OFFSET + 4, 0);
  };
  frame (prepared.data ());
  std::memcpy (prepared.data () + kToRemoteHeader, source.data (), block);

  /* The pool: one buffer per packet of a batch, reused batch after batch. */
  std::vector<std::vector<uint8_t>> pool (copy ? per_batch : 0, std::vector<uint8_t> (packet_size));
  std::vector<struct iovec> iov (per_batch);
  const double cpu_start = thread_cpu_seconds ();
  const double deadline = now_seconds () + g_settings.warmup + g_settings.window + 10;
  uint64_t sent = 0;
  while (!stop.load (std::memory_order_relaxed) && now_seconds () < deadline)
    {
      for (size_t i = 0; i < per_batch; i++)
        {
          uint8_t *packet = prepared.data ();
          if (copy)
            {
              packet = pool[i].data ();
              frame (packet);
              std::memcpy (packet + kToRemoteHeader, source.data (), block);
            }
          iov[i] = { packet, packet_size };
        }
      if (!writev_all (fd, iov.data (), per_batch))
        break;
      sent += per_batch;
      packets->store (sent, std::memory_order_relaxed);
    }
  *cpu_seconds = thread_cpu_seconds () - cpu_start;
}

/* The sender toward the driver: the remote end's prepared packets in
 * writev batches of the relay's limits. */
void
send_to_driver (int fd, size_t block, const std::atomic<bool> &stop)
{
  const std::vector<uint8_t> one = udr_data_packet (1, block);
  const size_t per_batch = batch_count (one.size ());
  std::vector<struct iovec> iov (per_batch);
  const double deadline = now_seconds () + g_settings.warmup + g_settings.window + 10;
  while (!stop.load (std::memory_order_relaxed) && now_seconds () < deadline)
    {
      for (size_t i = 0; i < per_batch; i++)
        iov[i] = { const_cast<uint8_t *> (one.data ()), one.size () };
      if (!writev_all (fd, iov.data (), per_batch))
        break;
    }
}

}  // namespace

bool
baseline_to_remote (BaselineKind kind, size_t block, BaselineRate *rate)
{
  int writer_fd = -1, reader_fd = -1;
  if (!connect_pair (&writer_fd, &reader_fd))
    return false;
  std::atomic<bool> stop{ false };
  std::atomic<uint64_t> sent{ 0 };
  double sender_cpu = 0;
  std::thread writer ([&] {
    send_to_remote (writer_fd, block, kind == BaselineKind::kMinimalRelay, stop, &sent, &sender_cpu);
    shutdown (writer_fd, SHUT_WR);
  });

  UdrReader reader (reader_fd);
  UdrView packet;
  bool ok = true;
  const double warm_end = now_seconds () + g_settings.warmup;
  while (ok && now_seconds () < warm_end)
    ok = reader.next (&packet);
  const uint64_t sent_before = sent.load ();
  const double start = now_seconds ();
  uint64_t packets = 0;
  double now = start;
  while (ok && now < start + g_settings.window)
    {
      ok = reader.next (&packet);
      packets += ok && packet.type == UDR_DATA_PACKET && packet.data_length == 8 + block;
      if ((packets & 63) == 0)
        now = now_seconds ();
    }
  now = now_seconds ();
  const uint64_t sent_in_window = sent.load () - sent_before;
  stop = true;
  shutdown (reader_fd, SHUT_RDWR);
  writer.join ();
  close (reader_fd);
  close (writer_fd);
  if (!ok || packets == 0)
    return false;
  const double seconds = now - start;
  rate->mb_per_s = static_cast<double> (packets * block) / 1e6 / seconds;
  rate->packets_per_s = static_cast<double> (packets) / seconds;
  /* The sender's CPU over its whole run, per packet it sent. */
  (void) sent_in_window;
  rate->cpu_us_per_packet = sent.load () > 0 ? sender_cpu * 1e6 / static_cast<double> (sent.load ()) : 0;
  return true;
}

bool
baseline_to_driver (BaselineKind kind, size_t block, BaselineRate *rate)
{
  int writer_fd = -1, reader_fd = -1;
  if (!connect_pair (&writer_fd, &reader_fd))
    return false;
  std::atomic<bool> stop{ false };
  std::thread writer ([&] {
    send_to_driver (writer_fd, block, stop);
    shutdown (writer_fd, SHUT_WR);
  });

  /* The relay's side: parse, and (minimal relay) copy each block into a
   * pooled buffer as the driver takes it. */
  const bool copy = kind == BaselineKind::kMinimalRelay;
  std::vector<std::vector<uint8_t>> pool (8, std::vector<uint8_t> (block + 8));
  size_t next_buffer = 0;
  UdrReader reader (reader_fd);
  UdrView packet;
  bool ok = true;
  auto take = [&] {
    ok = reader.next (&packet);
    if (!ok || packet.type != UDR_DATA_PACKET || packet.data_length != block)
      return false;
    if (copy)
      {
        std::memcpy (pool[next_buffer].data (), packet.payload + KUX_UDR_DATA_OFFSET, block);
        next_buffer = (next_buffer + 1) % pool.size ();
      }
    return true;
  };
  const double warm_end = now_seconds () + g_settings.warmup;
  while (ok && now_seconds () < warm_end)
    take ();
  const double cpu_start = thread_cpu_seconds ();
  const double start = now_seconds ();
  uint64_t packets = 0;
  double now = start;
  while (ok && now < start + g_settings.window)
    {
      packets += take ();
      if ((packets & 63) == 0)
        now = now_seconds ();
    }
  now = now_seconds ();
  const double cpu = thread_cpu_seconds () - cpu_start;
  stop = true;
  shutdown (reader_fd, SHUT_RDWR);
  writer.join ();
  close (reader_fd);
  close (writer_fd);
  if (!ok || packets == 0)
    return false;
  const double seconds = now - start;
  rate->mb_per_s = static_cast<double> (packets * block) / 1e6 / seconds;
  rate->packets_per_s = static_cast<double> (packets) / seconds;
  rate->cpu_us_per_packet = cpu * 1e6 / static_cast<double> (packets);
  return true;
}

}  // namespace kux::bench
