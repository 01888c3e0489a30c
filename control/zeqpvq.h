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
/* The length in front of every body. */
#define PVQ_MESSAGE_HEADER_SIZE 4u

#define PVQ_TYPE_BYTES_INPUT_STREAM (pvq_bytes_input_stream_get_type ())
G_DECLARE_FINAL_TYPE (PvqBytesInputStream, pvq_bytes_input_stream, PVQ, BYTES_INPUT_STREAM, GFilterInputStream)

GInputStream *pvq_bytes_input_stream_new (GInputStream *base_stream);
void pvq_bytes_input_stream_read_variant_async (PvqBytesInputStream *stream, const char *type_string, int io_priority,
                                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                                gpointer user_data);
GVariant *pvq_bytes_input_stream_read_variant_finish (PvqBytesInputStream *stream, GAsyncResult *result,
                                                      GError **error);
/* Blocking form, for clients and tools. */
GVariant *pvq_bytes_input_stream_read_variant (PvqBytesInputStream *stream, const char *type_string,
                                               GCancellable *cancellable, GError **error);

#define PVQ_TYPE_BYTES_OUTPUT_STREAM (pvq_bytes_output_stream_get_type ())
G_DECLARE_FINAL_TYPE (PvqBytesOutputStream, pvq_bytes_output_stream, PVQ, BYTES_OUTPUT_STREAM, GFilterOutputStream)

GOutputStream *pvq_bytes_output_stream_new (GOutputStream *base_stream);
void pvq_bytes_output_stream_put_variant_async (PvqBytesOutputStream *stream, GVariant *value, int io_priority,
                                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                                gpointer user_data);
gboolean pvq_bytes_output_stream_put_variant_finish (PvqBytesOutputStream *stream, GAsyncResult *result,
                                                     GError **error);
gboolean pvq_bytes_output_stream_put_variant (PvqBytesOutputStream *stream, GVariant *value, GCancellable *cancellable,
                                              GError **error);

/* Encodes one message (header and body) into a new buffer; NULL with an
 * error when the value is larger than PVQ_MESSAGE_MAX_SIZE. */
GBytes *pvq_message_encode (GVariant *value, GError **error);

/* Decoding framed messages that a caller read itself.  The body size that
 * the 4-byte @header announces, in @body_size; FALSE with
 * G_IO_ERROR_MESSAGE_TOO_LARGE when it is above PVQ_MESSAGE_MAX_SIZE. */
gboolean pvq_message_header_decode (const guint8 *header, guint32 *body_size, GError **error);
/* The value of @type_string that @body holds, as a new reference; NULL with
 * G_IO_ERROR_INVALID_DATA when @body is not its normal form. */
GVariant *pvq_message_body_decode (const char *type_string, GBytes *body, GError **error);
/* The body of the first whole message in @data, as new bytes; @consumed is
 * set to the bytes it takes (header and body).  NULL with
 * G_IO_ERROR_PARTIAL_INPUT when @data holds no whole message, or with the
 * header's error. */
GBytes *pvq_message_split (gconstpointer data, gsize size, gsize *consumed, GError **error);

/* "127.0.0.1:5475", "[::1]:5475", or "(unknown peer)" for a stream that is
 * not a socket connection.  Free with g_free(). */
char *pvq_io_stream_get_remote_address_string (GIOStream *stream);

G_END_DECLS
