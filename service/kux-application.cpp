/* KuxApplication: owns the control listener, the open control connections
 * and the current USB snapshot, refreshed on a worker thread with a 2-second
 * pause after each enumeration.  Everything but the enumeration itself runs
 * on the main loop thread.
 */
#include "service/kux-application.h"

#include <cstring>

#include "control/kux-control-connection.h"
#include "control/zeqpvq.h"
#include "enumeration/kux-device-enumerator.h"
#include "enumeration/kux-device-info.h"
#include "enumeration/kux-hub-port-walk.h"
#include "identity/kux-identity.h"
#include "platform/kux-platform.h"
#include "policy/kux-control-peer.h"
#include "policy/kux-policy-key.h"
#include "policy/kux-sharing-policy.h"
#include "service/zeq-gcommon.h"
#include "shareddevice/kux-shared-device.h"

namespace {

constexpr guint kEnumerationPauseSeconds = 2;
constexpr int kListenBacklog = 512;
/* A refused control client's bytes read and dropped before the close, at
 * most this many reads of 4 KiB. */
constexpr int kRefusedDrainReads = 16;
/* After a failed accept (out of descriptors: the connection stays queued and
 * the next accept would fail at once), accepting waits this long. */
constexpr guint kAcceptPauseMs = 100;
/* Refusals after the first are counted and logged as one record at most
 * this often. */
constexpr guint kRefusalLogSeconds = 10;
/* How long a stopping service waits for the closes that give the shared
 * ports back. */
constexpr gint64 kStopWaitMicroseconds = 10 * G_USEC_PER_SEC;

}  // namespace

typedef struct {
  /* The control listener and its accept loop: at most one accept pending,
   * none while the peer checks are at their limit or after a failed accept
   * (accept_retry_id). */
  GSocketListener *listener;
  GCancellable *accept_cancellable;
  gboolean accept_pending;
  guint accept_retry_id;
  GList *control_connections;
  guint n_control_connections;
  guint checks_in_flight;
  /* Refusals since the last refusal record, and the last of them. */
  guint refusal_log_id;
  guint refusals_unlogged;
  gchar *last_refusal;
  guint timeout_id;
  GList *devices;

  /* Host settings */
  guint control_port;
  char *control_address;
  guint max_control_connections;
  guint max_peer_checks;
  guint command_timeout;
  guint64 command_budget;
  char *machine_file;
  char *state_dir;       /* NULL: kux_identity_default_state_dir () */
  gboolean new_identity; /* make a new identity at start-up, replacing the kept one */
  KuxIdentity *identity; /* after start-up */
  int exit_status;
  guint16 bound_port;
  gboolean enumerating;
  gboolean stopping; /* the stop has begun: no enumeration starts any more */
  /* Digest of what the current snapshot holds, to tell a changed snapshot
   * from a repeat of the one before. */
  gchar *snapshot_digest;

  /* The sharing policy in force (never NULL after start-up) and the watch
   * that reports its changes. */
  KuxSharingPolicy *policy;
  KuxPolicyKeyWatch *policy_watch;
  gint64 enumeration_started_us;
  gint64 snapshot_started_us;
} KuxApplicationPrivate;

enum {
  SIGNAL_DEVICES_CHANGED,
  SIGNAL_REPORT_CHANGED,
  N_SIGNALS,
};

static guint signals[N_SIGNALS];

G_DEFINE_TYPE_WITH_PRIVATE (KuxApplication, kux_application, G_TYPE_APPLICATION)

enum {
  PROP_0,
  PROP_CONTROL_PORT,
  PROP_CONTROL_ADDRESS,
  PROP_MACHINE_FILE,
  PROP_MAX_CONTROL_CONNECTIONS,
  PROP_MAX_PEER_CHECKS,
  PROP_COMMAND_TIMEOUT,
  PROP_COMMAND_BUDGET,
  PROP_STATE_DIR,
  PROP_NEW_IDENTITY,
  PROP_EXIT_STATUS,
  N_PROPS,
};

static GParamSpec *properties[N_PROPS];

static KuxApplicationPrivate *
get_priv (KuxApplication *self)
{
  return static_cast<KuxApplicationPrivate *> (kux_application_get_instance_private (self));
}

/* GObject */

static void
kux_application_init (KuxApplication *self)
{
  KuxApplicationPrivate *priv = get_priv (self);
  priv->control_port = KUX_CONTROL_PORT;
  priv->max_control_connections = KUX_DEFAULT_MAX_CONTROL_CONNECTIONS;
  priv->max_peer_checks = KUX_DEFAULT_MAX_PEER_CHECKS;
  priv->command_timeout = KUX_DEFAULT_COMMAND_TIMEOUT;
  priv->command_budget = KUX_DEFAULT_COMMAND_BUDGET;
}

