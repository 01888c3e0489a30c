/* The driver read pumps of a receiver's devices and their hand-over to the
 * main loop.
 *
 * Each announced device has one pump, on a data thread of the shared device
 * module: it reads a block from the driver into a buffer that has room for
 * the packet header in front, fills the header in (all but the sequence
 * number), and appends the packet to the receiver's outbox.  The first
 * packet into an empty outbox wakes the main loop; the others ride along,
 * so one wake carries as many packets as arrived meanwhile.  On the main
 * loop the outbox source numbers the packets, moves them to the write queue
 * in order and starts the writer.  Objects, lists and protocol state stay on
 * the main loop: a pump only touches its outbox and its device's data path.
 *
 * The bounds: past 8 MiB queued for one receiver (hand-overs, write queue
 * and the write in flight), or past the service-wide budget (256 MiB by
 * default) for all receivers together, a pump waits before its next read
 * until its receiver is back below 4 MiB and the service below half its
 * budget.  Held receivers are released oldest first; one that has written
 * everything it had goes on at once (a block at a time while the service
 * stays over budget), so receivers whose remote ends are slow cannot stop
 * the others for good.
 */
#include "receiver/kux-receiver-internal.h"
#include "receiver/kux-receiver-private.h"

#include "service/zeq-gcommon.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace kux::receiver {

namespace {

constexpr guint64 kQueueHighMark = 8u * 1024u * 1024u;
constexpr guint64 kQueueLowMark = kQueueHighMark / 2;
constexpr guint64 kDefaultQueueBudget = 256u * 1024u * 1024u;
/* Handed over and not yet taken by the main loop: past this a pump waits
 * for the main loop, so pumps never run ahead of it (and take the cores it
 * and the setups need) by more than a batch each. */
constexpr gsize kHandedOverMax = 1024 * 1024;

/* A pump buffer: the block's owner, then the packet, then the read buffer. */
struct BlockMeta {
  KuxSharedDevice *shared_device; /* a reference, for the buffer's way back */
  gsize capacity;
};
constexpr gsize kPacketOffset = 20;
constexpr gsize kPumpHeadroom = kPacketOffset + KUX_UDR_DATA_PACKET_OVERHEAD;
static_assert (sizeof (BlockMeta) <= kPacketOffset);
static_assert (kPumpHeadroom % 16 == 0, "the driver's buffer stays aligned");

std::atomic<guint64> total_queued{ 0 };
std::atomic<guint64> queue_budget{ kDefaultQueueBudget };

/* Receivers held by the service-wide budget, oldest first. */
std::mutex held_mutex;
std::vector<Outbox *> &held_outboxes = *new std::vector<Outbox *> ();

struct Item {
  KuxSharedDevice *shared_device; /* a reference */
  GBytes *packet;                 /* or: */
  GError *error;                  /* the read that failed */
};

}  // namespace

struct Outbox {
  gatomicrefcount ref;
  KuxReceiver *receiver; /* main loop only; NULL once closed */
  GSource *source;
  std::atomic<guint64> queued{ 0 };

  GMutex lock;
  GCond released;
  /* Guarded by lock. */
  bool closed = false;
  bool held = false;        /* past the receiver's high mark */
  bool budget_held = false; /* waits for the service-wide budget */
  bool wake_pending = false;
  std::vector<Item> items;
  gsize items_bytes = 0;
};

