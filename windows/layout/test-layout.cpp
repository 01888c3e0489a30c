/* The layout test, built with MinGW-w64 and run under Wine: every request
 * code, structure size, field offset and constant that the project declares
 * for the Linux build and the simulated machine, and those of the hub and
 * filter driver interfaces, must be what Windows's own headers say.  Prints each difference, then "layout: N checked, N differ";
 * the status is 1 when one differs. */
#include <cstdio>

#include "windows/layout/layout.h"

int
main ()
{
  auto project = kux::layout::project_entries ();
  auto system = kux::layout::system_entries ();
  if (project.size () != system.size ())
    {
      std::printf ("layout: the two sides have %zu and %zu entries\n", project.size (), system.size ());
      return 1;
    }
  size_t differ = 0;
  for (size_t i = 0; i < project.size (); i++)
    if (project[i].value != system[i].value)
      {
        differ++;
        std::printf ("DIFFERS: %s: the project says %llu (0x%llx), Windows %llu (0x%llx)\n", project[i].name.c_str (),
                     project[i].value, project[i].value, system[i].value, system[i].value);
      }
  auto pairs = kux::layout::driver_pairs ();
  for (const auto &pair : pairs)
    if (pair.project != pair.system)
      {
        differ++;
        std::printf ("DIFFERS: %s: the project says %llu (0x%llx), Windows %llu (0x%llx)\n", pair.name.c_str (),
                     pair.project, pair.project, pair.system, pair.system);
      }
  std::printf ("layout: %zu checked, %zu differ\n", project.size () + pairs.size (), differ);
  return differ == 0 ? 0 : 1;
}
