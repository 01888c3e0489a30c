/* KuxControlConnection and the sharing policy: whether "add" may share a
 * port, the sharings a changed policy ends, and the devices the kept claims
 * may see.  Main loop thread only. */
#include "control/kux-control-connection-private.h"

#include "enumeration/kux-device-info.h"
#include "policy/kux-sharing-policy.h"
#include "receiver/kux-receiver.h"
#include "service/kux-application.h"
#include "service/zeq-gcommon.h"
#include "shareddevice/kux-shared-device.h"

namespace kux::control {

KuxSharingPolicy *
current_policy (void)
{
  GApplication *application = g_application_get_default ();
  return KUX_IS_APPLICATION (application) ? kux_application_get_policy (KUX_APPLICATION (application)) : nullptr;
}

/* Whether the policy says anything about @device: devices on a port only
 * (a root hub is never shared). */
gboolean
policy_denies (KuxSharingPolicy *policy, KuxDeviceInfo *device, gchar **reason)
{
  if (policy == nullptr || !kux_sharing_policy_restricts_devices (policy) || device->port == 0 || !device->connected)
    return FALSE;
  return !kux_sharing_policy_allows_device (policy, device, reason);
}

static void
log_policy_refusal (KuxDeviceInfo *device, const char *reason)
{
  g_autofree gchar *line = kux_sharing_policy_describe_refusal (device, reason);
  KUX_LOG_WARNING ("%s", line);
}

/* The records of @devices (the whole tree) on @usb_hub's port @usb_port.
 * The whole hub name counts: it is the one the filter driver shares. */
static void
find_port_records (GList *devices, const char *usb_hub, guint8 usb_port, GPtrArray *found)
{
  for (GList *l = devices; l != nullptr; l = l->next)
    {
      auto *device = static_cast<KuxDeviceInfo *> (l->data);
      if (device == nullptr)
        continue;
      if (device->port == usb_port && g_strcmp0 (device->param, usb_hub) == 0)
        g_ptr_array_add (found, device);
      find_port_records (device->children, usb_hub, usb_port, found);
    }
}

/* Whether "add" may share @usb_hub's port @usb_port.  A port where the
 * current tree knows no device cannot be checked, and is refused while the
 * policy restricts devices. */
gboolean
policy_allows_port (const char *usb_hub, guint8 usb_port)
{
  KuxSharingPolicy *policy = current_policy ();
  if (policy == nullptr || !kux_sharing_policy_restricts_devices (policy))
    return TRUE;
  GList *devices = kux_application_get_devices (KUX_APPLICATION (g_application_get_default ()));
  g_autoptr (GPtrArray) found = g_ptr_array_new ();
  find_port_records (devices, usb_hub, usb_port, found);
  gboolean allowed = found->len > 0;
  for (guint i = 0; i < found->len; i++)
    if (!static_cast<KuxDeviceInfo *> (found->pdata[i])->connected)
      allowed = FALSE;
  if (!allowed)
    KUX_LOG_WARNING ("Sharing port %u of %s is not allowed by policy: %s", usb_port, usb_hub,
                     "no device on that port in the current USB tree");
  for (guint i = 0; i < found->len && allowed; i++)
    {
      auto *device = static_cast<KuxDeviceInfo *> (found->pdata[i]);
      g_autofree gchar *reason = nullptr;
      if (policy_denies (policy, device, &reason))
        {
          log_policy_refusal (device, reason);
          allowed = FALSE;
        }
    }
  kux_device_list_free (devices);
  return allowed;
}

void
enforce_policy_on_devices (KuxControlConnection *self, KuxSharingPolicy *policy, GList *devices)
{
  auto *priv = kux_control_connection_get_private (self);
  for (GList *l = devices; l != nullptr; l = l->next)
    {
      auto *device = static_cast<KuxDeviceInfo *> (l->data);
      if (device == nullptr)
        continue;
      g_autofree gchar *reason = nullptr;
      if (policy_denies (policy, device, &reason))
        for (GList *r = priv->receivers; r != nullptr; r = r->next)
          {
            auto *receiver = KUX_RECEIVER (r->data);
            KuxSharedDevice *shared = kux_receiver_get_shared_device_from_device_info (receiver, device);
            if (shared == nullptr || kux_shared_device_is_closing (shared))
              continue;
            log_policy_refusal (device, reason);
            kux_receiver_remove_shared_device (receiver, shared);
          }
      enforce_policy_on_devices (self, policy, device->children);
    }
}

/* Copies of the connected devices of @devices that the policy allows, as
 * one flat list without children.  */
static void
collect_claimable (KuxControlConnection *self, KuxSharingPolicy *policy, GList *devices, GList **out,
                   GHashTable *refused)
{
  auto *priv = kux_control_connection_get_private (self);
  for (GList *l = devices; l != nullptr; l = l->next)
    {
      auto *device = static_cast<KuxDeviceInfo *> (l->data);
      if (device == nullptr)
        continue;
      collect_claimable (self, policy, device->children, out, refused);
      if (!device->connected)
        continue;
      g_autofree gchar *reason = nullptr;
      if (!policy_denies (policy, device, &reason))
        {
          KuxDeviceInfo *copy = kux_device_info_new_device (
              device->driver_key_name, device->param, device->device_class, device->device_subclass,
              device->device_protocol, device->vendor_id, device->product_id, device->port, device->description, TRUE);
          /* What the rules match on. */
          copy->unique_id = g_strdup (device->unique_id);
          if (device->interface_classes != nullptr)
            {
              copy->interface_classes = static_cast<guint8 *> (
                  g_memdup2 (device->interface_classes, 3 * device->n_interfaces));
              copy->n_interfaces = device->n_interfaces;
            }
          *out = g_list_prepend (*out, copy);
          continue;
        }
      /* A device that a claim or a rule of this connection would take. */
      gboolean claimed = rules_match (self, device);
      for (GList *r = priv->receivers; r != nullptr && !claimed; r = r->next)
        claimed = kux_receiver_has_claim (KUX_RECEIVER (r->data), device->param, device->port);
      if (!claimed)
        continue;
      gchar *key = g_strdup_printf ("%s\n%u\n%04x:%04x", device->param, device->port, device->vendor_id,
                                    device->product_id);
      if (priv->refused_claims == nullptr || !g_hash_table_contains (priv->refused_claims, key))
        log_policy_refusal (device, reason);
      g_hash_table_add (refused, key);
    }
}

/* The snapshot as the kept claims see it: a device the policy forbids is no
 * device, so a claim neither announces it again nor keeps it.  Without a
 * device policy, @devices itself. */
GList *
claimable_devices (KuxControlConnection *self, GList *devices)
{
  auto *priv = kux_control_connection_get_private (self);
  KuxSharingPolicy *policy = current_policy ();
  if (policy == nullptr || !kux_sharing_policy_restricts_devices (policy))
    {
      g_clear_pointer (&priv->refused_claims, g_hash_table_unref);
      return devices;
    }
  GHashTable *refused = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
  GList *claimable = nullptr;
  collect_claimable (self, policy, devices, &claimable, refused);
  g_clear_pointer (&priv->refused_claims, g_hash_table_unref);
  priv->refused_claims = refused;
  return claimable;
}

}  // namespace kux::control

