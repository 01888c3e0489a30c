/* Enumerates a simulated machine of about 1,000 nodes repeatedly and reports
 * the time per enumeration (wall clock and this thread's CPU time).  Not a
 * test: it asserts nothing about speed.
 *
 *   bench-enumeration [nodes] [rounds]
 */
#include "enumeration/kux-device-enumerator.h"
#include "platform/kux-sim-machine.h"

#include <ctime>
#include <cstdio>
#include <cstdlib>

// Each record counts once plus everything below it, found by recursing into its children: a hub
// with two childless devices gives 3. An empty list gives 0, which ends the recursion.
static guint
count_records (GList *list)
{
  guint n = 0;
  for (GList *l = list; l != nullptr; l = l->next)
    n += 1 + count_records (static_cast<KuxDeviceInfo *> (l->data)->children);
  return n;
}

// CPU time of the calling thread alone; work done on any other thread would not show in the
// figure.
static double
thread_cpu_seconds (void)
{
  struct timespec ts;
  clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double> (ts.tv_sec) + static_cast<double> (ts.tv_nsec) / 1e9;
}

int
main (int argc, char **argv)
{
  // strtoul() returns 0 for text that is not a number, so such arguments end in the usage message
  // as well.
  unsigned nodes = argc > 1 ? static_cast<unsigned> (strtoul (argv[1], nullptr, 10)) : 1000;
  unsigned rounds = argc > 2 ? static_cast<unsigned> (strtoul (argv[2], nullptr, 10)) : 50;
  if (nodes == 0 || rounds == 0)
    {
      fprintf (stderr, "usage: %s [nodes] [rounds]\n", argv[0]);
      return 2;
    }

  auto machine = kux::sim::Machine::create (kux::sim::large_machine (nodes));
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);

  guint records = 0;
  gint64 start = g_get_monotonic_time ();
  double cpu_start = thread_cpu_seconds ();
  for (unsigned i = 0; i < rounds; i++)
    {
      KuxDeviceEnumerator *enumerator = kux_device_enumerator_new ();
      kux_device_enumerator_enumerate (enumerator);
      // The copy has to outlive the enumerator, which is released before the records are counted.
      // Creating, copying, counting and freeing are all inside the timed loop.
      GList *copy = kux_device_list_copy (kux_device_enumerator_get_devices (enumerator));
      g_object_unref (enumerator);
      records = count_records (copy);
      kux_device_list_free (copy);
    }
  // Microseconds to milliseconds, then per round: 500000 us over 50 rounds is 10 ms.
  double wall_ms = static_cast<double> (g_get_monotonic_time () - start) / 1000.0 / rounds;
  double cpu_ms = (thread_cpu_seconds () - cpu_start) * 1000.0 / rounds;

  printf ("records per enumeration: %u\n", records);
  printf ("time per enumeration: %.3f ms wall, %.3f ms CPU (%u rounds)\n", wall_ms, cpu_ms, rounds);
  /* One enumeration per 2 s pause plus its own time. */
  printf ("CPU share of the 2-second cycle: %.4f %%\n", 100.0 * cpu_ms / (2000.0 + wall_ms));
  // Asked only after the last round, so a resource left open by any round gives exit status 1.
  if (!machine->all_released ())
    {
      fprintf (stderr, "left open: %s\n", machine->open_resources ().c_str ());
      return 1;
    }
  return 0;
}
