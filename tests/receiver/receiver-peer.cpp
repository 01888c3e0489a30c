#include "tests/receiver/receiver-peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>

namespace kux::test {

std::string
UdrPacket::text () const
{
  if (payload.size () <= KUX_UDR_TEXT_OFFSET)
    return {};
  const char *start = reinterpret_cast<const char *> (payload.data () + KUX_UDR_TEXT_OFFSET);
  return std::string (start, strnlen (start, payload.size () - KUX_UDR_TEXT_OFFSET));
}

std::vector<std::byte>
udr_bytes (guint32 length, std::initializer_list<guint32> words, const std::string &tail, bool nul)
{
  std::vector<std::byte> bytes (KUX_UDR_HEADER_SIZE + 4 * words.size ());
  kux_udr_write_u32 (bytes, KUX_UDR_HEADER_LENGTH_OFFSET, length);
  kux_udr_write_u32 (bytes, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET, 0x12345678);
  kux_udr_write_u32 (bytes, KUX_UDR_HEADER_MAGIC_OFFSET, KUX_UDR_MAGIC);
  gsize offset = KUX_UDR_HEADER_SIZE;
  for (guint32 word : words)
    {
      kux_udr_write_u32 (bytes, offset, word);
      offset += 4;
    }
  for (char c : tail)
    bytes.push_back (static_cast<std::byte> (c));
  if (nul)
    bytes.push_back (std::byte{ 0 });
  return bytes;
}

std::vector<std::byte>
udr_connect_request (gint32 device_id, const std::string &remote_name)
{
  return udr_bytes (static_cast<guint32> (8 + remote_name.size () + 1),
                    { UDR_CONNECT_REQUEST, static_cast<guint32> (device_id) }, remote_name, true);
}

std::vector<std::byte>
udr_data_packet (gint32 device_id, const std::vector<std::byte> &data, guint32 flag)
{
  auto bytes = udr_bytes (static_cast<guint32> (16 + data.size ()),
                          { UDR_DATA_PACKET, static_cast<guint32> (device_id), flag,
                            static_cast<guint32> (data.size ()) });
  bytes.insert (bytes.end (), data.begin (), data.end ());
  return bytes;
}

ReceiverPeer::ReceiverPeer (const char *session_id)
{
  local_ = connect_loopback (listener_.port ());
  remote_ = listener_.accept ();
  EXPECT_NE (local_, nullptr);
  EXPECT_NE (remote_, nullptr);
  receiver_ = KUX_RECEIVER (g_object_new (KUX_TYPE_RECEIVER, "connection", local_, "session-id", session_id, NULL));
  g_signal_connect (receiver_, "disconnected",
                    G_CALLBACK (+[] (KuxReceiver *, gpointer user_data) { ++*static_cast<int *> (user_data); }),
                    &disconnected_);
}

ReceiverPeer::~ReceiverPeer ()
{
  drop_receiver ();
  g_clear_object (&local_);
  g_clear_object (&remote_);
}

void
ReceiverPeer::drop_receiver ()
{
  g_clear_object (&receiver_);
}

void
ReceiverPeer::send (const std::vector<std::byte> &bytes)
{
  ASSERT_TRUE (write_all (remote_, bytes.data (), bytes.size ()));
}

bool
ReceiverPeer::receive (void *data, gsize size, guint timeout_ms)
{
  struct State {
    bool done = false;
    bool ok = false;
    gsize got = 0;
  } state;
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  g_input_stream_read_all_async (
      g_io_stream_get_input_stream (G_IO_STREAM (remote_)), data, size, G_PRIORITY_DEFAULT, cancellable,
      [] (GObject *source, GAsyncResult *result, gpointer user_data) {
        auto *st = static_cast<State *> (user_data);
        st->ok = g_input_stream_read_all_finish (G_INPUT_STREAM (source), result, &st->got, nullptr);
        st->done = true;
      },
      &state);
  if (!run_until ([&] { return state.done; }, timeout_ms))
    {
      g_cancellable_cancel (cancellable);
      run_until ([&] { return state.done; });
      return false;
    }
  return state.ok && state.got == size;
}

std::optional<UdrPacket>
ReceiverPeer::receive_packet (guint timeout_ms)
{
  std::byte header[KUX_UDR_HEADER_SIZE];
  if (!receive (header, sizeof header, timeout_ms))
    return std::nullopt;
  UdrPacket packet;
  packet.length = kux_udr_read_u32 (header, KUX_UDR_HEADER_LENGTH_OFFSET);
  packet.sequence_id = kux_udr_read_u32 (header, KUX_UDR_HEADER_SEQUENCE_ID_OFFSET);
  packet.magic = kux_udr_read_u32 (header, KUX_UDR_HEADER_MAGIC_OFFSET);
  packet.payload.resize (packet.length);
  if (packet.length > 0 && !receive (packet.payload.data (), packet.length, timeout_ms))
    return std::nullopt;
  return packet;
}

void
ReceiverPeer::close_remote (bool reset)
{
  GSocket *socket = g_socket_connection_get_socket (remote_);
  if (reset)
    {
      struct linger linger = { 1, 0 };
      setsockopt (g_socket_get_fd (socket), SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
    }
  g_socket_close (socket, nullptr);
}

}  // namespace kux::test
