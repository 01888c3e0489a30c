/* Little-endian reads and writes on byte spans, for the hub driver's request
 * and reply layouts and the descriptors devices return.  Reads are checked:
 * a read past the end of the span gives nothing. */
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kux::usb {

using Bytes = std::span<const std::byte>;
using MutableBytes = std::span<std::byte>;

inline std::optional<guint8> read_u8 (Bytes bytes, size_t offset)
{
  if (offset >= bytes.size ())
    return std::nullopt;
  return std::to_integer<guint8> (bytes[offset]);
}

inline std::optional<guint16> read_u16 (Bytes bytes, size_t offset)
{
  if (offset > bytes.size () || bytes.size () - offset < 2)
    return std::nullopt;
  return static_cast<guint16> (std::to_integer<guint16> (bytes[offset]) |
                               std::to_integer<guint16> (bytes[offset + 1]) << 8);
}

inline std::optional<guint32> read_u32 (Bytes bytes, size_t offset)
{
  if (offset > bytes.size () || bytes.size () - offset < 4)
    return std::nullopt;
  guint32 value = 0;
  for (size_t i = 0; i < 4; i++)
    value |= std::to_integer<guint32> (bytes[offset + i]) << (8 * i);
  return value;
}

/* Writes into a buffer the caller sized for the layout; out of range is a
 * programming error. */
inline void write_u8 (MutableBytes bytes, size_t offset, guint8 value)
{
  g_assert (offset < bytes.size ());
  bytes[offset] = std::byte{ value };
}

inline void write_u16 (MutableBytes bytes, size_t offset, guint16 value)
{
  g_assert (offset + 2 <= bytes.size ());
  bytes[offset] = std::byte (value & 0xff);
  bytes[offset + 1] = std::byte (value >> 8);
}

inline void write_u32 (MutableBytes bytes, size_t offset, guint32 value)
{
  g_assert (offset + 4 <= bytes.size ());
  for (size_t i = 0; i < 4; i++)
    bytes[offset + i] = std::byte ((value >> (8 * i)) & 0xff);
}

/* UTF-16LE text to a new UTF-8 text.  Stops at the first NUL unit or at the
 * last whole unit of @bytes; invalid UTF-16 gives NULL.  No units gives "". */
inline gchar *utf16le_to_utf8 (Bytes bytes)
{
  std::vector<gunichar2> units;
  units.reserve (bytes.size () / 2);
  for (size_t offset = 0; offset + 2 <= bytes.size (); offset += 2) {
    guint16 unit = *read_u16 (bytes, offset);
    if (unit == 0)
      break;
    units.push_back (unit);
  }
  if (units.empty ())
    return g_strdup ("");
  return g_utf16_to_utf8 (units.data (), static_cast<glong> (units.size ()), nullptr, nullptr, nullptr);
}

}  // namespace kux::usb
