/* kux-remote's side of UDR: what it refuses, what it builds, and how it
 * judges echoed blocks. */
#include <gtest/gtest.h>

#include <cstring>

#include "tools/kux-remote/kux-echo-check.h"
#include "tools/kux-remote/kux-udr-codec.h"

using namespace kux::remote;

namespace {

// Each value becomes four bytes, lowest first, so words ({ 9, 1 }) gives 09 00 00 00 01 00 00 00.
// The tail's size is passed by hand because a tail may end with or without its NUL: ("t", 2)
// includes the terminator, ("abc", 3) leaves it out.
std::vector<uint8_t>
words (std::initializer_list<uint32_t> values, const char *tail = nullptr, size_t tail_size = 0)
{
  std::vector<uint8_t> bytes;
  for (uint32_t v : values)
    for (int i = 0; i < 4; i++)
      bytes.push_back (static_cast<uint8_t> (v >> (8 * i)));
  if (tail != nullptr)
    bytes.insert (bytes.end (), tail, tail + tail_size);
  return bytes;
}

// The fields after accepted are compared only for accepted payloads; a refused row fills them with
// zeros and an empty text that nothing looks at.
struct PayloadCase {
  const char *name;
  std::vector<uint8_t> payload;
  bool accepted;
  uint32_t type;
  int32_t device_id;
  std::string text;
  // Counts the bytes the packet announces, not those that follow the header: a length of 1 in
  // front of "abc" gives 1.
  size_t data_size;
};

class RemoteCodecPayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P (RemoteCodecPayload, IsParsedOrRefusedWithinItsBytes)
{
  const PayloadCase &c = GetParam ();
  /* Exactly the payload's bytes: a read past the end would show under
   * AddressSanitizer. */
  std::vector<uint8_t> exact (c.payload);
  std::string problem;
  auto packet = parse_payload (exact, &problem);
  // Fatal on purpose: the lines below dereference the packet, which is empty after a refusal.
  ASSERT_EQ (packet.has_value (), c.accepted) << problem;
  if (!c.accepted)
    {
      // A refusal has to come with a reason, since the caller has nothing else to report.
      EXPECT_FALSE (problem.empty ());
      return;
    }
  EXPECT_EQ (packet->type, c.type);
  EXPECT_EQ (packet->device_id, c.device_id);
  EXPECT_EQ (packet->text, c.text);
  EXPECT_EQ (packet->data.size (), c.data_size);
}

// Payloads start at the type word, without the packet header. Type 2 has four words (type, id, one
// more, data length) before its data; the others have type and id, then an optional text that must
// end in NUL. The length 0xffffffff probes the bounds check: added to the 16 bytes of words in 32
// bits it would wrap to 15 and seem to fit.
INSTANTIATE_TEST_SUITE_P (
    Cases, RemoteCodecPayload,
    ::testing::Values (PayloadCase{ "device_added", words ({ 9, 1 }, "USBHUB=x,ID=1", 14), true, 9, 1, "USBHUB=x,ID=1",
                                    0 },
                       PayloadCase{ "removed_without_text", words ({ 10, 3 }), true, 10, 3, "", 0 },
                       PayloadCase{ "established", words ({ 5, 2 }, "s1\0", 3), true, 5, 2, "s1", 0 },
                       PayloadCase{ "error_answer", words ({ 6, 2 }), true, 6, 2, "", 0 },
                       PayloadCase{ "data", words ({ 2, 1, 1, 3 }, "abc", 3), true, 2, 1, "", 3 },
                       PayloadCase{ "data_longer_than_announced", words ({ 2, 1, 0, 1 }, "abc", 3), true, 2, 1, "", 1 },
                       PayloadCase{ "negative_id", words ({ 9, 0xffffffffu }, "t", 2), true, 9, -1, "t", 0 },
                       PayloadCase{ "empty", {}, false, 0, 0, "", 0 },
                       PayloadCase{ "type_only", words ({ 9 }), false, 0, 0, "", 0 },
                       PayloadCase{ "data_short_header", words ({ 2, 1, 1 }), false, 0, 0, "", 0 },
                       PayloadCase{ "data_length_past_end", words ({ 2, 1, 1, 4 }, "abc", 3), false, 0, 0, "", 0 },
                       PayloadCase{ "data_length_huge", words ({ 2, 1, 1, 0xffffffffu }), false, 0, 0, "", 0 },
                       PayloadCase{ "text_without_nul", words ({ 9, 1 }, "abc", 3), false, 0, 0, "", 0 }),
    [] (const ::testing::TestParamInfo<PayloadCase> &info) { return std::string (info.param.name); });

TEST (RemoteCodec, BuildsPacketsWithTheirExactLayout)
{
  // Three header words come first: the payload length, the number given as first argument, and
  // 0x8888. The length leaves the header out: 4 + 4 for type and id plus 3 for "vm" with its NUL
  // makes 11.
  std::vector<uint8_t> request = build_connect_request (7, 3, "vm");
  EXPECT_EQ (request, words ({ 11, 7, 0x8888, 3, 3 }, "vm\0", 3));

  const uint8_t data[] = { 1, 2, 3 };
  // The largest 32-bit number has to go out unchanged. The length 19 is the four payload words, 16
  // bytes, plus 3 bytes of data.
  std::vector<uint8_t> packet = build_data_packet (0xffffffffu, 2, data);
  EXPECT_EQ (packet, words ({ 19, 0xffffffffu, 0x8888, 2, 2, 1, 3 }, "\1\2\3", 3));
  // Without data the packet is still complete: 12 bytes of header and 16 of payload words.
  EXPECT_EQ (build_data_packet (0, 1, {}).size (), 28u);

  // A disconnect request names no device, so its id word is 0 and the payload is just two words, 8
  // bytes.
  EXPECT_EQ (build_disconnect_request (1), words ({ 8, 1, 0x8888, 4, 0 }));

  /* What we build parses back. */
  auto parsed = parse_payload (std::span (packet).subspan (KUX_UDR_HEADER_SIZE), nullptr);
  // The header was cut off above because parse_payload expects the type word first; the null
  // second argument shows that a caller may go without the reason.
  ASSERT_TRUE (parsed.has_value ());
  EXPECT_EQ (std::vector<uint8_t> (parsed->data.begin (), parsed->data.end ()), std::vector<uint8_t> (data, data + 3));
}

TEST (RemoteCodec, StatusFieldsIncludingANameWithCommas)
{
  std::string text = "USBHUB={a}\\0001,ID=12,USBPORT=Port1,NICK=,SHARED_WITH=vm,STATUS=2,SESSION_ID=demo,"
                     "NAME=Disk, 32 GB";
  // The key has to match as a whole: the answer is 12, not the demo that follows SESSION_ID.
  EXPECT_EQ (status_field (text, "ID"), "12");
  // A key with nothing behind its equals sign gives an empty string, which differs from the
  // nullopt of a missing key.
  EXPECT_EQ (status_field (text, "NICK"), "");
  EXPECT_EQ (status_field (text, "STATUS"), "2");
  // NAME stands last and takes the rest of the text, so the comma inside the name does not end it.
  EXPECT_EQ (status_field (text, "NAME"), "Disk, 32 GB");
  // SESSION is only the beginning of SESSION_ID and must not be found through it.
  EXPECT_EQ (status_field (text, "SESSION"), std::nullopt);
}

/* What the driver's read buffer looks like around an echoed block. */
std::vector<uint8_t>
echoed (const std::vector<uint8_t> &block)
{
  // Two words go in front: 1024 and the total size with these 8 bytes counted, so a block of 16
  // bytes is announced as 24.
  std::vector<uint8_t> data = words ({ 1024, static_cast<uint32_t> (8 + block.size ()) });
  data.insert (data.end (), block.begin (), block.end ());
  return data;
}

TEST (RemoteEcho, InOrderBlocksAreClean)
{
  EchoChecker checker (1000);
  std::vector<std::vector<uint8_t>> sent;
  // All blocks are made before the first comes back, so the checker has to keep track of several
  // under way at once.
  for (int i = 0; i < 5; i++)
    sent.push_back (checker.next_block ());
  for (const auto &block : sent)
    EXPECT_EQ (checker.take (echoed (block)), EchoChecker::Verdict::kInOrder);
  // finish () settles what is still outstanding, so the totals are read after it.
  checker.finish ();
  EXPECT_TRUE (checker.clean ()) << checker.summary ();
  EXPECT_EQ (checker.summary (), "sent 5, back 5, lost 0, corrupt 0, out of order 0");
}

TEST (RemoteEcho, LossReorderAndCorruptionAreEachCounted)
{
  EchoChecker checker (16);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 6; i++)
    sent.push_back (checker.next_block ());

