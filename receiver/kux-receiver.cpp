/* KuxReceiver: one connection to the remote end of a session.
 *
 * Owns the connected stream, the write queue of built packets and the shared
 * devices attached to the session.  Objects, lists and protocol state live
 * on the main loop thread; device work runs on the shared device module's
 * threads and reports back through the completions below; the data path
 * toward the remote end (the pumps, the write queue and its writer) runs
 * on data threads (kux-receiver-pump.cpp, kux-receiver-write-queue.cpp).  Every read, write and device task
 * carries the receiver's cancellable (except the closes that dispose
 * starts), and a completion that reports G_IO_ERROR_CANCELLED touches
 * nothing of the receiver, which may be finalized by then.
 *
 * Read side: each socket read takes whatever has arrived, and the packets
 * in it are handled in order.  A run of data packets for one device goes to
 * its driver as one batch; the next packet is handled, and the next read
 * started, only once the driver has taken (or refused) every packet before
 * it, so at most one data packet is on its way to a driver at a time.
 * Write side: one write in flight, packets in the order they were queued
 * (and numbered); a failed write stops the writer for good.
 * Driver read pumps: one per announced device, one read outstanding each;
 * they queue their packets themselves, and past 8 MiB queued (or the
 * service-wide budget) they wait until the queue has drained below 4 MiB.
 */
#include "receiver/kux-receiver.h"
#include "receiver/kux-receiver-private.h"
#include "receiver/kux-receiver-internal.h"

#include "receiver/kux-udr-packet.h"
#include "service/zeq-gcommon.h"

#include <atomic>
#include <cstring>

using namespace kux::receiver;

namespace {

/* A driver read's buffer is one data packet's data: the largest one the
 * shared device hands over makes the largest payload a reader takes. */
static_assert (KUX_SHARED_DEVICE_MAX_READ_LENGTH + KUX_UDR_DATA_OFFSET == KUX_UDR_MAX_PAYLOAD_LENGTH);

/* The read buffer: small while a receiver is idle, growing as reads fill
 * it, up to this; a larger packet grows it as its bytes arrive. */
constexpr gsize kRxInitialSize = 64;
constexpr gsize kRxStreamSize = 256 * 1024;
constexpr gsize kRxGrowthStep = 64 * 1024;
/* The most data packets handed to a driver as one batch. */
constexpr guint kBatchMaxBlocks = 1024;
/* A remote end that takes no byte for this long while data waits for it is
 * ended as a dead one: alive but stopped (a suspended process), it keeps
 * its connection and its keep-alive answers, and would hold its devices
 * for ever.  Looked at six times per period, so it ends within 35 s. */
constexpr guint kDefaultStallTimeoutMs = 30000;
constexpr guint kStallChecksPerTimeout = 6;
std::atomic<guint> stall_timeout_ms{ 0 };

}  // namespace

enum { SIGNAL_DISCONNECTED, SIGNAL_SHARING_CHANGED, SIGNAL_CONNECTION_LOST, N_SIGNALS };

static guint signals[N_SIGNALS];

G_DEFINE_TYPE_WITH_PRIVATE (KuxReceiver, kux_receiver, G_TYPE_OBJECT)

KuxReceiverPrivate *
kux_receiver_get_private (KuxReceiver *self)
{
  return static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));
}

enum { PROP_0, PROP_CONNECTION, PROP_SESSION_ID, PROP_TLS_SHA256, N_PROPS };

static GParamSpec *properties[N_PROPS];

static void read_receiver_packet (KuxReceiver *receiver);
static void handle_receiver_request (KuxReceiver *receiver);
static void close_shared_device_on_delete (KuxReceiver *receiver, KuxSharedDevice *shared_device);

static void
kux_receiver_init (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  priv->cancellable = g_cancellable_new ();
  priv->rx = static_cast<guint8 *> (g_atomic_rc_box_alloc (kRxInitialSize));
  priv->rx_capacity = kRxInitialSize;
}

static void
kux_receiver_dispose (GObject *object) noexcept
{
  KuxReceiver *self = KUX_RECEIVER (object);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  KUX_LOG_DEBUG ("Disposing receiver");

  if (priv->resume_timeout_id != 0)
    {
      g_source_remove (priv->resume_timeout_id);
      priv->resume_timeout_id = 0;
    }

  if (priv->cancellable != nullptr)
    {
      g_cancellable_cancel (priv->cancellable);
      /* A read waiting for the socket ends here, as a cancelled read. */
      if (priv->read_source != nullptr)
        {
          g_source_destroy (priv->read_source);
          g_clear_pointer (&priv->read_source, g_source_unref);
          if (priv->read_in_payload)
            {
              GError *error = nullptr;
              g_cancellable_set_error_if_cancelled (priv->cancellable, &error);
              KUX_LOG_WARNING ("There was a problem reading the receiver packet data: %s", error->message);
              g_error_free (error);
            }
        }
      g_clear_object (&priv->cancellable);
    }
  if (priv->read_cancellable != nullptr)
    {
      g_cancellable_cancel (priv->read_cancellable);
      g_clear_object (&priv->read_cancellable);
    }

  if (priv->stall_source != nullptr)
    {
      g_source_destroy (priv->stall_source);
      g_clear_pointer (&priv->stall_source, g_source_unref);
    }
  /* Nothing more is written; the pumps end after their current read and
   * the queued packets go.  Done before the connection is dropped, so no
   * write is inside its call when the stream closes. */
  if (priv->outbox != nullptr)
    {
      outbox_close (priv->outbox);
      priv->outbox = nullptr;
    }
  g_clear_object (&priv->batch_device);
  kux::receiver::free_claims (priv);
  kux::receiver::free_rules (priv);

  /* Each list reference passes to its close. */
  for (GList *l = priv->shared_devices; l != nullptr; l = l->next)
    close_shared_device_on_delete (self, KUX_SHARED_DEVICE (l->data));
  g_list_free (priv->shared_devices);
  priv->shared_devices = nullptr;
  if (priv->announced != nullptr)
    g_hash_table_remove_all (priv->announced);

  /* Never closed here: the stream closes with its last reference. */
  g_clear_object (&priv->connection);

  G_OBJECT_CLASS (kux_receiver_parent_class)->dispose (object);
}

