/* KuxSharedDevice's data transfers with the driver, and the data threads
 * that run them.
 *
 * Costs kept off the data path:
 *  - each direction has one event of its own, made at first use and closed
 *    with the device (one request is outstanding per direction, so they
 *    never share it; a caller that overlaps its own requests gets a fresh
 *    event for the overlapping one);
 *  - a read starts with the buffer size the driver asked for last on this
 *    device (never below 1024 bytes), so steady traffic of large blocks
 *    needs one request per block, not two;
 *  - the read pump (the receiver's data path) reads block after block on
 *    one data thread, into buffers with room for the packet header in
 *    front, taken from a small per-device pool;
 *  - a batch of blocks for the driver is issued from the caller's thread,
 *    and only a request that the driver leaves pending moves the rest of
 *    the batch to a data thread.
 */
#include "shareddevice/kux-shared-device-private.h"

using namespace kux::shared_device;

namespace {

/* Blocks kept per device for the pump's next reads, and the largest kept. */
constexpr guint kPoolBlocks = 8;
constexpr gsize kPoolMaxBlockSize = 256 * 1024;

/* Borrows the device's event of one direction for one operation, or makes
 * one of its own when another operation of that direction holds it.  The
 * event is made on first use, only while the handle is open, and a borrower
 * that finds the handle closed when it gives the event back closes it: after
 * the close no event stays open for a device that will not use it again. */
class DataEvent {
 public:
  DataEvent (KuxSharedDevice *self, HANDLE *slot, gint *busy) : self_ (self)
  {
    if (g_atomic_int_compare_and_exchange (busy, 0, 1))
      {
        busy_ = busy;
        slot_ = slot;
      }
  }
  ~DataEvent ()
  {
    if (own_ != nullptr)
      CloseHandle (own_);
    if (busy_ != nullptr)
      {
        g_rw_lock_reader_lock (&self_->handle_lock);
        const bool closed = self_->handle == INVALID_HANDLE_VALUE;
        g_rw_lock_reader_unlock (&self_->handle_lock);
        if (closed && *slot_ != nullptr)
          {
            CloseHandle (*slot_);
            *slot_ = nullptr;
          }
        g_atomic_int_set (busy_, 0);
      }
  }
  DataEvent (const DataEvent &) = delete;
  DataEvent &operator= (const DataEvent &) = delete;

  /* The event (made now if need be), or NULL with CreateEventA's error. */
  HANDLE get ()
  {
    HANDLE *slot = busy_ != nullptr ? slot_ : &own_;
    if (*slot == nullptr)
      *slot = CreateEventA (nullptr, TRUE, FALSE, nullptr);
    return *slot;
  }

