/* KuxControlConnection's watch on its receivers' remote ends: the TCP
 * keep-alive of each receiver connection, and the periodic check that runs
 * while the connection has receivers.  Main loop thread only. */
#include "control/kux-control-connection-private.h"

#include "platform/kux-platform.h"
#include "receiver/kux-receiver.h"
#include "receiver/kux-remote-connect.h"
#include "service/zeq-gcommon.h"

namespace kux::control {

namespace {

/* Dead remote ends are noticed within 45 seconds.  A session's machine that
 * vanishes (network cut, lid closed, VPN dropped) sends no reset: without
 * these the receiver waits on the system's default keep-alive of two hours,
 * and all that time its devices stay captured by the filter driver and
 * unusable here.  An idle connection is probed after 10 s and fails after
 * 4 probes 5 s apart (30 s); one with data in flight fails once the data has
 * gone unacknowledged for 30 s.  Where the system would also end a remote
 * end that is alive but reads slowly (Linux), the 30 s bound is set only
 * once the remote end has been silent for 10 s, checked every 5 s. */
constexpr guint kReceiverKeepaliveIdleSeconds = 10;
constexpr guint kReceiverKeepaliveIntervalSeconds = 5;
constexpr guint kReceiverKeepaliveProbes = 4;
constexpr guint kReceiverUnacknowledgedSeconds = 30;
constexpr guint kReceiverSilentSeconds = 10;
constexpr guint kReceiverCheckSeconds = 5;

}  // namespace

static void
set_receiver_keepalive (GSocket *socket)
{
  g_autoptr (GError) error = nullptr;
  if (socket != nullptr
      && !kux_platform_set_tcp_keepalive (socket, kReceiverKeepaliveIdleSeconds, kReceiverKeepaliveIntervalSeconds,
                                          kReceiverKeepaliveProbes, kReceiverUnacknowledgedSeconds, &error))
    KUX_LOG_WARNING ("There was a problem setting the receiver keep-alive: %s", error->message);
}

static gboolean
on_check_remote_ends (gpointer user_data) noexcept
{
  auto *self = KUX_CONTROL_CONNECTION (user_data);
  auto *priv = kux_control_connection_get_private (self);
  /* The control client too: one that vanished ends its sharings as a dead
   * remote end would. */
  if (priv->connection != nullptr)
    kux_platform_check_tcp_peer (g_socket_connection_get_socket (priv->connection), kReceiverSilentSeconds,
                                 kReceiverUnacknowledgedSeconds);
  for (GList *l = priv->receivers; l != nullptr; l = l->next)
    {
      g_autoptr (GIOStream) stream = nullptr;
      g_object_get (l->data, "connection", &stream, nullptr);
      /* Over TLS, the socket beneath. */
      GSocket *socket = stream != nullptr ? kux_remote_connect_get_socket (stream) : nullptr;
      if (socket != nullptr)
        kux_platform_check_tcp_peer (socket, kReceiverSilentSeconds, kReceiverUnacknowledgedSeconds);
    }
  return G_SOURCE_CONTINUE;
}

void
check_receiver_peer (KuxControlConnection *self, GIOStream *connection)
{
  set_receiver_keepalive (kux_remote_connect_get_socket (connection));
  auto *priv = kux_control_connection_get_private (self);
  if (priv->peer_check_id == 0)
    priv->peer_check_id = g_timeout_add_seconds (kReceiverCheckSeconds, on_check_remote_ends, self);
}

void
check_control_peer (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  g_autoptr (GError) error = nullptr;
  if (!kux_platform_set_tcp_keepalive (g_socket_connection_get_socket (priv->connection), kReceiverKeepaliveIdleSeconds,
                                       kReceiverKeepaliveIntervalSeconds, kReceiverKeepaliveProbes,
                                       kReceiverUnacknowledgedSeconds, &error))
    KUX_LOG_WARNING ("There was a problem setting the control connection keep-alive: %s", error->message);
  if (priv->peer_check_id == 0)
    priv->peer_check_id = g_timeout_add_seconds (kReceiverCheckSeconds, on_check_remote_ends, self);
}

void
stop_peer_checks (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  if (priv->peer_check_id != 0)
    {
      g_source_remove (priv->peer_check_id);
      priv->peer_check_id = 0;
    }
}

}  // namespace kux::control