namespace {

Outbox *
outbox_ref (Outbox *outbox)
{
  g_atomic_ref_count_inc (&outbox->ref);
  return outbox;
}

void
outbox_unref (gpointer data)
{
  auto *outbox = static_cast<Outbox *> (data);
  if (!g_atomic_ref_count_dec (&outbox->ref))
    return;
  g_source_unref (outbox->source);
  g_cond_clear (&outbox->released);
  g_mutex_clear (&outbox->lock);
  delete outbox;
}

void
release_block (gpointer data)
{
  auto *meta = static_cast<BlockMeta *> (data);
  KuxSharedDevice *shared_device = meta->shared_device;
  kux_shared_device_recycle_block (shared_device, static_cast<guint8 *> (data), meta->capacity);
  g_object_unref (shared_device);
}

void
forget_bytes (Outbox *outbox, gsize bytes)
{
  outbox->queued.fetch_sub (bytes);
  total_queued.fetch_sub (bytes);
}

/* Main loop: lets the held receivers go when the service is below half its
 * budget again. */
void
release_budget ()
{
  if (total_queued.load () >= queue_budget.load () / 2)
    return;
  std::vector<Outbox *> held;
  {
    std::lock_guard lock (held_mutex);
    held.swap (held_outboxes);
  }
  for (Outbox *outbox : held)
    {
      g_mutex_lock (&outbox->lock);
      outbox->budget_held = false;
      g_cond_broadcast (&outbox->released);
      g_mutex_unlock (&outbox->lock);
      outbox_unref (outbox);
    }
}

void
handle_read_failure (KuxReceiver *self, KuxSharedDevice *shared_device, GError *error)
{
  /* A read that our own close aborted is the normal end of a sharing. */
  if (kux_shared_device_is_closing (shared_device) || g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    {
      KUX_LOG_DEBUG ("There was a problem getting the shared device driver data: %s", error->message);
      return;
    }
  KUX_LOG_WARNING ("There was a problem getting the shared device driver data: %s", error->message);
  kux_receiver_remove_shared_device (self, shared_device);
}

/* Main loop: the packets and failures the pumps handed over, in order. */
gboolean
on_outbox_ready (GSource *source, GSourceFunc, gpointer) noexcept
{
  Outbox *outbox = reinterpret_cast<Outbox **> (source + 1)[0];
  std::vector<Item> items;

  g_source_set_ready_time (source, -1);
  g_mutex_lock (&outbox->lock);
  items.swap (outbox->items);
  outbox->wake_pending = false;
  if (outbox->items_bytes > kHandedOverMax)
    g_cond_broadcast (&outbox->released);
  outbox->items_bytes = 0;
  g_mutex_unlock (&outbox->lock);

  KuxReceiver *self = outbox->receiver;
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  bool queued = false;
  for (Item &item : items)
    {
      if (item.error != nullptr)
        {
          handle_read_failure (self, item.shared_device, item.error);
          g_error_free (item.error);
        }
      else if (kux_shared_device_is_closing (item.shared_device))
        {
          /* Nothing of a device after its removal was announced. */
          outbox_written (outbox, g_bytes_get_size (item.packet));
          g_bytes_unref (item.packet);
        }
      else
        {
          gsize size = 0;
          /* The packet is ours alone until it is queued. */
          auto *bytes = static_cast<std::byte *> (const_cast<gpointer> (g_bytes_get_data (item.packet, &size)));
          kux_udr_packet_take_sequence_id ({ bytes, size });
          g_queue_push_tail (priv->write_queue, item.packet);
          KuxSharedDeviceCounters *counters = kux_shared_device_get_counters (item.shared_device);
          counters->bytes_to_remote += size - KUX_UDR_DATA_PACKET_OVERHEAD;
          counters->packets_to_remote++;
          queued = true;
        }
      g_object_unref (item.shared_device);
    }
  if (queued)
    write_to_receiver (self, TRUE);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs outbox_source_funcs = { nullptr, nullptr, on_outbox_ready, nullptr, nullptr, nullptr };

/* Under the outbox's lock: hands @item over, waking the main loop for the
 * first one of a batch. */
void
hand_over (Outbox *outbox, Item item)
{
  outbox->items.push_back (item);
  if (!outbox->wake_pending)
    {
      outbox->wake_pending = true;
      g_source_set_ready_time (outbox->source, 0);
    }
}

/* The pump's callback, on its data thread. */
gboolean
on_driver_block (KuxSharedDevice *shared_device, guint8 *memory, gsize capacity, gsize length, const GError *error,
                 gpointer user_data) noexcept
{
  auto *outbox = static_cast<Outbox *> (user_data);

  if (memory == nullptr)
    {
      g_mutex_lock (&outbox->lock);
      if (!outbox->closed)
        hand_over (outbox, Item{ KUX_SHARED_DEVICE (g_object_ref (shared_device)), nullptr, g_error_copy (error) });
      g_mutex_unlock (&outbox->lock);
      return FALSE;
    }

  /* A packet past the reader's bound would be refused by any remote end
   * built like this service. */
  if (length > KUX_UDR_MAX_PAYLOAD_LENGTH - KUX_UDR_DATA_PAYLOAD_SIZE)
    {
      KUX_LOG_WARNING ("The shared device returned a block of %" G_GSIZE_FORMAT " bytes, more than a packet carries",
                       length);
      kux_shared_device_recycle_block (shared_device, memory, capacity);
      return !kux_shared_device_is_closing (shared_device);
    }

  const gsize size = KUX_UDR_DATA_PACKET_OVERHEAD + length;
  std::span<std::byte> packet (reinterpret_cast<std::byte *> (memory + kPacketOffset), size);
  kux_udr_packet_init_data (packet, kux_shared_device_get_id (shared_device), static_cast<guint32> (length));
  GBytes *bytes;
  if (2 * (kPumpHeadroom + length) <= capacity)
    {
      /* A small block in a large buffer: the packet gets an allocation of
       * its own size, so that queued packets hold what they count, and the
       * buffer goes straight back for the next read. */
      bytes = g_bytes_new (packet.data (), size);
      kux_shared_device_recycle_block (shared_device, memory, capacity);
    }
  else
    {
      auto *meta = reinterpret_cast<BlockMeta *> (memory);
      meta->shared_device = KUX_SHARED_DEVICE (g_object_ref (shared_device));
      meta->capacity = capacity;
      bytes = g_bytes_new_with_free_func (packet.data (), size, release_block, memory);
    }

  const bool closing = kux_shared_device_is_closing (shared_device);
  g_mutex_lock (&outbox->lock);
  if (outbox->closed || closing)
    {
      g_mutex_unlock (&outbox->lock);
      g_bytes_unref (bytes);
      return FALSE;
    }
  const guint64 queued = outbox->queued.fetch_add (size) + size;
  const guint64 total = total_queued.fetch_add (size) + size;
  hand_over (outbox, Item{ KUX_SHARED_DEVICE (g_object_ref (shared_device)), bytes, nullptr });
  outbox->items_bytes += size;
  if (queued > kQueueHighMark)
    outbox->held = true;
  if (total > queue_budget.load () && !outbox->budget_held)
    {
      outbox->budget_held = true;
      std::lock_guard lock (held_mutex);
      held_outboxes.push_back (outbox_ref (outbox));
    }
  /* Held: the next read waits.  A removal or the receiver's end lets the
   * pump go. */
  while ((outbox->held || outbox->budget_held || outbox->items_bytes > kHandedOverMax) && !outbox->closed
         && !kux_shared_device_is_closing (shared_device))
    g_cond_wait (&outbox->released, &outbox->lock);
  const bool go_on = !outbox->closed;
  g_mutex_unlock (&outbox->lock);
  return go_on && !kux_shared_device_is_closing (shared_device);
}

}  // namespace

Outbox *
outbox_new (KuxReceiver *self)
{
  auto *outbox = new Outbox ();
  g_atomic_ref_count_init (&outbox->ref);
  g_mutex_init (&outbox->lock);
  g_cond_init (&outbox->released);
  outbox->receiver = self;
  outbox->source = g_source_new (&outbox_source_funcs, sizeof (GSource) + sizeof (Outbox *));
  reinterpret_cast<Outbox **> (outbox->source + 1)[0] = outbox;
  g_source_set_name (outbox->source, "kux receiver outbox");
  g_source_attach (outbox->source, g_main_context_get_thread_default ());
  return outbox;
}

void
outbox_close (Outbox *outbox)
{
  std::vector<Item> items;
  g_mutex_lock (&outbox->lock);
  outbox->closed = true;
  items.swap (outbox->items);
  g_cond_broadcast (&outbox->released);
  g_mutex_unlock (&outbox->lock);
  g_source_destroy (outbox->source);
  outbox->receiver = nullptr;

  for (Item &item : items)
    {
      if (item.packet != nullptr)
        g_bytes_unref (item.packet);
      if (item.error != nullptr)
        g_error_free (item.error);
      g_object_unref (item.shared_device);
    }
  /* Whatever is still counted (queued, in flight) is given up with the
   * receiver. */
  total_queued.fetch_sub (outbox->queued.exchange (0));
  {
    std::lock_guard lock (held_mutex);
    auto it = std::find (held_outboxes.begin (), held_outboxes.end (), outbox);
    if (it != held_outboxes.end ())
      {
        held_outboxes.erase (it);
        g_atomic_ref_count_dec (&outbox->ref); /* never the last: the receiver still holds one */
      }
  }
  release_budget ();
  outbox_unref (outbox);
}

Outbox *
ensure_outbox (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  if (priv->outbox == nullptr)
    priv->outbox = outbox_new (self);
  return priv->outbox;
}

void
start_pump (KuxReceiver *self, KuxSharedDevice *shared_device)
{
  Outbox *outbox = ensure_outbox (self);
  kux_shared_device_start_read_pump (shared_device, kPumpHeadroom, on_driver_block, outbox_ref (outbox), outbox_unref);
}

void
wake_pumps (Outbox *outbox)
{
  g_mutex_lock (&outbox->lock);
  g_cond_broadcast (&outbox->released);
  g_mutex_unlock (&outbox->lock);
}

void
outbox_queued (Outbox *outbox, gsize bytes)
{
  outbox->queued.fetch_add (bytes);
  total_queued.fetch_add (bytes);
}

void
outbox_written (Outbox *outbox, gsize bytes)
{
  forget_bytes (outbox, bytes);
  const guint64 queued = outbox->queued.load ();
  if (queued < kQueueLowMark)
    {
      bool unlisted = false;
      g_mutex_lock (&outbox->lock);
      if (outbox->held)
        {
          outbox->held = false;
          g_cond_broadcast (&outbox->released);
        }
      /* A receiver that has written all it had is not what holds the
       * service over its budget: it goes on, a block at a time. */
      if (outbox->budget_held && queued == 0)
        {
          outbox->budget_held = false;
          g_cond_broadcast (&outbox->released);
          std::lock_guard lock (held_mutex);
          auto it = std::find (held_outboxes.begin (), held_outboxes.end (), outbox);
          if (it != held_outboxes.end ())
            {
              held_outboxes.erase (it);
              unlisted = true;
            }
        }
      g_mutex_unlock (&outbox->lock);
      if (unlisted)
        outbox_unref (outbox);
    }
  release_budget ();
}

guint64
outbox_get_queued (Outbox *outbox)
{
  return outbox->queued.load ();
}

}  // namespace kux::receiver

void
kux_receiver_set_queue_budget (guint64 bytes)
{
  kux::receiver::queue_budget.store (bytes > 0 ? bytes : kux::receiver::kDefaultQueueBudget);
}

guint64
kux_receiver_get_total_queued_bytes (void)
{
  return kux::receiver::total_queued.load ();
}
