/* The layout test's two sides: the same list (layout-list.h) evaluated once
 * against the project's own declarations (platform/kux-win32-api.h) and
 * once against MinGW-w64's headers, in two translation units so that the
 * two sets of names never meet. */
#pragma once

#include <string>
#include <vector>

namespace kux::layout {

struct Entry {
  std::string name; /* "sizeof T", "offsetof T.F" or the constant's name */
  unsigned long long value;
};

std::vector<Entry> project_entries ();
std::vector<Entry> system_entries ();

/* A project value and the system's, both known on one side (the driver
 * interfaces, whose declarations are the same on both builds). */
struct Pair {
  std::string name;
  unsigned long long project;
  unsigned long long system;
};

std::vector<Pair> driver_pairs ();

}  // namespace kux::layout
