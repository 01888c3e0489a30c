/* A remote end for receiver tests: the test's side of a real loopback TCP
 * connection whose other side a KuxReceiver owns; its packets are the
 * support's (kux-test-udr.h). */
#pragma once

#include "receiver/kux-receiver.h"
#include "receiver/kux-udr-packet.h"
#include "tests/support/kux-test-support.h"
#include "tests/support/kux-test-udr.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kux::test {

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

  void send (kux::le::ConstBytes bytes);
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
