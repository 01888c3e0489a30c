/* The client side of a sharing, for tests that drive a service from
 * threads of their own (the soak, the fault sweep): a blocking control
 * client, the remote end of a receiver connection, and UDR packets.  None of
 * these touch the main loop, so the test thread can keep running the
 * service's. */
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include "control/zeqpvq.h"
#include "receiver/kux-udr-packet.h"
#include "tests/support/kux-test-support.h"

namespace kux::soak {

/* A blocking control client for a session thread. */
class Control {
 public:
  explicit Control (guint16 port)
  {
    g_autoptr (GSocketClient) client = g_socket_client_new ();
    g_socket_client_set_timeout (client, 30);
    connection_ = g_socket_client_connect_to_host (client, "127.0.0.1", port, nullptr, nullptr);
  }
  ~Control () { g_clear_object (&connection_); }
  bool ok () const { return connection_ != nullptr; }

  GVariant *request (const char *name, GVariant *value, const char *reply_type)
  {
    g_autoptr (GVariant) command = g_variant_ref_sink (g_variant_new ("(sv)", name, value));
    g_autoptr (GOutputStream) writer = pvq_bytes_output_stream_new (
        g_io_stream_get_output_stream (G_IO_STREAM (connection_)));
    g_filter_output_stream_set_close_base_stream (G_FILTER_OUTPUT_STREAM (writer), FALSE);
    if (!pvq_bytes_output_stream_put_variant (PVQ_BYTES_OUTPUT_STREAM (writer), command, nullptr, nullptr))
      return nullptr;
    g_autoptr (GInputStream) reader = pvq_bytes_input_stream_new (
        g_io_stream_get_input_stream (G_IO_STREAM (connection_)));
    g_filter_input_stream_set_close_base_stream (G_FILTER_INPUT_STREAM (reader), FALSE);
    return pvq_bytes_input_stream_read_variant (PVQ_BYTES_INPUT_STREAM (reader), reply_type, nullptr, nullptr);
  }

  std::string status (const char *name, GVariant *value)
  {
    g_autoptr (GVariant) reply = request (name, value, "(is)");
    if (reply == nullptr)
      return "<no reply>";
    const char *text = nullptr;
    gint32 code = 0;
    g_variant_get (reply, "(i&s)", &code, &text);
    return text;
  }

 private:
  GSocketConnection *connection_ = nullptr;
};

inline GVariant *
dict (std::initializer_list<std::pair<const char *, GVariant *>> entries)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto &[key, value] : entries)
    g_variant_builder_add (&builder, "{sv}", key, value);
  return g_variant_builder_end (&builder);
}

struct Port {
  std::string hub;
  gint32 port;
};

/* The connected, non-hub devices of a tree reply, as (hub, port). */
inline std::vector<Port>
shareable_ports (GVariant *tree)
{
  std::vector<Port> ports;
  for (gsize i = 0; i < g_variant_n_children (tree); i++) {
    g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
    gboolean connected = FALSE, hub = FALSE;
    const char *param = nullptr;
    gint32 port = 0;
    if (g_variant_lookup (entry, "dev-conn", "b", &connected) && connected &&
        g_variant_lookup (entry, "dev-hub", "b", &hub) && !hub && g_variant_lookup (entry, "param", "&s", &param) &&
        g_variant_lookup (entry, "usbport", "i", &port) && port > 0)
      ports.push_back ({ param, port });
  }
  return ports;
}

inline bool
is_shared (GVariant *tree, const Port &port)
{
  for (gsize i = 0; i < g_variant_n_children (tree); i++) {
    g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
    const char *param = nullptr;
    gint32 number = 0;
    gboolean shared = FALSE;
    if (g_variant_lookup (entry, "param", "&s", &param) && port.hub == param &&
        g_variant_lookup (entry, "usbport", "i", &number) && number == port.port)
      return g_variant_lookup (entry, "dev-shared", "b", &shared) && shared;
  }
  return false;
}

/* The remote end of one cycle: blocking reads and writes with a time-out. */
class Remote {
 public:
  explicit Remote (GSocket *socket) : socket_ (socket) { g_socket_set_timeout (socket_, 30); }
  ~Remote () { close (); }