static void
kux_receiver_finalize (GObject *object) noexcept
{
  KuxReceiver *self = KUX_RECEIVER (object);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  g_atomic_rc_box_release (priv->rx);
  g_free (priv->batch);
  g_clear_pointer (&priv->announced, g_hash_table_unref);
  g_free (priv->session_id);
  g_free (priv->tls_sha256);

  G_OBJECT_CLASS (kux_receiver_parent_class)->finalize (object);
}

static void
kux_receiver_constructed (GObject *object) noexcept
{
  KuxReceiver *self = KUX_RECEIVER (object);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  if (priv->connection != nullptr)
    read_receiver_packet (self);
  else
    g_critical ("%s: a KuxReceiver needs a \"connection\"", G_STRFUNC);

  G_OBJECT_CLASS (kux_receiver_parent_class)->constructed (object);
}

static void
kux_receiver_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) noexcept
{
  KuxReceiver *self = KUX_RECEIVER (object);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  switch (prop_id)
    {
    case PROP_CONNECTION:
      g_value_set_object (value, priv->connection);
      break;
    case PROP_SESSION_ID:
      g_value_set_string (value, priv->session_id);
      break;
    case PROP_TLS_SHA256:
      g_value_set_string (value, priv->tls_sha256);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static void
kux_receiver_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) noexcept
{
  KuxReceiver *self = KUX_RECEIVER (object);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  switch (prop_id)
    {
    case PROP_CONNECTION:
      g_set_object (&priv->connection, G_IO_STREAM (g_value_get_object (value)));
      break;
    case PROP_SESSION_ID:
      g_free (priv->session_id);
      priv->session_id = g_value_dup_string (value);
      break;
    case PROP_TLS_SHA256:
      g_free (priv->tls_sha256);
      priv->tls_sha256 = g_value_dup_string (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

/* Read loop */

/* The owner usually drops the receiver inside the handler; the extra
 * reference keeps it alive until the emission has returned. */
static void
emit_disconnected (KuxReceiver *self)
{
  g_object_ref (self);
  g_signal_emit (self, signals[SIGNAL_DISCONNECTED], 0);
  g_object_unref (self);
}

static gboolean
on_resume_window_ended (gpointer user_data) noexcept
{
  KuxReceiver *self = KUX_RECEIVER (user_data);
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  priv->resume_timeout_id = 0;
  priv->resuming = FALSE;
  KUX_LOG_INFO ("No new receiver connection within %u ms: %s", priv->resume_ms, priv->session_id);
  emit_disconnected (self);
  return G_SOURCE_REMOVE;
}

/* The connection has ended (read failure, end of stream, a packet no
 * reader takes).  Without a resume window the receiver ends.  With one it
 * lets the connection go and keeps its devices: the filter driver keeps
 * every port, the pumps wait, and the packets queued for the old
 * connection are dropped. */
static void
connection_ended (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  if (priv->resume_ms == 0 || priv->resuming || priv->cancellable == nullptr)
    {
      emit_disconnected (self);
      return;
    }

  KUX_LOG_INFO ("The receiver connection ended; keeping its devices for %u ms: %s", priv->resume_ms, priv->session_id);
  priv->resuming = TRUE;
  if (priv->outbox != nullptr)
    outbox_detach (priv->outbox);
  /* A read that still waits on the old connection (the stall watch ends a
   * connection that is being read) ends here, touching nothing. */
  if (priv->read_source != nullptr)
    {
      g_source_destroy (priv->read_source);
      g_clear_pointer (&priv->read_source, g_source_unref);
    }
  if (priv->read_cancellable != nullptr)
    {
      g_cancellable_cancel (priv->read_cancellable);
      g_clear_object (&priv->read_cancellable);
    }
  g_clear_object (&priv->connection);
  priv->rx_start = priv->rx_end = 0;
  priv->resume_timeout_id = g_timeout_add (priv->resume_ms, on_resume_window_ended, self);
  g_object_ref (self);
  kux::receiver::notify_sharing_changed (self);
  g_signal_emit (self, signals[SIGNAL_CONNECTION_LOST], 0);
  g_object_unref (self);
}

/* The remote end knows a device by its id once it is announced: before
 * that (its setup may have finished on its worker, its UDR_DEVICE_ADDED not
 * yet queued) a packet naming it finds nothing. */
static KuxSharedDevice *
find_shared_device_by_id (KuxReceiverPrivate *priv, gint device_id)
{
  for (GList *l = priv->shared_devices; l != nullptr; l = l->next)
    if (kux_shared_device_get_id (KUX_SHARED_DEVICE (l->data)) == device_id)
      return kux::receiver::device_is_announced (priv, KUX_SHARED_DEVICE (l->data)) ? KUX_SHARED_DEVICE (l->data)
                                                                                    : nullptr;
  return nullptr;
}

static bool send_batch_to_driver (KuxReceiver *self);

/* The driver refused the batch's block @taken (counted from batch_next)
 * with @error (adopted).  The refused packet is done with; the device goes,
 * and the packets after it are still handed to its driver. */
static void
batch_refused (KuxReceiver *self, guint taken, GError *error)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  KUX_LOG_WARNING ("There was a problem sending the data to the driver: %s", error->message);
  g_error_free (error);
  priv->batch_next += taken + 1;
  kux_receiver_remove_shared_device (self, priv->batch_device);
}

static void
on_send_blocks_to_driver_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  KuxSharedDevice *shared_device = KUX_SHARED_DEVICE (source);
  GError *error = nullptr;
  guint taken = 0;

  if (!kux_shared_device_send_blocks_to_driver_finish (shared_device, result, &taken, &error))
    {
      if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        {
          KUX_LOG_WARNING ("There was a problem sending the data to the driver: %s", error->message);
          g_error_free (error);
          return;
        }
      batch_refused (KUX_RECEIVER (user_data), taken, error);
    }
  else
    {
      KuxReceiverPrivate *priv = kux_receiver_get_private (KUX_RECEIVER (user_data));
      priv->batch_next = priv->batch_len;
    }

  KuxReceiver *self = KUX_RECEIVER (user_data);
  if (send_batch_to_driver (self))
    handle_receiver_request (self);
}

/* Hands the rest of the batch to its driver.  True when the driver is done
 * with it (the batch is cleared, and the caller goes on with the packets
 * after it); false while the driver has part of it, whose completion goes
 * on. */
static bool
send_batch_to_driver (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);

  while (priv->batch_next < priv->batch_len)
    {
      /* A batch that waits for the driver keeps the bytes it points into. */
      GBytes *memory = g_bytes_new_with_free_func (priv->rx, priv->rx_capacity, g_atomic_rc_box_release,
                                                   g_atomic_rc_box_acquire (priv->rx));
      guint taken = 0;
      GError *error = nullptr;
      const KuxDriverBlocksOutcome outcome = kux_shared_device_send_blocks_to_driver (
          priv->batch_device, memory, priv->batch + priv->batch_next, priv->batch_len - priv->batch_next,
          priv->cancellable, on_send_blocks_to_driver_ready, self, &taken, &error);
      g_bytes_unref (memory);
      if (outcome == KUX_DRIVER_BLOCKS_PENDING)
        return false;
      if (outcome == KUX_DRIVER_BLOCKS_TAKEN)
        priv->batch_next = priv->batch_len;
      else
        batch_refused (self, taken, error);
    }
  priv->batch_len = 0;
  priv->batch_next = 0;
  g_clear_object (&priv->batch_device);
  return true;
}

static void
connect_request (KuxReceiver *self, std::span<const std::byte> payload)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  const gint device_id = kux_udr_read_i32 (payload, KUX_UDR_DEVICE_ID_OFFSET);
  KuxSharedDevice *shared_device = find_shared_device_by_id (priv, device_id);

  if (shared_device == nullptr)
    {
      KUX_LOG_WARNING ("There is no shared device for the packet");
      return;
    }

  /* Its removal may be queued already, and nothing for the id follows it. */
  if (kux_shared_device_is_closing (shared_device))
    {
      KUX_LOG_DEBUG ("Dropping a connect request for a closing device: %d", device_id);
      return;
    }

  GBytes *answer;
  if (kux_shared_device_get_state (shared_device) == KUX_SHARED_DEVICE_STATE_WAITING)
    {
      kux_shared_device_set_state (shared_device, KUX_SHARED_DEVICE_STATE_CONNECTED);
      kux_shared_device_set_remote_name (shared_device, kux_udr_payload_get_remote_name (payload));
      KUX_LOG_INFO ("Replying UDR_CONNECT_ESTABLISHED_ANSWER");
      answer = kux_udr_packet_new_connect_established_answer (device_id, priv->session_id);
      kux::receiver::notify_sharing_changed (self);
    }
  else
    {
      KUX_LOG_INFO ("Replying UDR_CONNECT_ERROR_ANSWER");
      answer = kux_udr_packet_new_connect_error_answer (device_id);
    }
  queue_packet (self, answer);
}

