/* The Windows half of the service host: talking to the service control
 * manager (SCM).  Built on Windows only.
 *
 *   G_BEGIN_DECLS
 *   int zeq_win32_service_run_scm (const char *display_name, GApplication *application,
 *                                  int argc, char **argv, gboolean *ran_as_service);
 *   G_END_DECLS
 *
 * Called once by zeq_win32_service_run() on the main thread, in place of
 * g_application_run(), after the command line has been parsed and while the
 * caller holds the application (g_application_hold):
 *
 * - Not started by the SCM (a console, a test, Wine without `sc start`):
 *   returns 0 at once with *ran_as_service = FALSE and has touched nothing.
 *   The caller then runs the application in the foreground itself.
 * - Started by the SCM: *ran_as_service = TRUE.  The main thread stays in
 *   StartServiceCtrlDispatcherW() and answers the SCM's controls; the
 *   dispatcher's service thread reports SERVICE_START_PENDING, runs
 *   g_application_run (application, argc, argv) (the application's main loop
 *   therefore runs on that thread), and reports SERVICE_RUNNING from the main
 *   loop once start-up has finished.  Records go to the Event Log from
 *   then on (zeq_log_set_event_log).  SERVICE_CONTROL_STOP,
 *   SERVICE_CONTROL_PRESHUTDOWN and SERVICE_CONTROL_SHUTDOWN report
 *   SERVICE_STOP_PENDING and quit the application from its own main loop
 *   thread (an idle source on the default main context); until
 *   g_application_run() has returned (the application's shutdown gives the
 *   shared ports back, within its own bound) a reporter thread repeats
 *   SERVICE_STOP_PENDING every second with a rising checkpoint.  When g_application_run() returns, its result (or, when
 *   that is 0, the application's int property "exit-status" if it has one)
 *   is reported with SERVICE_STOPPED (0: NO_ERROR, else
 *   ERROR_SERVICE_SPECIFIC_ERROR with the result as the service-specific
 *   code) and returned.  An application that quits during start-up (the control port
 *   cannot be bound) goes from START_PENDING straight to STOPPED.
 *
 * @display_name only names the service in log records: for a service of its
 * own process the SCM passes the registered service name to ServiceMain, and
 * that is the name the control handler is registered under.  The start
 * parameters of `sc start NAME ARGS...` are ignored; options belong in the
 * registered command line (`sc create ... binPath= "... --control-port N"`).
 *
 *   void zeq_win32_service_set_console_stop (GApplication *application);
 *
 * The foreground counterpart of the SIGINT/SIGTERM handling on Unix: while
 * set, Ctrl+C, Ctrl+Break and closing the console window quit @application
 * from its main loop thread, as a stop request does.  Windows ends the
 * process as soon as the handler of a closed window returns, so that handler
 * waits (at most 4.5 s, inside the 5 s Windows allows) until the handler is
 * removed, which the caller does once g_application_run() has returned.
 * NULL removes the handler.  Called on the main thread around g_application_run() when
 * *ran_as_service is FALSE.  (Wine turns SIGINT into Ctrl+C.)
 */
#include "service/zeq-gcommon.h"

#include <windows.h>
#include <tlhelp32.h>

G_BEGIN_DECLS
int zeq_win32_service_run_scm (const char *display_name, GApplication *application, int argc, char **argv,
                               gboolean *ran_as_service);
void zeq_win32_service_set_console_stop (GApplication *application);
G_END_DECLS

