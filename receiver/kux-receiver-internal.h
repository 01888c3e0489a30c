/* What the receiver's files share: its private data, the send side shared
 * with the device pumps and the data loops (kux-receiver-write-queue.cpp)
 * and the driver read pumps (kux-receiver-pump.cpp). */
#pragma once

#include "receiver/kux-receiver.h"
#include "receiver/kux-udr-packet.h"

#include <atomic>
#include <vector>

namespace kux::receiver {
struct Outbox;
struct WriteBatch;
}  // namespace kux::receiver

typedef struct _KuxSharingPolicy KuxSharingPolicy;

typedef struct {
  GIOStream *connection;
  gchar *session_id;
  gchar *tls_sha256; /* the remote end's pin when the connection is TLS, else NULL */
  GCancellable *cancellable;
  GList *shared_devices; /* of KuxSharedDevice *, owned, newest first */

  /* Read side: the bytes received and not yet handled are rx[rx_start,
   * rx_end) of rx_capacity.  rx is a g_atomic_rc_box: a batch of data
   * packets on its way to a driver holds a reference, so the bytes outlive
   * a disposal. */
  guint8 *rx;
  gsize rx_capacity;
  gsize rx_start;
  gsize rx_end;
  /* The wait for the next socket read: a source of the connection's socket
   * (made for each wait, destroyed by the dispose), and whether the read is
   * for the rest of a packet whose header has arrived.  NULL while no read
   * waits, or when the connection has no socket (it reads asynchronously). */
  GSource *read_source;
  gboolean read_in_payload;
  /* The batch of data packets with a driver: its device (owned) and its
   * batch_len blocks (room for the most a batch takes, made with the first
   * data packet), and the first block not yet taken. */
  KuxSharedDevice *batch_device;
  KuxDriverBlockSpan *batch;
  guint batch_len;
  guint batch_next;

  /* The send side: the write queue, the writer and the queue bounds,
   * shared with the device pumps and the receiver's data loop.  NULL until
   * the first packet or pump (an idle receiver has none). */
  kux::receiver::Outbox *outbox;
  /* The stall watch's timer (main loop), made with the outbox. */
  GSource *stall_source;
  gint64 stall_timeout_us;

  GList *claims; /* of kux::receiver::Claim *, owned, oldest first */
  GList *rules;  /* of kux::receiver::Rule *, owned, oldest first */

  /* Resume: with a window (ms, 0: none), a connection that ends leaves the
   * devices shared while the receiver waits for a new one, until the
   * window's time-out. */
  guint resume_ms;
  gboolean resuming;
  guint resume_timeout_id;
  /* The reads of the current connection (a stream without a socket to
   * wait on reads asynchronously): cancelled when it ends, so that a read
   * still under way on it never reaches a later connection. */
  GCancellable *read_cancellable;

  /* The devices whose UDR_DEVICE_ADDED has been queued on this connection
   * (no references; a device leaves it as it leaves shared_devices).  The
   * main loop alone decides this: only these get a pump and, at their
   * removal, a UDR_DEVICE_REMOVED.  NULL until the first. */
  GHashTable *announced;
} KuxReceiverPrivate;

KuxReceiverPrivate *kux_receiver_get_private (KuxReceiver *self);

namespace kux::receiver {

/* The send side of one receiver.  Every packet is numbered (the process-wide
 * sequence counter) under the lock as a write takes it, so the numbers on
 * one connection rise in sending order whichever thread queued them.  One
 * writer at a time holds the write side ("writing"): the main loop writes
 * its control packet into an idle queue at once, and so does a pump whose
 * device went quiet; a pump whose batch is full wakes the receiver's data
 * loop (one thread per core, a receiver always on the same one), which
 * also writes whatever the socket does not take at once and what queues up
 * meanwhile.  The main loop only builds control packets and hears of read
 * failures. */
struct Outbox {
  std::atomic<gint> ref{ 1 };
  GMutex lock;
  GCond released;                   /* the pumps held by the bounds; a writer leaving a closed outbox */
  GOutputStream *output;            /* a reference */
  GCancellable *cancellable;        /* a reference: the receiver's */
  guint loop_index;                 /* its data loop */
  KuxReceiver *receiver;            /* main loop only; NULL once closed */
  GSource *failure_source;          /* main loop: the read failures the pumps hand over */
  std::atomic<guint64> queued{ 0 }; /* queued, in a write, and held by a failed write */
  /* Read by the pumps and not yet queued: counted ahead, a step at a time,
   * by each pump, here and in the service's total, so the bounds see it. */
  std::atomic<guint64> gathering{ 0 };

