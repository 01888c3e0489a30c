/* The maker's variant stream library: one GVariant per message on a byte
 * stream.
 *
 * Wire format of one message: a 4-byte unsigned little-endian length N, then
 * N bytes, the value serialised by GVariant in little-endian normal form.
 * A reader takes exactly 4 + N bytes from its base stream and never more, so
 * the next message can be read by a new reader.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* The largest message body accepted or sent. */
#define PVQ_MESSAGE_MAX_SIZE (16u * 1024u * 1024u)

#define PVQ_TYPE_BYTES_INPUT_STREAM (pvq_bytes_input_stream_get_type ())
G_DECLARE_FINAL_TYPE (PvqBytesInputStream, pvq_bytes_input_stream, PVQ, BYTES_INPUT_STREAM, GFilterInputStream)

GInputStream *pvq_bytes_input_stream_new (GInputStream *base_stream);
void pvq_bytes_input_stream_read_variant_async (PvqBytesInputStream *stream, const char *type_string,
                                                int io_priority, GCancellable *cancellable,
                                                GAsyncReadyCallback callback, gpointer user_data);
GVariant *pvq_bytes_input_stream_read_variant_finish (PvqBytesInputStream *stream, GAsyncResult *result,
                                                      GError **error);
/* Blocking form, for clients and tools. */
GVariant *pvq_bytes_input_stream_read_variant (PvqBytesInputStream *stream, const char *type_string,
                                               GCancellable *cancellable, GError **error);

#define PVQ_TYPE_BYTES_OUTPUT_STREAM (pvq_bytes_output_stream_get_type ())
G_DECLARE_FINAL_TYPE (PvqBytesOutputStream, pvq_bytes_output_stream, PVQ, BYTES_OUTPUT_STREAM,
                      GFilterOutputStream)

GOutputStream *pvq_bytes_output_stream_new (GOutputStream *base_stream);
void pvq_bytes_output_stream_put_variant_async (PvqBytesOutputStream *stream, GVariant *value, int io_priority,
                                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                                gpointer user_data);
gboolean pvq_bytes_output_stream_put_variant_finish (PvqBytesOutputStream *stream, GAsyncResult *result,
                                                     GError **error);
gboolean pvq_bytes_output_stream_put_variant (PvqBytesOutputStream *stream, GVariant *value,
                                              GCancellable *cancellable, GError **error);

/* Encodes one message (header and body) into a new buffer; NULL with an
 * error when the value is larger than PVQ_MESSAGE_MAX_SIZE. */
GBytes *pvq_message_encode (GVariant *value, GError **error);

/* "127.0.0.1:5475", "[::1]:5475", or "(unknown peer)" for a stream that is
 * not a socket connection.  Free with g_free(). */
char *pvq_io_stream_get_remote_address_string (GIOStream *stream);

G_END_DECLS
