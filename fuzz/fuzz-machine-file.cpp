/* Fuzz target: the machine file loader (JSON text to a simulated machine).
 *
 * Checked for every input, beyond the sanitizers: the loader answers with a
 * machine or with an error, never both and never neither; an error names its
 * place ("<data>:line:column: ...") in valid UTF-8; a machine it accepts can be enumerated,
 * and that enumeration releases every handle.  Seeds are the example
 * machines; the dictionary (fuzz/machine-file.dict) holds the keys and
 * words of the file format.
 */
#include "fuzz/fuzz-common.h"

#include "enumeration/kux-device-enumerator.h"
#include "enumeration/kux-device-info.h"
#include "platform/kux-sim-machine.h"

#include <cstdio>
#include <cstring>

/* "<data>:15:9: ...": the file's name, then line and column. */
static bool
names_a_place (const char *message)
{
  const char *colon = strchr (message, ':');
  unsigned line = 0, column = 0;
  return colon != nullptr && sscanf (colon, ":%u:%u:", &line, &column) == 2 && line > 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  kux::fuzz::init ();

  GError *error = nullptr;
  std::shared_ptr<kux::sim::Machine> machine = kux::sim::Machine::load_data (reinterpret_cast<const char *> (data),
                                                                             static_cast<gssize> (size), &error);
  if ((machine == nullptr) == (error == nullptr))
    kux::fuzz::fail ("the loader gave %s", machine ? "a machine and an error" : "neither a machine nor an error");
  if (error != nullptr)
    {
      if (error->message == nullptr || !g_utf8_validate (error->message, -1, nullptr))
        kux::fuzz::fail ("an error message that is not UTF-8");
      if (!names_a_place (error->message))
        kux::fuzz::fail ("an error without its place: %s", error->message);
      g_error_free (error);
      return 0;
    }

  /* What was accepted is a machine the service can run on. */
  machine->set_request_log_enabled (false);
  kux::sim::ScopedInstall installed (machine);
  KuxDeviceEnumerator *enumerator = kux_device_enumerator_new ();
  kux_device_enumerator_enumerate (enumerator);
  g_object_unref (enumerator);
  if (!machine->all_released ())
    kux::fuzz::fail ("enumerating a loaded machine left open: %s", machine->open_resources ().c_str ());
  /* Reading the topology back must work too. */
  kux::sim::MachineSpec layout = machine->layout ();
  (void) kux::sim::Machine::create (layout);
  return 0;
}
