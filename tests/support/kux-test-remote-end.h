/* The tests' remote ends: they accept the service's receiver connection and
 * speak UDR packets from the remote side (kux-test-udr.h).
 *
 * RemoteEnd collects every packet on a reader thread while the test thread
 * iterates the service's main loop.  RemoteSocket reads and writes blocking,
 * with a time-out, for session threads beside the main loop (the soak, the
 * fault sweep). */
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kux-test-support.h"
#include "tests/support/kux-test-udr.h"

namespace kux::test {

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

/* Reads exactly @size bytes from the blocking @socket: FALSE at the end of
 * the stream, on an error or at the socket's time-out. */
bool receive_exactly (GSocket *socket, void *data, gsize size);

/* The remote end of one session on a socket of its own: blocking reads and
 * writes with a time-out of 30 s; owns @socket. */
class RemoteSocket {
 public:
  explicit RemoteSocket (GSocket *socket);
  ~RemoteSocket ();
  RemoteSocket (const RemoteSocket &) = delete;
  RemoteSocket &operator= (const RemoteSocket &) = delete;

  bool write (kux::le::ConstBytes bytes);
  bool read_exactly (void *data, gsize size);
  int fd () const { return g_socket_get_fd (socket_); }
  /* The next packet, when it is one a reader accepts. */
  std::optional<UdrPacket> read_packet ();
  /* The same, as its type, device id and (data packets) data. */
  bool read_packet (guint32 *type, gint32 *id, std::vector<uint8_t> *data);
  void close ();

 private:
  GSocket *socket_;
};

}  // namespace kux::test
