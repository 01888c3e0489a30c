/* KuxReceiver: one connection to the remote end of a session.
 *
 * Owns the connected stream, the write queue of built packets and the shared
 * devices attached to the session.  Everything here runs on the main loop
 * thread; device tasks run on workers and report back through the
 * completions below.  Every read, write and device task carries the
 * receiver's cancellable (except the closes that dispose starts), and a
 * completion that reports G_IO_ERROR_CANCELLED touches nothing of the
 * receiver, which may be finalized by then.
 *
 * Read side: header, payload, handling; reading stays paused while a packet
 * is handled, including the whole driver write of a data packet.
 * Write side: one write in flight, packets in the order they were built; a
 * failed write stops the writer for good.
 * Driver read pumps: one outstanding driver read per announced device; while
 * more than 8 MiB wait to be written, the pumps start no new read until the
 * queue has drained below 4 MiB.
 */
#include "receiver/kux-receiver.h"
#include "receiver/kux-receiver-private.h"
#include "receiver/kux-receiver-internal.h"

#include "receiver/kux-udr-packet.h"
#include "service/zeq-gcommon.h"

#include <cstring>

using namespace kux::receiver;

namespace {

/* Hub names are compared on at most this many characters: a setup class
 * GUID in braces. */
constexpr gsize HUB_NAME_COMPARE_LENGTH = 38;

}  // namespace

enum {
  SIGNAL_DISCONNECTED,
  N_SIGNALS
};

static guint signals[N_SIGNALS];

G_DEFINE_TYPE_WITH_PRIVATE (KuxReceiver, kux_receiver, G_TYPE_OBJECT)

KuxReceiverPrivate *
kux_receiver_get_private (KuxReceiver *self)
{
  return static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));
}

enum {
  PROP_0,
  PROP_CONNECTION,
  PROP_SESSION_ID,
  N_PROPS
};

static GParamSpec *properties[N_PROPS];

static void read_receiver_packet (KuxReceiver *receiver);
static void handle_receiver_request (KuxReceiver *receiver);
static void close_shared_device_on_delete (KuxReceiver *receiver, KuxSharedDevice *shared_device);

static void
kux_receiver_init (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  priv->cancellable = g_cancellable_new ();
  priv->write_queue = g_queue_new ();
}

static void
kux_receiver_dispose (GObject *object)
{
  KuxReceiver *self = KUX_RECEIVER (object);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  KUX_LOG_DEBUG ("Disposing receiver");

  if (priv->cancellable != nullptr)
    {
      g_cancellable_cancel (priv->cancellable);
      g_clear_object (&priv->cancellable);
    }

  /* A packet whose write is in flight belongs to that write. */
  if (priv->write_queue != nullptr)
    {
      g_queue_free_full (priv->write_queue, reinterpret_cast<GDestroyNotify> (g_bytes_unref));
      priv->write_queue = nullptr;
    }
  priv->queued_bytes = 0;

  g_list_free_full (priv->held_pumps, g_object_unref);
  priv->held_pumps = nullptr;

  /* Each list reference passes to its close. */
  for (GList *l = priv->shared_devices; l != nullptr; l = l->next)
    close_shared_device_on_delete (self, KUX_SHARED_DEVICE (l->data));
  g_list_free (priv->shared_devices);
  priv->shared_devices = nullptr;

  /* Never closed here: the stream closes with its last reference. */
  g_clear_object (&priv->connection);

  G_OBJECT_CLASS (kux_receiver_parent_class)->dispose (object);
}

static void
kux_receiver_finalize (GObject *object)
{
  KuxReceiver *self = KUX_RECEIVER (object);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  g_clear_pointer (&priv->payload, g_free);
  g_free (priv->session_id);

  G_OBJECT_CLASS (kux_receiver_parent_class)->finalize (object);
}

static void
kux_receiver_constructed (GObject *object)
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
kux_receiver_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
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
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static void
kux_receiver_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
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

static void
on_read_receiver_packet_data_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  GError *error = nullptr;
  gsize bytes_read = 0;

  if (!g_input_stream_read_all_finish (G_INPUT_STREAM (source), result, &bytes_read, &error))
    {
      const gboolean cancelled = g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      KUX_LOG_WARNING ("There was a problem reading the receiver packet data: %s", error->message);
      g_error_free (error);
      if (!cancelled)
        emit_disconnected (KUX_RECEIVER (user_data));
      return;
    }

  KuxReceiver *self = KUX_RECEIVER (user_data);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  if (bytes_read < priv->payload_length)
    {
      emit_disconnected (self);
      return;
    }

  handle_receiver_request (self);
}

