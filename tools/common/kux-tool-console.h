/* What the tools need of the console, the same on Linux and Windows.
 *
 * StopRequests: while it lives, a request to stop the tool runs @function
 * on the default main context (never in the thread the request came in):
 * SIGINT and SIGTERM on Unix; Ctrl+C, Ctrl+Break and closing the console
 * window on Windows.  A closed console window ends the process as soon as
 * the handler returns, so there the handler waits (up to 4.5 s, inside the
 * time Windows allows) until the StopRequests is destroyed, which the tool
 * does once its orderly stop has run.
 *
 * line_buffered_stdout: each line the tool prints goes out as it is written,
 * also into a pipe.  The Windows C runtime has no line buffering (_IOLBF is
 * full buffering there), so standard output is unbuffered there.
 *
 * timestamp: the local time of day as the tools' lines begin with it,
 * "HH:MM:SS.mmm"; rfc3339_timestamp: the local date and time with its
 * offset, "2027-01-03T10:17:38.997+01:00", for what scripts read.
 *
 * start_program: what every tool does first: the user's locale (so that
 * GLib's messages show their quotes and non-ASCII text under a UTF-8
 * locale), with numbers kept in the C form that scripts parse.
 *
 * exit_on_interrupt: until a StopRequests takes over, a request to stop
 * ends the process at once with @status, after "@program: interrupted" on
 * standard error when @say is set.  For the blocking parts of a tool, where
 * nothing is left to undo: the service ends what a control connection made
 * when the connection closes.
 *
 * stdout_is_terminal: whether standard output is a console or terminal
 * (not a file or a pipe). */
#pragma once

#include <glib.h>

#include <string>

namespace kux::tool {

class StopRequests {
 public:
  StopRequests (GSourceFunc function, gpointer data);
  ~StopRequests ();
  StopRequests (const StopRequests &) = delete;
  StopRequests &operator= (const StopRequests &) = delete;

 private:
  guint sources_[2] = { 0, 0 };
};

void line_buffered_stdout ();

std::string timestamp ();
std::string rfc3339_timestamp ();

void start_program ();
void exit_on_interrupt (const char *program, int status, bool say);
bool stdout_is_terminal ();

/* The project's version, "0.1.0". */
const char *version ();

}  // namespace kux::tool
