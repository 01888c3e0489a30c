/* KuxSharedDevice's data transfers with the driver, and the data threads
 * that run them.
 *
 * Costs kept off the data path:
 *  - each direction has one event and OVERLAPPED structure of its own,
 *    made at first use and closed with the device (one request is
 *    outstanding per direction, so they never share them; a caller that
 *    overlaps its own requests gets fresh ones for the overlapping one);
 *  - a read starts with the buffer size the driver asked for last on this
 *    device (never below 1024 bytes), so steady traffic of large blocks
 *    needs one request per block, not two;
 *  - the read pump (the receiver's data path) reads block after block on
 *    one data thread into chunks of memory, each block behind room for the
 *    packet header; a chunk holds many small blocks, is shared by
 *    reference count with whoever queues them, and is used again once they
 *    are written, so steady streaming allocates nothing per block;
 *  - a batch of blocks for the driver is issued from the caller's thread,
 *    and only a request that the driver leaves pending moves the rest of
 *    the batch to a data thread.
 */
#include "shareddevice/kux-shared-device-private.h"

#include <atomic>

using namespace kux::shared_device;

namespace {

/* ---- The read pump's chunks --------------------------------------------- */

/* A chunk is filled by one pump, block after block.  Its count starts at
 * kChunkBias: the pump hands each block on with one of those references
 * and gives the rest back when it leaves the chunk, so handing a block on
 * costs no atomic operation. */
constexpr gint64 kChunkBias = G_GINT64_CONSTANT (1) << 40;
/* A chunk holds a few of the largest blocks the driver asks for, and many
 * small ones. */
constexpr gsize kChunkMinSize = 64 * 1024;
constexpr gsize kChunkMaxSize = 256 * 1024;
constexpr gsize kChunkBlocks = 4;
/* The pool keeps every chunk that comes back while the device streams: a
 * receiver's queue may fill to its high mark and drain to nothing before
 * the pump reads again, so the chunks in use swing over the whole queue,
 * and a pool that kept less would free and allocate them again on every
 * swing.  It never makes a pump larger than it was: a chunk is only made
 * when every one the pump has is in use.  What all pools keep together is
 * bounded (kPooledBytesMax), and once the device goes quiet a pool keeps
 * kQuietPoolChunks. */
constexpr gsize kPooledBytesMax = 64 * 1024 * 1024;
constexpr guint kQuietPoolChunks = 2;
static_assert (kQuietPoolChunks >= 1);

struct ChunkPool;

}  // namespace

struct _KuxReadChunk {
  std::atomic<gint64> ref;
  ChunkPool *pool;    /* a reference while the chunk is in use */
  gsize capacity;     /* of the data, which follows at kChunkHeaderSize */
  KuxReadChunk *next; /* in its pool's free list */
};

