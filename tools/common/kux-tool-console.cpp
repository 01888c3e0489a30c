/*
 * Carries the system's stop requests to a callback on the default main context, and prepares
 * standard output and time stamps for the tools' lines. On Unix, GLib's signal sources do the
 * handing over. On Windows, the console handler queues an idle source from its own thread and, for
 * a closing window, waits until the destructor of StopRequests reports the end. The handler, the
 * idle callback and the destructor meet in console_stop, under its lock.
 */
#include "tools/common/kux-tool-console.h"

#include <cstdio>

#ifdef G_OS_UNIX
#include <glib-unix.h>

#include <csignal>
#else
#include <windows.h>
#endif

namespace kux::tool {

#ifdef G_OS_UNIX

StopRequests::StopRequests (GSourceFunc function, gpointer data)
{
  sources_[0] = g_unix_signal_add (SIGINT, function, data);
  sources_[1] = g_unix_signal_add (SIGTERM, function, data);
}

// The sources are removed by id, so on Unix the callback has to return G_SOURCE_CONTINUE;
// otherwise GLib would already have dropped its source.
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

#else

namespace {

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

gboolean
on_stop_request (gpointer) noexcept
{
  // Copied out so that the callback runs without the lock. The function is null when StopRequests
  // was destroyed after the event had been queued.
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
      // One fixed deadline for the whole loop, so a spurious wake-up does not lengthen the wait.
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
  SetConsoleCtrlHandler (on_console_event, TRUE);
}

StopRequests::~StopRequests ()
{
  SetConsoleCtrlHandler (on_console_event, FALSE);
  g_mutex_lock (&console_stop.lock);
  console_stop.function = nullptr;
  console_stop.data = nullptr;
  console_stop.finished = true;
  g_cond_broadcast (&console_stop.finished_cond);
  g_mutex_unlock (&console_stop.lock);
}

void
line_buffered_stdout ()
{
  setvbuf (stdout, nullptr, _IONBF, 0);
}

#endif

std::string
timestamp ()
{
  g_autoptr (GDateTime) now = g_date_time_new_now_local ();
  g_autofree char *text = g_date_time_format (now, "%H:%M:%S");
  char buffer[64];
  // 56789 microseconds give ".056": the division cuts off and the padding keeps three digits.
  g_snprintf (buffer, sizeof buffer, "%s.%03d", text, g_date_time_get_microsecond (now) / 1000);
  return buffer;
}

}  // namespace kux::tool
