/* The service host: runs a GApplication in the foreground until it quits.
 *
 * It owns the command line: the service takes no options of its own, so the
 * host parses them and hands them to the application as properties
 * ("control-port", "control-address", "machine-file", "state-dir",
 * "new-identity", and the control port's bounds) when the application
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
  /* The control port's bounds, as given (NULL: the application's default). */
  char *max_control_connections = nullptr;
  char *max_peer_checks = nullptr;
  char *command_timeout = nullptr;
  char *command_budget = nullptr;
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

/* A whole number from @min to @max for --@name. */
static gboolean
parse_count (const char *name, const char *text, guint64 min, guint64 max, guint64 *out, GError **error)
{
  if (text == nullptr)
    return TRUE;
  if (!g_ascii_string_to_unsigned (text, 10, min, max, out, nullptr))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "invalid value for --%s: '%s' (expected a whole number from %" G_GUINT64_FORMAT
                   " to %" G_GUINT64_FORMAT ")",
                   name, text, min, max);
      return FALSE;
    }
  return TRUE;
}

static void
set_uint_if_given (GObject *object, const char *name, const char *text, guint64 value)
{
  if (text == nullptr)
    return;
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), name);
  if (pspec == nullptr)
    return;
  g_auto (GValue) v = G_VALUE_INIT;
  if (G_PARAM_SPEC_VALUE_TYPE (pspec) == G_TYPE_UINT64)
    {
      g_value_init (&v, G_TYPE_UINT64);
      g_value_set_uint64 (&v, value);
    }
  else
    {
      g_value_init (&v, G_TYPE_UINT);
      g_value_set_uint (&v, static_cast<guint> (value));
    }
  g_object_set_property (object, name, &v);
}

static void
free_bounds (HostOptions *options)
{
  g_free (options->max_control_connections);
  g_free (options->max_peer_checks);
  g_free (options->command_timeout);
  g_free (options->command_budget);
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
    { "max-control-connections", 0, 0, G_OPTION_ARG_STRING, &options.max_control_connections,
      "Control connections open or being checked at once; more are refused at once (default 256)", "N" },
    { "max-peer-checks", 0, 0, G_OPTION_ARG_STRING, &options.max_peer_checks,
      "With ControlUsers, connections checked at once; the next wait to be accepted (default 8)", "N" },
    { "command-timeout", 0, 0, G_OPTION_ARG_STRING, &options.command_timeout,
      "Seconds a command that has begun to arrive has to arrive in full (default 30)", "SECONDS" },
    { "command-budget", 0, 0, G_OPTION_ARG_STRING, &options.command_budget,
      "MiB that incomplete commands may hold, all connections together (default 64)", "MIB" },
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
  guint64 max_connections = 0, max_checks = 0, timeout = 0, budget_mib = 0;
  ok = ok
       && parse_count ("max-control-connections", options.max_control_connections, 1, 1000000, &max_connections, &error)
       && parse_count ("max-peer-checks", options.max_peer_checks, 1, 1024, &max_checks, &error)
       && parse_count ("command-timeout", options.command_timeout, 1, 86400, &timeout, &error)
       && parse_count ("command-budget", options.command_budget, 1, 1024 * 1024, &budget_mib, &error);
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
      free_bounds (&options);
      return 2;
    }
  if (options.version)
    {
      printf ("%s %s\n", basename, KUX_VERSION);
      free_bounds (&options);
      g_free (options.control_port);
      g_free (options.control_address);
      g_free (options.machine_file);
      g_free (options.state_dir);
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
  set_uint_if_given (object, "max-control-connections", options.max_control_connections, max_connections);
  set_uint_if_given (object, "max-peer-checks", options.max_peer_checks, max_checks);
  set_uint_if_given (object, "command-timeout", options.command_timeout, timeout);
  set_uint_if_given (object, "command-budget", options.command_budget, budget_mib * 1024 * 1024);
  free_bounds (&options);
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
