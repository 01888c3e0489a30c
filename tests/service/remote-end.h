/* A test-side remote end: accepts the service's receiver connection and
 * speaks UDR packets from the remote side, with its own encoder so the
 * service's packet builder is checked against the byte layout itself. */
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kux-test-support.h"

namespace kux::test {

struct UdrPacket {
  uint32_t length = 0;
  uint32_t sequence_id = 0;
  uint32_t magic = 0;
  uint32_t type = 0;
  int32_t device_id = 0;
  std::vector<uint8_t> payload;   /* the whole payload, type word included */

  /* The NUL-terminated text after the device id (status text, session id). */
  std::string text () const;
  /* A data packet's data (payload offset 16, data_length bytes). */
  std::vector<uint8_t> data () const;
  uint32_t data_length () const;
};

class RemoteEnd {
 public:
  RemoteEnd ();
  ~RemoteEnd ();

  guint16 port () const { return listener_.port (); }
  /* Waits (iterating the main loop) for the service to connect. */
  bool accept (guint timeout_ms = 5000);

  /* Waits until a packet of @type (and @device_id unless -1) arrived. */
  bool wait_for (uint32_t type, int32_t device_id = -1, guint timeout_ms = 10000);
  std::vector<UdrPacket> packets () const;
  std::vector<UdrPacket> of_type (uint32_t type) const;
  bool closed () const { return closed_; }

  bool send_connect_request (int32_t device_id, const std::string &remote_name);
  bool send_data (int32_t device_id, const std::vector<uint8_t> &data);
  bool send_raw (const std::vector<uint8_t> &bytes);
  void close ();

 private:
  void read_loop ();

  LoopbackListener listener_;
  GSocketConnection *connection_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<UdrPacket> packets_;
  std::atomic<bool> closed_{ false };
};

std::vector<uint8_t> udr_packet (uint32_t type, int32_t device_id, const std::vector<uint8_t> &rest);

}  // namespace kux::test
