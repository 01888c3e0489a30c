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

}  // namespace kux::receiver
