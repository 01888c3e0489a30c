/* KuxReceiver against a real loopback peer, without shared devices: the read
 * loop, the writer, dispatch and disposal. */
#include "receiver/kux-receiver-private.h"
#include "tests/receiver/receiver-peer.h"

#include <gtest/gtest.h>

using namespace kux::test;

namespace {

/* A connect request for an id nobody has: handled with this one line, so it
 * shows that the packets before it were read in full. */
constexpr const char *kNoDevice = "There is no shared device for the packet";

size_t
warnings (const LogCapture &log)
{
  size_t n = 0;
  for (const auto &record : log.records ())
    if (record.level & G_LOG_LEVEL_WARNING)
      ++n;
  return n;
}

TEST (Receiver, Properties)
{
  ReceiverPeer peer ("session-1");
  g_autofree gchar *session = nullptr;
  g_autoptr (GIOStream) connection = nullptr;
  g_object_get (peer.receiver (), "session-id", &session, "connection", &connection, NULL);
  EXPECT_STREQ (session, "session-1");
  EXPECT_EQ (connection, G_IO_STREAM (peer.local ()));
  EXPECT_STREQ (kux_receiver_get_session_id (peer.receiver ()), "session-1");

  ReceiverPeer anonymous (nullptr);
  EXPECT_EQ (kux_receiver_get_session_id (anonymous.receiver ()), nullptr);

  CriticalsAllowed allowed;
  LogCapture log;
  GObject *not_a_receiver = G_OBJECT (g_object_new (G_TYPE_OBJECT, NULL));
  EXPECT_EQ (kux_receiver_get_session_id (reinterpret_cast<KuxReceiver *> (not_a_receiver)), nullptr);
  EXPECT_EQ (log.count_containing ("KUX_IS_RECEIVER (receiver)"), 1u);
  EXPECT_EQ (kux_receiver_get_shared_device (peer.receiver (), nullptr, 1), nullptr);
  EXPECT_EQ (log.count_containing ("usb_hub_name != NULL"), 1u);
  EXPECT_EQ (kux_receiver_get_shared_device_from_device_info (peer.receiver (), nullptr), nullptr);
  EXPECT_EQ (log.count_containing ("device_info != NULL"), 1u);
  g_object_unref (not_a_receiver);
}

/* The stream ending anywhere ends the receiver with "disconnected" and no
 * log line; a reset is logged. */
TEST (Receiver, EndOfStreamAndReset)
{
  struct Case {
    const char *name;
    std::vector<uint8_t> before_close;
    bool reset;
    size_t warnings;
  } cases[] = {
    { "between packets", udr_connect_request (99, "pc"), false, 1 /* kNoDevice */ },
    { "inside a header", std::vector<uint8_t> (5, 1), false, 0 },
    { "inside a payload", udr_bytes (20, { UDR_DATA_PACKET, 1 }), false, 0 },
    { "reset while a header is awaited", {}, true, 1 },
  };
  for (auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      LogCapture log;
      ReceiverPeer peer;
      if (!c.before_close.empty ())
        peer.send (c.before_close);
      if (c.warnings > 0 && !c.reset)
        {
          ASSERT_TRUE (log.wait_for (kNoDevice));
        }
      peer.close_remote (c.reset);
      ASSERT_TRUE (run_until ([&] { return peer.disconnected () > 0; }));
      run_for (50);
      EXPECT_EQ (peer.disconnected (), 1);
      EXPECT_EQ (warnings (log), c.warnings);
      EXPECT_EQ (log.count_containing ("There was a problem reading the receiver packet: "), c.reset ? 1u : 0u);
    }
}

TEST (Receiver, TooLargePacketEndsTheReceiver)
{
  for (guint32 length : { 0xffffffffu, KUX_UDR_MAX_PAYLOAD_LENGTH + 1 })
    {
      SCOPED_TRACE (length);
      LogCapture log;
      ReceiverPeer peer;
      peer.send (udr_bytes (length, { UDR_DATA_PACKET, 1, 1, 0 }));
      ASSERT_TRUE (run_until ([&] { return peer.disconnected () > 0; }));
      EXPECT_EQ (log.count ("The receiver packet is too large: " + std::to_string (length) + " bytes"), 1u);
      /* Nothing more is read from that connection. */
      peer.send (udr_connect_request (99, "pc"));
      run_for (100);
      EXPECT_FALSE (log.has (kNoDevice));
      EXPECT_EQ (peer.disconnected (), 1);
    }
}

/* Malformed payloads are dropped one by one and reading goes on. */
TEST (Receiver, MalformedPacketsAreDropped)
{
  const std::vector<std::vector<uint8_t>> malformed = {
    udr_bytes (0, {}),
    udr_bytes (3, {}, "abc"),
    udr_bytes (15, { UDR_DATA_PACKET, 1, 1 }, "abc"),
    udr_bytes (19, { UDR_DATA_PACKET, 1, 1, 4 }, "abc"),
    udr_bytes (7, { UDR_CONNECT_REQUEST }, "abc"),
    udr_bytes (8, { UDR_CONNECT_REQUEST, 1 }),
    udr_bytes (10, { UDR_CONNECT_REQUEST, 1 }, "pc"),
  };
  LogCapture log;
  ReceiverPeer peer;
  for (const auto &packet : malformed)
    peer.send (packet);
  peer.send (udr_connect_request (99, "pc"));
  ASSERT_TRUE (log.wait_for (kNoDevice));
  EXPECT_EQ (log.count ("Dropping a malformed receiver packet"), malformed.size ());
  EXPECT_EQ (log.find ("Dropping a malformed receiver packet").front ().level, G_LOG_LEVEL_WARNING);
  EXPECT_EQ (peer.disconnected (), 0);
}

/* Types without a meaning on receipt are read in full and dropped silently;
 * a disconnect request is logged and reading goes on. */
TEST (Receiver, DispatchOfRequestsWithoutDevices)
{
  LogCapture log;
  ReceiverPeer peer;
  /* Type 7 whose payload looks like another header: it must be skipped. */
  auto type7 = udr_bytes (24, { 7, 1, 16, 0, 0x8888, UDR_CONNECT_REQUEST });
  peer.send (type7);
  for (guint32 type :
       { UDR_CONNECT_ESTABLISHED_ANSWER, UDR_CONNECT_ERROR_ANSWER, UDR_DEVICE_ADDED, UDR_DEVICE_REMOVED })
    peer.send (udr_bytes (9, { type, 1 }, "", true));
  peer.send (udr_bytes (4, { UDR_DISCONNECT_REQUEST }));
  peer.send (udr_data_packet (42, { 1, 2 }, 0xdead));
  peer.send (udr_connect_request (43, "pc"));
  ASSERT_TRUE (run_until ([&] { return log.count (kNoDevice) == 2; }));

  EXPECT_EQ (log.count ("UDR_DISCONNECT_REQUEST"), 1u);
  EXPECT_EQ (log.count ("UDR_DATA_PACKET"), 1u);
  EXPECT_EQ (log.count ("UDR_CONNECT_REQUEST"), 1u);
  EXPECT_EQ (warnings (log), 2u);
  for (const auto &record : log.find (kNoDevice))
    EXPECT_EQ (record.domain, "ZEQ");
  EXPECT_EQ (log.find ("UDR_DATA_PACKET").front ().function, "handle_receiver_request");
  EXPECT_EQ (log.find (kNoDevice).front ().function, "send_packet_to_driver");
  EXPECT_EQ (log.find (kNoDevice).back ().function, "connect_request");

  /* The connect request for an unknown id got no answer: the first packet
   * the peer sees is the marker queued now. */
  kux_receiver_queue_packet (peer.receiver (), kux_udr_packet_new_device_added (77, "marker"));
  auto packet = peer.receive_packet ();
  ASSERT_TRUE (packet);
  EXPECT_EQ (packet->type, UDR_DEVICE_ADDED);
  EXPECT_EQ (packet->text (), "marker");

  /* Reading went on after the disconnect request, so a close is noticed. */
  peer.close_remote ();
  EXPECT_TRUE (run_until ([&] { return peer.disconnected () == 1; }));
}

TEST (Receiver, QueuedPacketsAreWrittenInOrderWithSharedSequenceNumbers)
{
  ReceiverPeer a;
  ReceiverPeer b;
  kux_udr_packet_set_next_sequence_id (0xfffffffe);
  kux_receiver_queue_packet (a.receiver (), kux_udr_packet_new_device_added (1, "one"));
  kux_receiver_queue_packet (b.receiver (), kux_udr_packet_new_device_added (2, "two"));
  kux_receiver_queue_packet (a.receiver (), kux_udr_packet_new_connect_error_answer (3));
  kux_receiver_queue_packet (a.receiver (), kux_udr_packet_new_data (4, {}));

  std::vector<std::pair<guint32, gint32>> seen;
  for (int i = 0; i < 3; ++i)
    {
      auto packet = a.receive_packet ();
      ASSERT_TRUE (packet);
      seen.emplace_back (packet->sequence_id, packet->device_id);
    }
  EXPECT_EQ (seen, (std::vector<std::pair<guint32, gint32>>{ { 0xfffffffe, 1 }, { 0, 3 }, { 1, 4 } }));
  auto other = b.receive_packet ();
  ASSERT_TRUE (other);
  EXPECT_EQ (other->sequence_id, 0xffffffffu);
  EXPECT_EQ (other->text (), "two");
  EXPECT_TRUE (run_until ([&] { return kux_receiver_get_queued_bytes (a.receiver ()) == 0; }));
}

/* A failed write stops the writer for good; the read side goes on. */
TEST (Receiver, FailedWriteStopsTheWriter)
{
  LogCapture log;
  ReceiverPeer peer;
  g_socket_shutdown (g_socket_connection_get_socket (peer.local ()), FALSE, TRUE, nullptr);

  kux_receiver_queue_packet (peer.receiver (), kux_udr_packet_new_connect_error_answer (1));
  ASSERT_TRUE (run_until (
      [&] { return log.count_containing ("There was a problem writing shared device data to receiver: ") > 0; }));
  /* The failed packet stays counted, at what it costs in memory (its
   * 20 bytes, their block and their record), and so do the next two. */
  const guint64 one = kux_receiver_get_queued_bytes (peer.receiver ());
  EXPECT_GE (one, 20u + 64u);
  kux_receiver_queue_packet (peer.receiver (), kux_udr_packet_new_connect_error_answer (2));
  kux_receiver_queue_packet (peer.receiver (), kux_udr_packet_new_connect_error_answer (3));
  run_for (100);
  EXPECT_EQ (log.count_containing ("There was a problem writing shared device data to receiver: "), 1u);
  EXPECT_EQ (kux_receiver_get_queued_bytes (peer.receiver ()), 3 * one);

  peer.send (udr_connect_request (99, "pc"));
  EXPECT_TRUE (log.wait_for (kNoDevice));
  EXPECT_EQ (peer.disconnected (), 0);
  /* Dropping it releases the packets left in the queue (ASan checks). */
}

/* Dropping a receiver in the middle of a read: nothing happens afterwards
 * but the payload completion's line. */
TEST (Receiver, DisposeWhileReading)
{
  struct Case {
    const char *name;
    std::vector<uint8_t> sent;
    size_t cancelled_lines;
  } cases[] = {
    { "waiting for a header", {}, 0 },
    { "inside a header", std::vector<uint8_t> (5, 0), 0 },
    { "inside a payload", udr_bytes (64, { UDR_DATA_PACKET, 1 }), 1 },
  };
  for (auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      LogCapture log;
      ReceiverPeer peer;
      if (!c.sent.empty ())
        peer.send (c.sent);
      run_for (50);
      kux_receiver_queue_packet (peer.receiver (), kux_udr_packet_new_connect_error_answer (1));
      kux_receiver_queue_packet (peer.receiver (), kux_udr_packet_new_connect_error_answer (2));
      peer.drop_receiver ();
      EXPECT_EQ (log.count ("Disposing receiver"), 1u);
      /* The rest of the packet and a close arrive after the receiver has gone. */
      peer.send (std::vector<uint8_t> (100, 0));
      peer.close_remote ();
      run_for (100);
      EXPECT_EQ (peer.disconnected (), 0);
      EXPECT_EQ (log.count_containing ("There was a problem reading the receiver packet data: "), c.cancelled_lines);
      EXPECT_EQ (log.count_containing ("There was a problem reading the receiver packet: "), 0u);
    }
}

}  // namespace