  /* A queued packet: a pump's block in place in its read chunk (with one
   * of the chunk's references), or a packet built on the main loop; the
   * device it is of (data, and any packet with a device id), and what it
   * costs in memory (its storage, its record and its slot here), the
   * figure the bounds count. */
  struct Entry {
    guint8 *data;
    guint32 size;
    gint32 device_id;
    gsize cost;
    GBytes *bytes;       /* a reference, or NULL */
    KuxReadChunk *chunk; /* a reference, or NULL */
    bool has_device_id;
  };

  /* Guarded by lock. */
  std::vector<Entry> packets; /* not yet taken by a write, from packets_head on; numbered as taken */
  gsize packets_head = 0;
  bool writing = false;           /* a writer holds the write side */
  bool stopped = false;           /* a write failed: nothing more is written, writing stays set */
  bool in_write = false;          /* a writer is inside a write call */
  bool closed = false;            /* the receiver is gone */
  bool detached = false;          /* no connection now (a resuming receiver): nothing is queued or written */
  GSource *wait_source = nullptr; /* the data loop's wait for the socket, made for the wait */
  /* The data loop's turn for this receiver, made once and readied for each
   * hand-over (a hand-over allocates nothing), and whether one is due (it
   * holds the write side then).  The source holds a reference to the
   * outbox; the close and the detach destroy it.  For a plain socket
   * (Unix) it also holds the socket's fd (turn_has_fd) and waits for it
   * when the socket takes no more: socket_rest is the rest of that write
   * (it holds the write side then), and no wait_source is made. */
  GSource *turn_source = nullptr;
  bool turn_pending = false;
  bool turn_has_fd = false;
  WriteBatch *socket_rest = nullptr;
  WriteBatch *spare_batch = nullptr; /* the storage of the last batch written, for the next */
  bool write_waiting = false;        /* that wait holds part of a write */
  bool held = false;                 /* past the receiver's high mark */
  /* Paced: the writer is busy (not waiting for the socket) with more than
   * a read-ahead's worth queued, and the pumps wait for it. */
  bool paced = false;
  guint pumps = 0;          /* the pumps of its devices that run */
  bool budget_held = false; /* waits for the service-wide budget */
  /* Set under the lock whenever held, budget_held, paced, detached or closed is:
   * a pump looks at it before each read without taking the lock. */
  std::atomic<bool> pumps_wait{ false };
  /* The read side stopped reading at a bound (held or budget_held) and
   * waits for resume_source, which the writer readies once both are off. */
  bool read_held = false;
  GSource *resume_source = nullptr; /* main loop; made with the outbox */
  /* Monotonic: when the socket last took a byte, or data began to wait
   * for it; what the stall watch looks at. */
  gint64 progress_us = 0;
  std::vector<gint> removed_ids; /* devices whose removal is queued; nothing more of theirs follows */
  struct Failure {
    KuxSharedDevice *shared_device; /* a reference */
    GError *error;
  };
  std::vector<Failure> failures;
  bool failure_wake_pending = false;
};

/* Who calls the writer: a thread that must not wait (a pump, the main
 * loop) writes one batch at most and leaves the rest to the data loop. */
enum class Writer { kPump, kMainLoop, kDataLoop };

Outbox *outbox_ref (Outbox *outbox);
void outbox_unref (gpointer outbox);
/* The receiver's outbox, made when it first queues a packet or starts a
 * pump; NULL once the receiver is disposed. */
Outbox *ensure_outbox (KuxReceiver *self);
/* Dispose: nothing more is queued or written (a write inside its system
 * call is waited for), the pumps end after their current read, and every
 * byte still counted is given up. */
void outbox_close (Outbox *outbox);

/* A resuming receiver's connection has ended: what is queued is dropped,
 * the writer lets go of the write side (a writer on another thread is
 * waited for until it has), the old stream is dropped, and until
 * outbox_reattach() nothing is queued and the pumps wait before their next
 * read (a block that a read already under way brings is dropped). */
void outbox_detach (Outbox *outbox);
/* The new connection's @output: @first (adopted, built packets) is queued
 * before anything a pump may queue from now on, and written. */
void outbox_reattach (Outbox *outbox, GOutputStream *output, std::vector<GBytes *> first);

/* What became of a packet handed to enqueue(). */
enum class Queued { kDropped, kQueued, kWriteNow };
/* What a queued packet of @size bytes costs in memory, @allocation bytes
 * being the block that holds it (0: a block of its own size). */
gsize packet_cost (gsize size, gsize allocation = 0);
/* What a pump's block of @size bytes (packet header included) costs in
 * memory: its room in the chunk and its record. */
gsize block_cost (gsize size);
/* Appends @packet (adopted), built on the main loop, under the lock; it is
 * numbered when a write takes it, so numbers rise in sending order.
 * kWriteNow: the caller took the idle write side and is to call
 * write_queued().  Dropped when the outbox is closed or detached, and for
 * @of_device (may be NULL) once its removal is queued or it is closing.
 * @removal: the packet announces @of_device's removal: every packet of
 * that device not yet taken by a write is dropped, the removal goes first,
 * and nothing of that device is queued after it. */
Queued enqueue (Outbox *outbox, GBytes *packet, KuxSharedDevice *of_device, bool removal = false);
/* A pump's blocks of @of_device (their entries, taken: @blocks is left
 * empty), @cost together, in one round of the lock, dropped as enqueue()
 * drops; @counted_ahead is what the pump counted of them in gathering,
 * given back in the same round.  With the write side idle: @more (the device still streams)
 * wakes the data loop to write them, else this thread writes them now.
 * Whether they were queued; *@closed (may be NULL) says whether the
 * receiver is gone. */
bool enqueue_blocks (Outbox *outbox, KuxSharedDevice *of_device, std::vector<Outbox::Entry> &blocks, gsize cost,
                     gsize counted_ahead, bool more, bool *closed);
/* Memory a pump gathered, counted ahead (any thread): what was counted (0
 * once the outbox is closed, whose close gives up what was); given back
 * under the lock. */
gsize count_gathering (Outbox *outbox, gsize bytes);
void uncount_gathering_locked (Outbox *outbox, gsize bytes);
/* Gives the packets of @n entries back (their references), the blocks of
 * one chunk with one count. */
void release_entries (const Outbox::Entry *entries, gsize n);
/* The entry of a packet built on the main loop (adopted). */
Outbox::Entry entry_of_packet (GBytes *packet);
/* Under the lock, after held, budget_held, detached or closed changed. */
void update_pumps_wait_locked (Outbox *outbox);
/* Writes the queue (the caller holds the write side). */
void write_queued (Outbox *outbox, Writer writer);
/* Under the lock: the pumps paced by a busy writer go on (the writer now
 * waits for the socket, or has caught up). */
void end_pacing_locked (Outbox *outbox);
/* With the lock held, for the close: waits for a write inside its call and
 * takes the data loop's pending wait (to be destroyed and dropped), and
 * whether it held part of a write (*@write_waiting); the rest of a write
 * that waited on the turn source's fd (*@socket_rest, or NULL: to be
 * dropped with write_batch_free()); a turn that was due is called off
 * (*@turn_held: it held the write side). */
GSource *stop_writer_locked (Outbox *outbox, bool *write_waiting, WriteBatch **socket_rest, bool *turn_held = nullptr);
/* Gives a batch's packets and storage back (may be NULL). */
void write_batch_free (WriteBatch *batch);
/* The line of a write ended by @error (cancelled: debug level). */
void log_write_failure (const GError *error);

/* Queues a packet built on the main loop and writes it if the queue was
 * idle; @removal_of: the device whose UDR_DEVICE_REMOVED this is. */
void queue_packet (KuxReceiver *self, GBytes *packet, KuxSharedDevice *removal_of = nullptr);
/* The removal of @device_id has been queued and its device marked closing:
 * the closing mark keeps its packets out from now on. */
void forget_removal (Outbox *outbox, gint device_id);

/* Back-pressure on the read side (main loop): whether the queue is at a
 * bound (the receiver's high mark or the service-wide budget), in which
 * case the reading stops until resume_reading() is called, once the queue
 * is below the low mark and the service below half its budget. */
bool hold_reading (Outbox *outbox);
/* Reading goes on (kux-receiver.cpp; main loop, from resume_source). */
void resume_reading (KuxReceiver *self);
/* Whether data has waited for the socket for @timeout_us without it
 * taking a byte (main loop). */
bool outbox_is_stalled (Outbox *outbox, gint64 timeout_us);
/* Starts the receiver's watch for a remote end that takes nothing
 * (kux-receiver.cpp; main loop, when the outbox is made). */
void start_stall_watch (KuxReceiver *self);

/* The pumps (kux-receiver-pump.cpp). */
/* Starts @shared_device's driver read pump. */
void start_pump (KuxReceiver *self, KuxSharedDevice *shared_device);
/* A device is closing: its pump, if held, ends now. */
void wake_pumps (Outbox *outbox);
/* Under the lock: memory queued (as packet_cost() counts it), and the
 * bounds it may reach; @from_gathering of it was counted ahead by a pump
 * (count_gathering()). */
void count_queued_locked (Outbox *outbox, gsize cost, gsize from_gathering = 0);
/* Memory given back (any thread): packets written or dropped; may release
 * the pumps and the reading held by the bounds. */
void outbox_written (Outbox *outbox, gsize cost);
/* The same in two steps for a writer that holds the lock: whether
 * after_written() is needed once it is let go (always when *@unlisted:
 * the outbox left the budget's list, whose reference it drops). */
bool written_locked (Outbox *outbox, gsize cost, bool *unlisted);
void after_written (Outbox *outbox, bool unlisted);
/* Whether some receiver waits for the service-wide budget. */
bool budget_holds_any ();
guint64 outbox_get_queued (Outbox *outbox);
/* Emits "sharing-changed" (kux-receiver.cpp). */
void notify_sharing_changed (KuxReceiver *self);
/* Whether @shared_device's UDR_DEVICE_ADDED has been queued on this
 * receiver's connection (main loop; kux-receiver.cpp). */
bool device_is_announced (KuxReceiverPrivate *priv, KuxSharedDevice *shared_device);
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
  /* The match of the rule that made the claim (kux-receiver-rules.cpp), or
   * NULL for a kept sharing.  A rule's claim follows its device: it ends
   * when a snapshot shows the port without a device the rule matches. */
  gchar *rule;
};

