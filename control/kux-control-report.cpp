/* KuxControlConnection's reports: "get-usb-tree" built from the current
 * USB snapshot, "watch-usb-tree" with the generation that moves when this
 * connection's report changes, and "get-sharings" over the whole service. */
#include "control/kux-control-connection-private.h"

#include <algorithm>
#include <cstring>

#include "control/zeqpvq.h"
#include "enumeration/kux-device-info.h"
#include "platform/kux-hub-driver.h"
#include "receiver/kux-receiver.h"
#include "service/kux-application.h"
#include "service/zeq-gcommon.h"
#include "shareddevice/kux-shared-device.h"

namespace kux::control {

namespace {

/* "watch-usb-tree": how long a watch waits without a change. */
constexpr guint32 kWatchDefaultTimeoutMs = 30000;
constexpr guint32 kWatchMaxTimeoutMs = 600000;

}  // namespace

/* Builds the entry directly: a tree of a thousand nodes has fifteen
 * thousand of them, and parsing a format string for each one dominates. */
static void
add_entry (GVariantBuilder *dict, const char *key, GVariant *value)
{
  g_variant_builder_add_value (dict,
                               g_variant_new_dict_entry (g_variant_new_string (key), g_variant_new_variant (value)));
}

static void
add_text_entry (GVariantBuilder *dict, const char *key, const char *text)
{
  if (text != nullptr && g_utf8_validate (text, -1, nullptr))
    add_entry (dict, key, g_variant_new_string (text));
}

/* The short location of @device under the hub at @hub_location (NULL for a
 * root hub, the @index-th record of the snapshot): "1" for the first root
 * hub, "1-3" for port 3 of it, "1-3.2" for port 2 of the hub there, as
 * `lsusb -t` and usbip number them.  Root hubs take the number of their
 * "RootHub#N" name. */
static void
format_location (char *buffer, gsize size, const char *hub_location, KuxDeviceInfo *device, guint index)
{
  if (hub_location == nullptr)
    {
      const char *name = device->description;
      guint64 number = index + 1;
      if (name != nullptr && g_str_has_prefix (name, "RootHub#"))
        g_ascii_string_to_unsigned (name + strlen ("RootHub#"), 10, 1, G_MAXUINT32, &number, nullptr);
      g_snprintf (buffer, size, "%" G_GUINT64_FORMAT, number);
      return;
    }
  const guint port = device->device_class == kux::hub_driver::kUsbClassHub ? device->hub_port : device->port;
  g_snprintf (buffer, size, "%s%c%u", hub_location, strchr (hub_location, '-') == nullptr ? '-' : '.', port);
}

static void
add_usb_tree_entries (KuxControlConnection *self, GList *devices, GVariantBuilder *builder, KuxSharingPolicy *policy,
                      const char *hub_location)
{
  guint index = 0;
  for (GList *l = devices; l != nullptr; l = l->next, index++)
    {
      auto *device = static_cast<KuxDeviceInfo *> (l->data);
      if (device == nullptr)
        continue;
      const char *driver_key_name = kux_device_info_get_driver_key_name (device);
      if (driver_key_name == nullptr)
        continue;
      /* Seven levels of hubs at most (USB allows five). */
      char location[64];
      format_location (location, sizeof location, hub_location, device, index);
      GVariantBuilder dict;
      g_variant_builder_init (&dict, G_VARIANT_TYPE_VARDICT);
      add_text_entry (&dict, "usbhub", driver_key_name);
      add_text_entry (&dict, "param", device->param);
      add_text_entry (&dict, "name", device->description);
      add_entry (&dict, "usbport", g_variant_new_int32 (device->port));
      add_entry (&dict, "dev-conn", g_variant_new_boolean (device->connected != FALSE));
      add_entry (&dict, "dev-hub", g_variant_new_boolean (device->device_class == kux::hub_driver::kUsbClassHub));
      add_entry (&dict, "dev-count", g_variant_new_int32 (static_cast<gint32> (g_list_length (device->children))));
      add_entry (&dict, "uns-dev-class", g_variant_new_int32 (device->device_class));
      add_entry (&dict, "uns-dev-subclass", g_variant_new_int32 (device->device_subclass));
      add_entry (&dict, "uns-dev-protocol", g_variant_new_int32 (device->device_protocol));
      add_entry (&dict, "uns-dev-id-vendor", g_variant_new_int32 (device->vendor_id));
      add_entry (&dict, "uns-dev-id-product", g_variant_new_int32 (device->product_id));
      const char *unique_id = device->unique_id;
      add_entry (
          &dict, "uns-dev-unic-id",
          g_variant_new_string (unique_id != nullptr && g_utf8_validate (unique_id, -1, nullptr) ? unique_id : ""));
      KuxSharedDevice *shared = find_shared_device_for_device_info (self, device);
      if (shared != nullptr)
        {
          add_entry (&dict, "dev-shared", g_variant_new_boolean (TRUE));
          add_entry (&dict, "status", g_variant_new_int32 (kux_shared_device_get_state (shared)));
          add_entry (&dict, "id", g_variant_new_int32 (kux_shared_device_get_id (shared)));
        }
      if (device->port != 0 && sharing_was_ended (self, device->param, device->port))
        add_entry (&dict, "ended", g_variant_new_string ("end-sharing"));
      g_autofree gchar *reason = nullptr;
      if (policy_denies (policy, device, &reason))
        {
          add_entry (&dict, "policy", g_variant_new_string ("denied"));
          add_text_entry (&dict, "policy-reason", reason);
        }
      add_text_entry (&dict, "location", location);
      g_variant_builder_add_value (builder, g_variant_builder_end (&dict));

      if (device->device_class == kux::hub_driver::kUsbClassHub)
        add_usb_tree_entries (self, device->children, builder, policy, location);
    }
}

/* The report of "get-usb-tree" for this connection, as it stands now
 * (floating).  "watch-usb-tree" answers and compares the same report. */
static GVariant *
build_usb_tree_report (KuxControlConnection *self)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("aa{sv}"));

  /* Without a running application there is no snapshot: answer an empty
   * tree rather than leaving the client without a reply. */
  GApplication *application = g_application_get_default ();
  if (KUX_IS_APPLICATION (application))
    {
      GList *devices = kux_application_get_devices (KUX_APPLICATION (application));
      add_usb_tree_entries (self, devices, &builder, current_policy (), nullptr);
      kux_device_list_free (devices);
    }
  return g_variant_builder_end (&builder);
}

