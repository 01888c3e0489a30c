/* zeq_log: the service's one log call, and the writer that prints it.
 *
 * Records are GLib structured log records (GLIB_DOMAIN, PRIORITY, CODE_FUNC,
 * CODE_LINE, MESSAGE), so the journal gets them with their fields intact and
 * GLib's own criticals share the same writer.  The writer prints one line per
 * record on standard error, or hands the record to the journal when standard
 * error is connected to it.  Under the Windows service control manager
 * (there is no standard error there) records go to the Event Log instead.
 * With a log file, every line also goes there.
 */
#include "service/zeq-gcommon.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "zeqgcommon/zeq-log-file.h"
#ifdef G_OS_WIN32
#include "zeqgcommon/zeq-log-event.h"
#endif

namespace {

std::mutex g_writer_mutex;
GLogWriterFunc g_test_writer = nullptr;
gpointer g_test_writer_data = nullptr;
/* Calls of the test writer in progress (guarded by g_writer_mutex), and how
 * many of them are this thread's own: replacing the writer waits for the
 * others, so the old writer's data may be freed once it returns. */
unsigned g_test_writer_calls = 0;
std::condition_variable g_test_writer_idle;
thread_local unsigned t_test_writer_depth = 0;
gboolean g_verbose = FALSE;
gboolean g_debug_from_env = FALSE;
gboolean g_to_journal = FALSE;
gboolean g_to_event_log = FALSE;
/* Guarded by g_writer_mutex, as everything the writer prints. */
zeq::LogFile *g_log_file = nullptr;
/* Whether the record being printed went to the journal (then its line goes
 * to the log file only). */
bool g_journaled = false;

/* Runs of identical records (the per-packet info line under load) collapse
 * into one line and a count, so logging stays cheap and readable. */
struct RepeatState {
  GLogLevelFlags level = static_cast<GLogLevelFlags> (0);
  char function[128] = "";
  char message[512] = "";
  int line = 0;
  guint64 repeats = 0;
  gint64 last_printed = 0; /* monotonic time of the last line of this run */
  /* The caller's texts that last matched this run (a call site's __func__
   * and literal format): the same pointers match again without comparing
   * the texts. */
  const char *matched_function = nullptr;
  const char *matched_message = nullptr;
};

/* A run that goes on (a warning every enumeration, the data packet line
 * under load) still shows its count this often. */
constexpr gint64 kRepeatReportInterval = 10 * G_USEC_PER_SEC;
RepeatState g_repeat;

/* The run's repeats counted without the lock: while a run is collapsed
 * (and no test writer, journal or Event Log takes records one by one) the
 * writer publishes the call site that matched it last, and each repeat from
 * that call site only adds one to g_fast_run.  Whoever holds
 * g_writer_mutex and looks at the run first takes that count into
 * g_repeat.repeats and closes the fast path (absorb_fast_locked), so a
 * repeat counted before any other record is in the run's count before that
 * record is printed; the next repeat under the lock opens it again.
 *
 * g_fast_run: kFastOpen, the opening's number (so that a count never lands
 * in a later opening), and the repeats counted since it opened. */
constexpr guint64 kFastOpen = G_GUINT64_CONSTANT (1) << 63;
constexpr int kFastCountBits = 24;
constexpr guint64 kFastCountMask = (G_GUINT64_CONSTANT (1) << kFastCountBits) - 1;
/* Every this many repeats the clock is read, under the lock. */
constexpr guint64 kRepeatsPerClockRead = 64;
std::atomic<guint64> g_fast_run{ 0 };
std::atomic<const char *> g_fast_function{ nullptr };
std::atomic<const char *> g_fast_message{ nullptr };
std::atomic<gint64> g_fast_site{ 0 }; /* level << 32 | line */
guint64 g_fast_openings = 0;          /* guarded by g_writer_mutex */

const char *
level_name (GLogLevelFlags level)
{
  switch (level & G_LOG_LEVEL_MASK)
    {
    case G_LOG_LEVEL_ERROR:
      return "ERROR";
    case G_LOG_LEVEL_CRITICAL:
      return "CRITICAL";
    case G_LOG_LEVEL_WARNING:
      return "WARNING";
    case G_LOG_LEVEL_MESSAGE:
      return "MESSAGE";
    case G_LOG_LEVEL_INFO:
      return "INFO";
    case G_LOG_LEVEL_DEBUG:
      return "DEBUG";
    default:
      return "LOG";
    }
}

bool
debug_enabled ()
{
  return g_verbose || g_debug_from_env;
}

/* With g_writer_mutex held. */
void
print_line (GLogLevelFlags level, const char *function, const char *line, const char *message)
{
  g_autoptr (GDateTime) now = g_date_time_new_now_local ();
  g_autofree char *stamp = g_date_time_format (now, "%H:%M:%S.%f");
  /* %f gives microseconds; keep milliseconds. */
  if (strlen (stamp) > 12)
    stamp[12] = '\0';
  g_autofree char *text = g_strdup_printf ("%s %-8s %s:%s: %s\n", stamp, level_name (level), function, line, message);
  if (!g_to_event_log && !g_journaled)
    fputs (text, stderr);
  if (g_log_file != nullptr)
    g_log_file->write (text, strlen (text));
#ifdef G_OS_WIN32
  if (g_to_event_log)
    {
      /* The Event Log stamps each event itself. */
      g_autofree char *event = g_strdup_printf ("%s:%s: %s", function, line, message);
      zeq::event_log_report (g_get_prgname (), level, event);
    }
#endif
}

/* With g_writer_mutex held: closes the fast path and adds what it counted
 * to the run. */
void
absorb_fast_locked ()
{
  const guint64 run = g_fast_run.exchange (0, std::memory_order_acq_rel);
  if ((run & kFastOpen) != 0)
    g_repeat.repeats += run & kFastCountMask;
}

/* With g_writer_mutex held, the fast path closed: lets repeats from the
 * call site that just matched the run be counted without the lock. */
void
open_fast_locked ()
{
  g_fast_function.store (g_repeat.matched_function, std::memory_order_release);
  g_fast_message.store (g_repeat.matched_message, std::memory_order_release);
  g_fast_site.store ((static_cast<gint64> (g_repeat.level) << 32) | static_cast<guint32> (g_repeat.line),
                     std::memory_order_release);
  g_fast_openings = (g_fast_openings + 1) & ((kFastOpen - 1) >> kFastCountBits);
  g_fast_run.store (kFastOpen | (g_fast_openings << kFastCountBits), std::memory_order_release);
}

void
flush_repeats_locked ()
{
  absorb_fast_locked ();
  if (g_repeat.repeats > 0)
    {
      g_autofree char *text = g_strdup_printf ("%s ... repeated %" G_GUINT64_FORMAT " times", g_repeat.message,
                                               g_repeat.repeats);
      g_autofree char *line = g_strdup_printf ("%d", g_repeat.line);
      print_line (g_repeat.level, g_repeat.function, line, text);
      g_repeat.repeats = 0;
    }
}

GLogWriterOutput
zeq_log_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) noexcept
{
  /* The test writer is called outside the lock: a writer that logs, or
   * that changes the writer, would otherwise wait on itself. */
  GLogWriterFunc test_writer;
  gpointer test_writer_data;
  {
    std::lock_guard lock (g_writer_mutex);
    test_writer = g_test_writer;
    test_writer_data = g_test_writer_data;
    if (test_writer != nullptr)
      g_test_writer_calls++;
  }
  if (test_writer != nullptr)
    {
      t_test_writer_depth++;
      GLogWriterOutput output = test_writer (level, fields, n_fields, test_writer_data);
      t_test_writer_depth--;
      std::lock_guard lock (g_writer_mutex);
      if (--g_test_writer_calls == 0)
        g_test_writer_idle.notify_all ();
      return output;
    }

  if ((level & G_LOG_LEVEL_DEBUG) != 0 && !debug_enabled ())
    return G_LOG_WRITER_HANDLED;

  bool journaled = g_to_journal && !g_to_event_log
                   && g_log_writer_journald (level, fields, n_fields, nullptr) == G_LOG_WRITER_HANDLED;
  if (journaled)
    {
      std::lock_guard lock (g_writer_mutex);
      if (g_log_file == nullptr)
        return G_LOG_WRITER_HANDLED;
    }

  const char *function = "";
  const char *line = "0";
  const char *message = "";
  const char *domain = nullptr;
  for (gsize i = 0; i < n_fields; i++)
    {
      if (fields[i].length >= 0)
        continue;
      const char *value = static_cast<const char *> (fields[i].value);
      if (strcmp (fields[i].key, "MESSAGE") == 0)
        message = value;
      else if (strcmp (fields[i].key, "CODE_FUNC") == 0)
        function = value;
      else if (strcmp (fields[i].key, "CODE_LINE") == 0)
        line = value;
      else if (strcmp (fields[i].key, "GLIB_DOMAIN") == 0)
        domain = value;
    }
  if (message == nullptr)
    message = "(null)";

  std::lock_guard lock (g_writer_mutex);
  absorb_fast_locked ();
  g_journaled = journaled;
  int line_number = atoi (line);
  if (g_repeat.level == (level & G_LOG_LEVEL_MASK) && g_repeat.line == line_number
      && strncmp (g_repeat.function, function, sizeof g_repeat.function - 1) == 0
      && strlen (message) < sizeof g_repeat.message && strcmp (g_repeat.message, message) == 0)
    {
      g_repeat.repeats++;
      gint64 now = g_get_monotonic_time ();
      if (now - g_repeat.last_printed >= kRepeatReportInterval)
        {
          flush_repeats_locked ();
          g_repeat.last_printed = now;
          fflush (stderr);
        }
      return G_LOG_WRITER_HANDLED;
    }
  flush_repeats_locked ();
  g_repeat.matched_function = nullptr;
  g_repeat.matched_message = nullptr;
  g_repeat.level = static_cast<GLogLevelFlags> (level & G_LOG_LEVEL_MASK);
  g_repeat.line = line_number;
  g_strlcpy (g_repeat.function, function, sizeof g_repeat.function);
  g_strlcpy (g_repeat.message, message, sizeof g_repeat.message);
  g_repeat.last_printed = g_get_monotonic_time ();

  if (domain != nullptr && strcmp (domain, "ZEQ") != 0)
    {
      g_autofree char *text = g_strdup_printf ("%s: %s", domain, message);
      print_line (level, function, line, text);
    }
  else
    print_line (level, function, line, message);
  fflush (stderr);
  return G_LOG_WRITER_HANDLED;
}

