/* KuxControlConnection: one control client.
 *
 * At any moment the connection either has one command read pending, is
 * handling one command (which may wait for a connect), or has one reply write
 * pending; the next command is read only once the previous reply is written.
 * Everything here runs on the main loop thread.  Every operation carries the
 * connection's cancellable, and a completion that reports cancellation
 * touches nothing of the (possibly finalized) connection.
 */
#include "control/kux-control-connection.h"
#include "control/kux-control-connection-private.h"

#include <cstring>

#include "control/zeqpvq.h"
#include "enumeration/kux-device-info.h"
#include "identity/kux-identity.h"
#include "platform/kux-hub-driver.h"
#include "policy/kux-sharing-policy.h"
#include "receiver/kux-receiver.h"
#include "receiver/kux-remote-connect.h"
#include "service/kux-application.h"
#include "service/zeq-gcommon.h"
#include "shareddevice/kux-shared-device.h"

using namespace kux::control;

namespace {

constexpr guint16 kDefaultReceiverPort = 7000;
constexpr const char *kLocalReceiverHost = "127.0.0.1";
/* The longest resume window "add-connection" takes; longer ones count as
 * this. */
constexpr guint32 kMaxResumeMs = 300000;

/* The status reply's codes. */
constexpr gint32 kStatusOk = 0;
// The code of every refusal and failure alike; what went wrong is told apart only by the text that
// follows it in the "(is)" reply.
constexpr gint32 kStatusFailed = 1;

/* The longest command name that is logged as it is. */
constexpr gsize kMaxLoggedNameLength = 64;

}  // namespace

enum {
  SIGNAL_DISCONNECTED,
  N_SIGNALS,
};

// Filled in class_init and read by emit_disconnected().
static guint signals[N_SIGNALS];

// Generates kux_control_connection_get_instance_private() and the parent class pointer, both
// static to this file. The lifecycle functions below chain up through that pointer.
G_DEFINE_TYPE_WITH_PRIVATE (KuxControlConnection, kux_control_connection, G_TYPE_OBJECT)

KuxControlConnectionPrivate *
kux_control_connection_get_private (KuxControlConnection *self)
{
  // The generated accessor cannot be called from other files, so this wrapper is how the report,
  // policy and peer check code reaches the same private data.
  return static_cast<KuxControlConnectionPrivate *> (kux_control_connection_get_instance_private (self));
}

// GObject property ids start at 1, so PROP_0 only fills the unused slot 0 of the array below.
enum {
  PROP_0,
  PROP_CONNECTION,
  N_PROPS,
};

static GParamSpec *properties[N_PROPS];

/* One pending reply write.  Not a counted reference: a cancelled write frees
 * this record without looking at the connection. */
struct ReplyData {
  // Borrowed, and valid only while the write has not been cancelled: dispose cancels before the
  // connection's memory can go.
  KuxControlConnection *control_connection;
  // A reference of its own, which keeps the reply alive for the whole asynchronous write and is
  // dropped in the completion, whatever the outcome.
  GVariant *reply;
};

/* One pending "add-connection" connect. */
struct ConnectionData {
  KuxControlConnection *control_connection;
  gint32 pid;
  char *session_id;
  char *direct_connection;
  guint32 resume_ms;
  char *tls_sha256; /* the remote end's pin, or NULL for plain TCP */
};

static void on_snapshot (KuxControlConnection *self) noexcept;

/* GObject */

static void
kux_control_connection_init (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  // Created here and not in constructed, so that it exists before the first read is started with
  // it.
  priv->cancellable = g_cancellable_new ();
}

static void
kux_control_connection_constructed (GObject *object) noexcept
{
  auto *self = KUX_CONTROL_CONNECTION (object);
  auto *priv = kux_control_connection_get_private (self);
  GApplication *application = g_application_get_default ();
  if (KUX_IS_APPLICATION (application))
    {
      priv->application = application;
      priv->snapshot_handler = g_signal_connect_swapped (application, "devices-changed", G_CALLBACK (on_snapshot),
                                                         self);
    }
  check_control_peer (self);
  receive_command (self);
  G_OBJECT_CLASS (kux_control_connection_parent_class)->constructed (object);
}

static void
kux_control_connection_dispose (GObject *object) noexcept
{
  auto *self = KUX_CONTROL_CONNECTION (object);
  auto *priv = kux_control_connection_get_private (self);

  if (priv->cancellable != nullptr)
    {
      g_cancellable_cancel (priv->cancellable);
      g_clear_object (&priv->cancellable);
    }
  stop_receiving (self);
  end_watch (self);
  stop_peer_checks (self);
  stop_reconnecting (self, nullptr);
  if (priv->snapshot_handler != 0)
    {
      g_signal_handler_disconnect (priv->application, priv->snapshot_handler);
      priv->snapshot_handler = 0;
    }
  g_list_free_full (g_steal_pointer (&priv->receivers), g_object_unref);
  g_clear_pointer (&priv->refused_claims, g_hash_table_unref);
  g_clear_pointer (&priv->ended_ports, g_hash_table_unref);
  g_clear_object (&priv->connection);

  G_OBJECT_CLASS (kux_control_connection_parent_class)->dispose (object);
}

