/* The service's benchmarks, side by side with plain loopback TCP.
 *
 *   kux-bench-relay [--runs N] [--window SECONDS] [--json FILE] [--smoke]
 *                   [--only GROUP[,GROUP...]] [--service PATH]
 *
 * Groups: to-remote, to-driver, latency, scale, pending, control, memory.
 * Every figure is taken --runs times; the table shows the median and the
 * range (min..max), and the JSON file holds every sample.  Relay figures
 * run against kux-usbservice as a child process on a generated machine file,
 * with its default logging going to a file; the pending-read figures run the
 * application in this process, so that the simulated machine can be asked
 * when a port has been given back.
 *
 * Not a test: nothing here judges a figure.  Every loop is bounded in count
 * and in time, and a scenario that cannot complete is reported as failed.
 * --smoke runs each group once, briefly, and ends with
 * "bench smoke: N passed, N failed".
 */
#include "bench/relay/kux-bench-wire.h"

#include "enumeration/kux-device-enumerator.h"
#include "enumeration/kux-device-info.h"
#include "platform/kux-platform.h"
#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kux::bench;

namespace {

/* ---- Settings ------------------------------------------------------------ */

struct Settings {
  unsigned runs = 5;
  double window = 1.0;          /* seconds of each throughput sample */
  double warmup = 0.25;
  unsigned latency_blocks = 10000;
  unsigned connections = 1000;  /* memory figures */
  unsigned tree_nodes = 1000;
  bool smoke = false;
  std::string json_path = "bench-results.json";
  std::set<std::string> only;
};
Settings g_settings;

bool
wanted (const char *group)
{
  return g_settings.only.empty () || g_settings.only.count (group) > 0;
}

/* ---- Figures and the table ----------------------------------------------- */

struct Figure {
  std::vector<double> samples;

