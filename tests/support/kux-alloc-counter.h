/* Counts the heap allocations of the whole process (every thread) while
 * counting is on: malloc, calloc, realloc, posix_memalign, aligned_alloc,
 * memalign, valloc and pvalloc, and so operator new and g_malloc, which
 * end in them.
 *
 * kux-alloc-counter.cpp defines those functions in the executable that
 * lists it among its sources, so every library of the process calls them,
 * and forwards them to the C library's own.  It is for one benchmark and
 * one test executable, never for a library.  Under AddressSanitizer or
 * ThreadSanitizer, whose runtimes own the allocator, nothing is defined
 * and kux_alloc_counter_available() is false.
 *
 * GLib's slice allocator keeps small blocks in magazines of its own, so a
 * g_slice_new() seldom reaches malloc; kux_alloc_counter_prepare() makes
 * every slice a malloc (G_SLICE=always-malloc, which GLib reads as it
 * loads: the executable starts itself again once with it set). */
#pragma once

#include <cstdint>

namespace kux::alloc {

/* Call first in main(): starts the executable again with
 * G_SLICE=always-malloc where that is not yet set, and once it is, leaves
 * the environment of child processes as it was.  Does nothing where the
 * counter is not available. */
void prepare (char **argv);

bool available ();
/* Whether every slice is a malloc in this process. */
bool slices_counted ();

void start ();
/* Stops counting; the allocations since start(). */
uint64_t stop ();

}  // namespace kux::alloc