/* The complete packet at rx_start, if there is one: its payload. */
static bool
next_packet (KuxReceiverPrivate *priv, std::span<const std::byte> *payload, guint32 *length)
{
  const gsize available = priv->rx_end - priv->rx_start;
  if (available < KUX_UDR_HEADER_SIZE)
    return false;
  const auto *start = reinterpret_cast<const std::byte *> (priv->rx + priv->rx_start);
  const KuxUdrHeader header = kux_udr_header_parse (
      std::span<const std::byte, KUX_UDR_HEADER_SIZE> (start, KUX_UDR_HEADER_SIZE));
  *length = header.length;
  if (header.length > KUX_UDR_MAX_PAYLOAD_LENGTH || available - KUX_UDR_HEADER_SIZE < header.length)
    return false;
  *payload = std::span<const std::byte> (start + KUX_UDR_HEADER_SIZE, header.length);
  return true;
}

/* A 32-bit field of a payload that kux_udr_payload_is_well_formed() has
 * checked for it. */
static inline guint32
checked_field (std::span<const std::byte> payload, gsize offset)
{
  return kux::le::read_u32 (payload, offset).value_or (0);
}

/* Whether @payload is a data packet the batch for @device_id can take. */
static bool
is_data_for (std::span<const std::byte> payload, gint device_id)
{
  return kux_udr_payload_is_well_formed (payload) && checked_field (payload, KUX_UDR_TYPE_OFFSET) == UDR_DATA_PACKET
         && static_cast<gint32> (checked_field (payload, KUX_UDR_DEVICE_ID_OFFSET)) == device_id;
}

