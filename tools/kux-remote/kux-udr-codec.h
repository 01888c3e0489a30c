/* UDR packets from the remote end's side: parsing what the service sends and
 * building what a remote end sends back.
 *
 * The layout and its bounds are receiver/kux-udr-wire.h's, shared with the
 * service.
 *
 * No I/O here: the parser is handed a payload and says what it holds or why
 * it is refused, and the builders return the bytes to write.
 */
#pragma once

#include "platform/kux-le-bytes.h"
#include "receiver/kux-udr-wire.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kux::remote {

/* "UDR_DATA_PACKET", ...; "type N" for a value without a name. */
std::string packet_type_name (uint32_t type);

/* Little-endian reads with bounds; nullopt past the end. */
using kux::le::read_u32;

/* One payload as the remote end sees it. */
struct Packet {
  uint32_t type = 0;
  int32_t device_id = 0;
  uint32_t data_flag = 0;
  std::span<const uint8_t> data; /* data packets: the data_length bytes, into the payload */
  std::string text;              /* added/removed: status text; established: session id; connect request: name */
};

/* Parses @payload.  A payload too short for its type, a data_length past
 * the payload or a text without its NUL is refused: nullopt and @problem
 * says why.  Types without a layout of their own keep only type and id. */
std::optional<Packet> parse_payload (std::span<const uint8_t> payload, std::string *problem);

/* Whole packets (header and payload) numbered @sequence_id; empty (with a
 * critical) for a payload above the bound a reader enforces. */
std::vector<uint8_t> build_connect_request (uint32_t sequence_id, int32_t device_id, const std::string &remote_name);
std::vector<uint8_t> build_data_packet (uint32_t sequence_id, int32_t device_id, std::span<const uint8_t> data);
std::vector<uint8_t> build_disconnect_request (uint32_t sequence_id);

/* Parsers for the status text "USBHUB=...,ID=1,...,STATUS=1,...,NAME=...":
 * the value of @key, or nullopt.  NAME is the last field and may itself
 * hold commas. */
std::optional<std::string> status_field (const std::string &status_text, const std::string &key);

}  // namespace kux::remote
