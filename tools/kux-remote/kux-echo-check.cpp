/*
 * Builds numbered blocks and keeps the account of those that come back. next_block hands out
 * rising numbers, and take compares each returned number with next_expected_, below which
 * everything is already settled as returned, lost or unanswered. finish and abandon settle the
 * rest by moving next_expected_ up to sent_.
 */
#include "tools/kux-remote/kux-echo-check.h"

#include "tools/kux-remote/kux-udr-codec.h"

namespace kux::remote {

namespace {

uint8_t
pattern_byte (uint32_t number, size_t index)
{
  // The sum wraps to a byte: number 2 at index 4 gives 262 + 28 + 1 = 291, stored as 35.
  return static_cast<uint8_t> (number * 131u + static_cast<uint32_t> (index) * 7u + 1u);
}

}  // namespace

std::vector<uint8_t>
make_block (uint32_t number, size_t size)
{
  std::vector<uint8_t> block (size < kMinBlockSize ? kMinBlockSize : size);
  block[0] = static_cast<uint8_t> (number);
  block[1] = static_cast<uint8_t> (number >> 8);
  block[2] = static_cast<uint8_t> (number >> 16);
  block[3] = static_cast<uint8_t> (number >> 24);
  for (size_t i = kMinBlockSize; i < block.size (); i++)
    block[i] = pattern_byte (number, i);
  return block;
}

std::vector<uint8_t>
EchoChecker::next_block ()
{
  return make_block (static_cast<uint32_t> (sent_++), block_size_);
}

EchoChecker::Verdict
EchoChecker::take (std::span<const uint8_t> data)
{
  if (data.size () != kEchoPrefixSize + block_size_)
    {
      corrupt_++;
      return Verdict::kCorrupt;
    }
  auto block = data.subspan (kEchoPrefixSize);
  uint32_t number = *read_u32 (block, 0);
  bool pattern_ok = number < sent_;
  for (size_t i = kMinBlockSize; pattern_ok && i < block.size (); i++)
    pattern_ok = block[i] == pattern_byte (number, i);
  if (!pattern_ok)
    {
      corrupt_++;
      return Verdict::kCorrupt;
    }
  returned_++;
  // Example: 5 blocks sent, 0 to 2 back, then abandon sets unanswered_ to 2 and next_expected_ to
  // 5. Block 3 equals 5 - 2 and is taken in order, which leaves 1 unanswered and makes 4 the next
  // one accepted.
  if (abandoned_ && number >= next_expected_ - unanswered_ && unanswered_ > 0)
    {
      /* Under way at the removal, and in order among those. */
      uint64_t first_unanswered = next_expected_ - unanswered_;
      if (number == first_unanswered)
        {
          unanswered_--;
          return Verdict::kInOrder;
        }
    }
  if (number < next_expected_)
    {
      late_++;
      return Verdict::kLate;
    }
  Verdict verdict = number == next_expected_ ? Verdict::kInOrder : Verdict::kAfterGap;
  // With 3 expected and 5 arriving, 3 and 4 count as lost. If 4 still comes, it is late as well
  // and the loss stays counted.
  lost_ += number - next_expected_;
  next_expected_ = static_cast<uint64_t> (number) + 1;
  return verdict;
}

void
EchoChecker::finish ()
{
  lost_ += outstanding ();
  next_expected_ = sent_;
}

void
EchoChecker::abandon ()
{
  unanswered_ += outstanding ();
  next_expected_ = sent_;
  abandoned_ = true;
}

std::string
EchoChecker::summary () const
{
  // The tests' blocks_back looks for "back N" in the output, so this wording is relied on.
  std::string text = "sent " + std::to_string (sent_) + ", back " + std::to_string (returned_) + ", lost "
                     + std::to_string (lost_) + ", corrupt " + std::to_string (corrupt_) + ", out of order "
                     + std::to_string (late_);
  if (unanswered_ > 0)
    text += ", " + std::to_string (unanswered_) + " unanswered at removal";
  return text;
}

}  // namespace kux::remote
