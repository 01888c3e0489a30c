/*
 * Where counting is compiled in, each allocating function here passes count() and then forwards to
 * the C library's own __libc_ entry, so the heap itself stays the same. start() and stop() bracket
 * the counted span through atomics that the threads share. prepare() may replace the process with
 * a fresh copy of itself, so work done before it is done twice.
 */
#include "tests/support/kux-alloc-counter.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KUX_ALLOC_COUNTER_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(G_OS_WIN32) || defined(_WIN32)
#define KUX_ALLOC_COUNTER_OFF 1
#endif

#ifndef KUX_ALLOC_COUNTER_OFF
/* Called for every allocation counted: a debugger's breakpoint here shows
 * where each comes from ("break kux_alloc_counted", then "bt"). */
extern "C" __attribute__ ((noinline)) void
kux_alloc_counted (void)
{
  // The empty asm keeps the compiler from dropping calls to this otherwise empty function, which
  // would leave the breakpoint without hits.
  __asm__ volatile("");
}
#endif

namespace {

/* Set by prepare() in the started copy: G_SLICE was ours to set. */
constexpr const char *kSliceMark = "KUX_ALLOC_COUNTER_SLICE";

std::atomic<bool> counting{ false };
std::atomic<uint64_t> allocations{ 0 };
bool slices_always_malloc = false;

#ifndef KUX_ALLOC_COUNTER_OFF
inline void
count ()
{
  if (counting.load (std::memory_order_relaxed))
    {
      allocations.fetch_add (1, std::memory_order_relaxed);
      kux_alloc_counted ();
    }
}
#endif

bool
slice_setting_is_ours (const char *value)
{
  // A substring match, as G_SLICE can list several options; a value the user set passes too.
  return value != nullptr && strstr (value, "always-malloc") != nullptr;
}

}  // namespace

#ifndef KUX_ALLOC_COUNTER_OFF
extern "C" {

void *__libc_malloc (size_t size);
void *__libc_calloc (size_t n, size_t size);
void *__libc_realloc (void *memory, size_t size);
void *__libc_memalign (size_t alignment, size_t size);
void *__libc_valloc (size_t size);
void *__libc_pvalloc (size_t size);
void __libc_free (void *memory);

void *
malloc (size_t size)
{
  count ();
  return __libc_malloc (size);
}

void *
calloc (size_t n, size_t size)
{
  count ();
  return __libc_calloc (n, size);
}

void *
realloc (void *memory, size_t size)
{
  count ();
  return __libc_realloc (memory, size);
}

void
free (void *memory)
{
  __libc_free (memory);
}

int
posix_memalign (void **memory, size_t alignment, size_t size)
{
  count ();
  // With 8-byte pointers, 4 fails the first test and 24 the second (24 & 23 is 16). A refused
  // request has already been counted.
  if (alignment % sizeof (void *) != 0 || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  void *p = __libc_memalign (alignment, size);
  if (p == nullptr)
    return ENOMEM;
  *memory = p;
  return 0;
}

void *
aligned_alloc (size_t alignment, size_t size)
{
  count ();
  return __libc_memalign (alignment, size);
}

void *
memalign (size_t alignment, size_t size)
{
  count ();
  return __libc_memalign (alignment, size);
}

void *
valloc (size_t size)
{
  count ();
  return __libc_valloc (size);
}

void *
pvalloc (size_t size)
{
  count ();
  return __libc_pvalloc (size);
}

}  // extern "C"
#endif

namespace kux::alloc {

void
prepare (char **argv)
{
  if (!available ())
    return;
  if (getenv (kSliceMark) != nullptr)
    {
      /* The started copy: GLib has read G_SLICE; child processes get the
       * environment the first start had. */
      const char *before = getenv (kSliceMark);
      if (strcmp (before, "-") == 0)
        unsetenv ("G_SLICE");
      else
        setenv ("G_SLICE", before, 1);
      // Comes after the restore because before points into this variable's value.
      unsetenv (kSliceMark);
      slices_always_malloc = true;
      return;
    }
  const char *slice = getenv ("G_SLICE");
  if (slice_setting_is_ours (slice))
    {
      slices_always_malloc = true;
      return;
    }
  // The mark carries the old setting across execv: an unset G_SLICE travels as "-" and is unset
  // again in the copy, while "debug-blocks" travels as itself and is put back.
  const std::string before = slice != nullptr ? slice : "-";
  setenv (kSliceMark, before.c_str (), 1);
  setenv ("G_SLICE", "always-malloc", 1);
  // Returns only on failure. The copy finds the mark and takes the branch above, so it does not
  // start itself again.
  execv ("/proc/self/exe", argv);
  /* Not started again: slices stay uncounted. */
  if (before == "-")
    unsetenv ("G_SLICE");
  else
    setenv ("G_SLICE", before.c_str (), 1);
  unsetenv (kSliceMark);
}

bool
available ()
{
#ifdef KUX_ALLOC_COUNTER_OFF
  return false;
#else
  return true;
#endif
}

bool
slices_counted ()
{
  return slices_always_malloc;
}

void
start ()
{
  // Zeroed before the flag goes up, so no allocation of the new span is wiped.
  allocations.store (0);
  counting.store (true);
}

uint64_t
stop ()
{
  counting.store (false);
  return allocations.load ();
}

}  // namespace kux::alloc
