/* KuxReceiver: the service's end of the connection to the remote end of one
 * session.
 *
 * It owns the connected stream and reads UDR packets from it one at a time
 * (pausing while a packet is handled, including the whole driver write of a
 * data packet), writes the packets it builds one at a time in the order they
 * were built, holds the shared devices attached to its session and runs
 * their setup, driver read pump and close.  It emits "disconnected" once when
 * the read side fails or ends; its owner then drops it.
 *
 * Main loop thread only.  Creation:
 *   g_object_new (KUX_TYPE_RECEIVER, "connection", io_stream,
 *                 "session-id", session_id, NULL);
 * The read loop starts at construction.
 */
#pragma once

#include <gio/gio.h>

#include "enumeration/kux-device-info.h"
#include "shareddevice/kux-shared-device.h"

G_BEGIN_DECLS

#define KUX_TYPE_RECEIVER (kux_receiver_get_type ())
G_DECLARE_DERIVABLE_TYPE (KuxReceiver, kux_receiver, KUX, RECEIVER, GObject)

struct _KuxReceiverClass {
  GObjectClass parent_class;

  void (*disconnected) (KuxReceiver *receiver);
};

/* Lent; NULL when created without one. */
const gchar *kux_receiver_get_session_id (KuxReceiver *receiver);

/* Attaches @shared_device (the receiver takes its own reference) and starts
 * its setup; nothing is attached when a device for the same hub and port is
 * already attached. */
void kux_receiver_add_shared_device (KuxReceiver *receiver, KuxSharedDevice *shared_device);
/* Announces the removal to the remote end and closes the device in the
 * background; it leaves the receiver when the close has completed.  Does
 * nothing for a device already closing. */
void kux_receiver_remove_shared_device (KuxReceiver *receiver, KuxSharedDevice *shared_device);
/* Borrowed or NULL.  Hub names match as whole names. */
KuxSharedDevice *kux_receiver_get_shared_device (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port);
/* The attached device for the record's hub (param) and port; borrowed or NULL. */
KuxSharedDevice *kux_receiver_get_shared_device_from_device_info (KuxReceiver *receiver, KuxDeviceInfo *device_info);
/* Every attached device, closing ones included; lent. */
GList *kux_receiver_get_shared_devices (KuxReceiver *receiver);

/* Kept sharings.  A claim holds a hub port for the session: whenever a USB
 * snapshot shows a device there and none is shared for the claim, one is set
 * up (a new shared device, a new id); when the snapshot shows the port
 * empty, the announced device is removed.  A setup that fails is tried again
 * after 2 s, 4 s, ... up to 60 s, counted from the failure, and a success
 * resets the pause.  The claim ends with kux_receiver_remove_claim() or with
 * the receiver.
 *
 * Claims the port, with @shared_device (may be NULL) as its first device,
 * attached as kux_receiver_add_shared_device() would.  FALSE, and nothing
 * claimed, when a device or a claim of this receiver holds the port. */
gboolean kux_receiver_add_claim (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port,
                                 KuxSharedDevice *shared_device);
/* Ends the claim and removes its device, if any.  FALSE when there is no
 * such claim. */
gboolean kux_receiver_remove_claim (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port);
gboolean kux_receiver_has_claim (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port);
gboolean kux_receiver_has_claims (KuxReceiver *receiver);
/* Follows a new USB snapshot (a device list whose enumeration began at
 * @taken_us, monotonic): sets up and removes the devices of the claims. */
void kux_receiver_update_claims (KuxReceiver *receiver, GList *devices, gint64 taken_us);
/* Whether a USB snapshot shows a device on the hub port. */
gboolean kux_receiver_snapshot_has_device (GList *devices, const gchar *usb_hub_name, guint8 usb_port);

/* Rules.  A rule claims, for the session, every device it matches wherever
 * it is plugged (the control connection decides which devices each rule
 * takes: the oldest rule of the service that matches a device nobody holds).
 * Its claims are kept sharings that follow the device: each ends when a
 * snapshot shows its port without a device the rule matches.  Matches:
 * "VVVV:PPPP", "VVVV:*", "VVVV:PPPP:SERIAL" and "class:CC[/SS[/PP]]", hex
 * digits of either case.
 *
 * Whether @match is one of those forms. */
gboolean kux_receiver_match_is_valid (const gchar *match);
/* Adds the rule; FALSE, and nothing changed, when @match is not valid or
 * the receiver has that rule already (hex digits compare in either case). */
gboolean kux_receiver_add_rule (KuxReceiver *receiver, const gchar *match);
/* Ends the rule and every claim it made (their devices are removed).  FALSE
 * when the receiver has no such rule. */
gboolean kux_receiver_remove_rule (KuxReceiver *receiver, const gchar *match);
gboolean kux_receiver_has_rules (KuxReceiver *receiver);
/* The oldest rule of the receiver that matches @device (a connected device
 * record): its service-wide age (lower is older; 0: none) and, in @match
 * (may be NULL), its match, lent. */
guint64 kux_receiver_find_rule (KuxReceiver *receiver, const KuxDeviceInfo *device, const gchar **match);
/* Shares the device on the hub port for the rule: a new shared device,
 * claimed as a kept sharing of the rule.  FALSE when the shared device
 * cannot be made or a sharing or claim of this receiver holds the port. */
gboolean kux_receiver_add_rule_claim (KuxReceiver *receiver, const gchar *match, const gchar *usb_hub_name,
                                      guint8 usb_port);
/* The rule that made the claim on the hub port, lent, or NULL. */
const gchar *kux_receiver_get_claim_rule (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port);

/* One "get-sharings" dictionary per shared device, per claim without a
 * device and per rule, appended to @entries (GVariant a{sv}, sunk). */
void kux_receiver_append_sharings (KuxReceiver *receiver, GPtrArray *entries);

/* Resume.  With a window of @resume_ms (0: none, the default), a
 * connection that ends (read failure, end of stream) does not end the
 * receiver: its devices stay shared and set up, their pumps wait, what was
 * queued is dropped, and the receiver emits "connection-lost" and waits for
 * kux_receiver_resume().  Without one within the window it emits
 * "disconnected" as it would have at once. */
void kux_receiver_set_resume_window (KuxReceiver *receiver, guint resume_ms);
guint kux_receiver_get_resume_window (KuxReceiver *receiver);
gboolean kux_receiver_is_resuming (KuxReceiver *receiver);
/* Takes @connection as the receiver's new connection: every announced
 * device is announced again (UDR_DEVICE_ADDED under its id, waiting for a
 * connect request), its data flows again and reading starts.  Does nothing
 * unless the receiver is resuming. */
void kux_receiver_resume (KuxReceiver *receiver, GIOStream *connection);
/* Ends the resume window now: "disconnected", as at its time-out. */
void kux_receiver_end_resuming (KuxReceiver *receiver);
/* Whether the receiver holds anything: a shared device that is not
 * closing, a claim or a rule. */
gboolean kux_receiver_has_sharings (KuxReceiver *receiver);

/* The memory held by built packets not yet written (queued or in flight):
 * their buffers and records, the figure the queue bounds count. */
guint64 kux_receiver_get_queued_bytes (KuxReceiver *receiver);

G_END_DECLS
