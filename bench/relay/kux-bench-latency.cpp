/* Group 3: the round trip of 1 KiB blocks through the echo driver, beside a TCP echo. */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kux::bench {

namespace {

/* ---- 3. Round-trip latency ------------------------------------------------ */

struct Latency {
  // In microseconds; all three stay zero when there are no samples.
  double p50 = 0, p99 = 0, max = 0;
};

// Sorts the caller's vector in place and picks the percentiles by index, without interpolation: of
// 300 samples, p50 is us[150] and p99 is us[297]. With a single sample all three figures are that
// sample.
Latency
summarise (std::vector<double> &us)
{
  std::sort (us.begin (), us.end ());
  Latency l;
  if (us.empty ())
    return l;
  l.p50 = us[us.size () / 2];
  l.p99 = us[std::min (us.size () - 1, us.size () * 99 / 100)];
  l.max = us.back ();
  return l;
}

bool
echo_latency (Latency *latency)
{
  Session session;
  if (!session.open (MachineOptions{ "echo", 512, 1 }))
    return false;
  UdrReader *reader = &session.reader ();
  const int32_t id = session.ids[0];
  const std::vector<uint8_t> connect = udr_connect_request (id, "bench-remote");
  UdrView packet;
  if (!write_all (session.remote_fd (), connect.data (), connect.size ()))
    return false;
  // Packets that come before the answer are dropped, so the timed loop starts on an established
  // connection.
  while (reader->next (&packet) && packet.type != UDR_CONNECT_ESTABLISHED_ANSWER)
    ;
  // Built once, before the clock runs, so making the packet is not part of any round trip.
  const std::vector<uint8_t> block = udr_data_packet (id, 1024);
  std::vector<double> us;
  us.reserve (g_settings.latency_blocks);
  // Checked between blocks only. If the minute runs out first, the summary covers the blocks done
  // so far.
  const double deadline = now_seconds () + 60;
  for (unsigned i = 0; i < g_settings.latency_blocks && now_seconds () < deadline; i++)
    {
      const double t = now_seconds ();
      if (!write_all (session.remote_fd (), block.data (), block.size ()))
        return false;
      // One block is under way at a time. Packets of other types are skipped, and the time spent
      // on them counts towards the round trip.
      do
        if (!reader->next (&packet))
          return false;
      while (packet.type != UDR_DATA_PACKET);
      us.push_back ((now_seconds () - t) * 1e6);
    }
  *latency = summarise (us);
  return true;
}

// The baseline: blocks of 1024 bytes sent to a thread of this process and back over loopback, one
// at a time like the relay's.
bool
tcp_echo_latency (Latency *latency)
{
  uint16_t port = 0;
  int listener = listen_loopback (&port);
  if (listener < 0)
    return false;
  // The thread uses listener by reference, so the listener may be closed only after the join.
  std::thread echo ([&] {
    int fd = accept_one (listener, 5000);
    if (fd < 0)
      return;
    uint8_t data[1024];
    while (read_all (fd, data, sizeof data) && write_all (fd, data, sizeof data))
      ;
    close (fd);
  });
  int fd = connect_loopback (port, 5000);
  std::vector<double> us;
  uint8_t data[1024] = {};
  const double deadline = now_seconds () + 60;
  for (unsigned i = 0; fd >= 0 && i < g_settings.latency_blocks && now_seconds () < deadline; i++)
    {
      const double t = now_seconds ();
      if (!write_all (fd, data, sizeof data) || !read_all (fd, data, sizeof data))
        break;
      us.push_back ((now_seconds () - t) * 1e6);
    }
  if (fd >= 0)
    {
      // Ends the echo thread's read_all() and with it its loop; without this the join below would
      // wait forever.
      shutdown (fd, SHUT_RDWR);
      close (fd);
    }
  echo.join ();
  close (listener);
  // A baseline with fewer blocks than asked for counts as failed, whether the connection broke or
  // the time ran out.
  if (us.size () < g_settings.latency_blocks)
    return false;
  *latency = summarise (us);
  return true;
}

}  // namespace

void
run_latency ()
{
  const std::string group = "3. round trip, 1 KiB through the echo driver";
  for (unsigned run = 0; run < g_settings.runs; run++)
    {
      Latency service, tcp;
      // Both measurements must succeed before any row is touched, so every service sample has a
      // baseline sample from the same run.
      if (!tcp_echo_latency (&tcp))
        {
          fail ("plain TCP echo");
          continue;
        }
      if (!echo_latency (&service))
        {
          fail ("echo round trip");
          continue;
        }
      const struct {
        const char *label;
        double s, b;
      } figures[] = { { "p50", service.p50, tcp.p50 },
                      { "p99", service.p99, tcp.p99 },
                      { "max", service.max, tcp.max } };
      for (const auto &f : figures)
        {
          Row &r = row (group, f.label, "us");
          r.service.add (f.s);
          r.baseline_name = "TCP echo";
          r.baseline.add (f.b);
          // Only p99 has a goal. Its bound is twice the baseline's median plus 100 us: a TCP p99
          // of 30 us allows 160 us.
          if (strcmp (f.label, "p99") == 0)
            {
              r.goals = { Goal{ false, 2, 100 } };
              r.goal_text = "<= 2x TCP + 100 us";
            }
        }
    }
}

}  // namespace kux::bench
