/* Numbered test blocks for a device in the simulated driver's echo mode, and
 * the check of what comes back.
 *
 * A block of SIZE bytes starts with its number (little-endian 32-bit) and is
 * filled with a pattern derived from the number, so a block that comes back
 * shortened, altered or belonging to another number is told apart from one
 * that is merely late.  What comes back is the driver's read buffer: two
 * 32-bit words (buffer size, needed size) and then the block.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kux::remote {

/* Bytes in front of an echoed block: the read buffer's two size words. */
inline constexpr size_t kEchoPrefixSize = 8;
inline constexpr size_t kMinBlockSize = 4;

std::vector<uint8_t> make_block (uint32_t number, size_t size);

class EchoChecker {
 public:
  explicit EchoChecker (size_t block_size) : block_size_ (block_size) {}

  /* The next block to send; counts it as sent. */
  std::vector<uint8_t> next_block ();

  enum class Verdict { kInOrder, kAfterGap, kLate, kCorrupt };
  /* Checks one returned data area (prefix and block).  A gap counts the
   * skipped numbers as lost; a number already passed is late (out of
   * order or duplicated); a wrong size, a wrong pattern or a number never
   * sent is corrupt. */
  Verdict take (std::span<const uint8_t> data);

  /* At the end: blocks sent but never returned count as lost. */
  void finish ();
  /* The device went away: blocks still under way then are not lost but
   * unanswered (its reads were aborted), counted apart.  One that still
   * comes back (a read that completed just before the close) is taken. */
  void abandon ();

  uint64_t sent () const { return sent_; }
  uint64_t returned () const { return returned_; }
  uint64_t lost () const { return lost_; }
  uint64_t corrupt () const { return corrupt_; }
  uint64_t late () const { return late_; }
  uint64_t unanswered () const { return unanswered_; }
  /* Sent, not returned, and not yet counted as lost. */
  uint64_t outstanding () const { return sent_ > next_expected_ ? sent_ - next_expected_ : 0; }
  bool clean () const { return lost_ == 0 && corrupt_ == 0 && late_ == 0; }

  /* "sent 100, back 100, lost 0, corrupt 0, out of order 0", and
   * ", 1 unanswered at removal" when there were such blocks. */
  std::string summary () const;

 private:
  size_t block_size_;
  uint64_t sent_ = 0;
  uint64_t next_expected_ = 0;
  uint64_t returned_ = 0;
  uint64_t lost_ = 0;
  uint64_t corrupt_ = 0;
  uint64_t late_ = 0;
  uint64_t unanswered_ = 0;
  bool abandoned_ = false;
};

}  // namespace kux::remote
