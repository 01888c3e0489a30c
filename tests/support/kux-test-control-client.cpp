/*
 * Sends commands to the service as encoded (name, value) tuples and reads typed replies, over one
 * connection that the client owns. request() is send() followed by read(), and status() unpacks
 * the usual (code, text) reply. In the default mode read() moves the blocking wait to a worker
 * thread, because a service running on the caller's main loop could not answer while that thread
 * was blocked.
 */
#include "tests/support/kux-test-control-client.h"

#include <atomic>
#include <thread>

#include "control/zeqpvq.h"
#include "tests/support/kux-test-support.h"

namespace kux::test {

ControlClient::ControlClient (guint16 port, Mode mode) : mode_ (mode)
{
  connection_ = connect_loopback (port);
}

ControlClient::ControlClient (GSocketConnection *connection, Mode mode) : connection_ (connection), mode_ (mode) {}

ControlClient::~ControlClient ()
{
  close ();
}

void
ControlClient::close ()
{
  // Makes a second close harmless, such as the destructor's after an explicit one.
  if (connection_ != nullptr)
    {
      g_io_stream_close (G_IO_STREAM (connection_), nullptr, nullptr);
      g_clear_object (&connection_);
    }
}

bool
ControlClient::send_raw (const void *data, gsize size)
{
  return connection_ != nullptr && write_all (connection_, data, size);
}

bool
ControlClient::send (const char *name, GVariant *value)
{
  if (connection_ == nullptr)
    return false;
  g_autoptr (GVariant)
      command = g_variant_ref_sink (g_variant_new ("(sv)", name, value != nullptr ? value : g_variant_new_int32 (0)));
  g_autoptr (GBytes) message = pvq_message_encode (command, nullptr);
  return message != nullptr && send_raw (g_bytes_get_data (message, nullptr), g_bytes_get_size (message));
}

GVariant *
ControlClient::read_blocking (const char *reply_type, guint timeout_ms)
{
  g_autoptr (GInputStream)
      reader = pvq_bytes_input_stream_new (g_io_stream_get_input_stream (G_IO_STREAM (connection_)));
  // The reader lives for one reply; without this, disposing of it would close the connection's
  // input stream and the next read would fail.
  g_filter_input_stream_set_close_base_stream (G_FILTER_INPUT_STREAM (reader), FALSE);
  GSocket *socket = g_socket_connection_get_socket (connection_);
  /* A session thread beside a busy main loop gets at least 30 s. */
  const guint seconds = (timeout_ms + 999) / 1000;
  // Rounded up because GSocket takes 0 as no time limit: 500 ms gives 1499 / 1000 = 1 s, where
  // plain division would give 0. A blocking client asking for 10000 ms gets 30 s. The limit
  // applies to each wait on the socket, not to the reply as a whole.
  g_socket_set_timeout (socket, mode_ == kBlocking ? MAX (seconds, 30u) : seconds);
  g_autoptr (GError) error = nullptr;
  GVariant *reply = pvq_bytes_input_stream_read_variant (PVQ_BYTES_INPUT_STREAM (reader), reply_type, nullptr, &error);
  if (reply == nullptr)
    g_printerr ("control client: no reply: %s\n", error->message);
  // The limit stays with the socket, so it is lifted again for later writes.
  g_socket_set_timeout (socket, 0);
  return reply;
}

GVariant *
ControlClient::read (const char *reply_type, guint timeout_ms)
{
  if (connection_ == nullptr)
    return nullptr;
  if (mode_ == kBlocking)
    return read_blocking (reply_type, timeout_ms);
  GVariant *reply = nullptr;
  std::atomic<bool> done{ false };
  std::thread worker ([&] {
    reply = read_blocking (reply_type, timeout_ms);
    done = true;
  });
  // The extra 2 s let the socket's own limit, rounded up by less than a second, expire first. The
  // join is needed whatever the outcome, since the worker writes to locals of this call.
  run_until ([&] { return done.load (); }, timeout_ms + 2000);
  worker.join ();
  return reply;
}

GVariant *
ControlClient::request (const char *name, GVariant *value, const char *reply_type, guint timeout_ms)
{
  if (!send (name, value))
    {
      if (value != nullptr)
        g_variant_unref (g_variant_ref_sink (value));
      return nullptr;
    }
  return read (reply_type, timeout_ms);
}

std::string
ControlClient::status (const char *name, GVariant *value, int *code)
{
  g_autoptr (GVariant) reply = request (name, value);
  if (reply == nullptr)
    return "<no reply>";
  gint32 status_code = -1;
  const char *text = nullptr;
  // The text is borrowed from reply; the returned std::string copies it before reply is released.
  g_variant_get (reply, "(i&s)", &status_code, &text);
  if (code != nullptr)
    *code = status_code;
  return text;
}

GVariant *
dict (std::initializer_list<std::pair<const char *, GVariant *>> entries)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto &[key, value] : entries)
    g_variant_builder_add (&builder, "{sv}", key, value);
  // The result is floating, so the command tuple built in send() takes it over.
  return g_variant_builder_end (&builder);
}

GVariant *
connection_args (const char *session, guint16 port, const char *address)
{
  g_autofree char *target = g_strdup_printf ("%s:%u", address, port);
  return dict (
      { { "session-id", g_variant_new_string (session) }, { "direct-connection", g_variant_new_string (target) } });
}

GVariant *
port_args (const char *session, const char *hub, int port)
{
  return dict ({ { "session-id", g_variant_new_string (session) },
                 { "usbhub", g_variant_new_string (hub) },
                 { "usbport", g_variant_new_int32 (port) } });
}

}  // namespace kux::test