void
get_usb_tree (KuxControlConnection *self)
{
  write_reply_to_control_connection (self, build_usb_tree_report (self));
}

/* "watch-usb-tree" */

/* The one place where the generation moves: builds the report this
 * connection would get now and compares it with the last one answered.
 * The generation starts at 1 and grows by one for each report that differs
 * from the one before.  Returns the current report (a new reference). */
static GVariant *
update_report_generation (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  GVariant *report = g_variant_ref_sink (build_usb_tree_report (self));

  /* Two reports are equal when their normal forms are. */
  guint8 digest[32];
  gsize digest_size = sizeof digest;
  g_autoptr (GChecksum) checksum = g_checksum_new (G_CHECKSUM_SHA256);
  g_checksum_update (checksum, static_cast<const guchar *> (g_variant_get_data (report)),
                     static_cast<gssize> (g_variant_get_size (report)));
  g_checksum_get_digest (checksum, digest, &digest_size);
  if (priv->generation == 0)
    priv->generation = 1;
  else if (memcmp (digest, priv->last_report_digest, sizeof digest) != 0)
    priv->generation++;
  else
    return report;
  memcpy (priv->last_report_digest, digest, sizeof digest);
  return report;
}

void
end_watch (KuxControlConnection *self)
{
  auto *priv = kux_control_connection_get_private (self);
  WatchWait *watch = g_steal_pointer (&priv->watch);
  if (watch == nullptr)
    return;
  if (watch->timeout_id != 0)
    g_source_remove (watch->timeout_id);
  if (watch->report_handler != 0)
    g_signal_handler_disconnect (watch->application, watch->report_handler);
  if (watch->socket_source != nullptr)
    {
      g_source_destroy (watch->socket_source);
      g_source_unref (watch->socket_source);
    }
  delete watch;
}

static void
answer_watch (KuxControlConnection *self, GVariant *report)
{
  auto *priv = kux_control_connection_get_private (self);
  write_reply_to_control_connection (self, g_variant_new ("(t@aa{sv})", priv->generation, report));
}

/* Something that the report may show has changed: a waiting watch is
 * answered when its report differs from the one it was given. */
void
on_report_may_have_changed (KuxControlConnection *self) noexcept
{
  auto *priv = kux_control_connection_get_private (self);
  if (priv->watch == nullptr)
    return;
  const guint64 before = priv->generation;
  g_autoptr (GVariant) report = update_report_generation (self);
  if (priv->generation == before)
    return;
  end_watch (self);
  answer_watch (self, report);
}

static gboolean
on_watch_timeout (gpointer user_data) noexcept
{
  auto *self = KUX_CONTROL_CONNECTION (user_data);
  auto *priv = kux_control_connection_get_private (self);
  priv->watch->timeout_id = 0;
  end_watch (self);
  g_autoptr (GVariant) report = update_report_generation (self);
  answer_watch (self, report);
  return G_SOURCE_REMOVE;
}

