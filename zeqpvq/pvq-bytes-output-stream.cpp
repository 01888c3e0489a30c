/* Message writer: a filter stream that writes one framed GVariant per call.
 *
 * Header and body go out as one buffer.  Writers created over the same base
 * stream share a queue kept on that stream, so two messages never interleave
 * even when several writes are started before the first has finished.
 */
#include "control/zeqpvq.h"

#include <cstring>

struct _PvqBytesOutputStream {
  GFilterOutputStream parent_instance;
};

G_DEFINE_TYPE (PvqBytesOutputStream, pvq_bytes_output_stream, G_TYPE_FILTER_OUTPUT_STREAM)

static void
pvq_bytes_output_stream_init (PvqBytesOutputStream *)
{
}

namespace {

/* Lives on the base stream as qdata; every entry is a GTask whose task data is
 * the encoded message. */
struct WriteQueue {
  GQueue pending = G_QUEUE_INIT;
  gboolean busy = FALSE;
};

GQuark
write_queue_quark ()
{
  return g_quark_from_static_string ("pvq-write-queue");
}

void
write_queue_free (gpointer data) noexcept
{
  auto *queue = static_cast<WriteQueue *> (data);
  /* The queue holds a reference on each task, which itself holds the base
   * stream, so the queue is empty when the stream goes away. */
  g_queue_clear (&queue->pending);
  delete queue;
}

WriteQueue *
write_queue_for (GOutputStream *base)
{
  auto *queue = static_cast<WriteQueue *> (g_object_get_qdata (G_OBJECT (base), write_queue_quark ()));
  if (queue == nullptr)
    {
      queue = new WriteQueue ();
      g_object_set_qdata_full (G_OBJECT (base), write_queue_quark (), queue, write_queue_free);
    }
  return queue;
}

void start_next_write (GOutputStream *base);

void
on_message_written (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  g_autoptr (GTask) task = G_TASK (user_data);
  auto *base = G_OUTPUT_STREAM (source);
  auto *message = static_cast<GBytes *> (g_task_get_task_data (task));
  GError *error = nullptr;
  gsize written = 0;

  if (!g_output_stream_write_all_finish (base, result, &written, &error))
    g_task_return_error (task, error);
  else if (written != g_bytes_get_size (message))
    g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "The message was written only in part");
  else
    g_task_return_boolean (task, TRUE);

  WriteQueue *queue = write_queue_for (base);
  queue->busy = FALSE;
  start_next_write (base);
}

void
start_next_write (GOutputStream *base)
{
  WriteQueue *queue = write_queue_for (base);
  if (queue->busy)
    return;
  auto *task = static_cast<GTask *> (g_queue_pop_head (&queue->pending));
  if (task == nullptr)
    return;
  if (g_task_return_error_if_cancelled (task))
    {
      g_object_unref (task);
      start_next_write (base);
      return;
    }
  queue->busy = TRUE;
  auto *message = static_cast<GBytes *> (g_task_get_task_data (task));
  gsize size = 0;
  gconstpointer data = g_bytes_get_data (message, &size);
  g_output_stream_write_all_async (base, data, size, g_task_get_priority (task), g_task_get_cancellable (task),
                                   on_message_written, task);
}

}  // namespace

GOutputStream *
pvq_bytes_output_stream_new (GOutputStream *base_stream)
{
  g_return_val_if_fail (G_IS_OUTPUT_STREAM (base_stream), nullptr);
  return G_OUTPUT_STREAM (g_object_new (PVQ_TYPE_BYTES_OUTPUT_STREAM, "base-stream", base_stream, nullptr));
}

GBytes *
pvq_message_encode (GVariant *value, GError **error)
{
  g_return_val_if_fail (value != nullptr, nullptr);

  g_autoptr (GVariant) normal = g_variant_get_normal_form (value);
#if G_BYTE_ORDER == G_BIG_ENDIAN
  g_autoptr (GVariant) little = g_variant_byteswap (normal);
#else
  GVariant *little = normal;
#endif
  gsize size = g_variant_get_size (little);
  if (size > PVQ_MESSAGE_MAX_SIZE)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                   "The message is too large: %" G_GSIZE_FORMAT " bytes (at most %u)", size, PVQ_MESSAGE_MAX_SIZE);
      return nullptr;
    }
  auto *buffer = static_cast<guint8 *> (g_malloc (4 + size));
  buffer[0] = static_cast<guint8> (size);
  buffer[1] = static_cast<guint8> (size >> 8);
  buffer[2] = static_cast<guint8> (size >> 16);
  buffer[3] = static_cast<guint8> (size >> 24);
  /* g_variant_store() needs a buffer aligned for the type; the body sits
   * behind the 4-byte header, so copy the serialised data instead. */
  if (size > 0)
    memcpy (buffer + 4, g_variant_get_data (little), size);
  return g_bytes_new_take (buffer, 4 + size);
}

void
pvq_bytes_output_stream_put_variant_async (PvqBytesOutputStream *stream, GVariant *value, int io_priority,
                                           GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (PVQ_IS_BYTES_OUTPUT_STREAM (stream));
  g_return_if_fail (value != nullptr);

  g_autoptr (GTask) task = g_task_new (stream, cancellable, callback, user_data);
  g_task_set_source_tag (task, reinterpret_cast<gpointer> (pvq_bytes_output_stream_put_variant_async));
  g_task_set_priority (task, io_priority);

  GError *error = nullptr;
  GBytes *message = pvq_message_encode (value, &error);
  if (message == nullptr)
    {
      g_task_return_error (task, error);
      return;
    }
  g_task_set_task_data (task, message, reinterpret_cast<GDestroyNotify> (g_bytes_unref));

  GOutputStream *base = g_filter_output_stream_get_base_stream (G_FILTER_OUTPUT_STREAM (stream));
  g_queue_push_tail (&write_queue_for (base)->pending, g_steal_pointer (&task));
  start_next_write (base);
}

gboolean
pvq_bytes_output_stream_put_variant_finish (PvqBytesOutputStream *stream, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, stream), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}

gboolean
pvq_bytes_output_stream_put_variant (PvqBytesOutputStream *stream, GVariant *value, GCancellable *cancellable,
                                     GError **error)
{
  g_return_val_if_fail (PVQ_IS_BYTES_OUTPUT_STREAM (stream), FALSE);
  g_return_val_if_fail (value != nullptr, FALSE);

  g_autoptr (GBytes) message = pvq_message_encode (value, error);
  if (message == nullptr)
    return FALSE;
  GOutputStream *base = g_filter_output_stream_get_base_stream (G_FILTER_OUTPUT_STREAM (stream));
  gsize size = 0;
  gconstpointer data = g_bytes_get_data (message, &size);
  gsize written = 0;
  return g_output_stream_write_all (base, data, size, &written, cancellable, error);
}

static void
pvq_bytes_output_stream_class_init (PvqBytesOutputStreamClass *)
{
}
