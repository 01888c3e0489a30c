/* Little-endian fields in byte buffers: the one helper family for every wire
 * and driver layout (hub and filter driver requests, descriptors, UDR
 * packets, the simulated drivers' answers).
 *
 * Reads are checked and give nothing past the end of the buffer, so bytes
 * from a driver or a peer are read without trusting their length.  Writes
 * go into buffers the caller sized for the layout: one out of range is a
 * programming error and asserts.  Views take std::byte and uint8_t buffers
 * alike (spans, vectors, arrays).  Header only: usable from every layer,
 * the tools and the benchmarks.
 */
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <type_traits>
#include <vector>

namespace kux::le {

template <typename T>
concept ByteType =
    sizeof (T) == 1
    && (std::is_same_v<
            std::remove_cv_t<T>,
            std::
                byte> || std::is_same_v<std::remove_cv_t<T>, unsigned char> || std::is_same_v<std::remove_cv_t<T>, char>);

template <typename R>
concept ConstByteRange =
    std::ranges::contiguous_range<R> && std::ranges::sized_range<R> && ByteType<std::ranges::range_value_t<R>>;

template <typename R>
concept MutableByteRange =
    ConstByteRange<R> && !std::is_const_v<std::remove_reference_t<std::ranges::range_reference_t<R>>>;

/* Whether @width bytes at @offset lie within @size bytes (no overflow). */
constexpr bool
fits (size_t size, size_t offset, size_t width)
{
  return offset <= size && size - offset >= width;
}

/* A read-only view of any byte buffer. */
class ConstBytes {
 public:
  template <ConstByteRange R>
  ConstBytes (const R &range) /* NOLINT: converts on purpose */
      : data_ (reinterpret_cast<const uint8_t *> (std::ranges::data (range))), size_ (std::ranges::size (range))
  {
  }
  ConstBytes (const void *data, size_t size) : data_ (static_cast<const uint8_t *> (data)), size_ (size) {}

  const uint8_t *data () const { return data_; }
  size_t size () const { return size_; }
  /* The bytes from @offset on; empty past the end. */
  ConstBytes from (size_t offset) const
  {
    return offset <= size_ ? ConstBytes (data_ + offset, size_ - offset) : ConstBytes (data_, 0);
  }

 private:
  const uint8_t *data_;
  size_t size_;
};

/* A writable view of any byte buffer. */
class MutableBytes {
 public:
  template <MutableByteRange R>
  MutableBytes (R &&range) /* NOLINT: converts on purpose */
      : data_ (reinterpret_cast<uint8_t *> (std::ranges::data (range))), size_ (std::ranges::size (range))
  {
  }
  MutableBytes (void *data, size_t size) : data_ (static_cast<uint8_t *> (data)), size_ (size) {}

  uint8_t *data () const { return data_; }
  size_t size () const { return size_; }

 private:
  uint8_t *data_;
  size_t size_;
};

template <typename T>
std::optional<T>
read (ConstBytes bytes, size_t offset)
{
  static_assert (std::is_unsigned_v<T>);
  if (!fits (bytes.size (), offset, sizeof (T)))
    return std::nullopt;
  T value = 0;
  for (size_t i = 0; i < sizeof (T); i++)
    value = static_cast<T> (value | static_cast<T> (bytes.data ()[offset + i]) << (8 * i));
  return value;
}

template <typename T>
void
write (MutableBytes bytes, size_t offset, T value)
{
  static_assert (std::is_unsigned_v<T>);
  g_assert (fits (bytes.size (), offset, sizeof (T)));
  for (size_t i = 0; i < sizeof (T); i++)
    bytes.data ()[offset + i] = static_cast<uint8_t> ((value >> (8 * i)) & 0xff);
}

inline std::optional<uint8_t>
read_u8 (ConstBytes bytes, size_t offset)
{
  return read<uint8_t> (bytes, offset);
}
inline std::optional<uint16_t>
read_u16 (ConstBytes bytes, size_t offset)
{
  return read<uint16_t> (bytes, offset);
}
inline std::optional<uint32_t>
read_u32 (ConstBytes bytes, size_t offset)
{
  return read<uint32_t> (bytes, offset);
}
inline std::optional<int32_t>
read_i32 (ConstBytes bytes, size_t offset)
{
  auto value = read<uint32_t> (bytes, offset);
  return value ? std::optional<int32_t> (static_cast<int32_t> (*value)) : std::nullopt;
}

inline void
write_u8 (MutableBytes bytes, size_t offset, uint8_t value)
{
  write<uint8_t> (bytes, offset, value);
}
inline void
write_u16 (MutableBytes bytes, size_t offset, uint16_t value)
{
  write<uint16_t> (bytes, offset, value);
}
inline void
write_u32 (MutableBytes bytes, size_t offset, uint32_t value)
{
  write<uint32_t> (bytes, offset, value);
}

/* UTF-16LE units before the first NUL unit among the whole units of @bytes;
 * nullopt when none of them is NUL (an unterminated text). */
inline std::optional<size_t>
utf16le_length (ConstBytes bytes)
{
  for (size_t units = 0; fits (bytes.size (), 2 * units, 2); units++)
    if (*read_u16 (bytes, 2 * units) == 0)
      return units;
  return std::nullopt;
}

/* UTF-16LE text to a new UTF-8 text.  Stops at the first NUL unit or at the
 * last whole unit of @bytes; invalid UTF-16 gives NULL.  No units gives "". */
inline gchar *
utf16le_to_utf8 (ConstBytes bytes)
{
  std::vector<gunichar2> units;
  units.reserve (bytes.size () / 2);
  for (size_t offset = 0; fits (bytes.size (), offset, 2); offset += 2)
    {
      guint16 unit = *read_u16 (bytes, offset);
      if (unit == 0)
        break;
      units.push_back (unit);
    }
  if (units.empty ())
    return g_strdup ("");
  return g_utf16_to_utf8 (units.data (), static_cast<glong> (units.size ()), nullptr, nullptr, nullptr);
}

}  // namespace kux::le
