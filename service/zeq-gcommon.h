/* The maker's common library: logging and the service host.
 *
 * Every log record of the service goes through zeq_log().  The service host
 * runs a GApplication until it quits or the service is stopped.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* One structured log record with the domain, level, calling function, source
 * line and a printf-style message.  Any thread may call it; an absent text
 * given for "%s" prints as "(null)". */
void zeq_log (const char *log_domain, GLogLevelFlags level, const char *function, int line, const char *format, ...)
    G_GNUC_PRINTF (5, 6);

/* @count records of @message, a text without conversions, as @count calls
 * of zeq_log() with it as the format would log them; a run of them that
 * only adds to a collapsed line's count is counted at once. */
void zeq_log_repeated (const char *log_domain, GLogLevelFlags level, const char *function, int line, guint64 count,
                       const char *message);

/* Sets the program name and installs the record writer.  @flags is reserved
 * and passed as 0. */
void zeq_log_setup (const char *program_name, int flags);

/* Sends debug records too (as --verbose does). */
void zeq_log_set_verbose (gboolean verbose);

/* Also writes every record to @path, one line each as on standard error,
 * appended; NULL stops.  The file is opened again when it has been moved
 * away or removed, so that log rotation works.  FALSE with @error when it
 * cannot be opened (a file already set stays). */
gboolean zeq_log_set_file (const char *path, GError **error);

/* Windows: sends the records to the Event Log, under the program name as
 * the source, instead of to standard error (a service has none).  Set by
 * the service host when the service control manager started the process;
 * elsewhere it does nothing but silence standard error. */
void zeq_log_set_event_log (gboolean enabled);

/* Prints a pending "... repeated N times" line; call before exiting. */
void zeq_log_flush (void);

/* Tests: while @writer is set, every record of the process (zeq_log and
 * GLib's own) goes to it instead of standard error.  NULL restores.  Returns
 * once no other thread is still inside the writer it replaced. */
void zeq_log_set_test_writer (GLogWriterFunc writer, gpointer user_data);

typedef struct _ZeqWin32Service ZeqWin32Service;

ZeqWin32Service *zeq_win32_service_new (const char *display_name, int flags, GApplication *application);
int zeq_win32_service_run (ZeqWin32Service *service, int argc, char **argv);
void zeq_win32_service_free (ZeqWin32Service *service);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (ZeqWin32Service, zeq_win32_service_free)

G_END_DECLS

/* The service's own log call: domain "ZEQ", this function's name and line.
 * __func__ rather than G_STRFUNC, which in C++ carries the whole signature. */
#define KUX_LOG(level, ...) zeq_log ("ZEQ", (level), __func__, __LINE__, __VA_ARGS__)
#define KUX_LOG_WARNING(...) KUX_LOG (G_LOG_LEVEL_WARNING, __VA_ARGS__)
#define KUX_LOG_INFO(...) KUX_LOG (G_LOG_LEVEL_INFO, __VA_ARGS__)
#define KUX_LOG_DEBUG(...) KUX_LOG (G_LOG_LEVEL_DEBUG, __VA_ARGS__)
/* @count info records of the literal @message, from this call site. */
#define KUX_LOG_INFO_REPEATED(count, message)                                                                          \
  zeq_log_repeated ("ZEQ", G_LOG_LEVEL_INFO, __func__, __LINE__, (count), "" message "")