/* Takes the data packet at rx_start and those for the same device right
 * after it as the batch for its driver: how many it took. */
static guint
gather_batch (KuxReceiver *self, KuxSharedDevice *shared_device)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  const gint device_id = kux_shared_device_get_id (shared_device);
  std::span<const std::byte> payload;
  guint32 length = 0;
  guint64 bytes = 0;

  if (priv->batch == nullptr)
    priv->batch = g_new (KuxDriverBlockSpan, kBatchMaxBlocks);
  while (priv->batch_len < kBatchMaxBlocks && next_packet (priv, &payload, &length) && is_data_for (payload, device_id))
    {
      const guint32 size = checked_field (payload, KUX_UDR_DATA_LENGTH_OFFSET);
      const gsize offset = priv->rx_start + KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_OFFSET;
      priv->batch[priv->batch_len++] = { offset, size };
      bytes += size;
      priv->rx_start += KUX_UDR_HEADER_SIZE + length;
    }
  KuxSharedDeviceCounters *counters = kux_shared_device_get_counters (shared_device);
  counters->bytes_from_remote += bytes;
  counters->packets_from_remote += priv->batch_len;
  priv->batch_device = KUX_SHARED_DEVICE (g_object_ref (shared_device));
  priv->batch_next = 0;
  return priv->batch_len;
}

/* What became of the data packet at rx_start. */
enum class Handed {
  kDropped, /* no device has its id: the caller steps over it */
  kTaken,   /* its batch is with the driver and done with, and read past */
  kWaiting, /* its batch waits for the driver, whose completion goes on */
};

/* The data packet at rx_start, and those gathered with it for
 * @shared_device (NULL: no device has its id, and the packet is dropped):
 * hands the batch to its driver. */
static Handed
send_packet_to_driver (KuxReceiver *self, KuxSharedDevice *shared_device)
{
  if (shared_device == nullptr)
    {
      KUX_LOG_WARNING ("There is no shared device for the packet");
      return Handed::kDropped;
    }
  return send_batch_to_driver (self) ? Handed::kTaken : Handed::kWaiting;
}

/* Makes room for the rest of the packet at rx_start (or the next read):
 * moves what is left to the front and grows the buffer, geometrically and
 * never beyond what the packet needs. */
static void
make_room (KuxReceiverPrivate *priv, gsize needed, bool filled)
{
  const gsize left = priv->rx_end - priv->rx_start;
  gsize capacity = priv->rx_capacity;
  /* A packet larger than the buffer grows it by at most kRxGrowthStep past
   * what has arrived, so an announced size that never comes costs nothing. */
  if (needed > capacity)
    capacity = MIN (needed, MAX (capacity, left + kRxGrowthStep));
  else if (filled && capacity < kRxStreamSize)
    capacity = MIN (capacity * 4, kRxStreamSize);

  if (capacity != priv->rx_capacity)
    {
      auto *rx = static_cast<guint8 *> (g_atomic_rc_box_alloc (capacity));
      memcpy (rx, priv->rx + priv->rx_start, left);
      g_atomic_rc_box_release (priv->rx);
      priv->rx = rx;
      priv->rx_capacity = capacity;
    }
  else if (priv->rx_start > 0)
    memmove (priv->rx, priv->rx + priv->rx_start, left);
  priv->rx_start = 0;
  priv->rx_end = left;
}

/* Handles every complete packet received, in order, then reads on. */
static void
handle_receiver_request (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  std::span<const std::byte> payload;
  guint32 length = 0;

  for (;;)
    {
      /* Back-pressure: past a bound of the write queue nothing more is
       * read or handled (every packet handled may queue an answer); what
       * the remote end sends waits in the socket, in order, until the
       * queue is below its low mark. */
      if (priv->outbox != nullptr && hold_reading (priv->outbox))
        return;
      if (!next_packet (priv, &payload, &length))
        break;
      /* Outside input: nothing is read past what arrived. */
      if (!kux_udr_payload_is_well_formed (payload))
        {
          KUX_LOG_WARNING ("Dropping a malformed receiver packet");
          priv->rx_start += KUX_UDR_HEADER_SIZE + length;
          continue;
        }

      switch (kux_udr_read_u32 (payload, KUX_UDR_TYPE_OFFSET))
        {
        case UDR_DATA_PACKET:
          {
            /* One line per data packet, a batch's counted at once. */
            KuxSharedDevice *shared_device = find_shared_device_by_id (
                priv, kux_udr_read_i32 (payload, KUX_UDR_DEVICE_ID_OFFSET));
            KUX_LOG_INFO_REPEATED (shared_device != nullptr ? gather_batch (self, shared_device) : 1,
                                   "UDR_DATA_PACKET");
            /* Reading and handling wait until the driver has the data. */
            const Handed handed = send_packet_to_driver (self, shared_device);
            if (handed == Handed::kWaiting)
              return;
            if (handed == Handed::kTaken)
              continue;
            break;
          }
        case UDR_CONNECT_REQUEST:
          KUX_LOG_INFO ("UDR_CONNECT_REQUEST");
          connect_request (self, payload);
          break;
        case UDR_DISCONNECT_REQUEST:
          /* Names no device and gets no answer; reading goes on so that a
           * later close by the remote end is noticed. */
          KUX_LOG_INFO ("UDR_DISCONNECT_REQUEST");
          break;
        default:
          break;
        }
      priv->rx_start += KUX_UDR_HEADER_SIZE + length;
    }

  /* Outside input: an announced size is honoured only up to the bound, and
   * nothing is allocated for a larger one. */
  if (priv->rx_end - priv->rx_start >= KUX_UDR_HEADER_SIZE && length > KUX_UDR_MAX_PAYLOAD_LENGTH)
    {
      KUX_LOG_WARNING ("The receiver packet is too large: %u bytes", length);
      connection_ended (self);
      return;
    }
  read_receiver_packet (self);
}

