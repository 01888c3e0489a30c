/* What KuxControlConnection's files share: its private data, and the
 * functions one file calls in the other (the USB tree report and its watch
 * are in kux-control-report.cpp). */
#pragma once

#include "control/kux-control-connection.h"
#include "enumeration/kux-device-info.h"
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
  guint peer_check_id; /* the check of the receivers' remote ends, while there are receivers */

  /* The report last answered to "watch-usb-tree" and its generation; 0 and
   * NULL until the first watch. */
  guint64 generation;
  GVariant *last_report;
  WatchWait *watch;

  /* Every new USB snapshot goes to the claims of this connection's
   * receivers ("add" with "keep"). */
  GApplication *application; /* not a reference: it owns the connections */
  gulong snapshot_handler;
  /* Devices the policy forbids on claimed ports, as "hub\nport\nvid:pid",
   * so that each refusal is logged once while it lasts. */
  GHashTable *refused_claims;
} KuxControlConnectionPrivate;

KuxControlConnectionPrivate *kux_control_connection_get_private (KuxControlConnection *self);

namespace kux::control {

/* kux-control-connection.cpp */
void emit_disconnected (KuxControlConnection *self);
KuxSharedDevice *find_shared_device_for_device_info (KuxControlConnection *self, KuxDeviceInfo *device_info);
/* Writes @reply (adopted) as the answer to the current command and reads
 * the next one. */
void write_reply_to_control_connection (KuxControlConnection *self, GVariant *reply);
/* The sharing policy in force, or NULL without a running application; and
 * whether it forbids sharing @device (a device on a port; @reason: what
 * decided). */
KuxSharingPolicy *current_policy (void);
gboolean policy_denies (KuxSharingPolicy *policy, KuxDeviceInfo *device, gchar **reason);

/* kux-control-report.cpp: the "get-usb-tree", "watch-usb-tree" and
 * "get-sharings" commands, and what a watch needs from the rest. */
void get_usb_tree (KuxControlConnection *self);
void watch_usb_tree (KuxControlConnection *self, GVariant *value);
void get_sharings (KuxControlConnection *self);
void end_watch (KuxControlConnection *self);
void on_report_may_have_changed (KuxControlConnection *self) noexcept;

}  // namespace kux::control