  void add (double v) { samples.push_back (v); }
  bool empty () const { return samples.empty (); }
  double median () const
  {
    if (samples.empty ())
      return NAN;
    std::vector<double> s = samples;
    std::sort (s.begin (), s.end ());
    const size_t n = s.size ();
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  double min () const { return samples.empty () ? NAN : *std::min_element (samples.begin (), samples.end ()); }
  double max () const { return samples.empty () ? NAN : *std::max_element (samples.begin (), samples.end ()); }
};

/* One line of the table: the service's figure, optionally a baseline and
 * a second figure of the service (packets/s beside MB/s). */
struct Row {
  std::string group, label, unit;
  Figure service;
  std::string baseline_name;
  Figure baseline;
  std::string extra_unit;
  Figure extra;
};
std::vector<Row> g_rows;
std::vector<std::string> g_failures;
unsigned g_groups_passed = 0, g_groups_failed = 0;

Row &
row (const std::string &group, const std::string &label, const std::string &unit)
{
  for (Row &r : g_rows)
    if (r.group == group && r.label == label)
      return r;
  g_rows.push_back (Row{ group, label, unit, {}, {}, {}, {}, {} });
  return g_rows.back ();
}

void
fail (const std::string &what)
{
  fprintf (stderr, "bench: FAILED: %s\n", what.c_str ());
  g_failures.push_back (what);
}

std::string
format_value (double v)
{
  char text[64];
  if (std::isnan (v))
    return "-";
  const double a = std::fabs (v);
  if (a >= 100000)
    snprintf (text, sizeof text, "%.0f", v);
  else if (a >= 100)
    snprintf (text, sizeof text, "%.1f", v);
  else if (a >= 1)
    snprintf (text, sizeof text, "%.2f", v);
  else
    snprintf (text, sizeof text, "%.4f", v);
  return text;
}

std::string
format_figure (const Figure &f)
{
  if (f.empty ())
    return "-";
  if (f.samples.size () == 1)
    return format_value (f.median ());
  return format_value (f.median ()) + " [" + format_value (f.min ()) + ".." + format_value (f.max ()) + "]";
}

void
print_table ()
{
  /* Rows come in the order they were measured; the table goes by group. */
  std::stable_sort (g_rows.begin (), g_rows.end (), [] (const Row &a, const Row &b) { return a.group < b.group; });
  std::string group;
  printf ("\n%-34s %-32s %-10s %-30s %s\n", "figure", "service median [min..max]", "unit", "baseline", "ratio");
  for (const Row &r : g_rows)
    {
      if (r.group != group)
        {
          group = r.group;
          printf ("\n== %s\n", group.c_str ());
        }
      std::string baseline = "-", ratio = "-";
      if (!r.baseline.empty ())
        {
          baseline = r.baseline_name + " " + format_figure (r.baseline);
          ratio = format_value (r.service.median () / r.baseline.median ());
        }
      printf ("%-34s %-32s %-10s %-30s %s\n", r.label.c_str (), format_figure (r.service).c_str (), r.unit.c_str (),
              baseline.c_str (), ratio.c_str ());
      if (!r.extra.empty ())
        printf ("%-34s %-32s %-10s\n", "", format_figure (r.extra).c_str (), r.extra_unit.c_str ());
    }
  printf ("\nratio: service / baseline (throughput: share of plain TCP; latency: times the TCP round trip)\n");
}

std::string
json_figure (const Figure &f)
{
  std::ostringstream out;
  out << "{ \"median\": " << (f.empty () ? "null" : format_value (f.median ())) << ", \"min\": "
      << (f.empty () ? "null" : format_value (f.min ())) << ", \"max\": "
      << (f.empty () ? "null" : format_value (f.max ())) << ", \"samples\": [";
  for (size_t i = 0; i < f.samples.size (); i++)
    out << (i > 0 ? ", " : "") << format_value (f.samples[i]);
  out << "] }";
  return out.str ();
}

std::string
json_escape (const std::string &text)
{
  std::string out;
  for (char c : text)
    {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
  return out;
}

void
write_json ()
{
  std::ostringstream out;
  out << "{\n  \"cores\": " << std::thread::hardware_concurrency () << ",\n  \"runs\": " << g_settings.runs
      << ",\n  \"window_seconds\": " << g_settings.window << ",\n  \"rows\": [\n";
  for (size_t i = 0; i < g_rows.size (); i++)
    {
      const Row &r = g_rows[i];
      out << "    { \"group\": \"" << json_escape (r.group) << "\", \"label\": \"" << json_escape (r.label)
          << "\", \"unit\": \"" << json_escape (r.unit) << "\", \"service\": " << json_figure (r.service);
      if (!r.baseline.empty ())
        out << ", \"baseline\": \"" << json_escape (r.baseline_name) << "\", \"baseline_figure\": "
            << json_figure (r.baseline) << ", \"ratio\": " << format_value (r.service.median () / r.baseline.median ());
      if (!r.extra.empty ())
        out << ", \"extra_unit\": \"" << json_escape (r.extra_unit) << "\", \"extra\": " << json_figure (r.extra);
      out << " }" << (i + 1 < g_rows.size () ? "," : "") << "\n";
    }
  out << "  ],\n  \"failures\": [";
  for (size_t i = 0; i < g_failures.size (); i++)
    out << (i > 0 ? ", " : "") << "\"" << json_escape (g_failures[i]) << "\"";
  out << "]\n}\n";
  const std::string text = out.str ();
  if (!g_file_set_contents (g_settings.json_path.c_str (), text.data (), static_cast<gssize> (text.size ()), nullptr))
    fprintf (stderr, "bench: could not write %s\n", g_settings.json_path.c_str ());
  else
    printf ("results written to %s\n", g_settings.json_path.c_str ());
}

std::string
size_label (size_t bytes)
{
  return bytes >= 1024 ? std::to_string (bytes / 1024) + " KiB" : std::to_string (bytes) + " B";
}

/* ---- A shared device on a service process -------------------------------- */

/* A service with one session whose remote end is @remote_fd, and devices on
 * ports 1..@devices of the bench hub added to it; waits for every
 * UDR_DEVICE_ADDED.  @ids gets the device ids in port order. */
struct Session {
  ServiceProcess service;
  ControlClient control;
  int remote_fd = -1;
  std::vector<int32_t> ids;

  ~Session ()
  {
    if (remote_fd >= 0)
      close (remote_fd);
  }

  bool open (const MachineOptions &machine, UdrReader **reader_out)
  {
    if (!service.start (machine_json (machine)) || !control.connect (service.port ()))
      return false;
    uint16_t remote_port = 0;
    int listener = listen_loopback (&remote_port);
    if (listener < 0)
      return false;
    const std::string reply = control.status ("add-connection", ControlClient::connection_args ("bench", remote_port));
    remote_fd = reply == "OK" ? accept_one (listener, 10000) : -1;
    close (listener);
    if (remote_fd < 0)
      return false;
    for (unsigned p = 1; p <= machine.devices; p++)
      if (control.status ("add", ControlClient::port_args ("bench", kBenchHub, static_cast<int> (p))) != "OK")
        return false;
    auto *reader = new UdrReader (remote_fd);
    *reader_out = reader;
    UdrView packet;
    while (ids.size () < machine.devices && reader->next (&packet))
      if (packet.type == kUdrDeviceAdded)
        ids.push_back (packet.device_id);
    return ids.size () == machine.devices;
  }
};

/* ---- 1. Driver -> remote ---------------------------------------------------- */

struct Rate {
  double mb_per_s = 0, packets_per_s = 0, cpu_ms_per_mb = NAN;
};

bool
driver_to_remote (size_t block, Rate *rate)
{
  Session session;
  UdrReader *raw_reader = nullptr;
  const bool opened = session.open (MachineOptions{ "stream", block, 1 }, &raw_reader);
  std::unique_ptr<UdrReader> reader (raw_reader);
  if (!opened)
    return false;

  UdrView packet;
  const double warm_end = now_seconds () + g_settings.warmup;
  while (now_seconds () < warm_end)
    if (!reader->next (&packet))
      return false;

  const ProcessFigures before = session.service.figures ();
  const double start = now_seconds ();
  const double end = start + g_settings.window;
  uint64_t packets = 0;
  double now = start;
  /* Bounded by time and by count (about 8 GB of data). */
  while (now < end && packets < (8ull << 30) / block)
    {
      if (!reader->next (&packet))
        return false;
      if (packet.type == kUdrData)
        packets++;
      if ((packets & 63) == 0)
        now = now_seconds ();
    }
  now = now_seconds ();
  const ProcessFigures after = session.service.figures ();

  const double seconds = now - start;
  const double mb = static_cast<double> (packets * block) / 1e6;
  rate->mb_per_s = mb / seconds;
  rate->packets_per_s = static_cast<double> (packets) / seconds;
  rate->cpu_ms_per_mb = (after.cpu_seconds - before.cpu_seconds) * 1000.0 / mb;
  shutdown (session.remote_fd, SHUT_RDWR);
  return true;
}

/* Plain loopback TCP: one thread writes @block-sized sends as fast as it can,
 * this one reads them into a large buffer, as the remote end does. */
bool
tcp_stream (size_t block, Rate *rate)
{
  uint16_t port = 0;
  int listener = listen_loopback (&port);
  if (listener < 0)
    return false;
  std::atomic<bool> stop{ false };
  std::thread writer ([&] {
    int fd = connect_loopback (port, 5000);
    if (fd < 0)
      return;
    std::vector<uint8_t> data (block, 0x5a);
    const double deadline = now_seconds () + g_settings.warmup + g_settings.window + 10;
    while (!stop.load (std::memory_order_relaxed) && now_seconds () < deadline)
      if (!write_all (fd, data.data (), data.size ()))
        break;
    close (fd);
  });
  int fd = accept_one (listener, 5000);
  close (listener);
  bool ok = fd >= 0;
  std::vector<uint8_t> buffer (1u << 20);
  uint64_t bytes = 0;
  double start = 0, now = 0;
  if (ok)
    {
      const double warm_end = now_seconds () + g_settings.warmup;
      while (ok && now_seconds () < warm_end)
        ok = recv (fd, buffer.data (), buffer.size (), 0) > 0;
      start = now = now_seconds ();
      while (ok && now < start + g_settings.window)
        {
          ssize_t n = recv (fd, buffer.data (), buffer.size (), 0);
          ok = n > 0;
          bytes += n > 0 ? static_cast<uint64_t> (n) : 0;
          now = now_seconds ();
        }
    }
  stop = true;
  if (fd >= 0)
    {
      shutdown (fd, SHUT_RDWR);
      close (fd);
    }
  writer.join ();
  if (!ok)
    return false;
  rate->mb_per_s = static_cast<double> (bytes) / 1e6 / (now - start);
  rate->packets_per_s = static_cast<double> (bytes) / static_cast<double> (block) / (now - start);
  return true;
}

/* ---- 2. Remote -> driver ---------------------------------------------------- */

/* The remote end sends data packets as fast as the service's read loop takes
 * them.  A connect request after the last one is answered only once the
 * driver has taken every data packet before it, so its answer ends the
 * measurement. */
bool
remote_to_driver (size_t block, Rate *rate)
{
  Session session;
  UdrReader *raw_reader = nullptr;
  const bool opened = session.open (MachineOptions{ "none", 512, 1 }, &raw_reader);
  std::unique_ptr<UdrReader> reader (raw_reader);
  if (!opened)
    return false;
  const int32_t id = session.ids[0];
  const std::vector<uint8_t> marker = udr_connect_request (id, "bench-remote");
  UdrView packet;
  auto mark_and_wait = [&] {
    if (!write_all (session.remote_fd, marker.data (), marker.size ()))
      return false;
    while (reader->next (&packet))
      if (packet.type == kUdrEstablished || packet.type == kUdrConnectError)
        return true;
    return false;
  };
  if (!mark_and_wait ())
    return false;

  /* Prepared in advance: a batch of packets written with one call. */
  const std::vector<uint8_t> one = udr_data_packet (id, block);
  const size_t per_batch = std::max<size_t> (1, (256u * 1024u) / one.size ());
  std::vector<uint8_t> batch;
  for (size_t i = 0; i < per_batch; i++)
    batch.insert (batch.end (), one.begin (), one.end ());

  const double warm_end = now_seconds () + g_settings.warmup;
  while (now_seconds () < warm_end)
    if (!write_all (session.remote_fd, batch.data (), batch.size ()))
      return false;
  if (!mark_and_wait ())
    return false;

  const ProcessFigures before = session.service.figures ();
  const double start = now_seconds ();
  uint64_t packets = 0;
  while (now_seconds () < start + g_settings.window && packets < (8ull << 30) / block)
    {
      if (!write_all (session.remote_fd, batch.data (), batch.size ()))
        return false;
      packets += per_batch;
    }
  if (!mark_and_wait ())
    return false;
  const double seconds = now_seconds () - start;
  const ProcessFigures after = session.service.figures ();

  const double mb = static_cast<double> (packets * block) / 1e6;
  rate->mb_per_s = mb / seconds;
  rate->packets_per_s = static_cast<double> (packets) / seconds;
  rate->cpu_ms_per_mb = (after.cpu_seconds - before.cpu_seconds) * 1000.0 / mb;
  return true;
}

void
run_throughput ()
{
  std::vector<size_t> sizes = { 64, 1024, 16 * 1024, 64 * 1024 };
  for (size_t block : sizes)
    {
      const std::string label = size_label (block);
      for (unsigned run = 0; run < g_settings.runs; run++)
        {
          Rate baseline;
          if (!tcp_stream (block, &baseline))
            {
              fail ("plain TCP stream " + label);
              continue;
            }
          if (wanted ("to-remote"))
            {
              Rate rate;
              if (driver_to_remote (block, &rate))
                {
                  Row &r = row ("1. driver -> remote (stream driver)", label, "MB/s");
                  r.service.add (rate.mb_per_s);
                  r.extra.add (rate.packets_per_s);
                  r.extra_unit = "packets/s";
                  r.baseline_name = "TCP";
                  r.baseline.add (baseline.mb_per_s);
                  row ("7. CPU per MB relayed", "driver -> remote " + label, "ms/MB").service.add (rate.cpu_ms_per_mb);
                }
              else
                fail ("driver -> remote " + label);
            }
          if (wanted ("to-driver"))
            {
              Rate rate;
              if (remote_to_driver (block, &rate))
                {
                  Row &r = row ("2. remote -> driver (taken by the driver)", label, "MB/s");
                  r.service.add (rate.mb_per_s);
                  r.extra.add (rate.packets_per_s);
                  r.extra_unit = "packets/s";
                  r.baseline_name = "TCP";
                  r.baseline.add (baseline.mb_per_s);
                  row ("7. CPU per MB relayed", "remote -> driver " + label, "ms/MB").service.add (rate.cpu_ms_per_mb);
                }
              else
                fail ("remote -> driver " + label);
            }
        }
    }
}

/* ---- 3. Round-trip latency ------------------------------------------------ */

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
};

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
  UdrReader *raw_reader = nullptr;
  const bool opened = session.open (MachineOptions{ "echo", 512, 1 }, &raw_reader);
  std::unique_ptr<UdrReader> reader (raw_reader);
  if (!opened)
    return false;
  const int32_t id = session.ids[0];
  const std::vector<uint8_t> connect = udr_connect_request (id, "bench-remote");
  UdrView packet;
  if (!write_all (session.remote_fd, connect.data (), connect.size ()))
    return false;
  while (reader->next (&packet) && packet.type != kUdrEstablished)
    ;
  const std::vector<uint8_t> block = udr_data_packet (id, 1024);
  std::vector<double> us;
  us.reserve (g_settings.latency_blocks);
  const double deadline = now_seconds () + 60;
  for (unsigned i = 0; i < g_settings.latency_blocks && now_seconds () < deadline; i++)
    {
      const double t = now_seconds ();
      if (!write_all (session.remote_fd, block.data (), block.size ()))
        return false;
      do
        if (!reader->next (&packet))
          return false;
      while (packet.type != kUdrData);
      us.push_back ((now_seconds () - t) * 1e6);
    }
  *latency = summarise (us);
  return true;
}

bool
tcp_echo_latency (Latency *latency)
{
  uint16_t port = 0;
  int listener = listen_loopback (&port);
  if (listener < 0)
    return false;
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
      shutdown (fd, SHUT_RDWR);
      close (fd);
    }
  echo.join ();
  close (listener);
  if (us.size () < g_settings.latency_blocks)
    return false;
  *latency = summarise (us);
  return true;
}