namespace {

/* Time the SCM is told to wait for the next report while starting. */
constexpr DWORD kStartWaitHintMs = 10000;
/* While stopping a report comes every second, well inside its hint. */
constexpr gint64 kStopReportIntervalUs = G_USEC_PER_SEC;
constexpr DWORD kStopWaitHintMs = 3000;
/* A closed console window: Windows ends the process 5 s after the event. */
constexpr gint64 kConsoleCloseWaitUs = 4500 * G_TIME_SPAN_MILLISECOND;

/* One service per process: the dispatcher's callbacks take no user data of
 * their own (ServiceMain), so the state is process-wide.  `lock` guards
 * `status` and `handle`: the control handler runs on the main thread, the
 * reports of ServiceMain on the service thread. */
struct ScmHost {
  GMutex lock;
  GCond stopped_cond;
  bool stopped = false;             /* g_application_run() has returned */
  GThread *stop_reporter = nullptr; /* repeats STOP_PENDING while stopping */
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status = {};
  const char *display_name = nullptr;
  GApplication *application = nullptr;
  int argc = 0;
  char **argv = nullptr;
  int result = 0;
  bool stop_requested = false;
};

ScmHost *host;

void
report_status (DWORD state, DWORD exit_code, DWORD specific_code)
{
  g_mutex_lock (&host->lock);
  SERVICE_STATUS &status = host->status;
  DWORD previous_state = status.dwCurrentState;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwWin32ExitCode = exit_code;
  status.dwServiceSpecificExitCode = specific_code;
  status.dwControlsAccepted = state == SERVICE_RUNNING
                                  ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
                                  : 0;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
    {
      /* A new pending state starts its own count. */
      bool same = previous_state == state && status.dwCheckPoint != 0;
      status.dwCheckPoint = same ? status.dwCheckPoint + 1 : 1;
      status.dwWaitHint = state == SERVICE_START_PENDING ? kStartWaitHintMs : kStopWaitHintMs;
    }
  else
    {
      status.dwCheckPoint = 0;
      status.dwWaitHint = 0;
    }
  BOOL ok = host->handle != nullptr && SetServiceStatus (host->handle, &status);
  DWORD code = ok ? ERROR_SUCCESS : GetLastError ();
  g_mutex_unlock (&host->lock);

  if (!ok)
    {
      g_autofree char *message = g_win32_error_message (static_cast<gint> (code));
      KUX_LOG_WARNING ("There was a problem reporting the service state %lu: %s", static_cast<unsigned long> (state),
                       message);
    }
}

/* Main loop thread: start-up has run and the loop is turning. */
gboolean
on_service_started (gpointer) noexcept
{
  g_mutex_lock (&host->lock);
  bool stopping = host->stop_requested;
  g_mutex_unlock (&host->lock);
  if (!stopping)
    {
      report_status (SERVICE_RUNNING, NO_ERROR, 0);
      KUX_LOG_INFO ("Service %s running", host->display_name);
    }
  return G_SOURCE_REMOVE;
}

/* Main loop thread: the SCM asked the service to stop. */
gboolean
on_service_stop_requested (gpointer user_data) noexcept
{
  KUX_LOG_INFO ("Service %s stopping", host->display_name);
  g_application_quit (G_APPLICATION (user_data));
  return G_SOURCE_REMOVE;
}

/* Main loop thread: a console event asked the foreground service to stop. */
gboolean
on_service_stop_requested_quietly (gpointer user_data) noexcept
{
  g_application_quit (G_APPLICATION (user_data));
  return G_SOURCE_REMOVE;
}

/* Runs @function on the application's main loop thread.  Unlike
 * g_main_context_invoke(), never runs it in the calling thread, even while no
 * thread owns the context (a stop that arrives before the loop has started
 * still quits the loop once it runs). */
void
invoke_on_main_context (GSourceFunc function, gpointer data, GDestroyNotify notify)
{
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, G_PRIORITY_DEFAULT);
  g_source_set_callback (source, function, data, notify);
  g_source_set_static_name (source, "[zeq] service control");
  g_source_attach (source, g_main_context_default ());
  g_source_unref (source);
}

/* Reporter thread: STOP_PENDING with a rising checkpoint every second until
 * the application has finished its shutdown. */
gpointer
report_stop_progress_in_thread (gpointer) noexcept
{
  g_mutex_lock (&host->lock);
  while (!host->stopped)
    {
      gint64 next = g_get_monotonic_time () + kStopReportIntervalUs;
      while (!host->stopped && g_cond_wait_until (&host->stopped_cond, &host->lock, next))
        ;
      if (host->stopped)
        break;
      g_mutex_unlock (&host->lock);
      report_status (SERVICE_STOP_PENDING, NO_ERROR, 0);
      g_mutex_lock (&host->lock);
    }
  g_mutex_unlock (&host->lock);
  return nullptr;
}

