/*
 * Plays the remote side of UDR sessions in two ways. RemoteEnd takes a connection from its
 * listener, and a reader thread then cuts the stream into packets and appends them to a list under
 * a mutex, which the test thread searches while it runs the main loop. RemoteSocket has no thread:
 * its caller blocks in each read or write and gets packets one at a time, checked before they are
 * returned. RemoteEnd must have accepted a connection before it can send.
 */
#include "tests/support/kux-test-remote-end.h"

#include <cstring>

#include "tests/support/kux-test-support.h"

namespace kux::test {

RemoteEnd::RemoteEnd () = default;

RemoteEnd::~RemoteEnd ()
{
  close ();
}

bool
RemoteEnd::accept (guint timeout_ms)
{
  // Reset before the thread starts, since read_loop() sets it when the stream ends. An earlier
  // reader must have been joined by close() first: assigning to a joinable std::thread ends the
  // process.
  closed_ = false;
  connection_ = listener_.accept (timeout_ms);
  if (connection_ == nullptr)
    return false;
  reader_ = std::thread ([this] { read_loop (); });
  return true;
}

void
RemoteEnd::read_loop ()
{
  GInputStream *in = g_io_stream_get_input_stream (G_IO_STREAM (connection_));
  for (;;)
    {
      uint8_t header[KUX_UDR_HEADER_SIZE];
      gsize got = 0;
      if (!g_input_stream_read_all (in, header, sizeof header, &got, nullptr, nullptr) || got != sizeof header)
        break;
      // The header alone tells how many bytes belong to this packet. The magic is not checked
      // here, only recorded; a zero length skips the second read.
      std::vector<uint8_t> payload (kux_udr_header_parse (header).length);
      if (!payload.empty ()
          && (!g_input_stream_read_all (in, payload.data (), payload.size (), &got, nullptr, nullptr)
              || got != payload.size ()))
        break;
      UdrPacket packet = UdrPacket::parse (header, std::move (payload));
      // Locked only for the append, not during a blocking read, so wait_for() can search the list
      // while the stream is idle.
      std::lock_guard lock (mutex_);
      packets_.push_back (std::move (packet));
    }
  closed_ = true;
}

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
  return send_raw (udr_connect_request (device_id, remote_name));
}

bool
RemoteEnd::send_data (int32_t device_id, const std::vector<uint8_t> &data)
{
  return send_raw (udr_data_packet (device_id, data));
}

void
RemoteEnd::close ()
{
  if (connection_ != nullptr)
    {
      // The reader blocks without a cancellable, so the shutdown is what wakes it. The join comes
      // before the close and the unref because read_loop() still uses the connection's input
      // stream.
      g_socket_shutdown (g_socket_connection_get_socket (connection_), TRUE, TRUE, nullptr);
      if (reader_.joinable ())
        reader_.join ();
      g_io_stream_close (G_IO_STREAM (connection_), nullptr, nullptr);
      g_clear_object (&connection_);
    }
}

RemoteSocket::RemoteSocket (GSocket *socket) : socket_ (socket)
{
  g_socket_set_timeout (socket_, 30);
}

RemoteSocket::~RemoteSocket ()
{
  close ();
}

bool
RemoteSocket::write (kux::le::ConstBytes bytes)
{
  gsize done = 0;
  while (done < bytes.size ())
    {
      gssize n = g_socket_send (socket_, reinterpret_cast<const char *> (bytes.data ()) + done, bytes.size () - done,
                                nullptr, nullptr);
      if (n <= 0)
        return false;
      done += static_cast<gsize> (n);
    }
  return true;
}

bool
receive_exactly (GSocket *socket, void *data, gsize size)
{
  gsize done = 0;
  while (done < size)
    {
      gssize n = g_socket_receive (socket, static_cast<char *> (data) + done, size - done, nullptr, nullptr);
      if (n <= 0)
        return false;
      done += static_cast<gsize> (n);
    }
  return true;
}

bool
RemoteSocket::read_exactly (void *data, gsize size)
{
  return receive_exactly (socket_, data, size);
}

std::optional<UdrPacket>
RemoteSocket::read_packet ()
{
  uint8_t header[KUX_UDR_HEADER_SIZE];
  if (!read_exactly (header, sizeof header))
    return std::nullopt;
  KuxUdrHeader h = kux_udr_header_parse (header);
  // The length is checked before it sizes the buffer, which also rules out payloads too short for
  // a type and device id. A refused header leaves its payload unread, so the next call would not
  // start at a packet.
  if (h.magic != KUX_UDR_MAGIC || h.length < KUX_UDR_ID_PAYLOAD_SIZE || h.length > KUX_UDR_MAX_PAYLOAD_LENGTH)
    return std::nullopt;
  std::vector<uint8_t> payload (h.length);
  if (!read_exactly (payload.data (), payload.size ()) || !kux_udr_payload_is_well_formed (payload))
    return std::nullopt;
  return UdrPacket::parse (header, std::move (payload));
}

bool
RemoteSocket::read_packet (guint32 *type, gint32 *id, std::vector<uint8_t> *data)
{
  std::optional<UdrPacket> packet = read_packet ();
  if (!packet)
    return false;
  *type = packet->type;
  *id = packet->device_id;
  *data = packet->type == UDR_DATA_PACKET ? packet->data () : std::vector<uint8_t> ();
  return true;
}

void
RemoteSocket::close ()
{
  if (socket_ != nullptr)
    {
      g_socket_close (socket_, nullptr);
      g_clear_object (&socket_);
    }
}

}  // namespace kux::test
