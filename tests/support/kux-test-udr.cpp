/*
 * Converts between raw UDR bytes and the fields tests compare. UdrPacket::parse() copies out the
 * header fields and keeps the payload, which the accessors decode on demand, giving 0 or an empty
 * value when it is too short. In the other direction, udr_connect_request() and udr_data_packet()
 * lay out their payload and hand it to udr_packet() for framing, while udr_bytes() writes the
 * caller's words and length unchecked.
 */
#include "tests/support/kux-test-udr.h"

#include <algorithm>
#include <cstring>

namespace kux::test {

std::string
UdrPacket::text () const
{
  if (payload.size () <= KUX_UDR_TEXT_OFFSET)
    return {};
  const char *start = reinterpret_cast<const char *> (payload.data () + KUX_UDR_TEXT_OFFSET);
  // strnlen stops at the payload's end, so text without a NUL is returned whole and nothing past
  // the buffer is read.
  return std::string (start, strnlen (start, payload.size () - KUX_UDR_TEXT_OFFSET));
}

guint32
UdrPacket::data_flag () const
{
  return kux::le::read_u32 (payload, KUX_UDR_DATA_FLAG_OFFSET).value_or (0);
}

guint32
UdrPacket::data_length () const
{
  return payload.size () >= KUX_UDR_DATA_PAYLOAD_SIZE
             ? kux::le::read_u32 (payload, KUX_UDR_DATA_LENGTH_OFFSET).value_or (0)
             : 0;
}

std::vector<uint8_t>
UdrPacket::data () const
{
  if (payload.size () < KUX_UDR_DATA_PAYLOAD_SIZE)
    return {};
  // The length word may not match what arrived, so the smaller count wins: with 10 bytes present,
  // a length of 100 gives 10 and a length of 4 gives 4.
  const size_t n = std::min<size_t> (data_length (), payload.size () - KUX_UDR_DATA_OFFSET);
  return std::vector<uint8_t> (payload.begin () + KUX_UDR_DATA_OFFSET,
                               payload.begin () + static_cast<long> (KUX_UDR_DATA_OFFSET + n));
}

UdrPacket
UdrPacket::parse (kux::le::ConstBytes header, std::vector<uint8_t> payload)
{
  KuxUdrHeader h = kux_udr_header_parse (header);
  UdrPacket packet;
  packet.length = h.length;
  packet.sequence_id = h.sequence_id;
  packet.magic = h.magic;
  packet.type = kux::le::read_u32 (payload, KUX_UDR_TYPE_OFFSET).value_or (0);
  packet.device_id = kux::le::read_i32 (payload, KUX_UDR_DEVICE_ID_OFFSET).value_or (0);
  // Moved last, because the type and device id above are read from it.
  packet.payload = std::move (payload);
  return packet;
}

std::vector<uint8_t>
udr_bytes (guint32 length, std::initializer_list<guint32> words, const std::string &tail, bool nul)
{
  std::vector<uint8_t> bytes (KUX_UDR_HEADER_SIZE + 4 * words.size ());
  // Written as given, not counted: words { 1, 2 } with tail "ab" and a NUL make 8 + 2 + 1 = 11
  // payload bytes, whatever length says.
  kux::le::write_u32 (bytes, KUX_UDR_HEADER_LENGTH_OFFSET, length);
  kux::le::write_u32 (bytes, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET, 0x12345678);
  kux::le::write_u32 (bytes, KUX_UDR_HEADER_MAGIC_OFFSET, KUX_UDR_MAGIC);
  size_t offset = KUX_UDR_HEADER_SIZE;
  for (guint32 word : words)
    {
      kux::le::write_u32 (bytes, offset, word);
      offset += 4;
    }
  bytes.insert (bytes.end (), tail.begin (), tail.end ());
  if (nul)
    bytes.push_back (0);
  return bytes;
}

std::vector<uint8_t>
udr_packet (guint32 type, gint32 device_id, const std::vector<uint8_t> &rest)
{
  std::vector<uint8_t> bytes (KUX_UDR_HEADER_SIZE + KUX_UDR_ID_PAYLOAD_SIZE + rest.size ());
  std::copy (rest.begin (), rest.end (), bytes.begin () + KUX_UDR_HEADER_SIZE + KUX_UDR_ID_PAYLOAD_SIZE);
  kux_udr_write_frame (bytes, 0, type, device_id);
  return bytes;
}

std::vector<uint8_t>
udr_connect_request (gint32 device_id, const std::string &remote_name)
{
  std::vector<uint8_t> name (remote_name.begin (), remote_name.end ());
  name.push_back (0);
  return udr_packet (UDR_CONNECT_REQUEST, device_id, name);
}

std::vector<uint8_t>
udr_data_packet (gint32 device_id, const std::vector<uint8_t> &data, guint32 flag)
{
  const std::size_t fields = KUX_UDR_DATA_PAYLOAD_SIZE - KUX_UDR_ID_PAYLOAD_SIZE;
  std::vector<uint8_t> rest (fields + data.size ());
  // The offsets count from the start of the payload, but rest begins after the type and device id,
  // so their size is taken off.
  kux::le::write_u32 (rest, KUX_UDR_DATA_FLAG_OFFSET - KUX_UDR_ID_PAYLOAD_SIZE, flag);
  kux::le::write_u32 (rest, KUX_UDR_DATA_LENGTH_OFFSET - KUX_UDR_ID_PAYLOAD_SIZE, static_cast<guint32> (data.size ()));
  std::copy (data.begin (), data.end (), rest.begin () + static_cast<std::ptrdiff_t> (fields));
  return udr_packet (UDR_DATA_PACKET, device_id, rest);
}

}  // namespace kux::test
