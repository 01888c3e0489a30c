/* What the receiver's files share: its private data and the write queue
 * (kux-receiver-write-queue.cpp). */
#pragma once

#include "receiver/kux-receiver.h"
#include "receiver/kux-udr-packet.h"

typedef struct {
  GIOStream *connection;
  gchar *session_id;
  GCancellable *cancellable;
  GList *shared_devices;  /* of KuxSharedDevice *, owned, newest first */
  GQueue *write_queue;    /* of GBytes *, owned */
  gboolean writing;
  guint8 header[KUX_UDR_HEADER_SIZE];
  guint8 *payload;
  guint32 payload_length;

  guint64 queued_bytes;   /* built and not yet written, including the write in flight */
  gboolean pumps_held;    /* the queue passed the high mark and has not drained yet */
  GList *held_pumps;      /* of KuxSharedDevice *, owned: devices whose next driver read waits */

  GList *claims;          /* of kux::receiver::Claim *, owned, oldest first */
} KuxReceiverPrivate;

KuxReceiverPrivate *kux_receiver_get_private (KuxReceiver *self);

namespace kux::receiver {

/* Appends @packet (adopted) to the write queue without starting the writer.
 * Returns FALSE when the receiver is disposed and the packet was dropped. */
gboolean append_packet (KuxReceiver *self, GBytes *packet);
/* Appends @packet (adopted) and starts the writer. */
void queue_packet (KuxReceiver *self, GBytes *packet);
/* Writes the oldest queued packets; @start: unless a write is in flight. */
void write_to_receiver (KuxReceiver *self, gboolean start);

/* Starts the next driver read of @shared_device (kux-receiver.cpp). */
void start_driver_read (KuxReceiver *self, KuxSharedDevice *shared_device);
/* Emits "sharing-changed" (kux-receiver.cpp). */
void notify_sharing_changed (KuxReceiver *self);
/* Lookup by hub name (on at most 38 characters) and port (kux-receiver.cpp). */
KuxSharedDevice *find_shared_device (KuxReceiverPrivate *priv, const gchar *usb_hub_name, guint8 usb_port);
gboolean hub_names_match (const gchar *a, const gchar *b);

/* A kept sharing (kux-receiver-claims.cpp): the receiver's hold on a hub
 * port, which outlives the devices set up on it. */
struct Claim {
  gchar *usb_hub_name;
  guint8 usb_port;
  KuxSharedDevice *device;   /* owned: the device set up for the claim now, or NULL */
  guint pause_seconds;       /* after a failed setup: 2, 4, ... 60; 0 after a success */
  gint64 next_attempt_us;    /* monotonic: no new setup before */
  /* Monotonic time its last device left: a snapshot begun before then may
   * still show that device. */
  gint64 free_since_us;
};

Claim *find_claim (KuxReceiverPrivate *priv, const gchar *usb_hub_name, guint8 usb_port);
void free_claims (KuxReceiverPrivate *priv);
/* What the claims hear of their devices (kux-receiver.cpp calls these). */
void claims_device_announced (KuxReceiver *self, KuxSharedDevice *shared_device);
void claims_device_failed (KuxReceiver *self, KuxSharedDevice *shared_device);
void claims_device_gone (KuxReceiver *self, KuxSharedDevice *shared_device);

}  // namespace kux::receiver
