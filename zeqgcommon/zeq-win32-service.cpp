/* The service host: runs a GApplication in the foreground until it quits.
 *
 * It owns the command line: the service takes no options of its own, so the
 * host parses them and hands them to the application as properties
 * ("control-port", "control-address", "machine-file", "state-dir",
 * "new-identity") when the application
 * has them.  SIGINT and SIGTERM quit the application; its shutdown then runs
 * to its end inside the main loop.  An application that sets "exit-status"
 * to a non-zero value (a failed start-up) makes that the process's status.
 */
#include "service/zeq-gcommon.h"

#include <cstdio>

#ifdef G_OS_UNIX
#include <glib-unix.h>
#endif

#ifdef G_OS_WIN32
/* zeq-win32-service-scm.cpp: the service control manager's side. */
G_BEGIN_DECLS
int zeq_win32_service_run_scm (const char *display_name, GApplication *application, int argc, char **argv,
                               gboolean *ran_as_service);
void zeq_win32_service_set_console_stop (GApplication *application);
G_END_DECLS
#endif

struct _ZeqWin32Service {
  char *display_name;
  int flags;
  GApplication *application;
};

ZeqWin32Service *
zeq_win32_service_new (const char *display_name, int flags, GApplication *application)
{
  g_return_val_if_fail (G_IS_APPLICATION (application), nullptr);

  auto *service = g_new0 (ZeqWin32Service, 1);
  service->display_name = g_strdup (display_name);
  service->flags = flags;
  service->application = G_APPLICATION (g_object_ref (application));
  return service;
}

void
zeq_win32_service_free (ZeqWin32Service *service)
{
  if (service == nullptr)
    return;
  g_clear_object (&service->application);
  g_free (service->display_name);
  g_free (service);
}

#ifdef G_OS_UNIX
static gboolean
on_quit_signal (gpointer user_data) noexcept
{
  g_application_quit (G_APPLICATION (user_data));
  return G_SOURCE_CONTINUE;
}
#endif

static gboolean
set_property_if_present (GObject *object, const char *name, const GValue *value)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), name);
  if (pspec == nullptr)
    return FALSE;
  g_object_set_property (object, name, value);
  return TRUE;
}

struct HostOptions {
  char *control_port = nullptr;
  char *control_address = nullptr;
  char *machine_file = nullptr;
  char *state_dir = nullptr;
  char *log_file = nullptr;
  gboolean new_identity = FALSE;
  gboolean verbose = FALSE;
  gboolean version = FALSE;
};

static gboolean
parse_port (const char *text, guint *port, GError **error)
{
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned (text, 10, 1, 65535, &value, nullptr))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "invalid value for --control-port: '%s' (expected a port number from 1 to 65535)", text);
      return FALSE;
    }
  *port = static_cast<guint> (value);
  return TRUE;
}

static gboolean
parse_address (const char *text, GError **error)
{
  g_autoptr (GInetAddress) address = g_inet_address_new_from_string (text);
  if (address == nullptr)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "invalid value for --control-address: '%s' (expected an IPv4 or IPv6 address)", text);
      return FALSE;
    }
  return TRUE;
}

