/*
 * Gives a test both ends of a loopback connection: a KuxReceiver is built on the local end while
 * the test writes and reads packets at the remote one. Reads are asynchronous and run the main
 * loop while they wait, so the receiver's work on that loop goes on meanwhile. A packet is read as
 * a header, whose length then sizes the payload read.
 */
#include "tests/receiver/receiver-peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>

namespace kux::test {

ReceiverPeer::ReceiverPeer (const char *session_id)
{
  local_ = connect_loopback (listener_.port ());
  remote_ = listener_.accept ();
  EXPECT_NE (local_, nullptr);
  EXPECT_NE (remote_, nullptr);
  receiver_ = KUX_RECEIVER (g_object_new (KUX_TYPE_RECEIVER, "connection", local_, "session-id", session_id, NULL));
  // The handler counts into a member, so the receiver should not emit this signal after the peer
  // is gone.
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
  // Also clears the pointer, so the destructor's call does nothing after a test has dropped the
  // receiver itself.
  g_clear_object (&receiver_);
}

void
ReceiverPeer::send (kux::le::ConstBytes bytes)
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
      // The callback still writes to state on this stack, and the read to the caller's buffer, so
      // wait for the cancelled read to finish.
      run_until ([&] { return state.done; });
      return false;
    }
  // End of stream counts as success with fewer bytes, hence the size check.
  return state.ok && state.got == size;
}

std::optional<UdrPacket>
ReceiverPeer::receive_packet (guint timeout_ms)
{
  uint8_t header[KUX_UDR_HEADER_SIZE];
  if (!receive (header, sizeof header, timeout_ms))
    return std::nullopt;
  std::vector<uint8_t> payload (kux_udr_header_parse (header).length);
  // The timeout applies to header and payload separately.
  if (!payload.empty () && !receive (payload.data (), payload.size (), timeout_ms))
    return std::nullopt;
  return UdrPacket::parse (header, std::move (payload));
}

void
ReceiverPeer::close_remote (bool reset)
{
  GSocket *socket = g_socket_connection_get_socket (remote_);
  if (reset)
    {
      // Lingering on with zero seconds makes the close below reset the connection.
      struct linger linger = { 1, 0 };
      setsockopt (g_socket_get_fd (socket), SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
    }
  g_socket_close (socket, nullptr);
}

}  // namespace kux::test
