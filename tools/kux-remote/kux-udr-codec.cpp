#include "tools/kux-remote/kux-udr-codec.h"

#include <cstring>

namespace kux::remote {

namespace {

/* A zero-filled packet with its header written; payload offsets + 12. */
std::vector<uint8_t>
new_packet (uint32_t sequence_id, size_t payload_size)
{
  std::vector<uint8_t> bytes (kHeaderSize + payload_size, 0);
  kux::le::write_u32 (bytes, 0, static_cast<uint32_t> (payload_size));
  kux::le::write_u32 (bytes, 4, sequence_id);
  kux::le::write_u32 (bytes, 8, kMagic);
  return bytes;
}

/* The NUL-terminated text at @offset, or nullopt without a NUL. */
std::optional<std::string>
read_text (std::span<const uint8_t> payload, size_t offset)
{
  if (offset >= payload.size ())
    return std::nullopt;
  auto rest = payload.subspan (offset);
  const void *nul = memchr (rest.data (), 0, rest.size ());
  if (nul == nullptr)
    return std::nullopt;
  return std::string (reinterpret_cast<const char *> (rest.data ()),
                      static_cast<const uint8_t *> (nul) - rest.data ());
}

}  // namespace

std::string
packet_type_name (uint32_t type)
{
  switch (static_cast<PacketType> (type))
    {
    case PacketType::kData:
      return "UDR_DATA_PACKET";
    case PacketType::kConnectRequest:
      return "UDR_CONNECT_REQUEST";
    case PacketType::kDisconnectRequest:
      return "UDR_DISCONNECT_REQUEST";
    case PacketType::kConnectEstablished:
      return "UDR_CONNECT_ESTABLISHED_ANSWER";
    case PacketType::kConnectError:
      return "UDR_CONNECT_ERROR_ANSWER";
    case PacketType::kDeviceAdded:
      return "UDR_DEVICE_ADDED";
    case PacketType::kDeviceRemoved:
      return "UDR_DEVICE_REMOVED";
    }
  return "type " + std::to_string (type);
}

Header
parse_header (std::span<const uint8_t, kHeaderSize> bytes)
{
  return Header{ *kux::le::read_u32 (bytes, 0), *kux::le::read_u32 (bytes, 4), *kux::le::read_u32 (bytes, 8) };
}

std::optional<Packet>
parse_payload (std::span<const uint8_t> payload, std::string *problem)
{
  auto refuse = [&] (const std::string &why) -> std::optional<Packet> {
    if (problem != nullptr)
      *problem = why;
    return std::nullopt;
  };

  auto type = kux::le::read_u32 (payload, kTypeOffset);
  if (!type)
    return refuse ("payload of " + std::to_string (payload.size ()) + " bytes has no type");
  Packet packet;
  packet.type = *type;
  std::string name = packet_type_name (*type);
  if (static_cast<PacketType> (*type) == PacketType::kDisconnectRequest)
    return packet;

  auto id = kux::le::read_u32 (payload, kDeviceIdOffset);
  if (!id)
    return refuse (name + " of " + std::to_string (payload.size ()) + " bytes has no device id");
  packet.device_id = static_cast<int32_t> (*id);

  switch (static_cast<PacketType> (*type))
    {
    case PacketType::kData:
      {
        auto flag = kux::le::read_u32 (payload, kDataFlagOffset);
        auto length = kux::le::read_u32 (payload, kDataLengthOffset);
        if (!flag || !length)
          return refuse (name + " of " + std::to_string (payload.size ()) + " bytes is shorter than 16");
        if (*length > payload.size () - kDataOffset)
          return refuse (name + " announces " + std::to_string (*length) + " data bytes but carries " +
                         std::to_string (payload.size () - kDataOffset));
        packet.data_flag = *flag;
        packet.data = payload.subspan (kDataOffset, *length);
        return packet;
      }
    case PacketType::kConnectRequest:
    case PacketType::kConnectEstablished:
    case PacketType::kDeviceAdded:
    case PacketType::kDeviceRemoved:
      {
        /* A text may be missing altogether (length 8), never unterminated. */
        if (payload.size () == kTextOffset)
          return packet;
        auto text = read_text (payload, kTextOffset);
        if (!text)
          return refuse (name + " carries a text without its NUL");
        packet.text = std::move (*text);
        return packet;
      }
    case PacketType::kDisconnectRequest:
    case PacketType::kConnectError:
      return packet;
    }
  return packet;
}

std::vector<uint8_t>
build_connect_request (uint32_t sequence_id, int32_t device_id, const std::string &remote_name)
{
  std::vector<uint8_t> bytes = new_packet (sequence_id, kTextOffset + remote_name.size () + 1);
  kux::le::write_u32 (bytes, kHeaderSize + kTypeOffset, static_cast<uint32_t> (PacketType::kConnectRequest));
  kux::le::write_u32 (bytes, kHeaderSize + kDeviceIdOffset, static_cast<uint32_t> (device_id));
  std::memcpy (bytes.data () + kHeaderSize + kTextOffset, remote_name.data (), remote_name.size ());
  return bytes;
}

std::vector<uint8_t>
build_data_packet (uint32_t sequence_id, int32_t device_id, std::span<const uint8_t> data)
{
  std::vector<uint8_t> bytes = new_packet (sequence_id, kDataOffset + data.size ());
  kux::le::write_u32 (bytes, kHeaderSize + kTypeOffset, static_cast<uint32_t> (PacketType::kData));
  kux::le::write_u32 (bytes, kHeaderSize + kDeviceIdOffset, static_cast<uint32_t> (device_id));
  kux::le::write_u32 (bytes, kHeaderSize + kDataFlagOffset, 1);
  kux::le::write_u32 (bytes, kHeaderSize + kDataLengthOffset, static_cast<uint32_t> (data.size ()));
  if (!data.empty ())
    std::memcpy (bytes.data () + kHeaderSize + kDataOffset, data.data (), data.size ());
  return bytes;
}

std::vector<uint8_t>
build_disconnect_request (uint32_t sequence_id)
{
  std::vector<uint8_t> bytes = new_packet (sequence_id, 8);
  kux::le::write_u32 (bytes, kHeaderSize + kTypeOffset, static_cast<uint32_t> (PacketType::kDisconnectRequest));
  return bytes;
}

std::optional<std::string>
status_field (const std::string &status_text, const std::string &key)
{
  std::string prefix = key + "=";
  size_t start = 0;
  while (start <= status_text.size ())
    {
      bool at_key = status_text.compare (start, prefix.size (), prefix) == 0;
      if (at_key && key == "NAME")
        return status_text.substr (start + prefix.size ());
      size_t comma = status_text.find (',', start);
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
