/*
 * Gives tests a view of the log and control of the main loop. LogCapture installs itself as the
 * log writer and stores what arrives under a mutex, since records can come from other threads.
 * Waits for a log message, a fixed time or an accepted connection all go through run_until(),
 * which polls a condition between main-loop iterations. The remaining helpers open loopback
 * sockets, read a process's memory and do blocking transfers, which do not iterate the main loop.
 */
#include "tests/support/kux-test-support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "service/zeq-gcommon.h"

namespace kux::test {

LogCapture::LogCapture (bool echo) : echo_ (echo)
{
  zeq_log_set_test_writer (&LogCapture::writer, this);
}

LogCapture::~LogCapture ()
{
  zeq_log_set_test_writer (nullptr, nullptr);
}

GLogWriterOutput
LogCapture::writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  auto *self = static_cast<LogCapture *> (user_data);
  // The mask drops the flag bits GLib can add to a level, such as G_LOG_FLAG_FATAL, so the stored
  // level compares equal to the plain one.
  LogRecord record{ "", static_cast<GLogLevelFlags> (level & G_LOG_LEVEL_MASK), "", 0, "" };
  for (gsize i = 0; i < n_fields; i++)
    {
      const char *key = fields[i].key;
      const char *value = static_cast<const char *> (fields[i].value);
      if (value == nullptr)
        continue;
      // GLib gives a negative length for NUL-terminated values; otherwise the value has exactly
      // that many bytes and may lack a NUL.
      std::string text = fields[i].length < 0 ? std::string (value)
                                              : std::string (value, static_cast<size_t> (fields[i].length));
      if (strcmp (key, "GLIB_DOMAIN") == 0)
        record.domain = text;
      else if (strcmp (key, "MESSAGE") == 0)
        record.message = text;
      else if (strcmp (key, "CODE_FUNC") == 0)
        record.function = text;
      else if (strcmp (key, "CODE_LINE") == 0)
        record.line = atoi (text.c_str ());
    }
  if (self->echo_ || g_getenv ("KUX_TEST_ECHO_LOG") != nullptr)
    g_printerr ("[%s] %s:%d %s\n", record.domain.c_str (), record.function.c_str (), record.line,
                record.message.c_str ());
  std::lock_guard lock (self->mutex_);
  self->records_.push_back (std::move (record));
  return G_LOG_WRITER_HANDLED;
}

CriticalsAllowed::CriticalsAllowed ()
{
  // G_LOG_FATAL_MASK keeps errors fatal and drops the rest. The call returns the previous mask,
  // which the destructor puts back, so nested objects must end in reverse order.
  old_mask_ = g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK));
}

CriticalsAllowed::~CriticalsAllowed ()
{
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (old_mask_));
}

std::vector<LogRecord>
LogCapture::records () const
{
  std::lock_guard lock (mutex_);
  return records_;
}

size_t
LogCapture::count (const std::string &message) const
{
  // find() takes the mutex itself; this method must not hold it as well, as std::mutex is not
  // recursive.
  return find (message).size ();
}

size_t
LogCapture::count_containing (const std::string &fragment) const
{
  std::lock_guard lock (mutex_);
  size_t n = 0;
  for (const auto &r : records_)
    if (r.message.find (fragment) != std::string::npos)
      n++;
  return n;
}

std::vector<LogRecord>
LogCapture::find (const std::string &message) const
{
  std::lock_guard lock (mutex_);
  std::vector<LogRecord> out;
  for (const auto &r : records_)
    if (r.message == message)
      out.push_back (r);
  return out;
}

void
LogCapture::clear ()
{
  std::lock_guard lock (mutex_);
  records_.clear ();
}

bool
LogCapture::wait_for (const std::string &message, guint timeout_ms) const
{
  return run_until ([&] { return count (message) > 0; }, timeout_ms);
}

