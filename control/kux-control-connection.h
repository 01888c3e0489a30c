/* One accepted control connection: reads commands one at a time, answers
 * each, and owns the receivers that its "add-connection" commands created. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define KUX_TYPE_CONTROL_CONNECTION (kux_control_connection_get_type ())
G_DECLARE_DERIVABLE_TYPE (KuxControlConnection, kux_control_connection, KUX, CONTROL_CONNECTION, GObject)

struct _KuxControlConnectionClass {
  GObjectClass parent_class;

  void (*disconnected) (KuxControlConnection *connection);
};

GSocketConnection *kux_control_connection_get_connection (KuxControlConnection *connection);

/* The receivers of this connection, newest first (lent). */
GList *kux_control_connection_get_receivers (KuxControlConnection *connection);

/* Ends, as "delete" would, each sharing of this connection whose device in
 * @devices (the current tree) @policy forbids. */
typedef struct _KuxSharingPolicy KuxSharingPolicy;
void kux_control_connection_enforce_policy (KuxControlConnection *connection, KuxSharingPolicy *policy, GList *devices);
/* Checks every running sharing of this connection against @policy (a new
 * one) on the device its port holds now, read from the hub driver, and ends
 * as "delete" would each one the policy forbids: what the tree does not
 * show of a device (the interfaces of its every configuration) counts at
 * once, not from the next snapshot on. */
void kux_control_connection_recheck_policy (KuxControlConnection *connection, KuxSharingPolicy *policy);

G_END_DECLS
