/* The driver read pumps of a receiver's devices, the queue bounds, and the
 * read failures handed to the main loop.
 *
 * Each announced device has one pump, on a data thread of the shared device
 * module: it reads a block from the driver into a buffer that has room for
 * the packet header in front, fills the header in, and queues the packet
 * (kux-receiver-write-queue.cpp numbers it there); when the write side is
 * idle the pump writes it to the socket itself, so a report costs one
 * thread wake.  Objects, lists and protocol state stay on the main loop: a
 * pump only touches its receiver's send side and its device's data path,
 * and a failed read is handed to the main loop, which removes the device.
 *
 * The bounds: past 8 MiB queued for one receiver (queue, write in flight),
 * or past the service-wide budget (256 MiB by default) for all receivers
 * together, a pump waits before its next read until its receiver is back
 * below 4 MiB and the service below half its budget.  Held receivers are
 * released oldest first; one that has written everything it had goes on at
 * once (a block at a time while the service stays over budget), so
 * receivers whose remote ends are slow cannot stop the others for good.
 *
 * Below the bounds, the pumps read at most 2 MiB (or a write's worth per
 * pump, if that is more) ahead of a writer that keeps its socket busy, and
 * go on below half of it: a deeper queue only adds
 * latency and memory that has gone cold by the time it is written, which
 * costs more than the pause.  A writer waiting for its socket lets them
 * read on up to the bounds.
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
/* A pump queues at most a write's worth of blocks at a time (the writer's
 * batch limits). */
constexpr gsize kPumpBatchPackets = 1024;
constexpr gsize kPumpBatchBytes = 256 * 1024;
/* While the writer keeps the socket busy, the pumps read this far ahead of
 * it, at least a write's worth each, and go on below half of it: more
 * queued would add latency and cold memory, not speed (fewer than that
 * would have many pumps woken for a block or two each).  A socket that
 * takes nothing lets the queue grow to the high mark. */
constexpr guint64 kReadAheadMark = 2u * 1024u * 1024u;

std::atomic<guint64> total_queued{ 0 };
std::atomic<guint64> queue_budget{ kDefaultQueueBudget };

/* Receivers held by the service-wide budget, oldest first. */
std::mutex held_mutex;
std::vector<Outbox *> &held_outboxes = *new std::vector<Outbox *> ();
/* Its length, changed under held_mutex and read without it: a write that
 * completes while no receiver is held takes no process-wide lock. */
std::atomic<gsize> held_count{ 0 };


/* Tests: called once the service was found below half its budget, before
 * the held receivers are looked at. */
std::atomic<void (*) ()> budget_release_hook{ nullptr };

/* Under @outbox's lock: ends its hold by the budget, wakes its pumps and
 * takes it off the list.  Whether it was listed (its reference is then to
 * be dropped). */
/* Under @outbox's lock, a bound let go: the reading held by the bounds
 * goes on once neither holds. */
void
release_reading_locked (Outbox *outbox)
{
  if (outbox->read_held && !outbox->held && !outbox->budget_held && !outbox->closed)
    {
      outbox->read_held = false;
      g_source_set_ready_time (outbox->resume_source, 0);
    }
}

}  // namespace

void
end_pacing_locked (Outbox *outbox)
{
  if (!outbox->paced)
    return;
  outbox->paced = false;
  update_pumps_wait_locked (outbox);
  g_cond_broadcast (&outbox->released);
}

