/* The receiver's write queue: packets built and not yet written, written
 * in batches with one write in flight, and the bound that holds the driver
 * pumps while the queue is long. */
#include "receiver/kux-receiver-internal.h"

#include "service/zeq-gcommon.h"

namespace kux::receiver {

namespace {

/* Bound of the write queue: the pumps hold above the high mark and resume
 * below the low one. */
constexpr guint64 QUEUE_HIGH_MARK = 8u * 1024u * 1024u;
constexpr guint64 QUEUE_LOW_MARK = QUEUE_HIGH_MARK / 2;

/* The packets of one write: the oldest queued ones, taken together so that
 * small packets share one system call.  Still one write in flight, in queue
 * order. */
constexpr guint WRITE_BATCH_PACKETS = 64;
constexpr gsize WRITE_BATCH_BYTES = 256 * 1024;

typedef struct {
  KuxReceiver *receiver;  /* not a reference: untouched when cancelled */
  guint n_packets;
  gsize size;
  GBytes *packets[WRITE_BATCH_PACKETS];
  GOutputVector vectors[WRITE_BATCH_PACKETS];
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

  priv->queued_bytes += g_bytes_get_size (packet);
  if (priv->queued_bytes > QUEUE_HIGH_MARK)
    priv->pumps_held = TRUE;

  g_queue_push_tail (priv->write_queue, packet);
  return TRUE;
}

void
queue_packet (KuxReceiver *self, GBytes *packet)
{
  if (append_packet (self, packet))
    write_to_receiver (self, TRUE);
}

static gboolean
is_attached (KuxReceiverPrivate *priv, KuxSharedDevice *shared_device)
{
  return g_list_find (priv->shared_devices, shared_device) != nullptr;
}

/* Restarts the pumps held by the queue bound, oldest first.  A device that
 * has left the receiver meanwhile stays stopped. */
static void
release_held_pumps (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  GList *held = g_list_reverse (priv->held_pumps);

  priv->held_pumps = nullptr;
  priv->pumps_held = FALSE;
  for (GList *l = held; l != nullptr; l = l->next)
    {
      KuxSharedDevice *shared_device = KUX_SHARED_DEVICE (l->data);
      if (is_attached (priv, shared_device))
        start_driver_read (self, shared_device);
    }
  g_list_free_full (held, g_object_unref);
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
  KuxReceiver *self = data->receiver;
  write_data_free (data);
  if (bytes_written < size)
    return;

  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  priv->queued_bytes -= size;
  if (priv->pumps_held && priv->queued_bytes < QUEUE_LOW_MARK)
    release_held_pumps (self);

  write_to_receiver (self, FALSE);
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

  if (g_queue_is_empty (priv->write_queue))
    {
      priv->writing = FALSE;
      return;
    }

  WriteData *data = g_new (WriteData, 1);
  data->receiver = self;
  data->n_packets = 0;
  data->size = 0;
  while (data->n_packets < WRITE_BATCH_PACKETS && !g_queue_is_empty (priv->write_queue))
    {
      GBytes *packet = static_cast<GBytes *> (g_queue_peek_head (priv->write_queue));
      const gsize size = g_bytes_get_size (packet);
      if (data->n_packets > 0 && data->size + size > WRITE_BATCH_BYTES)
        break;
      g_queue_pop_head (priv->write_queue);
      data->packets[data->n_packets] = packet;
      data->vectors[data->n_packets].buffer = g_bytes_get_data (packet, nullptr);
      data->vectors[data->n_packets].size = size;
      data->size += size;
      data->n_packets++;
    }

  g_output_stream_writev_all_async (g_io_stream_get_output_stream (priv->connection), data->vectors,
                                    data->n_packets, G_PRIORITY_DEFAULT, priv->cancellable,
                                    on_write_shared_device_data_to_receiver_ready, data);
}

}  // namespace kux::receiver
