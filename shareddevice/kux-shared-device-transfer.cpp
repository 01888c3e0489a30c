/* KuxSharedDevice's data transfers with the driver, and the data pools
 * that run them. */
#include "shareddevice/kux-shared-device-private.h"

using namespace kux::shared_device;

/* ---- Driver data transfer ---------------------------------------------- */

static gboolean
send_data_to_driver (KuxSharedDevice *self, gconstpointer data, guint32 length, GError **error)
{
  DriverRequest request (self);
  /* The driver only reads the input buffer. */
  if (request.issue (kIoctlUhfWriteData, const_cast<gpointer> (data), length, nullptr, 0))
    return TRUE;
  set_error_from_win32 (error, GetLastError ());
  return FALSE;
}

static guint8 *
get_data_from_driver (KuxSharedDevice *self, gsize *length, GError **error)
{
  DriverRequest request (self);
  DWORD size = kReadBufferInitialSize;
  auto *buffer = static_cast<guint8 *> (g_malloc0 (size));

  for (;;)
    {
      std::span<guint8> bytes (buffer, size);
      kux::le::write_u32 (bytes, kReadBufferSizeOffset, size);

      DWORD transferred = 0;
      if (!request.issue (kIoctlUhfReadData, buffer, size, buffer, size, &transferred))
        {
          DWORD code = GetLastError ();
          if (code != ERROR_MORE_DATA)
            {
              set_error_from_win32 (error, code);
              /* An abandoned request's buffer stays the driver's. */
              if (!request.abandoned ())
                g_free (buffer);
              return nullptr;
            }
        }

      DWORD needed = kux::le::read_u32 (bytes, kReadBufferNeededOffset).value_or (0);
      if (needed <= size)
        {
          if (length != nullptr)
            *length = MIN (transferred, size); /* never more than the buffer holds */
          return buffer;
        }
      if (needed > kReadBufferMaxSize)
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                       "The filter driver asked for a read buffer of %u bytes", static_cast<unsigned> (needed));
          g_free (buffer);
          return nullptr;
        }
      size = needed;
      buffer = static_cast<guint8 *> (g_realloc (buffer, size));
    }
}

gboolean
kux_shared_device_send_data_to_driver (KuxSharedDevice *shared_device, gconstpointer data, guint32 length,
                                       GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (error == NULL || *error == NULL, FALSE);
  return send_data_to_driver (shared_device, data, length, error);
}

guint8 *
kux_shared_device_get_data_from_driver (KuxSharedDevice *shared_device, gsize *length, GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), NULL);
  g_return_val_if_fail (error == NULL || *error == NULL, NULL);
  return get_data_from_driver (shared_device, length, error);
}

/* The data pools: one thread per waiting request (threads are reused once
 * idle), so that reads that block until the device speaks never hold
 * GLib's shared task threads. */
static GThreadPool *
data_pool (GThreadPool **slot, GFunc func)
{
  if (g_once_init_enter (slot))
    {
      GThreadPool *pool = g_thread_pool_new (func, nullptr, -1, FALSE, nullptr);
      g_once_init_leave (slot, pool);
    }
  return *slot;
}

static void
push_to_pool (GThreadPool *pool, GTask *task)
{
  GError *error = nullptr;
  /* On failure the task stays queued and runs when a thread of the pool
   * becomes free. */
  if (!g_thread_pool_push (pool, task, &error))
    {
      KUX_LOG_WARNING ("There was a problem starting a driver data thread: %s", error->message);
      g_error_free (error);
    }
}

static void
send_data_in_thread (gpointer data, gpointer) noexcept
{
  WorkInFlight in_flight;
  GTask *task = G_TASK (data);
  KuxSharedDevice *self = KUX_SHARED_DEVICE (g_task_get_source_object (task));
  auto *bytes = static_cast<GBytes *> (g_task_get_task_data (task));
  gsize size = 0;
  gconstpointer block = g_bytes_get_data (bytes, &size);

  GError *error = nullptr;
  if (send_data_to_driver (self, block, static_cast<guint32> (size), &error))
    g_task_return_boolean (task, TRUE);
  else
    g_task_return_error (task, error);
  g_object_unref (task);
}

/* What a finished read hands to its finish: the buffer and its length.
 * Returned as the task's result rather than kept in the task, so the task
 * owns nothing that the finish reads. */
struct ReadResult {
  guint8 *buffer;
  gsize length;
};

static void
read_result_free (gpointer data) noexcept
{
  auto *result = static_cast<ReadResult *> (data);
  g_free (result->buffer);
  g_free (result);
}

static void
get_data_in_thread (gpointer data, gpointer) noexcept
{
  WorkInFlight in_flight;
  GTask *task = G_TASK (data);
  KuxSharedDevice *self = KUX_SHARED_DEVICE (g_task_get_source_object (task));

  gsize length = 0;
  GError *error = nullptr;
  guint8 *buffer = get_data_from_driver (self, &length, &error);
  if (buffer == nullptr)
    {
      g_task_return_error (task, error);
    }
  else
    {
      auto *result = g_new (ReadResult, 1);
      result->buffer = buffer;
      result->length = length;
      g_task_return_pointer (task, result, read_result_free);
    }
  g_object_unref (task);
}

static GThreadPool *write_pool = nullptr;
static GThreadPool *read_pool = nullptr;

void
kux_shared_device_send_data_to_driver_async (KuxSharedDevice *shared_device, gconstpointer data, guint32 length,
                                             GCancellable *cancellable, GAsyncReadyCallback callback,
                                             gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  GTask *task = g_task_new (shared_device, cancellable, callback, user_data);
  g_task_set_task_data (task, g_bytes_new (data, length), reinterpret_cast<GDestroyNotify> (g_bytes_unref));
  g_atomic_int_inc (&work_in_flight);
  /* The pool's thread adopts this reference. */
  push_to_pool (data_pool (&write_pool, send_data_in_thread), task);
}

gboolean
kux_shared_device_send_data_to_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result,
                                              GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}

void
kux_shared_device_get_data_from_driver_async (KuxSharedDevice *shared_device, GCancellable *cancellable,
                                              GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  GTask *task = g_task_new (shared_device, cancellable, callback, user_data);
  g_atomic_int_inc (&work_in_flight);
  /* The pool's thread adopts this reference. */
  push_to_pool (data_pool (&read_pool, get_data_in_thread), task);
}

guint8 *
kux_shared_device_get_data_from_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result,
                                               gsize *length, GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), NULL);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), NULL);

  auto *read = static_cast<ReadResult *> (g_task_propagate_pointer (G_TASK (result), error));
  if (read == nullptr)
    {
      if (length != nullptr)
        *length = 0;
      return nullptr;
    }
  guint8 *buffer = read->buffer;
  if (length != nullptr)
    *length = read->length;
  g_free (read);
  return buffer;
}
