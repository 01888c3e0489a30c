/* The receiver's write queue and its writer, shared by the main loop, the
 * device pumps and the receiver's data loop.
 *
 * A packet is numbered as a write takes it, under the queue's lock, so
 * numbers rise in sending order on each connection.  A pump queues its
 * blocks a batch at a time (kux-receiver-pump.cpp).  The thread that finds
 * the write side idle takes it: the main loop writes its control packet at
 * once without waiting, and so does a pump whose device has gone quiet (its
 * next read went pending); a pump whose device still streams wakes the
 * data loop instead and reads on.  What the socket does not take, and
 * whatever queues up behind it, goes to the receiver's data loop, which
 * waits for the socket and writes in batches until the queue is empty.  So
 * a quiet device costs one thread wake per report (its read completing),
 * and a busy one keeps the data loop writing while its pump reads.
 *
 * Data loops: one thread with its own GMainContext per core, started when a
 * receiver on it first waits for its socket; a receiver stays on the loop
 * it was given.  They only write: objects, lists and protocol state stay
 * on the main loop.
 */
#include "receiver/kux-receiver-internal.h"
#include "receiver/kux-tls-output-stream.h"

#include "service/zeq-gcommon.h"

#ifdef G_OS_UNIX
#include <gio/gfiledescriptorbased.h>
#endif

#include <algorithm>

