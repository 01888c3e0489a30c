/* The UDR packet layout, shared by everything that speaks it: the receiver,
 * kux-remote, the benchmarks, the fuzz targets and the tests' peers.
 *
 * Every packet is a 12-byte little-endian header (payload length, sequence
 * number, magic 0x8888) followed by a payload that starts with a 32-bit type
 * and, for every type but the disconnect request, a 32-bit device id.
 * Texts are NUL-terminated and the NUL is counted.
 *
 * Header only, on GLib and the little-endian helpers: the readers' checks
 * and the builders' frame are here, so both enforce the same bounds.
 */
#pragma once

#include "platform/kux-le-bytes.h"

#include <glib.h>

#include <cstddef>
#include <cstring>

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

/* The fields of a 12-byte header. */
struct KuxUdrHeader {
  guint32 length;
  guint32 sequence_id;
  guint32 magic;
};

inline KuxUdrHeader
kux_udr_header_parse (kux::le::ConstBytes header)
{
  g_return_val_if_fail (header.size () >= KUX_UDR_HEADER_SIZE, KuxUdrHeader{});
  return KuxUdrHeader{
    .length = kux::le::read_u32 (header, KUX_UDR_HEADER_LENGTH_OFFSET).value_or (0),
    .sequence_id = kux::le::read_u32 (header, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET).value_or (0),
    .magic = kux::le::read_u32 (header, KUX_UDR_HEADER_MAGIC_OFFSET).value_or (0),
  };
}

/* Whether @payload is long enough for its type: at least 4 bytes; a data
 * packet at least 16 with data_length bytes after them; a connect request at
 * least 8 with a NUL inside the payload after offset 8.  Types without a
 * meaning here need only their type word. */
inline bool
kux_udr_payload_is_well_formed (kux::le::ConstBytes payload)
{
  const gsize size = payload.size ();
  auto type = kux::le::read_u32 (payload, KUX_UDR_TYPE_OFFSET);
  if (!type)
    return false;
  switch (*type)
    {
    case UDR_DATA_PACKET:
      return size >= KUX_UDR_DATA_PAYLOAD_SIZE
             && *kux::le::read_u32 (payload, KUX_UDR_DATA_LENGTH_OFFSET) <= size - KUX_UDR_DATA_PAYLOAD_SIZE;
    case UDR_CONNECT_REQUEST:
      return size > KUX_UDR_REMOTE_NAME_OFFSET
             && std::memchr (payload.data () + KUX_UDR_REMOTE_NAME_OFFSET, 0, size - KUX_UDR_REMOTE_NAME_OFFSET)
                    != nullptr;
    default:
      return true;
    }
}

/* Payload sizes of a data packet with @data_size bytes and of a text packet
 * whose text takes @text_size bytes with its NUL (0: no text). */
constexpr gsize
kux_udr_data_payload_size (gsize data_size)
{
  return KUX_UDR_DATA_PAYLOAD_SIZE + data_size;
}

constexpr gsize
kux_udr_text_payload_size (gsize text_size)
{
  return KUX_UDR_ID_PAYLOAD_SIZE + text_size;
}

/* Whether a packet with @payload_size bytes of payload is one a reader
 * accepts. */
constexpr bool
kux_udr_payload_size_is_valid (gsize payload_size)
{
  return payload_size >= KUX_UDR_MIN_PAYLOAD_SIZE && payload_size <= KUX_UDR_MAX_PAYLOAD_LENGTH;
}

/* Writes the header and the type and device id words into @packet, a
 * zero-filled buffer of 12 bytes plus the payload; the payload's other
 * fields are the caller's.  A disconnect request's device id word is 0.
 * Refuses (a critical, nothing written) a size a reader would refuse. */
inline bool
kux_udr_write_frame (kux::le::MutableBytes packet, guint32 sequence_id, guint32 type, gint32 device_id)
{
  g_return_val_if_fail (packet.size () >= KUX_UDR_HEADER_SIZE, false);
  const gsize payload_size = packet.size () - KUX_UDR_HEADER_SIZE;
  g_return_val_if_fail (kux_udr_payload_size_is_valid (payload_size), false);
  kux::le::write_u32 (packet, KUX_UDR_HEADER_LENGTH_OFFSET, static_cast<guint32> (payload_size));
  kux::le::write_u32 (packet, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET, sequence_id);
  kux::le::write_u32 (packet, KUX_UDR_HEADER_MAGIC_OFFSET, KUX_UDR_MAGIC);
  kux::le::write_u32 (packet, KUX_UDR_HEADER_SIZE + KUX_UDR_TYPE_OFFSET, type);
  if (payload_size >= KUX_UDR_ID_PAYLOAD_SIZE)
    kux::le::write_u32 (packet, KUX_UDR_HEADER_SIZE + KUX_UDR_DEVICE_ID_OFFSET, static_cast<guint32> (device_id));
  return true;
}
