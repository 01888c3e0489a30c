/* Little-endian reads and writes on byte spans for the simulated drivers.
 * Out-of-range reads give 0 and out-of-range writes are dropped, so a short
 * caller buffer can never be overrun by the machine. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kux::sim::bytes {

inline uint8_t
get_u8 (std::span<const uint8_t> b, size_t off)
{
  return off < b.size () ? b[off] : 0;
}

inline uint16_t
get_u16 (std::span<const uint8_t> b, size_t off)
{
  return static_cast<uint16_t> (get_u8 (b, off) | (get_u8 (b, off + 1) << 8));
}

inline uint32_t
get_u32 (std::span<const uint8_t> b, size_t off)
{
  return static_cast<uint32_t> (get_u16 (b, off)) | (static_cast<uint32_t> (get_u16 (b, off + 2)) << 16);
}

inline void
put_u8 (std::span<uint8_t> b, size_t off, uint8_t v)
{
  if (off < b.size ())
    b[off] = v;
}

inline void
put_u16 (std::span<uint8_t> b, size_t off, uint16_t v)
{
  put_u8 (b, off, static_cast<uint8_t> (v & 0xff));
  put_u8 (b, off + 1, static_cast<uint8_t> (v >> 8));
}

inline void
put_u32 (std::span<uint8_t> b, size_t off, uint32_t v)
{
  put_u16 (b, off, static_cast<uint16_t> (v & 0xffff));
  put_u16 (b, off + 2, static_cast<uint16_t> (v >> 16));
}

/* UTF-16LE code units of @text (ASCII and UTF-8 alike), without terminator. */
std::vector<uint16_t> utf16_units (const std::string &text);

/* Reads UTF-16LE units from @b at @off up to a NUL unit or @max_units;
 * returns false when no terminator was found within them. */
bool read_utf16z (std::span<const uint8_t> b, size_t off, size_t max_units, std::string *out);

}  // namespace kux::sim::bytes
