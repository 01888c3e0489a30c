/* kux_platform_start / kux_platform_stop: installs the simulated machine for
 * the service and watches its file.  The watch's callback runs on the main
 * context that was current at start; a re-read replaces the topology of the
 * installed machine in place, so open handles and shared ports survive it. */
#include "platform/kux-platform.h"

#include <gio/gio.h>

#include <string>

#include "service/zeq-gcommon.h"

#ifndef G_OS_WIN32

#include "platform/kux-sim-machine.h"

namespace {

struct Watch {
  GFileMonitor *monitor = nullptr;
  gchar *path = nullptr;
  std::string last_contents; /* one save can bring several events */
  std::shared_ptr<kux::sim::Machine> machine;
};

Watch *watch;

void
on_machine_file_changed (GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event, gpointer) noexcept
{
  if (event != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT && event != G_FILE_MONITOR_EVENT_CREATED)
    return;
  if (watch == nullptr)
    return;
  g_autofree gchar *contents = nullptr;
  if (g_file_get_contents (watch->path, &contents, nullptr, nullptr))
    {
      if (watch->last_contents == contents)
        return;
      watch->last_contents = contents;
    }
  GError *error = nullptr;
  auto fresh = kux::sim::Machine::load_file (watch->path, &error);
  if (!fresh)
    {
      KUX_LOG_WARNING ("There was a problem reading the machine file: %s", error->message);
      g_error_free (error);
      return;
    }
  watch->machine->update (fresh->layout ());
  KUX_LOG_INFO ("Machine file re-read: %s", watch->path);
}

}  // namespace

gboolean
kux_platform_start (const char *machine_file, GError **error)
{
  g_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  auto machine = machine_file != nullptr ? kux::sim::Machine::load_file (machine_file, error)
                                         : kux::sim::Machine::load_builtin (error);
  if (!machine)
    return FALSE;
  /* A second start (several applications in one test process) replaces the
   * first watch. */
  if (watch != nullptr)
    kux_platform_stop ();
  /* A service runs for days: the request log stays, bounded, for debugging. */
  kux::sim::install (machine);
  watch = new Watch ();
  watch->machine = machine;
  if (machine_file != nullptr)
    {
      watch->path = g_strdup (machine_file);
      g_autofree gchar *contents = nullptr;
      if (g_file_get_contents (machine_file, &contents, nullptr, nullptr))
        watch->last_contents = contents;
      g_autoptr (GFile) file = g_file_new_for_path (machine_file);
      GError *monitor_error = nullptr;
      watch->monitor = g_file_monitor_file (file, G_FILE_MONITOR_NONE, nullptr, &monitor_error);
      if (watch->monitor == nullptr)
        {
          KUX_LOG_WARNING ("There was a problem watching the machine file: %s", monitor_error->message);
          g_error_free (monitor_error);
        }
      else
        g_signal_connect (watch->monitor, "changed", G_CALLBACK (on_machine_file_changed), nullptr);
    }
  return TRUE;
}

void
kux_platform_stop (void)
{
  if (watch == nullptr)
    return;
  auto &m = *watch->machine;
  if (unsigned n = m.open_handles ())
    KUX_LOG_WARNING ("Handles still open: %u", n);
  if (unsigned n = m.open_events ())
    KUX_LOG_WARNING ("Events still open: %u", n);
  if (unsigned n = m.open_device_info_sets ())
    KUX_LOG_WARNING ("Device information sets still open: %u", n);
  if (unsigned n = m.open_registry_keys ())
    KUX_LOG_WARNING ("Registry keys still open: %u", n);
  if (watch->monitor != nullptr)
    {
      g_signal_handlers_disconnect_by_func (watch->monitor, reinterpret_cast<gpointer> (on_machine_file_changed),
                                            nullptr);
      g_file_monitor_cancel (watch->monitor);
      g_object_unref (watch->monitor);
    }
  g_free (watch->path);
  delete watch;
  watch = nullptr;
}

#else /* G_OS_WIN32 */

gboolean
kux_platform_start (const char *, GError **)
{
  return TRUE;
}

void
kux_platform_stop (void)
{
}

#endif