void
kux::receiver::resume_reading (KuxReceiver *self)
{
  /* A connection that ended meanwhile is read again only once it is back. */
  if (kux_receiver_get_private (self)->connection == nullptr)
    return;
  handle_receiver_request (self);
}

/* The stall watch: data has waited for the socket for the whole timeout
 * and the socket took nothing.  Ended as a dead remote end is. */
static gboolean
on_stall_check (gpointer user_data) noexcept
{
  KuxReceiver *self = KUX_RECEIVER (user_data);
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  if (priv->outbox == nullptr || !outbox_is_stalled (priv->outbox, priv->stall_timeout_us))
    return G_SOURCE_CONTINUE;
  KUX_LOG_WARNING ("There was a problem reading the receiver packet: The remote end has taken no data for %u s",
                   static_cast<guint> (priv->stall_timeout_us / G_USEC_PER_SEC));
  g_source_destroy (priv->stall_source);
  g_clear_pointer (&priv->stall_source, g_source_unref);
  connection_ended (self);
  return G_SOURCE_REMOVE;
}

void
kux::receiver::start_stall_watch (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  if (priv->stall_source != nullptr)
    return;
  const guint timeout_ms = stall_timeout_ms.load () > 0 ? stall_timeout_ms.load () : kDefaultStallTimeoutMs;
  priv->stall_timeout_us = static_cast<gint64> (timeout_ms) * 1000;
  priv->stall_source = g_timeout_source_new (MAX (timeout_ms / kStallChecksPerTimeout, 1u));
  g_source_set_name (priv->stall_source, "kux receiver stall watch");
  g_source_set_callback (priv->stall_source, on_stall_check, self, nullptr);
  g_source_attach (priv->stall_source, g_main_context_get_thread_default ());
}

/* A read has completed: @bytes_read, or -1 and @error (adopted).
 * @in_payload: it was to complete a packet whose header had arrived (the
 * failure lines tell the two apart, and a read cut short by the receiver's
 * disposal inside a payload is logged). */
static void
read_done (gpointer user_data, gssize bytes_read, GError *error, bool in_payload)
{
  if (bytes_read < 0)
    {
      const gboolean cancelled = g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (in_payload)
        KUX_LOG_WARNING ("There was a problem reading the receiver packet data: %s", error->message);
      else if (!cancelled)
        KUX_LOG_WARNING ("There was a problem reading the receiver packet: %s", error->message);
      g_error_free (error);
      /* Cancelled: the receiver may be gone, nothing of it is touched. */
      if (!cancelled)
        connection_ended (KUX_RECEIVER (user_data));
      return;
    }

  KuxReceiver *self = KUX_RECEIVER (user_data);
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);

  /* The stream ended, between packets or inside one. */
  if (bytes_read == 0)
    {
      connection_ended (self);
      return;
    }

  const bool filled = static_cast<gsize> (bytes_read) == priv->rx_capacity - priv->rx_end;
  priv->rx_end += static_cast<gsize> (bytes_read);
  if (filled && priv->rx_capacity < kRxStreamSize)
    make_room (priv, 0, true);
  handle_receiver_request (self);
}

static void
on_read_done (GObject *source, GAsyncResult *result, gpointer user_data, bool in_payload)
{
  GError *error = nullptr;
  const gssize bytes_read = g_input_stream_read_finish (G_INPUT_STREAM (source), result, &error);
  read_done (user_data, bytes_read, error, in_payload);
}

static void
on_read_receiver_packet_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  on_read_done (source, result, user_data, false);
}

static void
on_read_receiver_packet_data_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  on_read_done (source, result, user_data, true);
}

/* The socket has bytes (or has ended): reads what has arrived.  The source
 * is done with first, so that whatever the handling does (the receiver's
 * end included) finds no wait of it. */
