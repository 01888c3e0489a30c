/* The connect to a session's remote end over the network: TCP, and with a
 * pin TLS on top of it, authenticated both ways.
 *
 * With @pin_sha256 (64 lowercase hex digits) the connect runs a TLS
 * handshake as the client, presents @identity (a certificate with its
 * private key) as the client certificate, and accepts the remote end only
 * when the SHA-256 of the DER form of the certificate it presents equals
 * the pin.  No certificate authority, host name or expiry check takes
 * part: the pin is the trust.  TLS 1.3 is preferred; 1.2 is accepted when
 * the remote end offers nothing newer, anything older is refused.  The
 * handshake must end within 10 s.  Failures are logged at warning level:
 * "The remote end's certificate does not match the pin: %s" (what it
 * presented) or "TLS handshake with the remote end failed: %s".
 *
 * The stream handed back is a GSocketConnection without a pin and a
 * GTlsConnection over one with it; either way TCP_NODELAY is set, and
 * kux_remote_connect_get_socket() finds the socket beneath for keep-alives.
 * Main loop thread (the completion runs in the caller's thread-default
 * context).
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define KUX_REMOTE_CONNECT_HANDSHAKE_SECONDS 10

/* @host_and_port: "host", "host:port" or "[v6]:port", the port defaulting
 * to @default_port.  @identity is needed only with a pin. */
void kux_remote_connect_async (const gchar *host_and_port, guint16 default_port, const gchar *pin_sha256,
                               GTlsCertificate *identity, GCancellable *cancellable, GAsyncReadyCallback callback,
                               gpointer user_data);
/* The connected stream, or NULL with @error; a failed TLS step or pin
 * check is G_TLS_ERROR. */
GIOStream *kux_remote_connect_finish (GAsyncResult *result, GError **error);

/* The TCP socket beneath @stream (a GSocketConnection or a GTlsConnection
 * over one), lent, or NULL. */
GSocket *kux_remote_connect_get_socket (GIOStream *stream);

G_END_DECLS
