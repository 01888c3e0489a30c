/* Reads a fuzzer's input as a sequence of small decisions.  Every read is
 * defined for every input: past the end, numbers read as 0 and byte runs as
 * empty, so a target never depends on the input's length being "right".
 * Header-only and free of libFuzzer, so the replay tests (built with the
 * normal compiler) run the same targets. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kux::fuzz {

class Input {
 public:
  Input (const uint8_t *data, size_t size) : data_ (data), size_ (size) {}

  bool empty () const { return pos_ >= size_; }
  size_t remaining () const { return size_ - pos_; }

  uint8_t u8 () { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16 () { return static_cast<uint16_t> (u8 () | u8 () << 8); }
  uint32_t u32 () { return static_cast<uint32_t> (u16 () | static_cast<uint32_t> (u16 ()) << 16); }
  bool flag () { return (u8 () & 1) != 0; }
  /* A number in [0, @bound); 0 when @bound is 0. */
  unsigned below (unsigned bound) { return bound == 0 ? 0 : u8 () % bound; }

  /* A run of at most @max bytes: a length byte, then that many bytes. */
  std::vector<uint8_t> bytes (size_t max)
  {
    size_t length = u8 ();
    if (length > max)
      length = max;
    return take (length);
  }
  std::string text (size_t max)
  {
    std::vector<uint8_t> b = bytes (max);
    return std::string (b.begin (), b.end ());
  }
  /* The next @length bytes (fewer at the end). */
  std::vector<uint8_t> take (size_t length)
  {
    if (length > remaining ())
      length = remaining ();
    std::vector<uint8_t> out (data_ + pos_, data_ + pos_ + length);
    pos_ += length;
    return out;
  }
  std::vector<uint8_t> rest () { return take (remaining ()); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace kux::fuzz