namespace {

bool
end_budget_hold_locked (Outbox *outbox)
{
  outbox->budget_held = false;
  update_pumps_wait_locked (outbox);
  g_cond_broadcast (&outbox->released);
  release_reading_locked (outbox);
  std::lock_guard lock (held_mutex);
  auto it = std::find (held_outboxes.begin (), held_outboxes.end (), outbox);
  if (it == held_outboxes.end ())
    return false;
  held_outboxes.erase (it);
  held_count.store (held_outboxes.size ());
  return true;
}

/* Lets the held receivers go when the service is below half its budget
 * again (any thread).  Each is decided on again under its own lock, where
 * its hold is set and listed: the first look may be stale by then (the
 * pumps that are not held go on counting), and a hold set after it is not
 * ended by a release decided before it.  A hold stays listed until it
 * ends, so every release after it looks at it. */
void
release_budget ()
{
  if (total_queued.load () >= queue_budget.load () / 2)
    return;
  if (void (*hook) () = budget_release_hook.load ())
    hook ();
  /* None held, the usual case.  A hold listed just after this look is
   * left to the next release, as one listed after the copy below is. */
  if (held_count.load () == 0)
    return;
  std::vector<Outbox *> held;
  {
    std::lock_guard lock (held_mutex);
    held = held_outboxes;
    for (Outbox *outbox : held)
      outbox_ref (outbox);
  }
  for (Outbox *outbox : held)
    {
      bool unlisted = false;
      g_mutex_lock (&outbox->lock);
      if (outbox->budget_held && total_queued.load () < queue_budget.load () / 2)
        unlisted = end_budget_hold_locked (outbox);
      g_mutex_unlock (&outbox->lock);
      /* The list's reference, never the last: this loop holds one. */
      if (unlisted)
        outbox_unref (outbox);
      outbox_unref (outbox);
    }
}

/* A read ended by our own close, or after its receiver: the normal end of
 * a sharing. */
void
log_read_end (const GError *error)
{
  KUX_LOG_DEBUG ("There was a problem getting the shared device driver data: %s", error->message);
}

void
handle_read_failure (KuxReceiver *self, KuxSharedDevice *shared_device, GError *error)
{
  /* A read that our own close aborted is the normal end of a sharing. */
  if (kux_shared_device_is_closing (shared_device) || g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    {
      log_read_end (error);
      return;
    }
  KUX_LOG_WARNING ("There was a problem getting the shared device driver data: %s", error->message);
  kux_receiver_remove_shared_device (self, shared_device);
}

/* Main loop: the read failures the pumps handed over, in order. */
gboolean
on_failures_ready (GSource *source, GSourceFunc, gpointer) noexcept
{
  Outbox *outbox = reinterpret_cast<Outbox **> (source + 1)[0];
  std::vector<Outbox::Failure> failures;

  g_source_set_ready_time (source, -1);
  g_mutex_lock (&outbox->lock);
  failures.swap (outbox->failures);
  outbox->failure_wake_pending = false;
  g_mutex_unlock (&outbox->lock);

  for (Outbox::Failure &failure : failures)
    {
      handle_read_failure (outbox->receiver, failure.shared_device, failure.error);
      g_error_free (failure.error);
      g_object_unref (failure.shared_device);
    }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs failure_source_funcs = { nullptr, nullptr, on_failures_ready, nullptr, nullptr, nullptr };

void
hand_over_failure (Outbox *outbox, KuxSharedDevice *shared_device, const GError *error)
{
  g_mutex_lock (&outbox->lock);
  const bool closed = outbox->closed;
  if (!closed)
    {
      outbox->failures.push_back (
          Outbox::Failure{ KUX_SHARED_DEVICE (g_object_ref (shared_device)), g_error_copy (error) });
      if (!outbox->failure_wake_pending)
        {
          outbox->failure_wake_pending = true;
          g_source_set_ready_time (outbox->failure_source, 0);
        }
    }
  g_mutex_unlock (&outbox->lock);
  if (closed)
    log_read_end (error);
}

/* What a pump gathers: its device's blocks, read one after the other while
 * the driver has them at once, queued together when the device goes quiet
 * (its next read goes pending) or a write's worth is gathered.  Only the
 * pump's calls touch it, and they never overlap. */
struct PumpSink {
  Outbox *outbox; /* a reference */
  KuxSharedDevice *shared_device;
  gint32 device_id;
  std::vector<Outbox::Entry> gathered;
  gsize gathered_size = 0; /* on the wire */
  gsize gathered_cost = 0;
  gsize counted = 0;         /* of it, counted ahead in gathering */
  guint64 gathered_data = 0; /* the driver's bytes, for the counters */
};

/* A pump counts what it gathers in the bounds this far ahead at a time
 * (one round of the lock per step), so that they hold to a step per pump
 * at most. */
constexpr gsize kCountAheadStep = 64 * 1024;

void
pump_sink_free (gpointer data) noexcept
{
  auto *sink = static_cast<PumpSink *> (data);
  release_entries (sink->gathered.data (), sink->gathered.size ());
  g_mutex_lock (&sink->outbox->lock);
  sink->outbox->pumps--;
  uncount_gathering_locked (sink->outbox, sink->counted);
  g_mutex_unlock (&sink->outbox->lock);
  if (sink->counted > 0)
    outbox_written (sink->outbox, 0);
  outbox_unref (sink->outbox);
  delete sink;
}

/* Queues what the sink gathered; FALSE once the receiver is gone. */
gboolean
queue_gathered (PumpSink *sink, bool more)
{
  if (sink->gathered.empty ())
    return TRUE;
  const gsize packets = sink->gathered.size ();
  const guint64 data = sink->gathered_data;
  const gsize cost = sink->gathered_cost;
  const gsize counted = sink->counted;
  sink->gathered_size = 0;
  sink->gathered_cost = 0;
  sink->gathered_data = 0;
  sink->counted = 0;
  bool closed = false;
  /* Dropped: the receiver is gone, or the device's removal is queued (its
   * close ends the next read). */
  if (!enqueue_blocks (sink->outbox, sink->shared_device, sink->gathered, cost, counted, more, &closed))
    return !closed;
  KuxSharedDeviceCounters *counters = kux_shared_device_get_counters (sink->shared_device);
  std::atomic_ref (counters->bytes_to_remote).fetch_add (data, std::memory_order_relaxed);
  std::atomic_ref (counters->packets_to_remote).fetch_add (packets, std::memory_order_relaxed);
  return TRUE;
}

/* The pump's block function: on its data thread, or on the thread of a
 * driver write that completed the read (the main loop, for a device that
 * answers what it is sent).  Never waits. */
gboolean
on_driver_block (KuxSharedDevice *shared_device, KuxReadChunk *chunk, guint8 *memory, gsize length, const GError *error,
                 gpointer user_data) noexcept
{
  auto *sink = static_cast<PumpSink *> (user_data);

  if (memory == nullptr)
    {
      /* What was read before goes first. */
      queue_gathered (sink, false);
      hand_over_failure (sink->outbox, shared_device, error);
      return FALSE;
    }

  /* A packet past the reader's bound would be refused by any remote end
   * built like this service. */
  if (length > KUX_UDR_MAX_PAYLOAD_LENGTH - KUX_UDR_DATA_PAYLOAD_SIZE)
    {
      KUX_LOG_WARNING ("The shared device returned a block of %" G_GSIZE_FORMAT " bytes, more than a packet carries",
                       length);
      kux_read_chunk_unref (chunk, 1);
      return !kux_shared_device_is_closing (shared_device);
    }

  const gsize size = KUX_UDR_DATA_PACKET_OVERHEAD + length;
  kux_udr_packet_init_data ({ reinterpret_cast<std::byte *> (memory), size }, sink->device_id,
                            static_cast<guint32> (length));
  const gsize cost = block_cost (size);
  sink->gathered.push_back (
      Outbox::Entry{ memory, static_cast<guint32> (size), sink->device_id, cost, nullptr, chunk, true });
  sink->gathered_size += size;
  sink->gathered_cost += cost;
  sink->gathered_data += length;
  if (sink->gathered_cost > sink->counted)
    {
      const gsize ahead = MAX (sink->gathered_cost - sink->counted, kCountAheadStep);
      sink->counted += count_gathering (sink->outbox, ahead);
    }
  /* A write's worth: it goes to the data loop, and the pump reads on. */
  if (sink->gathered.size () >= kPumpBatchPackets || sink->gathered_size >= kPumpBatchBytes)
    return queue_gathered (sink, true);
  return TRUE;
}

/* The driver left the pump's read pending: the device has nothing more
 * now, and what was gathered goes at once. */
void
on_pump_idle (KuxSharedDevice *, gpointer user_data) noexcept
{
  queue_gathered (static_cast<PumpSink *> (user_data), false);
}

/* Before each read, on the pump's data thread.  Held: what was gathered is
 * queued, and the next read waits.  A removal or the receiver's end lets
 * the pump go; a closing device's next read is the one its close ends
 * (what it might still read is dropped by enqueue_blocks()). */
gboolean
hold_pump (KuxSharedDevice *shared_device, gpointer user_data) noexcept
{
  auto *sink = static_cast<PumpSink *> (user_data);
  Outbox *outbox = sink->outbox;
  /* What is gathered (counted ahead) is queued once the receiver is past
   * its mark or the service past its budget, and the pump is held. */
  if (!sink->gathered.empty ()
      && (outbox->queued.load (std::memory_order_relaxed) + outbox->gathering.load (std::memory_order_relaxed)
              > kQueueHighMark
          || total_queued.load (std::memory_order_relaxed) > queue_budget.load (std::memory_order_relaxed))
      && !queue_gathered (sink, false))
    return FALSE;
  if (!outbox->pumps_wait.load (std::memory_order_acquire))
    return TRUE;
  if (!queue_gathered (sink, false))
    return FALSE;
  g_mutex_lock (&outbox->lock);
  while ((outbox->held || outbox->budget_held || outbox->paced || outbox->detached) && !outbox->closed
         && !kux_shared_device_is_closing (shared_device))
    g_cond_wait (&outbox->released, &outbox->lock);
  const bool go_on = !outbox->closed;
  g_mutex_unlock (&outbox->lock);
  return go_on;
}

/* Under the lock. */
guint64
read_ahead_locked (const Outbox *outbox)
{
  return MAX (kReadAheadMark, static_cast<guint64> (outbox->pumps) * kPumpBatchBytes);
}

}  // namespace

gsize
count_gathering (Outbox *outbox, gsize bytes)
{
  g_mutex_lock (&outbox->lock);
  const bool counted = !outbox->closed;
  if (counted)
    {
      outbox->gathering.fetch_add (bytes, std::memory_order_relaxed);
      total_queued.fetch_add (bytes);
    }
  g_mutex_unlock (&outbox->lock);
  return counted ? bytes : 0;
}

void
uncount_gathering_locked (Outbox *outbox, gsize bytes)
{
  /* Closed: the close gave it up with the rest. */
  if (bytes == 0 || outbox->closed)
    return;
  outbox->gathering.fetch_sub (bytes, std::memory_order_relaxed);
  total_queued.fetch_sub (bytes);
}

void
update_pumps_wait_locked (Outbox *outbox)
{
  outbox->pumps_wait.store (outbox->held || outbox->budget_held || outbox->paced || outbox->detached || outbox->closed,
                            std::memory_order_release);
}

void
count_queued_locked (Outbox *outbox, gsize cost, gsize from_gathering)
{
  const guint64 before = outbox->queued.fetch_add (cost);
  const guint64 queued = before + cost;
  /* Data begins to wait: the stall watch counts from here. */
  if (before == 0)
    outbox->progress_us = g_get_monotonic_time ();
  /* What moves from the gathering count moves in the service's total in
   * one step: taken out first, it would leave room there for a moment
   * that other receivers' pumps could read into. */
  outbox->gathering.fetch_sub (from_gathering, std::memory_order_relaxed);
  const guint64 total = cost >= from_gathering
                            ? total_queued.fetch_add (cost - from_gathering) + cost - from_gathering
                            : total_queued.fetch_sub (from_gathering - cost) - (from_gathering - cost);
  const guint64 ahead = queued + outbox->gathering.load ();
  if (ahead > kQueueHighMark)
    outbox->held = true;
  if (ahead > read_ahead_locked (outbox) && !outbox->write_waiting)
    outbox->paced = true;
  if (total > queue_budget.load () && !outbox->budget_held)
    {
      outbox->budget_held = true;
      std::lock_guard lock (held_mutex);
      held_outboxes.push_back (outbox_ref (outbox));
      held_count.store (held_outboxes.size ());
    }
  update_pumps_wait_locked (outbox);
}

void
outbox_close (Outbox *outbox)
{
  std::vector<Outbox::Failure> failures;
  std::vector<Outbox::Entry> packets;
  g_mutex_lock (&outbox->lock);
  outbox->closed = true;
  update_pumps_wait_locked (outbox);
  bool write_waiting = false;
  WriteBatch *socket_rest = nullptr;
  GSource *wait_source = stop_writer_locked (outbox, &write_waiting, &socket_rest);
  GSource *turn_source = outbox->turn_source;
  outbox->turn_source = nullptr;
  outbox->turn_has_fd = false;
  failures.swap (outbox->failures);
  packets.swap (outbox->packets);
  const gsize head = outbox->packets_head;
  outbox->packets_head = 0;
  /* Whatever is still counted (queued, in a write, gathered by a pump) is
   * given up with the receiver; a write that ends later counts nothing. */
  total_queued.fetch_sub (outbox->queued.exchange (0));
  total_queued.fetch_sub (outbox->gathering.exchange (0));
  g_cond_broadcast (&outbox->released);
  g_mutex_unlock (&outbox->lock);
  if (wait_source != nullptr)
    {
      g_source_destroy (wait_source);
      g_source_unref (wait_source);
    }
  /* Its reference to the outbox goes with it. */
  if (turn_source != nullptr)
    {
      g_source_destroy (turn_source);
      g_source_unref (turn_source);
    }
  write_batch_free (socket_rest);
  /* A write that waited for the socket ends with the receiver. */
  if (write_waiting)
    {
      GError *error = nullptr;
      if (!g_cancellable_set_error_if_cancelled (outbox->cancellable, &error))
        g_set_error_literal (&error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
      log_write_failure (error);
      g_error_free (error);
    }
  if (outbox->failure_source != nullptr)
    g_source_destroy (outbox->failure_source);
  g_source_destroy (outbox->resume_source);
  outbox->receiver = nullptr;

  release_entries (packets.data () + head, packets.size () - head);
  for (Outbox::Failure &failure : failures)
    {
      log_read_end (failure.error);
      g_error_free (failure.error);
      g_object_unref (failure.shared_device);
    }
  {
    std::lock_guard lock (held_mutex);
    auto it = std::find (held_outboxes.begin (), held_outboxes.end (), outbox);
    if (it != held_outboxes.end ())
      {
        held_outboxes.erase (it);
        held_count.store (held_outboxes.size ());
        outbox->ref.fetch_sub (1, std::memory_order_acq_rel); /* never the last: the receiver still holds one */
      }
  }
  release_budget ();
  outbox_unref (outbox);
}

void
outbox_detach (Outbox *outbox)
{
  std::vector<Outbox::Entry> packets;
  bool unlisted = false;
  g_mutex_lock (&outbox->lock);
  outbox->detached = true;
  update_pumps_wait_locked (outbox);
  bool write_waiting = false;
  bool turn_held = false;
  WriteBatch *socket_rest = nullptr;
  GSource *wait_source = stop_writer_locked (outbox, &write_waiting, &socket_rest, &turn_held);
  /* A wait or a turn of the data loop held the write side, or a failed
   * write did: nobody writes now.  Otherwise a writer on another thread
   * holds it until its next look at the outbox. */
  if (wait_source != nullptr || socket_rest != nullptr || turn_held || outbox->stopped)
    outbox->writing = false;
  while (outbox->writing && !outbox->stopped)
    g_cond_wait (&outbox->released, &outbox->lock);
  outbox->writing = false;
  outbox->stopped = false;
  packets.swap (outbox->packets);
  const gsize head = outbox->packets_head;
  outbox->packets_head = 0;
  outbox->removed_ids.clear ();
  total_queued.fetch_sub (outbox->queued.exchange (0));
  outbox->held = false;
  outbox->paced = false;
  outbox->read_held = false;
  if (outbox->budget_held)
    unlisted = end_budget_hold_locked (outbox);
  update_pumps_wait_locked (outbox);
  GOutputStream *output = outbox->output;
  outbox->output = nullptr;
  /* It may hold the old socket's fd: the new connection makes its own. */
  GSource *turn_source = outbox->turn_source;
  outbox->turn_source = nullptr;
  outbox->turn_has_fd = false;
  g_mutex_unlock (&outbox->lock);

  if (wait_source != nullptr)
    {
      g_source_destroy (wait_source);
      g_source_unref (wait_source);
    }
  if (turn_source != nullptr)
    {
      g_source_destroy (turn_source);
      g_source_unref (turn_source);
    }
  write_batch_free (socket_rest);
  /* Reading starts again with the new connection, not before. */
  if (outbox->resume_source != nullptr)
    g_source_set_ready_time (outbox->resume_source, -1);
  if (write_waiting)
    KUX_LOG_DEBUG ("Dropping the rest of a write to an ended receiver connection");
  release_entries (packets.data () + head, packets.size () - head);
  g_clear_object (&output);
  if (unlisted)
    outbox_unref (outbox);
  release_budget ();
}

void
outbox_reattach (Outbox *outbox, GOutputStream *output, std::vector<GBytes *> first)
{
  g_mutex_lock (&outbox->lock);
  g_set_object (&outbox->output, output);
  /* Numbered as a write takes them, as every packet. */
  for (GBytes *packet : first)
    {
      const Outbox::Entry entry = entry_of_packet (packet);
      outbox->packets.push_back (entry);
      count_queued_locked (outbox, entry.cost);
    }
  outbox->detached = false;
  update_pumps_wait_locked (outbox);
  /* The stall watch counts from the new connection. */
  outbox->progress_us = g_get_monotonic_time ();
  const bool write_now = !first.empty ();
  outbox->writing = write_now;
  g_cond_broadcast (&outbox->released);
  g_mutex_unlock (&outbox->lock);
  if (write_now)
    write_queued (outbox, Writer::kMainLoop);
}

void
start_pump (KuxReceiver *self, KuxSharedDevice *shared_device)
{
  Outbox *outbox = ensure_outbox (self);
  if (outbox == nullptr)
    return;
  if (outbox->failure_source == nullptr)
    {
      GSource *source = g_source_new (&failure_source_funcs, sizeof (GSource) + sizeof (Outbox *));
      reinterpret_cast<Outbox **> (source + 1)[0] = outbox;
      g_source_set_name (source, "kux receiver read failures");
      g_source_attach (source, g_main_context_get_thread_default ());
      g_mutex_lock (&outbox->lock);
      outbox->failure_source = source;
      g_mutex_unlock (&outbox->lock);
    }
  auto *sink = new PumpSink{ outbox_ref (outbox), shared_device, kux_shared_device_get_id (shared_device), {} };
  g_mutex_lock (&outbox->lock);
  outbox->pumps++;
  g_mutex_unlock (&outbox->lock);
  sink->gathered.reserve (kPumpBatchPackets);
  kux_shared_device_start_read_pump (shared_device, KUX_UDR_DATA_PACKET_OVERHEAD, on_driver_block, on_pump_idle,
                                     hold_pump, sink, pump_sink_free);
}

void
wake_pumps (Outbox *outbox)
{
  g_mutex_lock (&outbox->lock);
  g_cond_broadcast (&outbox->released);
  g_mutex_unlock (&outbox->lock);
}

bool
written_locked (Outbox *outbox, gsize cost, bool *unlisted)
{
  *unlisted = false;
  /* Closed: the close gave up every counted byte already. */
  if (outbox->closed)
    return false;
  const guint64 queued = outbox->queued.fetch_sub (cost) - cost;
  total_queued.fetch_sub (cost);
  if (outbox->paced && queued < read_ahead_locked (outbox) / 2)
    end_pacing_locked (outbox);
  if (queued < kQueueLowMark)
    {
      if (outbox->held)
        {
          outbox->held = false;
          update_pumps_wait_locked (outbox);
          g_cond_broadcast (&outbox->released);
          release_reading_locked (outbox);
        }
      /* A receiver that has written all it had is not what holds the
       * service over its budget: it goes on, a block at a time. */
      if (outbox->budget_held && queued == 0)
        *unlisted = end_budget_hold_locked (outbox);
    }
  return true;
}

void
after_written (Outbox *outbox, bool unlisted)
{
  if (unlisted)
    outbox_unref (outbox);
  release_budget ();
}

bool
budget_holds_any ()
{
  return held_count.load () > 0;
}

void
outbox_written (Outbox *outbox, gsize cost)
{
  bool unlisted = false;
  g_mutex_lock (&outbox->lock);
  const bool written = written_locked (outbox, cost, &unlisted);
  g_mutex_unlock (&outbox->lock);
  if (written)
    after_written (outbox, unlisted);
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

void
kux_receiver_set_budget_release_hook (void (*hook) (void))
{
  kux::receiver::budget_release_hook.store (hook);
}

gboolean
kux_receiver_is_held_by_budget (KuxReceiver *receiver)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);
  kux::receiver::Outbox *outbox = kux_receiver_get_private (receiver)->outbox;
  if (outbox == nullptr)
    return FALSE;
  g_mutex_lock (&outbox->lock);
  const bool held = outbox->budget_held;
  g_mutex_unlock (&outbox->lock);
  return held;
}
