/* The connect to a session's remote end: one task, the TCP connect first,
 * then with a pin the TLS handshake and the pin check.
 *
 * The pin is checked twice: in "accept-certificate", which GIO emits for
 * every certificate here (no database is set, so every certificate is of an
 * unknown authority and no validation flag lets it pass on its own), and
 * once more on the peer certificate after the handshake, so that nothing but
 * the pin decides whatever the TLS backend does.  The handshake has its own
 * cancellable, cancelled by the caller's and by the 10 s time-out.
 */
#include "receiver/kux-remote-connect.h"

#include <cstring>

#include "identity/kux-identity.h"
#include "service/zeq-gcommon.h"

namespace {

constexpr int kIpprotoTcp = 6;
constexpr int kTcpNodelay = 1;

struct ConnectData {
  gchar *pin;
  GTlsCertificate *identity;
  GCancellable *handshake_cancellable;
  GCancellable *caller_cancellable;
  gulong caller_handler;
  GSource *timeout_source;
  gboolean timed_out;
  gchar *presented; /* the pin of the certificate the remote end presented */
  GSocketConnection *tcp;
  GIOStream *tls;
};

void
connect_data_free (gpointer user_data)
{
  auto *data = static_cast<ConnectData *> (user_data);
  if (data->caller_handler != 0)
    g_cancellable_disconnect (data->caller_cancellable, data->caller_handler);
  g_clear_object (&data->caller_cancellable);
  if (data->timeout_source != nullptr)
    {
      g_source_destroy (data->timeout_source);
      g_source_unref (data->timeout_source);
    }
  g_clear_object (&data->handshake_cancellable);
  g_clear_object (&data->identity);
  g_clear_object (&data->tcp);
  g_clear_object (&data->tls);
  g_free (data->pin);
  g_free (data->presented);
  delete data;
}

void
on_caller_cancelled (GCancellable *, gpointer user_data) noexcept
{
  g_cancellable_cancel (static_cast<GCancellable *> (user_data));
}

gboolean
on_handshake_timeout (gpointer user_data) noexcept
{
  auto *data = static_cast<ConnectData *> (user_data);
  data->timed_out = TRUE;
  g_cancellable_cancel (data->handshake_cancellable);
  return G_SOURCE_CONTINUE;
}

gboolean
on_accept_certificate (GTlsConnection *, GTlsCertificate *certificate, GTlsCertificateFlags,
                       gpointer user_data) noexcept
{
  auto *data = static_cast<ConnectData *> (user_data);
  g_free (data->presented);
  data->presented = kux_identity_certificate_sha256 (certificate);
  return data->presented != nullptr && strcmp (data->presented, data->pin) == 0;
}

/* Fails @task with a TLS error, after its warning line. */
void
fail_tls (GTask *task, ConnectData *data, GError *error)
{
  if (data->presented != nullptr && strcmp (data->presented, data->pin) != 0)
    {
      KUX_LOG_WARNING ("The remote end's certificate does not match the pin: %s", data->presented);
      g_task_return_new_error (task, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE,
                               "The remote end's certificate does not match the pin");
      g_clear_error (&error);
      return;
    }
  KUX_LOG_WARNING ("TLS handshake with the remote end failed: %s", error->message);
  g_task_return_error (task, error);
}

void
on_handshake_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  g_autoptr (GTask) task = G_TASK (user_data);
  auto *data = static_cast<ConnectData *> (g_task_get_task_data (task));
  GError *error = nullptr;
  /* The pin decides once: a later handshake on this connection (a
   * renegotiation by the remote end) finds no handler, so GIO refuses its
   * certificate, whichever it is, and the read that met it fails. */
  g_signal_handlers_disconnect_by_data (source, data);
  if (data->timeout_source != nullptr)
    {
      g_source_destroy (data->timeout_source);
      g_clear_pointer (&data->timeout_source, g_source_unref);
    }

  if (!g_tls_connection_handshake_finish (G_TLS_CONNECTION (source), result, &error))
    {
      if (g_cancellable_is_cancelled (data->caller_cancellable))
        {
          g_task_return_error (task, error);
          return;
        }
      if (data->timed_out)
        {
          g_clear_error (&error);
          error = g_error_new (G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the handshake did not end within %d s",
                               KUX_REMOTE_CONNECT_HANDSHAKE_SECONDS);
        }
      fail_tls (task, data, error);
      return;
    }

  /* The pin once more, on what the connection now holds. */
  GTlsCertificate *peer = g_tls_connection_get_peer_certificate (G_TLS_CONNECTION (source));
  g_free (data->presented);
  data->presented = peer != nullptr ? kux_identity_certificate_sha256 (peer) : nullptr;
  if (data->presented == nullptr || strcmp (data->presented, data->pin) != 0)
    {
      if (data->presented == nullptr)
        data->presented = g_strdup ("(none)");
      fail_tls (task, data,
                g_error_new_literal (G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "the remote end's certificate"));
      return;
    }
  const GTlsProtocolVersion version = g_tls_connection_get_protocol_version (G_TLS_CONNECTION (source));
  if (version != G_TLS_PROTOCOL_VERSION_TLS_1_3 && version != G_TLS_PROTOCOL_VERSION_TLS_1_2)
    {
      fail_tls (task, data,
                g_error_new (G_TLS_ERROR, G_TLS_ERROR_NOT_TLS,
                             "the remote end negotiated a protocol older than TLS "
                             "1.2"));
      return;
    }
  g_autofree gchar *cipher = g_tls_connection_get_ciphersuite_name (G_TLS_CONNECTION (source));
  KUX_LOG_INFO ("TLS with the remote end: %s, %s", version == G_TLS_PROTOCOL_VERSION_TLS_1_3 ? "TLS 1.3" : "TLS 1.2",
                cipher != nullptr ? cipher : "?");
  g_task_return_pointer (task, g_steal_pointer (&data->tls), g_object_unref);
}