 private:
  KuxSharedDevice *self_;
  HANDLE own_ = nullptr;
  HANDLE *slot_ = nullptr;
  gint *busy_ = nullptr;
};

/* Starts @code on the device's handle with @overlapped.  Returns true when
 * it completed (successfully or not: *@done_ok says which, and the thread's
 * last error why not) and false when the driver left it pending; *@handle
 * gets the handle to wait on. */
bool
start_request (KuxSharedDevice *self, OVERLAPPED *overlapped, DataEvent &event, DWORD code, void *input,
               DWORD input_size, void *output, DWORD output_size, DWORD *bytes, HANDLE *handle, bool *done_ok)
{
  *done_ok = false;

  g_rw_lock_reader_lock (&self->handle_lock);
  *handle = self->handle;
  if (*handle == INVALID_HANDLE_VALUE)
    {
      g_rw_lock_reader_unlock (&self->handle_lock);
      SetLastError (ERROR_INVALID_HANDLE);
      return true;
    }
  HANDLE event_handle = event.get ();
  if (event_handle == nullptr)
    {
      g_rw_lock_reader_unlock (&self->handle_lock);
      return true; /* CreateEventA left its error */
    }
  memset (overlapped, 0, sizeof *overlapped);
  overlapped->hEvent = event_handle;
  BOOL done = DeviceIoControl (*handle, code, input, input_size, output, output_size, bytes, overlapped);
  DWORD error = done ? ERROR_SUCCESS : GetLastError ();
  g_rw_lock_reader_unlock (&self->handle_lock);

  if (done)
    {
      *done_ok = true;
      return true;
    }
  SetLastError (error);
  return error != ERROR_IO_PENDING;
}

/* Waits for a pending request.  The handle may be closed meanwhile: the
 * driver then ends the request and the event tells us so. */
bool
wait_request (HANDLE handle, OVERLAPPED *overlapped, DWORD *bytes)
{
  return GetOverlappedResult (handle, overlapped, bytes, TRUE) != FALSE;
}

/* Issues @code and waits for it. */
bool
issue_data_request (KuxSharedDevice *self, DataEvent &event, DWORD code, void *input, DWORD input_size, void *output,
                    DWORD output_size, DWORD *bytes)
{
  OVERLAPPED overlapped;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool ok = false;
  *bytes = 0;
  if (start_request (self, &overlapped, event, code, input, input_size, output, output_size, bytes, &handle, &ok))
    return ok;
  return wait_request (handle, &overlapped, bytes);
}

gboolean
send_data_to_driver (KuxSharedDevice *self, gconstpointer data, guint32 length, GError **error)
{
  DataEvent event (self, &self->write_event, &self->write_event_busy);
  DWORD bytes = 0;
  /* The driver only reads the input buffer. */
  if (issue_data_request (self, event, kIoctlUhfWriteData, const_cast<gpointer> (data), length, nullptr, 0, &bytes))
    return TRUE;
  set_error_from_win32 (error, GetLastError ());
  return FALSE;
}

/* Reads one block into *@memory, whose first @headroom bytes are left
 * alone; the read buffer follows them.  Grows *@memory (g_realloc, added
 * bytes not cleared) to what the driver asks for.  *@length gets the byte
 * count of the last request, counted from the read buffer's start. */
gboolean
read_block (KuxSharedDevice *self, guint8 **memory, gsize *capacity, gsize headroom, gsize *length, GError **error)
{
  DataEvent event (self, &self->read_event, &self->read_event_busy);
  DWORD size = MAX (static_cast<DWORD> (g_atomic_int_get (&self->read_size)), kReadBufferInitialSize);

  for (;;)
    {
      if (*capacity < headroom + size)
        {
          *memory = static_cast<guint8 *> (g_realloc (*memory, headroom + size));
          *capacity = headroom + size;
        }
      guint8 *buffer = *memory + headroom;
      std::span<guint8> bytes (buffer, size);
      kux::le::write_u32 (bytes, kReadBufferSizeOffset, size);

      DWORD transferred = 0;
      if (!issue_data_request (self, event, kIoctlUhfReadData, buffer, size, buffer, size, &transferred))
        {
          DWORD code = GetLastError ();
          if (code != ERROR_MORE_DATA)
            {
              set_error_from_win32 (error, code);
              return FALSE;
            }
        }

      DWORD needed = kux::le::read_u32 (bytes, kReadBufferNeededOffset).value_or (0);
      if (needed <= size)
        {
          g_atomic_int_set (&self->read_size, static_cast<gint> (MAX (needed, kReadBufferInitialSize)));
          *length = MIN (transferred, size); /* never more than the buffer holds */
          return TRUE;
        }
      /* Refused before anything is allocated for it: no remote end would
       * take the data packet it makes. */
      if (needed > kReadBufferMaxSize)
        {
          const auto block = static_cast<unsigned> (needed - kReadBufferHeaderSize);
          KUX_LOG_WARNING ("The driver block is too large: %u bytes", block);
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "The driver block is too large: %u bytes",
                       block);
          return FALSE;
        }
      size = needed;
    }
}

guint8 *
get_data_from_driver (KuxSharedDevice *self, gsize *length, GError **error)
{
  gsize capacity = MAX (static_cast<gsize> (g_atomic_int_get (&self->read_size)), kReadBufferInitialSize);
  auto *buffer = static_cast<guint8 *> (g_malloc0 (capacity));
  gsize got = 0;
  if (!read_block (self, &buffer, &capacity, 0, &got, error))
    {
      g_free (buffer);
      return nullptr;
    }
  if (length != nullptr)
    *length = got;
  return buffer;
}

