/* The receiver's write queue: packets built and not yet written, written
 * in batches with one write in flight.  The bytes it holds count toward the
 * bounds that hold the driver pumps (kux-receiver-pump.cpp). */
#include "receiver/kux-receiver-internal.h"

#include "service/zeq-gcommon.h"

namespace kux::receiver {

namespace {

/* The packets of one write: the oldest queued ones, taken together so that
 * small packets share one system call (up to the system's vector count and
 * 256 KiB).  Still one write in flight, in queue order. */
constexpr guint kWriteBatchPackets = 1024;
constexpr gsize kWriteBatchBytes = 256 * 1024;
/* A write this large is tried on a worker thread: the copies into the
 * sockets of many receivers then run on several cores instead of all on the
 * main loop.  The attempt never waits for the socket, so it holds a worker
 * only for the copy. */
constexpr gsize kWorkerWriteSize = 64 * 1024;

typedef struct {
  KuxReceiver *receiver; /* not a reference: untouched when cancelled */
  guint n_packets;
  gsize size;
  gsize written_at_once; /* by the attempt without waiting, before the asynchronous rest */
  guint n_packets_total; /* n_packets may shrink to the rest; this many are released */
  GBytes **packets;
  GOutputVector *vectors;
} WriteData;

}  // namespace

gboolean
append_packet (KuxReceiver *self, GBytes *packet)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);

  /* Disposed: nothing is written any more. */
  if (priv->write_queue == nullptr)
    {
      g_bytes_unref (packet);
      return FALSE;
    }

  outbox_queued (ensure_outbox (self), g_bytes_get_size (packet));
  g_queue_push_tail (priv->write_queue, packet);
  return TRUE;
}

void
queue_packet (KuxReceiver *self, GBytes *packet)
{
  if (append_packet (self, packet))
    write_to_receiver (self, TRUE);
}

/* A write cancelled by the receiver's own disposal is the normal end. */
static void
log_write_failure (const GError *error)
{
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    KUX_LOG_DEBUG ("There was a problem writing shared device data to receiver: %s", error->message);
  else
    KUX_LOG_WARNING ("There was a problem writing shared device data to receiver: %s", error->message);
}

static void
write_data_free (WriteData *data)
{
  for (guint i = 0; i < data->n_packets_total; ++i)
    g_bytes_unref (data->packets[i]);
  g_free (data);
}

static void
on_write_shared_device_data_to_receiver_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  WriteData *data = static_cast<WriteData *> (user_data);
  GError *error = nullptr;
  gsize bytes_written = 0;

  /* On failure `writing` stays set: the writer has stopped for good. */
  if (!g_output_stream_writev_all_finish (G_OUTPUT_STREAM (source), result, &bytes_written, &error))
    {
      log_write_failure (error);
      write_data_free (data);
      g_error_free (error);
      return;
    }

  const gsize size = data->size;
  const bool complete = bytes_written >= size - data->written_at_once;
  KuxReceiver *self = data->receiver;
  write_data_free (data);
  if (!complete)
    return;

  outbox_written (kux_receiver_get_private (self)->outbox, size);
  write_to_receiver (self, FALSE);
}

static gboolean
can_write_at_once (GOutputStream *output)
{
  return G_IS_POLLABLE_OUTPUT_STREAM (output) && g_pollable_output_stream_can_poll (G_POLLABLE_OUTPUT_STREAM (output));
}

/* Writes what it can of @data without waiting (any thread).  Returns TRUE
 * when every byte went, or the write failed (*@error set), and FALSE when
 * the rest must wait for the socket; @data's vectors then describe the
 * rest. */
static gboolean
write_at_once (GOutputStream *output, GCancellable *cancellable, WriteData *data, GError **error)
{
  gsize written = 0;
  const GPollableReturn result = g_pollable_output_stream_writev_nonblocking (
      G_POLLABLE_OUTPUT_STREAM (output), data->vectors, data->n_packets, &written, cancellable, error);
  if (result == G_POLLABLE_RETURN_FAILED)
    return TRUE;
  if (result == G_POLLABLE_RETURN_OK && written >= data->size)
    return TRUE;

  /* Part of it went: the vectors start where the socket stopped. */
  data->written_at_once = result == G_POLLABLE_RETURN_OK ? written : 0;
  gsize skip = data->written_at_once;
  guint first = 0;
  while (first < data->n_packets && skip >= data->vectors[first].size)
    skip -= data->vectors[first++].size;
  data->vectors += first;
  data->n_packets -= first;
  data->vectors[0].buffer = static_cast<const guint8 *> (data->vectors[0].buffer) + skip;
  data->vectors[0].size -= skip;
  return FALSE;
}

