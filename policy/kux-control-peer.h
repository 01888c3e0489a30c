/* Who is on the other end of a control connection: the account of the local
 * process that owns the peer's end of the TCP connection, tested against the
 * "ControlUsers" list.
 *
 * Blocking (the connection's owner, its token, account look-ups): run it on a
 * worker thread.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* TRUE when the peer of @connection is a local process whose user, or one
 * of whose enabled groups, is named in @control_users (SIDs or
 * "DOMAIN\name").  Otherwise FALSE with @reason set to a new text saying
 * why: a remote address, a process or account that cannot be found (always
 * refused), or an account that is not in the list. */
gboolean kux_control_peer_is_allowed (GSocketConnection *connection, const gchar *const *control_users, gchar **reason);

G_END_DECLS
