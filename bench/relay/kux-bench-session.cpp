/* The one-session service that most relay figures run on. */
#include "bench/relay/kux-bench-groups.h"

#include <unistd.h>

namespace kux::bench {

Session::~Session ()
{
  if (remote_fd >= 0)
    close (remote_fd);
}

bool
Session::open (const MachineOptions &machine, UdrReader **reader_out)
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

}  // namespace kux::bench