/* Whether the handshake started (its completion then holds @task); else
 * @task has failed. */
bool
start_handshake (GTask *task, ConnectData *data)
{
  GError *error = nullptr;
  if (data->identity == nullptr)
    {
      fail_tls (task, data, g_error_new_literal (G_TLS_ERROR, G_TLS_ERROR_UNAVAILABLE, "the service has no identity"));
      return false;
    }
  /* The server identity is left unset: the pin, not a name, decides. */
  data->tls = g_tls_client_connection_new (G_IO_STREAM (data->tcp), nullptr, &error);
  if (data->tls == nullptr)
    {
      fail_tls (task, data, error);
      return false;
    }
  auto *tls = G_TLS_CONNECTION (data->tls);
  g_tls_connection_set_database (tls, nullptr);
  g_tls_connection_set_certificate (tls, data->identity);
  g_signal_connect (tls, "accept-certificate", G_CALLBACK (on_accept_certificate), data);

  data->handshake_cancellable = g_cancellable_new ();
  if (data->caller_cancellable != nullptr)
    data->caller_handler = g_cancellable_connect (data->caller_cancellable, G_CALLBACK (on_caller_cancelled),
                                                  data->handshake_cancellable, nullptr);
  data->timeout_source = g_timeout_source_new_seconds (KUX_REMOTE_CONNECT_HANDSHAKE_SECONDS);
  g_source_set_callback (data->timeout_source, on_handshake_timeout, data, nullptr);
  g_source_attach (data->timeout_source, g_task_get_context (task));
  g_tls_connection_handshake_async (tls, G_PRIORITY_DEFAULT, data->handshake_cancellable, on_handshake_ready, task);
  return true;
}

void
on_tcp_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  auto *task = G_TASK (user_data);
  auto *data = static_cast<ConnectData *> (g_task_get_task_data (task));
  GError *error = nullptr;
  GSocketConnection *connection = g_socket_client_connect_to_host_finish (G_SOCKET_CLIENT (source), result, &error);
  if (connection == nullptr)
    {
      g_task_return_error (task, error);
      g_object_unref (task);
      return;
    }
  g_socket_set_option (g_socket_connection_get_socket (connection), kIpprotoTcp, kTcpNodelay, 1, nullptr);
  if (data->pin == nullptr)
    {
      g_task_return_pointer (task, connection, g_object_unref);
      g_object_unref (task);
      return;
    }
  data->tcp = connection;
  /* The handshake's completion takes the task's reference. */
  if (!start_handshake (task, data))
    g_object_unref (task);
}

}  // namespace

void
kux_remote_connect_async (const gchar *host_and_port, guint16 default_port, const gchar *pin_sha256,
                          GTlsCertificate *identity, GCancellable *cancellable, GAsyncReadyCallback callback,
                          gpointer user_data)
{
  g_return_if_fail (host_and_port != nullptr);
  g_return_if_fail (identity == nullptr || G_IS_TLS_CERTIFICATE (identity));
  g_return_if_fail (cancellable == nullptr || G_IS_CANCELLABLE (cancellable));

  GTask *task = g_task_new (nullptr, cancellable, callback, user_data);
  g_task_set_source_tag (task, reinterpret_cast<gpointer> (kux_remote_connect_async));
  auto *data = new ConnectData ();
  data->pin = g_strdup (pin_sha256);
  data->identity = identity != nullptr ? G_TLS_CERTIFICATE (g_object_ref (identity)) : nullptr;
  data->caller_cancellable = cancellable != nullptr ? G_CANCELLABLE (g_object_ref (cancellable)) : nullptr;
  g_task_set_task_data (task, data, connect_data_free);

  g_autoptr (GSocketClient) client = g_socket_client_new ();
  g_socket_client_connect_to_host_async (client, host_and_port, default_port, cancellable, on_tcp_ready, task);
}

GIOStream *
kux_remote_connect_finish (GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, nullptr), nullptr);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) == reinterpret_cast<gpointer> (kux_remote_connect_async),
                        nullptr);
  return static_cast<GIOStream *> (g_task_propagate_pointer (G_TASK (result), error));
}

GSocket *
kux_remote_connect_get_socket (GIOStream *stream)
{
  g_return_val_if_fail (G_IS_IO_STREAM (stream), nullptr);

  GIOStream *base = stream;
  if (G_IS_TLS_CONNECTION (stream))
    {
      GIOStream *inner = nullptr;
      g_object_get (stream, "base-io-stream", &inner, nullptr);
      /* The TLS connection holds its base stream as long as it lives. */
      if (inner != nullptr)
        g_object_unref (inner);
      base = inner;
    }
  return base != nullptr && G_IS_SOCKET_CONNECTION (base) ? g_socket_connection_get_socket (G_SOCKET_CONNECTION (base))
                                                          : nullptr;
}