static gboolean
on_socket_readable (GSocket *, GIOCondition, gpointer user_data) noexcept
{
  KuxReceiver *self = KUX_RECEIVER (user_data);
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  g_clear_pointer (&priv->read_source, g_source_unref);

  GError *error = nullptr;
  const gssize bytes_read = g_pollable_input_stream_read_nonblocking (
      G_POLLABLE_INPUT_STREAM (g_io_stream_get_input_stream (priv->connection)), priv->rx + priv->rx_end,
      priv->rx_capacity - priv->rx_end, nullptr, &error);
  if (bytes_read < 0 && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
    {
      g_error_free (error);
      read_receiver_packet (self);
      return G_SOURCE_REMOVE;
    }
  read_done (self, bytes_read, error, priv->read_in_payload);
  return G_SOURCE_REMOVE;
}

/* Reads whatever has arrived into the free end of the buffer.  On a
 * socket the wait is one source of the socket (no task: an idle receiver
 * waits here), and the read happens once it fires, never in this call. */
static void
read_receiver_packet (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);

  /* The connection ended (a resume window waits): reading starts again
   * with the next one. */
  if (priv->connection == nullptr)
    return;

  const gsize left = priv->rx_end - priv->rx_start;
  gsize needed = KUX_UDR_HEADER_SIZE;
  if (left >= KUX_UDR_HEADER_SIZE)
    needed += kux_udr_read_u32 ({ reinterpret_cast<const std::byte *> (priv->rx + priv->rx_start), left },
                                KUX_UDR_HEADER_LENGTH_OFFSET);
  if (left == 0)
    priv->rx_start = priv->rx_end = 0;
  else if (priv->rx_start + needed > priv->rx_capacity || priv->rx_end == priv->rx_capacity)
    make_room (priv, needed, false);

  GInputStream *input = g_io_stream_get_input_stream (priv->connection);
  if (G_IS_SOCKET_CONNECTION (priv->connection) && G_IS_POLLABLE_INPUT_STREAM (input)
      && g_pollable_input_stream_can_poll (G_POLLABLE_INPUT_STREAM (input)))
    {
      priv->read_in_payload = left >= KUX_UDR_HEADER_SIZE;
      GSource *source = g_socket_create_source (g_socket_connection_get_socket (G_SOCKET_CONNECTION (priv->connection)),
                                                G_IO_IN, nullptr);
      g_source_set_callback (source, G_SOURCE_FUNC (on_socket_readable), self, nullptr);
      g_source_attach (source, g_main_context_get_thread_default ());
      priv->read_source = source;
      return;
    }
  if (priv->read_cancellable == nullptr)
    priv->read_cancellable = g_cancellable_new ();
  g_input_stream_read_async (
      input, priv->rx + priv->rx_end, priv->rx_capacity - priv->rx_end, G_PRIORITY_DEFAULT, priv->read_cancellable,
      left >= KUX_UDR_HEADER_SIZE ? on_read_receiver_packet_data_ready : on_read_receiver_packet_ready, self);
}

/* Shared device attachment */

static void
on_close_shared_device_on_delete (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  KuxSharedDevice *shared_device = KUX_SHARED_DEVICE (source);
  GError *error = nullptr;

  if (kux_shared_device_close_finish (shared_device, result, &error))
    KUX_LOG_INFO ("Closed shared device: %d", kux_shared_device_get_id (shared_device));
  else
    {
      KUX_LOG_WARNING ("There was a problem closing the shared device: %s", error->message);
      g_error_free (error);
    }

  g_object_unref (shared_device);
  g_object_unref (KUX_RECEIVER (user_data));
}

/* Dispose only: the close keeps the receiver alive and takes over the list's
 * reference on the device. */
static void
close_shared_device_on_delete (KuxReceiver *self, KuxSharedDevice *shared_device)
{
  g_object_ref (self);
  kux_shared_device_close_async (shared_device, nullptr, on_close_shared_device_on_delete, self);
}

static void
on_close_shared_device (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  KuxSharedDevice *shared_device = KUX_SHARED_DEVICE (source);
  GError *error = nullptr;

  if (!kux_shared_device_close_finish (shared_device, result, &error))
    {
      /* Cancelled: the receiver is being disposed and closes the device once more. */
      if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        KUX_LOG_WARNING ("There was a problem closing the shared device: %s", error->message);
      g_error_free (error);
      return;
    }

  KuxReceiver *self = KUX_RECEIVER (user_data);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));
  GList *link = g_list_find (priv->shared_devices, shared_device);
  if (link != nullptr)
    {
      priv->shared_devices = g_list_delete_link (priv->shared_devices, link);
      if (priv->announced != nullptr)
        g_hash_table_remove (priv->announced, shared_device);
      kux::receiver::claims_device_gone (self, shared_device);
      g_object_unref (shared_device);
      kux::receiver::notify_sharing_changed (self);
    }
}

static void
on_shared_device_setup_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  KuxSharedDevice *shared_device = KUX_SHARED_DEVICE (source);
  GError *error = nullptr;

  if (!kux_shared_device_setup_finish (shared_device, result, &error))
    {
      if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        {
          g_error_free (error);
          return;
        }

      /* Never announced, so no removal is announced either. */
      KuxReceiver *self = KUX_RECEIVER (user_data);
      KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));
      KUX_LOG_WARNING ("There was a problem setting up the shared device: %s", error->message);
      g_error_free (error);
      kux::receiver::claims_device_failed (self, shared_device);
      kux_shared_device_close_async (shared_device, priv->cancellable, on_close_shared_device, self);
      kux::receiver::notify_sharing_changed (self);
      return;
    }

  KuxReceiver *self = KUX_RECEIVER (user_data);
  KuxReceiverPrivate *priv = kux_receiver_get_private (self);
  /* Removed after its worker finished and before this ran: its close is
   * under way and the remote end never heard of it, so it hears nothing
   * now either, and no pump reads from it. */
  if (kux_shared_device_is_closing (shared_device))
    {
      KUX_LOG_DEBUG ("The shared device was removed before it was announced: %d",
                     kux_shared_device_get_id (shared_device));
      return;
    }
  gchar *status_text = kux_shared_device_to_string (shared_device);
  queue_packet (self, kux_udr_packet_new_device_added (kux_shared_device_get_id (shared_device), status_text));
  g_free (status_text);
  /* Made with the first announcement: an idle receiver holds none. */
  if (priv->announced == nullptr)
    priv->announced = g_hash_table_new (nullptr, nullptr);
  g_hash_table_add (priv->announced, shared_device);
  kux_shared_device_get_counters (shared_device)->announced_us = g_get_real_time ();
  kux::receiver::claims_device_announced (self, shared_device);
  kux::receiver::notify_sharing_changed (self);

  start_pump (self, shared_device);
}

