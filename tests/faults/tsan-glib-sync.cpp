/* Happens-before edges for ThreadSanitizer across an uninstrumented GLib.
 *
 * Debian's GLib is not built with -fsanitize=thread.  Its GMutex and GCond
 * are futex based and its thread pool hands work over through them, so
 * ThreadSanitizer sees none of the ordering they provide and reports every
 * hand-over of a task's data to a worker (and back) as a race.  Preloaded
 * into a test (LD_PRELOAD), this library interposes the GLib calls that
 * cross a library boundary (from the test executable or from libgio into
 * libglib/libgobject) and tells ThreadSanitizer about the ordering they
 * carry:
 *
 *   g_mutex_lock/trylock/unlock, g_cond_wait/wait_until  acquire/release on the mutex
 *   g_thread_pool_new/push                              push releases, the worker acquires
 *   g_idle/timeout sources, g_source_attach             attach releases, the dispatch acquires
 *   g_main_context_invoke_full                          the call releases, the callback acquires
 *   g_async_queue_push/pop                              push releases, pop acquires
 *   g_object_unref                                      every unref orders against the last
 *   g_atomic_ref_count_dec                              each decrement releases, the last acquires
 *
 * The last one over-synchronises a little (all unrefs of one object are
 * ordered), which can hide a race that only the reference count ordered;
 * everything else is the ordering GLib really gives.  Calls inside libglib
 * itself are not interposable and need none of this: they are GLib's own.
 */
#include <dlfcn.h>
#include <glib-object.h>

#include <atomic>

extern "C" {
void __tsan_acquire (void *addr);
void __tsan_release (void *addr);
}

namespace {

template <typename F>
F
real (const char *name)
{
  void *symbol = dlsym (RTLD_NEXT, name);
  if (symbol == nullptr)
    g_error ("tsan-glib-sync: %s not found", name);
  return reinterpret_cast<F> (symbol);
}

#define REAL(name) static auto real_##name = real<decltype (&name)> (#name)

/* The GSourceFuncs of idle and timeout sources, whose callback is a plain
 * GSourceFunc; learnt from the first source of each kind.  Other sources
 * call their callback with other arguments and are left alone. */
std::atomic<const GSourceFuncs *> idle_funcs{ nullptr };
std::atomic<const GSourceFuncs *> timeout_funcs{ nullptr };

GSource *
learn_funcs (GSource *source, std::atomic<const GSourceFuncs *> &funcs)
{
  if (source != nullptr)
    funcs.store (source->source_funcs);
  return source;
}

bool
has_plain_callback (GSource *source)
{
  const GSourceFuncs *funcs = source->source_funcs;
  return funcs != nullptr && (funcs == idle_funcs.load () || funcs == timeout_funcs.load ());
}

struct SourceCallback {
  GSourceFunc func;
  gpointer data;
  GDestroyNotify notify;
  GSource *source;
};

gboolean
source_callback_trampoline (gpointer user_data)
{
  /* Released where the record was made: safe to read it. */
  __tsan_acquire (user_data);
  auto *callback = static_cast<SourceCallback *> (user_data);
  __tsan_acquire (callback->source);
  return callback->func (callback->data);
}

void
source_callback_free (gpointer user_data)
{
  auto *callback = static_cast<SourceCallback *> (user_data);
  if (callback->notify != nullptr)
    callback->notify (callback->data);
  delete callback;
}

struct PoolFunc {
  GFunc func;
  gpointer data;
};

void
pool_trampoline (gpointer data, gpointer user_data)
{
  auto *pool_func = static_cast<PoolFunc *> (user_data);
  __tsan_acquire (data);
  pool_func->func (data, pool_func->data);
}

}  // namespace