namespace {

/* One check of kux_control_connection_recheck_policy: the receiver that
 * holds the device, kept until the check is done. */
void
on_recheck_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  auto *shared = KUX_SHARED_DEVICE (source);
  g_autoptr (KuxReceiver) receiver = KUX_RECEIVER (user_data);
  g_autofree gchar *refusal = nullptr;
  g_autoptr (GError) error = nullptr;
  if (kux_shared_device_check_policy_finish (shared, result, &refusal, &error) || error != nullptr)
    return;
  /* Ended meanwhile (by the snapshot's check, a "delete"): nothing to do. */
  if (kux_shared_device_is_closing (shared)
      || g_list_find (kux_receiver_get_shared_devices (receiver), shared) == nullptr)
    return;
  KUX_LOG_WARNING ("%s", refusal);
  kux_receiver_remove_shared_device (receiver, shared);
}

}  // namespace

void
kux_control_connection_recheck_policy (KuxControlConnection *connection, KuxSharingPolicy *policy)
{
  g_return_if_fail (KUX_IS_CONTROL_CONNECTION (connection));
  g_return_if_fail (KUX_IS_SHARING_POLICY (policy));

  if (!kux_sharing_policy_restricts_devices (policy))
    return;
  auto *priv = kux_control_connection_get_private (connection);
  for (GList *r = priv->receivers; r != nullptr; r = r->next)
    for (GList *d = kux_receiver_get_shared_devices (KUX_RECEIVER (r->data)); d != nullptr; d = d->next)
      {
        auto *shared = KUX_SHARED_DEVICE (d->data);
        if (!kux_shared_device_is_closing (shared))
          kux_shared_device_check_policy_async (shared, policy, priv->cancellable, on_recheck_ready,
                                                g_object_ref (r->data));
      }
}
