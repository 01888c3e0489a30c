/* UDR packet building and the bounds-checked field access the reader uses. */
#include "receiver/kux-udr-packet.h"

#include "platform/kux-le-bytes.h"

#include <atomic>
#include <cstring>

namespace {

/* The number the next queued packet takes (any thread). */
std::atomic<guint32> next_sequence_id{ 0 };

/* One zero-filled block for header and payload, header (sequence number 0
 * until the packet is queued), type and device id filled in, handed to @fill
 * for the other payload fields; the GBytes adopts the block.  NULL for a
 * size a reader would refuse. */
template <typename Fill>
GBytes *
build_packet (guint32 type, gint32 device_id, gsize payload_size, Fill &&fill)
{
  // Checked before anything is allocated. The bound covers the whole payload, so a data packet
  // carries at most 16777216 - 16 = 16777200 bytes of data.
  if (!kux_udr_payload_size_is_valid (payload_size))
    return nullptr;
  const gsize size = KUX_UDR_HEADER_SIZE + payload_size;
  // Zero filling gives any field that the fill step leaves alone a defined value. The block must
  // come from GLib's allocator, because the GBytes releases it with g_free().
  auto *block = static_cast<std::byte *> (g_malloc0 (size));
  std::span<std::byte> packet (block, size);

  // The result can be ignored: the size check above is the same one that the frame writer makes.
  kux_udr_write_frame (packet, 0, type, device_id);
  // The fill step sees the payload alone, so it uses payload offsets, not packet offsets.
  fill (packet.subspan (KUX_UDR_HEADER_SIZE));
  return g_bytes_new_take (block, size);
}

}  // namespace

guint32
kux_udr_read_u32 (std::span<const std::byte> bytes, gsize offset)
{
  // The 0 given for a refused read looks the same as a stored 0, so callers cannot detect the
  // refusal from the result.
  auto value = kux::le::read_u32 (bytes, offset);
  g_return_val_if_fail (value.has_value (), 0);
  return *value;
}

gint32
kux_udr_read_i32 (std::span<const std::byte> bytes, gsize offset)
{
  // The bits are kept and only reinterpreted: 0xffffffff reads as -1. The builders cast the other
  // way when they write a device id.
  return static_cast<gint32> (kux_udr_read_u32 (bytes, offset));
}

void
kux_udr_write_u32 (std::span<std::byte> bytes, gsize offset, guint32 value)
{
  g_return_if_fail (kux::le::fits (bytes.size (), offset, 4));
  kux::le::write_u32 (bytes, offset, value);
}

std::span<const std::byte>
kux_udr_payload_get_data (std::span<const std::byte> payload)
{
  const guint32 data_length = kux_udr_read_u32 (payload, KUX_UDR_DATA_LENGTH_OFFSET);
  // A 20-byte payload with a data length of 4 yields its bytes 16 to 19; a length of 5 yields an
  // empty span. The span returned borrows the payload's memory and must not outlive it.
  g_return_val_if_fail (kux::le::fits (payload.size (), KUX_UDR_DATA_OFFSET, data_length), std::span<const std::byte> ());
  return payload.subspan (KUX_UDR_DATA_OFFSET, data_length);
}

const char *
kux_udr_payload_get_remote_name (std::span<const std::byte> payload)
{
  // This proves only that one byte of the name exists. The terminating NUL is what
  // kux_udr_payload_is_well_formed() looks for, so that check has to come first. The pointer
  // returned lies inside the payload.
  g_return_val_if_fail (payload.size () > KUX_UDR_REMOTE_NAME_OFFSET, nullptr);
  return reinterpret_cast<const char *> (payload.data () + KUX_UDR_REMOTE_NAME_OFFSET);
}

GBytes *
kux_udr_packet_new_data (gint32 device_id, std::span<const std::byte> data)
{
  // For 100 bytes of data the payload is 116 bytes and the packet 128, with the data starting at
  // packet offset 28.
  return build_packet (UDR_DATA_PACKET, device_id, kux_udr_data_payload_size (data.size ()),
                       [data] (std::span<std::byte> payload) {
                         kux_udr_write_u32 (payload, KUX_UDR_DATA_FLAG_OFFSET, KUX_UDR_DATA_FLAG);
                         // The cast loses nothing, since this runs only after the payload size has
                         // passed its 16 MiB bound.
                         kux_udr_write_u32 (payload, KUX_UDR_DATA_LENGTH_OFFSET, static_cast<guint32> (data.size ()));
                         // An empty span may have a null data pointer, which memcpy must not be
                         // given even for zero bytes.
                         if (!data.empty ())
                           std::memcpy (payload.data () + KUX_UDR_DATA_OFFSET, data.data (), data.size ());
                       });
}

