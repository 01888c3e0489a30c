/* Group 9: what the relay figures pay beside the service itself, measured
 * in this process: one request to the simulated filter driver (its mutex,
 * its maps, its request log), and one collapsed per-packet info record of
 * the log writer.  The first must stay well below the service's own cost
 * per packet, or the relay figures would measure the simulation; the second
 * is shown as a share of the CPU per packet at 64-byte blocks. */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include "platform/kux-filter-driver.h"
#include "platform/kux-sim-machine.h"
#include "platform/kux-win32.h"
#include "service/zeq-gcommon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace kux::bench {

namespace {

using namespace kux::filter_driver;

/* Nanoseconds per request of @requests read (or write) requests on a
 * shared port of a machine in @mode; NAN when the port cannot be shared. */
double
request_ns (const char *mode, DWORD code, bool request_log, unsigned requests)
{
  const std::string json = machine_json (MachineOptions{ mode, 64, 1 });
  GError *error = nullptr;
  auto machine = kux::sim::Machine::load_data (json.data (), static_cast<gssize> (json.size ()), &error);
  if (machine == nullptr)
    {
      g_clear_error (&error);
      return NAN;
    }
  machine->set_request_log_enabled (request_log);
  kux::sim::ScopedInstall installed (machine);

  HANDLE handle = CreateFileA ("\\\\.\\UHFControl", 0, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
  HANDLE event = CreateEventA (nullptr, TRUE, FALSE, nullptr);
  std::vector<uint8_t> share (kPortRequestSize, 0);
  for (size_t i = 0; kBenchHub[i] != '\0'; i++)
    share[2 * i] = static_cast<uint8_t> (kBenchHub[i]);
  share[kPortRequestPortOffset] = 1;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD bytes = 0;
  bool ok = handle != INVALID_HANDLE_VALUE
            && DeviceIoControl (handle, kIoctlUhfSharePort, share.data (), kPortRequestSize, share.data (),
                                kPortRequestSize, &bytes, &overlapped);

  std::vector<uint8_t> buffer (1024, 0);
  double ns = NAN;
  if (ok)
    {
      const double start = now_seconds ();
      for (unsigned i = 0; ok && i < requests; i++)
        {
          buffer[0] = 0x00;
          buffer[1] = 0x04; /* buffer size word: 1024 */
          overlapped = OVERLAPPED{};
          overlapped.hEvent = event;
          if (code == kIoctlUhfReadData)
            ok = DeviceIoControl (handle, code, buffer.data (), 1024, buffer.data (), 1024, &bytes, &overlapped);
          else
            ok = DeviceIoControl (handle, code, buffer.data (), 64, nullptr, 0, &bytes, &overlapped);
        }
      if (ok)
        ns = (now_seconds () - start) * 1e9 / requests;
    }
  if (event != nullptr)
    CloseHandle (event);
  if (handle != INVALID_HANDLE_VALUE)
    CloseHandle (handle);
  return ns;
}

/* Nanoseconds per "UDR_DATA_PACKET" record, collapsed as under load, with
 * the log going to /dev/null for the while. */
double
log_record_ns (unsigned records, guint64 per_call = 1)
{
  fflush (stderr);
  const int saved = dup (2);
  const int null_fd = open ("/dev/null", O_WRONLY);
  dup2 (null_fd, 2);
  close (null_fd);
  const double start = now_seconds ();
  if (per_call == 1)
    for (unsigned i = 0; i < records; i++)
      KUX_LOG_INFO ("UDR_DATA_PACKET");
  else
    for (unsigned i = 0; i < records; i += static_cast<unsigned> (per_call))
      KUX_LOG_INFO_REPEATED (per_call, "UDR_DATA_PACKET");
  const double ns = (now_seconds () - start) * 1e9 / records;
  fflush (stderr);
  dup2 (saved, 2);
  close (saved);
  return ns;
}

}  // namespace

void
run_driver_cost ()
{
  const std::string group = "9. costs beside the service (in this process)";
  const unsigned requests = g_settings.smoke ? 20000 : 500000;
  for (unsigned run = 0; run < g_settings.runs; run++)
    {
      /* The service runs its machine with the request log on. */
      const struct {
        const char *label;
        const char *mode;
        DWORD code;
        bool request_log;
      } kinds[] = {
        { "simulated driver: one read (stream)", "stream", kIoctlUhfReadData, true },
        { "simulated driver: one write (none)", "none", kIoctlUhfWriteData, true },
        { "  the same read, request log off", "stream", kIoctlUhfReadData, false },
      };
      for (const auto &k : kinds)
        {
          const double ns = request_ns (k.mode, k.code, k.request_log, requests);
          if (std::isnan (ns))
            {
              fail (k.label);
              continue;
            }
          Row &r = row (group, k.label, "ns");
          r.service.add (ns);
          r.goals = { Goal{ false, 0, 1000 } };
          r.goal_text = "< 1 us";
        }
      const double log_ns = log_record_ns (requests);
      row (group, "per-packet info record (collapsed)", "ns").service.add (log_ns);
      /* The receiver logs a batch of data packets with one call. */
      row (group, "  the same, per packet of a batch of 64", "ns").service.add (log_record_ns (requests, 64));
    }

  /* The record's share of the CPU per packet at 64-byte blocks, where the
   * record weighs most (remote -> driver logs one per packet, a batch with
   * one call: a socket read of 64-byte packets holds hundreds, so a batch
   * of 64 is the cautious figure). */
  Row &per_packet = row ("7. CPU per MB relayed", "remote -> driver 64 B per packet", "us");
  Row &log = row (group, "  the same, per packet of a batch of 64", "ns");
  if (!per_packet.service.empty () && !log.service.empty ())
    {
      Row &share = row (group, "  its share of the CPU per packet, 64 B (batches of 64)", "%");
      share.service.add (log.service.median () / 10.0 / per_packet.service.median ());
      share.goals = { Goal{ false, 0, 5 } };
      share.goal_text = "< 5 %";
    }
}

}  // namespace kux::bench
