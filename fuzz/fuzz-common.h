/* Shared by the fuzz targets: quiet logging that still catches what must
 * never happen, and the way a target reports a broken property.
 *
 * Records of the service (domain "ZEQ") are dropped: bad input is expected
 * to be logged.  GLib's own criticals and warnings are not expected from any
 * input (a failed g_return_if_fail, a task returned twice, a bad property)
 * and abort, so libFuzzer saves the input.  KUX_FUZZ_LOG=1 prints every
 * record on standard error. */
#pragma once

#include <gio/gio.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KUX_FUZZ_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KUX_FUZZ_LSAN)
#define KUX_FUZZ_LSAN 1
#endif
#ifdef KUX_FUZZ_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/zeq-gcommon.h"

namespace kux::fuzz {

[[noreturn]] inline void fail (const char *format, ...) G_GNUC_PRINTF (1, 2);

inline void
fail (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  fputs ("fuzz: ", stderr);
  vfprintf (stderr, format, args);
  fputc ('\n', stderr);
  va_end (args);
  abort ();
}

/* The service's pauses for the hardware (500 ms between stopping and
 * starting a device, between polls of its readiness) last a thousandth as
 * long in the targets that share devices: the simulated devices are ready at
 * once, and an input would otherwise wait a second for each restart. */
constexpr unsigned kSleepDivisor = 1000;

/* Called with the message of every record (from any thread), if set. */
inline void (*record_hook) (const char *message) = nullptr;

inline GLogWriterOutput
log_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  const char *domain = "";
  const char *message = "";
  for (gsize i = 0; i < n_fields; i++)
    {
      if (strcmp (fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
        domain = static_cast<const char *> (fields[i].value);
      else if (strcmp (fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
        message = static_cast<const char *> (fields[i].value);
    }
  if (record_hook != nullptr)
    record_hook (message);
  static const bool echo = g_getenv ("KUX_FUZZ_LOG") != nullptr;
  if (echo)
    fprintf (stderr, "[%s %d] %s\n", domain, level & G_LOG_LEVEL_MASK, message);
  const bool ours = strcmp (domain, "ZEQ") == 0;
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0 || (!ours && (level & G_LOG_LEVEL_WARNING) != 0))
    fail ("unexpected %s record [%s]: %s", (level & G_LOG_LEVEL_WARNING) ? "warning" : "critical", domain, message);
  return G_LOG_WRITER_HANDLED;
}

inline void
init ()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  zeq_log_set_test_writer (log_writer, nullptr);
  /* No thread of GLib's pools ends while a target runs.  A thread that ends
   * frees its GSlice block (2,032 bytes, made by every thread's first slice,
   * whatever G_SLICE says) in a thread-exit destructor; LeakSanitizer, when it
   * looks in between (after each of the first inputs that leave memory
   * behind, and at exit), no longer sees that thread and reports the block,
   * with no stack beyond g_malloc0 for a suppression to name.  By default a
   * pool keeps two idle threads and ends the rest, and those after 15 s. */
  g_thread_pool_set_max_unused_threads (-1);
  g_thread_pool_set_max_idle_time (0);
  /* GIO loads its TLS backend (when the service loads its identity) once and
   * keeps the module objects for the life of the process, out of reach of
   * LeakSanitizer; load it here, before the first input, with the leak check
   * looking away, as no stack past GLib would name it for a suppression. */
#ifdef KUX_FUZZ_LSAN
  __lsan_disable ();
#endif
  g_tls_backend_get_default ();
#ifdef KUX_FUZZ_LSAN
  __lsan_enable ();
#endif
}

}  // namespace kux::fuzz
