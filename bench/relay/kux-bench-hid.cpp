/* Group 8: devices that speak at a fixed rate, as keyboards, mice and
 * sensors do.  The stream driver pauses between blocks (the read stays
 * pending until the next report is due), so the figures are the service's
 * CPU share of one core and the reports it delivers per second. */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include <sys/socket.h>

#include <memory>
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
        Row &cpu = row (group, label + ": service CPU", "% core");
        cpu.service.add (rate.core_percent);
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