/* The socket became readable while a watch waits: either the client has
 * gone (end of stream or an error), or it sent its next command early,
 * which waits in the socket as usual and is not watched any further. */
static gboolean
on_watch_socket_ready (GSocket *socket, GIOCondition, gpointer user_data) noexcept
{
  auto *self = KUX_CONTROL_CONNECTION (user_data);
  auto *priv = kux_control_connection_get_private (self);

  gchar byte = 0;
  GInputVector vector = { &byte, 1 };
  gint flags = G_SOCKET_MSG_PEEK;
  g_autoptr (GError) error = nullptr;
  const gboolean blocking = g_socket_get_blocking (socket);
  g_socket_set_blocking (socket, FALSE);
  gssize peeked = g_socket_receive_message (socket, nullptr, &vector, 1, nullptr, nullptr, &flags, nullptr, &error);
  g_socket_set_blocking (socket, blocking);

  if (peeked < 0 && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
    return G_SOURCE_CONTINUE;
  g_clear_pointer (&priv->watch->socket_source, g_source_unref);
  if (peeked > 0)
    return G_SOURCE_REMOVE;

  /* Gone: nothing is written; the owner drops this connection. */
  KUX_LOG_INFO ("The control client went away during watch-usb-tree");
  end_watch (self);
  emit_disconnected (self);
  return G_SOURCE_REMOVE;
}

void
watch_usb_tree (KuxControlConnection *self, GVariant *value)
{
  auto *priv = kux_control_connection_get_private (self);
  guint64 since = 0;
  const gboolean has_since = value != nullptr && g_variant_lookup (value, "since", "t", &since);
  guint32 timeout_ms = kWatchDefaultTimeoutMs;
  if (value != nullptr)
    g_variant_lookup (value, "timeout-ms", "u", &timeout_ms);
  timeout_ms = MIN (timeout_ms, kWatchMaxTimeoutMs);

  g_autoptr (GVariant) report = update_report_generation (self);
  GApplication *application = g_application_get_default ();
  if (!has_since || since != priv->generation || !KUX_IS_APPLICATION (application))
    {
      answer_watch (self, report);
      return;
    }

  auto *watch = new WatchWait ();
  priv->watch = watch;
  watch->application = application;
  watch->report_handler = g_signal_connect_swapped (application, "report-changed",
                                                    G_CALLBACK (on_report_may_have_changed), self);
  watch->timeout_id = g_timeout_add (timeout_ms, on_watch_timeout, self);
  watch->socket_source = g_socket_create_source (g_socket_connection_get_socket (priv->connection),
                                                 static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback (watch->socket_source, G_SOURCE_FUNC (on_watch_socket_ready), self, nullptr);
  g_source_attach (watch->socket_source, nullptr);
}

/* "get-sharings" */

static gint64
sharing_order (GVariant *entry)
{
  gint32 id = 0;
  /* Claims without a device come after every sharing, and rules (no hub)
   * after every claim. */
  if (g_variant_lookup (entry, "id", "i", &id))
    return id;
  g_autoptr (GVariant) hub = g_variant_lookup_value (entry, "usbhub", G_VARIANT_TYPE_STRING);
  return hub != nullptr ? G_MAXINT64 - 1 : G_MAXINT64;
}

/* Every sharing and claim of the whole service, in id order. */
void
get_sharings (KuxControlConnection *self)
{
  g_autoptr (GPtrArray) entries = g_ptr_array_new_with_free_func (reinterpret_cast<GDestroyNotify> (g_variant_unref));
  GApplication *application = g_application_get_default ();
  if (KUX_IS_APPLICATION (application))
    for (GList *c = kux_application_get_control_connections (KUX_APPLICATION (application)); c != nullptr; c = c->next)
      for (GList *r = kux_control_connection_get_receivers (KUX_CONTROL_CONNECTION (c->data)); r != nullptr;
           r = r->next)
        kux_receiver_append_sharings (KUX_RECEIVER (r->data), entries);

  /* Stable, so claims keep the order in which they were made. */
  std::stable_sort (entries->pdata, entries->pdata + entries->len, [] (gpointer a, gpointer b) {
    return sharing_order (static_cast<GVariant *> (a)) < sharing_order (static_cast<GVariant *> (b));
  });
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("aa{sv}"));
  for (guint i = 0; i < entries->len; i++)
    g_variant_builder_add_value (&builder, static_cast<GVariant *> (entries->pdata[i]));
  write_reply_to_control_connection (self, g_variant_builder_end (&builder));
}

}  // namespace kux::control