bool
run_until (const std::function<bool ()> &done, guint timeout_ms, GMainContext *context)
{
  // Monotonic time is in microseconds: 5000 ms becomes 5,000,000. The condition is tested before
  // the deadline, so even a time-out of 0 tests it once.
  gint64 deadline = g_get_monotonic_time () + static_cast<gint64> (timeout_ms) * 1000;
  while (!done ())
    {
      if (g_get_monotonic_time () >= deadline)
        return false;
      /* Wake at least every 10 ms so work done by other threads without a
       * main-loop source is noticed. */
      GSource *tick = g_timeout_source_new (10);
      g_source_set_callback (
          tick, [] (gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach (tick, context);
      g_main_context_iteration (context, TRUE);
      // When another source ended the iteration, the tick is still attached; without this,
      // leftover ticks would pile up in the context round after round.
      g_source_destroy (tick);
      g_source_unref (tick);
    }
  return true;
}

void
run_for (guint ms, GMainContext *context)
{
  gint64 deadline = g_get_monotonic_time () + static_cast<gint64> (ms) * 1000;
  // The condition is the real limit; the extra second keeps run_until()'s own deadline from coming
  // first. With 200 ms, the condition ends the loop at 200 while the time-out stands at 1200.
  run_until ([&] { return g_get_monotonic_time () >= deadline; }, ms + 1000, context);
}

LoopbackListener::LoopbackListener ()
{
  listener_ = g_socket_listener_new ();
  g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the kernel choose a free port, which is then read back from the effective address.
  g_autoptr (GSocketAddress) address = g_inet_socket_address_new (loopback, 0);
  g_autoptr (GSocketAddress) effective = nullptr;
  g_autoptr (GError) error = nullptr;
  if (!g_socket_listener_add_address (listener_, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                      &effective, &error))
    g_error ("cannot listen on loopback: %s", error->message);
  port_ = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (effective));
}

LoopbackListener::~LoopbackListener ()
{
  g_socket_listener_close (listener_);
  g_object_unref (listener_);
}

GSocketConnection *
LoopbackListener::accept (guint timeout_ms)
{
  struct State {
    GSocketConnection *connection = nullptr;
    bool done = false;
  } state;
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  g_socket_listener_accept_async (
      listener_, cancellable,
      [] (GObject *source, GAsyncResult *result, gpointer user_data) {
        auto *st = static_cast<State *> (user_data);
        st->connection = g_socket_listener_accept_finish (G_SOCKET_LISTENER (source), result, nullptr, nullptr);
        st->done = true;
      },
      &state);
  if (!run_until ([&] { return state.done; }, timeout_ms))
    {
      // The pending accept holds a pointer to state on this stack frame, and a cancelled operation
      // still reports through its callback. The loop therefore runs on for up to a second so that
      // the callback can set done; a connection that arrives meanwhile is still returned.
      g_cancellable_cancel (cancellable);
      run_until ([&] { return state.done; }, 1000);
    }
  if (state.connection != nullptr)
    accepted_++;
  return state.connection;
}

guint16
unused_loopback_port ()
{
  g_autoptr (GSocket)
      socket = g_socket_new (G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  g_autoptr (GSocketAddress) address = g_inet_socket_address_new (loopback, 0);
  g_socket_bind (socket, address, FALSE, nullptr);
  g_autoptr (GSocketAddress) local = g_socket_get_local_address (socket, nullptr);
  guint16 port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (local));
  g_socket_close (socket, nullptr);
  return port;
}

GSocketConnection *
connect_loopback (guint16 port)
{
  g_autoptr (GSocketClient) client = g_socket_client_new ();
  return g_socket_client_connect_to_host (client, "127.0.0.1", port, nullptr, nullptr);
}

int
connect_loopback_fd (guint16 port)
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons (port);
  sin.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  if (connect (fd, reinterpret_cast<struct sockaddr *> (&sin), sizeof sin) != 0)
    {
      close (fd);
      return -1;
    }
  return fd;
}

guint64
resident_bytes (GPid pid)
{
  std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
  std::string line;
  // A line such as "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152: substr (6) drops the label, and
  // stoull skips the blanks and stops at the unit.
  while (std::getline (status, line))
    if (line.rfind ("VmRSS:", 0) == 0)
      return std::stoull (line.substr (6)) * 1024;
  return 0;
}

bool
write_all (GSocketConnection *connection, const void *data, gsize size)
{
  GOutputStream *out = g_io_stream_get_output_stream (G_IO_STREAM (connection));
  gsize written = 0;
  return g_output_stream_write_all (out, data, size, &written, nullptr, nullptr) && written == size;
}

bool
read_exactly (GSocketConnection *connection, void *data, gsize size, guint timeout_ms)
{
  GSocket *socket = g_socket_connection_get_socket (connection);
  // GSocket counts time-outs in whole seconds, so the value is rounded up: 1500 ms gives 2 and 1
  // ms gives 1, where rounding down would give 0, which means no time-out. It bounds each wait for
  // data, not the whole read.
  g_socket_set_timeout (socket, (timeout_ms + 999) / 1000);
  GInputStream *in = g_io_stream_get_input_stream (G_IO_STREAM (connection));
  gsize got = 0;
  gboolean ok = g_input_stream_read_all (in, data, size, &got, nullptr, nullptr);
  g_socket_set_timeout (socket, 0);
  return ok && got == size;
}

}  // namespace kux::test
