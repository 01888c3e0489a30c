/* Group 11: heap allocations per packet while one device streams toward
 * the remote end.
 *
 * In this process, so that the allocator can be counted: a receiver over a
 * real loopback connection, the simulated machine's filter driver in
 * stream mode (block size B), and a reader thread that drains the remote
 * end as the service's remote end does.  After the warm-up, every
 * allocation of the process (every thread: the pump, the data loop, the
 * main loop, GLib's own) is counted over the window and divided by the
 * data packets read in it.  tests/support/kux-alloc-counter.cpp counts. */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include "platform/kux-sim-machine.h"
#include "receiver/kux-receiver.h"
#include "shareddevice/kux-shared-device.h"
#include "tests/support/kux-alloc-counter.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace kux::bench {

namespace {

constexpr unsigned kPort = 1;

struct AllocationFigures {
  double per_packet = 0;
  double packets = 0;
};

/* The receiver's side of a loopback connection whose other end is
 * @remote_fd; NULL on failure. */
GSocketConnection *
loopback_connection (int *remote_fd)
{
  uint16_t port = 0;
  const int listener = listen_loopback (&port);
  if (listener < 0)
    return nullptr;
  *remote_fd = connect_loopback (port, 5000);
  const int local = *remote_fd >= 0 ? accept_one (listener, 5000) : -1;
  close (listener);
  if (local < 0)
    return nullptr;
  int one = 1;
  setsockopt (local, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  GSocket *socket = g_socket_new_from_fd (local, nullptr);
  if (socket == nullptr)
    {
      close (local);
      return nullptr;
    }
  GSocketConnection *connection = g_socket_connection_factory_create_connection (socket);
  g_object_unref (socket);
  return connection;
}

bool
streaming_allocations (size_t block, AllocationFigures *figures)
{
  const std::string hub_key = kux::sim::usb_driver_key (1);
  kux::sim::Hub hub;
  hub.name = "USB#ROOT_HUB20#1";
  hub.driver_key = hub_key;
  hub.ports = { { kPort, kux::sim::make_device (0x0781, 0x5567, kux::sim::usb_driver_key (7), "bench") } };
  auto machine = kux::sim::MachineBuilder ()
                     .root_hub (std::move (hub))
                     .filter_driver ({ .mode = kux::sim::FilterMode::kStream, .block_size = block })
                     .build ();
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);

  int remote_fd = -1;
  GSocketConnection *connection = loopback_connection (&remote_fd);
  if (connection == nullptr)
    {
      if (remote_fd >= 0)
        close (remote_fd);
      return false;
    }
  auto *receiver = KUX_RECEIVER (
      g_object_new (KUX_TYPE_RECEIVER, "connection", connection, "session-id", "bench", nullptr));
  GError *error = nullptr;
  auto *device = static_cast<KuxSharedDevice *> (g_initable_new (KUX_TYPE_SHARED_DEVICE, nullptr, &error, "session-id",
                                                                 "bench", "usb-hub-name", hub_key.c_str (), "usb-port",
                                                                 static_cast<guchar> (kPort), nullptr));
  bool ok = device != nullptr;
  g_clear_error (&error);
  if (ok)
    {
      kux_receiver_add_shared_device (receiver, device);
      g_object_unref (device);
    }

  std::atomic<bool> done{ !ok };
  bool read_ok = false;
  uint64_t packets = 0, allocations = 0;
  std::thread reader ([&] {
    if (!ok)
      return;
    UdrReader stream (remote_fd);
    UdrView packet;
    bool good = true;
    while ((good = stream.next (&packet)) && packet.type != UDR_DEVICE_ADDED)
      ;
    const double warm_end = now_seconds () + g_settings.warmup;
    while (good && now_seconds () < warm_end)
      good = stream.next (&packet);
    kux::alloc::start ();
    const double end = now_seconds () + g_settings.window;
    uint64_t n = 0;
    double now = 0;
    /* Bounded by time and by count (about 8 GB of data). */
    while (good && now < end && n < (8ull << 30) / block)
      {
        good = stream.next (&packet);
        if (good && packet.type == UDR_DATA_PACKET)
          n++;
        if ((n & 63) == 0)
          now = now_seconds ();
      }
    allocations = kux::alloc::stop ();
    packets = n;
    read_ok = good;
    done = true;
    g_main_context_wakeup (nullptr);
  });
  /* The receiver's main loop, as in the service. */
  while (!done.load ())
    g_main_context_iteration (nullptr, TRUE);
  reader.join ();

  /* The receiver's disposal closes the device; the machine outlives the
   * workers of the close. */
  g_object_unref (receiver);
  g_object_unref (connection);
  const double settle = now_seconds () + 20;
  while (!(kux_shared_device_get_closes_in_flight () == 0 && kux_shared_device_get_work_in_flight () == 0
           && machine->all_released ())
         && now_seconds () < settle)
    if (!g_main_context_iteration (nullptr, FALSE))
      g_usleep (500);
  close (remote_fd);
  if (!read_ok || packets == 0)
    return false;
  figures->per_packet = static_cast<double> (allocations) / static_cast<double> (packets);
  figures->packets = static_cast<double> (packets);
  return true;
}

}  // namespace

void
run_allocations ()
{
  const std::string group = "11. allocations per packet in steady streaming (in process)";
  if (!kux::alloc::available ())
    {
      fail ("allocations: the allocation counter is not built in (sanitizers)");
      return;
    }
  if (!kux::alloc::slices_counted ())
    fprintf (stderr, "bench: allocations: GLib's slices are not counted (G_SLICE=always-malloc could not be set)\n");

  /* The service's log of the group (a line per device added and closed)
   * goes to a file for the while. */
  g_autofree char *log_path = g_build_filename (g_get_tmp_dir (), "kux-bench-allocations.log", nullptr);
  fflush (stderr);
  const int saved_stderr = dup (2);
  const int log_fd = open (log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (log_fd >= 0)
    {
      dup2 (log_fd, 2);
      close (log_fd);
    }
  std::vector<std::string> failed;
  const size_t blocks[] = { 64, 1024, 16 * 1024 };
  for (unsigned run = 0; run < g_settings.runs; run++)
    for (size_t block : blocks)
      {
        const std::string label = "driver -> remote " + size_label (block);
        AllocationFigures f;
        if (!streaming_allocations (block, &f))
          {
            failed.push_back (label);
            continue;
          }
        Row &r = row (group, label, "per packet");
        r.service.add (f.per_packet);
        r.extra.add (f.packets);
        r.extra_unit = "packets counted";
        r.goals = { Goal{ false, 0, 0.01 } };
        r.goal_text = "<= 0.01";
      }
  fflush (stderr);
  dup2 (saved_stderr, 2);
  close (saved_stderr);
  for (const std::string &label : failed)
    fail ("allocations " + label + " (log: " + log_path + ")");
  if (failed.empty ())
    g_unlink (log_path);
}

}  // namespace kux::bench