static void stop_accepting (KuxApplication *self);

static void
kux_application_dispose (GObject *object) noexcept
{
  auto *self = KUX_APPLICATION (object);
  KuxApplicationPrivate *priv = get_priv (self);

  if (priv->timeout_id != 0)
    {
      g_source_remove (priv->timeout_id);
      priv->timeout_id = 0;
    }
  stop_accepting (self);
  g_clear_object (&priv->listener);
  if (priv->refusal_log_id != 0)
    {
      g_source_remove (priv->refusal_log_id);
      priv->refusal_log_id = 0;
    }
  g_list_free_full (g_steal_pointer (&priv->control_connections), g_object_unref);
  priv->n_control_connections = 0;
  kux_device_list_free (g_steal_pointer (&priv->devices));
  g_clear_pointer (&priv->policy_watch, kux_policy_key_watch_free);
  if (priv->policy != nullptr)
    kux_sharing_policy_set_in_force (nullptr);
  g_clear_object (&priv->policy);
  g_clear_object (&priv->identity);

  G_OBJECT_CLASS (kux_application_parent_class)->dispose (object);
}

static void
kux_application_finalize (GObject *object) noexcept
{
  KuxApplicationPrivate *priv = get_priv (KUX_APPLICATION (object));
  g_free (priv->control_address);
  g_free (priv->machine_file);
  g_free (priv->state_dir);
  g_free (priv->snapshot_digest);
  g_free (priv->last_refusal);
  G_OBJECT_CLASS (kux_application_parent_class)->finalize (object);
}

static void
kux_application_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) noexcept
{
  KuxApplicationPrivate *priv = get_priv (KUX_APPLICATION (object));
  switch (prop_id)
    {
    case PROP_CONTROL_PORT:
      g_value_set_uint (value, priv->control_port);
      break;
    case PROP_CONTROL_ADDRESS:
      g_value_set_string (value, priv->control_address);
      break;
    case PROP_MACHINE_FILE:
      g_value_set_string (value, priv->machine_file);
      break;
    case PROP_MAX_CONTROL_CONNECTIONS:
      g_value_set_uint (value, priv->max_control_connections);
      break;
    case PROP_MAX_PEER_CHECKS:
      g_value_set_uint (value, priv->max_peer_checks);
      break;
    case PROP_COMMAND_TIMEOUT:
      g_value_set_uint (value, priv->command_timeout);
      break;
    case PROP_COMMAND_BUDGET:
      g_value_set_uint64 (value, priv->command_budget);
      break;
    case PROP_STATE_DIR:
      g_value_set_string (value, priv->state_dir);
      break;
    case PROP_NEW_IDENTITY:
      g_value_set_boolean (value, priv->new_identity);
      break;
    case PROP_EXIT_STATUS:
      g_value_set_int (value, priv->exit_status);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    }
}

