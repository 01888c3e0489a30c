/* The Windows interfaces that the USB tree and the shared devices call.
 *
 * On Windows this header pulls in the system's own declarations and nothing
 * else.  Everywhere else it declares the same functions, types and constants
 * under their Windows names, and the project's simulated machine
 * (platform/kux-sim-machine.h) answers every call.  The code above this
 * header is therefore the same on both.
 *
 * Only what the service uses is declared here.  The structure layouts follow
 * the sizes the service relies on in a 64-bit process.
 */
#pragma once

#include <glib.h>
#include <gio/gio.h>

#ifdef G_OS_WIN32

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#else /* !G_OS_WIN32 */

#include "platform/kux-win32-api.h"

/* What GLib offers on Windows only: the system's text for an error, its GIO
 * error code, and the version check. */
typedef enum {
  G_WIN32_OS_ANY,
  G_WIN32_OS_WORKSTATION,
  G_WIN32_OS_SERVER,
} GWin32OSType;

G_BEGIN_DECLS
gchar *g_win32_error_message (gint error);
GIOErrorEnum g_io_error_from_win32_error (gint error_code);
gboolean g_win32_check_windows_version (const gint major, const gint minor, const gint spver,
                                        const GWin32OSType os_type);
G_END_DECLS

#endif /* !G_OS_WIN32 */
