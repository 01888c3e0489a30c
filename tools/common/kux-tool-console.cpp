/*
 * Gives the command-line tools one set of console calls with two bodies: POSIX signals on Unix,
 * the console control handler on Windows. exit_on_interrupt covers the early, blocking phase by
 * ending the process from inside the handler. A StopRequests then replaces that with a callback
 * run by the default main context, so that context must be iterated for a stop to have effect. On
 * Windows the handler runs on another thread and meets the main loop through the fields of
 * `console_stop`.
 */
#include "tools/common/kux-tool-console.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef G_OS_UNIX
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#else
#include <io.h>
#include <windows.h>
#endif

namespace kux::tool {

#ifdef G_OS_UNIX

// Each signal becomes a main loop source, so @function may use GLib freely. It has to return
// G_SOURCE_CONTINUE: the destructor removes both sources by id and expects them to exist still.
StopRequests::StopRequests (GSourceFunc function, gpointer data)
{
  sources_[0] = g_unix_signal_add (SIGINT, function, data);
  sources_[1] = g_unix_signal_add (SIGTERM, function, data);
}

StopRequests::~StopRequests ()
{
  for (guint id : sources_)
    if (id != 0)
      g_source_remove (id);
}

void
line_buffered_stdout ()
{
  setvbuf (stdout, nullptr, _IOLBF, 0);
}

namespace {

/* What the interrupt handler writes and returns; set before it is installed. */
char interrupt_message[128];
int interrupt_status = 0;

// Runs in signal context, so it keeps to strlen, write and _exit. _exit skips atexit handlers and
// stdio flushing, which could deadlock on a lock the interrupted code holds.
void
on_interrupt (int) noexcept
{
  const size_t length = strlen (interrupt_message);
  if (length > 0 && write (STDERR_FILENO, interrupt_message, length) < 0)
    _exit (interrupt_status);
  _exit (interrupt_status);
}

}  // namespace

void
exit_on_interrupt (const char *program, int status, bool say)
{
  // Status and message are complete before sigaction installs the handler that reads them; an
  // empty message means exit silently.
  interrupt_status = status;
  interrupt_message[0] = '\0';
  if (say)
    g_snprintf (interrupt_message, sizeof interrupt_message, "%s: interrupted\n", program);
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset (&action.sa_mask);
  sigaction (SIGINT, &action, nullptr);
  sigaction (SIGTERM, &action, nullptr);
}

bool
stdout_is_terminal ()
{
  return isatty (STDOUT_FILENO) != 0;
}

#else

namespace {

char interrupt_message[128];
int interrupt_status = 0;

BOOL WINAPI
on_console_interrupt (DWORD event) noexcept
{
  switch (event)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      break;
    default:
      // FALSE passes the event on to the next registered handler.
      return FALSE;
    }
  if (interrupt_message[0] != '\0')
    fputs (interrupt_message, stderr);
  ExitProcess (static_cast<UINT> (interrupt_status));
  return TRUE;
}

/* One StopRequests at a time per process (the console handler takes no
 * user data); `lock` guards the fields, as the handler runs on a thread the
 * system starts for each event. */
struct ConsoleStop {
  GMutex lock;
  GCond finished_cond;
  GSourceFunc function = nullptr;
  gpointer data = nullptr;
  bool finished = false;
};

ConsoleStop console_stop;

constexpr gint64 kCloseWaitUs = 4500 * G_TIME_SPAN_MILLISECOND;

// Copies the fields under the lock but calls @function without it: a callback that destroys the
// StopRequests takes the same non-recursive mutex. The function is null when the idle source runs
// after that destruction.
gboolean
on_stop_request (gpointer) noexcept
{
  g_mutex_lock (&console_stop.lock);
  GSourceFunc function = console_stop.function;
  gpointer data = console_stop.data;
  g_mutex_unlock (&console_stop.lock);
  if (function != nullptr)
    function (data);
  return G_SOURCE_REMOVE;
}

BOOL WINAPI
on_console_event (DWORD event) noexcept
{
  switch (event)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      break;
    default:
      return FALSE;
    }
  GSource *source = g_idle_source_new ();
  g_source_set_callback (source, on_stop_request, nullptr, nullptr);
  g_source_attach (source, g_main_context_default ());
  g_source_unref (source);

  if (event == CTRL_CLOSE_EVENT)
    {
      // An absolute deadline keeps spurious wakeups from lengthening the wait.
      gint64 deadline = g_get_monotonic_time () + kCloseWaitUs;
      g_mutex_lock (&console_stop.lock);
      while (!console_stop.finished)
        if (!g_cond_wait_until (&console_stop.finished_cond, &console_stop.lock, deadline))
          break;
      g_mutex_unlock (&console_stop.lock);
    }
  return TRUE;
}

}  // namespace

StopRequests::StopRequests (GSourceFunc function, gpointer data)
{
  g_mutex_lock (&console_stop.lock);
  console_stop.function = function;
  console_stop.data = data;
  console_stop.finished = false;
  g_mutex_unlock (&console_stop.lock);
  // Windows calls the handler registered last first, and on_console_event returns TRUE for the
  // stop events, so on_console_interrupt no longer sees them while this object lives.
  SetConsoleCtrlHandler (on_console_event, TRUE);
}

StopRequests::~StopRequests ()
{
  SetConsoleCtrlHandler (on_console_event, FALSE);
  g_mutex_lock (&console_stop.lock);
  console_stop.function = nullptr;
  console_stop.data = nullptr;
  // Releases a close handler waiting in on_console_event, after which Windows may end the process.
  console_stop.finished = true;
  g_cond_broadcast (&console_stop.finished_cond);
  g_mutex_unlock (&console_stop.lock);
}

void
line_buffered_stdout ()
{
  setvbuf (stdout, nullptr, _IONBF, 0);
}

void
exit_on_interrupt (const char *program, int status, bool say)
{
  interrupt_status = status;
  interrupt_message[0] = '\0';
  if (say)
    g_snprintf (interrupt_message, sizeof interrupt_message, "%s: interrupted\n", program);
  SetConsoleCtrlHandler (on_console_interrupt, TRUE);
}

bool
stdout_is_terminal ()
{
  return _isatty (_fileno (stdout)) != 0;
}

#endif

void
start_program ()
{
  // LC_ALL also sets the numeric category, so LC_NUMERIC has to be reset after it.
  setlocale (LC_ALL, "");
  /* Rates, times and JSON numbers stay in the form scripts read. */
  setlocale (LC_NUMERIC, "C");
}

const char *
version ()
{
  return KUX_VERSION;
}

std::string
rfc3339_timestamp ()
{
  g_autoptr (GDateTime) now = g_date_time_new_now_local ();
  g_autofree char *date = g_date_time_format (now, "%Y-%m-%dT%H:%M:%S");
  g_autofree char *offset = g_date_time_format (now, "%:z");
  char buffer[96];
  // Whole milliseconds, cut and not rounded: 7900 microseconds give ".007". Date, fraction and
  // offset come from the same `now`, so they agree across a second or a clock change.
  g_snprintf (buffer, sizeof buffer, "%s.%03d%s", date, g_date_time_get_microsecond (now) / 1000, offset);
  return buffer;
}

std::string
timestamp ()
{
  g_autoptr (GDateTime) now = g_date_time_new_now_local ();
  g_autofree char *text = g_date_time_format (now, "%H:%M:%S");
  char buffer[64];
  g_snprintf (buffer, sizeof buffer, "%s.%03d", text, g_date_time_get_microsecond (now) / 1000);
  return buffer;
}

}  // namespace kux::tool