/* The rest of @data once the socket takes it, on the main loop. */
static void
write_rest (KuxReceiver *self, WriteData *data)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  g_output_stream_writev_all_async (g_io_stream_get_output_stream (priv->connection), data->vectors, data->n_packets,
                                    G_PRIORITY_DEFAULT, priv->cancellable,
                                    on_write_shared_device_data_to_receiver_ready, data);
}

/* A write tried on a worker: the stream (a reference), the record, and how
 * the attempt went. */
struct WorkerWrite {
  GOutputStream *output;
  WriteData *data;
  gboolean done;
  GError *error;
};

static void
worker_write_free (gpointer pointer)
{
  auto *write = static_cast<WorkerWrite *> (pointer);
  if (write->data != nullptr)
    write_data_free (write->data);
  g_clear_error (&write->error);
  g_object_unref (write->output);
  g_free (write);
}

static void
write_in_thread (GTask *task, gpointer, gpointer task_data, GCancellable *cancellable) noexcept
{
  auto *write = static_cast<WorkerWrite *> (task_data);
  write->done = write_at_once (write->output, cancellable, write->data, &write->error);
  g_task_return_boolean (task, TRUE);
}

static void
on_write_in_thread_ready (GObject *, GAsyncResult *result, gpointer user_data) noexcept
{
  GTask *task = G_TASK (result);
  auto *write = static_cast<WorkerWrite *> (g_task_get_task_data (task));
  GError *error = nullptr;

  if (!g_task_propagate_boolean (task, &error))
    {
      /* Cancelled: the receiver may be gone. */
      log_write_failure (error);
      g_error_free (error);
      return;
    }
  if (write->error != nullptr)
    {
      /* `writing` stays set: the writer has stopped for good. */
      log_write_failure (write->error);
      return;
    }

  KuxReceiver *self = KUX_RECEIVER (user_data);
  WriteData *data = write->data;
  if (!write->done)
    {
      write->data = nullptr;
      write_rest (self, data);
      return;
    }
  outbox_written (kux_receiver_get_private (self)->outbox, data->size);
  write_to_receiver (self, FALSE);
}

static void
write_on_worker (KuxReceiver *self, WriteData *data)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  auto *write = g_new0 (WorkerWrite, 1);
  write->output = G_OUTPUT_STREAM (g_object_ref (g_io_stream_get_output_stream (priv->connection)));
  write->data = data;
  GTask *task = g_task_new (nullptr, priv->cancellable, on_write_in_thread_ready, self);
  g_task_set_task_data (task, write, worker_write_free);
  g_task_run_in_thread (task, write_in_thread);
  g_object_unref (task);
}

void
write_to_receiver (KuxReceiver *self, gboolean start)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);

  if (start)
    {
      if (priv->writing)
        return;
      priv->writing = TRUE;
    }

  for (;;)
    {
      if (g_queue_is_empty (priv->write_queue))
        {
          priv->writing = FALSE;
          return;
        }

      /* How many of the oldest packets go: at least one, whatever its size. */
      guint n = 0;
      gsize size = 0;
      for (GList *l = priv->write_queue->head; l != nullptr && n < kWriteBatchPackets; l = l->next, n++)
        {
          const gsize packet_size = g_bytes_get_size (static_cast<GBytes *> (l->data));
          if (n > 0 && size + packet_size > kWriteBatchBytes)
            break;
          size += packet_size;
        }

      /* One allocation for the record and its two arrays. */
      auto *data = static_cast<WriteData *> (
          g_malloc (sizeof (WriteData) + n * (sizeof (GOutputVector) + sizeof (GBytes *))));
      data->receiver = self;
      data->n_packets = n;
      data->size = size;
      data->written_at_once = 0;
      data->vectors = reinterpret_cast<GOutputVector *> (data + 1);
      data->packets = reinterpret_cast<GBytes **> (data->vectors + n);
      for (guint i = 0; i < n; i++)
        {
          auto *packet = static_cast<GBytes *> (g_queue_pop_head (priv->write_queue));
          data->packets[i] = packet;
          data->vectors[i].buffer = g_bytes_get_data (packet, &data->vectors[i].size);
        }

      data->n_packets_total = n;
      GOutputStream *output = g_io_stream_get_output_stream (priv->connection);
      if (!can_write_at_once (output))
        {
          write_rest (self, data);
          return;
        }
      if (size >= kWorkerWriteSize)
        {
          write_on_worker (self, data);
          return;
        }

      /* Most writes go at once, without a task or another turn of the main
       * loop; only the rest of one the socket cannot take waits for it. */
      GError *error = nullptr;
      if (!write_at_once (output, priv->cancellable, data, &error))
        {
          write_rest (self, data);
          return;
        }
      write_data_free (data);
      if (error != nullptr)
        {
          /* `writing` stays set: the writer has stopped for good. */
          log_write_failure (error);
          g_error_free (error);
          return;
        }
      outbox_written (priv->outbox, size);
    }
}

}  // namespace kux::receiver