void
run_latency ()
{
  const std::string group = "3. round trip, 1 KiB through the echo driver";
  for (unsigned run = 0; run < g_settings.runs; run++)
    {
      Latency service, tcp;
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
      } figures[] = { { "p50", service.p50, tcp.p50 }, { "p99", service.p99, tcp.p99 }, { "max", service.max, tcp.max } };
      for (const auto &f : figures)
        {
          Row &r = row (group, f.label, "us");
          r.service.add (f.s);
          r.baseline_name = "TCP echo";
          r.baseline.add (f.b);
        }
    }
}

/* ---- 4. Many devices and sessions --------------------------------------- */

bool
many_devices (unsigned devices, unsigned receivers, size_t block, double *mb_per_s)
{
  ServiceProcess service;
  ControlClient control;
  if (!service.start (machine_json (MachineOptions{ "stream", block, devices })) || !control.connect (service.port ()))
    return false;
  uint16_t remote_port = 0;
  int listener = listen_loopback (&remote_port);
  std::vector<int> fds;
  bool ok = listener >= 0;
  for (unsigned r = 0; ok && r < receivers; r++)
    {
      const std::string session = "bench" + std::to_string (r);
      ok = control.status ("add-connection", ControlClient::connection_args (session.c_str (), remote_port)) == "OK";
      int fd = ok ? accept_one (listener, 10000) : -1;
      ok = fd >= 0;
      if (ok)
        fds.push_back (fd);
    }
  if (listener >= 0)
    close (listener);

  std::atomic<bool> stop{ false };
  std::atomic<unsigned> announced{ 0 };
  std::vector<std::unique_ptr<std::atomic<uint64_t>>> counts;
  for (size_t r = 0; r < fds.size (); r++)
    counts.push_back (std::make_unique<std::atomic<uint64_t>> (0));
  std::vector<std::thread> readers;
  for (size_t r = 0; ok && r < fds.size (); r++)
    readers.emplace_back ([&, r] {
      UdrReader reader (fds[r]);
      UdrView packet;
      uint64_t n = 0;
      while (!stop.load (std::memory_order_relaxed) && reader.next (&packet))
        {
          if (packet.type == kUdrData)
            counts[r]->store (++n, std::memory_order_relaxed);
          else if (packet.type == kUdrDeviceAdded)
            announced++;
        }
    });
  for (unsigned d = 0; ok && d < devices; d++)
    {
      const std::string session = "bench" + std::to_string (d % receivers);
      ok = control.status ("add", ControlClient::port_args (session.c_str (), kBenchHub, static_cast<int> (d + 1))) == "OK";
    }
  const double deadline = now_seconds () + 20;
  while (ok && announced.load () < devices && now_seconds () < deadline)
    g_usleep (1000);
  ok = ok && announced.load () == devices;

  if (ok)
    {
      g_usleep (static_cast<gulong> (g_settings.warmup * 1e6));
      auto total = [&] {
        uint64_t sum = 0;
        for (auto &c : counts)
          sum += c->load (std::memory_order_relaxed);
        return sum;
      };
      const uint64_t first = total ();
      const double start = now_seconds ();
      g_usleep (static_cast<gulong> (g_settings.window * 1e6));
      const uint64_t last = total ();
      const double seconds = now_seconds () - start;
      *mb_per_s = static_cast<double> ((last - first) * block) / 1e6 / seconds;
    }
  stop = true;
  for (int fd : fds)
    shutdown (fd, SHUT_RDWR);
  for (auto &t : readers)
    t.join ();
  for (int fd : fds)
    close (fd);
  return ok;
}

