/* Groups 4 and 4b: many devices and sessions, and devices holding pending driver reads. */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include "enumeration/kux-device-enumerator.h"
#include "platform/kux-platform.h"
#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kux::bench {

namespace {

/* ---- 4. Many devices and sessions --------------------------------------- */

bool
many_devices (unsigned devices, unsigned receivers, size_t block, double *mb_per_s)
{
  // When the session cannot be opened the result is left unset, so the caller may read it only
  // after a true return.
  Session session;
  if (!session.open (MachineOptions{ "stream", block, devices }, receivers))
    return false;

  std::atomic<bool> stop{ false };
  // One counter for each reader, written by that reader's thread alone and summed by the measuring
  // thread. Each sits behind a unique_ptr because an atomic cannot be moved when the vector grows.
  std::vector<std::unique_ptr<std::atomic<uint64_t>>> counts;
  for (size_t r = 0; r < session.readers.size (); r++)
    counts.push_back (std::make_unique<std::atomic<uint64_t>> (0));
  std::vector<std::thread> readers;
  for (size_t r = 0; r < session.readers.size (); r++)
    readers.emplace_back ([&, r] {
      UdrReader &reader = *session.readers[r];
      UdrView packet;
      uint64_t n = 0;
      // The flag is looked at between packets only; a reader blocked in next() has to be released
      // by the shutdown below.
      while (!stop.load (std::memory_order_relaxed) && reader.next (&packet))
        if (packet.type == UDR_DATA_PACKET)
          counts[r]->store (++n, std::memory_order_relaxed);
    });
  // The rate is the sum over all receivers, not the rate of one. At 16 KiB blocks, 10000 packets/s
  // come to 163.84 MB/s.
  const double packets_per_s = rate_over_window ([&] {
    uint64_t sum = 0;
    for (auto &c : counts)
      sum += c->load (std::memory_order_relaxed);
    return sum;
  });
  *mb_per_s = packets_per_s * static_cast<double> (block) / 1e6;
  // The flag goes up first, then the shutdown ends reads that are still blocked. The threads use
  // the session, the counters and the flag by reference, so they must be joined before these go
  // out of scope.
  stop = true;
  session.shutdown_remote ();
  for (auto &t : readers)
    t.join ();
  return true;
}

/* ---- 4b. Pending driver reads (in process) ---------------------------------- */

/* With @pending devices each holding a driver read that never completes:
 * add -> UDR_DEVICE_ADDED of one more device, an enumeration run as a task
 * like the snapshot cycle's, and delete -> port given back. */
struct PendingFigures {
  // Milliseconds, with one sample from each completed step of a round.
  Figure setup_ms, enumeration_ms, close_ms;
};

// Links the enumeration's callback on the main loop with the client thread that polls it. The time
// is a plain double, so it must be written before the atomic flag is set and read only after the
// flag has been seen.
struct EnumerationWait {
  std::atomic<bool> done{ false };
  double finished = 0;
};

// Runs on a GTask worker thread. The list is copied before the enumerator that holds it is
// released; the copy then belongs to the task, which frees it through the given function if nobody
// collects it.
void
enumerate_in_thread (GTask *task, gpointer, gpointer, GCancellable *) noexcept
{
  KuxDeviceEnumerator *enumerator = kux_device_enumerator_new ();
  kux_device_enumerator_enumerate (enumerator);
  GList *copy = kux_device_list_copy (kux_device_enumerator_get_devices (enumerator));
  g_object_unref (enumerator);
  g_task_return_pointer (task, copy, reinterpret_cast<GDestroyNotify> (kux_device_list_free));
}

// The task is created on a thread that has pushed no context of its own, so this runs in the
// default main context, which pending_reads() iterates. The measured time therefore includes the
// wait for the main loop, as it would for any task result delivered there.
void
on_enumerate_ready (GObject *, GAsyncResult *result, gpointer user_data) noexcept
{
  auto *wait = static_cast<EnumerationWait *> (user_data);
  kux_device_list_free (static_cast<GList *> (g_task_propagate_pointer (G_TASK (result), nullptr)));
  wait->finished = now_seconds ();
  wait->done = true;
}

// Runs the application on this thread's main loop while a client thread drives it over the control
// port and the receiver connection. The samples are added by the client and are read by the caller
// after the join. On failure the figures may hold samples from the rounds that were completed.
bool
pending_reads (unsigned pending, unsigned rounds, PendingFigures *figures)
{
  g_autofree char *dir = g_dir_make_tmp ("kux-bench-XXXXXX", nullptr);
  if (dir == nullptr)
    return false;
  g_autofree char *machine_path = g_build_filename (dir, "machine.json", nullptr);
  g_autofree char *log_path = g_build_filename (dir, "service.log", nullptr);
  /* One fresh port per round: a deleted device leaves its receiver only once
   * its close has completed, and an add of the same port before that is
   * refused. */
  const std::string machine = machine_json (MachineOptions{ "none", 512, pending + rounds });
  g_file_set_contents (machine_path, machine.data (), static_cast<gssize> (machine.size ()), nullptr);

  /* The service's log goes to a file for the while. */
  fflush (stderr);
  // Keeps a second descriptor for the original stream, so that it can be put back at the end.
  const int saved_stderr = dup (2);
  const int log_fd = open (log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2 (log_fd, 2);
  close (log_fd);

  KuxApplication *app = kux_application_new ();
  // Non-unique, so that registering starts this instance instead of handing over to one that
  // already runs.
  g_application_set_flags (G_APPLICATION (app), G_APPLICATION_NON_UNIQUE);
  // Port 0 leaves the choice to the system; the number actually bound is read back after
  // registration.
  g_object_set (app, "control-port", 0u, "machine-file", machine_path, nullptr);
  g_application_set_default (G_APPLICATION (app));
  bool ok = g_application_register (G_APPLICATION (app), nullptr, nullptr);
  const uint16_t control_port = ok ? kux_application_get_bound_port (app) : 0;
  auto sim = kux::sim::installed ();
  if (sim != nullptr)
    sim->set_request_log_enabled (false);

  std::atomic<bool> finished{ false };
  std::atomic<bool> client_ok{ false };
  // The client needs a thread of its own: its control calls wait for answers, and the application
  // answering them depends on the main loop that this thread iterates.
  std::thread client ([&] {
    ControlClient control;
    uint16_t remote_port = 0;
    int listener = listen_loopback (&remote_port);
    if (listener < 0 || !control.connect (control_port))
      {
        finished = true;
        // The main thread may be asleep in a blocking iteration. The flag is set before the
        // wakeup, so the loop sees it when it comes round.
        g_main_context_wakeup (nullptr);
        return;
      }
    bool good = control.status ("add-connection", ControlClient::connection_args ("bench", remote_port)) == "OK";
    int fd = good ? accept_one (listener, 10000) : -1;
    close (listener);
    // A refused add-connection leaves the descriptor at -1 too, so this one test covers both that
    // and a failed accept.
    good = fd >= 0;
    UdrReader reader (fd);
    UdrView packet;
    // Reads past other packets until a device is announced; false means that the stream ended
    // first. Each add waits for its own announcement, so none is left over to be taken for the
    // answer to a later add.
    auto wait_added = [&] {
      while (reader.next (&packet))
        if (packet.type == UDR_DEVICE_ADDED)
          return true;
      return false;
    };
    for (unsigned p = 1; good && p <= pending; p++)
      good = control.status ("add", ControlClient::port_args ("bench", kBenchHub, static_cast<int> (p))) == "OK"
             && wait_added ();
    for (unsigned round = 0; good && round < rounds; round++)
      {
        // Ports 1 to pending stay occupied and each round takes the next one. With 10 pending and
        // 5 rounds these are ports 11 to 15, which matches the 15 devices in the machine file.
        const int extra = static_cast<int> (pending + 1 + round);
        double t = now_seconds ();
        good = control.status ("add", ControlClient::port_args ("bench", kBenchHub, extra)) == "OK" && wait_added ();
        if (!good)
          break;
        figures->setup_ms.add ((now_seconds () - t) * 1000);

        EnumerationWait wait;
        t = now_seconds ();
        GTask *task = g_task_new (nullptr, nullptr, on_enumerate_ready, &wait);
        g_task_run_in_thread (task, enumerate_in_thread);
        // The running task holds its own reference until its callback has been called, so this one
        // can go at once.
        g_object_unref (task);
        const double enumeration_deadline = t + 30;
        while (!wait.done.load () && now_seconds () < enumeration_deadline)
          g_usleep (200);
        good = wait.done.load ();
        if (!good)
          break;
        // Uses the time taken in the callback, so the 200 us polling step above does not add to
        // the figure.
        figures->enumeration_ms.add ((wait.finished - t) * 1000);

        t = now_seconds ();
        good = control.status ("delete", ControlClient::port_args ("bench", kBenchHub, extra)) == "OK";
        // The answer to delete does not mean that the port is free, so the simulated machine is
        // asked until it is. This figure is taken by polling and can come out longer by about one
        // 200 us step.
        const double close_deadline = t + 30;
        while (good && sim->is_shared (kBenchHub, static_cast<unsigned> (extra)) && now_seconds () < close_deadline)
          g_usleep (200);
        // The loop also ends at its deadline; asking again tells a port given back from a timeout,
        // which must not be recorded as a sample.
        good = good && !sim->is_shared (kBenchHub, static_cast<unsigned> (extra));
        if (good)
          figures->close_ms.add ((now_seconds () - t) * 1000);
      }
    if (fd >= 0)
      close (fd);
    client_ok = good;
    finished = true;
    g_main_context_wakeup (nullptr);
  });

  const double deadline = now_seconds () + 120;
  while (!finished.load () && now_seconds () < deadline)
    g_main_context_iteration (nullptr, TRUE);
  client.join ();

  // The default pointer is cleared before the reference is dropped, so that it does not outlive
  // the application.
  g_application_set_default (nullptr);
  g_clear_object (&app);
  /* Closes started by the disposal finish on workers. */
  const double settle = now_seconds () + 2;
  while (sim != nullptr && sim->pending_requests () > 0 && now_seconds () < settle)
    g_main_context_iteration (nullptr, FALSE);
  // A bounded number of non-blocking turns delivers callbacks that the finished closes may have
  // left queued, before the platform is stopped.
  for (int i = 0; i < 50; i++)
    g_main_context_iteration (nullptr, FALSE);
  kux_platform_stop ();

  // Text still buffered has to reach the log before descriptor 2 is the original stream again.
  fflush (stderr);
  dup2 (saved_stderr, 2);
  close (saved_stderr);
  // The files go first, because rmdir removes only an empty directory.
  g_unlink (machine_path);
  g_unlink (log_path);
  g_rmdir (dir);
  return ok && client_ok.load ();
}

/* Plain loopback TCP over @connections connections at once: a writer thread
 * per connection sending @block-sized sends, and a reader thread per
 * connection as the benchmark reads the receivers. */
bool
tcp_parallel (unsigned connections, size_t block, double *mb_per_s)
{
  uint16_t port = 0;
  int listener = listen_loopback (&port);
  if (listener < 0)
    return false;
  std::atomic<bool> stop{ false };
  std::vector<std::thread> writers;
  // The writers share the stop flag by reference, so it has to outlive them; they are joined
  // before every return from here on.
  for (unsigned i = 0; i < connections; i++)
    writers.push_back (tcp_writer (port, block, stop));
  std::vector<int> fds;
  for (unsigned i = 0; i < connections; i++)
    {
      int fd = accept_one (listener, 5000);
      if (fd >= 0)
        fds.push_back (fd);
    }
  close (listener);
  std::vector<std::unique_ptr<std::atomic<uint64_t>>> counts;
  for (size_t i = 0; i < fds.size (); i++)
    counts.push_back (std::make_unique<std::atomic<uint64_t>> (0));
  std::vector<std::thread> readers;
  for (size_t i = 0; i < fds.size (); i++)
    readers.emplace_back ([&, i] {
      std::vector<uint8_t> buffer (1u << 20);
      uint64_t bytes = 0;
      while (!stop.load (std::memory_order_relaxed))
        {
          ssize_t n = recv (fds[i], buffer.data (), buffer.size (), 0);
          if (n <= 0)
            break;
          bytes += static_cast<uint64_t> (n);
          counts[i]->store (bytes, std::memory_order_relaxed);
        }
    });
  const double bytes_per_s = rate_over_window ([&] {
    uint64_t sum = 0;
    for (auto &c : counts)
      sum += c->load (std::memory_order_relaxed);
    return sum;
  });
  // The shutdown wakes readers blocked in recv and makes the writers' sends fail. The descriptors
  // are closed after the joins, so that their numbers cannot be reused under a running thread.
  stop = true;
  for (int fd : fds)
    shutdown (fd, SHUT_RDWR);
  for (auto &t : readers)
    t.join ();
  for (auto &t : writers)
    t.join ();
  for (int fd : fds)
    close (fd);
  // A missing connection is judged only now, because returning while threads are still joinable
  // would end the process.
  if (fds.size () != connections)
    return false;
  *mb_per_s = bytes_per_s / 1e6;
  return true;
}

}  // namespace

void
run_scale ()
{
  const std::string group = "4. devices x receivers streaming 16 KiB blocks";
  const size_t block = 16 * 1024;
  const unsigned combos[][2] = { { 1, 1 }, { 8, 1 }, { 8, 8 }, { 64, 1 }, { 64, 8 }, { 64, 64 } };
  for (unsigned run = 0; run < g_settings.runs; run++)
    {
      /* The baseline of the many-receiver rows, taken in turn with them. */
      double parallel = NAN;
      if (!tcp_parallel (8, block, &parallel))
        fail ("plain TCP, 8 connections");
      // Set by the 1 x 1 combination, which comes first in the list, and used as the divisor for
      // the rest of the same run. With 400 MB/s for one device, 1000 MB/s gives an extra figure of
      // 2.5.
      double one = NAN;
      for (const auto &c : combos)
        {
          // A smoke run keeps 1 x 1, 8 x 1 and 8 x 8.
          if (g_settings.smoke && c[0] > 8)
            continue;
          double mb = 0;
          const std::string label = std::to_string (c[0]) + " devices, " + std::to_string (c[1]) + " receivers";
          if (!many_devices (c[0], c[1], block, &mb))
            {
              fail ("scale " + label);
              continue;
            }
          if (c[0] == 1)
            one = mb;
          Row &r = row (group, label, "MB/s");
          r.service.add (mb);
          r.extra_unit = "x one device";
          r.extra.add (mb / one);
          // Only the rows with eight receivers have as many connections as the baseline. If the
          // baseline failed in this run, no sample is added for it.
          if (c[1] == 8 && !std::isnan (parallel))
            {
              r.baseline_name = "8 TCP";
              r.baseline.add (parallel);
              if (c[0] == 64)
                {
                  // Assigned, not appended, so repeated runs leave one goal. A baseline median of
                  // 5000 MB/s asks for at least 4000.
                  r.goals = { Goal{ true, 0.8, 0 } };
                  r.goal_text = ">= 0.8x 8 TCP";
                }
            }
        }
    }
}

// The runs become rounds inside one call, against one application with its pending devices already
// in place. The figures therefore arrive complete and are assigned to their rows, where the other
// groups add a sample per run.
void
run_pending ()
{
  const std::string group = "4b. with N devices each holding a pending driver read";
  const unsigned counts[] = { 1, 10, 11, 32 };
  for (unsigned n : counts)
    {
      PendingFigures f;
      if (!pending_reads (n, g_settings.runs, &f))
        {
          fail ("pending reads " + std::to_string (n));
          continue;
        }
      const std::string devices = std::to_string (n) + " pending: ";
      Row &setup = row (group, devices + "add -> DEVICE_ADDED", "ms");
      setup.service = f.setup_ms;
      if (n == 32)
        {
          /* Unchanged or better than before the relay rework. */
          setup.goals = { Goal{ false, 0, 0.47 } };
          setup.goal_text = "<= 0.47 ms";
        }
      row (group, devices + "enumeration", "ms").service = f.enumeration_ms;
      row (group, devices + "delete -> port given back", "ms").service = f.close_ms;
    }
}

}  // namespace kux::bench
