/*
 * Turns UDR payload bytes into a Packet, builds whole packets to send, and looks up fields in a
 * status text. Parsing goes from the type to the device id and then to the part whose shape
 * depends on the type, checking bounds before a value is used. The builders share one helper that
 * allocates a zeroed buffer and writes the frame, and then fill in their own fields. No state is
 * kept between calls, but the data of a parsed packet points into the caller's payload, so that
 * buffer must outlive the packet.
 */
#include "tools/kux-remote/kux-udr-codec.h"

#include <cstring>

namespace kux::remote {

namespace {

/* A zero-filled packet with its header, type and device id written; the
 * other payload fields at their offset + 12.  Empty when the size is one a
 * reader refuses. */
std::vector<uint8_t>
new_packet (uint32_t sequence_id, uint32_t type, int32_t device_id, size_t payload_size)
{
  std::vector<uint8_t> bytes (KUX_UDR_HEADER_SIZE + payload_size, 0);
  // Builders that write further fields must test for this empty result first, because their fixed
  // offsets would lie outside an empty buffer.
  if (!kux_udr_write_frame (bytes, sequence_id, type, device_id))
    return {};
  return bytes;
}

/* The NUL-terminated text at @offset, or nullopt without a NUL. */
std::optional<std::string>
read_text (std::span<const uint8_t> payload, size_t offset)
{
  // An offset equal to the size is refused too, as not even a NUL would fit there; this also keeps
  // subspan within its precondition.
  if (offset >= payload.size ())
    return std::nullopt;
  auto rest = payload.subspan (offset);
  // The search is limited to the payload, and whatever follows the first NUL is ignored.
  const void *nul = memchr (rest.data (), 0, rest.size ());
  if (nul == nullptr)
    return std::nullopt;
  return std::string (reinterpret_cast<const char *> (rest.data ()), static_cast<const uint8_t *> (nul) - rest.data ());
}

}  // namespace

std::string
packet_type_name (uint32_t type)
{
  switch (static_cast<KuxUdrPacketType> (type))
    {
    case UDR_DATA_PACKET:
      return "UDR_DATA_PACKET";
    case UDR_CONNECT_REQUEST:
      return "UDR_CONNECT_REQUEST";
    case UDR_DISCONNECT_REQUEST:
      return "UDR_DISCONNECT_REQUEST";
    case UDR_CONNECT_ESTABLISHED_ANSWER:
      return "UDR_CONNECT_ESTABLISHED_ANSWER";
    case UDR_CONNECT_ERROR_ANSWER:
      return "UDR_CONNECT_ERROR_ANSWER";
    case UDR_DEVICE_ADDED:
      return "UDR_DEVICE_ADDED";
    case UDR_DEVICE_REMOVED:
      return "UDR_DEVICE_REMOVED";
    }
  // Reached by values that match no enumerator, so refusal messages can still identify an unknown
  // type by its number.
  return "type " + std::to_string (type);
}

std::optional<Packet>
parse_payload (std::span<const uint8_t> payload, std::string *problem)
{
  // @problem may be null, and it is written only on refusal, so after a success it still holds
  // whatever the caller had in it.
  auto refuse = [&] (const std::string &why) -> std::optional<Packet> {
    if (problem != nullptr)
      *problem = why;
    return std::nullopt;
  };

  auto type = kux::le::read_u32 (payload, KUX_UDR_TYPE_OFFSET);
  if (!type)
    return refuse ("payload of " + std::to_string (payload.size ()) + " bytes has no type");
  Packet packet;
  packet.type = *type;
  std::string name = packet_type_name (*type);
  // A disconnect is accepted before the id is looked at, so a payload holding just the type passes
  // and device_id stays 0.
  if (static_cast<KuxUdrPacketType> (*type) == UDR_DISCONNECT_REQUEST)
    return packet;

  auto id = kux::le::read_u32 (payload, KUX_UDR_DEVICE_ID_OFFSET);
  // Types without a name need an id as well; only a disconnect is exempt.
  if (!id)
    return refuse (name + " of " + std::to_string (payload.size ()) + " bytes has no device id");
  packet.device_id = static_cast<int32_t> (*id);

  switch (static_cast<KuxUdrPacketType> (*type))
    {
    case UDR_DATA_PACKET:
      {
        auto flag = kux::le::read_u32 (payload, KUX_UDR_DATA_FLAG_OFFSET);
        auto length = kux::le::read_u32 (payload, KUX_UDR_DATA_LENGTH_OFFSET);
        // Both fields must be present before the subtraction below: sizes are unsigned, so a
        // payload shorter than the data offset would wrap to a huge allowance.
        if (!flag || !length)
          return refuse (name + " of " + std::to_string (payload.size ()) + " bytes is shorter than 16");
        if (*length > payload.size () - KUX_UDR_DATA_OFFSET)
          return refuse (name + " announces " + std::to_string (*length) + " data bytes but carries "
                         + std::to_string (payload.size () - KUX_UDR_DATA_OFFSET));
        packet.data_flag = *flag;
        // This is a view, not a copy. Bytes beyond the announced length are left out: with a data
        // offset of 16, a 20-byte payload announcing 3 yields 3 bytes, while one announcing 5 is
        // refused above.
        packet.data = payload.subspan (KUX_UDR_DATA_OFFSET, *length);
        return packet;
      }
    case UDR_CONNECT_REQUEST:
    case UDR_CONNECT_ESTABLISHED_ANSWER:
    case UDR_DEVICE_ADDED:
    case UDR_DEVICE_REMOVED:
      {
        /* A text may be missing altogether (length 8), never unterminated. */
        if (payload.size () == KUX_UDR_TEXT_OFFSET)
          return packet;
        // A text made of the NUL alone gives an empty string, the same result as a missing text.
        auto text = read_text (payload, KUX_UDR_TEXT_OFFSET);
        if (!text)
          return refuse (name + " carries a text without its NUL");
        packet.text = std::move (*text);
        return packet;
      }
    case UDR_DISCONNECT_REQUEST:
    case UDR_CONNECT_ERROR_ANSWER:
      return packet;
    }
  return packet;
}

std::vector<uint8_t>
build_connect_request (uint32_t sequence_id, int32_t device_id, const std::string &remote_name)
{
  // The extra byte is the terminating NUL. The copy below leaves it out because the buffer is
  // already zero-filled.
  std::vector<uint8_t> bytes = new_packet (sequence_id, UDR_CONNECT_REQUEST, device_id,
                                           kux_udr_text_payload_size (remote_name.size () + 1));
  if (!bytes.empty ())
    std::memcpy (bytes.data () + KUX_UDR_HEADER_SIZE + KUX_UDR_TEXT_OFFSET, remote_name.data (), remote_name.size ());
  return bytes;
}

std::vector<uint8_t>
build_data_packet (uint32_t sequence_id, int32_t device_id, std::span<const uint8_t> data)
{
  std::vector<uint8_t> bytes = new_packet (sequence_id, UDR_DATA_PACKET, device_id,
                                           kux_udr_data_payload_size (data.size ()));
  if (bytes.empty ())
    return bytes;
  kux::le::write_u32 (bytes, KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_FLAG_OFFSET, KUX_UDR_DATA_FLAG);
  kux::le::write_u32 (bytes, KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_LENGTH_OFFSET, static_cast<uint32_t> (data.size ()));
  // An empty span may have a null data pointer, which memcpy must not be given even for a size of
  // 0.
  if (!data.empty ())
    std::memcpy (bytes.data () + KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_OFFSET, data.data (), data.size ());
  return bytes;
}

std::vector<uint8_t>
build_disconnect_request (uint32_t sequence_id)
{
  // The id is sent as 0, and parse_payload does not read it for this type.
  return new_packet (sequence_id, UDR_DISCONNECT_REQUEST, 0, KUX_UDR_ID_PAYLOAD_SIZE);
}

std::optional<std::string>
status_field (const std::string &status_text, const std::string &key)
{
  std::string prefix = key + "=";
  size_t start = 0;
  // Equality is allowed because a trailing comma puts start exactly at the end, where compare is
  // still valid and simply finds no match.
  while (start <= status_text.size ())
    {
      // Matching only at the start of a field, with the '=' included, keeps "ID" from matching
      // inside a longer key. The first match wins.
      bool at_key = status_text.compare (start, prefix.size (), prefix) == 0;
      if (at_key && key == "NAME")
        return status_text.substr (start + prefix.size ());
      size_t comma = status_text.find (',', start);
      // For STATUS in "ID=1,STATUS=1,NAME=a,b", start is 5, the comma is at 13 and the prefix is 7
      // long, so 13 - 5 - 7 = 1 character is returned. Without a further comma the value runs to
      // the end.
      if (at_key)
        return status_text.substr (start + prefix.size (),
                                   comma == std::string::npos ? std::string::npos : comma - start - prefix.size ());
      if (comma == std::string::npos)
        break;
      start = comma + 1;
    }
  return std::nullopt;
}

}  // namespace kux::remote
