/* The sessions most relay figures run on, and the measuring helpers the
 * groups share. */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kux::bench {

// shutdown_remote() leaves the descriptors open, so they are closed here, as are those of an
// open() that failed part way.
Session::~Session ()
{
  for (int fd : remote_fds)
    close (fd);
}

bool
Session::open (const MachineOptions &machine, unsigned receivers)
{
  if (!service.start (machine_json (machine)) || !control.connect (service.port ()))
    return false;
  uint16_t remote_port = 0;
  int listener = listen_loopback (&remote_port);
  if (listener < 0)
    return false;
  std::vector<std::string> names;
  bool ok = true;
  for (unsigned r = 0; ok && r < receivers; r++)
    {
      // A single receiver is named "bench", while several are "bench0", "bench1" and so on.
      names.push_back (receivers == 1 ? "bench" : "bench" + std::to_string (r));
      ok = control.status ("add-connection", ControlClient::connection_args (names.back ().c_str (), remote_port))
           == "OK";
      // Accepting right after each command pairs this descriptor with this session, so that
      // names[r] and readers[r] belong together.
      const int fd = ok ? accept_one (listener, 10000) : -1;
      ok = fd >= 0;
      if (ok)
        {
          remote_fds.push_back (fd);
          readers.push_back (std::make_unique<UdrReader> (fd));
        }
    }
  close (listener);
  for (unsigned p = 1; ok && p <= machine.devices; p++)
    ok = control.status (
             "add", ControlClient::port_args (names[(p - 1) % receivers].c_str (), kBenchHub, static_cast<int> (p)))
         == "OK";
  /* Each session announces its own devices; data may follow at once. */
  UdrView packet;
  for (unsigned r = 0; ok && r < receivers; r++)
    {
      // Matches the round-robin dealing above. 10 devices over 4 receivers give 3, 3, 2 and 2.
      const unsigned expected = machine.devices / receivers + (r < machine.devices % receivers ? 1 : 0);
      unsigned seen = 0;
      while (seen < expected && readers[r]->next (&packet))
        if (packet.type == UDR_DEVICE_ADDED)
          {
            ids.push_back (packet.device_id);
            seen++;
          }
      ok = seen == expected;
    }
  return ok;
}

// Reads and drops packets for the warm-up time, so that measuring starts on a stream already
// flowing. False means the stream ended.
bool
Session::warm_up ()
{
  UdrView packet;
  const double warm_end = now_seconds () + g_settings.warmup;
  while (now_seconds () < warm_end)
    if (!reader ().next (&packet))
      return false;
  return true;
}

void
Session::shutdown_remote ()
{
  for (int fd : remote_fds)
    shutdown (fd, SHUT_RDWR);
}

double
rate_over_window (const std::function<uint64_t ()> &total)
{
  g_usleep (static_cast<gulong> (g_settings.warmup * 1e6));
  const uint64_t first = total ();
  const double start = now_seconds ();
  g_usleep (static_cast<gulong> (g_settings.window * 1e6));
  const uint64_t last = total ();
  // Divides by the time that really passed, since a sleep can last longer than asked.
  return static_cast<double> (last - first) / (now_seconds () - start);
}

std::thread
tcp_writer (uint16_t port, size_t block, const std::atomic<bool> &stop)
{
  // stop is captured by reference and has to outlive the thread, so callers join it before
  // returning.
  return std::thread ([port, block, &stop] {
    int fd = connect_loopback (port, 5000);
    if (fd < 0)
      return;
    std::vector<uint8_t> data (block, 0x5a);
    // A limit in case stop is not set, 11.25 s with the default settings.
    const double deadline = now_seconds () + g_settings.warmup + g_settings.window + 10;
    while (!stop.load (std::memory_order_relaxed) && now_seconds () < deadline)
      if (!write_all (fd, data.data (), data.size ()))
        break;
    close (fd);
  });
}

}  // namespace kux::bench
