/* What every kuxctl command shares: the global options and where the
 * service is, the exit statuses, and the one line each outcome prints on
 * standard error.
 *
 * The service's address: --host and --port, else the environment
 * (KUXCTL_ADDRESS, KUXCTL_PORT), else 127.0.0.1 and 5475.
 */
#pragma once

#include <gio/gio.h>

#include <string>

#include "tools/kuxctl/kuxctl-client.h"

namespace kux::ctl {

/* The exit statuses, as --help and the README list them. */
enum ExitStatus {
  kExitOk = 0,
  kExitFailed = 1,
  kExitUsage = 2,       /* a bad command line, a malformed DEVICE */
  kExitRefused = 3,     /* the policy or the control port's access list said no */
  kExitInterrupted = 4, /* Ctrl-C before the command had done its work */
};

extern const char *const kExitStatusHelp;

struct GlobalOptions {
  char *host = nullptr;
  int port = 0; /* 0: not given */
  int timeout = 10;
  gboolean version = FALSE;
};

extern GlobalOptions globals;

/* "kuxctl: MESSAGE" on standard error; each returns its status. */
int fail (const std::string &message);
int refuse (const std::string &message);
int usage_error (const std::string &message);
/* A client error: kRefused is a refusal, the rest failures. */
int fail_with (const GError *error);

/* Parses @argv with the global options plus @entries (NULL for none);
 * TRUE on success, else FALSE with *@status set after the message. */
bool parse_options (int *argc, char ***argv, const char *parameters, GOptionEntry *entries, bool stop_at_command,
                    int *status);

/* A client for the service the options and the environment name. */
Client make_client ();

/* Connects @client, or prints the failure: the exit status, 0 on success. */
int connect_client (Client &client);

}  // namespace kux::ctl
