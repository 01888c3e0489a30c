/* Group 5: the control plane ("get-usb-tree" and enumerations). */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include "enumeration/kux-device-enumerator.h"
#include "platform/kux-sim-machine.h"

#include <memory>
#include <string>

namespace kux::bench {

namespace {

/* ---- 5. Control plane --------------------------------------------------- */

bool
tree_rate (const std::string &machine, double *replies_per_s, double *reply_kib)
{
  // Both are locals: each call measures a newly started service over one control connection, and
  // every early return gives them up.
  ServiceProcess service;
  ControlClient control;
  if (!service.start (machine) || !control.connect (service.port ()))
    return false;
  /* The first snapshot comes with the first enumeration. */
  const double ready_deadline = now_seconds () + 30;
  // An empty tree is a valid reply here and only means asking again 10 ms later, for up to 30
  // seconds. A failed send or read ends the measurement at once.
  gsize entries = 0;
  while (entries == 0 && now_seconds () < ready_deadline)
    {
      if (!control.send ("get-usb-tree", nullptr))
        return false;
      GVariant *tree = control.read ("aa{sv}");
      if (tree == nullptr)
        return false;
      entries = g_variant_n_children (tree);
      *reply_kib = static_cast<double> (g_variant_get_size (tree)) / 1024.0;
      // The reply is released in every round, so its child count and size have to be taken before
      // this.
      g_variant_unref (tree);
      if (entries == 0)
        g_usleep (10000);
    }
  if (entries == 0)
    return false;
  // The replies used for waiting are not counted; the clock starts once the tree is known to have
  // entries.
  unsigned replies = 0;
  const double start = now_seconds ();
  double now = start;
  // The next request goes out only after the last reply has been read, so this is the rate of
  // consecutive round trips on one connection, not of requests sent in parallel. The loop ends
  // with the window or at a million replies.
  while (now < start + g_settings.window && replies < 1000000)
    {
      if (!control.send ("get-usb-tree", nullptr))
        return false;
      GVariant *tree = control.read ("aa{sv}");
      if (tree == nullptr)
        return false;
      g_variant_unref (tree);
      replies++;
      // Taken after the reply, so the divisor covers the last reply even when it ends past the
      // window: 500 replies in 0.25 s give 2000 per second.
      now = now_seconds ();
    }
  *replies_per_s = replies / (now - start);
  return true;
}

// Mean time of one enumeration in this process, with no service or socket involved. Creating and
// releasing the enumerator is part of the figure. The result is divided by the rounds, so there
// must be at least one.
double
enumeration_ms (std::shared_ptr<kux::sim::Machine> machine, unsigned rounds)
{
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);
  const double start = now_seconds ();
  for (unsigned i = 0; i < rounds; i++)
    {
      KuxDeviceEnumerator *enumerator = kux_device_enumerator_new ();
      kux_device_enumerator_enumerate (enumerator);
      g_object_unref (enumerator);
    }
  return (now_seconds () - start) * 1000 / rounds;
}

}  // namespace

void
run_control ()
{
  const std::string group = "5. control plane";
  /* The built-in machine is this file compiled in. */
  std::string builtin;
  g_autofree char *builtin_text = nullptr;
  gsize builtin_size = 0;
  // If the file cannot be read, builtin stays empty; each run then reports a failure for it and
  // still measures the large machine.
  if (g_file_get_contents (KUX_BUILTIN_MACHINE, &builtin_text, &builtin_size, nullptr))
    builtin.assign (builtin_text, builtin_size);
  const std::string large = large_machine_json (g_settings.tree_nodes);
  const std::string large_label = std::to_string (g_settings.tree_nodes) + "-node machine";
  for (unsigned run = 0; run < g_settings.runs; run++)
    {
      double rate = 0, kib = 0;
      if (!builtin.empty () && tree_rate (builtin, &rate, &kib))
        {
          row (group, "get-usb-tree, built-in machine", "replies/s").service.add (rate);
          row (group, "  reply size, built-in", "KiB").service.add (kib);
        }
      else
        fail ("get-usb-tree built-in");
      if (tree_rate (large, &rate, &kib))
        {
          row (group, "get-usb-tree, " + large_label, "replies/s").service.add (rate);
          row (group, "  reply size, " + large_label, "KiB").service.add (kib);
        }
      else
        fail ("get-usb-tree " + large_label);

      // GLib expects an error variable to be null when it is passed in. Both failure branches
      // clear it, so the second load can use it again.
      GError *error = nullptr;
      auto machine = kux::sim::Machine::load_builtin (&error);
      if (machine != nullptr)
        row (group, "enumeration, built-in machine", "ms")
            .service.add (enumeration_ms (machine, g_settings.smoke ? 5 : 50));
      else
        {
          fail ("enumeration built-in");
          g_clear_error (&error);
        }
      machine = kux::sim::Machine::load_data (large.data (), static_cast<gssize> (large.size ()), &error);
      if (machine != nullptr)
        row (group, "enumeration, " + large_label, "ms")
            .service.add (enumeration_ms (machine, g_settings.smoke ? 2 : 10));
      else
        {
          fail ("enumeration " + large_label + ": " + error->message);
          g_clear_error (&error);
        }
    }
}

}  // namespace kux::bench