static void
kux_application_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) noexcept
{
  KuxApplicationPrivate *priv = get_priv (KUX_APPLICATION (object));
  switch (prop_id)
    {
    case PROP_CONTROL_PORT:
      priv->control_port = g_value_get_uint (value);
      break;
    case PROP_CONTROL_ADDRESS:
      g_free (priv->control_address);
      priv->control_address = g_value_dup_string (value);
      break;
    case PROP_MACHINE_FILE:
      g_free (priv->machine_file);
      priv->machine_file = g_value_dup_string (value);
      break;
    case PROP_MAX_CONTROL_CONNECTIONS:
      priv->max_control_connections = g_value_get_uint (value);
      break;
    case PROP_MAX_PEER_CHECKS:
      priv->max_peer_checks = g_value_get_uint (value);
      break;
    case PROP_COMMAND_TIMEOUT:
      priv->command_timeout = g_value_get_uint (value);
      break;
    case PROP_COMMAND_BUDGET:
      priv->command_budget = g_value_get_uint64 (value);
      break;
    case PROP_STATE_DIR:
      g_free (priv->state_dir);
      priv->state_dir = g_value_dup_string (value);
      break;
    case PROP_NEW_IDENTITY:
      priv->new_identity = g_value_get_boolean (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    }
}

/* Sharing policy */

/* Ends the sharings that the policy forbids, in every control connection. */
static void
enforce_policy (KuxApplication *self)
{
  KuxApplicationPrivate *priv = get_priv (self);
  if (priv->policy == nullptr || !kux_sharing_policy_restricts_devices (priv->policy))
    return;
  for (GList *l = priv->control_connections; l != nullptr; l = l->next)
    kux_control_connection_enforce_policy (KUX_CONTROL_CONNECTION (l->data), priv->policy, priv->devices);
}

/* Reads the policy key; a change takes effect from the next command on.
 * Each change logs its entries that do not parse once. */
static void
load_policy (KuxApplication *self)
{
  KuxApplicationPrivate *priv = get_priv (self);
  g_autoptr (GError) error = nullptr;
  g_autoptr (KuxSharingPolicy) policy = kux_policy_key_read (&error);
  if (policy == nullptr)
    {
      /* Keep what is in force: an unreadable key is no reason to drop it. */
      KUX_LOG_WARNING ("There was a problem reading the sharing policy: %s", error->message);
      if (priv->policy == nullptr)
        {
          priv->policy = kux_sharing_policy_new_empty ();
          kux_sharing_policy_set_in_force (priv->policy);
        }
      return;
    }
  if (priv->policy != nullptr && kux_sharing_policy_equal (priv->policy, policy))
    return;
  const bool first = priv->policy == nullptr;
  g_set_object (&priv->policy, policy);
  kux_sharing_policy_set_in_force (policy);
  const char *ignored_in[2] = { KUX_POLICY_ALLOW_DEVICES, KUX_POLICY_CONTROL_USERS };
  for (const char *name : ignored_in)
    for (const gchar *const *entry = kux_sharing_policy_get_unreadable (policy, name); *entry != nullptr; entry++)
      {
        g_autofree gchar *valid = g_utf8_make_valid (*entry, -1);
        KUX_LOG_WARNING ("Ignoring a sharing policy entry: %s", valid);
      }
  /* A deny entry that cannot be read is not ignored: it denies everything. */
  for (const gchar *const *entry = kux_sharing_policy_get_unreadable (policy, KUX_POLICY_DENY_DEVICES);
       *entry != nullptr; entry++)
    {
      g_autofree gchar *valid = g_utf8_make_valid (*entry, -1);
      KUX_LOG_WARNING ("A DenyDevices entry cannot be read, so no device may be shared until it is mended: %s", valid);
    }
  /* Class entries match interfaces too: every device's are read then. */
  kux_hub_port_walk_set_read_interfaces (kux_sharing_policy_has_class_entries (policy));
  if (!first)
    {
      KUX_LOG_INFO ("The sharing policy changed");
      enforce_policy (self);
      /* The tree may not show all of a device (its interfaces are read only
       * while a policy names classes): the running sharings are checked on
       * their devices as they are. */
      for (GList *l = priv->control_connections; l != nullptr; l = l->next)
        kux_control_connection_recheck_policy (KUX_CONTROL_CONNECTION (l->data), policy);
      /* Devices the report marks "denied" may have changed. */
      g_signal_emit (self, signals[SIGNAL_REPORT_CHANGED], 0);
    }
}

static void
on_policy_key_changed (gpointer user_data) noexcept
{
  load_policy (KUX_APPLICATION (user_data));
}

KuxSharingPolicy *
kux_application_get_policy (KuxApplication *app)
{
  g_return_val_if_fail (KUX_IS_APPLICATION (app), nullptr);
  return get_priv (app)->policy;
}

/* USB snapshot cycle */

static void start_enumeration (KuxApplication *self);

static void
enumerate_in_thread (GTask *task, gpointer, gpointer, GCancellable *) noexcept
{
  g_autoptr (KuxDeviceEnumerator) enumerator = kux_device_enumerator_new ();
  kux_device_enumerator_enumerate (enumerator);
  GList *devices = kux_device_list_copy (kux_device_enumerator_get_devices (enumerator));
  g_task_return_pointer (task, devices, reinterpret_cast<GDestroyNotify> (kux_device_list_free));
}

/* A text with its length, so that no two sequences of texts feed the same
 * bytes; an absent text differs from an empty one. */
static void
digest_text (GChecksum *checksum, const gchar *text)
{
  g_autofree gchar *length = text != nullptr ? g_strdup_printf ("%zu:", strlen (text)) : g_strdup ("-:");
  g_checksum_update (checksum, reinterpret_cast<const guchar *> (length), -1);
  if (text != nullptr)
    g_checksum_update (checksum, reinterpret_cast<const guchar *> (text), -1);
}

/* Every field of every record, nesting included, whether or not a report
 * shows it: a change that no report shows costs the listeners one
 * comparison. */
static void
digest_records (GChecksum *checksum, GList *devices)
{
  for (GList *l = devices; l != nullptr; l = l->next)
    {
      auto *device = static_cast<KuxDeviceInfo *> (l->data);
      if (device == nullptr)
        {
          g_checksum_update (checksum, reinterpret_cast<const guchar *> ("-"), 1);
          continue;
        }
      digest_text (checksum, device->driver_key_name);
      digest_text (checksum, device->param);
      digest_text (checksum, device->description);
      digest_text (checksum, device->unique_id);
      g_autofree gchar *numbers = g_strdup_printf ("%u,%u,%u,%u,%u,%u,%d(", device->device_class,
                                                   device->device_subclass, device->device_protocol, device->vendor_id,
                                                   device->product_id, device->port, device->connected != FALSE);
      g_checksum_update (checksum, reinterpret_cast<const guchar *> (numbers), -1);
      /* The interfaces decide what a class entry of the policy denies. */
      if (device->n_interfaces > 0)
        g_checksum_update (checksum, device->interface_classes, 3 * device->n_interfaces);
      digest_records (checksum, device->children);
      g_checksum_update (checksum, reinterpret_cast<const guchar *> (")"), 1);
    }
}

static gboolean
on_enumerate_timeout (gpointer user_data) noexcept
{
  auto *self = KUX_APPLICATION (user_data);
  get_priv (self)->timeout_id = 0;
  if (!get_priv (self)->stopping)
    start_enumeration (self);
  return G_SOURCE_REMOVE;
}

static void
on_enumerate_ready (GObject *source, GAsyncResult *result, gpointer) noexcept
{
  auto *self = KUX_APPLICATION (source);
  KuxApplicationPrivate *priv = get_priv (self);
  auto *devices = static_cast<GList *> (g_task_propagate_pointer (G_TASK (result), nullptr));

  priv->enumerating = FALSE;
  kux_device_list_free (priv->devices);
  priv->devices = devices;
  priv->snapshot_started_us = priv->enumeration_started_us;

  GChecksum *checksum = g_checksum_new (G_CHECKSUM_SHA256);
  digest_records (checksum, devices);
  gchar *digest = g_strdup (g_checksum_get_string (checksum));
  g_checksum_free (checksum);
  const gboolean changed = g_strcmp0 (digest, priv->snapshot_digest) != 0;
  g_free (priv->snapshot_digest);
  priv->snapshot_digest = digest;

  enforce_policy (self);
  g_signal_emit (self, signals[SIGNAL_DEVICES_CHANGED], 0);
  if (changed)
    g_signal_emit (self, signals[SIGNAL_REPORT_CHANGED], 0);

  /* A stopping service starts no further enumeration: one that completes
   * while the stop waits for the closes must not re-arm the pause. */
  if (priv->listener != nullptr && !priv->stopping)
    priv->timeout_id = g_timeout_add_seconds (kEnumerationPauseSeconds, on_enumerate_timeout, self);
}

static void
start_enumeration (KuxApplication *self)
{
  get_priv (self)->enumerating = TRUE;
  get_priv (self)->enumeration_started_us = g_get_monotonic_time ();
  g_autoptr (GTask) task = g_task_new (self, nullptr, on_enumerate_ready, nullptr);
  g_task_set_source_tag (task, reinterpret_cast<gpointer> (start_enumeration));
  g_task_run_in_thread (task, enumerate_in_thread);
}

GList *
kux_application_get_devices (KuxApplication *app)
{
  g_return_val_if_fail (KUX_IS_APPLICATION (app), nullptr);
  return kux_device_list_copy (get_priv (app)->devices);
}

gint64
kux_application_get_snapshot_time (KuxApplication *app)
{
  g_return_val_if_fail (KUX_IS_APPLICATION (app), 0);
  return get_priv (app)->snapshot_started_us;
}

GList *
kux_application_get_control_connections (KuxApplication *app)
{
  g_return_val_if_fail (KUX_IS_APPLICATION (app), nullptr);
  return get_priv (app)->control_connections;
}

void
kux_application_notify_report_changed (KuxApplication *app)
{
  g_return_if_fail (KUX_IS_APPLICATION (app));
  g_signal_emit (app, signals[SIGNAL_REPORT_CHANGED], 0);
}

guint16
kux_application_get_bound_port (KuxApplication *app)
{
  g_return_val_if_fail (KUX_IS_APPLICATION (app), 0);
  return get_priv (app)->bound_port;
}

/* Control connections
 *
 * What a connection can cost before it is admitted is bounded: at most
 * "max-control-connections" are open or being checked, and the excess is
 * refused at once; at most "max-peer-checks" peer checks run at once, and
 * while they do the next connections wait in the kernel's listen queue,
 * where they cost the service nothing.  Refusals are logged once, then
 * counted into one record at most every kRefusalLogSeconds. */

static void accept_next (KuxApplication *self);

static gboolean
on_refusal_log (gpointer user_data) noexcept
{
  KuxApplicationPrivate *priv = get_priv (KUX_APPLICATION (user_data));
  if (priv->refusals_unlogged == 0)
    {
      priv->refusal_log_id = 0;
      return G_SOURCE_REMOVE;
    }
  KUX_LOG_WARNING ("Refused %u more control connections in the last %u s, the last from %s", priv->refusals_unlogged,
                   kRefusalLogSeconds, priv->last_refusal);
  priv->refusals_unlogged = 0;
  return G_SOURCE_CONTINUE;
}

/* Closes a refused @connection without a reply: the client learns nothing
 * of the service.  What it sent already is read and dropped unseen first,
 * so that the close is an orderly end of stream rather than a reset. */
static void
refuse_control_connection (KuxApplication *self, GSocketConnection *connection, const char *reason)
{
  KuxApplicationPrivate *priv = get_priv (self);
  g_autofree char *address = pvq_io_stream_get_remote_address_string (G_IO_STREAM (connection));
  if (priv->refusal_log_id == 0)
    {
      KUX_LOG_WARNING ("Refused a control connection from %s: %s", address, reason);
      priv->refusal_log_id = g_timeout_add_seconds (kRefusalLogSeconds, on_refusal_log, self);
    }
  else
    {
      priv->refusals_unlogged++;
      g_free (priv->last_refusal);
      priv->last_refusal = g_strdup_printf ("%s: %s", address, reason);
    }
  GSocket *socket = g_socket_connection_get_socket (connection);
  g_socket_set_blocking (socket, FALSE);
  char discard[4096];
  for (int i = 0; i < kRefusedDrainReads; i++)
    if (g_socket_receive (socket, discard, sizeof discard, nullptr, nullptr) <= 0)
      break;
  g_socket_shutdown (socket, FALSE, TRUE, nullptr);
  g_io_stream_close (G_IO_STREAM (connection), nullptr, nullptr);
}

static void
on_control_connection_disconnected (KuxControlConnection *connection, gpointer user_data) noexcept
{
  auto *self = KUX_APPLICATION (user_data);
  KuxApplicationPrivate *priv = get_priv (self);

  g_autofree char *address = pvq_io_stream_get_remote_address_string (
      G_IO_STREAM (kux_control_connection_get_connection (connection)));
  KUX_LOG_INFO ("Disconnected: %s", address);

  GList *link = g_list_find (priv->control_connections, connection);
  if (link == nullptr)
    return;
  priv->control_connections = g_list_delete_link (priv->control_connections, link);
  priv->n_control_connections--;
  g_object_unref (connection);
}

static void
add_control_connection (KuxApplication *self, GSocketConnection *connection)
{
  KuxApplicationPrivate *priv = get_priv (self);
  g_autofree char *address = pvq_io_stream_get_remote_address_string (G_IO_STREAM (connection));
  KUX_LOG_INFO ("Incoming connection: %s", address);
  auto *control_connection = KUX_CONTROL_CONNECTION (
      g_object_new (KUX_TYPE_CONTROL_CONNECTION, "connection", connection, nullptr));
  priv->control_connections = g_list_prepend (priv->control_connections, control_connection);
  priv->n_control_connections++;
  g_signal_connect (control_connection, "disconnected", G_CALLBACK (on_control_connection_disconnected), self);
}

/* The peer check of one accepted connection, on a worker thread: the
 * connection and the list it is checked against. */
struct PeerCheck {
  GSocketConnection *connection;
  gchar **control_users;
  gchar *reason;
};

static void
peer_check_free (gpointer data) noexcept
{
  auto *check = static_cast<PeerCheck *> (data);
  g_object_unref (check->connection);
  g_strfreev (check->control_users);
  g_free (check->reason);
  delete check;
}

static void
check_peer_in_thread (GTask *task, gpointer, gpointer task_data, GCancellable *) noexcept
{
  auto *check = static_cast<PeerCheck *> (task_data);
  gboolean allowed = kux_control_peer_is_allowed (check->connection, check->control_users, &check->reason);
  g_task_return_boolean (task, allowed);
}

static void
on_check_peer_ready (GObject *source, GAsyncResult *result, gpointer) noexcept
{
  auto *self = KUX_APPLICATION (source);
  KuxApplicationPrivate *priv = get_priv (self);
  auto *check = static_cast<PeerCheck *> (g_task_get_task_data (G_TASK (result)));
  gboolean allowed = g_task_propagate_boolean (G_TASK (result), nullptr);
  priv->checks_in_flight--;
  /* A stopping service takes no new control connection. */
  if (allowed && priv->listener != nullptr && !priv->stopping)
    add_control_connection (self, check->connection);
  else if (!allowed)
    refuse_control_connection (self, check->connection, check->reason);
  else
    g_io_stream_close (G_IO_STREAM (check->connection), nullptr, nullptr);
  /* A check has ended: accepting goes on if it waited for one. */
  accept_next (self);
}

static void
admit_control_connection (KuxApplication *self, GSocketConnection *connection)
{
  KuxApplicationPrivate *priv = get_priv (self);
  if (priv->n_control_connections + priv->checks_in_flight >= priv->max_control_connections)
    {
      g_autofree gchar *reason = g_strdup_printf ("%u control connections are open or being checked, the most "
                                                  "that --max-control-connections allows",
                                                  priv->max_control_connections);
      refuse_control_connection (self, connection, reason);
      return;
    }
  /* With "ControlUsers" set, no command is read before the account on the
   * other end is known to be in the list. */
  if (priv->policy != nullptr && kux_sharing_policy_checks_control_users (priv->policy))
    {
      auto *check = new PeerCheck{
        G_SOCKET_CONNECTION (g_object_ref (connection)),
        g_strdupv (const_cast<gchar **> (kux_sharing_policy_get_control_users (priv->policy))), nullptr
      };
      g_autoptr (GTask) task = g_task_new (self, nullptr, on_check_peer_ready, nullptr);
      g_task_set_source_tag (task, reinterpret_cast<gpointer> (admit_control_connection));
      g_task_set_task_data (task, check, peer_check_free);
      priv->checks_in_flight++;
      g_task_run_in_thread (task, check_peer_in_thread);
      return;
    }
  add_control_connection (self, connection);
}

static gboolean
on_accept_pause_over (gpointer user_data) noexcept
{
  auto *self = KUX_APPLICATION (user_data);
  get_priv (self)->accept_retry_id = 0;
  accept_next (self);
  return G_SOURCE_REMOVE;
}

static void
on_accepted (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (GSocketConnection)
      connection = g_socket_listener_accept_finish (G_SOCKET_LISTENER (source), result, nullptr, &error);
  /* Cancelled: the application is being disposed; touch nothing of it. */
  if (connection == nullptr && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return;
  auto *self = KUX_APPLICATION (user_data);
  KuxApplicationPrivate *priv = get_priv (self);
  priv->accept_pending = FALSE;
  if (connection == nullptr)
    {
      /* Out of descriptors, most often: the connection stays queued and an
       * accept now would fail at once again.  The same text each time, so
       * that a run of them is logged as one record. */
      KUX_LOG_WARNING ("There was a problem accepting a control connection: %s; accepting again in %u ms",
                       error->message, kAcceptPauseMs);
      priv->accept_retry_id = g_timeout_add (kAcceptPauseMs, on_accept_pause_over, self);
      return;
    }
  if (priv->stopping)
    {
      g_io_stream_close (G_IO_STREAM (connection), nullptr, nullptr);
      return;
    }
  admit_control_connection (self, connection);
  accept_next (self);
}

static void
accept_next (KuxApplication *self)
{
  KuxApplicationPrivate *priv = get_priv (self);
  if (priv->listener == nullptr || priv->stopping || priv->accept_pending || priv->accept_retry_id != 0
      || priv->checks_in_flight >= MAX (priv->max_peer_checks, 1u))
    return;
  priv->accept_pending = TRUE;
  g_socket_listener_accept_async (priv->listener, priv->accept_cancellable, on_accepted, self);
}

/* Ends the accept loop and closes the listening sockets. */
static void
stop_accepting (KuxApplication *self)
{
  KuxApplicationPrivate *priv = get_priv (self);
  if (priv->accept_cancellable != nullptr)
    {
      g_cancellable_cancel (priv->accept_cancellable);
      g_clear_object (&priv->accept_cancellable);
    }
  priv->accept_pending = FALSE;
  if (priv->accept_retry_id != 0)
    {
      g_source_remove (priv->accept_retry_id);
      priv->accept_retry_id = 0;
    }
  if (priv->listener != nullptr)
    g_socket_listener_close (priv->listener);
}

guint
kux_application_get_command_timeout (KuxApplication *app)
{
  g_return_val_if_fail (KUX_IS_APPLICATION (app), KUX_DEFAULT_COMMAND_TIMEOUT);
  return get_priv (app)->command_timeout;
}

guint64
kux_application_get_command_budget (KuxApplication *app)
{
  g_return_val_if_fail (KUX_IS_APPLICATION (app), KUX_DEFAULT_COMMAND_BUDGET);
  return get_priv (app)->command_budget;
}

/* Binds the listener: loopback only unless an address was given.  The
 * controlling client runs on this machine; anything else must be asked for. */
static gboolean
add_control_listener (KuxApplication *self, GError **error)
{
  KuxApplicationPrivate *priv = get_priv (self);
  GSocketListener *listener = priv->listener;
  auto port = static_cast<guint16> (priv->control_port);

  g_autoptr (GPtrArray) addresses = g_ptr_array_new_with_free_func (g_object_unref);
  if (priv->control_address != nullptr)
    {
      GInetAddress *address = g_inet_address_new_from_string (priv->control_address);
      if (address == nullptr)
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Not an IP address: %s", priv->control_address);
          return FALSE;
        }
      g_ptr_array_add (addresses, address);
    }
  else
    {
      g_ptr_array_add (addresses, g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4));
      g_ptr_array_add (addresses, g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV6));
    }

  guint bound = 0;
  for (guint i = 0; i < addresses->len; i++)
    {
      auto *address = G_INET_ADDRESS (addresses->pdata[i]);
      g_autoptr (GSocketAddress) socket_address = g_inet_socket_address_new (address, port);
      g_autoptr (GSocketAddress) effective = nullptr;
      g_autoptr (GError) local_error = nullptr;
      if (!g_socket_listener_add_address (listener, socket_address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                          nullptr, &effective, &local_error))
        {
          /* A machine without IPv6 still serves on 127.0.0.1; any other
           * failure (the port is taken) ends the start-up. */
          gboolean ipv6_missing = priv->control_address == nullptr
                                  && g_inet_address_get_family (address) == G_SOCKET_FAMILY_IPV6
                                  && (g_error_matches (local_error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)
                                      || g_error_matches (local_error, G_IO_ERROR, G_IO_ERROR_FAILED)
                                      || g_error_matches (local_error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
          if (ipv6_missing && bound > 0)
            continue;
          g_propagate_error (error, g_steal_pointer (&local_error));
          return FALSE;
        }
      bound++;
      /* With port 0, every further address takes the same port. */
      port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (effective));
    }
  priv->bound_port = port;
  return TRUE;
}

