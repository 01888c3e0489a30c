/* KuxControlConnection's reading of commands: one frame at a time (a
 * 4-byte length, then the body), taken from the socket as its bytes arrive.
 *
 * What a client can make the service hold is bounded.  Between commands a
 * connection holds no buffer, only the wait for its socket, and may stay so
 * as long as the client likes.  A frame that has begun must be complete
 * within "command-timeout" seconds, or the connection is closed.  Bodies are
 * kept as large as what has arrived, not as what the header announced, and
 * the bodies not yet complete of every connection together stay within
 * "command-budget" bytes: the connection whose frame would take them past it
 * is closed.  Main loop thread only.
 */
#include "control/kux-control-connection-private.h"

#include "control/zeqpvq.h"
#include "service/kux-application.h"
#include "service/zeq-gcommon.h"

namespace kux::control {

namespace {

/* Bytes taken from the socket at most in one go, so that one connection
 * sending a large frame does not hold up the main loop. */
constexpr gsize kMostPerRead = 256 * 1024;

/* The body bytes held by incomplete frames of every connection. */
gsize held_bytes = 0;

guint
command_timeout (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  return KUX_IS_APPLICATION (priv->application)
             ? kux_application_get_command_timeout (KUX_APPLICATION (priv->application))
             : KUX_DEFAULT_COMMAND_TIMEOUT;
}

guint64
command_budget (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  return KUX_IS_APPLICATION (priv->application)
             ? kux_application_get_command_budget (KUX_APPLICATION (priv->application))
             : KUX_DEFAULT_COMMAND_BUDGET;
}

/* Forgets the frame being read: its body, its share of the budget, its
 * time-out. */
void
drop_frame (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  held_bytes -= priv->body_got;
  g_clear_pointer (&priv->body, g_free);
  priv->body_got = 0;
  priv->body_size = 0;
  priv->header_got = 0;
  if (priv->frame_timeout_id != 0)
    {
      g_source_remove (priv->frame_timeout_id);
      priv->frame_timeout_id = 0;
    }
}

/* Ends the connection: @why is logged first. */
void
close_for (KuxControlConnection *self, const char *why)
{
  auto *priv = kux_control_connection_get_private (self);
  g_autofree char *address = pvq_io_stream_get_remote_address_string (G_IO_STREAM (priv->connection));
  KUX_LOG_WARNING ("Closing the control connection from %s: %s", address, why);
  stop_receiving (self);
  emit_disconnected (self);
}

gboolean
on_frame_timeout (gpointer user_data) noexcept
{
  auto *self = KUX_CONTROL_CONNECTION (user_data);
  auto *priv = kux_control_connection_get_private (self);
  priv->frame_timeout_id = 0;
  g_autofree gchar *why = g_strdup_printf ("a command was not complete %u s after it began", command_timeout (self));
  close_for (self, why);
  return G_SOURCE_REMOVE;
}

/* A read that failed or met the end of the stream: as the variant stream
 * says it. */
void
fail_read (KuxControlConnection *self, GError *error)
{
  auto *priv = kux_control_connection_get_private (self);
  g_autoptr (GError) own = nullptr;
  if (error == nullptr)
    {
      if (priv->header_got == 0)
        own = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "The peer closed the connection");
      else if (priv->header_got < sizeof priv->header)
        own = g_error_new (G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                           "The connection closed in the middle of a message (%" G_GSIZE_FORMAT " of %" G_GSIZE_FORMAT
                           " header bytes)",
                           priv->header_got, sizeof priv->header);
      else
        own = g_error_new (G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                           "The connection closed in the middle of a message (%" G_GSIZE_FORMAT " of %u body bytes)",
                           priv->body_got, priv->body_size);
      error = own;
    }
  KUX_LOG_WARNING ("There was a problem parsing the data: %s", error->message);
  stop_receiving (self);
  emit_disconnected (self);
}

/* The frame is complete: decode it and run the command. */
void
finish_frame (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  const guint32 size = priv->body_size;
  guint8 *body = g_steal_pointer (&priv->body);
  held_bytes -= priv->body_got;
  priv->body_got = 0;
  drop_frame (self);
  stop_receiving (self);
  g_autoptr (GBytes) bytes = g_bytes_new_take (body, size);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) message = pvq_message_body_decode ("(sv)", bytes, &error);
  if (message == nullptr)
    {
      KUX_LOG_WARNING ("There was a problem parsing the data: %s", error->message);
      emit_disconnected (self);
      return;
    }
  run_command (self, message);
}

