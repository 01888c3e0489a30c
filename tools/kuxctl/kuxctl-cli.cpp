#include "tools/kuxctl/kuxctl-cli.h"

#include <cstdlib>

namespace kux::ctl {

namespace {

constexpr guint16 kDefaultPort = 5475;
constexpr const char *kDefaultHost = "127.0.0.1";

const char *kSummary =
    "Commands:\n"
    "  tree [--json] [-d VVVV[:PPPP]]  the USB tree of the service's machine\n"
    "  share --session ID (--server HOST[:PORT] [--tls-sha256 HEX] | --pid PORT) [--keep]\n"
    "        [--rule MATCH]... [--resume S] DEVICE...\n"
    "                                share devices until Ctrl-C; --keep: also across\n"
    "                                unplugging and plugging in again; --tls-sha256:\n"
    "                                over TLS, to the remote end of that pin; --rule MATCH:\n"
    "                                share every device MATCH names (VVVV:PPPP, VVVV:*,\n"
    "                                VVVV:PPPP:SERIAL, class:CC[/SS[/PP]]) wherever it is\n"
    "                                plugged, printing each one shared and released (DEVICE\n"
    "                                then optional); --resume S: keep the devices S seconds\n"
    "                                (1 to 300) while the remote end reconnects\n"
    "  unshare DEVICE...             end the sharings of devices, whichever client made them\n"
    "  identity [--pem]              the service's TLS pin (--pem: and its certificate)\n"
    "  watch [--json]                the tree, then each change as it happens\n"
    "  status [--json] [--every S] [DEVICE...]\n"
    "                                one line per sharing (rule and resuming ones marked so)\n"
    "                                and per rule; refreshed every S seconds\n"
    "  policy [--json]               the sharing policy in force, as the service reads it\n"
    "  send NAME [VALUE] [NAME VALUE]...\n"
    "                                any commands, on one connection; VALUE in GVariant text format\n"
    "\n"
    "DEVICE is a location from `kuxctl tree` (1-1, 1-3.2: root hub, then ports), VID:PID,\n"
    "or HUB:PORT (a hub's driver key from `kuxctl tree` and a port number).";

GOptionEntry global_entries[] = {
  { "host", 0, 0, G_OPTION_ARG_STRING, &globals.host, "Service host (default $KUXCTL_ADDRESS, else 127.0.0.1)",
    "HOST" },
  { "port", 0, 0, G_OPTION_ARG_INT, &globals.port, "Service control port (default $KUXCTL_PORT, else 5475)", "PORT" },
  { "timeout", 0, 0, G_OPTION_ARG_INT, &globals.timeout, "Seconds to wait for the service (default 10)", "S" },
  { "version", 0, 0, G_OPTION_ARG_NONE, &globals.version, "Print the version and exit", nullptr },
  { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
};

}  // namespace

const char *const kExitStatusHelp = "Exit status: 0 success; 1 failure; 2 usage error (also a malformed DEVICE);\n"
                                    "3 refused by the sharing policy or the control port's ControlUsers;\n"
                                    "4 interrupted by the user (Ctrl-C) before the command had done its work.\n"
                                    "\n"
                                    "Environment: KUXCTL_ADDRESS and KUXCTL_PORT name the service when --host and\n"
                                    "--port do not.";

GlobalOptions globals;

int
fail (const std::string &message)
{
  g_printerr ("kuxctl: %s\n", message.c_str ());
  return kExitFailed;
}

int
refuse (const std::string &message)
{
  g_printerr ("kuxctl: %s\n", message.c_str ());
  return kExitRefused;
}

int
usage_error (const std::string &message)
{
  g_printerr ("kuxctl: %s (see kuxctl --help)\n", message.c_str ());
  return kExitUsage;
}

int
fail_with (const GError *error)
{
  if (g_error_matches (error, KUXCTL_ERROR, static_cast<int> (ClientError::kRefused)))
    return refuse (error->message);
  return fail (error->message);
}

bool
parse_options (int *argc, char ***argv, const char *parameters, GOptionEntry *entries, bool stop_at_command,
               int *status)
{
  g_autoptr (GOptionContext) context = g_option_context_new (parameters);
  g_option_context_set_summary (context, kSummary);
  g_option_context_set_description (context, kExitStatusHelp);
  g_option_context_add_main_entries (context, global_entries, nullptr);
  if (entries != nullptr)
    g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_set_strict_posix (context, stop_at_command);
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (context, argc, argv, &error))
    {
      *status = usage_error (error->message);
      return false;
    }
  if (globals.port != 0 && (globals.port < 1 || globals.port > 65535))
    {
      *status = usage_error ("--port must be 1 to 65535");
      return false;
    }
  if (globals.port == 0)
    if (const char *text = g_getenv ("KUXCTL_PORT"); text != nullptr && *text != '\0')
      {
        guint64 value = 0;
        if (!g_ascii_string_to_unsigned (text, 10, 1, 65535, &value, nullptr))
          {
            *status = usage_error (std::string ("KUXCTL_PORT must be a port number from 1 to 65535, not '") + text
                                   + "'");
            return false;
          }
      }
  if (globals.timeout < 1)
    {
      *status = usage_error ("--timeout must be at least 1 second");
      return false;
    }
  return true;
}

Client
make_client ()
{
  guint16 port = kDefaultPort;
  if (globals.port != 0)
    port = static_cast<guint16> (globals.port);
  else if (const char *text = g_getenv ("KUXCTL_PORT"); text != nullptr && *text != '\0')
    port = static_cast<guint16> (g_ascii_strtoull (text, nullptr, 10));
  const char *host = globals.host;
  if (host == nullptr)
    host = g_getenv ("KUXCTL_ADDRESS");
  if (host == nullptr || *host == '\0')
    host = kDefaultHost;
  return Client (host, port, static_cast<guint> (globals.timeout));
}

int
connect_client (Client &client)
{
  g_autoptr (GError) error = nullptr;
  if (!client.connect (&error))
    return fail_with (error);
  return kExitOk;
}

}  // namespace kux::ctl