  EXPECT_EQ (checker.take (echoed (sent[0])), EchoChecker::Verdict::kInOrder);
  EXPECT_EQ (checker.take (echoed (sent[2])), EchoChecker::Verdict::kAfterGap); /* 1 missing */
  EXPECT_EQ (checker.take (echoed (sent[1])), EchoChecker::Verdict::kLate);     /* 1 arrives late */

  std::vector<uint8_t> flipped = sent[3];
  // Byte 10 lies behind the block number in the first four bytes. The block still calls itself 3,
  // and only its contents give the damage away.
  flipped[10] ^= 0x01;
  EXPECT_EQ (checker.take (echoed (flipped)), EchoChecker::Verdict::kCorrupt);
  std::vector<uint8_t> cut = echoed (sent[3]);
  // The prefix still announces 24 bytes while 23 are left, so the size check has to catch this
  // one.
  cut.pop_back ();
  EXPECT_EQ (checker.take (cut), EchoChecker::Verdict::kCorrupt);
  /* A block that was never sent (number 9) is not a gap but corruption. */
  EXPECT_EQ (checker.take (echoed (make_block (9, 16))), EchoChecker::Verdict::kCorrupt);
  /* Without the prefix the block is misread. */
  EXPECT_EQ (checker.take (sent[3]), EchoChecker::Verdict::kCorrupt);