namespace kux::receiver {

/* One write: its packets (owned) and their vectors; @first and @left
 * describe what is left once part of it went.  The storage of the last
 * batch written is kept for the next (Outbox::spare_batch). */
struct WriteBatch {
  guint capacity;
  guint n_packets;
  gsize size;
  gsize cost; /* in memory, as counted */
  gsize left;
  guint first;
  Outbox::Entry *entries;
  GOutputVector *vectors;
};

namespace {

/* The packets of one write: the oldest queued ones, taken together so that
 * small packets share one system call (up to the system's vector count and
 * 256 KiB). */
constexpr guint kWriteBatchPackets = 1024;
constexpr gsize kWriteBatchBytes = 256 * 1024;
/* Batches a data loop writes for one receiver before it lets the loop's
 * other receivers go first. */
constexpr guint kBatchesPerTurn = 8;
/* The most data loops, whatever the core count. */
constexpr guint kMaxDataLoops = 16;

/* ---- Data loops ----------------------------------------------------------- */

struct DataLoop {
  GMainContext *context;
  GThread *thread;
};

GMutex loops_lock;
DataLoop loops[kMaxDataLoops];
std::atomic<guint> next_loop_index{ 0 };

gpointer
run_data_loop (gpointer data) noexcept
{
  auto *context = static_cast<GMainContext *> (data);
  g_main_context_push_thread_default (context);
  for (;;)
    g_main_context_iteration (context, TRUE);
  return nullptr;
}

guint
data_loop_count ()
{
  static const guint count = CLAMP (g_get_num_processors (), 1u, kMaxDataLoops);
  return count;
}

/* The context of data loop @index, its thread started on first use. */
GMainContext *
data_loop_context (guint index)
{
  DataLoop &loop = loops[index % data_loop_count ()];
  g_mutex_lock (&loops_lock);
  if (loop.context == nullptr)
    {
      loop.context = g_main_context_new ();
      /* Lives as long as the process: receivers come and go. */
      loop.thread = g_thread_new ("kux-data-loop", run_data_loop, loop.context);
    }
  GMainContext *context = loop.context;
  g_mutex_unlock (&loops_lock);
  return context;
}

/* ---- Batches -------------------------------------------------------------- */


}  // namespace

void
release_entries (const Outbox::Entry *entries, gsize n)
{
  KuxReadChunk *chunk = nullptr;
  guint run = 0;
  for (gsize i = 0; i < n; i++)
    {
      const Outbox::Entry &entry = entries[i];
      if (entry.chunk == nullptr)
        {
          if (entry.bytes != nullptr)
            g_bytes_unref (entry.bytes);
          continue;
        }
      if (entry.chunk != chunk)
        {
          if (chunk != nullptr)
            kux_read_chunk_unref (chunk, run);
          chunk = entry.chunk;
          run = 0;
        }
      run++;
    }
  if (chunk != nullptr)
    kux_read_chunk_unref (chunk, run);
}

void
write_batch_free (WriteBatch *batch)
{
  if (batch == nullptr)
    return;
  release_entries (batch->entries, batch->n_packets);
  g_free (batch);
}

namespace {

/* Under the lock: takes the oldest packets, at least one whatever its
 * size, and numbers them. */
WriteBatch *
take_batch_locked (Outbox *outbox)
{
  std::vector<Outbox::Entry> &packets = outbox->packets;
  const gsize available = packets.size () - outbox->packets_head;
  const Outbox::Entry *queued = packets.data () + outbox->packets_head;
  guint n = 0;
  gsize size = 0;
  gsize cost = 0;
  while (n < available && n < kWriteBatchPackets)
    {
      if (n > 0 && size + queued[n].size > kWriteBatchBytes)
        break;
      size += queued[n].size;
      cost += queued[n].cost;
      n++;
    }

  WriteBatch *batch = outbox->spare_batch;
  outbox->spare_batch = nullptr;
  if (batch == nullptr || batch->capacity < n)
    {
      g_free (batch);
      /* One allocation for the record and its two arrays. */
      const guint capacity = MAX (n, 64u);
      batch = static_cast<WriteBatch *> (
          g_malloc (sizeof (WriteBatch) + capacity * (sizeof (GOutputVector) + sizeof (Outbox::Entry))));
      batch->capacity = capacity;
      batch->entries = reinterpret_cast<Outbox::Entry *> (batch + 1);
      batch->vectors = reinterpret_cast<GOutputVector *> (batch->entries + capacity);
    }
  batch->n_packets = n;
  batch->size = size;
  batch->cost = cost;
  batch->left = size;
  batch->first = 0;
  std::copy (queued, queued + n, batch->entries);
  /* The queue's alone until now: no write has seen them. */
  guint32 sequence_id = kux_udr_packet_take_sequence_ids (n);
  for (guint i = 0; i < n; i++)
    {
      Outbox::Entry &entry = batch->entries[i];
      kux_udr_packet_set_sequence_id ({ reinterpret_cast<std::byte *> (entry.data), entry.size }, sequence_id++);
      batch->vectors[i].buffer = entry.data;
      batch->vectors[i].size = entry.size;
    }
  outbox->packets_head += n;
  if (outbox->packets_head == packets.size ())
    {
      packets.clear ();
      outbox->packets_head = 0;
    }
  else if (outbox->packets_head >= 1024 && outbox->packets_head * 2 >= packets.size ())
    {
      packets.erase (packets.begin (), packets.begin () + static_cast<std::ptrdiff_t> (outbox->packets_head));
      outbox->packets_head = 0;
    }
  return batch;
}

/* A written batch: its packets go back at once, its storage is kept for
 * the next one (under the lock). */
void
recycle_batch_locked (Outbox *outbox, WriteBatch *batch)
{
  if (outbox->spare_batch == nullptr)
    outbox->spare_batch = batch;
  else
    g_free (batch);
}

enum class WriteResult { kDone, kWouldBlock, kFailed };

/* Under the lock: a writer that finds its outbox detached lets go of the
 * write side, and the detach waiting for it goes on. */
void
release_detached_locked (Outbox *outbox)
{
  if (!outbox->detached)
    return;
  outbox->writing = false;
  g_cond_broadcast (&outbox->released);
}

bool
can_poll (GOutputStream *output)
{
  return G_IS_POLLABLE_OUTPUT_STREAM (output) && g_pollable_output_stream_can_poll (G_POLLABLE_OUTPUT_STREAM (output));
}

/* Writes what the socket takes of @batch now (@blocking: all of it, for a
 * stream that cannot be polled; data loop only).  Called with in_write
 * set, so that the receiver's disposal closes the stream only once no
 * write is inside its call; *@written_any says whether the socket took a
 * byte. */
WriteResult
write_batch (Outbox *outbox, WriteBatch *batch, bool blocking, bool *written_any)
{
  GError *error = nullptr;
  gsize written = 0;
  WriteResult result;
  if (blocking)
    {
      result = g_output_stream_writev_all (outbox->output, batch->vectors + batch->first,
                                           batch->n_packets - batch->first, &written, outbox->cancellable, &error)
                   ? WriteResult::kDone
                   : WriteResult::kFailed;
    }
  else
    {
      /* A write that cannot block needs no cancellable inside it (GIO
       * would allocate to make it the thread's current one): a
       * cancellation before it is looked at here. */
      const GPollableReturn r = g_cancellable_set_error_if_cancelled (outbox->cancellable, &error)
                                    ? G_POLLABLE_RETURN_FAILED
                                    : g_pollable_output_stream_writev_nonblocking (
                                        G_POLLABLE_OUTPUT_STREAM (outbox->output), batch->vectors + batch->first,
                                        batch->n_packets - batch->first, &written, nullptr, &error);
      if (r == G_POLLABLE_RETURN_FAILED)
        result = WriteResult::kFailed;
      else if (r == G_POLLABLE_RETURN_OK && written >= batch->left)
        result = WriteResult::kDone;
      else
        {
          /* Part of it went: the vectors start where the socket stopped. */
          gsize skip = r == G_POLLABLE_RETURN_OK ? written : 0;
          batch->left -= skip;
          while (batch->first < batch->n_packets && skip >= batch->vectors[batch->first].size)
            skip -= batch->vectors[batch->first++].size;
          GOutputVector &vector = batch->vectors[batch->first];
          vector.buffer = static_cast<const guint8 *> (vector.buffer) + skip;
          vector.size -= skip;
          result = WriteResult::kWouldBlock;
        }
    }
  *written_any = written > 0 || result == WriteResult::kDone;

  if (error != nullptr)
    {
      /* The write side stays held: the writer has stopped for good, and
       * the failed write's bytes stay counted. */
      log_write_failure (error);
      g_error_free (error);
    }
  return result;
}

/* ---- The data loop's turn ------------------------------------------------- */

/* A data loop's wait on one receiver without the turn source: the rest of
 * a batch, or none. */
struct LoopTurn {
  Outbox *outbox; /* a reference */
  WriteBatch *rest;
  GSource *source;
};

/* The outbox's turn on its data loop, made once: readied for each
 * hand-over, and for a plain socket (Unix) also the wait for the socket,
 * its fd polled for G_IO_OUT only while a write waits (Outbox::socket_rest),
 * so that neither allocates.  The fd is the data loop's alone: GLib reads
 * what it is polled for there, without a lock, as the loop next polls, so
 * a change made while the turn runs needs no wake-up. */
struct TurnSource {
  GSource source;
  Outbox *outbox; /* a reference */
  GPollFD fd;
  bool has_fd; /* fd is the socket's and in the source */
};

void
loop_turn_free (gpointer data) noexcept
{
  auto *turn = static_cast<LoopTurn *> (data);
  write_batch_free (turn->rest);
  outbox_unref (turn->outbox);
  g_free (turn);
}

bool write_from (Outbox *outbox, WriteBatch *rest, Writer writer);

/* Data loop, while the turn runs: the turn's fd is polled for the socket
 * taking more, or not. */
void
poll_turn_fd (TurnSource *turn, bool poll)
{
  if (turn->has_fd)
    turn->fd.events = poll ? G_IO_OUT : 0;
}

gboolean
on_loop_turn (gpointer data) noexcept
{
  auto *turn = static_cast<LoopTurn *> (data);
  Outbox *outbox = turn->outbox;

  g_mutex_lock (&outbox->lock);
  const bool current = outbox->wait_source == turn->source;
  if (current)
    {
      outbox->wait_source = nullptr;
      outbox->write_waiting = false;
    }
  g_mutex_unlock (&outbox->lock);
  if (current)
    {
      g_source_unref (turn->source);
      WriteBatch *rest = turn->rest;
      turn->rest = nullptr;
      /* A rest left to the turn's fd is polled from the turn itself. */
      if (write_from (outbox, rest, Writer::kDataLoop))
        {
          g_mutex_lock (&outbox->lock);
          if (outbox->turn_source != nullptr)
            g_source_set_ready_time (outbox->turn_source, 0);
          g_mutex_unlock (&outbox->lock);
        }
    }
  return G_SOURCE_REMOVE;
}

gboolean
on_socket_writable (GObject *, gpointer data) noexcept
{
  return on_loop_turn (data);
}

/* The outbox's turn on its data loop: a hand-over, or the socket taking
 * more for the write that waits. */
gboolean
on_turn_ready (GSource *source, GSourceFunc, gpointer) noexcept
{
  auto *turn = reinterpret_cast<TurnSource *> (source);
  Outbox *outbox = turn->outbox;
  g_source_set_ready_time (source, -1);
  constexpr auto kWritable = static_cast<GIOCondition> (G_IO_OUT | G_IO_ERR | G_IO_HUP | G_IO_NVAL);
  const auto revents = static_cast<GIOCondition> (turn->has_fd ? turn->fd.revents : 0);
  if (turn->has_fd && turn->fd.events == 0 && (revents & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0)
    {
      /* poll() reports a hang-up or an error whatever was asked, so the fd
       * would wake the loop on every turn from now on: it leaves, and
       * later waits make a source each (the next write fails and says
       * so).  Under the lock: a close or a detach destroys the source, on
       * its own thread, only once it has taken it from the outbox. */
      g_mutex_lock (&outbox->lock);
      if (outbox->turn_source == source)
        g_source_remove_poll (source, &turn->fd);
      turn->has_fd = false;
      outbox->turn_has_fd = false;
      g_mutex_unlock (&outbox->lock);
    }
  g_mutex_lock (&outbox->lock);
  WriteBatch *rest = outbox->socket_rest;
  bool due = false;
  if (rest != nullptr)
    {
      if (turn->has_fd && (revents & kWritable) == 0)
        {
          /* Handed here by a writer on another thread: the wait starts. */
          g_mutex_unlock (&outbox->lock);
          poll_turn_fd (turn, true);
          return G_SOURCE_CONTINUE;
        }
      outbox->socket_rest = nullptr;
      outbox->write_waiting = false;
      due = true;
    }
  else
    {
      due = outbox->turn_pending;
      outbox->turn_pending = false;
    }
  g_mutex_unlock (&outbox->lock);
  /* The fd is polled only while a write waits for it. */
  const bool waits = due && write_from (outbox, rest, Writer::kDataLoop);
  poll_turn_fd (turn, waits);
  return G_SOURCE_CONTINUE;
}

void
on_turn_finalize (GSource *source) noexcept
{
  outbox_unref (reinterpret_cast<TurnSource *> (source)->outbox);
}

/* Whether the socket reported what the fd is polled for, or a hang-up or
 * an error (reported whatever is asked). */
gboolean
on_turn_check (GSource *source) noexcept
{
  auto *turn = reinterpret_cast<TurnSource *> (source);
  return turn->has_fd && turn->fd.revents != 0;
}

GSourceFuncs turn_source_funcs = { nullptr, on_turn_check, on_turn_ready, on_turn_finalize, nullptr, nullptr };

/* Under the lock: the turn source, made the first time; NULL once the
 * outbox is closed or detached. */
GSource *
turn_source_locked (Outbox *outbox)
{
  if (outbox->turn_source != nullptr || outbox->closed || outbox->detached)
    return outbox->turn_source;
  GSource *source = g_source_new (&turn_source_funcs, sizeof (TurnSource));
  auto *turn = reinterpret_cast<TurnSource *> (source);
  turn->outbox = outbox_ref (outbox);
#ifdef G_OS_UNIX
  /* Over TLS the stream is not the socket's: its waits make a source each. */
  if (G_IS_FILE_DESCRIPTOR_BASED (outbox->output) && can_poll (outbox->output))
    {
      turn->fd = { g_file_descriptor_based_get_fd (G_FILE_DESCRIPTOR_BASED (outbox->output)), 0, 0 };
      turn->has_fd = true;
      g_source_add_poll (source, &turn->fd);
      outbox->turn_has_fd = true;
    }
#endif
  g_source_set_name (source, "kux receiver writer");
  /* GLib takes a source's fds out of the poll while it dispatches, unless
   * it may recurse, and puts them back with a new record each time; the
   * turn never runs the loop inside its dispatch. */
  g_source_set_can_recurse (source, TRUE);
  g_source_attach (source, data_loop_context (outbox->loop_index));
  outbox->turn_source = source;
  return source;
}

/* Hands the write side to the data loop: it goes on with @rest (adopted,
 * may be NULL) once the socket takes more (@wait_for_socket) or at its
 * next turn.  @writer: who hands it over.  Whether @rest now waits on the
 * turn source's fd, which the data loop, when it is the @writer, is to
 * poll (on_turn_ready does, after its write). */
bool
continue_on_loop (Outbox *outbox, WriteBatch *rest, bool wait_for_socket, Writer writer)
{
  /* The next turn, or the socket's wait on its fd: the outbox's own
   * source. */
  if (rest == nullptr || wait_for_socket)
    {
      g_mutex_lock (&outbox->lock);
      GSource *source = turn_source_locked (outbox);
      if (source == nullptr)
        {
          release_detached_locked (outbox);
          g_mutex_unlock (&outbox->lock);
          write_batch_free (rest);
          return false;
        }
      if (rest == nullptr)
        {
          outbox->turn_pending = true;
          g_source_set_ready_time (source, 0);
          g_mutex_unlock (&outbox->lock);
          return false;
        }
      if (outbox->turn_has_fd)
        {
          outbox->socket_rest = rest;
          outbox->write_waiting = true;
          /* Waiting for the socket: the queue may grow up to the bounds. */
          end_pacing_locked (outbox);
          /* Only the data loop polls the fd: another thread wakes it. */
          if (writer != Writer::kDataLoop)
            g_source_set_ready_time (source, 0);
          g_mutex_unlock (&outbox->lock);
          return writer == Writer::kDataLoop;
        }
      g_mutex_unlock (&outbox->lock);
    }

  auto *turn = g_new0 (LoopTurn, 1);
  turn->outbox = outbox_ref (outbox);
  turn->rest = rest;
  GSource *source;
  if (wait_for_socket && can_poll (outbox->output))
    {
      source = g_pollable_output_stream_create_source (G_POLLABLE_OUTPUT_STREAM (outbox->output), nullptr);
      g_source_set_callback (source, G_SOURCE_FUNC (on_socket_writable), turn, loop_turn_free);
    }
  else
    {
      source = g_idle_source_new ();
      g_source_set_priority (source, G_PRIORITY_DEFAULT);
      g_source_set_callback (source, on_loop_turn, turn, loop_turn_free);
    }
  turn->source = source;
  g_source_set_name (source, "kux receiver writer");

  g_mutex_lock (&outbox->lock);
  if (outbox->closed || outbox->detached)
    {
      release_detached_locked (outbox);
      g_mutex_unlock (&outbox->lock);
      g_source_unref (source); /* frees the turn */
      return false;
    }
  /* The outbox keeps the reference it is made with; on_loop_turn or the
   * close drops it. */
  outbox->wait_source = source;
  outbox->write_waiting = rest != nullptr;
  /* Waiting for the socket: the queue may grow up to the bounds. */
  if (outbox->write_waiting)
    end_pacing_locked (outbox);
  g_source_attach (source, data_loop_context (outbox->loop_index));
  g_mutex_unlock (&outbox->lock);
  return false;
}

/* The writer, with the write side held: @rest first (adopted, may be
 * NULL), then batch after batch until the queue is empty.  One round of
 * the lock per batch: what the last write gave back is counted, and the
 * next batch taken, together.  Whether the rest of a write was left to
 * wait on the turn source's fd by the data loop (continue_on_loop()). */
bool
write_from (Outbox *outbox, WriteBatch *rest, Writer writer)
{
  const bool pollable = can_poll (outbox->output);
  guint batches = 0;
  /* A write gave memory back: the receivers held by the budget are looked
   * at once the lock is let go. */
  bool released = false;
  g_mutex_lock (&outbox->lock);
  for (;;)
    {
      if (outbox->closed || outbox->detached)
        {
          release_detached_locked (outbox);
          g_mutex_unlock (&outbox->lock);
          write_batch_free (rest);
          break;
        }
      WriteBatch *batch = rest;
      rest = nullptr;
      if (batch == nullptr)
        {
          if (outbox->packets_head == outbox->packets.size ())
            {
              outbox->writing = false;
              g_mutex_unlock (&outbox->lock);
              break;
            }
          /* A thread that must not wait writes one batch; the data loop
           * lets its other receivers go first now and then. */
          const bool yield = writer == Writer::kDataLoop ? batches >= kBatchesPerTurn : batches >= 1;
          if (yield || (!pollable && writer != Writer::kDataLoop))
            {
              g_mutex_unlock (&outbox->lock);
              continue_on_loop (outbox, nullptr, false, writer);
              break;
            }
          batch = take_batch_locked (outbox);
        }
      outbox->in_write = true;
      g_mutex_unlock (&outbox->lock);

      bool written_any = false;
      const WriteResult result = write_batch (outbox, batch, !pollable, &written_any);
      if (result == WriteResult::kDone)
        {
          release_entries (batch->entries, batch->n_packets);
          batch->n_packets = 0;
        }

      g_mutex_lock (&outbox->lock);
      outbox->in_write = false;
      if (written_any)
        outbox->progress_us = g_get_monotonic_time ();
      if (outbox->closed || outbox->detached)
        g_cond_broadcast (&outbox->released);
      if (result == WriteResult::kWouldBlock)
        {
          g_mutex_unlock (&outbox->lock);
          if (released)
            after_written (outbox, false);
          return continue_on_loop (outbox, batch, true, writer);
        }
      if (result == WriteResult::kFailed)
        {
          outbox->stopped = true;
          g_mutex_unlock (&outbox->lock);
          write_batch_free (batch);
          break;
        }
      const gsize cost = batch->cost;
      recycle_batch_locked (outbox, batch);
      batches++;
      bool unlisted = false;
      released |= written_locked (outbox, cost, &unlisted);
      if (unlisted || (released && budget_holds_any ()))
        {
          g_mutex_unlock (&outbox->lock);
          after_written (outbox, unlisted);
          released = false;
          g_mutex_lock (&outbox->lock);
        }
    }
  if (released)
    after_written (outbox, false);
  return false;
}

}  // namespace

/* A write cancelled by the receiver's own disposal is the normal end. */
void
log_write_failure (const GError *error)
{
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    KUX_LOG_DEBUG ("There was a problem writing shared device data to receiver: %s", error->message);
  else
    KUX_LOG_WARNING ("There was a problem writing shared device data to receiver: %s", error->message);
}

Outbox *
outbox_ref (Outbox *outbox)
{
  outbox->ref.fetch_add (1, std::memory_order_relaxed);
  return outbox;
}

void
outbox_unref (gpointer data)
{
  auto *outbox = static_cast<Outbox *> (data);
  /* The last reference sees every write the others made before theirs went. */
  if (outbox->ref.fetch_sub (1, std::memory_order_acq_rel) != 1)
    return;
  release_entries (outbox->packets.data () + outbox->packets_head, outbox->packets.size () - outbox->packets_head);
  g_free (outbox->spare_batch);
  write_batch_free (outbox->socket_rest);
  g_clear_object (&outbox->output);
  g_clear_object (&outbox->cancellable);
  if (outbox->failure_source != nullptr)
    g_source_unref (outbox->failure_source);
  if (outbox->resume_source != nullptr)
    g_source_unref (outbox->resume_source);
  g_cond_clear (&outbox->released);
  g_mutex_clear (&outbox->lock);
  delete outbox;
}

namespace {

/* Main loop: the reading held by the bounds goes on. */
gboolean
on_resume_ready (GSource *source, GSourceFunc, gpointer) noexcept
{
  Outbox *outbox = reinterpret_cast<Outbox **> (source + 1)[0];
  g_source_set_ready_time (source, -1);
  if (outbox->receiver != nullptr)
    resume_reading (outbox->receiver);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs resume_source_funcs = { nullptr, nullptr, on_resume_ready, nullptr, nullptr, nullptr };

}  // namespace

Outbox *
ensure_outbox (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  if (priv->outbox != nullptr || priv->cancellable == nullptr || priv->connection == nullptr)
    return priv->outbox;

  auto *outbox = new Outbox ();
  g_mutex_init (&outbox->lock);
  g_cond_init (&outbox->released);
  /* Over TLS, in full records (kux-tls-output-stream.h). */
  GOutputStream *output = g_io_stream_get_output_stream (priv->connection);
  outbox->output = G_IS_TLS_CONNECTION (priv->connection) ? kux_tls_output_stream_new (output)
                                                          : G_OUTPUT_STREAM (g_object_ref (output));
  outbox->cancellable = G_CANCELLABLE (g_object_ref (priv->cancellable));
  outbox->loop_index = next_loop_index.fetch_add (1);
  outbox->receiver = self;
  GSource *source = g_source_new (&resume_source_funcs, sizeof (GSource) + sizeof (Outbox *));
  reinterpret_cast<Outbox **> (source + 1)[0] = outbox;
  g_source_set_name (source, "kux receiver reading resumes");
  g_source_attach (source, g_main_context_get_thread_default ());
  outbox->resume_source = source;
  priv->outbox = outbox;
  start_stall_watch (self);
  return outbox;
}

bool
hold_reading (Outbox *outbox)
{
  g_mutex_lock (&outbox->lock);
  const bool hold = !outbox->closed && (outbox->held || outbox->budget_held);
  if (hold)
    outbox->read_held = true;
  g_mutex_unlock (&outbox->lock);
  return hold;
}

bool
outbox_is_stalled (Outbox *outbox, gint64 timeout_us)
{
  g_mutex_lock (&outbox->lock);
  const bool stalled = !outbox->closed && outbox->queued.load () > 0
                       && g_get_monotonic_time () - outbox->progress_us >= timeout_us;
  g_mutex_unlock (&outbox->lock);
  return stalled;
}

gsize
packet_cost (gsize size, gsize allocation)
{
  /* The heap block (its header, rounded up to the allocator's 16 bytes),
   * the GBytes record with its allocator's share, and the queue slot with
   * the room a growing vector keeps. */
  constexpr gsize kRecordCost = 64 + 2 * sizeof (Outbox::Entry);
  const gsize block = allocation > 0 ? allocation : size;
  return ((block + 8 + 15) & ~static_cast<gsize> (15)) + kRecordCost;
}

gsize
block_cost (gsize size)
{
  /* Its room in the chunk (blocks start 16-aligned) and the queue slot
   * with the room a growing vector keeps. */
  return ((size + 15) & ~static_cast<gsize> (15)) + 2 * sizeof (Outbox::Entry);
}

namespace {

/* Under the lock: drops what is queued of @device_id and not yet taken by
 * a write; the memory it gave back. */
gsize
drop_device_packets_locked (Outbox *outbox, gint device_id, std::vector<Outbox::Entry> *dropped)
{
  std::vector<Outbox::Entry> &packets = outbox->packets;
  gsize cost = 0;
  auto first = packets.begin () + static_cast<std::ptrdiff_t> (outbox->packets_head);
  auto kept = std::remove_if (first, packets.end (), [&] (const Outbox::Entry &entry) {
    if (!entry.has_device_id || entry.device_id != device_id)
      return false;
    cost += entry.cost;
    dropped->push_back (entry);
    return true;
  });
  packets.erase (kept, packets.end ());
  return cost;
}

/* Under the lock: whether nothing more of @of_device may be queued. */
bool
is_removed_locked (Outbox *outbox, KuxSharedDevice *of_device, gint device_id)
{
  return std::find (outbox->removed_ids.begin (), outbox->removed_ids.end (), device_id) != outbox->removed_ids.end ()
         || kux_shared_device_is_closing (of_device);
}

}  // namespace

Outbox::Entry
entry_of_packet (GBytes *packet)
{
  gsize size = 0;
  auto *data = static_cast<guint8 *> (const_cast<gpointer> (g_bytes_get_data (packet, &size)));
  Outbox::Entry entry{ data, static_cast<guint32> (size), 0, packet_cost (size), packet, nullptr, false };
  if (size >= KUX_UDR_HEADER_SIZE + KUX_UDR_ID_PAYLOAD_SIZE)
    {
      entry.has_device_id = true;
      entry.device_id = kux_udr_read_i32 ({ reinterpret_cast<const std::byte *> (data), size },
                                          KUX_UDR_HEADER_SIZE + KUX_UDR_DEVICE_ID_OFFSET);
    }
  return entry;
}

Queued
enqueue (Outbox *outbox, GBytes *packet, KuxSharedDevice *of_device, bool removal)
{
  const gint device_id = of_device != nullptr ? kux_shared_device_get_id (of_device) : 0;
  const Outbox::Entry entry = entry_of_packet (packet);
  std::vector<Outbox::Entry> dropped;
  gsize dropped_cost = 0;

  g_mutex_lock (&outbox->lock);
  const bool removed = of_device != nullptr && !removal && is_removed_locked (outbox, of_device, device_id);
  if (outbox->closed || outbox->detached || removed)
    {
      g_mutex_unlock (&outbox->lock);
      g_bytes_unref (packet);
      return Queued::kDropped;
    }
  if (removal)
    {
      /* Nothing of the device may follow its removal, and nothing of it is
       * worth sending any more: its removal goes out next, before the data
       * of other devices already queued (their order among themselves is
       * kept). */
      outbox->removed_ids.push_back (device_id);
      dropped_cost = drop_device_packets_locked (outbox, device_id, &dropped);
      outbox->packets.insert (outbox->packets.begin () + static_cast<std::ptrdiff_t> (outbox->packets_head), entry);
    }
  else
    outbox->packets.push_back (entry);
  count_queued_locked (outbox, entry.cost);
  const bool write_now = !outbox->writing;
  outbox->writing = true;
  g_mutex_unlock (&outbox->lock);
  release_entries (dropped.data (), dropped.size ());
  if (dropped_cost > 0)
    outbox_written (outbox, dropped_cost);
  return write_now ? Queued::kWriteNow : Queued::kQueued;
}

bool
enqueue_blocks (Outbox *outbox, KuxSharedDevice *of_device, std::vector<Outbox::Entry> &blocks, gsize cost,
                gsize counted_ahead, bool more, bool *closed)
{
  const gint device_id = kux_shared_device_get_id (of_device);
  g_mutex_lock (&outbox->lock);
  if (closed != nullptr)
    *closed = outbox->closed;
  if (outbox->closed || outbox->detached || is_removed_locked (outbox, of_device, device_id))
    {
      uncount_gathering_locked (outbox, counted_ahead);
      g_mutex_unlock (&outbox->lock);
      release_entries (blocks.data (), blocks.size ());
      blocks.clear ();
      outbox_written (outbox, 0);
      return false;
    }
  outbox->packets.insert (outbox->packets.end (), blocks.begin (), blocks.end ());
  count_queued_locked (outbox, cost, counted_ahead);
  const bool write_now = !outbox->writing;
  outbox->writing = true;
  g_mutex_unlock (&outbox->lock);
  blocks.clear ();
  if (write_now)
    {
      if (more)
        continue_on_loop (outbox, nullptr, false, Writer::kPump);
      else
        write_from (outbox, nullptr, Writer::kPump);
    }
  return true;
}

void
write_queued (Outbox *outbox, Writer writer)
{
  write_from (outbox, nullptr, writer);
}

void
queue_packet (KuxReceiver *self, GBytes *packet, KuxSharedDevice *removal_of)
{
  Outbox *outbox = ensure_outbox (self);
  /* Disposed: nothing is written any more. */
  if (outbox == nullptr)
    {
      g_bytes_unref (packet);
      return;
    }
  if (enqueue (outbox, packet, removal_of, removal_of != nullptr) == Queued::kWriteNow)
    write_queued (outbox, Writer::kMainLoop);
}

void
forget_removal (Outbox *outbox, gint device_id)
{
  g_mutex_lock (&outbox->lock);
  std::erase (outbox->removed_ids, device_id);
  g_mutex_unlock (&outbox->lock);
}

GSource *
stop_writer_locked (Outbox *outbox, bool *write_waiting, WriteBatch **socket_rest, bool *turn_held)
{
  while (outbox->in_write)
    g_cond_wait (&outbox->released, &outbox->lock);
  if (turn_held != nullptr)
    *turn_held = outbox->turn_pending;
  outbox->turn_pending = false;
  GSource *source = outbox->wait_source;
  *write_waiting = outbox->write_waiting;
  *socket_rest = outbox->socket_rest;
  outbox->wait_source = nullptr;
  outbox->write_waiting = false;
  outbox->socket_rest = nullptr;
  return source;
}

}  // namespace kux::receiver