/* The pool of one device's pump buffers. */
void
take_pooled_block (KuxSharedDevice *self, gsize wanted, guint8 **memory, gsize *capacity)
{
  {
    MutexLocker locker (&self->lock);
    while (self->pool_count > 0)
      {
        _KuxSharedDevice::PooledBlock block = self->pool[--self->pool_count];
        if (block.capacity >= wanted)
          {
            *memory = block.memory;
            *capacity = block.capacity;
            return;
          }
        g_free (block.memory);
      }
  }
  *memory = static_cast<guint8 *> (g_malloc (wanted));
  *capacity = wanted;
}

}  // namespace

/* Closes the event in @slot unless a request holds it. */
static void
close_data_event (HANDLE *slot, gint *busy)
{
  if (!g_atomic_int_compare_and_exchange (busy, 0, 1))
    return;
  if (*slot != nullptr)
    CloseHandle (*slot);
  *slot = nullptr;
  g_atomic_int_set (busy, 0);
}

void
kux::shared_device::close_data_events (KuxSharedDevice *self)
{
  close_data_event (&self->read_event, &self->read_event_busy);
  close_data_event (&self->write_event, &self->write_event_busy);
}

void
kux::shared_device::clear_block_pool (KuxSharedDevice *self)
{
  for (guint i = 0; i < self->pool_count; i++)
    g_free (self->pool[i].memory);
  self->pool_count = 0;
  close_data_events (self);
}

void
kux_shared_device_recycle_block (KuxSharedDevice *shared_device, guint8 *memory, gsize capacity)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  if (memory == nullptr)
    return;
  if (capacity <= kPoolMaxBlockSize)
    {
      MutexLocker locker (&shared_device->lock);
      if (shared_device->pool_count < kPoolBlocks)
        {
          shared_device->pool[shared_device->pool_count++] = _KuxSharedDevice::PooledBlock{ memory, capacity };
          return;
        }
    }
  g_free (memory);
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
push_to_pool (GThreadPool *pool, gpointer job)
{
  GError *error = nullptr;
  /* On failure the job stays queued and runs when a thread of the pool
   * becomes free. */
  if (!g_thread_pool_push (pool, job, &error))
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
kux_shared_device_send_data_to_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result, GError **error)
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
kux_shared_device_get_data_from_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result, gsize *length,
                                               GError **error)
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

/* ---- Blocks for the driver, in batches ---------------------------------- */

namespace {

/* One batch: its blocks, the next to issue, and the request left pending. */
struct BlockBatch {
  /* Its own reference: a task drops its source object before its data. */
  KuxSharedDevice *shared_device = nullptr;
  GBytes *memory = nullptr;
  std::vector<KuxDriverBlockSpan> blocks;
  guint taken = 0;
  OVERLAPPED overlapped{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  DataEvent *event = nullptr;

  ~BlockBatch ()
  {
    delete event;
    g_bytes_unref (memory);
    g_object_unref (shared_device);
  }
};

void
block_batch_free (gpointer data)
{
  delete static_cast<BlockBatch *> (data);
}

/* Issues the batch's blocks from the next one on.  Returns false when one is
 * left pending (the batch then waits on a data thread); otherwise the task
 * has its result. */
bool
issue_blocks (GTask *task, KuxSharedDevice *self, BlockBatch *batch, bool may_wait)
{
  const auto *base = static_cast<guint8 *> (const_cast<gpointer> (g_bytes_get_data (batch->memory, nullptr)));
  while (batch->taken < batch->blocks.size ())
    {
      const KuxDriverBlockSpan &block = batch->blocks[batch->taken];
      DWORD bytes = 0;
      bool ok = false;
      if (!start_request (self, &batch->overlapped, *batch->event, kIoctlUhfWriteData,
                          const_cast<guint8 *> (base + block.offset), block.size, nullptr, 0, &bytes, &batch->handle,
                          &ok))
        {
          if (!may_wait)
            return false;
          ok = wait_request (batch->handle, &batch->overlapped, &bytes);
        }
      if (!ok)
        {
          GError *error = nullptr;
          set_error_from_win32 (&error, GetLastError ());
          g_task_return_error (task, error);
          return true;
        }
      batch->taken++;
    }
  g_task_return_boolean (task, TRUE);
  return true;
}

void
send_blocks_in_thread (gpointer data, gpointer) noexcept
{
  WorkInFlight in_flight;
  GTask *task = G_TASK (data);
  KuxSharedDevice *self = KUX_SHARED_DEVICE (g_task_get_source_object (task));
  auto *batch = static_cast<BlockBatch *> (g_task_get_task_data (task));

  /* First the request that went pending, then the rest of the batch. */
  DWORD bytes = 0;
  if (!wait_request (batch->handle, &batch->overlapped, &bytes))
    {
      GError *error = nullptr;
      set_error_from_win32 (&error, GetLastError ());
      g_task_return_error (task, error);
    }
  else
    {
      batch->taken++;
      issue_blocks (task, self, batch, true);
    }
  g_object_unref (task);
}

GThreadPool *blocks_pool = nullptr;

}  // namespace

void
kux_shared_device_send_blocks_to_driver_async (KuxSharedDevice *shared_device, GBytes *memory,
                                               const KuxDriverBlockSpan *blocks, guint n_blocks,
                                               GCancellable *cancellable, GAsyncReadyCallback callback,
                                               gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));
  g_return_if_fail (memory != NULL);
  g_return_if_fail (blocks != NULL || n_blocks == 0);

  GTask *task = g_task_new (shared_device, cancellable, callback, user_data);
  auto *batch = new BlockBatch ();
  batch->shared_device = KUX_SHARED_DEVICE (g_object_ref (shared_device));
  batch->memory = g_bytes_ref (memory);
  batch->blocks.assign (blocks, blocks + n_blocks);
  batch->event = new DataEvent (shared_device, &shared_device->write_event, &shared_device->write_event_busy);
  g_task_set_task_data (task, batch, block_batch_free);

  g_atomic_int_inc (&work_in_flight);
  if (issue_blocks (task, shared_device, batch, false))
    {
      g_atomic_int_add (&work_in_flight, -1);
      g_object_unref (task);
      return;
    }
  /* The pool's thread adopts this reference. */
  push_to_pool (data_pool (&blocks_pool, send_blocks_in_thread), task);
}