extern "C" {

void
g_mutex_lock (GMutex *mutex)
{
  REAL (g_mutex_lock);
  real_g_mutex_lock (mutex);
  __tsan_acquire (mutex);
}

gboolean
g_mutex_trylock (GMutex *mutex)
{
  REAL (g_mutex_trylock);
  gboolean locked = real_g_mutex_trylock (mutex);
  if (locked)
    __tsan_acquire (mutex);
  return locked;
}

void
g_mutex_unlock (GMutex *mutex)
{
  REAL (g_mutex_unlock);
  __tsan_release (mutex);
  real_g_mutex_unlock (mutex);
}

void
g_cond_wait (GCond *cond, GMutex *mutex)
{
  REAL (g_cond_wait);
  __tsan_release (mutex);
  real_g_cond_wait (cond, mutex);
  __tsan_acquire (mutex);
}

gboolean
g_cond_wait_until (GCond *cond, GMutex *mutex, gint64 end_time)
{
  REAL (g_cond_wait_until);
  __tsan_release (mutex);
  gboolean signalled = real_g_cond_wait_until (cond, mutex, end_time);
  __tsan_acquire (mutex);
  return signalled;
}

GThreadPool *
g_thread_pool_new (GFunc func, gpointer user_data, gint max_threads, gboolean exclusive, GError **error)
{
  REAL (g_thread_pool_new);
  /* Lives as long as the pool, which for GLib's own pools is the process. */
  auto *pool_func = new PoolFunc{ func, user_data };
  return real_g_thread_pool_new (pool_trampoline, pool_func, max_threads, exclusive, error);
}

gboolean
g_thread_pool_push (GThreadPool *pool, gpointer data, GError **error)
{
  REAL (g_thread_pool_push);
  __tsan_release (data);
  return real_g_thread_pool_push (pool, data, error);
}

GSource *
g_idle_source_new (void)
{
  REAL (g_idle_source_new);
  return learn_funcs (real_g_idle_source_new (), idle_funcs);
}

GSource *
g_timeout_source_new (guint interval)
{
  REAL (g_timeout_source_new);
  return learn_funcs (real_g_timeout_source_new (interval), timeout_funcs);
}

GSource *
g_timeout_source_new_seconds (guint interval)
{
  REAL (g_timeout_source_new_seconds);
  return learn_funcs (real_g_timeout_source_new_seconds (interval), timeout_funcs);
}

void
g_source_set_callback (GSource *source, GSourceFunc func, gpointer data, GDestroyNotify notify)
{
  REAL (g_source_set_callback);
  if (source == nullptr || !has_plain_callback (source))
    {
      real_g_source_set_callback (source, func, data, notify);
      return;
    }
  auto *callback = new SourceCallback{ func, data, notify, source };
  __tsan_release (callback);
  real_g_source_set_callback (source, source_callback_trampoline, callback, source_callback_free);
}

guint
g_source_attach (GSource *source, GMainContext *context)
{
  REAL (g_source_attach);
  __tsan_release (source);
  return real_g_source_attach (source, context);
}

void
g_main_context_invoke_full (GMainContext *context, gint priority, GSourceFunc function, gpointer data,
                            GDestroyNotify notify)
{
  REAL (g_main_context_invoke_full);
  auto *callback = new SourceCallback{ function, data, notify, nullptr };
  callback->source = reinterpret_cast<GSource *> (callback);
  __tsan_release (callback);
  real_g_main_context_invoke_full (context, priority, source_callback_trampoline, callback, source_callback_free);
}

void
g_main_context_invoke (GMainContext *context, GSourceFunc function, gpointer data)
{
  g_main_context_invoke_full (context, G_PRIORITY_DEFAULT, function, data, nullptr);
}

void
g_async_queue_push (GAsyncQueue *queue, gpointer data)
{
  REAL (g_async_queue_push);
  __tsan_release (queue);
  real_g_async_queue_push (queue, data);
}

gpointer
g_async_queue_pop (GAsyncQueue *queue)
{
  REAL (g_async_queue_pop);
  gpointer data = real_g_async_queue_pop (queue);
  __tsan_acquire (queue);
  return data;
}

gpointer
g_async_queue_timeout_pop (GAsyncQueue *queue, guint64 timeout)
{
  REAL (g_async_queue_timeout_pop);
  gpointer data = real_g_async_queue_timeout_pop (queue, timeout);
  __tsan_acquire (queue);
  return data;
}

gpointer
g_async_queue_try_pop (GAsyncQueue *queue)
{
  REAL (g_async_queue_try_pop);
  gpointer data = real_g_async_queue_try_pop (queue);
  __tsan_acquire (queue);
  return data;
}

void
g_object_unref (gpointer object)
{
  REAL (g_object_unref);
  if (object != nullptr)
    {
      __tsan_release (object);
      __tsan_acquire (object);
    }
  real_g_object_unref (object);
}

/* What a reference count's users did before their decrements happens
 * before the work of the one that dropped the last (it frees the object). */
gboolean
g_atomic_ref_count_dec (gatomicrefcount *arc)
{
  REAL (g_atomic_ref_count_dec);
  __tsan_release (arc);
  gboolean last = real_g_atomic_ref_count_dec (arc);
  if (last)
    __tsan_acquire (arc);
  return last;
}

}  // extern "C"
