/* Message reader: a filter stream that reads exactly one framed GVariant
 * from its base stream per call.  The size is checked before anything is
 * allocated for the body, and the body must be the normal form of the
 * requested type.  The body buffer grows as its bytes arrive, a step at a
 * time: a peer that announces a large message and sends nothing holds only
 * the first, small step. */
#include "control/zeqpvq.h"

#include <cstring>

struct _PvqBytesInputStream {
  GFilterInputStream parent_instance;
};

G_DEFINE_TYPE (PvqBytesInputStream, pvq_bytes_input_stream, G_TYPE_FILTER_INPUT_STREAM)

static void
pvq_bytes_input_stream_init (PvqBytesInputStream *)
{
}

namespace {

/* The body buffer grows by what has arrived so far, at least the first step
 * and at most the largest one. */
constexpr gsize kBodyFirstStep = 4 * 1024;
constexpr gsize kBodyLargestStep = 64 * 1024;

struct ReadData {
  gchar *type = nullptr;
  guint8 header[4] = {};
  gsize header_got = 0; /* bytes of the header read so far */
  guint32 size = 0;
  guint8 *body = nullptr;
  gsize capacity = 0; /* bytes allocated for the body */
  gsize got = 0;      /* bytes of the body read so far */
};

/* Makes room for the next part of the body and returns how much of it the
 * next read may fill: never past the end of the message, never more than one
 * step beyond the bytes already read. */
gsize
grow_body (guint8 **body, gsize *capacity, gsize got, gsize size)
{
  if (got == *capacity)
    {
      *capacity = got + MIN (CLAMP (got, kBodyFirstStep, kBodyLargestStep), size - got);
      *body = static_cast<guint8 *> (g_realloc (*body, *capacity));
    }
  return *capacity - got;
}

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
void read_body (GInputStream *base, GTask *task);
void on_header_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept;

/* Reads the rest of the header straight from the base stream (no read-all
 * task of its own: an idle connection waits here).  @task is lent. */
void
read_header (GInputStream *base, GTask *task)
{
  auto *read = static_cast<ReadData *> (g_task_get_task_data (task));
  g_input_stream_read_async (base, read->header + read->header_got, sizeof read->header - read->header_got,
                             g_task_get_priority (task), g_task_get_cancellable (task), on_header_ready, task);
}

void
on_header_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  g_autoptr (GTask) task = G_TASK (user_data);
  auto *read = static_cast<ReadData *> (g_task_get_task_data (task));
  GError *error = nullptr;

  const gssize n = g_input_stream_read_finish (G_INPUT_STREAM (source), result, &error);
  if (n < 0 || (n == 0 && !check_short_read (read->header_got, sizeof read->header, TRUE, &error)))
    {
      g_task_return_error (task, error);
      return;
    }
  read->header_got += static_cast<gsize> (n);
  if (read->header_got < sizeof read->header)
    {
      read_header (G_INPUT_STREAM (source), g_steal_pointer (&task));
      return;
    }
  if (!pvq_message_header_decode (read->header, &read->size, &error))
    {
      g_task_return_error (task, error);
      return;
    }
  read_body (G_INPUT_STREAM (source), g_steal_pointer (&task));
}

/* Reads the next part of the body, or decodes the body once it is complete.
 * Takes over @task. */
void
read_body (GInputStream *base, GTask *task)
{
  auto *read = static_cast<ReadData *> (g_task_get_task_data (task));
  if (read->got == read->size)
    {
      GError *error = nullptr;
      read->capacity = 0;
      GVariant *value = decode (read->type, g_steal_pointer (&read->body), read->size, &error);
      if (value == nullptr)
        g_task_return_error (task, error);
      else
        g_task_return_pointer (task, value, reinterpret_cast<GDestroyNotify> (g_variant_unref));
      g_object_unref (task);
      return;
    }
  const gsize count = grow_body (&read->body, &read->capacity, read->got, read->size);
  g_input_stream_read_async (base, read->body + read->got, count, g_task_get_priority (task),
                             g_task_get_cancellable (task), on_body_ready, task);
}

void
on_body_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  GTask *task = G_TASK (user_data);
  auto *read = static_cast<ReadData *> (g_task_get_task_data (task));
  GError *error = nullptr;

  const gssize n = g_input_stream_read_finish (G_INPUT_STREAM (source), result, &error);
  if (n < 0 || (n == 0 && !check_short_read (read->got, read->size, FALSE, &error)))
    {
      g_task_return_error (task, error);
      g_object_unref (task);
      return;
    }
  read->got += static_cast<gsize> (n);
  read_body (G_INPUT_STREAM (source), task);
}

}  // namespace

GInputStream *
pvq_bytes_input_stream_new (GInputStream *base_stream)
{
  g_return_val_if_fail (G_IS_INPUT_STREAM (base_stream), nullptr);
  return G_INPUT_STREAM (g_object_new (PVQ_TYPE_BYTES_INPUT_STREAM, "base-stream", base_stream, nullptr));
}

void
pvq_bytes_input_stream_read_variant_async (PvqBytesInputStream *stream, const char *type_string, int io_priority,
                                           GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (PVQ_IS_BYTES_INPUT_STREAM (stream));
  g_return_if_fail (type_string != nullptr && g_variant_type_string_is_valid (type_string));

  GTask *task = g_task_new (stream, cancellable, callback, user_data);
  g_task_set_source_tag (task, reinterpret_cast<gpointer> (pvq_bytes_input_stream_read_variant_async));
  g_task_set_priority (task, io_priority);
  auto *read = new ReadData ();
  read->type = g_strdup (type_string);
  g_task_set_task_data (task, read, read_data_free);

  read_header (g_filter_input_stream_get_base_stream (G_FILTER_INPUT_STREAM (stream)), task);
}

GVariant *
pvq_bytes_input_stream_read_variant_finish (PvqBytesInputStream *stream, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, stream), nullptr);
  return static_cast<GVariant *> (g_task_propagate_pointer (G_TASK (result), error));
}

GVariant *
pvq_bytes_input_stream_read_variant (PvqBytesInputStream *stream, const char *type_string, GCancellable *cancellable,
                                     GError **error)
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
  guint8 *body = nullptr;
  gsize capacity = 0;
  gsize body_got = 0;
  while (body_got < size)
    {
      const gsize count = grow_body (&body, &capacity, body_got, size);
      const gboolean read_ok = g_input_stream_read_all (base, body + body_got, count, &got, cancellable, error);
      body_got += got;
      if (!read_ok || (got < count && !check_short_read (body_got, size, FALSE, error)))
        {
          g_free (body);
          return nullptr;
        }
    }
  return decode (type_string, body, size, error);
}

static void
pvq_bytes_input_stream_class_init (PvqBytesInputStreamClass *)
{
}
