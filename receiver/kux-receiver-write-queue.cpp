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
constexpr guint WRITE_BATCH_PACKETS = 1024;
constexpr gsize WRITE_BATCH_BYTES = 256 * 1024;

typedef struct {
  KuxReceiver *receiver;  /* not a reference: untouched when cancelled */
  guint n_packets;
  gsize size;
  gsize written_at_once;  /* by the attempt without waiting, before the asynchronous rest */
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

  outbox_queued (priv->outbox, g_bytes_get_size (packet));
  g_queue_push_tail (priv->write_queue, packet);
  return TRUE;
}

void
queue_packet (KuxReceiver *self, GBytes *packet)
{
  if (append_packet (self, packet))
    write_to_receiver (self, TRUE);
}

static void
write_data_free (WriteData *data)
{
  for (guint i = 0; i < data->n_packets; ++i)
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
      KUX_LOG_WARNING ("There was a problem writing shared device data to receiver: %s", error->message);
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

/* Writes what it can of @data at once.  Returns TRUE when every byte went
 * (or the write failed and the writer has stopped), FALSE when the rest
 * must wait for the socket; @data's vectors then describe the rest. */
static gboolean
write_at_once (KuxReceiverPrivate *priv, WriteData *data, gboolean *failed)
{
  GOutputStream *output = g_io_stream_get_output_stream (priv->connection);
  *failed = FALSE;
  if (!G_IS_POLLABLE_OUTPUT_STREAM (output) || !g_pollable_output_stream_can_poll (G_POLLABLE_OUTPUT_STREAM (output)))
    return FALSE;

  gsize written = 0;
  GError *error = nullptr;
  const GPollableReturn result = g_pollable_output_stream_writev_nonblocking (
      G_POLLABLE_OUTPUT_STREAM (output), data->vectors, data->n_packets, &written, priv->cancellable, &error);
  if (result == G_POLLABLE_RETURN_FAILED)
    {
      KUX_LOG_WARNING ("There was a problem writing shared device data to receiver: %s", error->message);
      g_error_free (error);
      *failed = TRUE;
      return TRUE;
    }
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
      for (GList *l = priv->write_queue->head; l != nullptr && n < WRITE_BATCH_PACKETS; l = l->next, n++)
        {
          const gsize packet_size = g_bytes_get_size (static_cast<GBytes *> (l->data));
          if (n > 0 && size + packet_size > WRITE_BATCH_BYTES)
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
      const guint n_packets = n;

      /* Most writes go at once, without a task or another turn of the main
       * loop; only the rest of one the socket cannot take waits for it. */
      gboolean failed = FALSE;
      if (write_at_once (priv, data, &failed))
        {
          data->n_packets = n_packets;
          write_data_free (data);
          /* On failure `writing` stays set: the writer has stopped for good. */
          if (failed)
            return;
          outbox_written (priv->outbox, size);
          continue;
        }

      g_output_stream_writev_all_async (g_io_stream_get_output_stream (priv->connection), data->vectors,
                                        data->n_packets, G_PRIORITY_DEFAULT, priv->cancellable,
                                        on_write_shared_device_data_to_receiver_ready, data);
      /* The packets are released with the record, all of them. */
      data->n_packets = n_packets;
      return;
    }
}

}  // namespace kux::receiver