GBytes *
kux_udr_packet_new_text (guint32 type, gint32 device_id, const char *text)
{
  /* The text goes with its NUL; without a text the packet ends after device_id. */
  const gsize text_size = text != nullptr ? std::strlen (text) + 1 : 0;
  // The text "ab" takes 3 bytes with its NUL, making a payload of 11 and a packet of 23. An empty
  // text still takes 1 byte, while a NULL one leaves the payload at 8.
  return build_packet (type, device_id, kux_udr_text_payload_size (text_size),
                       [text, text_size] (std::span<std::byte> payload) {
                         if (text_size > 0)
                           std::memcpy (payload.data () + KUX_UDR_TEXT_OFFSET, text, text_size);
                       });
}

GBytes *
kux_udr_packet_new_connect_established_answer (gint32 device_id, const char *session_id)
{
  /* A receiver without a session id answers with the empty text. */
  return kux_udr_packet_new_text (UDR_CONNECT_ESTABLISHED_ANSWER, device_id, session_id != nullptr ? session_id : "");
}

GBytes *
kux_udr_packet_new_connect_error_answer (gint32 device_id)
{
  return kux_udr_packet_new_text (UDR_CONNECT_ERROR_ANSWER, device_id, nullptr);
}

GBytes *
kux_udr_packet_new_device_added (gint32 device_id, const char *status_text)
{
  return kux_udr_packet_new_text (UDR_DEVICE_ADDED, device_id, status_text);
}

GBytes *
kux_udr_packet_new_device_removed (gint32 device_id, const char *status_text)
{
  return kux_udr_packet_new_text (UDR_DEVICE_REMOVED, device_id, status_text);
}

// The span needs to cover only the 28 bytes written here, as the data may be filled in separately.
// The data length is not compared with the span or with the payload bound, so the caller must keep
// it within 16777200.
void
kux_udr_packet_init_data (std::span<std::byte> packet, gint32 device_id, guint32 data_length)
{
  kux_udr_write_u32 (packet, KUX_UDR_HEADER_LENGTH_OFFSET,
                     static_cast<guint32> (KUX_UDR_DATA_PAYLOAD_SIZE) + data_length);
  // All seven words are written, this zero included, so the buffer need not be cleared beforehand.
  kux_udr_write_u32 (packet, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET, 0);
  kux_udr_write_u32 (packet, KUX_UDR_HEADER_MAGIC_OFFSET, KUX_UDR_MAGIC);
  auto payload = packet.subspan (KUX_UDR_HEADER_SIZE);
  kux_udr_write_u32 (payload, KUX_UDR_TYPE_OFFSET, UDR_DATA_PACKET);
  kux_udr_write_u32 (payload, KUX_UDR_DEVICE_ID_OFFSET, static_cast<guint32> (device_id));
  kux_udr_write_u32 (payload, KUX_UDR_DATA_FLAG_OFFSET, KUX_UDR_DATA_FLAG);
  kux_udr_write_u32 (payload, KUX_UDR_DATA_LENGTH_OFFSET, data_length);
}

// With the counter at 5, a count of 3 returns 5 and leaves 8, so the caller numbers its packets 5,
// 6 and 7. The addition is one atomic step, so concurrent callers get separate ranges. Relaxed
// order is enough for that, but it orders no other memory.
guint32
kux_udr_packet_take_sequence_ids (guint32 count)
{
  /* Wraps from 0xffffffff to 0. */
  return next_sequence_id.fetch_add (count, std::memory_order_relaxed);
}

void
kux_udr_packet_set_sequence_id (std::span<std::byte> packet, guint32 sequence_id)
{
  kux_udr_write_u32 (packet, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET, sequence_id);
}

guint32
kux_udr_packet_get_next_sequence_id (void)
{
  // Only a snapshot: another thread may take this number at once, so it reserves nothing.
  return next_sequence_id.load (std::memory_order_relaxed);
}

void
kux_udr_packet_set_next_sequence_id (guint32 sequence_id)
{
  // Set to 0xffffffff, the counter gives a caller taking two numbers 0xffffffff and 0, and then
  // stands at 1. Moving it back while packets are being queued would repeat numbers.
  next_sequence_id.store (sequence_id, std::memory_order_relaxed);
}
