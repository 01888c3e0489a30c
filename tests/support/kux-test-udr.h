/* UDR packets from the remote end's side, for the tests' peers: one packet
 * record, its parse, and builders, all on the service's own description
 * (receiver/kux-udr-wire.h).  udr_bytes() builds anything, well-formed or
 * not, for tests that feed the service bad input. */
#pragma once

#include <glib.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "receiver/kux-udr-wire.h"

namespace kux::test {

struct UdrPacket {
  guint32 length = 0;
  guint32 sequence_id = 0;
  guint32 magic = 0;
  guint32 type = 0;             /* 0 when the payload has no type word */
  gint32 device_id = 0;         /* 0 when the payload has no device id */
  std::vector<uint8_t> payload; /* the whole payload, type word included */

  /* The NUL-terminated text after the device id ("" when there is none). */
  std::string text () const;
  /* A data packet's data_flag, data_length and data (offset 16, at most
   * data_length bytes). */
  guint32 data_flag () const;
  guint32 data_length () const;
  std::vector<uint8_t> data () const;

  /* A packet from its 12-byte header and its payload. */
  static UdrPacket parse (kux::le::ConstBytes header, std::vector<uint8_t> payload);
};

/* Header (sequence number 0x12345678) and the little-endian @words, then
 * @tail (and a NUL with @nul): any length, true or not. */
std::vector<uint8_t> udr_bytes (guint32 length, std::initializer_list<guint32> words, const std::string &tail = {},
                                bool nul = false);
/* Well-formed packets, numbered 0: type and device id, then @rest. */
std::vector<uint8_t> udr_packet (guint32 type, gint32 device_id, const std::vector<uint8_t> &rest = {});
std::vector<uint8_t> udr_connect_request (gint32 device_id, const std::string &remote_name);
std::vector<uint8_t> udr_data_packet (gint32 device_id, const std::vector<uint8_t> &data,
                                      guint32 flag = KUX_UDR_DATA_FLAG);

}  // namespace kux::test