/* A rule (kux-receiver-rules.cpp): devices it matches are claimed for the
 * session wherever they are plugged. */
struct Rule {
  gchar *match;          /* as the client gave it */
  gchar *key;            /* the same with its hex digits in lower case: what names the rule */
  KuxSharingPolicy *ids; /* an allow list of the match without its serial: the matcher */
  gchar *serial;         /* the serial number the device must report, or NULL */
  guint64 order;         /* service-wide, from 1: a lower one is older */
};

Rule *find_rule (KuxReceiverPrivate *priv, const gchar *match);
void free_rules (KuxReceiverPrivate *priv);
/* Whether @rule matches @device (a connected device record). */
gboolean rule_matches (const Rule *rule, const KuxDeviceInfo *device);
/* Claims the port for @rule_match with @shared_device (may be NULL), as
 * kux_receiver_add_claim() does. */
gboolean add_claim (KuxReceiver *self, const gchar *usb_hub_name, guint8 usb_port, KuxSharedDevice *shared_device,
                    const gchar *rule_match);

Claim *find_claim (KuxReceiverPrivate *priv, const gchar *usb_hub_name, guint8 usb_port);
void free_claims (KuxReceiverPrivate *priv);
/* What the claims hear of their devices (kux-receiver.cpp calls these). */
void claims_device_announced (KuxReceiver *self, KuxSharedDevice *shared_device);
void claims_device_failed (KuxReceiver *self, KuxSharedDevice *shared_device);
void claims_device_gone (KuxReceiver *self, KuxSharedDevice *shared_device);

}  // namespace kux::receiver