namespace {

constexpr gsize kChunkHeaderSize = 32;
static_assert (sizeof (_KuxReadChunk) <= kChunkHeaderSize);

/* What the pools of all pumps keep, in bytes. */
std::atomic<gsize> pooled_bytes{ 0 };

/* The chunks of one pump waiting to be used again, the last one back
 * first; shared by reference with the chunks in use, which may come back
 * after the pump has ended. */
struct ChunkPool {
  std::atomic<gint> ref{ 1 };
  GMutex lock;
  KuxReadChunk *free = nullptr;
  guint n_free = 0;
};

guint8 *
chunk_data (KuxReadChunk *chunk)
{
  return reinterpret_cast<guint8 *> (chunk) + kChunkHeaderSize;
}

ChunkPool *
chunk_pool_new ()
{
  auto *pool = new ChunkPool ();
  g_mutex_init (&pool->lock);
  return pool;
}

/* Frees the chunks of a list taken out of a pool. */
void
chunk_list_free (KuxReadChunk *list)
{
  while (list != nullptr)
    {
      KuxReadChunk *next = list->next;
      pooled_bytes.fetch_sub (list->capacity, std::memory_order_relaxed);
      g_free (list);
      list = next;
    }
}

void
chunk_pool_unref (ChunkPool *pool)
{
  if (pool->ref.fetch_sub (1, std::memory_order_acq_rel) != 1)
    return;
  chunk_list_free (pool->free);
  g_mutex_clear (&pool->lock);
  delete pool;
}

/* A chunk with room for a block of @wanted bytes (with its headroom). */
KuxReadChunk *
chunk_take (ChunkPool *pool, gsize wanted)
{
  const gsize capacity = MAX (wanted, CLAMP (kChunkBlocks * wanted, kChunkMinSize, kChunkMaxSize));
  KuxReadChunk *chunk = nullptr;
  KuxReadChunk *small = nullptr;
  {
    MutexLocker locker (&pool->lock);
    while (chunk == nullptr && pool->free != nullptr)
      {
        KuxReadChunk *kept = pool->free;
        pool->free = kept->next;
        pool->n_free--;
        if (kept->capacity >= wanted)
          chunk = kept;
        else
          {
            /* The driver asks for more now. */
            kept->next = small;
            small = kept;
          }
      }
  }
  chunk_list_free (small);
  if (chunk != nullptr)
    pooled_bytes.fetch_sub (chunk->capacity, std::memory_order_relaxed);
  else
    {
      chunk = static_cast<KuxReadChunk *> (g_malloc (kChunkHeaderSize + capacity));
      chunk->capacity = capacity;
    }
  new (&chunk->ref) std::atomic<gint64> (kChunkBias);
  pool->ref.fetch_add (1, std::memory_order_relaxed);
  chunk->pool = pool;
  return chunk;
}

/* Every reference is back: the chunk goes back to its pool. */
void
chunk_release (KuxReadChunk *chunk)
{
  ChunkPool *pool = chunk->pool;
  if (pooled_bytes.fetch_add (chunk->capacity, std::memory_order_relaxed) + chunk->capacity <= kPooledBytesMax)
    {
      MutexLocker locker (&pool->lock);
      chunk->next = pool->free;
      pool->free = chunk;
      pool->n_free++;
    }
  else
    {
      pooled_bytes.fetch_sub (chunk->capacity, std::memory_order_relaxed);
      g_free (chunk);
    }
  chunk_pool_unref (pool);
}

/* The device went quiet: the pool lets go of what only streaming needs. */
void
chunk_pool_trim (ChunkPool *pool)
{
  KuxReadChunk *spare = nullptr;
  {
    MutexLocker locker (&pool->lock);
    if (pool->n_free <= kQuietPoolChunks)
      return;
    KuxReadChunk *last_kept = pool->free;
    for (guint i = 1; i < kQuietPoolChunks; i++)
      last_kept = last_kept->next;
    spare = last_kept->next;
    last_kept->next = nullptr;
    pool->n_free = kQuietPoolChunks;
  }
  chunk_list_free (spare);
}

void
chunk_unref (KuxReadChunk *chunk, gint64 n)
{
  if (chunk->ref.fetch_sub (n, std::memory_order_acq_rel) == n)
    chunk_release (chunk);
}

void
chunk_unref_one (gpointer chunk)
{
  chunk_unref (static_cast<KuxReadChunk *> (chunk), 1);
}

struct ReadPump {
  KuxSharedDevice *shared_device;
  gsize headroom;
  KuxSharedDeviceBlockFunc func;
  KuxSharedDeviceIdleFunc idle;
  KuxSharedDeviceHoldFunc hold;
  gpointer user_data;
  GDestroyNotify notify;
  ChunkPool *pool;
  /* The chunk being filled (NULL: none yet), its bytes taken by the blocks
   * handed on, and how many were: each took one of its references. */
  KuxReadChunk *chunk;
  gsize used;
  gint64 handed;
};

/* The pump leaves its chunk: the references it did not hand on go back. */
void
pump_leave_chunk (ReadPump *pump)
{
  if (pump->chunk == nullptr)
    return;
  chunk_unref (pump->chunk, kChunkBias - pump->handed);
  pump->chunk = nullptr;
  pump->used = 0;
  pump->handed = 0;
}

/* Asks for a cache line to be written soon (owned, not shared). */
inline void
prefetch_for_write (const void *address)
{
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *> (address)));
#else
  __builtin_prefetch (address, 1);
#endif
}

/* Room for a read of @size bytes behind the headroom, the read buffer
 * 16-aligned: the rest of the current chunk, or a new one. */