/* Takes what the socket holds, up to the end of the frame.  FALSE when the
 * connection is done with (closed, or the frame complete and its command
 * run): nothing of it may be touched then. */
gboolean
read_available (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  GSocket *socket = g_socket_connection_get_socket (priv->connection);
  while (true)
    {
      const gboolean in_header = priv->header_got < sizeof priv->header;
      guint8 *into = nullptr;
      gsize want = 0;
      if (in_header)
        {
          into = priv->header + priv->header_got;
          want = sizeof priv->header - priv->header_got;
        }
      else
        {
          /* As much as has arrived, never more than the frame still lacks:
           * the body grows with the bytes, not with the announced size. */
          const gssize available = g_socket_get_available_bytes (socket);
          const gsize arrived = available > 0 ? static_cast<gsize> (available) : 1;
          want = MIN (static_cast<gsize> (priv->body_size) - priv->body_got, MIN (arrived, kMostPerRead));
          if (held_bytes + want > command_budget (self))
            {
              g_autofree gchar *why = g_strdup_printf (
                  "its command would take the memory held for incomplete commands past %" G_GUINT64_FORMAT
                  " bytes (--command-budget)",
                  command_budget (self));
              close_for (self, why);
              return FALSE;
            }
          priv->body = static_cast<guint8 *> (g_realloc (priv->body, priv->body_got + want));
          into = priv->body + priv->body_got;
        }
      g_autoptr (GError) error = nullptr;
      const gssize got = g_socket_receive_with_blocking (socket, reinterpret_cast<gchar *> (into), want, FALSE, nullptr,
                                                         &error);
      if (!in_header)
        {
          /* Kept as large as what arrived. */
          const gsize kept = priv->body_got + static_cast<gsize> (MAX (got, static_cast<gssize> (0)));
          priv->body = static_cast<guint8 *> (g_realloc (priv->body, MAX (kept, static_cast<gsize> (1))));
        }
      if (got < 0 && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        return TRUE;
      if (got <= 0)
        {
          fail_read (self, got < 0 ? error : nullptr);
          return FALSE;
        }
      if (in_header)
        {
          if (priv->header_got == 0)
            priv->frame_timeout_id = g_timeout_add_seconds (command_timeout (self), on_frame_timeout, self);
          priv->header_got += static_cast<gsize> (got);
          if (priv->header_got < sizeof priv->header)
            continue;
          guint32 size = 0;
          if (!pvq_message_header_decode (priv->header, &size, &error))
            {
              fail_read (self, error);
              return FALSE;
            }
          priv->body_size = size;
        }
      else
        {
          priv->body_got += static_cast<gsize> (got);
          held_bytes += static_cast<gsize> (got);
        }
      if (priv->body_got == priv->body_size)
        {
          finish_frame (self);
          return FALSE;
        }
    }
}

gboolean
on_socket_readable (GSocket *, GIOCondition, gpointer user_data) noexcept
{
  return read_available (KUX_CONTROL_CONNECTION (user_data)) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

void
receive_command (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  g_return_if_fail (priv->read_source == nullptr);
  /* No cancellable: the source is destroyed with the connection, and one
   * that fired on cancellation would call back into a disposed object. */
  priv->read_source = g_socket_create_source (g_socket_connection_get_socket (priv->connection),
                                              static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback (priv->read_source, G_SOURCE_FUNC (on_socket_readable), self, nullptr);
  g_source_attach (priv->read_source, nullptr);
}

void
stop_receiving (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  if (priv->read_source != nullptr)
    {
      g_source_destroy (priv->read_source);
      g_clear_pointer (&priv->read_source, g_source_unref);
    }
  drop_frame (self);
}

}  // namespace kux::control