bool add_repeats (GLogLevelFlags level, const char *function, int line, const char *message, guint64 count,
                  bool repeating);

/* A repeat of the run being collapsed (the per-packet info line under
 * load) whose record would only add to the run's count: counts it without
 * building the record.  Records that a test writer, the journal or the
 * Event Log take are never short-cut. */
bool
count_repeat (GLogLevelFlags level, const char *function, int line, const char *message)
{
  return add_repeats (level, function, line, message, 1, true);
}

/* Counts @count repeats of the run being collapsed, as count_repeat() does
 * one; @repeating: only when the run has repeated already. */
bool
add_repeats (GLogLevelFlags level, const char *function, int line, const char *message, guint64 count, bool repeating)
{
  std::lock_guard lock (g_writer_mutex);
  absorb_fast_locked ();
  if (g_test_writer != nullptr || g_to_journal || g_to_event_log || (repeating && g_repeat.repeats == 0)
      || g_repeat.level != (level & G_LOG_LEVEL_MASK) || g_repeat.line != line)
    return false;
  if (function != g_repeat.matched_function || message != g_repeat.matched_message)
    {
      if (strncmp (g_repeat.function, function, sizeof g_repeat.function - 1) != 0
          || strcmp (g_repeat.message, message) != 0)
        return false;
      g_repeat.matched_function = function;
      g_repeat.matched_message = message;
    }
  g_repeat.repeats += count;
  /* The clock is read every 64th repeat or so (the count still shows about
   * every 10 seconds); the repeats in between count without the lock. */
  gint64 now = g_get_monotonic_time ();
  if (now - g_repeat.last_printed >= kRepeatReportInterval)
    {
      flush_repeats_locked ();
      g_repeat.last_printed = now;
      fflush (stderr);
    }
  open_fast_locked ();
  return true;
}

