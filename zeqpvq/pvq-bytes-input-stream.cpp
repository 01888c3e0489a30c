/* Message reader: a filter stream that reads exactly one framed GVariant
 * from its base stream per call.  The size is checked before anything is
 * allocated for the body, and the body must be the normal form of the
 * requested type. */
#include "control/zeqpvq.h"

#include <cstring>

struct _PvqBytesInputStream {
  GFilterInputStream parent_instance;
};

G_DEFINE_TYPE (PvqBytesInputStream, pvq_bytes_input_stream, G_TYPE_FILTER_INPUT_STREAM)

namespace {

struct ReadData {
  gchar *type = nullptr;
  guint8 header[4] = {};
  guint32 size = 0;
  guint8 *body = nullptr;
};

void
read_data_free (gpointer data) noexcept
{
  auto *read = static_cast<ReadData *> (data);
  g_free (read->type);
  g_free (read->body);
  delete read;
}

gboolean
check_short_read (gsize got, gsize wanted, gboolean header, GError **error)
{
  if (got == wanted)
    return TRUE;
  if (header && got == 0)
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "The peer closed the connection");
  else
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                 "The connection closed in the middle of a message (%" G_GSIZE_FORMAT " of %" G_GSIZE_FORMAT
                 " %s bytes)",
                 got, wanted, header ? "header" : "body");
  return FALSE;
}

/* Takes ownership of @body. */
GVariant *
decode (const char *type_string, guint8 *body, guint32 size, GError **error)
{
  g_autoptr (GBytes) bytes = g_bytes_new_take (body, size);
  return pvq_message_body_decode (type_string, bytes, error);
}

void on_body_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept;

void
on_header_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  g_autoptr (GTask) task = G_TASK (user_data);
  auto *read = static_cast<ReadData *> (g_task_get_task_data (task));
  GError *error = nullptr;
  gsize got = 0;

  if (!g_input_stream_read_all_finish (G_INPUT_STREAM (source), result, &got, &error)
      || !check_short_read (got, sizeof read->header, TRUE, &error))
    {
      g_task_return_error (task, error);
      return;
    }
  if (!pvq_message_header_decode (read->header, &read->size, &error))
    {
      g_task_return_error (task, error);
      return;
    }
  read->body = static_cast<guint8 *> (g_malloc (read->size > 0 ? read->size : 1));
  if (read->size == 0)
    {
      GVariant *value = decode (read->type, g_steal_pointer (&read->body), 0, &error);
      if (value == nullptr)
        g_task_return_error (task, error);
      else
        g_task_return_pointer (task, value, reinterpret_cast<GDestroyNotify> (g_variant_unref));
      return;
    }
  g_input_stream_read_all_async (G_INPUT_STREAM (source), read->body, read->size, g_task_get_priority (task),
                                 g_task_get_cancellable (task), on_body_ready, g_object_ref (task));
}

void
on_body_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  g_autoptr (GTask) task = G_TASK (user_data);
  auto *read = static_cast<ReadData *> (g_task_get_task_data (task));
  GError *error = nullptr;
  gsize got = 0;

  if (!g_input_stream_read_all_finish (G_INPUT_STREAM (source), result, &got, &error)
      || !check_short_read (got, read->size, FALSE, &error))
    {
      g_task_return_error (task, error);
      return;
    }
  GVariant *value = decode (read->type, g_steal_pointer (&read->body), read->size, &error);
  if (value == nullptr)
    g_task_return_error (task, error);
  else
    g_task_return_pointer (task, value, reinterpret_cast<GDestroyNotify> (g_variant_unref));
}

}  // namespace

static void
pvq_bytes_input_stream_init (PvqBytesInputStream *)
{
}

GInputStream *
pvq_bytes_input_stream_new (GInputStream *base_stream)
{
  g_return_val_if_fail (G_IS_INPUT_STREAM (base_stream), nullptr);
  return G_INPUT_STREAM (g_object_new (PVQ_TYPE_BYTES_INPUT_STREAM, "base-stream", base_stream, nullptr));
}

void
pvq_bytes_input_stream_read_variant_async (PvqBytesInputStream *stream, const char *type_string, int io_priority,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data)
{
  g_return_if_fail (PVQ_IS_BYTES_INPUT_STREAM (stream));
  g_return_if_fail (type_string != nullptr && g_variant_type_string_is_valid (type_string));

  GTask *task = g_task_new (stream, cancellable, callback, user_data);
  g_task_set_source_tag (task, reinterpret_cast<gpointer> (pvq_bytes_input_stream_read_variant_async));
  g_task_set_priority (task, io_priority);
  auto *read = new ReadData ();
  read->type = g_strdup (type_string);
  g_task_set_task_data (task, read, read_data_free);

  GInputStream *base = g_filter_input_stream_get_base_stream (G_FILTER_INPUT_STREAM (stream));
  g_input_stream_read_all_async (base, read->header, sizeof read->header, io_priority, cancellable,
                                 on_header_ready, task);
}

GVariant *
pvq_bytes_input_stream_read_variant_finish (PvqBytesInputStream *stream, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, stream), nullptr);
  return static_cast<GVariant *> (g_task_propagate_pointer (G_TASK (result), error));
}

GVariant *
pvq_bytes_input_stream_read_variant (PvqBytesInputStream *stream, const char *type_string,
                                     GCancellable *cancellable, GError **error)
{
  g_return_val_if_fail (PVQ_IS_BYTES_INPUT_STREAM (stream), nullptr);
  g_return_val_if_fail (type_string != nullptr && g_variant_type_string_is_valid (type_string), nullptr);

  GInputStream *base = g_filter_input_stream_get_base_stream (G_FILTER_INPUT_STREAM (stream));
  guint8 header[4];
  gsize got = 0;
  if (!g_input_stream_read_all (base, header, sizeof header, &got, cancellable, error)
      || !check_short_read (got, sizeof header, TRUE, error))
    return nullptr;
  guint32 size = 0;
  if (!pvq_message_header_decode (header, &size, error))
    return nullptr;
  auto *body = static_cast<guint8 *> (g_malloc (size > 0 ? size : 1));
  if (size > 0
      && (!g_input_stream_read_all (base, body, size, &got, cancellable, error)
          || !check_short_read (got, size, FALSE, error)))
    {
      g_free (body);
      return nullptr;
    }
  return decode (type_string, body, size, error);
}

static void
pvq_bytes_input_stream_class_init (PvqBytesInputStreamClass *)
{
}
