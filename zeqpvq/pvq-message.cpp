/* Framed messages in memory: the header, the body's decoding, and the split
 * of a buffer into messages.  The stream reader uses these, and so do the
 * clients that read frames from blocking sockets themselves. */
#include "control/zeqpvq.h"

// The header must have four readable bytes, which cannot be checked here. body_size is set before
// the limit check, so it holds the size even when an oversized message is rejected.
gboolean
pvq_message_header_decode (const guint8 *header, guint32 *body_size, GError **error)
{
  g_return_val_if_fail (header != nullptr, FALSE);
  g_return_val_if_fail (body_size != nullptr, FALSE);

  // Little-endian whatever the host order: bytes 01 02 00 00 give 513. Casting before the shift
  // keeps the top byte out of the sign bit of an int.
  guint32 size = static_cast<guint32> (header[0]) | static_cast<guint32> (header[1]) << 8
                 | static_cast<guint32> (header[2]) << 16 | static_cast<guint32> (header[3]) << 24;
  *body_size = size;
  if (size > PVQ_MESSAGE_MAX_SIZE)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "The message is too large: %u bytes (at most %u)",
                   size, PVQ_MESSAGE_MAX_SIZE);
      return FALSE;
    }
  return TRUE;
}

GVariant *
pvq_message_body_decode (const char *type_string, GBytes *body, GError **error)
{
  g_return_val_if_fail (type_string != nullptr && g_variant_type_string_is_valid (type_string), nullptr);
  g_return_val_if_fail (body != nullptr, nullptr);

  // Sinking the floating reference lets the autoptr release the value on failure. FALSE marks the
  // data as untrusted, so the normal form check below really inspects it.
  g_autoptr (GVariant)
      value = g_variant_ref_sink (g_variant_new_from_bytes (G_VARIANT_TYPE (type_string), body, FALSE));
  if (!g_variant_is_normal_form (value))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                   "The message is not a valid value of type '%s' (%u bytes)", type_string,
                   static_cast<guint> (g_bytes_get_size (body)));
      return nullptr;
    }
#if G_BYTE_ORDER == G_BIG_ENDIAN
  return g_variant_byteswap (value);
#else
  // Stealing stops the autoptr from dropping the reference that passes to the caller.
  return static_cast<GVariant *> (g_steal_pointer (&value));
#endif
}

// PARTIAL_INPUT means more bytes are needed, while an oversized header fails with
// MESSAGE_TOO_LARGE. consumed is written only on success.
GBytes *
pvq_message_split (gconstpointer data, gsize size, gsize *consumed, GError **error)
{
  g_return_val_if_fail (data != nullptr || size == 0, nullptr);
  g_return_val_if_fail (consumed != nullptr, nullptr);

  guint32 body_size = 0;
  if (size < PVQ_MESSAGE_HEADER_SIZE)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                   "The buffer ends in a message header (%" G_GSIZE_FORMAT " of 4 bytes)", size);
      return nullptr;
    }
  if (!pvq_message_header_decode (static_cast<const guint8 *> (data), &body_size, error))
    return nullptr;
  // The header check above keeps this subtraction from wrapping. With a 4-byte header, size 10 and
  // body_size 8 leave 6 bytes, so the body is incomplete.
  if (size - PVQ_MESSAGE_HEADER_SIZE < body_size)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                   "The buffer ends in a message body (%" G_GSIZE_FORMAT " of %u bytes)",
                   size - PVQ_MESSAGE_HEADER_SIZE, body_size);
      return nullptr;
    }
  *consumed = PVQ_MESSAGE_HEADER_SIZE + body_size;
  // Copies the body, so the result does not depend on the caller's buffer.
  return g_bytes_new (static_cast<const guint8 *> (data) + PVQ_MESSAGE_HEADER_SIZE, body_size);
}
