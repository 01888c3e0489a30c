/*
 * Plays the remote peer of a UDR connection for the tests. Accepting a connection starts a thread
 * that parses incoming packets into a list, while sending happens on the calling thread. The list
 * is shared under a mutex, and queries hand out copies of it. Closing shuts the socket down first,
 * which ends the thread, and only then releases the connection.
 */
#include "tests/service/remote-end.h"

#include <cstring>

#include "tests/support/kux-test-support.h"

namespace kux::test {

namespace {

// Assembles the value byte by byte, so neither host byte order nor alignment matters: 88 88 00 00
// gives 0x8888.
uint32_t
le32 (const uint8_t *p)
{
  return static_cast<uint32_t> (p[0]) | static_cast<uint32_t> (p[1]) << 8 | static_cast<uint32_t> (p[2]) << 16
         | static_cast<uint32_t> (p[3]) << 24;
}

void
put32 (std::vector<uint8_t> &out, uint32_t value)
{
  for (int i = 0; i < 4; i++)
    out.push_back (static_cast<uint8_t> (value >> (8 * i)));
}

}  // namespace

// Skips type and device id, and strnlen bounds the search, so text without a NUL ends at the
// payload's end.
std::string
UdrPacket::text () const
{
  if (payload.size () <= 8)
    return "";
  const char *start = reinterpret_cast<const char *> (payload.data () + 8);
  size_t max = payload.size () - 8;
  return std::string (start, strnlen (start, max));
}

// This is the length the sender claims, which may exceed what arrived; data() limits it.
uint32_t
UdrPacket::data_length () const
{
  return payload.size () >= 16 ? le32 (payload.data () + 12) : 0;
}

std::vector<uint8_t>
UdrPacket::data () const
{
  if (payload.size () < 16)
    return {};
  // A claim of 10 in an 18-byte payload gives 2 bytes.
  size_t n = std::min<size_t> (data_length (), payload.size () - 16);
  return std::vector<uint8_t> (payload.begin () + 16, payload.begin () + 16 + static_cast<long> (n));
}

std::vector<uint8_t>
udr_packet (uint32_t type, int32_t device_id, const std::vector<uint8_t> &rest)
{
  std::vector<uint8_t> out;
  // The length leaves out the 12-byte header: a 3-byte rest gives 11.
  put32 (out, static_cast<uint32_t> (8 + rest.size ()));
  put32 (out, 0);
  put32 (out, 0x8888);
  put32 (out, type);
  put32 (out, static_cast<uint32_t> (device_id));
  out.insert (out.end (), rest.begin (), rest.end ());
  return out;
}

RemoteEnd::RemoteEnd () = default;

RemoteEnd::~RemoteEnd ()
{
  close ();
}

bool
RemoteEnd::accept (guint timeout_ms)
{
  connection_ = listener_.accept (timeout_ms);
  if (connection_ == nullptr)
    return false;
  // Started only once connection_ is set, because the thread reads it without the lock.
  reader_ = std::thread ([this] { read_loop (); });
  return true;
}

void
RemoteEnd::read_loop ()
{
  GInputStream *in = g_io_stream_get_input_stream (G_IO_STREAM (connection_));
  for (;;)
    {
      uint8_t header[12];
      gsize got = 0;
      // At end of stream read_all succeeds with a short count, so the count must be compared too.
      // A packet cut off midway is not recorded.
      if (!g_input_stream_read_all (in, header, sizeof header, &got, nullptr, nullptr) || got != sizeof header)
        break;
      UdrPacket packet;
      packet.length = le32 (header);
      packet.sequence_id = le32 (header + 4);
      packet.magic = le32 (header + 8);
      packet.payload.resize (packet.length);
      if (packet.length > 0
          && (!g_input_stream_read_all (in, packet.payload.data (), packet.length, &got, nullptr, nullptr)
              || got != packet.length))
        break;
      if (packet.length >= 4)
        packet.type = le32 (packet.payload.data ());
      if (packet.length >= 8)
        packet.device_id = static_cast<int32_t> (le32 (packet.payload.data () + 4));
      // Locked only after the blocking reads, so queries don't wait on the network.
      std::lock_guard lock (mutex_);
      packets_.push_back (std::move (packet));
    }
  closed_ = true;
}

// Searches everything received so far, so an earlier packet satisfies the wait at once. A negative
// device_id matches any device.
bool
RemoteEnd::wait_for (uint32_t type, int32_t device_id, guint timeout_ms)
{
  return run_until (
      [&] {
        std::lock_guard lock (mutex_);
        for (const auto &p : packets_)
          if (p.type == type && (device_id < 0 || p.device_id == device_id))
            return true;
        return false;
      },
      timeout_ms);
}

std::vector<UdrPacket>
RemoteEnd::packets () const
{
  std::lock_guard lock (mutex_);
  return packets_;
}

std::vector<UdrPacket>
RemoteEnd::of_type (uint32_t type) const
{
  std::lock_guard lock (mutex_);
  std::vector<UdrPacket> out;
  for (const auto &p : packets_)
    if (p.type == type)
      out.push_back (p);
  return out;
}

bool
RemoteEnd::send_raw (const std::vector<uint8_t> &bytes)
{
  return connection_ != nullptr && write_all (connection_, bytes.data (), bytes.size ());
}

bool
RemoteEnd::send_connect_request (int32_t device_id, const std::string &remote_name)
{
  std::vector<uint8_t> name (remote_name.begin (), remote_name.end ());
  name.push_back (0);
  return send_raw (udr_packet (3, device_id, name));
}

bool
RemoteEnd::send_data (int32_t device_id, const std::vector<uint8_t> &data)
{
  // With type and device id in front, these two words put the data at offset 16, where data()
  // expects it.
  std::vector<uint8_t> rest;
  put32 (rest, 1);
  put32 (rest, static_cast<uint32_t> (data.size ()));
  rest.insert (rest.end (), data.begin (), data.end ());
  return send_raw (udr_packet (2, device_id, rest));
}

void
RemoteEnd::close ()
{
  if (connection_ != nullptr)
    {
      // Wakes a reader blocked in a read. The join has to come before the connection is released,
      // since the loop still uses its stream. Clearing the pointer makes a second close(), as from
      // the destructor, do nothing.
      g_socket_shutdown (g_socket_connection_get_socket (connection_), TRUE, TRUE, nullptr);
      if (reader_.joinable ())
        reader_.join ();
      g_io_stream_close (G_IO_STREAM (connection_), nullptr, nullptr);
      g_clear_object (&connection_);
    }
}

}  // namespace kux::test
