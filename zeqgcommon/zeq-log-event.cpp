/*
 * Sends a text to the Windows Event Log through a source handle that is kept between calls. The
 * handle is opened when first needed, reused while the source name stays the same, and replaced
 * when the name changes. The level picks the event type and message id, and the text becomes the
 * event's one insertion string.
 */
#include "zeqgcommon/zeq-log-event.h"

#include <windows.h>

#include "zeq-log-messages.h"

namespace zeq {

namespace {

HANDLE event_source;
char *event_source_name;

}  // namespace

void
event_log_report (const char *source, GLogLevelFlags level, const char *text)
{
  if (source == nullptr || text == nullptr)
    return;
  if (event_source != nullptr && g_strcmp0 (event_source_name, source) != 0)
    {
      DeregisterEventSource (event_source);
      event_source = nullptr;
      g_clear_pointer (&event_source_name, g_free);
    }
  // A failed registration leaves both variables null, so the next call tries again.
  if (event_source == nullptr)
    {
      g_autofree gunichar2 *name = g_utf8_to_utf16 (source, -1, nullptr, nullptr, nullptr);
      if (name == nullptr)
        return;
      event_source = RegisterEventSourceW (nullptr, reinterpret_cast<const wchar_t *> (name));
      if (event_source == nullptr)
        return;
      event_source_name = g_strdup (source);
    }

  WORD type = EVENTLOG_INFORMATION_TYPE;
  DWORD id = ZEQ_MSG_INFORMATION;
  // The level is a bit mask, so an error that also carries the fatal flag still matches.
  if ((level & G_LOG_LEVEL_ERROR) != 0)
    {
      type = EVENTLOG_ERROR_TYPE;
      id = ZEQ_MSG_ERROR;
    }
  else if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0)
    {
      type = EVENTLOG_WARNING_TYPE;
      id = ZEQ_MSG_WARNING;
    }

  /* Invalid UTF-8 (a record is its caller's text) still reaches the log. */
  g_autofree char *valid = g_utf8_make_valid (text, -1);
  g_autofree gunichar2 *wide = g_utf8_to_utf16 (valid, -1, nullptr, nullptr, nullptr);
  if (wide == nullptr)
    return;
  const wchar_t *strings[] = { reinterpret_cast<const wchar_t *> (wide) };
  ReportEventW (event_source, type, 0, id, nullptr, 1, 0, strings, nullptr);
}

}  // namespace zeq