/* Whole names: every hub's driver key starts with the same class GUID, so
 * a prefix tells no two hubs apart. */
gboolean
kux::receiver::hub_names_match (const gchar *a, const gchar *b)
{
  return a != nullptr && b != nullptr && strcmp (a, b) == 0;
}

/* NULL-safe: a device or a record without a hub name matches nothing. */
KuxSharedDevice *
kux::receiver::find_shared_device (KuxReceiverPrivate *priv, const gchar *usb_hub_name, guint8 usb_port)
{
  if (usb_hub_name == nullptr)
    return nullptr;

  for (GList *l = priv->shared_devices; l != nullptr; l = l->next)
    {
      KuxSharedDevice *shared_device = KUX_SHARED_DEVICE (l->data);
      const gchar *hub_name = kux_shared_device_get_usb_hub_name (shared_device);

      if (kux_shared_device_get_usb_port (shared_device) == usb_port && hub_names_match (hub_name, usb_hub_name))
        return shared_device;
    }
  return nullptr;
}

bool
kux::receiver::device_is_announced (KuxReceiverPrivate *priv, KuxSharedDevice *shared_device)
{
  return priv->announced != nullptr && g_hash_table_contains (priv->announced, shared_device);
}

void
kux::receiver::notify_sharing_changed (KuxReceiver *self)
{
  g_signal_emit (self, signals[SIGNAL_SHARING_CHANGED], 0);
}

/* Public */

const gchar *
kux_receiver_get_session_id (KuxReceiver *receiver)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), nullptr);

  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (receiver));
  return priv->session_id;
}

void
kux_receiver_add_shared_device (KuxReceiver *receiver, KuxSharedDevice *shared_device)
{
  g_return_if_fail (KUX_IS_RECEIVER (receiver));
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (receiver));
  const gchar *hub_name = kux_shared_device_get_usb_hub_name (shared_device);

  /* A disposed receiver starts nothing: its completions could outlive it. */
  if (priv->cancellable == nullptr)
    return;
  const guint8 port = kux_shared_device_get_usb_port (shared_device);

  KUX_LOG_INFO ("Adding shared device to receiver: %s (%s, %d)", priv->session_id, hub_name, port);

  /* A claim's port takes only the claim's own devices. */
  const kux::receiver::Claim *claim = kux::receiver::find_claim (priv, hub_name, port);
  if (find_shared_device (priv, hub_name, port) != nullptr || (claim != nullptr && claim->device != shared_device))
    {
      KUX_LOG_WARNING ("The device is already added");
      return;
    }

  priv->shared_devices = g_list_prepend (priv->shared_devices, g_object_ref (shared_device));
  kux_shared_device_setup_async (shared_device, priv->cancellable, on_shared_device_setup_ready, receiver);
  kux::receiver::notify_sharing_changed (receiver);
}

void
kux_receiver_remove_shared_device (KuxReceiver *receiver, KuxSharedDevice *shared_device)
{
  g_return_if_fail (KUX_IS_RECEIVER (receiver));
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (receiver));

  if (kux_shared_device_is_closing (shared_device) || priv->cancellable == nullptr)
    return;

  KUX_LOG_INFO ("Removing shared device from receiver: %s (%s, %d)", priv->session_id,
                kux_shared_device_get_usb_hub_name (shared_device), kux_shared_device_get_usb_port (shared_device));

  /* Only a device whose UDR_DEVICE_ADDED was queued is announced gone: one
   * still being set up (or whose setup has finished but not yet been seen
   * here) is closed without a word, and its setup's completion then finds
   * it closing and announces nothing. */
  const gint device_id = kux_shared_device_get_id (shared_device);
  const bool announced = device_is_announced (priv, shared_device);
  if (announced)
    {
      /* Taken before the close marks the device, so it shows the state until
       * now.  Its data still queued is dropped and the removal goes next;
       * nothing of the device is queued after it. */
      gchar *status_text = kux_shared_device_to_string (shared_device);
      queue_packet (receiver, kux_udr_packet_new_device_removed (device_id, status_text), shared_device);
      g_free (status_text);
    }

  kux_shared_device_close_async (shared_device, priv->cancellable, on_close_shared_device, receiver);
  /* The device is closing: its mark keeps its packets out now, and a pump
   * held by the queue bound ends. */
  if (priv->outbox != nullptr)
    {
      if (announced)
        forget_removal (priv->outbox, device_id);
      wake_pumps (priv->outbox);
    }
  kux::receiver::notify_sharing_changed (receiver);
}

KuxSharedDevice *
kux_receiver_get_shared_device (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), nullptr);
  g_return_val_if_fail (usb_hub_name != NULL, nullptr);

  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (receiver));
  return find_shared_device (priv, usb_hub_name, usb_port);
}

KuxSharedDevice *
kux_receiver_get_shared_device_from_device_info (KuxReceiver *receiver, KuxDeviceInfo *device_info)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), nullptr);
  g_return_val_if_fail (device_info != NULL, nullptr);

  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (receiver));
  return find_shared_device (priv, device_info->param, device_info->port);
}

GList *
kux_receiver_get_shared_devices (KuxReceiver *receiver)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), nullptr);
  return kux_receiver_get_private (receiver)->shared_devices;
}