static void
on_read_receiver_packet_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  GError *error = nullptr;
  gsize bytes_read = 0;

  if (!g_input_stream_read_all_finish (G_INPUT_STREAM (source), result, &bytes_read, &error))
    {
      if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        {
          KUX_LOG_WARNING ("There was a problem reading the receiver packet: %s", error->message);
          emit_disconnected (KUX_RECEIVER (user_data));
        }
      g_error_free (error);
      return;
    }

  KuxReceiver *self = KUX_RECEIVER (user_data);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  if (bytes_read < KUX_UDR_HEADER_SIZE)
    {
      emit_disconnected (self);
      return;
    }

  const KuxUdrHeader header =
      kux_udr_header_parse (std::span<const std::byte, KUX_UDR_HEADER_SIZE> (
          reinterpret_cast<const std::byte *> (priv->header), KUX_UDR_HEADER_SIZE));

  /* Outside input: an announced size is honoured only up to the bound, and
   * nothing is allocated for a larger one. */
  if (header.length > KUX_UDR_MAX_PAYLOAD_LENGTH)
    {
      KUX_LOG_WARNING ("The receiver packet is too large: %u bytes", header.length);
      emit_disconnected (self);
      return;
    }

  priv->payload_length = header.length;
  if (header.length == 0)
    {
      handle_receiver_request (self);
      return;
    }

  priv->payload = static_cast<guint8 *> (g_malloc (header.length));
  g_input_stream_read_all_async (G_INPUT_STREAM (source), priv->payload, header.length, G_PRIORITY_DEFAULT,
                                 priv->cancellable, on_read_receiver_packet_data_ready, self);
}

static void
read_receiver_packet (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  g_input_stream_read_all_async (g_io_stream_get_input_stream (priv->connection), priv->header,
                                 KUX_UDR_HEADER_SIZE, G_PRIORITY_DEFAULT, priv->cancellable,
                                 on_read_receiver_packet_ready, self);
}

/* Request handling */

static std::span<const std::byte>
payload_span (KuxReceiverPrivate *priv)
{
  return { reinterpret_cast<const std::byte *> (priv->payload), priv->payload != nullptr ? priv->payload_length : 0 };
}

/* Ends the handling of the current payload and reads the next header. */
static void
finish_request (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  g_clear_pointer (&priv->payload, g_free);
  priv->payload_length = 0;
  read_receiver_packet (self);
}

static KuxSharedDevice *
find_shared_device_by_id (KuxReceiverPrivate *priv, gint device_id)
{
  for (GList *l = priv->shared_devices; l != nullptr; l = l->next)
    if (kux_shared_device_get_id (KUX_SHARED_DEVICE (l->data)) == device_id)
      return KUX_SHARED_DEVICE (l->data);
  return nullptr;
}

static void
on_send_data_to_driver_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  KuxSharedDevice *shared_device = KUX_SHARED_DEVICE (source);
  GError *error = nullptr;

  if (!kux_shared_device_send_data_to_driver_finish (shared_device, result, &error))
    {
      KUX_LOG_WARNING ("There was a problem sending the data to the driver: %s", error->message);
      if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        {
          g_error_free (error);
          return;
        }
      kux_receiver_remove_shared_device (KUX_RECEIVER (user_data), shared_device);
      g_error_free (error);
    }

  finish_request (KUX_RECEIVER (user_data));
}

static void
send_packet_to_driver (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));
  const auto payload = payload_span (priv);
  KuxSharedDevice *shared_device = find_shared_device_by_id (priv, kux_udr_read_i32 (payload, KUX_UDR_DEVICE_ID_OFFSET));

  if (shared_device == nullptr)
    {
      KUX_LOG_WARNING ("There is no shared device for the packet");
      finish_request (self);
      return;
    }

  /* The payload stays until the driver has taken the data: reading waits. */
  const auto data = kux_udr_payload_get_data (payload);
  kux_shared_device_send_data_to_driver_async (shared_device, data.data (), static_cast<guint32> (data.size ()),
                                               priv->cancellable, on_send_data_to_driver_ready, self);
}

static void
connect_request (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));
  const auto payload = payload_span (priv);
  const gint device_id = kux_udr_read_i32 (payload, KUX_UDR_DEVICE_ID_OFFSET);
  KuxSharedDevice *shared_device = find_shared_device_by_id (priv, device_id);

  if (shared_device == nullptr)
    {
      KUX_LOG_WARNING ("There is no shared device for the packet");
      finish_request (self);
      return;
    }

  GBytes *answer;
  if (kux_shared_device_get_state (shared_device) == KUX_SHARED_DEVICE_STATE_WAITING)
    {
      kux_shared_device_set_state (shared_device, KUX_SHARED_DEVICE_STATE_CONNECTED);
      kux_shared_device_set_remote_name (shared_device, kux_udr_payload_get_remote_name (payload));
      KUX_LOG_INFO ("Replying UDR_CONNECT_ESTABLISHED_ANSWER");
      answer = kux_udr_packet_new_connect_established_answer (device_id, priv->session_id);
    }
  else
    {
      KUX_LOG_INFO ("Replying UDR_CONNECT_ERROR_ANSWER");
      answer = kux_udr_packet_new_connect_error_answer (device_id);
    }

  queue_packet (self, answer);
  finish_request (self);
}

