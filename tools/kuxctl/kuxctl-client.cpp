/*
 * Carries one command at a time over a blocking GIO socket and turns each reply into a GVariant or
 * a KUXCTL_ERROR. A caller connects first; request() then writes the framed (name, value) pair,
 * reads a fixed-size header, reads the body it announces, and tries the caller's reply types on
 * those bytes. request_status() builds on it for replies that hold a code and a text, and
 * make_dict() builds the command values. The calls share the open connection and a flag telling
 * whether the service has ever replied on it.
 */
#include "tools/kuxctl/kuxctl-client.h"

#include <vector>

#include "control/zeqpvq.h"

namespace kux::ctl {

// The macro makes the quark's string from its first argument and appends _quark to the second, so
// this line defines client_error_quark(), which KUXCTL_ERROR calls.
G_DEFINE_QUARK (kuxctl - error - quark, client_error)

namespace {

/* Reads exactly @size bytes.  A stream that ends early is kConnection; the
 * socket's time-out is kTimedOut. */
bool
read_exactly (GInputStream *input, void *data, gsize size, const std::string &what, GError **error)
{
  /* An empty tree is a reply of no bytes (and an empty vector no buffer). */
  if (size == 0)
    return true;
  gsize got = 0;
  g_autoptr (GError) local_error = nullptr;
  if (!g_input_stream_read_all (input, data, size, &got, nullptr, &local_error))
    {
      // The caller's text names a command and an address, so it is passed through "%s" and a
      // percent sign in it is not taken for a format.
      if (g_error_matches (local_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        g_set_error (error, KUXCTL_ERROR, static_cast<int> (ClientError::kTimedOut), "%s", what.c_str ());
      else
        g_set_error (error, KUXCTL_ERROR, static_cast<int> (ClientError::kConnection),
                     "the connection to the service broke: %s", local_error->message);
      return false;
    }
  // g_input_stream_read_all() also returns TRUE at the end of the stream and tells of it only
  // through the count: a close after 2 of 4 bytes gives got = 2 and ends here.
  if (got < size)
    {
      g_set_error_literal (error, KUXCTL_ERROR, static_cast<int> (ClientError::kConnection),
                           "the service closed the connection without a reply");
      return false;
    }
  return true;
}

}  // namespace

// Only stores the settings; no socket exists until connect().
Client::Client (std::string host, guint16 port, guint timeout_seconds)
    : host_ (std::move (host)), port_ (port), timeout_seconds_ (timeout_seconds)
{
}

// connection_ is null when connect() was not called or failed, and g_io_stream_close() needs a
// real stream. The result of the close is ignored because no caller is left to hear of it.
Client::~Client ()
{
  if (connection_ != nullptr)
    g_io_stream_close (G_IO_STREAM (connection_), nullptr, nullptr);
  g_clear_object (&connection_);
}

std::string
Client::address () const
{
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and 5475 give "[::1]:5475".
  if (host_.find (':') != std::string::npos)
    return "[" + host_ + "]:" + std::to_string (port_);
  return host_ + ":" + std::to_string (port_);
}

bool
Client::connect (GError **error)
{
  g_autoptr (GSocketClient) client = g_socket_client_new ();
  // GSocketClient hands this time-out on to the socket it creates, so it bounds the later reads
  // and writes in request() as well as the connect.
  g_socket_client_set_timeout (client, timeout_seconds_);
  g_autoptr (GSocketConnectable) target = g_network_address_new (host_.c_str (), port_);
  g_autoptr (GError) local_error = nullptr;
  connection_ = g_socket_client_connect (client, target, nullptr, &local_error);
  if (connection_ == nullptr)
    {
      /* GLib's "Could not connect to HOST: Connection refused" repeats the
       * address the line already names. */
      std::string cause = local_error->message;
      if (g_error_matches (local_error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED))
        cause = "connection refused";
      else if (g_error_matches (local_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        cause = "no answer within " + std::to_string (timeout_seconds_) + " s";
      // Each failure to connect has this one code, a time-out included, so kTimedOut from this
      // class means that a connection had been made.
      g_set_error (error, KUXCTL_ERROR, static_cast<int> (ClientError::kUnreachable),
                   "cannot reach the service at %s: %s", address ().c_str (), cause.c_str ());
      return false;
    }
  return true;
}

GVariant *
Client::request (const char *name, GVariant *value, std::initializer_list<const char *> reply_types, GError **error)
{
  // These catch mistakes in the calling code and return NULL without setting @error, so connect()
  // must have succeeded before the first request.
  g_return_val_if_fail (name != nullptr, nullptr);
  g_return_val_if_fail (value != nullptr, nullptr);
  g_return_val_if_fail (connection_ != nullptr, nullptr);

  // The tuple takes over a floating @value, and sinking the tuple makes it owned here, so both are
  // released with command on each way out below.
  g_autoptr (GVariant) command = g_variant_ref_sink (g_variant_new ("(sv)", name, value));
  g_autoptr (GError) local_error = nullptr;
  g_autoptr (GBytes) message = pvq_message_encode (command, &local_error);
  if (message == nullptr)
    {
      g_set_error (error, KUXCTL_ERROR, static_cast<int> (ClientError::kConnection), "cannot send %s: %s", name,
                   local_error->message);
      return nullptr;
    }

  GOutputStream *output = g_io_stream_get_output_stream (G_IO_STREAM (connection_));
  if (!g_output_stream_write_all (output, g_bytes_get_data (message, nullptr), g_bytes_get_size (message), nullptr,
                                  nullptr, &local_error))
    {
      ClientError code = g_error_matches (local_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? ClientError::kTimedOut
                                                                                         : ClientError::kConnection;
      g_set_error (error, KUXCTL_ERROR, static_cast<int> (code), "cannot send %s to the service at %s: %s", name,
                   address ().c_str (), local_error->message);
      return nullptr;
    }

  std::string timed_out = "no reply to " + std::string (name) + " from the service at " + address () + " within "
                          + std::to_string (timeout_seconds_) + " s";
  GInputStream *input = g_io_stream_get_input_stream (G_IO_STREAM (connection_));
  guint8 header[PVQ_MESSAGE_HEADER_SIZE];
  g_autoptr (GError) read_error = nullptr;
  if (!read_exactly (input, header, sizeof header, timed_out, &read_error))
    {
      /* A service that checks who connects ("ControlUsers") closes a
       * connection it refuses before its first reply, and says nothing. */
      if (!answered_ && g_error_matches (read_error, KUXCTL_ERROR, static_cast<int> (ClientError::kConnection)))
        {
          // Only a broken or closed connection before the first reply is read as a refusal. A
          // time-out, or a break after an earlier reply, keeps its own code and text.
          g_set_error_literal (error, KUXCTL_ERROR, static_cast<int> (ClientError::kRefused),
                               "refused by the service: this account may not use it (ControlUsers)");
          return nullptr;
        }
      g_propagate_error (error, g_steal_pointer (&read_error));
      return nullptr;
    }
  // Set once a whole header has arrived, before it is decoded: even a reply that turns out
  // unusable shows that the service accepted this connection. It stays set for the life of the
  // Client.
  answered_ = true;
  guint32 size = 0;
  // A header that does not decode stops here, before its length is used to size the body buffer.
  if (!pvq_message_header_decode (header, &size, nullptr))
    {
      g_set_error (error, KUXCTL_ERROR, static_cast<int> (ClientError::kWrongType),
                   "the reply to %s announces %u bytes, more than a reply can hold", name, size);
      return nullptr;
    }
  std::vector<guint8> body (size);
  /* An empty body (an empty array, say) has nothing to read. */
  if (size > 0 && !read_exactly (input, body.data (), body.size (), timed_out, error))
    return nullptr;
  // g_bytes_new() copies, so what the decoder is given does not depend on body, which is freed on
  // return.
  g_autoptr (GBytes) bytes = g_bytes_new (body.data (), body.size ());

  std::string expected;
  // The first type that decodes wins, so the caller's order matters. The types that failed are
  // collected for the message: with "(is)" and "aa{sv}" it reads "(is) or aa{sv}".
  for (const char *type : reply_types)
    {
      GVariant *reply = pvq_message_body_decode (type, bytes, nullptr);
      if (reply != nullptr)
        return reply;
      expected += expected.empty () ? type : std::string (" or ") + type;
    }
  g_set_error (error, KUXCTL_ERROR, static_cast<int> (ClientError::kWrongType),
               "the reply to %s is not of the type %s (%u bytes)", name, expected.c_str (), size);
  return nullptr;
}

bool
Client::request_status (const char *name, GVariant *value, GError **error)
{
  g_autoptr (GVariant) reply = request (name, value, { "(is)" }, error);
  if (reply == nullptr)
    return false;
  gint32 code = 0;
  const char *text = nullptr;
  // "&s" borrows the text from reply instead of copying it, so text is valid only while reply
  // lives; the error below copies it in time.
  g_variant_get (reply, "(i&s)", &code, &text);
  if (code != 0)
    {
      // The command name comes before the service's text, so a caller that looks for a known text
      // has to compare the end of the message.
      g_set_error (error, KUXCTL_ERROR, static_cast<int> (ClientError::kFailed), "%s: %s", name, text);
      return false;
    }
  return true;
}

GVariant *
make_dict (std::initializer_list<std::pair<const char *, GVariant *>> entries)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
  // Adding to the builder sinks a floating value. Keys are not checked for duplicates.
  for (const auto &[key, value] : entries)
    g_variant_builder_add (&builder, "{sv}", key, value);
  // The result is floating, ready for request() to take over. An empty list still gives a valid
  // a{sv}, since the type was fixed when the builder was set up.
  return g_variant_builder_end (&builder);
}

}  // namespace kux::ctl
