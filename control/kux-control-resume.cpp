/* KuxControlConnection and its receivers' resume windows: a receiver made
 * with "direct-connection" whose connection ends is connected again by the
 * service (after 250 ms, then pauses doubling up to 5 s) until the window
 * ends; a "pid" receiver waits for its client's next "add-connection" of the
 * session (kux-control-connection.cpp).  Main loop thread only. */
#include "control/kux-control-connection-private.h"

#include "receiver/kux-receiver.h"
#include "receiver/kux-remote-connect.h"
#include "service/zeq-gcommon.h"

namespace kux::control {

namespace {

constexpr guint kFirstPauseMs = 250;
constexpr guint kLongestPauseMs = 5000;
constexpr guint16 kDefaultReceiverPort = 7000;
constexpr const char *kDirectConnectionKey = "kux-direct-connection";
constexpr const char *kTlsPinKey = "kux-direct-connection-tls-sha256";

}  // namespace

/* One receiver being connected again. */
struct Reconnect {
  KuxControlConnection *self; /* not a reference: it owns this record */
  KuxReceiver *receiver;      /* not a reference: the connection's list holds it */
  guint pause_ms;             /* before the next attempt */
  guint timeout_id;           /* that pause, or 0 */
  GCancellable *cancellable;  /* the attempt under way, or NULL */
};

namespace {

void
reconnect_free (Reconnect *reconnect)
{
  if (reconnect->timeout_id != 0)
    g_source_remove (reconnect->timeout_id);
  /* An attempt under way ends as cancelled and touches nothing. */
  if (reconnect->cancellable != nullptr)
    {
      g_cancellable_cancel (reconnect->cancellable);
      g_object_unref (reconnect->cancellable);
    }
  delete reconnect;
}

const char *
direct_connection_of (KuxReceiver *receiver)
{
  return static_cast<const char *> (g_object_get_data (G_OBJECT (receiver), kDirectConnectionKey));
}

void attempt (Reconnect *reconnect);

gboolean
on_pause_over (gpointer user_data) noexcept
{
  auto *reconnect = static_cast<Reconnect *> (user_data);
  reconnect->timeout_id = 0;
  attempt (reconnect);
  return G_SOURCE_REMOVE;
}

void
wait_before_attempt (Reconnect *reconnect)
{
  reconnect->timeout_id = g_timeout_add (reconnect->pause_ms, on_pause_over, reconnect);
  reconnect->pause_ms = MIN (reconnect->pause_ms * 2, kLongestPauseMs);
}

void
on_reconnect_ready (GObject *, GAsyncResult *result, gpointer user_data) noexcept
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (GIOStream) connection = kux_remote_connect_finish (result, &error);
  /* Cancelled: the record is gone. */
  if (connection == nullptr && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return;

  auto *reconnect = static_cast<Reconnect *> (user_data);
  g_clear_object (&reconnect->cancellable);
  const char *direct_connection = direct_connection_of (reconnect->receiver);
  if (connection == nullptr)
    {
      KUX_LOG_INFO ("There was a problem connecting to server '%s' again: %s (next attempt in %u ms)",
                    direct_connection, error->message, reconnect->pause_ms);
      wait_before_attempt (reconnect);
      return;
    }

  KUX_LOG_INFO ("Connected to server again: %s", direct_connection);
  KuxControlConnection *self = reconnect->self;
  KuxReceiver *receiver = reconnect->receiver;
  stop_reconnecting (self, receiver);
  check_receiver_peer (self, connection);
  kux_receiver_resume (receiver, connection);
}

/* The same connect as the first one: TCP, and TLS with the same pin and
 * identity when it had one. */
void
attempt (Reconnect *reconnect)
{
  reconnect->cancellable = g_cancellable_new ();
  kux_remote_connect_async (direct_connection_of (reconnect->receiver), kDefaultReceiverPort,
                            static_cast<const char *> (g_object_get_data (G_OBJECT (reconnect->receiver), kTlsPinKey)),
                            identity_certificate (), reconnect->cancellable, on_reconnect_ready, reconnect);
}

}  // namespace

void
remember_direct_connection (KuxReceiver *receiver, const char *direct_connection, const char *tls_sha256)
{
  g_object_set_data_full (G_OBJECT (receiver), kDirectConnectionKey, g_strdup (direct_connection), g_free);
  g_object_set_data_full (G_OBJECT (receiver), kTlsPinKey, g_strdup (tls_sha256), g_free);
}

void
on_receiver_connection_lost (KuxReceiver *receiver, gpointer user_data) noexcept
{
  auto *self = KUX_CONTROL_CONNECTION (user_data);
  auto *priv = kux_control_connection_get_private (self);
  if (direct_connection_of (receiver) == nullptr)
    {
      KUX_LOG_INFO ("Waiting for a new add-connection for session id: %s", kux_receiver_get_session_id (receiver));
      return;
    }
  stop_reconnecting (self, receiver);
  auto *reconnect = new Reconnect{ self, receiver, kFirstPauseMs, 0, nullptr };
  priv->reconnects = g_list_prepend (priv->reconnects, reconnect);
  wait_before_attempt (reconnect);
}

void
stop_reconnecting (KuxControlConnection *self, KuxReceiver *receiver)
{
  auto *priv = kux_control_connection_get_private (self);
  for (GList *l = priv->reconnects; l != nullptr;)
    {
      GList *next = l->next;
      auto *reconnect = static_cast<Reconnect *> (l->data);
      if (receiver == nullptr || reconnect->receiver == receiver)
        {
          priv->reconnects = g_list_delete_link (priv->reconnects, l);
          reconnect_free (reconnect);
        }
      l = next;
    }
}

void
end_resuming_if_empty (KuxReceiver *receiver)
{
  if (!kux_receiver_is_resuming (receiver) || kux_receiver_has_sharings (receiver))
    return;
  KUX_LOG_INFO ("The resuming receiver keeps nothing more: %s", kux_receiver_get_session_id (receiver));
  kux_receiver_end_resuming (receiver);
}

}  // namespace kux::control
