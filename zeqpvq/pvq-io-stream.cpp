/* Peer address of a stream as text, for log lines. */
#include "control/zeqpvq.h"

// Each return hands back a newly allocated string, the fallback included, so the caller frees the
// result the same way in every case.
char *
pvq_io_stream_get_remote_address_string (GIOStream *stream)
{
  g_return_val_if_fail (G_IS_IO_STREAM (stream), g_strdup ("(unknown peer)"));

  if (!G_IS_SOCKET_CONNECTION (stream))
    return g_strdup ("(unknown peer)");

  g_autoptr (GSocketAddress) address = g_socket_connection_get_remote_address (G_SOCKET_CONNECTION (stream), nullptr);
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS (address))
    return g_strdup ("(unknown peer)");

  auto *inet = G_INET_SOCKET_ADDRESS (address);
  // Borrowed from address, so it is not unreffed here.
  GInetAddress *host = g_inet_socket_address_get_address (inet);
  g_autofree char *host_text = g_inet_address_to_string (host);
  guint16 port = g_inet_socket_address_get_port (inet);
  // IPv6 text contains colons itself, so brackets set the port apart: ::1 with port 80 becomes
  // [::1]:80.
  if (g_inet_address_get_family (host) == G_SOCKET_FAMILY_IPV6)
    return g_strdup_printf ("[%s]:%u", host_text, port);
  return g_strdup_printf ("%s:%u", host_text, port);
}