void
run_scale ()
{
  const std::string group = "4. devices x receivers streaming 16 KiB blocks";
  const size_t block = 16 * 1024;
  const unsigned combos[][2] = { { 1, 1 }, { 8, 1 }, { 8, 8 }, { 64, 1 }, { 64, 8 }, { 64, 64 } };
  for (unsigned run = 0; run < g_settings.runs; run++)
    {
      double one = NAN;
      for (const auto &c : combos)
        {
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
        }
    }
}

/* ---- 4b. Pending driver reads (in process) ---------------------------------- */

/* With @pending devices each holding a driver read that never completes:
 * add -> UDR_DEVICE_ADDED of one more device, an enumeration run as a task
 * like the snapshot cycle's, and delete -> port given back. */
struct PendingFigures {
  Figure setup_ms, enumeration_ms, close_ms;
};

struct EnumerationWait {
  std::atomic<bool> done{ false };
  double finished = 0;
};

void
enumerate_in_thread (GTask *task, gpointer, gpointer, GCancellable *) noexcept
{
  KuxDeviceEnumerator *enumerator = kux_device_enumerator_new ();
  kux_device_enumerator_enumerate (enumerator);
  GList *copy = kux_device_list_copy (kux_device_enumerator_get_devices (enumerator));
  g_object_unref (enumerator);
  g_task_return_pointer (task, copy, reinterpret_cast<GDestroyNotify> (kux_device_list_free));
}

