/* The service's benchmarks, side by side with plain loopback TCP.
 *
 *   kux-bench-relay [--runs N] [--window SECONDS] [--json FILE] [--smoke]
 *                   [--only GROUP[,GROUP...]] [--service PATH]
 *
 * Groups: to-remote, to-driver, latency, hid, scale, pending, control, memory,
 * driver, tls, allocations.  Each group lives in a file of its own (kux-bench-*.cpp); the
 * report is kux-bench-report.cpp.
 * Every figure is taken --runs times; the table shows the median and the
 * range (min..max), and the JSON file holds every sample.  Relay figures
 * run against kux-usbservice as a child process on a generated machine file,
 * with its default logging going to a file; the pending-read figures run the
 * application in this process, so that the simulated machine can be asked
 * when a port has been given back, and so do the allocation figures, which
 * count this process's allocator (the executable starts itself again once
 * with G_SLICE=always-malloc for them, tests/support/kux-alloc-counter.h).
 *
 * Not a test: nothing here judges a figure.  Every loop is bounded in count
 * and in time, and a scenario that cannot complete is reported as failed.
 * --smoke runs each group once, briefly, and ends with
 * "bench smoke: N passed, N failed".
 */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"
#include "tests/support/kux-alloc-counter.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

using namespace kux::bench;

namespace {

unsigned g_groups_passed = 0, g_groups_failed = 0;

void
usage (const char *program)
{
  fprintf (stderr,
           "usage: %s [--runs N] [--window SECONDS] [--json FILE] [--smoke] [--only GROUP,...] [--service PATH]\n"
           "groups: to-remote, to-driver, latency, hid, scale, pending, control, memory, driver, tls, allocations\n",
           program);
}

}  // namespace

int
main (int argc, char **argv)
{
  std::string service_path = KUX_USBSERVICE_PATH;
  for (int i = 1; i < argc; i++)
    {
      const std::string arg = argv[i];
      auto value = [&] () -> const char * {
        if (i + 1 >= argc)
          {
            usage (argv[0]);
            exit (2);
          }
        return argv[++i];
      };
      if (arg == "--runs")
        g_settings.runs = static_cast<unsigned> (std::max (1, atoi (value ())));
      else if (arg == "--window")
        g_settings.window = std::clamp (atof (value ()), 0.05, 30.0);
      else if (arg == "--json")
        g_settings.json_path = value ();
      else if (arg == "--service")
        service_path = value ();
      else if (arg == "--only")
        {
          gchar **groups = g_strsplit (value (), ",", -1);
          for (gchar **g = groups; *g != nullptr; g++)
            g_settings.only.insert (*g);
          g_strfreev (groups);
        }
      else if (arg == "--smoke")
        {
          g_settings.smoke = true;
          g_settings.runs = 1;
          g_settings.window = 0.2;
          g_settings.warmup = 0.05;
          g_settings.latency_blocks = 300;
          g_settings.connections = 50;
        }
      else
        {
          usage (argv[0]);
          return 2;
        }
    }
  if (wanted ("allocations"))
    kux::alloc::prepare (argv);
  ServiceProcess::set_executable (service_path);
  signal (SIGPIPE, SIG_IGN);

  /* Room for a thousand connections on both ends of each. */
  rlimit limit;
  if (getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
      limit.rlim_cur = std::min<rlim_t> (limit.rlim_max, 65536);
      setrlimit (RLIMIT_NOFILE, &limit);
    }

  printf ("kux-usbservice benchmarks: %u cores, %u runs per figure, %.2f s windows%s\n",
          std::thread::hardware_concurrency (), g_settings.runs, g_settings.window, g_settings.smoke ? " (smoke)" : "");
  fflush (stdout);

  struct Group {
    const char *name;
    std::function<void ()> run;
  };
  const Group groups[] = {
    { "throughput", run_throughput },
    { "latency", run_latency },
    { "hid", run_hid },
    { "scale", run_scale },
    { "pending", run_pending },
    { "control", run_control },
    { "memory", run_memory },
    { "driver", run_driver_cost },
    { "tls", run_tls },
    { "allocations", run_allocations },
  };
  for (const Group &group : groups)
    {
      const bool throughput = strcmp (group.name, "throughput") == 0;
      if (throughput ? !(wanted ("to-remote") || wanted ("to-driver")) : !wanted (group.name))
        continue;
      const size_t failures = failure_count ();
      const double start = now_seconds ();
      group.run ();
      const bool passed = failure_count () == failures;
      (passed ? g_groups_passed : g_groups_failed)++;
      fprintf (stderr, "bench: %s %s (%.1f s)\n", group.name, passed ? "done" : "FAILED", now_seconds () - start);
    }

  print_table ();
  write_json ();
  if (g_settings.smoke)
    printf ("bench smoke: %u passed, %u failed\n", g_groups_passed, g_groups_failed);
  return failure_count () == 0 ? 0 : 1;
}
