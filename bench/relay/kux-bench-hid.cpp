/* Group 8: devices that speak at a fixed rate, as keyboards, mice and
 * sensors do.  The stream driver pauses between blocks (the read stays
 * pending until the next report is due), so the figures are the service's
 * CPU share of one core and the reports it delivers per second. */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>

namespace kux::bench {

namespace {

struct HidRate {
  double reports_per_s = 0;
  double core_percent = 0;
};

bool
hid_device (unsigned hz, HidRate *rate)
{
  Session session;
  if (!session.open (MachineOptions{ "stream", 64, 1, 1000000u / hz }) || !session.warm_up ())
    return false;
  UdrReader *reader = &session.reader ();
  UdrView packet;

  /* A longer window than the throughput figures: the counts are small. */
  const double window = std::max (1.0, 2 * g_settings.window);
  const ProcessFigures before = session.service.figures ();
  const double start = now_seconds ();
  uint64_t reports = 0;
  double now = start;
  while (now < start + window)
    {
      if (!reader->next (&packet))
        return false;
      if (packet.type == UDR_DATA_PACKET)
        reports++;
      now = now_seconds ();
    }
  const ProcessFigures after = session.service.figures ();
  const double seconds = now - start;
  rate->reports_per_s = static_cast<double> (reports) / seconds;
  rate->core_percent = (after.cpu_seconds - before.cpu_seconds) * 100.0 / seconds;
  session.shutdown_remote ();
  return true;
}

/* The floor: a bare loop that sleeps to the same schedule and sends one
 * 100-byte report per interval over loopback, read by another thread; its
 * thread's CPU share of one core. */
bool
bare_sleep_and_send (unsigned hz, double *core_percent)
{
  uint16_t port = 0;
  const int listener = listen_loopback (&port);
  if (listener < 0)
    return false;
  const int writer_fd = connect_loopback (port, 5000);
  const int reader_fd = writer_fd >= 0 ? accept_one (listener, 5000) : -1;
  close (listener);
  if (reader_fd < 0)
    {
      if (writer_fd >= 0)
        close (writer_fd);
      return false;
    }
  std::thread reader ([reader_fd] {
    char buffer[4096];
    while (recv (reader_fd, buffer, sizeof buffer, 0) > 0)
      ;
  });
  const double window = std::max (1.0, 2 * g_settings.window);
  const char report[100] = {};
  struct timespec cpu_start = {}, cpu_end = {}, next = {};
  clock_gettime (CLOCK_THREAD_CPUTIME_ID, &cpu_start);
  clock_gettime (CLOCK_MONOTONIC, &next);
  const double start = now_seconds ();
  const long interval_ns = 1000000000L / hz;
  bool ok = true;
  while (ok && now_seconds () < start + window)
    {
      next.tv_nsec += interval_ns;
      if (next.tv_nsec >= 1000000000L)
        {
          next.tv_nsec -= 1000000000L;
          next.tv_sec++;
        }
      clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      ok = send (writer_fd, report, sizeof report, MSG_NOSIGNAL) == static_cast<ssize_t> (sizeof report);
    }
  clock_gettime (CLOCK_THREAD_CPUTIME_ID, &cpu_end);
  const double seconds = now_seconds () - start;
  shutdown (writer_fd, SHUT_RDWR);
  reader.join ();
  close (writer_fd);
  close (reader_fd);
  const double cpu = static_cast<double> (cpu_end.tv_sec - cpu_start.tv_sec)
                     + static_cast<double> (cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
  *core_percent = cpu * 100.0 / seconds;
  return ok;
}

}  // namespace

void
run_hid ()
{
  const std::string group = "8. a device at a fixed report rate (64-byte reports)";
  const struct {
    unsigned hz;
    double max_percent;
  } devices[] = { { 1000, 2 }, { 8000, 10 } };
  for (unsigned run = 0; run < g_settings.runs; run++)
    for (const auto &d : devices)
      {
        HidRate rate;
        const std::string label = std::to_string (d.hz) + " Hz";
        if (!hid_device (d.hz, &rate))
          {
            fail ("device at " + label);
            continue;
          }
        double floor_percent = 0;
        if (!bare_sleep_and_send (d.hz, &floor_percent))
          {
            fail ("bare sleep-and-send loop at " + label);
            continue;
          }
        Row &cpu = row (group, label + ": service CPU", "% core");
        cpu.service.add (rate.core_percent);
        cpu.baseline_name = "bare sleep-and-send loop";
        cpu.baseline.add (floor_percent);
        cpu.goals = { Goal{ false, 0, d.max_percent } };
        cpu.goal_text = "<= " + std::to_string (static_cast<int> (d.max_percent)) + " %";
        Row &delivered = row (group, label + ": reports delivered", "reports/s");
        delivered.service.add (rate.reports_per_s);
        /* All of them, less what one scheduling hiccup of the window costs. */
        delivered.goals = { Goal{ true, 0, 0.99 * d.hz } };
        delivered.goal_text = ">= 99 % of " + std::to_string (d.hz);
      }
}

}  // namespace kux::bench