static void
handle_receiver_request (KuxReceiver *self)
{
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));
  const auto payload = payload_span (priv);

  /* Outside input: nothing is read past what arrived. */
  if (!kux_udr_payload_is_well_formed (payload))
    {
      KUX_LOG_WARNING ("Dropping a malformed receiver packet");
      finish_request (self);
      return;
    }

  switch (kux_udr_read_u32 (payload, KUX_UDR_TYPE_OFFSET))
    {
    case UDR_DATA_PACKET:
      KUX_LOG_INFO ("UDR_DATA_PACKET");
      send_packet_to_driver (self);
      break;
    case UDR_CONNECT_REQUEST:
      KUX_LOG_INFO ("UDR_CONNECT_REQUEST");
      connect_request (self);
      break;
    case UDR_DISCONNECT_REQUEST:
      /* Names no device and gets no answer; reading goes on so that a later
       * close by the remote end is noticed. */
      KUX_LOG_INFO ("UDR_DISCONNECT_REQUEST");
      finish_request (self);
      break;
    default:
      finish_request (self);
      break;
    }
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
      g_object_unref (shared_device);
    }
}

static void
on_get_data_from_driver_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  KuxSharedDevice *shared_device = KUX_SHARED_DEVICE (source);
  GError *error = nullptr;
  gsize length = 0;
  guint8 *buffer = kux_shared_device_get_data_from_driver_finish (shared_device, result, &length, &error);

  if (buffer == nullptr)
    {
      if (error == nullptr)
        error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "The driver returned no data");
      if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        {
          KUX_LOG_WARNING ("There was a problem getting the shared device driver data: %s", error->message);
          kux_receiver_remove_shared_device (KUX_RECEIVER (user_data), shared_device);
        }
      g_error_free (error);
      return;
    }

  KuxReceiver *self = KUX_RECEIVER (user_data);
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  GBytes *packet = kux_udr_packet_new_data (kux_shared_device_get_id (shared_device),
                                            { reinterpret_cast<const std::byte *> (buffer), length });
  g_free (buffer);
  const gboolean appended = append_packet (self, packet);

  /* The next read does not wait for the write, only for the queue bound.
   * It is handed to its worker before the writer's system call, so the
   * driver read and the socket write overlap instead of taking turns. */
  if (priv->pumps_held)
    priv->held_pumps = g_list_prepend (priv->held_pumps, g_object_ref (shared_device));
  else
    start_driver_read (self, shared_device);

  if (appended)
    write_to_receiver (self, TRUE);
}

void
kux::receiver::start_driver_read (KuxReceiver *self, KuxSharedDevice *shared_device)
{
  KuxReceiverPrivate *priv = static_cast<KuxReceiverPrivate *> (kux_receiver_get_instance_private (self));

  kux_shared_device_get_data_from_driver_async (shared_device, priv->cancellable, on_get_data_from_driver_ready,
                                                self);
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
      kux_shared_device_close_async (shared_device, priv->cancellable, on_close_shared_device, self);
      return;
    }

  KuxReceiver *self = KUX_RECEIVER (user_data);
  gchar *status_text = kux_shared_device_to_string (shared_device);
  queue_packet (self, kux_udr_packet_new_device_added (kux_shared_device_get_id (shared_device), status_text));
  g_free (status_text);

  start_driver_read (self, shared_device);
}

/* NULL-safe: a device or a record without a hub name matches nothing. */
static KuxSharedDevice *
find_shared_device (KuxReceiverPrivate *priv, const gchar *usb_hub_name, guint8 usb_port)
{
  if (usb_hub_name == nullptr)
    return nullptr;

  for (GList *l = priv->shared_devices; l != nullptr; l = l->next)
    {
      KuxSharedDevice *shared_device = KUX_SHARED_DEVICE (l->data);
      const gchar *hub_name = kux_shared_device_get_usb_hub_name (shared_device);

      if (kux_shared_device_get_usb_port (shared_device) == usb_port && hub_name != nullptr &&
          strncmp (hub_name, usb_hub_name, HUB_NAME_COMPARE_LENGTH) == 0)
        return shared_device;
    }
  return nullptr;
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

  if (find_shared_device (priv, hub_name, port) != nullptr)
    {
      KUX_LOG_WARNING ("The device is already added");
      return;
    }

  priv->shared_devices = g_list_prepend (priv->shared_devices, g_object_ref (shared_device));
  kux_shared_device_setup_async (shared_device, priv->cancellable, on_shared_device_setup_ready, receiver);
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

  /* Taken before the close marks the device, so it shows the state until now. */
  gchar *status_text = kux_shared_device_to_string (shared_device);
  queue_packet (receiver, kux_udr_packet_new_device_removed (kux_shared_device_get_id (shared_device), status_text));
  g_free (status_text);

  kux_shared_device_close_async (shared_device, priv->cancellable, on_close_shared_device, receiver);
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
  return priv->queued_bytes;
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

  properties[PROP_CONNECTION] =
      g_param_spec_object ("connection", "Connection", "Connection", G_TYPE_IO_STREAM,
                           static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  properties[PROP_SESSION_ID] =
      g_param_spec_string ("session-id", "Session id", "Session id", nullptr,
                           static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (object_class, N_PROPS, properties);

  signals[SIGNAL_DISCONNECTED] =
      g_signal_new ("disconnected", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                    G_STRUCT_OFFSET (KuxReceiverClass, disconnected), nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}
