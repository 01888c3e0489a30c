/* Who made a local TCP connection: the account that created the socket at
 * the other end of a connection this process accepted.
 *
 * On Windows the TCP table records the process that created each socket;
 * its token is the answer.  Elsewhere the kernel records the uid that
 * created each socket (sock_diag, or the uid column of /proc/net/tcp and
 * tcp6 where the netlink interface is not there), and the simulated
 * machine's account for that uid is the answer.  Either way it is one
 * look-up of the connection, not a walk of every process, and what counts
 * is the creator: not a process that holds the socket later (a child it was
 * passed to, a set-user-ID program exec'd after connecting).
 *
 * Blocking (system tables, the process token): call it on a worker thread.
 */
#pragma once

#include <gio/gio.h>

#include "platform/kux-win32.h"

G_BEGIN_DECLS

/* One end of a TCP connection: an IPv4 address in the first 4 bytes, or an
 * IPv6 one; the port in host order. */
typedef struct {
  GSocketFamily family;
  guint8 address[16];
  guint16 port;
} KuxTcpEndpoint;

/* A token (close it with CloseHandle) for the account that created the
 * established TCP socket whose own end is @owner_end and whose peer is
 * @peer_end, with @owner set to a new text naming what was found ("process
 * 1234", "uid 1000") for the log.  NULL with @error when no such socket is
 * established (a socket that is closing is not trusted: the kernel no longer
 * records its creator) or its account cannot be opened. */
HANDLE kux_platform_open_tcp_owner_token (const KuxTcpEndpoint *owner_end, const KuxTcpEndpoint *peer_end,
                                          gchar **owner, GError **error);

G_END_DECLS