guint8 *
pump_reserve (ReadPump *pump, gsize size)
{
  const gsize wanted = pump->headroom + size;
  if (pump->chunk != nullptr)
    {
      const gsize start = ((pump->used + pump->headroom + 15) & ~static_cast<gsize> (15)) - pump->headroom;
      if (start + wanted <= pump->chunk->capacity)
        {
          guint8 *memory = chunk_data (pump->chunk) + start;
          /* A chunk used again was last read (and numbered) on the
           * writer's core: its lines for the next few small blocks are
           * asked for now, so the stores of those blocks do not wait. */
          const gsize ahead = MIN (pump->chunk->capacity - start, static_cast<gsize> (512));
          for (gsize line = 256; line < ahead; line += 64)
            prefetch_for_write (memory + line);
          return memory;
        }
      pump_leave_chunk (pump);
    }
  pump->chunk = chunk_take (pump->pool, wanted + 16);
  const gsize start = ((pump->headroom + 15) & ~static_cast<gsize> (15)) - pump->headroom;
  return chunk_data (pump->chunk) + start;
}

/* Hands the block read at @memory (its headroom) on, with one of the
 * chunk's references; the function's answer. */
gboolean
pump_hand_block (ReadPump *pump, guint8 *memory, gsize length)
{
  pump->used = static_cast<gsize> (memory - chunk_data (pump->chunk)) + pump->headroom + length;
  pump->handed++;
  return pump->func (pump->shared_device, pump->chunk, memory, length, nullptr, pump->user_data);
}

void take_pump_read (KuxSharedDevice *self);

/* Requests given up on after the close cancelled them (the driver did not
 * end them in time), with what the driver may still write: the OVERLAPPED
 * structure, the event and a read's buffer.  A write's input needs no
 * keeping: the driver works on the copy its buffered requests make.  They
 * are freed once the driver has ended the request; every close and every
 * device's end looks. */
struct GivenUpRequest {
  HANDLE handle;
  HANDLE event;
  OVERLAPPED *overlapped;
  gpointer buffer;
  GDestroyNotify free_buffer;
};

GMutex given_up_lock;
GArray *given_up_requests = nullptr; /* of GivenUpRequest, under given_up_lock */

void
free_ended_given_up_requests ()
{
  MutexLocker locker (&given_up_lock);
  if (given_up_requests == nullptr)
    return;
  for (guint i = given_up_requests->len; i-- > 0;)
    {
      GivenUpRequest &request = g_array_index (given_up_requests, GivenUpRequest, i);
      if (WaitForSingleObject (request.event, 0) != WAIT_OBJECT_0)
        continue;
      DWORD bytes = 0;
      static_cast<void> (GetOverlappedResult (request.handle, request.overlapped, &bytes, FALSE));
      CloseHandle (request.event);
      g_free (request.overlapped);
      if (request.free_buffer != nullptr)
        request.free_buffer (request.buffer);
      g_array_remove_index_fast (given_up_requests, i);
    }
}

/* Closes the event in @slot and frees the OVERLAPPED structure beside it
 * unless a request holds them. */
void
close_data_event (HANDLE *slot, OVERLAPPED **overlapped_slot, gint *busy)
{
  if (!g_atomic_int_compare_and_exchange (busy, 0, 1))
    return;
  if (*slot != nullptr)
    CloseHandle (*slot);
  *slot = nullptr;
  g_clear_pointer (overlapped_slot, g_free);
  g_atomic_int_set (busy, 0);
}

/* Borrows the device's event and OVERLAPPED structure of one direction for
 * one operation, or makes its own when another operation of that direction
 * holds them.  They are made on first use, only while the handle is open,
 * and a borrower that finds the handle closed when it gives them back frees
 * them: after the close none stays for a device that will not use it again. */