/* GApplication */

static void
kux_application_startup (GApplication *application) noexcept
{
  auto *self = KUX_APPLICATION (application);
  KuxApplicationPrivate *priv = get_priv (self);

  G_APPLICATION_CLASS (kux_application_parent_class)->startup (application);

  zeq_log_setup ("vandrel", 0);
  KUX_LOG_INFO ("Usb service startup");
  kux_hub_port_walk_forget_warnings ();

  g_autoptr (GError) error = nullptr;
  if (!kux_platform_start (priv->machine_file, &error))
    {
      KUX_LOG_WARNING ("There was a problem loading the machine: %s", error->message);
      priv->exit_status = 1;
      g_application_quit (application);
      return;
    }

  /* The identity that TLS connections present: kept across restarts, made
   * on the first start (or when asked); a key others can read stops the
   * start. */
  g_autofree gchar *state_dir = priv->state_dir != nullptr ? g_strdup (priv->state_dir)
                                                           : kux_identity_default_state_dir ();
  priv->identity = kux_identity_load_or_create (state_dir, priv->new_identity, &error);
  if (priv->identity == nullptr)
    {
      KUX_LOG_WARNING ("There was a problem with the service's identity: %s", error->message);
      priv->exit_status = 1;
      g_application_quit (application);
      return;
    }
  KUX_LOG_INFO ("Service identity %s: %s", kux_identity_get_path (priv->identity),
                kux_identity_get_sha256 (priv->identity));

  /* The policy is in force before the first connection and the first
   * enumeration (which must know whether to read every interface).  The
   * watch comes first: a change made while the policy is read is then
   * reported, and read again. */
  g_autoptr (GError) watch_error = nullptr;
  priv->policy_watch = kux_policy_key_watch_new (on_policy_key_changed, self, &watch_error);
  if (priv->policy_watch == nullptr)
    KUX_LOG_WARNING ("There was a problem watching the sharing policy: %s", watch_error->message);
  load_policy (self);

  /* The accept loop starts once every address is added. */
  priv->listener = g_socket_listener_new ();
  priv->accept_cancellable = g_cancellable_new ();
  /* Many clients may connect at once (a desktop host starting its sessions);
   * GLib's default backlog of 10 makes the rest retry for seconds. */
  g_socket_listener_set_backlog (priv->listener, kListenBacklog);
  if (!add_control_listener (self, &error))
    {
      KUX_LOG_WARNING ("There was a problem with the control service: %s", error->message);
      priv->exit_status = 1;
      g_application_quit (application);
      return;
    }
  accept_next (self);
  start_enumeration (self);
}