void
kux_receiver_set_resume_window (KuxReceiver *receiver, guint resume_ms)
{
  g_return_if_fail (KUX_IS_RECEIVER (receiver));
  kux_receiver_get_private (receiver)->resume_ms = resume_ms;
}

guint
kux_receiver_get_resume_window (KuxReceiver *receiver)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), 0);
  return kux_receiver_get_private (receiver)->resume_ms;
}

gboolean
kux_receiver_is_resuming (KuxReceiver *receiver)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);
  return kux_receiver_get_private (receiver)->resuming;
}

void
kux_receiver_resume (KuxReceiver *receiver, GIOStream *connection)
{
  g_return_if_fail (KUX_IS_RECEIVER (receiver));
  g_return_if_fail (G_IS_IO_STREAM (connection));

  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  if (!priv->resuming || priv->cancellable == nullptr)
    return;
  g_source_remove (priv->resume_timeout_id);
  priv->resume_timeout_id = 0;
  priv->resuming = FALSE;
  g_set_object (&priv->connection, connection);

  /* Oldest first, each as a new arrival: waiting for a connect request.
   * A device still being set up is announced by its setup. */
  std::vector<GBytes *> announcements;
  for (GList *l = g_list_last (priv->shared_devices); l != nullptr; l = l->prev)
    {
      auto *shared_device = KUX_SHARED_DEVICE (l->data);
      if (kux_shared_device_is_closing (shared_device) || !device_is_announced (priv, shared_device))
        continue;
      kux_shared_device_set_state (shared_device, KUX_SHARED_DEVICE_STATE_WAITING);
      gchar *status_text = kux_shared_device_to_string (shared_device);
      announcements.push_back (kux_udr_packet_new_device_added (kux_shared_device_get_id (shared_device), status_text));
      g_free (status_text);
    }
  KUX_LOG_INFO ("The receiver is connected again: %s (%" G_GSIZE_FORMAT " devices announced again)", priv->session_id,
                announcements.size ());
  if (priv->outbox != nullptr)
    outbox_reattach (priv->outbox, g_io_stream_get_output_stream (connection), std::move (announcements));
  else
    for (GBytes *packet : announcements)
      queue_packet (receiver, packet);
  if (priv->outbox != nullptr)
    kux::receiver::start_stall_watch (receiver);
  kux::receiver::notify_sharing_changed (receiver);
  /* A batch of the old connection's data still with a driver goes on to
   * the reading when it is done. */
  if (priv->batch_device == nullptr)
    read_receiver_packet (receiver);
}

void
kux_receiver_end_resuming (KuxReceiver *receiver)
{
  g_return_if_fail (KUX_IS_RECEIVER (receiver));
  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  if (!priv->resuming)
    return;
  g_source_remove (priv->resume_timeout_id);
  priv->resume_timeout_id = 0;
  priv->resuming = FALSE;
  emit_disconnected (receiver);
}

gboolean
kux_receiver_has_sharings (KuxReceiver *receiver)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);
  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  if (priv->claims != nullptr || priv->rules != nullptr)
    return TRUE;
  /* A device that is closing is no longer kept. */
  for (GList *l = priv->shared_devices; l != nullptr; l = l->next)
    if (!kux_shared_device_is_closing (KUX_SHARED_DEVICE (l->data)))
      return TRUE;
  return FALSE;
}

void
kux_receiver_set_stall_timeout (guint milliseconds)
{
  stall_timeout_ms.store (milliseconds);
}

void
kux_receiver_queue_packet (KuxReceiver *receiver, GBytes *packet)
{
  g_return_if_fail (KUX_IS_RECEIVER (receiver));
  g_return_if_fail (packet != NULL);

  queue_packet (receiver, packet);
}

guint64
kux_receiver_get_queued_bytes (KuxReceiver *receiver)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), 0);

  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (receiver));
  return priv->outbox != nullptr ? outbox_get_queued (priv->outbox) : 0;
}

static void
kux_receiver_class_init (KuxReceiverClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->set_property = kux_receiver_set_property;
  object_class->get_property = kux_receiver_get_property;
  object_class->dispose = kux_receiver_dispose;
  object_class->finalize = kux_receiver_finalize;
  object_class->constructed = kux_receiver_constructed;

  properties[PROP_CONNECTION] = g_param_spec_object (
      "connection", "Connection", "Connection", G_TYPE_IO_STREAM,
      static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  properties[PROP_SESSION_ID] = g_param_spec_string (
      "session-id", "Session id", "Session id", nullptr,
      static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  /* The remote end's certificate pin when "connection" is TLS. */
  properties[PROP_TLS_SHA256] = g_param_spec_string (
      "tls-sha256", "TLS pin", "SHA-256 of the remote end's certificate (TLS only)", nullptr,
      static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (object_class, N_PROPS, properties);

  signals[SIGNAL_DISCONNECTED] = g_signal_new ("disconnected", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                               G_STRUCT_OFFSET (KuxReceiverClass, disconnected), nullptr, nullptr,
                                               nullptr, G_TYPE_NONE, 0);
  /* Something that a USB tree report or "get-sharings" shows of this
   * receiver's sharings may have changed: a device attached, announced,
   * connected, removed or closed, a claim made or ended. */
  /* The connection ended and the receiver waits for a new one
   * (kux_receiver_set_resume_window()). */
  signals[SIGNAL_CONNECTION_LOST] = g_signal_new ("connection-lost", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0,
                                                  nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_SHARING_CHANGED] = g_signal_new ("sharing-changed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0,
                                                  nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}
