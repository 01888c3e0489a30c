/* kux-usbservice: the process entry point.  Attaches to the parent's console
 * when there is one, then runs the application under the service host. */
#include <clocale>
#include <cstdio>

#include "platform/kux-win32.h"
#include "service/kux-application.h"
#include "service/zeq-gcommon.h"

int
main (int argc, char **argv)
{
  /* The user's locale, so that GLib's messages keep their quotes and
   * non-ASCII text under a UTF-8 locale; numbers stay in the C form. */
  setlocale (LC_ALL, "");
  setlocale (LC_NUMERIC, "C");
  if (AttachConsole (ATTACH_PARENT_PROCESS))
    {
#ifdef G_OS_WIN32
      FILE *stream = nullptr;
      freopen_s (&stream, "CONOUT$", "wb", stdout);
      freopen_s (&stream, "CONOUT$", "wb", stderr);
#endif
    }

  KuxApplication *application = kux_application_new ();
  ZeqWin32Service *host = zeq_win32_service_new ("Telvor ZEQ Usb Local Service", 3, G_APPLICATION (application));
  g_object_unref (application);

  int status = zeq_win32_service_run (host, argc, argv);
  zeq_win32_service_free (host);
  return status;
}