int
zeq_win32_service_run (ZeqWin32Service *service, int argc, char **argv)
{
  g_return_val_if_fail (service != nullptr, 1);

  HostOptions options;
  const GOptionEntry entries[] = {
    { "control-port", 0, 0, G_OPTION_ARG_STRING, &options.control_port,
      "TCP port of the control listener (default 5475)", "PORT" },
    { "control-address", 0, 0, G_OPTION_ARG_STRING, &options.control_address,
      "Address the control listener binds (default: loopback only)", "ADDRESS" },
    { "machine", 0, 0, G_OPTION_ARG_FILENAME, &options.machine_file,
      "Simulated machine file (default: the built-in machine)", "FILE" },
    { "state-dir", 0, 0, G_OPTION_ARG_FILENAME, &options.state_dir,
      "Where the service keeps its identity (default: /var/lib/kux-usbservice as root, else "
      "~/.local/state/kux-usbservice; %ProgramData%\\kux-usbservice on Windows)",
      "DIR" },
    { "new-identity", 0, 0, G_OPTION_ARG_NONE, &options.new_identity,
      "Make a new identity (key pair and certificate), replacing the kept one", nullptr },
    { "log-file", 0, 0, G_OPTION_ARG_FILENAME, &options.log_file,
      "Also write every log record to FILE (opened again when moved away)", "FILE" },
    { "verbose", 'v', 0, G_OPTION_ARG_NONE, &options.verbose, "Log debug records too", nullptr },
    { "version", 0, 0, G_OPTION_ARG_NONE, &options.version, "Print the version and exit", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };

  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "kux-usbservice";
  g_autofree char *basename = g_path_get_basename (program);
  g_autoptr (GOptionContext) context = g_option_context_new (nullptr);
  g_autofree char *summary = g_strdup_printf ("%s: shares local USB devices with remote sessions.",
                                              service->display_name != nullptr ? service->display_name : basename);
  g_option_context_set_summary (context, summary);
  g_option_context_add_main_entries (context, entries, nullptr);

  g_autoptr (GError) error = nullptr;
  g_auto (GStrv) args = g_new0 (char *, argc + 1);
  for (int i = 0; i < argc; i++)
    args[i] = g_strdup (argv[i]);
  guint port = 5475;
  /* The strv form frees the arguments it takes out of the vector. */
  gboolean ok = g_option_context_parse_strv (context, &args, &error);
  if (ok && args[0] != nullptr && args[1] != nullptr)
    {
      g_set_error (&error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "unexpected argument '%s'", args[1]);
      ok = FALSE;
    }
  if (ok && options.control_port != nullptr)
    ok = parse_port (options.control_port, &port, &error);
  if (ok && options.control_address != nullptr)
    ok = parse_address (options.control_address, &error);
  if (ok && options.log_file != nullptr && !options.version && !zeq_log_set_file (options.log_file, &error))
    {
      g_prefix_error (&error, "cannot open the --log-file: ");
      ok = FALSE;
    }
  g_free (options.log_file);
  if (!ok)
    {
      fprintf (stderr, "%s: %s (see --help)\n", basename, error->message);
      g_free (options.control_port);
      g_free (options.control_address);
      g_free (options.machine_file);
      g_free (options.state_dir);
      return 2;
    }
  if (options.version)
    {
      printf ("%s %s\n", basename, KUX_VERSION);
      return 0;
    }

  zeq_log_set_verbose (options.verbose);

  GObject *object = G_OBJECT (service->application);
  {
    g_auto (GValue) value = G_VALUE_INIT;
    g_value_init (&value, G_TYPE_UINT);
    g_value_set_uint (&value, port);
    set_property_if_present (object, "control-port", &value);
  }
  if (options.control_address != nullptr)
    {
      g_auto (GValue) value = G_VALUE_INIT;
      g_value_init (&value, G_TYPE_STRING);
      g_value_set_string (&value, options.control_address);
      set_property_if_present (object, "control-address", &value);
    }
  if (options.machine_file != nullptr)
    {
      g_auto (GValue) value = G_VALUE_INIT;
      g_value_init (&value, G_TYPE_STRING);
      g_value_set_string (&value, options.machine_file);
      set_property_if_present (object, "machine-file", &value);
    }
  if (options.state_dir != nullptr)
    {
      g_auto (GValue) value = G_VALUE_INIT;
      g_value_init (&value, G_TYPE_STRING);
      g_value_set_string (&value, options.state_dir);
      set_property_if_present (object, "state-dir", &value);
    }
  if (options.new_identity)
    {
      g_auto (GValue) value = G_VALUE_INIT;
      g_value_init (&value, G_TYPE_BOOLEAN);
      g_value_set_boolean (&value, TRUE);
      set_property_if_present (object, "new-identity", &value);
    }
  g_free (options.control_port);
  g_free (options.control_address);
  g_free (options.machine_file);
  g_free (options.state_dir);

  /* A service is one process per machine and answers no D-Bus activation:
   * never try to register a unique name on a session bus. */
  GApplicationFlags flags = g_application_get_flags (service->application);
  g_application_set_flags (service->application, static_cast<GApplicationFlags> (flags | G_APPLICATION_NON_UNIQUE));

#ifdef G_OS_UNIX
  guint sigint_id = g_unix_signal_add (SIGINT, on_quit_signal, service->application);
  guint sigterm_id = g_unix_signal_add (SIGTERM, on_quit_signal, service->application);
#endif

  /* Nor does it need a message bus, yet registering a GApplication connects
   * to the session bus (and on Windows tries to start one, with a warning
   * when there is none).  An address of a transport that does not exist
   * makes that connection fail at once and silently. */
  g_setenv ("DBUS_SESSION_BUS_ADDRESS", "kux-no-bus:", TRUE);

  /* Nothing shows a window: hold the application so that it runs until
   * g_application_quit(). */
  g_application_hold (service->application);
  char *run_argv[] = { argv[0], nullptr };
#ifdef G_OS_WIN32
  /* Under the service control manager the application runs on the
   * dispatcher's service thread; from a console, here. */
  gboolean ran_as_service = FALSE;
  int status = zeq_win32_service_run_scm (service->display_name, service->application, 1, run_argv, &ran_as_service);
  if (!ran_as_service)
    {
      zeq_win32_service_set_console_stop (service->application);
      status = g_application_run (service->application, 1, run_argv);
      zeq_win32_service_set_console_stop (nullptr);
    }
#else
  int status = g_application_run (service->application, 1, run_argv);
#endif
  g_application_release (service->application);

#ifdef G_OS_UNIX
  g_source_remove (sigint_id);
  g_source_remove (sigterm_id);
#endif

  GParamSpec *exit_pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), "exit-status");
  if (exit_pspec != nullptr && status == 0)
    {
      int exit_status = 0;
      g_object_get (object, "exit-status", &exit_status, nullptr);
      status = exit_status;
    }
  zeq_log_flush ();
  return status;
}