class DataEvent {
 public:
  DataEvent (KuxSharedDevice *self, HANDLE *slot, OVERLAPPED **overlapped_slot, gint *busy) : self_ (self)
  {
    if (g_atomic_int_compare_and_exchange (busy, 0, 1))
      {
        busy_ = busy;
        slot_ = slot;
        overlapped_slot_ = overlapped_slot;
      }
  }
  ~DataEvent ()
  {
    if (own_ != nullptr)
      CloseHandle (own_);
    g_free (own_overlapped_);
    if (busy_ != nullptr)
      {
        /* Given back before the look at the handle: a close that found
         * them held closes the handle before this look, and one that
         * comes after finds them free. */
        g_atomic_int_set (busy_, 0);
        g_rw_lock_reader_lock (&self_->handle_lock);
        const bool closed = self_->handle == INVALID_HANDLE_VALUE;
        g_rw_lock_reader_unlock (&self_->handle_lock);
        if (closed)
          close_data_event (slot_, overlapped_slot_, busy_);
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
  OVERLAPPED *overlapped ()
  {
    OVERLAPPED **slot = busy_ != nullptr ? overlapped_slot_ : &own_overlapped_;
    if (*slot == nullptr)
      *slot = g_new0 (OVERLAPPED, 1);
    return *slot;
  }

  /* Hands the pending request's event, OVERLAPPED structure and @buffer (a
   * read's memory, freed with @free_buffer once the driver has ended the
   * request; NULL for none) over to the given-up requests; the next
   * operation makes new ones. */
  void give_up (HANDLE handle, gpointer buffer, GDestroyNotify free_buffer = g_free)
  {
    HANDLE *slot = busy_ != nullptr ? slot_ : &own_;
    OVERLAPPED **overlapped_slot = busy_ != nullptr ? overlapped_slot_ : &own_overlapped_;
    GivenUpRequest request{ handle, *slot, *overlapped_slot, buffer, buffer != nullptr ? free_buffer : nullptr };
    *slot = nullptr;
    *overlapped_slot = nullptr;
    given_up_ = true;
    free_ended_given_up_requests ();
    MutexLocker locker (&given_up_lock);
    if (given_up_requests == nullptr)
      given_up_requests = g_array_new (FALSE, FALSE, sizeof (GivenUpRequest));
    g_array_append_val (given_up_requests, request);
  }
  bool given_up () const { return given_up_; }

 private:
  KuxSharedDevice *self_;
  HANDLE own_ = nullptr;
  OVERLAPPED *own_overlapped_ = nullptr;
  HANDLE *slot_ = nullptr;
  OVERLAPPED **overlapped_slot_ = nullptr;
  gint *busy_ = nullptr;
  bool given_up_ = false;
};

/* Starts @code on the device's handle with @event's OVERLAPPED structure.
 * Returns true when it completed (successfully or not: *@done_ok says
 * which, and the thread's last error why not) and false when the driver
 * left it pending; *@handle gets the handle to wait on. */
bool
start_request (KuxSharedDevice *self, DataEvent &event, DWORD code, void *input, DWORD input_size, void *output,
               DWORD output_size, DWORD *bytes, HANDLE *handle, bool *done_ok)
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
  OVERLAPPED *overlapped = event.overlapped ();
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

/* Waits for the request pending with @event.  The close cancels the
 * handle's requests before it closes the handle; one the driver still has
 * not ended a second later is given up, and @event hands it over with
 * @buffer (a read's memory, or NULL): event.given_up () then says so. */
bool
wait_request (KuxSharedDevice *self, HANDLE handle, DataEvent &event, DWORD *bytes, gpointer buffer = nullptr)
{
  bool given_up = false;
  if (wait_for_request (self, handle, event.overlapped (), bytes, &given_up))
    return true;
  if (given_up)
    {
      event.give_up (handle, buffer);
      SetLastError (ERROR_OPERATION_ABORTED);
    }
  return false;
}

/* Issues @code and waits for it; @buffer as for wait_request. */
bool
issue_data_request (KuxSharedDevice *self, DataEvent &event, DWORD code, void *input, DWORD input_size, void *output,
                    DWORD output_size, DWORD *bytes, gpointer buffer = nullptr)
{
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool ok = false;
  *bytes = 0;
  if (start_request (self, event, code, input, input_size, output, output_size, bytes, &handle, &ok))
    return ok;
  return wait_request (self, handle, event, bytes, buffer);
}

gboolean
send_data_to_driver (KuxSharedDevice *self, gconstpointer data, guint32 length, GError **error)
{
  DataEvent event (self, &self->write_event, &self->write_overlapped, &self->write_event_busy);
  DWORD bytes = 0;
  /* The driver only reads the input buffer. */
  if (issue_data_request (self, event, kIoctlUhfWriteData, const_cast<gpointer> (data), length, nullptr, 0, &bytes))
    {
      take_pump_read (self);
      return TRUE;
    }
  set_error_from_win32 (error, GetLastError ());
  return FALSE;
}

/* What became of a pump's read that went pending, once it has ended. */
enum class PumpWait { kOurs, kTaken };

/* Gives the read the driver did not end up on, with its chunk: the pump's
 * references to it but one go back, and that one goes once the driver has
 * ended the request. */
void
pump_give_up_read (ReadPump *pump, DataEvent &event, HANDLE handle)
{
  KuxReadChunk *chunk = pump->chunk;
  chunk->ref.fetch_sub (kChunkBias - pump->handed - 1, std::memory_order_acq_rel);
  pump->chunk = nullptr;
  pump->used = 0;
  pump->handed = 0;
  event.give_up (handle, chunk, chunk_unref_one);
}

/* Waits for the read of @pump that the driver left pending with @event
 * into @memory (its headroom, then @size bytes of read buffer).
 * Meanwhile the read is published: a thread whose driver write completed it
 * may take it over (take_pump_read) and hand the block on itself.  kTaken:
 * it did so, and *@go_on is the pump function's answer.  kOurs: the read is
 * the pump's as with wait_request (*@ok, *@bytes and the thread's last
 * error), whether its own wait saw it end or a writer found it ended and
 * left it. */
PumpWait
wait_pump_read (KuxSharedDevice *self, ReadPump *pump, DataEvent &event, HANDLE handle, guint8 *memory, DWORD size,
                DWORD *bytes, bool *ok, gboolean *go_on)
{
  _KuxSharedDevice::PumpRead &read = self->pump_read;
  OVERLAPPED *overlapped = event.overlapped ();
  {
    MutexLocker locker (&self->pump_lock);
    read = _KuxSharedDevice::PumpRead{ PUMP_READ_PENDING, pump, memory, size,          handle,
                                       overlapped,        TRUE, FALSE,  ERROR_SUCCESS, 0 };
  }

  bool given_up = false;
  const bool signalled = wait_for_request_event (self, overlapped->hEvent, &given_up);
  const DWORD wait_error = GetLastError ();
  {
    MutexLocker locker (&self->pump_lock);
    while (read.state == PUMP_READ_TAKING)
      g_cond_wait (&self->pump_cond, &self->pump_lock);
    const gint state = read.state;
    read.state = PUMP_READ_IDLE;
    read.pump = nullptr;
    if (state == PUMP_READ_TAKEN)
      {
        *go_on = read.go_on;
        return PumpWait::kTaken;
      }
    if (state == PUMP_READ_COMPLETED)
      {
        *ok = read.done_ok;
        *bytes = read.bytes;
        SetLastError (read.error);
        return PumpWait::kOurs;
      }
  }

  if (signalled)
    {
      *ok = GetOverlappedResult (handle, overlapped, bytes, FALSE) != FALSE;
      return PumpWait::kOurs;
    }
  *ok = false;
  if (given_up)
    {
      pump_give_up_read (pump, event, handle);
      SetLastError (ERROR_OPERATION_ABORTED);
    }
  else
    SetLastError (wait_error);
  return PumpWait::kOurs;
}

/* What the driver's answer to a read of @size bytes at @buffer asks for
 * next: 0 when the block is whole (read_size is then updated), else the
 * larger size it needs, after checking it against the limit. */
gboolean
check_read_size (KuxSharedDevice *self, const guint8 *buffer, DWORD size, DWORD *larger, GError **error)
{
  const DWORD needed = kux::le::read_u32 (std::span<const guint8> (buffer, size), kReadBufferNeededOffset).value_or (0);
  *larger = 0;
  if (needed <= size)
    {
      g_atomic_int_set (&self->read_size, static_cast<gint> (MAX (needed, kReadBufferInitialSize)));
      return TRUE;
    }
  /* Refused before anything is allocated for it: no remote end would take
   * the data packet it makes. */
  if (needed > kReadBufferMaxSize)
    {
      const auto block = static_cast<unsigned> (needed - kReadBufferHeaderSize);
      KUX_LOG_WARNING ("The driver block is too large: %u bytes", block);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "The driver block is too large: %u bytes", block);
      return FALSE;
    }
  *larger = needed;
  return TRUE;
}

/* Reads one block into *@memory, growing it (g_realloc, added bytes not
 * cleared) to what the driver asks for.  *@length gets the byte count of
 * the last request.  A read given up on leaves *@memory to the driver: it
 * is NULL on return. */
gboolean
read_block (KuxSharedDevice *self, guint8 **memory, gsize *capacity, gsize *length, GError **error)
{
  DataEvent event (self, &self->read_event, &self->read_overlapped, &self->read_event_busy);
  DWORD size = MAX (static_cast<DWORD> (g_atomic_int_get (&self->read_size)), kReadBufferInitialSize);

  for (;;)
    {
      if (*capacity < size)
        {
          *memory = static_cast<guint8 *> (g_realloc (*memory, size));
          *capacity = size;
        }
      kux::le::write_u32 (std::span<guint8> (*memory, size), kReadBufferSizeOffset, size);

      DWORD transferred = 0;
      if (!issue_data_request (self, event, kIoctlUhfReadData, *memory, size, *memory, size, &transferred, *memory))
        {
          DWORD code = GetLastError ();
          if (event.given_up ())
            {
              *memory = nullptr;
              *capacity = 0;
            }
          if (code != ERROR_MORE_DATA)
            {
              set_error_from_win32 (error, code);
              return FALSE;
            }
        }
      DWORD larger = 0;
      if (!check_read_size (self, *memory, size, &larger, error))
        return FALSE;
      if (larger == 0)
        {
          *length = MIN (transferred, size); /* never more than the buffer holds */
          return TRUE;
        }
      size = larger;
    }
}

guint8 *
get_data_from_driver (KuxSharedDevice *self, gsize *length, GError **error)
{
  gsize capacity = MAX (static_cast<gsize> (g_atomic_int_get (&self->read_size)), kReadBufferInitialSize);
  auto *buffer = static_cast<guint8 *> (g_malloc0 (capacity));
  gsize got = 0;
  if (!read_block (self, &buffer, &capacity, &got, error))
    {
      g_free (buffer);
      return nullptr;
    }
  if (length != nullptr)
    *length = got;
  return buffer;
}

/* One read of the pump, into its chunk, and the block handed on (by this
 * thread, or by a driver write that completed the read: *@go_on is the
 * pump function's answer either way).  A read that the driver leaves
 * pending first lets the pump's caller send what it gathered. */
gboolean
pump_read_block (KuxSharedDevice *self, ReadPump *pump, gboolean *go_on, GError **error)
{
  DataEvent event (self, &self->read_event, &self->read_overlapped, &self->read_event_busy);
  DWORD size = MAX (static_cast<DWORD> (g_atomic_int_get (&self->read_size)), kReadBufferInitialSize);

  for (;;)
    {
      guint8 *memory = pump_reserve (pump, size);
      guint8 *buffer = memory + pump->headroom;
      kux::le::write_u32 (std::span<guint8> (buffer, size), kReadBufferSizeOffset, size);

      DWORD transferred = 0;
      bool done = false;
      HANDLE handle = INVALID_HANDLE_VALUE;
      if (!start_request (self, event, kIoctlUhfReadData, buffer, size, buffer, size, &transferred, &handle, &done))
        {
          if (pump->idle != nullptr)
            pump->idle (self, pump->user_data);
          chunk_pool_trim (pump->pool);
          if (wait_pump_read (self, pump, event, handle, memory, size, &transferred, &done, go_on) == PumpWait::kTaken)
            return TRUE;
        }
      if (!done)
        {
          DWORD code = GetLastError ();
          if (code != ERROR_MORE_DATA)
            {
              set_error_from_win32 (error, code);
              return FALSE;
            }
        }
      DWORD larger = 0;
      if (!check_read_size (self, buffer, size, &larger, error))
        return FALSE;
      if (larger == 0)
        {
          *go_on = pump_hand_block (pump, memory, MIN (transferred, size));
          return TRUE;
        }
      size = larger;
    }
}

/* After a driver write of @self has completed, on the writer's thread: the
 * pump's pending read, if that write (or anything before) has ended it, is
 * taken over here and its block handed on at once (then the pump's idle
 * function: the block goes now), so an answer of the device leaves without
 * waiting for the pump's thread to wake.  The pump waits meanwhile and
 * issues the next read itself.  Only a whole block is taken; a read that
 * failed or wants a larger buffer is left to the pump. */
void
take_pump_read (KuxSharedDevice *self)
{
  _KuxSharedDevice::PumpRead &shared = self->pump_read;
  _KuxSharedDevice::PumpRead read;
  {
    MutexLocker locker (&self->pump_lock);
    if (shared.state != PUMP_READ_PENDING)
      return;
    shared.state = PUMP_READ_TAKING;
    read = shared;
  }

  LastErrorKeeper keeper;
  DWORD transferred = 0;
  const bool ok = GetOverlappedResult (read.handle, read.overlapped, &transferred, FALSE) != FALSE;
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError ();
  gint state = PUMP_READ_COMPLETED;
  gboolean go_on = TRUE;
  if (!ok && code == ERROR_IO_INCOMPLETE)
    state = PUMP_READ_PENDING;
  else if (ok)
    {
      auto *pump = static_cast<ReadPump *> (read.pump);
      const guint8 *buffer = read.memory + pump->headroom;
      const DWORD needed =
          kux::le::read_u32 (std::span<const guint8> (buffer, read.size), kReadBufferNeededOffset).value_or (0);
      if (needed <= read.size)
        {
          g_atomic_int_set (&self->read_size, static_cast<gint> (MAX (needed, kReadBufferInitialSize)));
          go_on = pump_hand_block (pump, read.memory, MIN (transferred, read.size));
          if (pump->idle != nullptr)
            pump->idle (self, pump->user_data);
          state = PUMP_READ_TAKEN;
        }
    }

  g_mutex_lock (&self->pump_lock);
  shared.state = state;
  shared.go_on = go_on;
  shared.done_ok = ok;
  shared.error = code;
  shared.bytes = transferred;
  g_mutex_unlock (&self->pump_lock);
  /* After the unlock, so that the pump does not wake into a held lock; the
   * device (and its condition) outlives this call. */
  g_cond_broadcast (&self->pump_cond);
}

}  // namespace