gboolean
kux_shared_device_send_blocks_to_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result, guint *n_taken,
                                                GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), FALSE);

  if (n_taken != nullptr)
    {
      auto *batch = static_cast<BlockBatch *> (g_task_get_task_data (G_TASK (result)));
      *n_taken = batch != nullptr ? batch->taken : 0;
    }
  return g_task_propagate_boolean (G_TASK (result), error);
}

/* ---- The read pump ------------------------------------------------------ */

namespace {

struct ReadPump {
  KuxSharedDevice *shared_device;
  gsize headroom;
  KuxSharedDeviceBlockFunc func;
  gpointer user_data;
  GDestroyNotify notify;
};

void
read_pump_in_thread (gpointer data, gpointer) noexcept
{
  WorkInFlight in_flight;
  auto *pump = static_cast<ReadPump *> (data);
  KuxSharedDevice *self = pump->shared_device;

  for (;;)
    {
      guint8 *memory = nullptr;
      gsize capacity = 0;
      const gsize size = MAX (static_cast<gsize> (g_atomic_int_get (&self->read_size)), kReadBufferInitialSize);
      take_pooled_block (self, pump->headroom + size, &memory, &capacity);

      gsize length = 0;
      GError *error = nullptr;
      if (!read_block (self, &memory, &capacity, pump->headroom, &length, &error))
        {
          kux_shared_device_recycle_block (self, memory, capacity);
          pump->func (self, nullptr, 0, 0, error, pump->user_data);
          g_error_free (error);
          break;
        }
      if (!pump->func (self, memory, capacity, length, nullptr, pump->user_data))
        break;
    }

  if (pump->notify != nullptr)
    pump->notify (pump->user_data);
  g_object_unref (self);
  g_free (pump);
}

GThreadPool *pump_pool = nullptr;

}  // namespace

void
kux_shared_device_start_read_pump (KuxSharedDevice *shared_device, gsize headroom, KuxSharedDeviceBlockFunc func,
                                   gpointer user_data, GDestroyNotify notify)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));
  g_return_if_fail (func != NULL);

  auto *pump = g_new (ReadPump, 1);
  *pump = ReadPump{ KUX_SHARED_DEVICE (g_object_ref (shared_device)), headroom, func, user_data, notify };
  g_atomic_int_inc (&work_in_flight);
  push_to_pool (data_pool (&pump_pool, read_pump_in_thread), pump);
}
