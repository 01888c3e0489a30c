/* A remote end for receiver tests: the test's side of a real loopback TCP
 * connection whose other side a KuxReceiver owns. */
#pragma once

#include "receiver/kux-receiver.h"
#include "receiver/kux-udr-packet.h"
#include "tests/support/kux-test-support.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kux::test {

struct UdrPacket {
  guint32 length = 0;
  guint32 sequence_id = 0;
  guint32 magic = 0;
  std::vector<std::byte> payload;

  guint32 type () const { return kux_udr_read_u32 (payload, KUX_UDR_TYPE_OFFSET); }
  gint32 device_id () const { return kux_udr_read_i32 (payload, KUX_UDR_DEVICE_ID_OFFSET); }
  /* The NUL-terminated text after device_id ("" when there is none). */
  std::string text () const;
};

/* Raw little-endian packet bytes, built without touching the sequence counter. */
std::vector<std::byte> udr_bytes (guint32 length, std::initializer_list<guint32> words,
                                  const std::string &tail = {}, bool nul = false);
std::vector<std::byte> udr_connect_request (gint32 device_id, const std::string &remote_name);
std::vector<std::byte> udr_data_packet (gint32 device_id, const std::vector<std::byte> &data, guint32 flag = 1);

class ReceiverPeer {
 public:
  /* A receiver over one end of a fresh loopback connection; @session_id may be NULL. */
  explicit ReceiverPeer (const char *session_id = "abc");
  ~ReceiverPeer ();
  ReceiverPeer (const ReceiverPeer &) = delete;
  ReceiverPeer &operator= (const ReceiverPeer &) = delete;

  KuxReceiver *receiver () const { return receiver_; }
  /* Drops the receiver (the test's only reference). */
  void drop_receiver ();
  GSocketConnection *remote () const { return remote_; }
  GSocketConnection *local () const { return local_; }
  int disconnected () const { return disconnected_; }

  void send (const std::vector<std::byte> &bytes);
  /* Reads on the main loop until @size bytes arrived. */
  bool receive (void *data, gsize size, guint timeout_ms = 5000);
  std::optional<UdrPacket> receive_packet (guint timeout_ms = 5000);
  /* Closes the test's end (with @reset: an RST instead of a FIN). */
  void close_remote (bool reset = false);

 private:
  LoopbackListener listener_;
  GSocketConnection *local_ = nullptr;
  GSocketConnection *remote_ = nullptr;
  KuxReceiver *receiver_ = nullptr;
  int disconnected_ = 0;
};

}  // namespace kux::test