void
kux::shared_device::close_data_events (KuxSharedDevice *self)
{
  close_data_event (&self->read_event, &self->read_overlapped, &self->read_event_busy);
  close_data_event (&self->write_event, &self->write_overlapped, &self->write_event_busy);
  free_ended_given_up_requests ();
}

void
kux_read_chunk_unref (KuxReadChunk *chunk, guint n_references)
{
  g_return_if_fail (chunk != NULL);
  if (n_references > 0)
    chunk_unref (chunk, n_references);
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

/* Issues @blocks from *@taken on, as long as the driver completes them at
 * once, under one hold of the handle lock.  Returns ERROR_SUCCESS once
 * every block is taken, ERROR_IO_PENDING when the driver left block
 * *@taken pending (*@handle is the handle to wait on), or the error of the
 * one it refused. */
DWORD
start_block_writes (KuxSharedDevice *self, DataEvent &event, const guint8 *base, const KuxDriverBlockSpan *blocks,
                    guint n_blocks, guint *taken, HANDLE *handle)
{
  DWORD error = ERROR_SUCCESS;
  g_rw_lock_reader_lock (&self->handle_lock);
  *handle = self->handle;
  HANDLE event_handle = nullptr;
  if (*handle == INVALID_HANDLE_VALUE)
    error = ERROR_INVALID_HANDLE;
  else if ((event_handle = event.get ()) == nullptr)
    error = GetLastError (); /* CreateEventA's */
  OVERLAPPED *overlapped = event.overlapped ();
  while (error == ERROR_SUCCESS && *taken < n_blocks)
    {
      const KuxDriverBlockSpan &block = blocks[*taken];
      memset (overlapped, 0, sizeof *overlapped);
      overlapped->hEvent = event_handle;
      DWORD bytes = 0;
      /* The driver only reads the input buffer. */
      if (DeviceIoControl (*handle, kIoctlUhfWriteData, const_cast<guint8 *> (base + block.offset), block.size, nullptr,
                           0, &bytes, overlapped))
        (*taken)++;
      else
        error = GetLastError ();
    }
  g_rw_lock_reader_unlock (&self->handle_lock);
  return error;
}

DWORD
start_block_writes (KuxSharedDevice *self, BlockBatch *batch)
{
  return start_block_writes (
      self, *batch->event, static_cast<const guint8 *> (g_bytes_get_data (batch->memory, nullptr)),
      batch->blocks.data (), static_cast<guint> (batch->blocks.size ()), &batch->taken, &batch->handle);
}

/* Issues the batch's blocks from the next one on.  Returns false when one is
 * left pending and @may_wait is not set (the batch then waits on a data
 * thread); otherwise the task has its result. */
bool
issue_blocks (GTask *task, KuxSharedDevice *self, BlockBatch *batch, bool may_wait)
{
  for (;;)
    {
      DWORD error = start_block_writes (self, batch);
      if (error == ERROR_SUCCESS)
        break;
      if (error == ERROR_IO_PENDING)
        {
          if (!may_wait)
            return false;
          DWORD bytes = 0;
          if (wait_request (self, batch->handle, *batch->event, &bytes))
            {
              batch->taken++;
              continue;
            }
          error = GetLastError ();
        }
      GError *gerror = nullptr;
      set_error_from_win32 (&gerror, error);
      g_task_return_error (task, gerror);
      return true;
    }
  /* At once, before the task's own work: the pump, woken by the same
   * completion, is about to look at the read too. */
  take_pump_read (self);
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
  if (!wait_request (self, batch->handle, *batch->event, &bytes))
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
  batch->event = new DataEvent (shared_device, &shared_device->write_event, &shared_device->write_overlapped,
                                &shared_device->write_event_busy);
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

KuxDriverBlocksOutcome
kux_shared_device_send_blocks_to_driver (KuxSharedDevice *shared_device, GBytes *memory,
                                         const KuxDriverBlockSpan *blocks, guint n_blocks, GCancellable *cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data, guint *n_taken,
                                         GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), KUX_DRIVER_BLOCKS_REFUSED);
  g_return_val_if_fail (memory != NULL, KUX_DRIVER_BLOCKS_REFUSED);
  g_return_val_if_fail (blocks != NULL || n_blocks == 0, KUX_DRIVER_BLOCKS_REFUSED);
  g_return_val_if_fail (error == NULL || *error == NULL, KUX_DRIVER_BLOCKS_REFUSED);

  /* Made for the batch: one that goes pending takes it along. */
  auto *event = new DataEvent (shared_device, &shared_device->write_event, &shared_device->write_overlapped,
                               &shared_device->write_event_busy);
  guint taken = 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD code = start_block_writes (shared_device, *event,
                                         static_cast<const guint8 *> (g_bytes_get_data (memory, nullptr)), blocks,
                                         n_blocks, &taken, &handle);
  if (code != ERROR_IO_PENDING)
    {
      delete event;
      if (n_taken != nullptr)
        *n_taken = taken;
      if (code != ERROR_SUCCESS)
        {
          set_error_from_win32 (error, code);
          return KUX_DRIVER_BLOCKS_REFUSED;
        }
      take_pump_read (shared_device);
      return KUX_DRIVER_BLOCKS_TAKEN;
    }

  GTask *task = g_task_new (shared_device, cancellable, callback, user_data);
  auto *batch = new BlockBatch ();
  batch->shared_device = KUX_SHARED_DEVICE (g_object_ref (shared_device));
  batch->memory = g_bytes_ref (memory);
  batch->blocks.assign (blocks, blocks + n_blocks);
  batch->taken = taken;
  batch->handle = handle;
  batch->event = event;
  g_task_set_task_data (task, batch, block_batch_free);
  g_atomic_int_inc (&work_in_flight);
  /* The pool's thread adopts this reference. */
  push_to_pool (data_pool (&blocks_pool, send_blocks_in_thread), task);
  return KUX_DRIVER_BLOCKS_PENDING;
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

void
read_pump_in_thread (gpointer data, gpointer) noexcept
{
  WorkInFlight in_flight;
  auto *pump = static_cast<ReadPump *> (data);
  KuxSharedDevice *self = pump->shared_device;

  for (;;)
    {
      if (pump->hold != nullptr && !pump->hold (self, pump->user_data))
        break;
      GError *error = nullptr;
      gboolean go_on = TRUE;
      if (!pump_read_block (self, pump, &go_on, &error))
        {
          pump->func (self, nullptr, nullptr, 0, error, pump->user_data);
          g_error_free (error);
          break;
        }
      if (!go_on)
        break;
    }

  pump_leave_chunk (pump);
  chunk_pool_unref (pump->pool);
  if (pump->notify != nullptr)
    pump->notify (pump->user_data);
  g_object_unref (self);
  delete pump;
}

GThreadPool *pump_pool = nullptr;

}  // namespace

void
kux_shared_device_start_read_pump (KuxSharedDevice *shared_device, gsize headroom, KuxSharedDeviceBlockFunc func,
                                   KuxSharedDeviceIdleFunc idle, KuxSharedDeviceHoldFunc hold, gpointer user_data,
                                   GDestroyNotify notify)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));
  g_return_if_fail (func != NULL);

  auto *pump = new ReadPump{ KUX_SHARED_DEVICE (g_object_ref (shared_device)),
                             headroom,
                             func,
                             idle,
                             hold,
                             user_data,
                             notify,
                             chunk_pool_new (),
                             nullptr,
                             0,
                             0 };
  g_atomic_int_inc (&work_in_flight);
  push_to_pool (data_pool (&pump_pool, read_pump_in_thread), pump);
}
