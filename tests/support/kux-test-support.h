/* Shared test fixtures: capture log records, and run the real main loop until
 * something happens (with a time bound). */
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kux::test {

struct LogRecord {
  std::string domain;
  GLogLevelFlags level;
  std::string function;
  int line;
  std::string message;
};

/* While alive, receives every log record of the process (from any thread),
 * zeq_log records and GLib's own criticals (g_return_if_fail) alike.  Set
 * KUX_TEST_ECHO_LOG=1 to see them on standard error as well. */
class LogCapture {
 public:
  explicit LogCapture (bool echo = false);
  ~LogCapture ();
  LogCapture (const LogCapture &) = delete;
  LogCapture &operator= (const LogCapture &) = delete;

  std::vector<LogRecord> records () const;
  /* Records whose message equals @message exactly. */
  size_t count (const std::string &message) const;
  /* Records whose message contains @fragment. */
  size_t count_containing (const std::string &fragment) const;
  bool has (const std::string &message) const { return count (message) > 0; }
  std::vector<LogRecord> find (const std::string &message) const;
  void clear ();
  /* Waits on the main loop (default context) until @message was logged. */
  bool wait_for (const std::string &message, guint timeout_ms = 5000) const;

 private:
  static GLogWriterOutput writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data);
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  bool echo_;
};

/* While alive, criticals and warnings are not fatal (G_DEBUG=fatal-criticals
 * is set for every test), so a test can check a failed precondition. */
class CriticalsAllowed {
 public:
  CriticalsAllowed ();
  ~CriticalsAllowed ();

 private:
  int old_mask_;
};

/* Iterates @context (NULL: the default one) until @done returns true or
 * @timeout_ms passed.  Returns whether @done became true. */
bool run_until (const std::function<bool ()> &done, guint timeout_ms = 5000, GMainContext *context = nullptr);

/* Iterates the main loop for @ms milliseconds. */
void run_for (guint ms, GMainContext *context = nullptr);

/* A loopback TCP listener on port 0 that accepts connections on the main loop. */
class LoopbackListener {
 public:
  LoopbackListener ();
  ~LoopbackListener ();
  guint16 port () const { return port_; }
  /* Waits for the next accepted connection; NULL on time-out.  Caller owns it. */
  GSocketConnection *accept (guint timeout_ms = 5000);
  size_t accepted_count () const { return accepted_; }

 private:
  GSocketListener *listener_ = nullptr;
  guint16 port_ = 0;
  size_t accepted_ = 0;
};

/* A port on 127.0.0.1 with nothing listening on it (bound, then closed). */
guint16 unused_loopback_port ();

/* Connects to 127.0.0.1:@port synchronously; NULL on failure. */
GSocketConnection *connect_loopback (guint16 port);
/* A plain blocking socket connected to 127.0.0.1:@port, or -1: for tests
 * that send raw bytes or open connections by the thousand. */
int connect_loopback_fd (guint16 port);
/* The resident memory (VmRSS) of process @pid in bytes, 0 when it cannot be
 * read. */
guint64 resident_bytes (GPid pid);

/* Blocking helpers on a connection's streams (for test peers). */
bool write_all (GSocketConnection *connection, const void *data, gsize size);
bool read_exactly (GSocketConnection *connection, void *data, gsize size, guint timeout_ms = 5000);

}  // namespace kux::test