/* Main thread (the dispatcher's): one control from the SCM. */
DWORD WINAPI
on_service_control (DWORD control, DWORD, LPVOID, LPVOID) noexcept
{
  switch (control)
    {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      {
        g_mutex_lock (&host->lock);
        bool already = host->stop_requested;
        host->stop_requested = true;
        g_mutex_unlock (&host->lock);
        if (!already)
          {
            report_status (SERVICE_STOP_PENDING, NO_ERROR, 0);
            GThread *reporter = g_thread_new ("zeq-stop-report", report_stop_progress_in_thread, nullptr);
            g_mutex_lock (&host->lock);
            host->stop_reporter = reporter;
            g_mutex_unlock (&host->lock);
            invoke_on_main_context (on_service_stop_requested, g_object_ref (host->application), g_object_unref);
          }
        return NO_ERROR;
      }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

/* The status an application that has an "exit-status" property (a failed
 * start-up sets it) wants the process to end with; 0 otherwise. */
int
application_exit_status (GApplication *application)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (application), "exit-status");
  if (pspec == nullptr || pspec->value_type != G_TYPE_INT)
    return 0;
  int status = 0;
  g_object_get (application, "exit-status", &status, nullptr);
  return status;
}

/* The application that console events quit; guarded by console_lock, as
 * the console handler runs on a thread of its own.  console_generation
 * counts the removals of the handler, which end a closed window's wait. */
GMutex console_lock;
GCond console_removed;
GApplication *console_application;
guint console_generation;

/* A thread that the system starts for the event. */
BOOL WINAPI
on_console_event (DWORD event) noexcept
{
  switch (event)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      {
        g_mutex_lock (&console_lock);
        GApplication *application = console_application != nullptr ? G_APPLICATION (g_object_ref (console_application))
                                                                   : nullptr;
        guint generation = console_generation;
        g_mutex_unlock (&console_lock);
        if (application == nullptr)
          return FALSE;
        KUX_LOG_INFO ("Console event %lu: stopping", static_cast<unsigned long> (event));
        invoke_on_main_context (on_service_stop_requested_quietly, application, g_object_unref);
        if (event == CTRL_CLOSE_EVENT)
          {
            /* The process ends when this returns: let the stop run first. */
            gint64 deadline = g_get_monotonic_time () + kConsoleCloseWaitUs;
            g_mutex_lock (&console_lock);
            while (console_generation == generation && g_cond_wait_until (&console_removed, &console_lock, deadline))
              ;
            g_mutex_unlock (&console_lock);
          }
        return TRUE;
      }
    default:
      return FALSE;
    }
}

/* Service thread, started by the dispatcher: runs the application. */
void WINAPI
service_main (DWORD argc, LPWSTR *argv) noexcept
{
  const wchar_t *name = argc > 0 && argv[0] != nullptr ? argv[0] : L"";
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW (name, on_service_control, nullptr);
  if (handle == nullptr)
    {
      DWORD code = GetLastError ();
      g_autofree char *message = g_win32_error_message (static_cast<gint> (code));
      KUX_LOG_WARNING ("There was a problem registering the service control handler: %s", message);
      host->result = 1;
      return;
    }
  g_mutex_lock (&host->lock);
  host->handle = handle;
  g_mutex_unlock (&host->lock);

  /* A service has no standard error. */
  zeq_log_set_event_log (TRUE);
  report_status (SERVICE_START_PENDING, NO_ERROR, 0);

  GSource *started = g_idle_source_new ();
  g_source_set_callback (started, on_service_started, nullptr, nullptr);
  g_source_set_static_name (started, "[zeq] service started");
  g_source_attach (started, g_main_context_default ());

  int result = g_application_run (host->application, host->argc, host->argv);
  if (result == 0)
    result = application_exit_status (host->application);

  g_source_destroy (started);
  g_source_unref (started);
  host->result = result;
  KUX_LOG_INFO ("Service %s stopped (status %d)", host->display_name, result);
  zeq_log_flush ();

  g_mutex_lock (&host->lock);
  host->stopped = true;
  g_cond_broadcast (&host->stopped_cond);
  GThread *reporter = g_steal_pointer (&host->stop_reporter);
  g_mutex_unlock (&host->lock);
  if (reporter != nullptr)
    g_thread_join (reporter);

  /* The last report: the process may be ended at any point after it. */
  if (result == 0)
    report_status (SERVICE_STOPPED, NO_ERROR, 0);
  else
    report_status (SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD> (result));
}