static void
kux_control_connection_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) noexcept
{
  auto *priv = kux_control_connection_get_private (KUX_CONTROL_CONNECTION (object));
  switch (prop_id)
    {
    case PROP_CONNECTION:
      g_value_set_object (value, priv->connection);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    }
}

static void
kux_control_connection_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) noexcept
{
  auto *priv = kux_control_connection_get_private (KUX_CONTROL_CONNECTION (object));
  switch (prop_id)
    {
    case PROP_CONNECTION:
      // Takes a reference, which dispose drops. As the property is construct-only, the socket does
      // not change during the object's life.
      g_set_object (&priv->connection, G_SOCKET_CONNECTION (g_value_get_object (value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    }
}

// Ends the command loop: the read and write completions call this on a failed stream and return at
// once, without starting another read or write.
void
kux::control::emit_disconnected (KuxControlConnection *self)
{
  /* The owner drops its reference from the handler; keep the object alive
   * until the emission has unwound, and touch nothing after it. */
  g_object_ref (self);
  g_signal_emit (self, signals[SIGNAL_DISCONNECTED], 0);
  g_object_unref (self);
}

GVariant *
kux::control::status_reply (gint32 code, const char *text)
{
  return g_variant_new ("(is)", code, text);
}

static void
connection_data_free (ConnectionData *data)
{
  g_free (data->session_id);
  g_free (data->direct_connection);
  g_free (data->tls_sha256);
  delete data;
}

/* Dictionary readers: a missing key, or one holding another type, counts as
 * absent.  Texts are borrowed from the dictionary. */
const char *
kux::control::lookup_string (GVariant *dict, const char *key)
{
  const char *text = nullptr;
  if (dict == nullptr || !g_variant_lookup (dict, key, "&s", &text))
    return nullptr;
  return text;
}

static gboolean
lookup_boolean (GVariant *dict, const char *key)
{
  // Absent reads as FALSE, so an "add" without "keep" is a plain sharing and not a claim.
  gboolean value = FALSE;
  if (dict == nullptr || !g_variant_lookup (dict, key, "b", &value))
    return FALSE;
  return value;
}

static gint32
lookup_int (GVariant *dict, const char *key)
{
  // Absent and 0 look the same to the caller: a command without "usbport" is handled as port 0.
  gint32 value = 0;
  if (dict == nullptr || !g_variant_lookup (dict, key, "i", &value))
    return 0;
  return value;
}

/* The longest texts a client may send, refused before anything logs or
 * keeps them: a session id, a server address (a DNS name is at most 253
 * characters; with brackets and a port, 263) and a hub name (the filter
 * driver takes at most 199 characters), and a rule's match (a serial
 * number is at most 126 UTF-16 units, 378 bytes as UTF-8). */
struct TextBound {
  const char *key;
  gsize limit;
  const char *what;
  const char *reply;
};

static const TextBound text_bounds[] = {
  { "session-id", 256, "session id", "The session id is too long" },
  { "direct-connection", 263, "server address", "The server address is too long" },
  { "usbhub", 256, "hub name", "The hub name is too long" },
  { "match", 400, "rule match", "Invalid match" },
};

/* The refusal of a command dictionary that holds a text over its bound, or
 * NULL. */
static GVariant *
refuse_long_texts (GVariant *dict)
{
  for (const TextBound &bound : text_bounds)
    {
      const char *text = lookup_string (dict, bound.key);
      if (text != nullptr && strnlen (text, bound.limit + 1) > bound.limit)
        {
          KUX_LOG_WARNING ("Refused a %s of more than %" G_GSIZE_FORMAT " characters", bound.what, bound.limit);
          return status_reply (kStatusFailed, bound.reply);
        }
    }
  return nullptr;
}

/* Receivers and shared devices */

KuxReceiver *
kux::control::find_receiver_by_session_id (KuxControlConnection *self, const char *session_id)
{
  auto *priv = kux_control_connection_get_private (self);
  for (GList *l = priv->receivers; l != nullptr; l = l->next)
    {
      auto *receiver = KUX_RECEIVER (l->data);
      if (g_strcmp0 (kux_receiver_get_session_id (receiver), session_id) == 0)
        return receiver;
    }
  return nullptr;
}

KuxSharedDevice *
kux::control::find_shared_device_for_device_info (KuxControlConnection *self, KuxDeviceInfo *device_info)
{
  // Looks at this connection's receivers only, newest first, and returns the first hit. The device
  // stays owned by its receiver.
  auto *priv = kux_control_connection_get_private (self);
  for (GList *l = priv->receivers; l != nullptr; l = l->next)
    {
      KuxSharedDevice *device = kux_receiver_get_shared_device_from_device_info (KUX_RECEIVER (l->data), device_info);
      if (device != nullptr)
        return device;
    }
  return nullptr;
}

void
kux_control_connection_enforce_policy (KuxControlConnection *connection, KuxSharingPolicy *policy, GList *devices)
{
  // The entry point for code outside the connection; the work is done in
  // enforce_policy_on_devices(), and these checks keep a wrong object from getting that far.
  g_return_if_fail (KUX_IS_CONTROL_CONNECTION (connection));
  g_return_if_fail (KUX_IS_SHARING_POLICY (policy));
  enforce_policy_on_devices (connection, policy, devices);
}

/* "add-connection" */

static void
on_receiver_disconnected (KuxReceiver *receiver, gpointer user_data) noexcept
{
  auto *self = KUX_CONTROL_CONNECTION (user_data);
  auto *priv = kux_control_connection_get_private (self);

  KUX_LOG_INFO ("Receiver disconnected for session id: %s", kux_receiver_get_session_id (receiver));
  stop_reconnecting (self, receiver);
  GList *link = g_list_find (priv->receivers, receiver);
  if (link == nullptr)
    return;
  priv->receivers = g_list_delete_link (priv->receivers, link);
  g_object_unref (receiver);
  on_report_may_have_changed (self);
}

/* The receiver of the session on this connection whose connection has
 * ended and that waits for a new one, or NULL. */
static KuxReceiver *
find_resuming_receiver (KuxControlConnection *self, const char *session_id)
{
  auto *priv = kux_control_connection_get_private (self);
  for (GList *l = priv->receivers; l != nullptr; l = l->next)
    if (kux_receiver_is_resuming (KUX_RECEIVER (l->data))
        && g_strcmp0 (kux_receiver_get_session_id (KUX_RECEIVER (l->data)), session_id) == 0)
      return KUX_RECEIVER (l->data);
  return nullptr;
}

static void
attach_receiver (KuxControlConnection *self, GIOStream *connection, const ConnectionData *data)
{
  check_receiver_peer (self, connection);
  /* Within a resume window, the session's devices go on on the new
   * connection. */
  if (KuxReceiver *resuming = find_resuming_receiver (self, data->session_id))
    {
      kux_receiver_set_resume_window (resuming, data->resume_ms);
      remember_direct_connection (resuming, data->direct_connection, data->tls_sha256);
      stop_reconnecting (self, resuming);
      kux_receiver_resume (resuming, G_IO_STREAM (connection));
      return;
    }
  auto *priv = kux_control_connection_get_private (self);
  auto *receiver = KUX_RECEIVER (g_object_new (KUX_TYPE_RECEIVER, "connection", connection, "session-id",
                                               data->session_id, "tls-sha256", data->tls_sha256, nullptr));
  kux_receiver_set_resume_window (receiver, data->resume_ms);
  remember_direct_connection (receiver, data->direct_connection, data->tls_sha256);
  priv->receivers = g_list_prepend (priv->receivers, receiver);
  g_signal_connect (receiver, "disconnected", G_CALLBACK (on_receiver_disconnected), self);
  g_signal_connect_swapped (receiver, "sharing-changed", G_CALLBACK (on_report_may_have_changed), self);
  g_signal_connect (receiver, "connection-lost", G_CALLBACK (on_receiver_connection_lost), self);
}

/* Ends an "add-connection" whose connect has finished: a receiver on
 * @connection and "OK", or @failure when the connect failed. */
static void
end_add_connection (ConnectionData *data, GIOStream *connection, const char *failure)
{
  KuxControlConnection *self = data->control_connection;
  GVariant *reply;
  if (connection == nullptr)
    reply = status_reply (kStatusFailed, failure);
  else
    {
      reply = status_reply (kStatusOk, "OK");
      attach_receiver (self, connection, data);
    }
  connection_data_free (data);
  write_reply_to_control_connection (self, reply);
}

/* FALSE when the connect that gave @connection (NULL) and @error was
 * cancelled: the control connection is gone, and @data has been freed. */
static gboolean
connect_went_on (ConnectionData *data, gpointer connection, const GError *error)
{
  if (connection == nullptr && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    {
      connection_data_free (data);
      return FALSE;
    }
  return TRUE;
}

static void
on_client_connect_ready (GObject *, GAsyncResult *result, gpointer user_data) noexcept
{
  auto *data = static_cast<ConnectionData *> (user_data);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GIOStream) connection = kux_remote_connect_finish (result, &error);
  if (!connect_went_on (data, connection, error))
    return;

  if (connection == nullptr)
    KUX_LOG_WARNING ("There was a problem connecting to server '%s': %s", data->direct_connection, error->message);
  else
    KUX_LOG_INFO ("Connected to server: %s", data->direct_connection);
  end_add_connection (data, connection, "Failed to connect to the server");
}

static void
on_pipe_client_connect_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  auto *data = static_cast<ConnectionData *> (user_data);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GSocketConnection)
      connection = g_socket_client_connect_to_host_finish (G_SOCKET_CLIENT (source), result, &error);
  if (!connect_went_on (data, connection, error))
    return;

  if (connection == nullptr)
    KUX_LOG_WARNING ("There was a problem connecting to the pipe '%d': %s", data->pid, error->message);
  else
    KUX_LOG_INFO ("Connected to the pipe for pid: %d, session: %s", data->pid, data->session_id);
  end_add_connection (data, G_IO_STREAM (connection), "Failed to connect to the pipe");
}

/* Whether the host of @host_and_port is a name a connect can look up.  A
 * non-ASCII name that has no ASCII form (it holds a space or a control
 * character) cannot be; GLib would find that out only after a warning of its
 * own.  A text that does not parse is left to the connect, which says so. */
static gboolean
host_has_ascii_form (const char *host_and_port)
{
  g_autoptr (GSocketConnectable) address = g_network_address_parse (host_and_port, kDefaultReceiverPort, nullptr);
  if (address == nullptr)
    return TRUE;
  // g_hostname_to_ascii() returns NULL for a name it cannot convert. A plain ASCII name passes.
  g_autofree gchar *ascii = g_hostname_to_ascii (g_network_address_get_hostname (G_NETWORK_ADDRESS (address)));
  return ascii != nullptr;
}

/* The "tls-sha256" of an "add-connection": *@pin NULL when the key is
 * absent; FALSE when it is there but no pin (of another type, not 64 hex
 * digits) or asked of a local endpoint, which has no network to protect.
 * A key that is there and does not hold a pin is never taken for its
 * absence: that would connect in the clear a session that asked for TLS. */
static gboolean
lookup_tls_pin (GVariant *value, const char *direct_connection, char **pin)
{
  *pin = nullptr;
  g_autoptr (GVariant) held = value != nullptr ? g_variant_lookup_value (value, "tls-sha256", nullptr) : nullptr;
  if (held == nullptr)
    return TRUE;
  if (direct_connection == nullptr)
    {
      KUX_LOG_WARNING ("Refusing a TLS pin for a local endpoint: TLS is for the network route");
      return FALSE;
    }
  if (g_variant_is_of_type (held, G_VARIANT_TYPE_STRING))
    *pin = kux_identity_parse_pin (g_variant_get_string (held, nullptr));
  if (*pin == nullptr)
    KUX_LOG_WARNING ("Refusing a TLS pin that is not %d hex digits", KUX_IDENTITY_PIN_LENGTH);
  return *pin != nullptr;
}

GTlsCertificate *
kux::control::identity_certificate (void)
{
  GApplication *application = g_application_get_default ();
  KuxIdentity *identity = KUX_IS_APPLICATION (application)
                              ? kux_application_get_identity (KUX_APPLICATION (application))
                              : nullptr;
  return identity != nullptr ? kux_identity_get_certificate (identity) : nullptr;
}

static void
add_zeq_connection (KuxControlConnection *self, GVariant *value)
{
  auto *priv = kux_control_connection_get_private (self);
  const char *session_id = lookup_string (value, "session-id");
  const char *direct_connection = lookup_string (value, "direct-connection");
  g_autofree char *tls_sha256 = nullptr;
  if (!lookup_tls_pin (value, direct_connection, &tls_sha256))
    {
      write_reply_to_control_connection (self, status_reply (kStatusFailed, "Invalid TLS pin"));
      return;
    }
  if (direct_connection != nullptr && !host_has_ascii_form (direct_connection))
    {
      KUX_LOG_WARNING ("There was a problem connecting to server '%s': %s", direct_connection, "not a valid host name");
      write_reply_to_control_connection (self, status_reply (kStatusFailed, "Failed to connect to the server"));
      return;
    }

  auto *data = new ConnectionData ();
  data->control_connection = self;
  data->pid = lookup_int (value, "pid");
  data->session_id = g_strdup (session_id);
  data->direct_connection = g_strdup (direct_connection);
  guint32 resume_ms = 0;
  if (value != nullptr && g_variant_lookup (value, "resume-ms", "u", &resume_ms))
    data->resume_ms = MIN (resume_ms, kMaxResumeMs);
  data->tls_sha256 = g_steal_pointer (&tls_sha256);

  if (direct_connection != nullptr)
    {
      KUX_LOG_INFO ("Connecting to server: %s, session: %s%s", direct_connection, session_id,
                    data->tls_sha256 != nullptr ? ", over TLS" : "");
      kux_remote_connect_async (direct_connection, kDefaultReceiverPort, data->tls_sha256, identity_certificate (),
                                priv->cancellable, on_client_connect_ready, data);
    }
  else
    {
      auto port = static_cast<guint16> (static_cast<guint32> (data->pid) & 0xFFFFu);
      g_autoptr (GSocketClient) client = g_socket_client_new ();
      g_socket_client_connect_to_host_async (client, kLocalReceiverHost, port, priv->cancellable,
                                             on_pipe_client_connect_ready, data);
    }
}

/* "add" and "delete" */

gboolean
kux::control::port_is_held (const char *usb_hub, guint8 port)
{
  GApplication *application = g_application_get_default ();
  if (!KUX_IS_APPLICATION (application))
    return FALSE;
  for (GList *c = kux_application_get_control_connections (KUX_APPLICATION (application)); c != nullptr; c = c->next)
    for (GList *r = kux_control_connection_get_receivers (KUX_CONTROL_CONNECTION (c->data)); r != nullptr; r = r->next)
      {
        auto *receiver = KUX_RECEIVER (r->data);
        if (kux_receiver_get_shared_device (receiver, usb_hub, port) != nullptr
            || kux_receiver_has_claim (receiver, usb_hub, port))
          return TRUE;
      }
  return FALSE;
}

/* Whether the current USB snapshot shows a device on the hub port. */
static gboolean
port_has_device_now (const char *usb_hub, guint8 port)
{
  GApplication *application = g_application_get_default ();
  if (!KUX_IS_APPLICATION (application))
    return FALSE;
  GList *devices = kux_application_get_devices (KUX_APPLICATION (application));
  const gboolean present = kux_receiver_snapshot_has_device (devices, usb_hub, port);
  // The list from kux_application_get_devices() belongs to the caller, so it is released here
  // after the lookup.
  kux_device_list_free (devices);
  return present;
}

/* The hub record named @usb_hub in @devices (the whole tree), or NULL. */
static KuxDeviceInfo *
find_hub_record (GList *devices, const char *usb_hub)
{
  for (GList *l = devices; l != nullptr; l = l->next)
    {
      auto *device = static_cast<KuxDeviceInfo *> (l->data);
      if (device == nullptr || device->device_class != kux::hub_driver::kUsbClassHub)
        continue;
      if (g_strcmp0 (device->driver_key_name, usb_hub) == 0)
        return device;
      if (KuxDeviceInfo *found = find_hub_record (device->children, usb_hub))
        return found;
    }
  return nullptr;
}

/* Whether the current USB snapshot shows @usb_hub and it has no port
 * @usb_port (the whole number: a port above 255 is no port either).  A hub
 * the snapshot does not show is left to the sharing, as before. */
static gboolean
hub_lacks_port (const char *usb_hub, gint32 usb_port)
{
  GApplication *application = g_application_get_default ();
  if (!KUX_IS_APPLICATION (application))
    return FALSE;
  GList *devices = kux_application_get_devices (KUX_APPLICATION (application));
  KuxDeviceInfo *hub = find_hub_record (devices, usb_hub);
  const gboolean lacks = hub != nullptr && (usb_port < 1 || usb_port > hub->port_count);
  kux_device_list_free (devices);
  return lacks;
}

static gchar *
port_key (const char *usb_hub, guint8 usb_port)
{
  return g_strdup_printf ("%s\n%u", usb_hub, usb_port);
}

/* This connection uses the port again: the mark of an ended sharing goes. */
static void
forget_ended_port (KuxControlConnection *self, const char *usb_hub, guint8 usb_port)
{
  auto *priv = kux_control_connection_get_private (self);
  if (priv->ended_ports == nullptr || usb_hub == nullptr)
    return;
  g_autofree gchar *key = port_key (usb_hub, usb_port);
  g_hash_table_remove (priv->ended_ports, key);
}

gboolean
kux::control::sharing_was_ended (KuxControlConnection *self, const char *usb_hub, guint8 usb_port)
{
  auto *priv = kux_control_connection_get_private (self);
  if (priv->ended_ports == nullptr || usb_hub == nullptr)
    return FALSE;
  g_autofree gchar *key = port_key (usb_hub, usb_port);
  return g_hash_table_contains (priv->ended_ports, key);
}

/* A new snapshot: the claims of this connection's receivers follow it. */
static void
on_snapshot (KuxControlConnection *self) noexcept
{
  auto *priv = kux_control_connection_get_private (self);
  GList *devices = nullptr;
  GList *claimable = nullptr;
  gboolean copied = FALSE;
  gboolean rules = FALSE;
  for (GList *l = priv->receivers; l != nullptr; l = l->next)
    {
      auto *receiver = KUX_RECEIVER (l->data);
      rules = rules || kux_receiver_has_rules (receiver);
      if (!kux_receiver_has_claims (receiver) && !kux_receiver_has_rules (receiver))
        continue;
      if (!copied)
        {
          devices = kux_application_get_devices (KUX_APPLICATION (priv->application));
          copied = TRUE;
        }
      if (claimable == nullptr)
        claimable = claimable_devices (self, devices);
      kux_receiver_update_claims (receiver, claimable,
                                  kux_application_get_snapshot_time (KUX_APPLICATION (priv->application)));
    }
  /* After the claims: a device that left one port for another is let go
   * there first. */
  if (rules)
    apply_rules (self, claimable);
  if (claimable != devices)
    kux_device_list_free (claimable);
  kux_device_list_free (devices);
}

static void
add_shared_device (KuxControlConnection *self, GVariant *value)
{
  const char *session_id = lookup_string (value, "session-id");
  const char *usb_hub = lookup_string (value, "usbhub");
  gint32 usb_port = lookup_int (value, "usbport");
  GVariant *reply;

  KUX_LOG_INFO ("Session id '%s', usbhub '%s', usbport '%d'", session_id, usb_hub, usb_port);
  forget_ended_port (self, usb_hub, static_cast<guint8> (usb_port & 0xFF));

  KuxReceiver *receiver = find_receiver_by_session_id (self, session_id);
  if (receiver == nullptr)
    {
      KUX_LOG_WARNING ("There is no receiver for session id: %s", session_id);
      reply = status_reply (kStatusFailed, "Failed to find receiver for session id");
    }
  else if (usb_hub != nullptr && hub_lacks_port (usb_hub, usb_port))
    {
      /* A sharing of a port that is not there could never start. */
      KUX_LOG_WARNING ("There was a problem creating the shared device: %s has no port %d", usb_hub, usb_port);
      reply = status_reply (kStatusFailed, "The hub has no such port");
    }
  else if (usb_hub == nullptr)
    {
      /* Without a hub name the device could be neither matched nor
       * restarted: refuse before anything opens the filter driver. */
      KUX_LOG_WARNING ("There was a problem creating the shared device: %s", "no usbhub was given");
      reply = status_reply (kStatusFailed, "Failed to create the shared device");
    }
  else if (!policy_allows_port (usb_hub, static_cast<guint8> (usb_port & 0xFF)))
    reply = status_reply (kStatusFailed, "Sharing this device is not allowed by policy");
  else
    {
      const auto port = static_cast<guint8> (usb_port & 0xFF);
      const gboolean keep = lookup_boolean (value, "keep");
      if (keep && port_is_held (usb_hub, port))
        {
          /* Held by a sharing of any session: the answer of a duplicate. */
          KUX_LOG_WARNING ("The device is already added");
          reply = status_reply (kStatusOk, "OK");
        }
      else
        {
          g_autoptr (GError) error = nullptr;
          g_autoptr (KuxSharedDevice) device = nullptr;
          /* A kept sharing of a port that is empty now only claims it. */
          if (!keep || port_has_device_now (usb_hub, port))
            device = KUX_SHARED_DEVICE (g_initable_new (KUX_TYPE_SHARED_DEVICE, nullptr, &error, "session-id",
                                                        session_id, "usb-hub-name", usb_hub, "usb-port", port,
                                                        nullptr));
          if (error != nullptr)
            {
              KUX_LOG_WARNING ("There was a problem creating the shared device: %s", error->message);
              reply = status_reply (kStatusFailed, "Failed to create the shared device");
            }
          else
            {
              if (keep)
                kux_receiver_add_claim (receiver, usb_hub, port, device);
              else
                kux_receiver_add_shared_device (receiver, device);
              reply = status_reply (kStatusOk, "OK");
            }
        }
    }
  write_reply_to_control_connection (self, reply);
}

static void
remove_shared_device (KuxControlConnection *self, GVariant *value)
{
  const char *session_id = lookup_string (value, "session-id");
  const char *usb_hub = lookup_string (value, "usbhub");
  gint32 usb_port = lookup_int (value, "usbport");
  GVariant *reply;

  KUX_LOG_INFO ("Session id '%s', usbhub '%s', usbport '%d'", session_id, usb_hub, usb_port);
  forget_ended_port (self, usb_hub, static_cast<guint8> (usb_port & 0xFF));

  KuxReceiver *receiver = find_receiver_by_session_id (self, session_id);
  if (receiver == nullptr)
    {
      KUX_LOG_WARNING ("There is no receiver for session id: %s", session_id);
      reply = status_reply (kStatusFailed, "Failed to find receiver for session id");
    }
  else if (usb_hub != nullptr && kux_receiver_remove_claim (receiver, usb_hub, static_cast<guint8> (usb_port & 0xFF)))
    {
      /* A kept sharing ends, also while its port is empty. */
      reply = status_reply (kStatusOk, "OK");
    }
  else
    {
      KuxSharedDevice *device = usb_hub != nullptr ? kux_receiver_get_shared_device (
                                    receiver, usb_hub, static_cast<guint8> (usb_port & 0xFF))
                                                   : nullptr;
      if (device != nullptr)
        {
          kux_receiver_remove_shared_device (receiver, device);
          reply = status_reply (kStatusOk, "OK");
        }
      else
        reply = status_reply (kStatusFailed, "Failed to remove the device");
    }
  if (receiver != nullptr)
    end_resuming_if_empty (receiver);
  write_reply_to_control_connection (self, reply);
}

/* "end-sharing": ends the sharing with the shared device id "id", whichever
 * connection made it, as its owner's "delete" would (a kept sharing's claim
 * ends with it, a rule's sharing with its rule), and marks the port in the
 * owner's report. */
static void
end_sharing (KuxControlConnection *self, GVariant *value)
{
  gint32 id = 0;
  const gboolean has_id = value != nullptr && g_variant_lookup (value, "id", "i", &id);
  KUX_LOG_INFO ("End sharing with id %d", id);

  GApplication *application = g_application_get_default ();
  if (has_id && id > 0 && KUX_IS_APPLICATION (application))
    for (GList *c = kux_application_get_control_connections (KUX_APPLICATION (application)); c != nullptr; c = c->next)
      {
        auto *owner = KUX_CONTROL_CONNECTION (c->data);
        for (GList *r = kux_control_connection_get_receivers (owner); r != nullptr; r = r->next)
          {
            auto *receiver = KUX_RECEIVER (r->data);
            g_autoptr (GPtrArray)
                entries = g_ptr_array_new_with_free_func (reinterpret_cast<GDestroyNotify> (g_variant_unref));
            kux_receiver_append_sharings (receiver, entries);
            for (guint i = 0; i < entries->len; i++)
              {
                auto *entry = static_cast<GVariant *> (entries->pdata[i]);
                gint32 entry_id = 0;
                const char *usb_hub = nullptr;
                gint32 usb_port = 0;
                if (!g_variant_lookup (entry, "id", "i", &entry_id) || entry_id != id
                    || !g_variant_lookup (entry, "usbhub", "&s", &usb_hub)
                    || !g_variant_lookup (entry, "usbport", "i", &usb_port))
                  continue;
                const auto port = static_cast<guint8> (usb_port & 0xFF);
                g_autofree gchar *hub = g_strdup (usb_hub);
                KuxSharedDevice *device = kux_receiver_get_shared_device (receiver, hub, port);
                /* A rule's sharing ends with its rule, which would share the
                 * device again otherwise. */
                if (const gchar *rule = kux_receiver_get_claim_rule (receiver, hub, port))
                  {
                    g_autofree gchar *match = g_strdup (rule);
                    kux_receiver_remove_rule (receiver, match);
                  }
                else if (!kux_receiver_remove_claim (receiver, hub, port) && device != nullptr)
                  kux_receiver_remove_shared_device (receiver, device);
                if (owner != self)
                  {
                    auto *owner_priv = kux_control_connection_get_private (owner);
                    if (owner_priv->ended_ports == nullptr)
                      owner_priv->ended_ports = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
                    g_hash_table_add (owner_priv->ended_ports, port_key (hub, port));
                    on_report_may_have_changed (owner);
                  }
                KUX_LOG_INFO ("Ended the sharing with id %d of session '%s'", id,
                              kux_receiver_get_session_id (receiver));
                write_reply_to_control_connection (self, status_reply (kStatusOk, "OK"));
                return;
              }
          }
      }
  write_reply_to_control_connection (self, status_reply (kStatusFailed, "No such sharing"));
}

/* "get-policy": the policy in force as the service reads it. */
static void
get_policy (KuxControlConnection *self)
{
  KuxSharingPolicy *policy = current_policy ();
  // Only created, and so only freed, when no policy is in force; the client then gets an empty
  // policy in the usual form instead of an error. The pointer from current_policy() is borrowed
  // and must not be released.
  g_autoptr (KuxSharingPolicy) none = policy == nullptr ? kux_sharing_policy_new_empty () : nullptr;
  write_reply_to_control_connection (self, kux_sharing_policy_to_variant (policy != nullptr ? policy : none));
}

/* "get-identity": the certificate the service presents over TLS, and its pin. */
static void
get_identity (KuxControlConnection *self)
{
  GApplication *application = g_application_get_default ();
  KuxIdentity *identity = KUX_IS_APPLICATION (application)
                              ? kux_application_get_identity (KUX_APPLICATION (application))
                              : nullptr;
  if (identity == nullptr)
    {
      write_reply_to_control_connection (self, status_reply (kStatusFailed, "The service has no identity"));
      return;
    }
  GVariantBuilder dict;
  g_variant_builder_init (&dict, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add (&dict, "{sv}", "certificate-sha256",
                         g_variant_new_string (kux_identity_get_sha256 (identity)));
  g_variant_builder_add (&dict, "{sv}", "certificate",
                         g_variant_new_string (kux_identity_get_certificate_pem (identity)));
  write_reply_to_control_connection (self, g_variant_builder_end (&dict));
}

/* Commands */

enum class CommandArgument { kNone, kDictionary };

// One row of the command table. @argument decides which of the two handlers is called, so that one
// must be set; the other is NULL and is not looked at.
struct Command {
  const char *name;
  CommandArgument argument;
  void (*with_value) (KuxControlConnection *self, GVariant *value);
  void (*without_value) (KuxControlConnection *self);
};

static const Command commands[] = {
  { "get-usb-tree", CommandArgument::kNone, nullptr, get_usb_tree },
  { "add-connection", CommandArgument::kDictionary, add_zeq_connection, nullptr },
  { "add", CommandArgument::kDictionary, add_shared_device, nullptr },
  { "delete", CommandArgument::kDictionary, remove_shared_device, nullptr },
  { "watch-usb-tree", CommandArgument::kDictionary, watch_usb_tree, nullptr },
  { "get-sharings", CommandArgument::kNone, nullptr, get_sharings },
  { "get-policy", CommandArgument::kNone, nullptr, get_policy },
  { "add-rule", CommandArgument::kDictionary, add_rule, nullptr },
  { "delete-rule", CommandArgument::kDictionary, delete_rule, nullptr },
  { "get-identity", CommandArgument::kNone, nullptr, get_identity },
  { "end-sharing", CommandArgument::kDictionary, end_sharing, nullptr },
};

void
kux::control::run_command (KuxControlConnection *self, GVariant *message)
{
  const char *name = nullptr;
  g_autoptr (GVariant) value = nullptr;
  g_variant_get (message, "(&sv)", &name, &value);
  if (strnlen (name, kMaxLoggedNameLength + 1) > kMaxLoggedNameLength)
    {
      KUX_LOG_INFO ("Command request: a name of %" G_GSIZE_FORMAT " characters", strlen (name));
      write_reply_to_control_connection (self, status_reply (kStatusFailed, "Unknown command"));
      return;
    }
  KUX_LOG_INFO ("Command request: %s", name);

  for (const Command &command : commands)
    {
      if (strcmp (command.name, name) != 0)
        continue;
      if (command.argument == CommandArgument::kNone)
        command.without_value (self);
      else
        {
          GVariant *dict = g_variant_is_of_type (value, G_VARIANT_TYPE_VARDICT) ? value : nullptr;
          if (GVariant *refusal = refuse_long_texts (dict))
            write_reply_to_control_connection (self, refusal);
          else
            command.with_value (self, dict);
        }
      return;
    }
  write_reply_to_control_connection (self, status_reply (kStatusFailed, "Unknown command"));
}


static void
on_write_reply_to_control_connection_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  auto *data = static_cast<ReplyData *> (user_data);
  g_autoptr (GError) error = nullptr;
  gboolean ok = pvq_bytes_output_stream_put_variant_finish (PVQ_BYTES_OUTPUT_STREAM (source), result, &error);
  // Taken out of the record before the delete. Up to the cancellation check it is only a pointer
  // value and must not be followed.
  KuxControlConnection *self = data->control_connection;
  g_variant_unref (data->reply);
  delete data;

  // The record is freed by now, which is all a cancelled write may do.
  if (!ok && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return;
  if (!ok)
    {
      KUX_LOG_WARNING ("There was a problem writing a control command: %s", error->message);
      emit_disconnected (self);
      return;
    }
  // Apart from the first read in constructed, this is the only place a read is started, so
  // commands are handled strictly one after another.
  receive_command (self);
}

void
kux::control::write_reply_to_control_connection (KuxControlConnection *self, GVariant *reply)
{
  auto *priv = kux_control_connection_get_private (self);
  // Sinks the floating reference, so handlers hand over a freshly built variant and forget about
  // it. The record goes to the completion, which frees it.
  auto *data = new ReplyData{ self, g_variant_ref_sink (reply) };
  g_autoptr (GOutputStream)
      writer = pvq_bytes_output_stream_new (g_io_stream_get_output_stream (G_IO_STREAM (priv->connection)));
  // As for the reader: releasing the writer must not close the socket's output, which later
  // replies still need.
  g_filter_output_stream_set_close_base_stream (G_FILTER_OUTPUT_STREAM (writer), FALSE);
  pvq_bytes_output_stream_put_variant_async (PVQ_BYTES_OUTPUT_STREAM (writer), data->reply, G_PRIORITY_DEFAULT,
                                             priv->cancellable, on_write_reply_to_control_connection_ready, data);
}

GSocketConnection *
kux_control_connection_get_connection (KuxControlConnection *connection)
{
  g_return_val_if_fail (KUX_IS_CONTROL_CONNECTION (connection), nullptr);
  auto *priv = kux_control_connection_get_private (connection);
  // Borrowed: the caller takes its own reference if it keeps the socket beyond the connection.
  return priv->connection;
}

GList *
kux_control_connection_get_receivers (KuxControlConnection *connection)
{
  g_return_val_if_fail (KUX_IS_CONTROL_CONNECTION (connection), nullptr);
  auto *priv = kux_control_connection_get_private (connection);
  // The live list, not a copy: do not free or change it, and do not hold it across anything that
  // may add or remove receivers.
  return priv->receivers;
}

static void
kux_control_connection_class_init (KuxControlConnectionClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->set_property = kux_control_connection_set_property;
  object_class->get_property = kux_control_connection_get_property;
  object_class->dispose = kux_control_connection_dispose;
  object_class->constructed = kux_control_connection_constructed;

  // Construct-only makes GObject set the socket before constructed runs, and the first command
  // read relies on that.
  properties[PROP_CONNECTION] = g_param_spec_object (
      "connection", "Connection", "Connection", G_TYPE_SOCKET_CONNECTION,
      static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (object_class, N_PROPS, properties);

  // Carries no arguments. With G_SIGNAL_RUN_LAST the class's own "disconnected" slot, if set, runs
  // after the handlers connected normally.
  signals[SIGNAL_DISCONNECTED] = g_signal_new ("disconnected", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                               G_STRUCT_OFFSET (KuxControlConnectionClass, disconnected), nullptr,
                                               nullptr, nullptr, G_TYPE_NONE, 0);
}
