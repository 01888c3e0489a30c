/* The system's side: the same list against MinGW-w64's headers. */
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <cstddef>
#include <cstdint>

#include "windows/layout/layout.h"

namespace kux::layout {

std::vector<Entry>
system_entries ()
{
  std::vector<Entry> entries;
#include "windows/layout/layout-entry-macros.h"
#include "windows/layout/layout-list.h"
  return entries;
}

}  // namespace kux::layout