/* Whether the parent of this process is the SCM's services.exe.  Only then
 * is StartServiceCtrlDispatcherW() called: a console process that calls it
 * while the SCM is busy starting another service can wait on that service's
 * control pipe instead of failing at once (Wine does so).  When the process
 * list cannot be read, the dispatcher decides. */
bool
started_by_service_manager ()
{
  HANDLE snapshot = CreateToolhelp32Snapshot (TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return true;

  const DWORD self = GetCurrentProcessId ();
  DWORD parent = 0;
  bool have_parent = false;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW (snapshot, &entry); more; more = Process32NextW (snapshot, &entry))
    if (entry.th32ProcessID == self)
      {
        parent = entry.th32ParentProcessID;
        have_parent = true;
        break;
      }

  bool by_manager = !have_parent;
  if (have_parent)
    {
      entry = {};
      entry.dwSize = sizeof entry;
      for (BOOL more = Process32FirstW (snapshot, &entry); more; more = Process32NextW (snapshot, &entry))
        if (entry.th32ProcessID == parent)
          {
            const wchar_t *base = wcsrchr (entry.szExeFile, L'\\');
            base = base != nullptr ? base + 1 : entry.szExeFile;
            by_manager = _wcsicmp (base, L"services.exe") == 0;
            break;
          }
    }
  CloseHandle (snapshot);
  return by_manager;
}

}  // namespace

int
zeq_win32_service_run_scm (const char *display_name, GApplication *application, int argc, char **argv,
                           gboolean *ran_as_service)
{
  g_return_val_if_fail (G_IS_APPLICATION (application), 1);
  g_return_val_if_fail (ran_as_service != nullptr, 1);
  g_return_val_if_fail (host == nullptr, 1);

  *ran_as_service = FALSE;
  if (!started_by_service_manager ())
    return 0;

  ScmHost state;
  g_mutex_init (&state.lock);
  g_cond_init (&state.stopped_cond);
  state.display_name = display_name != nullptr ? display_name : "";
  state.application = application;
  state.argc = argc;
  state.argv = argv;
  host = &state;

  /* For a service of its own process the SCM ignores the table's name. */
  wchar_t no_name[] = L"";
  const SERVICE_TABLE_ENTRYW table[] = {
    { no_name, service_main },
    { nullptr, nullptr },
  };
  BOOL dispatched = StartServiceCtrlDispatcherW (table);
  DWORD code = dispatched ? ERROR_SUCCESS : GetLastError ();

  host = nullptr;
  g_cond_clear (&state.stopped_cond);
  g_mutex_clear (&state.lock);

  if (!dispatched)
    {
      /* ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: started from a console or
       * by another program, which is normal.  Anything else is worth a line,
       * and the service still runs in the foreground. */
      if (code != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        {
          g_autofree char *message = g_win32_error_message (static_cast<gint> (code));
          KUX_LOG_WARNING ("There was a problem connecting to the service control manager: %s", message);
        }
      return 0;
    }

  *ran_as_service = TRUE;
  return state.result;
}

void
zeq_win32_service_set_console_stop (GApplication *application)
{
  g_return_if_fail (application == nullptr || G_IS_APPLICATION (application));

  g_mutex_lock (&console_lock);
  GApplication *previous = console_application;
  console_application = application != nullptr ? G_APPLICATION (g_object_ref (application)) : nullptr;
  if (application == nullptr)
    {
      console_generation++;
      g_cond_broadcast (&console_removed);
    }
  g_mutex_unlock (&console_lock);

  if (previous == nullptr && application != nullptr)
    SetConsoleCtrlHandler (on_console_event, TRUE);
  else if (previous != nullptr && application == nullptr)
    SetConsoleCtrlHandler (on_console_event, FALSE);
  g_clear_object (&previous);
}