void
on_enumerate_ready (GObject *, GAsyncResult *result, gpointer user_data) noexcept
{
  auto *wait = static_cast<EnumerationWait *> (user_data);
  kux_device_list_free (static_cast<GList *> (g_task_propagate_pointer (G_TASK (result), nullptr)));
  wait->finished = now_seconds ();
  wait->done = true;
}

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
  const int saved_stderr = dup (2);
  const int log_fd = open (log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2 (log_fd, 2);
  close (log_fd);

  KuxApplication *app = kux_application_new ();
  g_application_set_flags (G_APPLICATION (app), G_APPLICATION_NON_UNIQUE);
  g_object_set (app, "control-port", 0u, "machine-file", machine_path, nullptr);
  g_application_set_default (G_APPLICATION (app));
  bool ok = g_application_register (G_APPLICATION (app), nullptr, nullptr);
  const uint16_t control_port = ok ? kux_application_get_bound_port (app) : 0;
  auto sim = kux::sim::installed ();
  if (sim != nullptr)
    sim->set_request_log_enabled (false);

  std::atomic<bool> finished{ false };
  std::atomic<bool> client_ok{ false };
  std::thread client ([&] {
    ControlClient control;
    uint16_t remote_port = 0;
    int listener = listen_loopback (&remote_port);
    if (listener < 0 || !control.connect (control_port))
      {
        finished = true;
        g_main_context_wakeup (nullptr);
        return;
      }
    bool good = control.status ("add-connection", ControlClient::connection_args ("bench", remote_port)) == "OK";
    int fd = good ? accept_one (listener, 10000) : -1;
    close (listener);
    good = fd >= 0;
    UdrReader reader (fd);
    UdrView packet;
    auto wait_added = [&] {
      while (reader.next (&packet))
        if (packet.type == kUdrDeviceAdded)
          return true;
      return false;
    };
    for (unsigned p = 1; good && p <= pending; p++)
      good = control.status ("add", ControlClient::port_args ("bench", kBenchHub, static_cast<int> (p))) == "OK"
             && wait_added ();
    for (unsigned round = 0; good && round < rounds; round++)
      {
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
        g_object_unref (task);
        const double enumeration_deadline = t + 30;
        while (!wait.done.load () && now_seconds () < enumeration_deadline)
          g_usleep (200);
        good = wait.done.load ();
        if (!good)
          break;
        figures->enumeration_ms.add ((wait.finished - t) * 1000);

        t = now_seconds ();
        good = control.status ("delete", ControlClient::port_args ("bench", kBenchHub, extra)) == "OK";
        const double close_deadline = t + 30;
        while (good && sim->is_shared (kBenchHub, static_cast<unsigned> (extra)) && now_seconds () < close_deadline)
          g_usleep (200);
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

  g_application_set_default (nullptr);
  g_clear_object (&app);
  /* Closes started by the disposal finish on workers. */
  const double settle = now_seconds () + 2;
  while (sim != nullptr && sim->pending_requests () > 0 && now_seconds () < settle)
    g_main_context_iteration (nullptr, FALSE);
  for (int i = 0; i < 50; i++)
    g_main_context_iteration (nullptr, FALSE);
  kux_platform_stop ();

  fflush (stderr);
  dup2 (saved_stderr, 2);
  close (saved_stderr);
  g_unlink (machine_path);
  g_unlink (log_path);
  g_rmdir (dir);
  return ok && client_ok.load ();
}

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
      row (group, devices + "add -> DEVICE_ADDED", "ms").service = f.setup_ms;
      row (group, devices + "enumeration", "ms").service = f.enumeration_ms;
      row (group, devices + "delete -> port given back", "ms").service = f.close_ms;
    }
}

/* ---- 5. Control plane --------------------------------------------------- */

bool
tree_rate (const std::string &machine, double *replies_per_s, double *reply_kib)
{
  ServiceProcess service;
  ControlClient control;
  if (!service.start (machine) || !control.connect (service.port ()))
    return false;
  /* The first snapshot comes with the first enumeration. */
  const double ready_deadline = now_seconds () + 30;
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
      g_variant_unref (tree);
      if (entries == 0)
        g_usleep (10000);
    }
  if (entries == 0)
    return false;
  unsigned replies = 0;
  const double start = now_seconds ();
  double now = start;
  while (now < start + g_settings.window && replies < 1000000)
    {
      if (!control.send ("get-usb-tree", nullptr))
        return false;
      GVariant *tree = control.read ("aa{sv}");
      if (tree == nullptr)
        return false;
      g_variant_unref (tree);
      replies++;
      now = now_seconds ();
    }
  *replies_per_s = replies / (now - start);
  return true;
}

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