/* The lock-free count of a repeat from the call site published for the
 * run; false when the fast path is closed or the call site is another. */
bool
count_repeat_fast (GLogLevelFlags level, const char *function, int line, const char *message)
{
  guint64 run = g_fast_run.load (std::memory_order_acquire);
  for (;;)
    {
      if ((run & kFastOpen) == 0)
        return false;
      /* Read after the opening they belong to; a later opening changes
       * g_fast_run first, and the exchange below then fails. */
      if (g_fast_function.load (std::memory_order_acquire) != function
          || g_fast_message.load (std::memory_order_acquire) != message
          || g_fast_site.load (std::memory_order_acquire)
                 != ((static_cast<gint64> (level & G_LOG_LEVEL_MASK) << 32) | static_cast<guint32> (line)))
        return false;
      if ((run & kFastCountMask) + 1 >= kRepeatsPerClockRead)
        return false; /* the lock's turn: the clock, and a new opening */
      if (g_fast_run.compare_exchange_weak (run, run + 1, std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    }
}

/* A function-local static rather than g_once_init_enter: the same
 * once-only guarantee, and ThreadSanitizer sees the ordering it gives (it
 * cannot see inside an uninstrumented GLib), so the settings read after it
 * on another thread are not reported. */
void
install_writer_once ()
{
  static const bool installed = [] {
    const char *debug = g_getenv ("G_MESSAGES_DEBUG");
    g_debug_from_env = debug != nullptr && debug[0] != '\0'
                       && (strstr (debug, "all") != nullptr || strstr (debug, "ZEQ") != nullptr);
    g_to_journal = g_log_writer_is_journald (fileno (stderr));
    g_log_set_writer_func (zeq_log_writer, nullptr, nullptr);
    return true;
  }();
  (void) installed;
}

/* One record of the text @message, through the writer. */
void
write_record (const char *log_domain, GLogLevelFlags level, const char *function, int line, const char *message)
{
  char line_text[16];
  g_snprintf (line_text, sizeof line_text, "%d", line);
  const char *priority = "6";
  switch (level & G_LOG_LEVEL_MASK)
    {
    case G_LOG_LEVEL_ERROR:
      priority = "3";
      break;
    case G_LOG_LEVEL_CRITICAL:
    case G_LOG_LEVEL_WARNING:
      priority = "4";
      break;
    case G_LOG_LEVEL_MESSAGE:
      priority = "5";
      break;
    case G_LOG_LEVEL_DEBUG:
      priority = "7";
      break;
    default:
      break;
    }
  const GLogField fields[] = {
    { "PRIORITY", priority, -1 },
    { "GLIB_DOMAIN", log_domain != nullptr ? log_domain : "ZEQ", -1 },
    { "CODE_FUNC", function != nullptr ? function : "", -1 },
    { "CODE_LINE", line_text, -1 },
    { "MESSAGE", message, -1 },
  };
  g_log_structured_array (level, fields, G_N_ELEMENTS (fields));
}

}  // namespace

void
zeq_log (const char *log_domain, GLogLevelFlags level, const char *function, int line, const char *format, ...)
{
  install_writer_once ();
  if ((level & G_LOG_LEVEL_DEBUG) != 0 && !debug_enabled ())
    {
      std::lock_guard lock (g_writer_mutex);
      if (g_test_writer == nullptr)
        return;
    }

  /* The per-packet info line under load: only its count grows, mostly
   * without the lock. */
  if ((level & G_LOG_LEVEL_MASK) == G_LOG_LEVEL_INFO && format != nullptr && function != nullptr
      && (count_repeat_fast (level, function, line, format)
          || (strchr (format, '%') == nullptr && count_repeat (level, function, line, format))))
    return;

  /* A message without conversions (the per-packet "UDR_DATA_PACKET" line)
   * is its own text: no formatting and no copy. */
  g_autofree char *formatted = nullptr;
  const char *message = format;
  if (format == nullptr)
    message = "(null)";
  else if (strchr (format, '%') != nullptr)
    {
      va_list args;
      va_start (args, format);
      formatted = g_strdup_vprintf (format, args);
      va_end (args);
      message = formatted;
    }

  write_record (log_domain, level, function, line, message);
}

void
zeq_log_repeated (const char *log_domain, GLogLevelFlags level, const char *function, int line, guint64 count,
                  const char *message)
{
  if (count == 0)
    return;
  install_writer_once ();
  if ((level & G_LOG_LEVEL_DEBUG) != 0 && !debug_enabled ())
    {
      std::lock_guard lock (g_writer_mutex);
      if (g_test_writer == nullptr)
        return;
    }
  if (message == nullptr)
    message = "(null)";

  /* The first record as zeq_log() takes it; once it is the run's, the
   * rest only add to the count. */
  const bool collapsible = (level & G_LOG_LEVEL_MASK) == G_LOG_LEVEL_INFO && function != nullptr;
  auto one = [&] {
    if (!collapsible
        || !(count_repeat_fast (level, function, line, message) || count_repeat (level, function, line, message)))
      write_record (log_domain, level, function, line, message);
  };
  one ();
  if (count > 1 && collapsible && add_repeats (level, function, line, message, count - 1, false))
    return;
  for (guint64 i = 1; i < count; i++)
    one ();
}

void
zeq_log_setup (const char *program_name, int flags)
{
  (void) flags;
  if (program_name != nullptr)
    g_set_prgname (program_name);
  install_writer_once ();
}

void
zeq_log_set_verbose (gboolean verbose)
{
  g_verbose = verbose;
}

gboolean
zeq_log_set_file (const char *path, GError **error)
{
  g_return_val_if_fail (error == nullptr || *error == nullptr, FALSE);

  install_writer_once ();
  std::lock_guard lock (g_writer_mutex);
  if (path == nullptr)
    {
      delete g_log_file;
      g_log_file = nullptr;
      return TRUE;
    }
  auto *file = new zeq::LogFile ();
  if (!file->open (path, error))
    {
      delete file;
      return FALSE;
    }
  delete g_log_file;
  g_log_file = file;
  return TRUE;
}

void
zeq_log_set_event_log (gboolean enabled)
{
  install_writer_once ();
  std::lock_guard lock (g_writer_mutex);
  absorb_fast_locked ();
  g_to_event_log = enabled;
}

void
zeq_log_set_test_writer (GLogWriterFunc writer, gpointer user_data)
{
  install_writer_once ();
  std::unique_lock lock (g_writer_mutex);
  absorb_fast_locked ();
  g_test_writer = writer;
  g_test_writer_data = user_data;
  /* A record logged on another thread may still be inside the old writer. */
  g_test_writer_idle.wait (lock, [] { return g_test_writer_calls == t_test_writer_depth; });
}

void
zeq_log_flush (void)
{
  std::lock_guard lock (g_writer_mutex);
  flush_repeats_locked ();
  fflush (stderr);
}