  // The damaged copies have not used up number 3: the intact block is still the next one expected.
  EXPECT_EQ (checker.take (echoed (sent[3])), EchoChecker::Verdict::kInOrder);
  EXPECT_EQ (checker.outstanding (), 2u);
  checker.finish (); /* 4 and 5 never came back */
  // Block 1 was counted when block 2 overtook it and stays counted although it arrived late;
  // blocks 4 and 5 are added by finish (), which makes 3.
  EXPECT_EQ (checker.lost (), 3u);
  EXPECT_EQ (checker.late (), 1u);
  // The flipped, the shortened, the never sent and the unprefixed block.
  EXPECT_EQ (checker.corrupt (), 4u);
  EXPECT_FALSE (checker.clean ());
}

TEST (RemoteEcho, BlocksUnderWayWhenTheDeviceGoesAreUnansweredNotLost)
{
  EchoChecker checker (8);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 4; i++)
    sent.push_back (checker.next_block ());
  EXPECT_EQ (checker.take (echoed (sent[0])), EchoChecker::Verdict::kInOrder);
  // From here on, blocks that do not return are no longer held against the device: of the three
  // under way, one still arrives and two end up as unanswered, with lost staying 0.
  checker.abandon ();
  /* A read that completed just before the close still brings block 1. */
  EXPECT_EQ (checker.take (echoed (sent[1])), EchoChecker::Verdict::kInOrder);
  checker.finish ();
  EXPECT_TRUE (checker.clean ());
  EXPECT_EQ (checker.summary (), "sent 4, back 2, lost 0, corrupt 0, out of order 0, 2 unanswered at removal");
}

}  // namespace
