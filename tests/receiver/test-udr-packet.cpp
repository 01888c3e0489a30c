/* The UDR packet format: built bytes, the sequence counter, payload checks. */
#include "receiver/kux-udr-packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes over the caller's reference: the bytes are copied out and the packet is released, so a
// builder's result can be passed straight in but must not be used afterwards.
std::vector<guint8>
bytes_of (GBytes *packet)
{
  gsize size = 0;
  auto *data = static_cast<const guint8 *> (g_bytes_get_data (packet, &size));
  std::vector<guint8> out (data, data + size);
  g_bytes_unref (packet);
  return out;
}

// Sizes the buffer for the words first, writes each at its own offset, then appends the tail as it
// is. No NUL is added, so three words and "abc" give exactly 15 bytes; a test that needs a
// terminator has to put it in the tail.
std::vector<std::byte>
payload_of (std::initializer_list<guint32> words, const std::string &tail = {})
{
  std::vector<std::byte> payload (4 * words.size ());
  gsize offset = 0;
  for (guint32 word : words)
    {
      kux_udr_write_u32 (payload, offset, word);
      offset += 4;
    }
  for (char c : tail)
    payload.push_back (static_cast<std::byte> (c));
  return payload;
}

TEST (UdrPacket, BuiltBytesAreExact)
{
  /* Built packets carry 0 until queued; numbering writes only the number. */
  kux_udr_packet_set_next_sequence_id (0x01020304);
  auto numbered = [] (GBytes *packet) {
    gsize size = 0;
    auto *data = static_cast<std::byte *> (const_cast<gpointer> (g_bytes_get_data (packet, &size)));
    EXPECT_EQ (kux_udr_read_u32 ({ data, size }, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET), 0u);
    kux_udr_packet_set_sequence_id ({ data, size }, kux_udr_packet_take_sequence_ids (1));
    return packet;
  };

  /* A 3-character session: 24 bytes, length 12, ends with its NUL. */
  EXPECT_EQ (bytes_of (numbered (kux_udr_packet_new_connect_established_answer (7, "abc"))),
             (std::vector<guint8>{ 12, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x88, 0x88, 0,   0,
                                   5,  0, 0, 0, 7,    0,    0,    0,    'a',  'b',  'c', 0 }));
  EXPECT_EQ (bytes_of (numbered (kux_udr_packet_new_connect_error_answer (-2))),
             (std::vector<guint8>{ 8, 0, 0, 0, 0x05, 0x03, 0x02, 0x01, 0x88, 0x88,
                                   0, 0, 6, 0, 0,    0,    0xfe, 0xff, 0xff, 0xff }));
  EXPECT_EQ (bytes_of (numbered (kux_udr_packet_new_data (1, {}))),
             (std::vector<guint8>{ 16, 0, 0, 0, 0x06, 0x03, 0x02, 0x01, 0x88, 0x88, 0, 0, 2, 0,
                                   0,  0, 1, 0, 0,    0,    1,    0,    0,    0,    0, 0, 0, 0 }));
  const std::byte data[] = { std::byte{ 0xaa }, std::byte{ 0xbb }, std::byte{ 0xcc } };
  EXPECT_EQ (bytes_of (numbered (kux_udr_packet_new_data (0x01000002, data))),
             (std::vector<guint8>{ 19, 0, 0, 0, 0x07, 0x03, 0x02, 0x01, 0x88, 0x88, 0, 0, 2,    0,    0,   0,
                                   2,  0, 0, 1, 1,    0,    0,    0,    3,    0,    0, 0, 0xaa, 0xbb, 0xcc }));
}

TEST (UdrPacket, TextPacketLengths)
{
  // Sizes are 12 header bytes, 8 for type and device id, then the text and its NUL: "S" gives 22.
  // A NULL text adds nothing for an added device (20), while a NULL session id still yields a lone
  // NUL (21). A null text here skips the text checks.
  struct Case {
    const char *name;
    GBytes *packet;
    guint32 type;
    gsize size;
    const char *text;
  } cases[] = {
    { "added", kux_udr_packet_new_device_added (3, "STATUS=1"), UDR_DEVICE_ADDED, 21 + 8, "STATUS=1" },
    { "removed", kux_udr_packet_new_device_removed (3, "S"), UDR_DEVICE_REMOVED, 22, "S" },
    { "added without text", kux_udr_packet_new_device_added (3, nullptr), UDR_DEVICE_ADDED, 20, nullptr },
    { "no session id", kux_udr_packet_new_connect_established_answer (3, nullptr), UDR_CONNECT_ESTABLISHED_ANSWER, 21,
      "" },
  };
  for (auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      gsize size = 0;
      auto *data = static_cast<const std::byte *> (g_bytes_get_data (c.packet, &size));
      std::span<const std::byte> packet (data, size);
      // Stops the test on a wrong size, before the reads at fixed offsets below rely on it.
      ASSERT_EQ (size, c.size);
      EXPECT_EQ (kux_udr_read_u32 (packet, KUX_UDR_HEADER_LENGTH_OFFSET), c.size - 12);
      EXPECT_EQ (kux_udr_read_u32 (packet, KUX_UDR_HEADER_MAGIC_OFFSET), KUX_UDR_MAGIC);
      EXPECT_EQ (kux_udr_read_u32 (packet, 12 + KUX_UDR_TYPE_OFFSET), c.type);
      EXPECT_EQ (kux_udr_read_i32 (packet, 12 + KUX_UDR_DEVICE_ID_OFFSET), 3);
      if (c.text != nullptr)
        {
          EXPECT_STREQ (reinterpret_cast<const char *> (data + 20), c.text);
          EXPECT_EQ (data[size - 1], std::byte{ 0 });
        }
      g_bytes_unref (c.packet);
    }
}

