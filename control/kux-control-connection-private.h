/* What KuxControlConnection's files share: its private data, and the
 * functions one file calls in another.  kux-control-connection.cpp holds the
 * object, its command table and the sharing commands;
 * kux-control-command-reader.cpp the reading of each command's frame;
 * kux-control-report.cpp
 * the USB tree report and its watch; kux-control-policy.cpp what the sharing
 * policy decides for this connection; kux-control-peer-check.cpp the watch
 * on the receivers' remote ends. */
#pragma once

#include "control/kux-control-connection.h"
#include "enumeration/kux-device-info.h"
#include "policy/kux-sharing-policy.h"
#include "receiver/kux-receiver.h"
#include "shareddevice/kux-shared-device.h"

#include <gio/gio.h>

/* A "watch-usb-tree" waiting for the next change of this connection's
 * report: its time-out, its subscription to the application's changes, and
 * a watch on the socket that notices the client going away meanwhile (no
 * command read is pending while a reply is). */
struct WatchWait {
  guint timeout_id;
  GApplication *application; /* not a reference: it owns the connections */
  gulong report_handler;
  GSource *socket_source;
};

typedef struct {
  GCancellable *cancellable;
  GSocketConnection *connection;
  GList *receivers;
  guint peer_check_id; /* the check of the control client's and the receivers' remote ends */

  /* The command being read: its header, then its body as its bytes arrive
   * (within the budget that all connections share), the time-out that runs
   * from its first byte, and the wait for the next bytes. */
  GSource *read_source;
  guint8 header[4];
  gsize header_got;
  guint32 body_size;
  guint8 *body;
  gsize body_got;
  guint frame_timeout_id;

  /* The generation of the report last answered to "watch-usb-tree" (0
   * until the first watch) and a digest of that report (its serialised
   * bytes): a waiting watch keeps 32 bytes, not the report. */
  guint64 generation;
  guint8 last_report_digest[32];
  WatchWait *watch;

  /* Every new USB snapshot goes to the claims of this connection's
   * receivers ("add" with "keep"). */
  GApplication *application; /* not a reference: it owns the connections */
  gulong snapshot_handler;
  /* Devices the policy forbids on claimed ports, as "hub\nport\nvid:pid",
   * so that each refusal is logged once while it lasts. */
  GHashTable *refused_claims;

  /* The reconnects of receivers whose connection ended within their resume
   * window ("direct-connection" receivers), of kux::control::Reconnect *. */
  GList *reconnects;
  /* Ports whose sharing another connection's "end-sharing" ended, as
   * "hub\nport", until this connection adds or deletes there again: the
   * report marks them, so that the client that made the sharing can tell
   * why it ended. */
  GHashTable *ended_ports;
} KuxControlConnectionPrivate;

KuxControlConnectionPrivate *kux_control_connection_get_private (KuxControlConnection *self);

namespace kux::control {

/* kux-control-connection.cpp */
void emit_disconnected (KuxControlConnection *self);
/* Runs the command in @message, a "(sv)" read whole; its reply, once
 * written, reads the next one. */
void run_command (KuxControlConnection *self, GVariant *message);
KuxReceiver *find_receiver_by_session_id (KuxControlConnection *self, const char *session_id);
/* Whether a sharing or a claim of any connection holds the hub port. */
gboolean port_is_held (const char *usb_hub, guint8 port);
GVariant *status_reply (gint32 code, const char *text);
/* The service's identity certificate (lent), or NULL. */
GTlsCertificate *identity_certificate (void);
const char *lookup_string (GVariant *dict, const char *key);
KuxSharedDevice *find_shared_device_for_device_info (KuxControlConnection *self, KuxDeviceInfo *device_info);
/* Writes @reply (adopted) as the answer to the current command and reads
 * the next one. */
void write_reply_to_control_connection (KuxControlConnection *self, GVariant *reply);
/* Whether "end-sharing" ended this connection's sharing of the hub port
 * and this connection has not used the port since. */
gboolean sharing_was_ended (KuxControlConnection *self, const char *usb_hub, guint8 usb_port);

/* kux-control-policy.cpp: the sharing policy in force, or NULL without a
 * running application; whether it forbids sharing @device (a device on a
 * port; @reason: what decided); whether "add" may share a hub port (a port
 * the current tree shows no device on is refused while the policy restricts
 * devices); the sharings of this connection that @policy ends, removed as
 * "delete" would; and the snapshot as the kept claims see it (@devices
 * itself without a device policy, else a new flat list of the allowed
 * devices). */
KuxSharingPolicy *current_policy (void);
gboolean policy_denies (KuxSharingPolicy *policy, KuxDeviceInfo *device, gchar **reason);
gboolean policy_allows_port (const char *usb_hub, guint8 usb_port);
void enforce_policy_on_devices (KuxControlConnection *self, KuxSharingPolicy *policy, GList *devices);
GList *claimable_devices (KuxControlConnection *self, GList *devices);

/* kux-control-command-reader.cpp: reads the next command (its frame, as
 * its bytes arrive) and runs it; and stops reading. */
void receive_command (KuxControlConnection *self);
void stop_receiving (KuxControlConnection *self);
/* kux-control-rules.cpp: the "add-rule" and "delete-rule" commands, and
 * what the rules of this connection's receivers take of @devices (a
 * snapshot as claimable_devices() gives it): each device that nobody holds
 * goes to the oldest rule of the service that matches it. */
void add_rule (KuxControlConnection *self, GVariant *value);
void delete_rule (KuxControlConnection *self, GVariant *value);
void apply_rules (KuxControlConnection *self, GList *devices);
/* Whether a rule of this connection's receivers matches @device. */
gboolean rules_match (KuxControlConnection *self, KuxDeviceInfo *device);

/* kux-control-resume.cpp: what follows a receiver's lost connection.  A
 * receiver made with "direct-connection" is connected again by the service,
 * after 250 ms, then pauses doubling up to 5 s, until its resume window
 * ends; one made with "pid" waits for a new "add-connection" of its session
 * on this connection.  The receiver remembers its "direct-connection" text
 * (NULL: none) and its TLS pin (NULL: plain TCP), which every reconnect
 * uses as the first connect did.  stop_reconnecting() with NULL stops them
 * all. */
void remember_direct_connection (KuxReceiver *receiver, const char *direct_connection, const char *tls_sha256);
void on_receiver_connection_lost (KuxReceiver *receiver, gpointer user_data) noexcept;
void stop_reconnecting (KuxControlConnection *self, KuxReceiver *receiver);
/* A resuming receiver that has nothing left to keep ends now. */
void end_resuming_if_empty (KuxReceiver *receiver);

/* kux-control-peer-check.cpp: sets the keep-alive of a new receiver's
 * @connection (on the socket beneath, over TLS) and runs the check of the remote ends while this connection
 * has receivers; and stops that check. */
void check_receiver_peer (KuxControlConnection *self, GIOStream *connection);
void stop_peer_checks (KuxControlConnection *self);
/* The same keep-alive and check for the control connection's own socket,
 * for as long as it is open. */
void check_control_peer (KuxControlConnection *self);

/* kux-control-report.cpp: the "get-usb-tree", "watch-usb-tree" and
 * "get-sharings" commands, and what a watch needs from the rest. */
void get_usb_tree (KuxControlConnection *self);
void watch_usb_tree (KuxControlConnection *self, GVariant *value);
void get_sharings (KuxControlConnection *self);
void end_watch (KuxControlConnection *self);
void on_report_may_have_changed (KuxControlConnection *self) noexcept;

}  // namespace kux::control
