/* The service's hold on the platform: which simulated machine answers the
 * Windows calls, and the check at exit that everything was released.
 *
 * On Windows both calls do nothing (the real system answers).  Elsewhere
 * kux_platform_start() loads a machine file (NULL: the machine built into
 * the library), installs it, and re-reads the file whenever it changes, so a
 * user can plug and unplug simulated devices by editing it.  Both run on the
 * main thread; the file watch runs on the thread-default main context of the
 * caller of kux_platform_start().
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Returns FALSE with @error (naming the file's line and column) when the
 * file cannot be read or makes no sense; nothing is installed then. */
gboolean kux_platform_start (const char *machine_file, GError **error);

/* Stops watching the file and logs a warning for each kind of resource that
 * is still open. */
void kux_platform_stop (void);

/* Switches TCP keep-alive on for @socket: the first probe after
 * @idle_seconds without traffic, then one every @interval_seconds, the
 * connection failing after @probes unanswered ones.  Data written may stay
 * unacknowledged for at most @unacknowledged_seconds: on Windows from now on
 * (the keep-alive values and the maximum retransmission time); on Linux once
 * kux_platform_check_tcp_peer finds the peer silent.  A connection found
 * dead fails its pending read and write.  On a system that refuses an
 * option, returns FALSE with @error naming it. */
gboolean kux_platform_set_tcp_keepalive (GSocket *socket, guint idle_seconds, guint interval_seconds, guint probes,
                                         guint unacknowledged_seconds, GError **error);

/* To be called every few seconds for a connection set up with
 * kux_platform_set_tcp_keepalive.  Once the peer has sent nothing, not even
 * an acknowledgement, for @silent_seconds while data waits for it, bounds
 * the time data may stay unacknowledged at @unacknowledged_seconds (counted
 * from the first unanswered transmission, TCP_USER_TIMEOUT); the bound is
 * lifted while the peer answers.  A peer that reads slowly still answers
 * (its window moves) and is never bounded; Linux would otherwise end such a
 * connection too.  Does nothing on Windows. */
void kux_platform_check_tcp_peer (GSocket *socket, guint silent_seconds, guint unacknowledged_seconds);

G_END_DECLS