  bool write (const std::vector<uint8_t> &bytes)
  {
    gsize done = 0;
    while (done < bytes.size ()) {
      gssize n = g_socket_send (socket_, reinterpret_cast<const char *> (bytes.data ()) + done, bytes.size () - done,
                                nullptr, nullptr);
      if (n <= 0)
        return false;
      done += static_cast<gsize> (n);
    }
    return true;
  }

  bool read_exactly (void *data, gsize size)
  {
    gsize done = 0;
    while (done < size) {
      gssize n = g_socket_receive (socket_, static_cast<char *> (data) + done, size - done, nullptr, nullptr);
      if (n <= 0)
        return false;
      done += static_cast<gsize> (n);
    }
    return true;
  }

  /* The next packet: its type, device id and (data packets) data. */
  bool read_packet (guint32 *type, gint32 *id, std::vector<uint8_t> *data)
  {
    std::byte header[KUX_UDR_HEADER_SIZE];
    if (!read_exactly (header, sizeof header))
      return false;
    KuxUdrHeader h = kux_udr_header_parse (std::span<const std::byte, KUX_UDR_HEADER_SIZE> (header));
    if (h.magic != KUX_UDR_MAGIC || h.length < KUX_UDR_ID_PAYLOAD_SIZE || h.length > KUX_UDR_MAX_PAYLOAD_LENGTH)
      return false;
    std::vector<std::byte> payload (h.length);
    if (!read_exactly (payload.data (), payload.size ()) || !kux_udr_payload_is_well_formed (payload))
      return false;
    *type = kux_udr_read_u32 (payload, KUX_UDR_TYPE_OFFSET);
    *id = kux_udr_read_i32 (payload, KUX_UDR_DEVICE_ID_OFFSET);
    data->clear ();
    if (*type == UDR_DATA_PACKET) {
      auto d = kux_udr_payload_get_data (payload);
      const auto *start = reinterpret_cast<const uint8_t *> (d.data ());
      data->assign (start, start + d.size ());
    }
    return true;
  }

  void close ()
  {
    if (socket_ != nullptr) {
      g_socket_close (socket_, nullptr);
      g_clear_object (&socket_);
    }
  }

 private:
  GSocket *socket_;
};

inline std::vector<uint8_t>
udr_packet (guint32 type, gint32 id, const std::vector<uint8_t> &tail)
{
  std::vector<uint8_t> out;
  auto put = [&] (guint32 v) {
    for (int i = 0; i < 4; i++)
      out.push_back (static_cast<uint8_t> (v >> (8 * i)));
  };
  put (static_cast<guint32> (8 + tail.size ()));
  put (0);
  put (KUX_UDR_MAGIC);
  put (type);
  put (static_cast<guint32> (id));
  out.insert (out.end (), tail.begin (), tail.end ());
  return out;
}

inline std::vector<uint8_t>
data_packet (gint32 id, const std::vector<uint8_t> &data)
{
  std::vector<uint8_t> tail;
  auto put = [&] (guint32 v) {
    for (int i = 0; i < 4; i++)
      tail.push_back (static_cast<uint8_t> (v >> (8 * i)));
  };
  put (KUX_UDR_DATA_FLAG);
  put (static_cast<guint32> (data.size ()));
  tail.insert (tail.end (), data.begin (), data.end ());
  return udr_packet (UDR_DATA_PACKET, id, tail);
}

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
loopback_listener (guint16 *port)
{
  GSocket *listener = g_socket_new (G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  g_autoptr (GSocketAddress) any = g_inet_socket_address_new (loopback, 0);
  g_socket_bind (listener, any, TRUE, nullptr);
  g_socket_listen (listener, nullptr);
  g_socket_set_timeout (listener, 5);
  g_autoptr (GSocketAddress) bound = g_socket_get_local_address (listener, nullptr);
  *port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (bound));
  return listener;
}

inline GVariant *
device_dict (const std::string &session, const Port &port)
{
  return dict ({ { "session-id", g_variant_new_string (session.c_str ()) },
                 { "usbhub", g_variant_new_string (port.hub.c_str ()) },
                 { "usbport", g_variant_new_int32 (port.port) } });
}

}  // namespace kux::soak