void
run_control ()
{
  const std::string group = "5. control plane";
  /* The built-in machine is this file compiled in. */
  std::string builtin;
  g_autofree char *builtin_text = nullptr;
  gsize builtin_size = 0;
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

      GError *error = nullptr;
      auto machine = kux::sim::Machine::load_builtin (&error);
      if (machine != nullptr)
        row (group, "enumeration, built-in machine", "ms").service.add (enumeration_ms (machine, g_settings.smoke ? 5 : 50));
      else
        {
          fail ("enumeration built-in");
          g_clear_error (&error);
        }
      machine = kux::sim::Machine::load_data (large.data (), static_cast<gssize> (large.size ()), &error);
      if (machine != nullptr)
        row (group, "enumeration, " + large_label, "ms").service.add (enumeration_ms (machine, g_settings.smoke ? 2 : 10));
      else
        {
          fail ("enumeration " + large_label + ": " + error->message);
          g_clear_error (&error);
        }
    }
}

/* ---- 6. Memory ------------------------------------------------------------ */

bool
memory (double *idle_mib, double *per_connection_kib, double *per_receiver_kib, double *with_connections_mib,
        double *with_receivers_mib)
{
  const unsigned n = g_settings.connections;
  ServiceProcess service;
  std::vector<std::unique_ptr<ControlClient>> clients;
  clients.push_back (std::make_unique<ControlClient> ());
  if (!service.start (machine_json (MachineOptions{ "none", 512, 4 })) || !clients[0]->connect (service.port ()))
    return false;
  /* An unknown command is answered at once: a round trip shows the
   * connection is served. */
  auto ping = [] (ControlClient &c) { return c.status ("bench-ping", nullptr) == "Unknown command"; };
  if (!ping (*clients[0]))
    return false;
  g_usleep (300000);
  const double idle = service.figures ().rss_kib;

  for (unsigned i = 1; i < n; i++)
    {
      clients.push_back (std::make_unique<ControlClient> ());
      if (!clients.back ()->connect (service.port ()) || !ping (*clients.back ()))
        return false;
    }
  g_usleep (200000);
  const double connections = service.figures ().rss_kib;

  uint16_t remote_port = 0;
  int listener = listen_loopback (&remote_port);
  std::vector<int> remotes;
  bool ok = listener >= 0;
  for (unsigned i = 0; ok && i < n; i++)
    {
      const std::string session = "mem" + std::to_string (i);
      ok = clients[i]->status ("add-connection", ControlClient::connection_args (session.c_str (), remote_port)) == "OK";
      int fd = ok ? accept_one (listener, 10000) : -1;
      ok = fd >= 0;
      if (ok)
        remotes.push_back (fd);
    }
  if (listener >= 0)
    close (listener);
  g_usleep (200000);
  const double receivers = service.figures ().rss_kib;
  for (int fd : remotes)
    close (fd);
  clients.clear ();
  if (!ok)
    return false;
  *idle_mib = idle / 1024;
  *with_connections_mib = connections / 1024;
  *with_receivers_mib = receivers / 1024;
  *per_connection_kib = (connections - idle) / n;
  *per_receiver_kib = (receivers - connections) / n;
  return true;
}

