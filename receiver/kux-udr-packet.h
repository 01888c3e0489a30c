/* UDR packets: the framing spoken on a receiver connection.
 *
 * Every packet is a 12-byte little-endian header (payload length, sequence
 * number, magic 0x8888) followed by a payload that starts with a 32-bit type
 * and, for every type but the disconnect request, a 32-bit device id.
 *
 * Outgoing packets are built in one zero-filled allocation and handed over
 * as a GBytes that owns it (no copy).  Each build takes the next number of
 * the process-wide sequence counter; packets are built on the main loop
 * thread only, so the counter is a plain integer.
 *
 * Incoming bytes are read through the bounds-checked helpers below; a reader
 * checks a payload with kux_udr_payload_is_well_formed() before it looks at
 * the fields of its type.
 */
#pragma once

#include <glib.h>

#include <cstddef>
#include <span>

/* Header. */
inline constexpr gsize KUX_UDR_HEADER_SIZE = 12;
inline constexpr gsize KUX_UDR_HEADER_LENGTH_OFFSET = 0;
inline constexpr gsize KUX_UDR_HEADER_SEQUENCE_ID_OFFSET = 4;
inline constexpr gsize KUX_UDR_HEADER_MAGIC_OFFSET = 8;
inline constexpr guint32 KUX_UDR_MAGIC = 0x00008888;

/* Payload (offsets from the start of the payload, i.e. packet offset - 12). */
inline constexpr gsize KUX_UDR_TYPE_OFFSET = 0;
inline constexpr gsize KUX_UDR_DEVICE_ID_OFFSET = 4;
inline constexpr gsize KUX_UDR_DATA_FLAG_OFFSET = 8;
inline constexpr gsize KUX_UDR_DATA_LENGTH_OFFSET = 12;
inline constexpr gsize KUX_UDR_DATA_OFFSET = 16;
inline constexpr gsize KUX_UDR_REMOTE_NAME_OFFSET = 8;
inline constexpr gsize KUX_UDR_TEXT_OFFSET = 8;

/* Smallest payload of any packet (its type), of a packet with a device id,
 * and of a data packet without data. */
inline constexpr gsize KUX_UDR_MIN_PAYLOAD_SIZE = 4;
inline constexpr gsize KUX_UDR_ID_PAYLOAD_SIZE = 8;
inline constexpr gsize KUX_UDR_DATA_PAYLOAD_SIZE = 16;

/* The largest `length` a reader accepts; a larger one ends the connection
 * before anything is allocated for it. */
inline constexpr guint32 KUX_UDR_MAX_PAYLOAD_LENGTH = 16u * 1024u * 1024u;

/* The data_flag of every data packet the service sends. */
inline constexpr guint32 KUX_UDR_DATA_FLAG = 1;

typedef enum {
  UDR_DATA_PACKET = 2,
  UDR_CONNECT_REQUEST = 3,
  UDR_DISCONNECT_REQUEST = 4,
  UDR_CONNECT_ESTABLISHED_ANSWER = 5,
  UDR_CONNECT_ERROR_ANSWER = 6,
  UDR_DEVICE_ADDED = 9,
  UDR_DEVICE_REMOVED = 10,
} KuxUdrPacketType;

/* Little-endian access.  An access that would run past @bytes is refused:
 * reads give 0 and writes do nothing, with a critical warning (a caller's
 * bug; validate first). */
guint32 kux_udr_read_u32 (std::span<const std::byte> bytes, gsize offset);
gint32 kux_udr_read_i32 (std::span<const std::byte> bytes, gsize offset);
void kux_udr_write_u32 (std::span<std::byte> bytes, gsize offset, guint32 value);

/* Header fields of a 12-byte header. */
struct KuxUdrHeader {
  guint32 length;
  guint32 sequence_id;
  guint32 magic;
};
KuxUdrHeader kux_udr_header_parse (std::span<const std::byte, KUX_UDR_HEADER_SIZE> header);

/* Whether @payload is long enough for its type: at least 4 bytes; a data
 * packet at least 16 with data_length bytes after them; a connect request at
 * least 8 with a NUL inside the payload after offset 8.  Types without a
 * meaning here need only their type word. */
bool kux_udr_payload_is_well_formed (std::span<const std::byte> payload);

/* The data of a well-formed data packet payload (offset 16, data_length). */
std::span<const std::byte> kux_udr_payload_get_data (std::span<const std::byte> payload);
/* The NUL-terminated remote_name of a well-formed connect request payload. */
const char *kux_udr_payload_get_remote_name (std::span<const std::byte> payload);

/* Builders.  Each returns a new GBytes over one allocation and takes the next
 * sequence number.  A NULL @text leaves the text out (the packet ends after
 * device_id); an established answer with a NULL session id carries the
 * empty text (just its NUL). */
GBytes *kux_udr_packet_new_data (gint32 device_id, std::span<const std::byte> data);
GBytes *kux_udr_packet_new_connect_established_answer (gint32 device_id, const char *session_id);
GBytes *kux_udr_packet_new_connect_error_answer (gint32 device_id);
GBytes *kux_udr_packet_new_device_added (gint32 device_id, const char *status_text);
GBytes *kux_udr_packet_new_device_removed (gint32 device_id, const char *status_text);
/* Any type with an optional NUL-terminated text after device_id (remote ends
 * in tests build connect requests with it). */
GBytes *kux_udr_packet_new_text (guint32 type, gint32 device_id, const char *text);

/* A data packet built in place: the header and the fields before the data
 * (28 bytes) in front of the data itself.  The first writes everything but
 * the sequence number (any thread); the second takes the next number for a
 * packet about to be queued (main loop thread only). */
inline constexpr gsize KUX_UDR_DATA_PACKET_OVERHEAD = KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_PAYLOAD_SIZE;
void kux_udr_packet_init_data (std::span<std::byte> packet, gint32 device_id, guint32 data_length);
void kux_udr_packet_take_sequence_id (std::span<std::byte> packet);

/* The sequence counter: the number the next built packet takes.  Setting it
 * is for tests (wrap-around). */
guint32 kux_udr_packet_get_next_sequence_id (void);
void kux_udr_packet_set_next_sequence_id (guint32 sequence_id);
