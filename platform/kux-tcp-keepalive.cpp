/* kux_platform_set_tcp_keepalive: the per-socket keep-alive settings, in the
 * form each system takes them.  GLib only switches keep-alive on; the times
 * and the bound on unacknowledged data are system options. */
#include "platform/kux-platform.h"

#include <gio/gnetworking.h>

#ifdef G_OS_WIN32
#include <mstcpip.h>
#else
#include <sys/ioctl.h>
#endif

namespace {

#ifdef G_OS_WIN32
/* IPPROTO_TCP options of Windows that MinGW's headers do not name. */
constexpr int kTcpMaxRetransmitTime = 5; /* seconds a segment may go unacknowledged */
constexpr int kTcpKeepaliveCount = 16;   /* probes; Windows 10 1703 and later */
#endif

gboolean
set_tcp_option (GSocket *socket, int option, int value, const char *name, GError **error)
{
  GError *local_error = nullptr;
  if (g_socket_set_option (socket, IPPROTO_TCP, option, value, &local_error))
    return TRUE;
  g_propagate_prefixed_error (error, local_error, "%s: ", name);
  return FALSE;
}

}  // namespace

gboolean
kux_platform_set_tcp_keepalive (GSocket *socket, guint idle_seconds, guint interval_seconds, guint probes,
                                guint unacknowledged_seconds, GError **error)
{
  g_return_val_if_fail (G_IS_SOCKET (socket), FALSE);
  g_return_val_if_fail (error == nullptr || *error == nullptr, FALSE);

  g_socket_set_keepalive (socket, TRUE);
#ifdef G_OS_WIN32
  struct tcp_keepalive values = {};
  values.onoff = 1;
  values.keepalivetime = idle_seconds * 1000;
  values.keepaliveinterval = interval_seconds * 1000;
  DWORD returned = 0;
  if (WSAIoctl (static_cast<SOCKET> (g_socket_get_fd (socket)), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                &returned, nullptr, nullptr)
      != 0)
    {
      int code = WSAGetLastError ();
      g_autofree char *message = g_win32_error_message (code);
      g_set_error (error, G_IO_ERROR, g_io_error_from_win32_error (code), "SIO_KEEPALIVE_VALS: %s", message);
      return FALSE;
    }
  /* Older systems send a fixed number of probes and refuse the count; the
   * bound on retransmissions still ends a dead connection. */
  set_tcp_option (socket, kTcpKeepaliveCount, static_cast<int> (probes), "TCP_KEEPCNT", nullptr);
  return set_tcp_option (socket, kTcpMaxRetransmitTime, static_cast<int> (unacknowledged_seconds), "TCP_MAXRT", error);
#else
  /* TCP_USER_TIMEOUT waits for kux_platform_check_tcp_peer: set from the
   * start, Linux also ends a connection whose receive window has stayed too
   * small for the next segment that long, a slow reader that is alive. */
  (void) unacknowledged_seconds;
  return set_tcp_option (socket, TCP_KEEPIDLE, static_cast<int> (idle_seconds), "TCP_KEEPIDLE", error)
         && set_tcp_option (socket, TCP_KEEPINTVL, static_cast<int> (interval_seconds), "TCP_KEEPINTVL", error)
         && set_tcp_option (socket, TCP_KEEPCNT, static_cast<int> (probes), "TCP_KEEPCNT", error);
#endif
}

void
kux_platform_check_tcp_peer (GSocket *socket, guint silent_seconds, guint unacknowledged_seconds)
{
  g_return_if_fail (G_IS_SOCKET (socket));
#ifdef G_OS_WIN32
  (void) silent_seconds;
  (void) unacknowledged_seconds;
#else
  const int fd = g_socket_get_fd (socket);
  struct tcp_info info = {};
  socklen_t size = sizeof info;
  int queued = 0;
  if (getsockopt (fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ioctl (fd, TIOCOUTQ, &queued) != 0)
    return;
  /* Silent: nothing came back, not even an acknowledgement or a window
   * update, while data waits for the peer.  The bound is lifted again as
   * soon as the peer answers. */
  const gboolean silent = queued > 0 && info.tcpi_last_ack_recv >= silent_seconds * 1000;
  const int wanted = silent ? static_cast<int> (unacknowledged_seconds * 1000) : 0;
  int current = 0;
  size = sizeof current;
  if (getsockopt (fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &current, &size) == 0 && current != wanted)
    setsockopt (fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &wanted, sizeof wanted);
#endif
}