static void
kux_application_activate (GApplication *application) noexcept
{
  G_APPLICATION_CLASS (kux_application_parent_class)->activate (application);
}

/* Runs after the main loop has stopped: give every shared port back before
 * the process exits.  Releasing the control connections releases their
 * receivers, whose disposal starts the closes; those run to their end. */
static void
kux_application_shutdown (GApplication *application) noexcept
{
  auto *self = KUX_APPLICATION (application);
  KuxApplicationPrivate *priv = get_priv (self);

  priv->stopping = TRUE;
  if (priv->timeout_id != 0)
    {
      g_source_remove (priv->timeout_id);
      priv->timeout_id = 0;
    }
  stop_accepting (self);
  g_list_free_full (g_steal_pointer (&priv->control_connections), g_object_unref);
  priv->n_control_connections = 0;

  gint64 deadline = g_get_monotonic_time () + kStopWaitMicroseconds;
  while ((kux_shared_device_get_work_in_flight () > 0 || priv->enumerating) && g_get_monotonic_time () < deadline)
    {
      GSource *tick = g_timeout_source_new (20);
      g_source_set_callback (
          tick, [] (gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach (tick, nullptr);
      g_main_context_iteration (nullptr, TRUE);
      g_source_destroy (tick);
      g_source_unref (tick);
    }
  /* Deliver the completions that the last closes queued. */
  while (g_main_context_pending (nullptr))
    g_main_context_iteration (nullptr, FALSE);

  g_clear_pointer (&priv->policy_watch, kux_policy_key_watch_free);
  if (priv->listener != nullptr)
    kux_platform_stop ();

  /* The last record of a clean stop, as "Usb service startup" is the first
   * of every start; a failed start-up has said why already. */
  if (priv->exit_status == 0)
    KUX_LOG_INFO ("Usb service stopped");
  G_APPLICATION_CLASS (kux_application_parent_class)->shutdown (application);
}

KuxIdentity *
kux_application_get_identity (KuxApplication *app)
{
  g_return_val_if_fail (KUX_IS_APPLICATION (app), nullptr);
  return get_priv (app)->identity;
}

KuxApplication *
kux_application_new (void)
{
  return KUX_APPLICATION (g_object_new (KUX_TYPE_APPLICATION, "application-id", KUX_APPLICATION_ID, nullptr));
}

static void
kux_application_class_init (KuxApplicationClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GApplicationClass *application_class = G_APPLICATION_CLASS (klass);

  object_class->dispose = kux_application_dispose;
  object_class->finalize = kux_application_finalize;
  object_class->get_property = kux_application_get_property;
  object_class->set_property = kux_application_set_property;
  application_class->startup = kux_application_startup;
  application_class->activate = kux_application_activate;
  application_class->shutdown = kux_application_shutdown;

  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  properties[PROP_CONTROL_PORT] = g_param_spec_uint ("control-port", "Control port",
                                                     "TCP port of the control listener (0: any free port)", 0, 65535,
                                                     KUX_CONTROL_PORT, flags);
  properties[PROP_CONTROL_ADDRESS] = g_param_spec_string (
      "control-address", "Control address", "Address of the control listener (NULL: loopback only)", nullptr, flags);
  properties[PROP_MAX_CONTROL_CONNECTIONS] = g_param_spec_uint (
      "max-control-connections", "Most control connections",
      "Control connections open or being checked at once; more are refused at once", 1, G_MAXINT,
      KUX_DEFAULT_MAX_CONTROL_CONNECTIONS, flags);
  properties[PROP_MAX_PEER_CHECKS] = g_param_spec_uint ("max-peer-checks", "Most peer checks",
                                                        "Control connections whose account is checked at once", 1, 1024,
                                                        KUX_DEFAULT_MAX_PEER_CHECKS, flags);
  properties[PROP_COMMAND_TIMEOUT] = g_param_spec_uint ("command-timeout", "Command time-out",
                                                        "Seconds a begun command frame has to arrive in full", 1,
                                                        24 * 3600, KUX_DEFAULT_COMMAND_TIMEOUT, flags);
  properties[PROP_COMMAND_BUDGET] = g_param_spec_uint64 ("command-budget", "Command budget",
                                                         "Bytes that incomplete command frames may hold, service-wide",
                                                         1, G_MAXUINT64, KUX_DEFAULT_COMMAND_BUDGET, flags);
  properties[PROP_MACHINE_FILE] = g_param_spec_string ("machine-file", "Machine file",
                                                       "Simulated machine (NULL: the built-in one)", nullptr, flags);
  properties[PROP_STATE_DIR] = g_param_spec_string (
      "state-dir", "State folder", "Where the identity is kept (NULL: the default folder)", nullptr, flags);
  properties[PROP_NEW_IDENTITY] = g_param_spec_boolean (
      "new-identity", "New identity", "Make a new identity at start-up, replacing the kept one", FALSE, flags);
  properties[PROP_EXIT_STATUS] = g_param_spec_int (
      "exit-status", "Exit status", "Non-zero after a failed start-up", 0, 255, 0,
      static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (object_class, N_PROPS, properties);

  signals[SIGNAL_DEVICES_CHANGED] = g_signal_new ("devices-changed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                  G_STRUCT_OFFSET (KuxApplicationClass, devices_changed), nullptr,
                                                  nullptr, nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_REPORT_CHANGED] = g_signal_new ("report-changed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                                                 G_STRUCT_OFFSET (KuxApplicationClass, report_changed), nullptr,
                                                 nullptr, nullptr, G_TYPE_NONE, 0);
}
