/* The client side of a sharing, for tests that drive a service from
 * threads of their own (the soak, the fault sweep): the support's blocking
 * control client and remote end, and the tree lookups they share.  None of
 * these touch the main loop, so the test thread can keep running the
 * service's. */
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <functional>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include "receiver/kux-udr-wire.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-remote-end.h"
#include "tests/support/kux-test-support.h"

namespace kux::soak {

/* A blocking control client for a session thread. */
class Control : public kux::test::ControlClient {
 public:
  explicit Control (guint16 port) : ControlClient (port, kBlocking) {}
  bool ok () const { return connected (); }
};

using kux::test::dict;

struct Port {
  std::string hub;
  gint32 port;
};

/* The connected, non-hub devices of a tree reply, as (hub, port). */
inline std::vector<Port>
shareable_ports (GVariant *tree)
{
  std::vector<Port> ports;
  for (gsize i = 0; i < g_variant_n_children (tree); i++)
    {
      g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
      gboolean connected = FALSE, hub = FALSE;
      const char *param = nullptr;
      gint32 port = 0;
      if (g_variant_lookup (entry, "dev-conn", "b", &connected) && connected
          && g_variant_lookup (entry, "dev-hub", "b", &hub) && !hub && g_variant_lookup (entry, "param", "&s", &param)
          && g_variant_lookup (entry, "usbport", "i", &port) && port > 0)
        ports.push_back ({ param, port });
    }
  return ports;
}

inline bool
is_shared (GVariant *tree, const Port &port)
{
  for (gsize i = 0; i < g_variant_n_children (tree); i++)
    {
      g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
      const char *param = nullptr;
      gint32 number = 0;
      gboolean shared = FALSE;
      if (g_variant_lookup (entry, "param", "&s", &param) && port.hub == param
          && g_variant_lookup (entry, "usbport", "i", &number) && number == port.port)
        return g_variant_lookup (entry, "dev-shared", "b", &shared) && shared;
    }
  return false;
}

/* The remote end of one cycle, and its packets. */
using Remote = kux::test::RemoteSocket;
using kux::test::udr_packet;

inline std::vector<uint8_t>
data_packet (gint32 id, const std::vector<uint8_t> &data)
{
  return kux::test::udr_data_packet (id, data);
}

/* One sharing from a session thread: add-connection as @session_id to a
 * listener of its own, add @port, and connect to the device as @remote_name;
 * then blocks echoed on demand. */
struct SharedSession {
  std::unique_ptr<Control> control;
  GSocket *listener = nullptr;
  std::unique_ptr<Remote> remote;
  gint32 device_id = 0;
  guint blocks = 0;

  SharedSession () = default;
  SharedSession (const SharedSession &) = delete;
  SharedSession &operator= (const SharedSession &) = delete;
  ~SharedSession () { g_clear_object (&listener); }

  bool share (guint16 service_port, const std::string &session_id, const Port &port, const std::string &remote_name);
  /* Sends @block and waits for its echo, the driver's 8-byte read header in
   * front of it. */
  bool echo (const std::vector<uint8_t> &block);
};

/* Runs @work on a thread of its own while this thread runs the service. */
inline bool
off_main (const std::function<void ()> &work, guint timeout_ms = 60000)
{
  std::atomic<bool> done{ false };
  std::thread worker ([&] {
    work ();
    done = true;
  });
  const bool finished = kux::test::run_until ([&] { return done.load (); }, timeout_ms);
  worker.join ();
  return finished;
}

inline GSocket *
loopback_listener (guint16 *port, guint timeout_seconds = 5)
{
  GSocket *listener = g_socket_new (G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  g_autoptr (GSocketAddress) any = g_inet_socket_address_new (loopback, 0);
  g_socket_bind (listener, any, TRUE, nullptr);
  g_socket_listen (listener, nullptr);
  g_socket_set_timeout (listener, timeout_seconds);
  g_autoptr (GSocketAddress) bound = g_socket_get_local_address (listener, nullptr);
  *port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (bound));
  return listener;
}

inline GVariant *
device_dict (const std::string &session, const Port &port)
{
  return kux::test::port_args (session.c_str (), port.hub.c_str (), port.port);
}

inline bool
SharedSession::share (guint16 service_port, const std::string &session_id, const Port &port,
                      const std::string &remote_name)
{
  control = std::make_unique<Control> (service_port);
  guint16 listen_port = 0;
  listener = loopback_listener (&listen_port);
  if (control->status ("add-connection", dict ({ { "session-id", g_variant_new_string (session_id.c_str ()) },
                                                 { "pid", g_variant_new_int32 (listen_port) } }))
      != "OK")
    return false;
  GSocket *accepted = g_socket_accept (listener, nullptr, nullptr);
  if (accepted == nullptr)
    return false;
  remote = std::make_unique<Remote> (accepted);
  if (control->status ("add", device_dict (session_id, port)) != "OK")
    return false;
  guint32 type = 0;
  gint32 id = 0;
  std::vector<uint8_t> data;
  if (!remote->read_packet (&type, &device_id, &data) || type != UDR_DEVICE_ADDED)
    return false;
  return remote->write (kux::test::udr_connect_request (device_id, remote_name))
         && remote->read_packet (&type, &id, &data) && type == UDR_CONNECT_ESTABLISHED_ANSWER;
}

inline bool
SharedSession::echo (const std::vector<uint8_t> &block)
{
  guint32 type = 0;
  gint32 id = 0;
  std::vector<uint8_t> data;
  return remote->write (data_packet (device_id, block)) && remote->read_packet (&type, &id, &data)
         && type == UDR_DATA_PACKET && data.size () == block.size () + 8
         && std::equal (block.begin (), block.end (), data.begin () + 8);
}

/* Asks for the tree (off the main loop) until it shows @at_least shareable
 * ports, for up to 20 s; the ports it saw last. */
inline std::vector<Port>
wait_for_shareable_ports (guint16 service_port, size_t at_least)
{
  std::vector<Port> ports;
  kux::test::run_until (
      [&] {
        off_main ([&] {
          Control control (service_port);
          g_autoptr (GVariant) tree = control.request ("get-usb-tree", g_variant_new_int32 (0), "aa{sv}");
          if (tree != nullptr)
            ports = shareable_ports (tree);
        });
        return ports.size () >= at_least;
      },
      20000);
  return ports;
}

}  // namespace kux::soak
