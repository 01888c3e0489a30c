/* The service in the test's own process: a KuxApplication on a free
 * loopback port, registered (its start-up run) and made the default
 * application, on the built-in machine.  Header only: for the suites that
 * link the application. */
#pragma once

#include <gio/gio.h>

#include "service/kux-application.h"

namespace kux::test {

/* The registered application, or NULL when it did not register. */
inline KuxApplication *
start_in_process_service ()
{
  KuxApplication *app = kux_application_new ();
  g_application_set_flags (G_APPLICATION (app), G_APPLICATION_NON_UNIQUE);
  g_object_set (app, "control-port", 0u, nullptr);
  g_application_set_default (G_APPLICATION (app));
  if (!g_application_register (G_APPLICATION (app), nullptr, nullptr))
    {
      g_application_set_default (nullptr);
      g_object_unref (app);
      return nullptr;
    }
  return app;
}

}  // namespace kux::test
