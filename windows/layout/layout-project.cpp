/* The project's side: the declarations the Linux build and the simulated
 * machine use, compiled here by MinGW-w64 without any header of Windows. */
#include "platform/kux-win32-api.h"

#include <cstddef>
#include <cstdint>

#include "windows/layout/layout.h"

namespace kux::layout {

std::vector<Entry>
project_entries ()
{
  std::vector<Entry> entries;
#include "windows/layout/layout-entry-macros.h"
#include "windows/layout/layout-list.h"
  return entries;
}

}  // namespace kux::layout
