/* What the receiver's files share: its private data, the write queue
 * (kux-receiver-write-queue.cpp) and the driver read pumps' hand-over to the
 * main loop (kux-receiver-pump.cpp). */
#pragma once

#include "receiver/kux-receiver.h"
#include "receiver/kux-udr-packet.h"

namespace kux::receiver {
struct Outbox;
}

typedef struct {
  GIOStream *connection;
  gchar *session_id;
  GCancellable *cancellable;
  GList *shared_devices; /* of KuxSharedDevice *, owned, newest first */
  GQueue *write_queue;   /* of GBytes *, owned */
  gboolean writing;

  /* Read side: the bytes received and not yet handled are rx[rx_start,
   * rx_end) of rx_capacity.  rx is a g_atomic_rc_box: a batch of data
   * packets on its way to a driver holds a reference, so the bytes outlive
   * a disposal. */
  guint8 *rx;
  gsize rx_capacity;
  gsize rx_start;
  gsize rx_end;
  /* The batch of data packets with a driver: its device (owned) and blocks,
   * and the first block not yet taken. */
  KuxSharedDevice *batch_device;
  GArray *batch; /* of KuxDriverBlockSpan */
  guint batch_next;

  /* Shared with the device pumps (their threads); holds the count of queued
   * bytes and the queue bound.  NULL until first needed. */
  kux::receiver::Outbox *outbox;

  GList *claims; /* of kux::receiver::Claim *, owned, oldest first */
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

/* The hand-over from the device pumps to the main loop, and the queue
 * bound (kux-receiver-pump.cpp). */
Outbox *outbox_new (KuxReceiver *self);
/* The receiver's outbox, made when it first queues a packet or starts a
 * pump (an idle receiver has none). */
Outbox *ensure_outbox (KuxReceiver *self);
/* Dispose: the pumps end after their current read, what they handed over
 * and every byte still counted is given up, and the receiver's reference
 * is dropped. */
void outbox_close (Outbox *outbox);
/* Starts @shared_device's driver read pump. */
void start_pump (KuxReceiver *self, KuxSharedDevice *shared_device);
/* A device is closing: its pump, if held, ends now. */
void wake_pumps (Outbox *outbox);
/* Bytes queued (any packet) and written; written bytes may release the
 * pumps held by the bounds. */
void outbox_queued (Outbox *outbox, gsize bytes);
void outbox_written (Outbox *outbox, gsize bytes);
guint64 outbox_get_queued (Outbox *outbox);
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
  KuxSharedDevice *device; /* owned: the device set up for the claim now, or NULL */
  guint pause_seconds;     /* after a failed setup: 2, 4, ... 60; 0 after a success */
  gint64 next_attempt_us;  /* monotonic: no new setup before */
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
