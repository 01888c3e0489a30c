/* The log writer's Windows Event Log sink (Windows only). */
#pragma once

#include <glib.h>

namespace zeq {

/* Reports @text as one event of the source @source (registered on first
 * use): errors as error events, criticals and warnings as warning events,
 * the rest as information events, each with the message of the source's
 * message table for its severity.  Not thread-safe; the log writer
 * serialises its calls. */
void event_log_report (const char *source, GLogLevelFlags level, const char *text);

}  // namespace zeq