TEST (UdrPacket, SequenceCounterNumbersEveryPacketAndWraps)
{
  kux_udr_packet_set_next_sequence_id (0xfffffffe);
  std::vector<guint32> numbers;
  for (GBytes *packet : { kux_udr_packet_new_connect_error_answer (1), kux_udr_packet_new_data (1, {}),
                          kux_udr_packet_new_device_added (1, "x") })
    {
      gsize size = 0;
      auto *data = static_cast<std::byte *> (const_cast<gpointer> (g_bytes_get_data (packet, &size)));
      kux_udr_packet_set_sequence_id ({ data, size }, kux_udr_packet_take_sequence_ids (1));
      numbers.push_back (kux_udr_read_u32 ({ data, size }, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET));
      g_bytes_unref (packet);
    }
  EXPECT_EQ (numbers, (std::vector<guint32>{ 0xfffffffe, 0xffffffff, 0 }));
  EXPECT_EQ (kux_udr_packet_get_next_sequence_id (), 1u);
}

TEST (UdrPacket, PayloadChecks)
{
  // The explicit length keeps the NUL; built from the literal alone, the string would end after
  // "pc".
  const std::string name_with_nul ("pc\0", 3);
  // Data payloads need all four words, and data_length may be smaller than what follows but not
  // larger: 1 of 3 bytes passes, 4 of 3 fails. With 0xffffffff, adding 16 in 32 bits would wrap to
  // 15 and seem to fit. A connect request needs a NUL after its 8 bytes, so an empty name passes
  // and a missing one does not.
  struct Case {
    const char *name;
    std::vector<std::byte> payload;
    bool well_formed;
  } cases[] = {
    { "empty", {}, false },
    { "three bytes", { std::byte{ 2 }, std::byte{ 0 }, std::byte{ 0 } }, false },
    { "type only, unknown type", payload_of ({ 7 }), true },
    { "disconnect request, type only", payload_of ({ UDR_DISCONNECT_REQUEST }), true },
    { "data, 15 bytes", payload_of ({ UDR_DATA_PACKET, 1, 1 }, "abc"), false },
    { "data, no data", payload_of ({ UDR_DATA_PACKET, 1, 1, 0 }), true },
    { "data, data_length fits", payload_of ({ UDR_DATA_PACKET, 1, 1, 3 }, "abc"), true },
    { "data, longer than data_length", payload_of ({ UDR_DATA_PACKET, 1, 1, 1 }, "abc"), true },
    { "data, data_length runs past", payload_of ({ UDR_DATA_PACKET, 1, 1, 4 }, "abc"), false },
    { "data, data_length huge", payload_of ({ UDR_DATA_PACKET, 1, 1, 0xffffffff }, "abc"), false },
    { "connect, 7 bytes", payload_of ({ UDR_CONNECT_REQUEST }, "abc"), false },
    { "connect, no name", payload_of ({ UDR_CONNECT_REQUEST, 1 }), false },
    { "connect, name without NUL", payload_of ({ UDR_CONNECT_REQUEST, 1 }, "pc"), false },
    { "connect, name", payload_of ({ UDR_CONNECT_REQUEST, 1 }, name_with_nul), true },
    { "connect, empty name", payload_of ({ UDR_CONNECT_REQUEST, 1 }, std::string (1, '\0')), true },
  };
  for (auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      EXPECT_EQ (kux_udr_payload_is_well_formed (c.payload), c.well_formed);
    }

  // The span follows data_length, not the payload's end: 2 of the 3 bytes. It points into the
  // payload at offset 16 without copying, so the payload must outlive it.
  auto data = payload_of ({ UDR_DATA_PACKET, 1, 0, 2 }, "xyz");
  auto span = kux_udr_payload_get_data (data);
  ASSERT_EQ (span.size (), 2u);
  EXPECT_EQ (span.data (), data.data () + 16);

  auto connect = payload_of ({ UDR_CONNECT_REQUEST, 1 }, name_with_nul);
  EXPECT_STREQ (kux_udr_payload_get_remote_name (connect), "pc");
}

}  // namespace
