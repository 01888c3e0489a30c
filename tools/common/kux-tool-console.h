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
 * "HH:MM:SS.mmm". */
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

}  // namespace kux::tool
