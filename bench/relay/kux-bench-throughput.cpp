/* Groups 1, 2 and 7: one device streaming each way, beside plain loopback TCP, and the
 * service's CPU time per MB and per packet. */
#include "bench/relay/kux-bench-baselines.h"
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kux::bench {

namespace {

/* ---- 1. Driver -> remote ---------------------------------------------------- */

struct Rate {
  // The CPU figure stays NAN where no service process is measured, as with plain TCP.
  double mb_per_s = 0, packets_per_s = 0, cpu_ms_per_mb = NAN;
};

// Reads the device's stream on this thread for one window and takes the service's CPU time from
// its process figures before and after. A stream that ends early gives false, and the rate is then
// left as it was.
bool
driver_to_remote (size_t block, bool driver_cost, Rate *rate)
{
  Session session;
  if (!session.open (MachineOptions{ "stream", block, 1, 0, driver_cost }) || !session.warm_up ())
    return false;
  UdrReader *reader = &session.reader ();
  UdrView packet;

  const ProcessFigures before = session.service.figures ();
  const double start = now_seconds ();
  const double end = start + g_settings.window;
  uint64_t packets = 0;
  double now = start;
  /* Bounded by time and by count (about 8 GB of data). */
  while (now < end && packets < (8ull << 30) / block)
    {
      if (!reader->next (&packet))
        return false;
      if (packet.type == UDR_DATA_PACKET)
        packets++;
      // The clock is read when the count is a multiple of 64, which keeps its cost away from small
      // packets. The window can therefore run over by the time of up to 64 packets.
      if ((packets & 63) == 0)
        now = now_seconds ();
    }
  // The loop's last reading can be older than its last packet, so the time that the rates divide
  // by is taken afresh.
  now = now_seconds ();
  const ProcessFigures after = session.service.figures ();

  const double seconds = now - start;
  // Counts block bytes without packet headers, in units of a million bytes: 1000000 packets of 64
  // bytes are 64 MB.
  const double mb = static_cast<double> (packets * block) / 1e6;
  rate->mb_per_s = mb / seconds;
  rate->packets_per_s = static_cast<double> (packets) / seconds;
  // Half a CPU second spent on 2000 MB gives 0.25 ms/MB.
  rate->cpu_ms_per_mb = (after.cpu_seconds - before.cpu_seconds) * 1000.0 / mb;
  session.shutdown_remote ();
  return true;
}

/* Plain loopback TCP: one thread writes @block-sized sends as fast as it can,
 * this one reads them into a large buffer, as the remote end does. */
bool
tcp_stream (size_t block, Rate *rate)
{
  uint16_t port = 0;
  int listener = listen_loopback (&port);
  if (listener < 0)
    return false;
  std::atomic<bool> stop{ false };
  std::thread writer = tcp_writer (port, block, stop);
  int fd = accept_one (listener, 5000);
  close (listener);
  bool ok = fd >= 0;
  std::vector<uint8_t> buffer (1u << 20);
  uint64_t bytes = 0;
  double start = 0, now = 0;
  if (ok)
    {
      // What arrives during the warm-up is read and dropped, so that connection start-up does not
      // weigh on the figure.
      const double warm_end = now_seconds () + g_settings.warmup;
      while (ok && now_seconds () < warm_end)
        ok = recv (fd, buffer.data (), buffer.size (), 0) > 0;
      start = now = now_seconds ();
      while (ok && now < start + g_settings.window)
        {
          ssize_t n = recv (fd, buffer.data (), buffer.size (), 0);
          ok = n > 0;
          bytes += n > 0 ? static_cast<uint64_t> (n) : 0;
          // Read after each recv, so the elapsed time covers exactly the receives whose bytes were
          // counted.
          now = now_seconds ();
        }
    }
  // A writer may be blocked in a send; the flag alone would not free it, but closing this end
  // makes the send fail. The join is reached on the failure paths too, as a joinable thread must
  // not be destroyed.
  stop = true;
  if (fd >= 0)
    {
      shutdown (fd, SHUT_RDWR);
      close (fd);
    }
  writer.join ();
  if (!ok)
    return false;
  rate->mb_per_s = static_cast<double> (bytes) / 1e6 / (now - start);
  // One recv can return parts of several sends, so the packet rate is derived from the bytes:
  // 65536 bytes in 1024-byte blocks count as 64 packets.
  rate->packets_per_s = static_cast<double> (bytes) / static_cast<double> (block) / (now - start);
  return true;
}

/* ---- 2. Remote -> driver ---------------------------------------------------- */

/* The remote end sends data packets as fast as the service's read loop takes
 * them.  A connect request after the last one is answered only once the
 * driver has taken every data packet before it, so its answer ends the
 * measurement. */
bool
remote_to_driver (size_t block, bool driver_cost, Rate *rate)
{
  Session session;
  if (!session.open (MachineOptions{ "none", 512, 1, 0, driver_cost }))
    return false;
  UdrReader *reader = &session.reader ();
  const int32_t id = session.ids[0];
  const std::vector<uint8_t> marker = udr_connect_request (id, "bench-remote");
  UdrView packet;
  // Either answer will do, established or error, because only its arrival matters. Other packets
  // on the connection are read past.
  auto mark_and_wait = [&] {
    if (!write_all (session.remote_fd (), marker.data (), marker.size ()))
      return false;
    while (reader->next (&packet))
      if (packet.type == UDR_CONNECT_ESTABLISHED_ANSWER || packet.type == UDR_CONNECT_ERROR_ANSWER)
        return true;
    return false;
  };
  if (!mark_and_wait ())
    return false;

  /* Prepared in advance: a batch of packets written with one call. */
  const std::vector<uint8_t> one = udr_data_packet (id, block);
  // Whole packets up to 256 KiB: a packet of 65600 bytes gives 3 to a batch. A packet larger than
  // that still gives 1, so the batch is not empty.
  const size_t per_batch = std::max<size_t> (1, (256u * 1024u) / one.size ());
  std::vector<uint8_t> batch;
  for (size_t i = 0; i < per_batch; i++)
    batch.insert (batch.end (), one.begin (), one.end ());

  const double warm_end = now_seconds () + g_settings.warmup;
  while (now_seconds () < warm_end)
    if (!write_all (session.remote_fd (), batch.data (), batch.size ()))
      return false;
  // Waits until the warm-up packets have been taken. Otherwise the driver would work on them
  // inside the window although they are not counted.
  if (!mark_and_wait ())
    return false;

  const ProcessFigures before = session.service.figures ();
  const double start = now_seconds ();
  uint64_t packets = 0;
  // Time and count are checked between batches, so the total is a whole number of batches and can
  // pass either limit by part of one.
  while (now_seconds () < start + g_settings.window && packets < (8ull << 30) / block)
    {
      if (!write_all (session.remote_fd (), batch.data (), batch.size ()))
        return false;
      packets += per_batch;
    }
  if (!mark_and_wait ())
    return false;
  // Taken after the marker's answer, so the time to drain packets still in the buffers is charged
  // to the same packets.
  const double seconds = now_seconds () - start;
  const ProcessFigures after = session.service.figures ();

  const double mb = static_cast<double> (packets * block) / 1e6;
  rate->mb_per_s = mb / seconds;
  rate->packets_per_s = static_cast<double> (packets) / seconds;
  rate->cpu_ms_per_mb = (after.cpu_seconds - before.cpu_seconds) * 1000.0 / mb;
  return true;
}

}  // namespace

// For each block size and run, measures plain TCP once, then for each wanted direction both
// baselines and the service with and without driver cost. Samples are added only after all of a
// direction's measurements have succeeded, so service and baseline figures in a row come from the
// same runs.
void
run_throughput ()
{
  /* The goals, as shares of the minimal relay in the same run (and 1 GB/s
   * at 16 KiB toward the remote end). */
  struct Size {
    // A share of 0 means that the row gets no goal.
    size_t block;
    double to_remote_share;
    double to_driver_share;
    double floor_mb_per_s;
  };
  const Size sizes[] = {
    { 64, 0.3, 0.5, 0 }, { 1024, 0.5, 0.9, 0 }, { 16 * 1024, 0.9, 0, 1000 }, { 64 * 1024, 0, 0, 0 }
  };
  auto set_goal = [] (Row &r, double share, double floor_mb_per_s) {
    // Without a share the floor is not looked at either.
    if (share <= 0)
      return;
    r.goals = { Goal{ true, share, 0 } };
    // to_string (0.9) gives "0.900000", and its first three characters are the text shown, so a
    // share should have one decimal.
    r.goal_text = ">= " + std::to_string (share).substr (0, 3) + "x minimal relay";
    if (floor_mb_per_s > 0)
      {
        // Both goals must hold. With a minimal relay at 1050 MB/s the share asks for 945, so a
        // median of 980 passes that one but still misses the row for the floor of 1000.
        r.goals.push_back (Goal{ true, 0, floor_mb_per_s });
        r.goal_text += ", >= 1 GB/s";
      }
  };
  for (const Size &s : sizes)
    {
      const size_t block = s.block;
      const std::string label = size_label (block);
      /* Baselines and service take turns, so all see the same machine. */
      for (unsigned run = 0; run < g_settings.runs; run++)
        {
          Rate one_send;
          // This figure goes into the rows of both directions, so a failure skips both for this
          // run.
          if (!tcp_stream (block, &one_send))
            {
              fail ("plain TCP stream " + label);
              continue;
            }
          // Both directions share the loop body below; the first name is matched against --only,
          // the second is the heading in the table.
          const struct {
            const char *group_name;
            const char *row_group;
            const char *direction;
            bool (*measure) (size_t, bool, Rate *);
            bool (*baseline) (BaselineKind, size_t, BaselineRate *);
            double share;
            const char *batched_name;
          } directions[] = {
            { "to-remote", "1. driver -> remote (stream driver)", "driver -> remote", driver_to_remote,
              baseline_to_remote, s.to_remote_share, "batched TCP" },
            { "to-driver", "2. remote -> driver (taken by the driver)", "remote -> driver", remote_to_driver,
              baseline_to_driver, s.to_driver_share, "batched TCP sink" },
          };
          for (const auto &d : directions)
            {
              if (!wanted (d.group_name))
                continue;
              BaselineRate batched, minimal;
              if (!d.baseline (BaselineKind::kBatchedTcp, block, &batched)
                  || !d.baseline (BaselineKind::kMinimalRelay, block, &minimal))
                {
                  fail (std::string ("baselines ") + d.direction + " " + label);
                  continue;
                }
              Rate rate, with_cost;
              // Two separate sessions. The second, with driver cost, feeds just the row of that
              // name; the other rows, CPU time included, use the first.
              if (!d.measure (block, false, &rate) || !d.measure (block, true, &with_cost))
                {
                  fail (std::string (d.direction) + " " + label);
                  continue;
                }
              /* The headline: against the minimal relay. */
              Row &r = row (d.row_group, label, "MB/s");
              r.service.add (rate.mb_per_s);
              r.extra.add (rate.packets_per_s);
              r.extra_unit = "packets/s";
              r.baseline_name = "minimal relay";
              r.baseline.add (minimal.mb_per_s);
              // The first letter tells the directions apart: 'd' is driver -> remote, the one that
              // carries the floor.
              set_goal (r, d.share, d.direction[0] == 'd' ? s.floor_mb_per_s : 0);
              Row &b = row (d.row_group, label + " vs " + d.batched_name, "MB/s");
              b.service.add (rate.mb_per_s);
              b.baseline_name = d.batched_name;
              b.baseline.add (batched.mb_per_s);
              /* Above a real driver's floor: a system call per request. */
              Row &c = row (d.row_group, label + ", driver cost", "MB/s");
              c.service.add (with_cost.mb_per_s);
              c.baseline_name = "minimal relay";
              c.baseline.add (minimal.mb_per_s);
              Row &o = row (d.row_group, label + " vs one send per block", "MB/s");
              o.service.add (rate.mb_per_s);
              o.baseline_name = "TCP, one send per block";
              o.baseline.add (one_send.mb_per_s);

              row ("7. CPU per MB relayed", std::string (d.direction) + " " + label, "ms/MB")
                  .service.add (rate.cpu_ms_per_mb);
              Row &p = row ("7. CPU per MB relayed", std::string (d.direction) + " " + label + " per packet", "us");
              // Converts ms/MB to microseconds per packet: 0.5 ms/MB at 1024-byte blocks is 0.5 *
              // 1000 * 1024 / 1e6 = 0.512 us.
              p.service.add (rate.cpu_ms_per_mb * 1000.0 * static_cast<double> (block) / 1e6);
              p.baseline_name = "minimal relay";
              p.baseline.add (minimal.cpu_us_per_packet);
              if (block == 64 && d.direction[0] == 'd')
                {
                  // A fixed upper bound with factor 0, so the minimal relay's figure in this row
                  // is for comparison and does not affect the goal.
                  p.goals = { Goal{ false, 0, 0.25 } };
                  p.goal_text = "<= 0.25 us";
                }
            }
        }
    }
}

}  // namespace kux::bench
