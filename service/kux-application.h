/* The service's application object: the control listener, the open control
 * connections and the current snapshot of the local USB tree. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define KUX_TYPE_APPLICATION (kux_application_get_type ())
G_DECLARE_DERIVABLE_TYPE (KuxApplication, kux_application, KUX, APPLICATION, GApplication)

struct _KuxApplicationClass {
  GApplicationClass parent_class;

  void (*devices_changed) (KuxApplication *app);
  void (*report_changed) (KuxApplication *app);
};

#define KUX_APPLICATION_ID "com.telvor.zeq.usbservice"
#define KUX_CONTROL_PORT 5475

/* The control port's bounds (properties of the same names, set from the
 * command line): control connections open or being checked at once; peer
 * checks running at once; seconds a begun command frame has to arrive in
 * full; bytes that command frames not yet complete may hold, all
 * connections together. */
#define KUX_DEFAULT_MAX_CONTROL_CONNECTIONS 256u
#define KUX_DEFAULT_MAX_PEER_CHECKS 8u
#define KUX_DEFAULT_COMMAND_TIMEOUT 30u
#define KUX_DEFAULT_COMMAND_BUDGET (64u * 1024u * 1024u)

KuxApplication *kux_application_new (void);

/* A new list holding one reference on each record of the current snapshot,
 * in snapshot order; free it with kux_device_list_free().  Main thread only. */
GList *kux_application_get_devices (KuxApplication *app);

/* When the enumeration of the current snapshot began (monotonic
 * microseconds; 0 before the first).  Main thread only. */
gint64 kux_application_get_snapshot_time (KuxApplication *app);

/* The open control connections, newest first (lent).  Main thread only. */
GList *kux_application_get_control_connections (KuxApplication *app);

/* Emits "report-changed": something that a "get-usb-tree" report may show
 * has changed (the snapshot cycle emits it itself when a snapshot differs
 * from the one before).  Listeners rebuild their report and compare; a
 * spurious emission costs them a comparison and nothing else. */
void kux_application_notify_report_changed (KuxApplication *app);

/* "command-timeout" and "command-budget".  Main thread only. */
guint kux_application_get_command_timeout (KuxApplication *app);
guint64 kux_application_get_command_budget (KuxApplication *app);

/* The port the control listener is bound to (useful with "control-port" 0),
 * or 0 before start-up. */
guint16 kux_application_get_bound_port (KuxApplication *app);

/* The sharing policy in force (lent; replaced when the policy key changes).
 * Main thread only. */
typedef struct _KuxSharingPolicy KuxSharingPolicy;
KuxSharingPolicy *kux_application_get_policy (KuxApplication *app);

/* The service's TLS identity (lent), or NULL before start-up. */
typedef struct _KuxIdentity KuxIdentity;
KuxIdentity *kux_application_get_identity (KuxApplication *app);

G_END_DECLS