void
run_memory ()
{
  const std::string group = "6. resident memory of the service";
  const std::string n = std::to_string (g_settings.connections);
  for (unsigned run = 0; run < g_settings.runs; run++)
    {
      double idle = 0, per_connection = 0, per_receiver = 0, connections = 0, receivers = 0;
      if (!memory (&idle, &per_connection, &per_receiver, &connections, &receivers))
        {
          fail ("memory");
          continue;
        }
      row (group, "idle", "MiB").service.add (idle);
      row (group, n + " idle control connections", "MiB").service.add (connections);
      row (group, n + " connections with a receiver each", "MiB").service.add (receivers);
      row (group, "per control connection", "KiB").service.add (per_connection);
      row (group, "per receiver (beyond its connection)", "KiB").service.add (per_receiver);
    }
}

/* ---- main ------------------------------------------------------------------ */

void
usage (const char *program)
{
  fprintf (stderr,
           "usage: %s [--runs N] [--window SECONDS] [--json FILE] [--smoke] [--only GROUP,...] [--service PATH]\n"
           "groups: to-remote, to-driver, latency, scale, pending, control, memory\n",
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
    { "throughput", run_throughput }, { "latency", run_latency }, { "scale", run_scale },
    { "pending", run_pending },       { "control", run_control }, { "memory", run_memory },
  };
  for (const Group &group : groups)
    {
      const bool throughput = strcmp (group.name, "throughput") == 0;
      if (throughput ? !(wanted ("to-remote") || wanted ("to-driver")) : !wanted (group.name))
        continue;
      const size_t failures = g_failures.size ();
      const double start = now_seconds ();
      group.run ();
      const bool passed = g_failures.size () == failures;
      (passed ? g_groups_passed : g_groups_failed)++;
      fprintf (stderr, "bench: %s %s (%.1f s)\n", group.name, passed ? "done" : "FAILED", now_seconds () - start);
    }

  print_table ();
  write_json ();
  if (g_settings.smoke)
    printf ("bench smoke: %u passed, %u failed\n", g_groups_passed, g_groups_failed);
  return g_failures.empty () ? 0 : 1;
}
