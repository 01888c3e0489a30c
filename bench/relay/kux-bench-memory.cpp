/* Group 6: resident memory of the service, idle and with many connections. */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace kux::bench {

namespace {

/* ---- 6. Memory ------------------------------------------------------------ */

bool
memory (double *idle_mib, double *per_connection_kib, double *per_receiver_kib, double *with_connections_mib,
        double *with_receivers_mib)
{
  const unsigned n = g_settings.connections;
  ServiceProcess service;
  // Client i later carries session "mem" + i. Declared after the service, the clients are
  // destroyed before it on every return.
  std::vector<std::unique_ptr<ControlClient>> clients;
  clients.push_back (std::make_unique<ControlClient> ());
  /* Past the service's default limit of control connections. */
  if (!service.start (machine_json (MachineOptions{ "none", 512, 4 }),
                      { "--max-control-connections", std::to_string (n + 16) })
      || !clients[0]->connect (service.port ()))
    return false;
  /* An unknown command is answered at once: a round trip shows the
   * connection is served. */
  auto ping = [] (ControlClient &c) { return c.status ("bench-ping", nullptr) == "Unknown command"; };
  if (!ping (*clients[0]))
    return false;
  // The pause lets start-up work settle, so that the idle figure is not read in the middle of it.
  // The idle figure already includes the first client's connection.
  g_usleep (300000);
  const double idle = service.figures ().rss_kib;

  // Starts at 1 because the first client is connected above. Each ping is answered before the next
  // client connects, so every connection is being served when the memory is read.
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
  // One session per control connection, strictly in turn: the command must answer "OK" and the
  // service's connection must arrive at the listener before the next is asked for. The first
  // failure ends the loop.
  for (unsigned i = 0; ok && i < n; i++)
    {
      const std::string session = "mem" + std::to_string (i);
      ok = clients[i]->status ("add-connection", ControlClient::connection_args (session.c_str (), remote_port))
           == "OK";
      int fd = ok ? accept_one (listener, 10000) : -1;
      ok = fd >= 0;
      if (ok)
        remotes.push_back (fd);
    }
  if (listener >= 0)
    close (listener);
  g_usleep (200000);
  const double receivers = service.figures ().rss_kib;
  // The remote ends stay open until the receivers' figure has been read. The cleanup comes before
  // the check of ok, so a failed run closes its descriptors too.
  for (int fd : remotes)
    close (fd);
  clients.clear ();
  // The results are written only on success. The readings are in KiB: a growth of 5000 KiB over
  // 1000 receivers gives 5 KiB each.
  if (!ok)
    return false;
  *idle_mib = idle / 1024;
  *with_connections_mib = connections / 1024;
  *with_receivers_mib = receivers / 1024;
  *per_connection_kib = (connections - idle) / n;
  *per_receiver_kib = (receivers - connections) / n;
  return true;
}

}  // namespace

void
run_memory ()
{
  const std::string group = "6. resident memory of the service";
  const std::string n = std::to_string (g_settings.connections);
  // Each run starts a new service, so no memory carries over between samples. A failed run is
  // reported and adds no sample.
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
      Row &with_receivers = row (group, n + " connections with a receiver each", "MiB");
      with_receivers.service.add (receivers);
      // This total grows with the number of connections, so its goal applies only at 1000; the
      // per-connection goal below is set at any count.
      if (g_settings.connections == 1000)
        {
          /* Unchanged or better than before the relay rework. */
          with_receivers.goals = { Goal{ false, 0, 14.4 } };
          with_receivers.goal_text = "<= 14.4 MiB";
        }
      Row &per_connection_row = row (group, "per control connection", "KiB");
      per_connection_row.service.add (per_connection);
      per_connection_row.goals = { Goal{ false, 0, 3.8 } };
      per_connection_row.goal_text = "<= 3.8 KiB";
      row (group, "per receiver (beyond its connection)", "KiB").service.add (per_receiver);
    }
}

}  // namespace kux::bench
