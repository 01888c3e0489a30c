/* The fuzzer's end of a real loopback TCP connection: non-blocking sends
 * that keep the service's main loop turning (so neither side can wedge the
 * other on a full socket buffer) and a drain of whatever the service wrote.
 * Everything runs on the thread that runs the default main context. */
#pragma once

#include <gio/gio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "tests/support/kux-test-support.h"

namespace kux::fuzz {

/* Like kux::test::run_until, but polls every 100 us instead of every
 * 10 ms: workers change the simulated machine without waking the main loop,
 * and a fuzzer waits for that thousands of times. */
template <typename Done>
bool
spin_until (Done done, guint timeout_ms)
{
  const gint64 deadline = g_get_monotonic_time () + static_cast<gint64> (timeout_ms) * 1000;
  for (;;)
    {
      while (g_main_context_iteration (nullptr, FALSE)) {}
      if (done ())
        return true;
      if (g_get_monotonic_time () >= deadline)
        return false;
      g_usleep (100);
    }
}

class Peer {
 public:
  /* Takes @connection (the fuzzer's end). */
  explicit Peer (GSocketConnection *connection) : connection_ (connection)
  {
    socket_ = g_socket_connection_get_socket (connection_);
    g_socket_set_blocking (socket_, FALSE);
    /* Each send goes out at once, whatever is unacknowledged. */
    const int on = 1;
    setsockopt (g_socket_get_fd (socket_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    quick_ack ();
  }
  ~Peer () { close (); }
  Peer (const Peer &) = delete;
  Peer &operator= (const Peer &) = delete;

  bool open () const { return connection_ != nullptr; }

  /* Acknowledges what arrives at once instead of after the delayed-ACK
   * timer (40 ms on Linux): a service that writes two small messages in a
   * row holds the second back (Nagle) until the first is acknowledged, and
   * a fuzzer would wait that long thousands of times.  The kernel leaves
   * quick-ACK mode on its own, so it is turned on again at every read. */
  void quick_ack ()
  {
    const int on = 1;
    setsockopt (g_socket_get_fd (socket_), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  /* Reads what has arrived, without waiting.  False once the service
   * closed its end (or reset it). */
  bool drain ()
  {
    if (connection_ == nullptr || eof_)
      return false;
    /* Bytes of the vector's own type, so that the insert is one copy. */
    uint8_t buffer[65536];
    for (;;)
      {
        GError *error = nullptr;
        gssize n = g_socket_receive (socket_, reinterpret_cast<gchar *> (buffer), sizeof buffer, nullptr, &error);
        if (n > 0)
          {
            received_.insert (received_.end (), buffer, buffer + n);
            continue;
          }
        quick_ack ();
        if (n == 0 || !g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
          eof_ = true;
        g_clear_error (&error);
        return !eof_;
      }
  }

  /* Sends all of @data while the main loop runs; false if the service
   * closed its end or took nothing for @timeout_ms. */
  bool send (const void *data, size_t size, guint timeout_ms = 10000)
  {
    auto *bytes = static_cast<const char *> (data);
    gint64 deadline = g_get_monotonic_time () + static_cast<gint64> (timeout_ms) * 1000;
    while (size > 0 && connection_ != nullptr)
      {
        GError *error = nullptr;
        gssize n = g_socket_send (socket_, bytes, size, nullptr, &error);
        if (n > 0)
          {
            bytes += n;
            size -= static_cast<size_t> (n);
            deadline = g_get_monotonic_time () + static_cast<gint64> (timeout_ms) * 1000;
            continue;
          }
        const bool would_block = g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_clear_error (&error);
        if (!would_block || g_get_monotonic_time () > deadline)
          return false;
        drain ();
        g_main_context_iteration (nullptr, FALSE);
        g_usleep (50);
      }
    return size == 0;
  }
  bool send (const std::vector<uint8_t> &data) { return send (data.data (), data.size ()); }

  /* Turns the main loop for up to @ms, draining as it goes, or until
   * @done holds. */
  template <typename Done> bool run (Done done, guint ms)
  {
    return spin_until (
        [&] {
          drain ();
          return done ();
        },
        ms);
  }

  void shutdown_write ()
  {
    if (connection_ != nullptr)
      g_socket_shutdown (socket_, FALSE, TRUE, nullptr);
  }

  /* Closes; with @reset the service sees an RST instead of a FIN. */
  void close (bool reset = false)
  {
    if (connection_ == nullptr)
      return;
    if (reset)
      {
        const struct linger abort_on_close = { 1, 0 };
        setsockopt (g_socket_get_fd (socket_), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      }
    g_io_stream_close (G_IO_STREAM (connection_), nullptr, nullptr);
    g_clear_object (&connection_);
  }

  const std::vector<uint8_t> &received () const { return received_; }
  /* Forgets the first @n bytes received (a peer kept across inputs). */
  void discard (size_t n)
  {
    received_.erase (received_.begin (), received_.begin () + static_cast<std::ptrdiff_t> (n));
  }
  bool eof () const { return eof_; }

 private:
  GSocketConnection *connection_;
  GSocket *socket_ = nullptr;
  std::vector<uint8_t> received_;
  bool eof_ = false;
};

}  // namespace kux::fuzz
