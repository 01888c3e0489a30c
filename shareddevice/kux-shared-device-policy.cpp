/* KuxSharedDevice and the sharing policy: the check of the device that the
 * filter driver holds on the port, made by the setup once the device is
 * ready (before it is announced or read from) and on demand when the policy
 * changes.  The "add" command checked the USB snapshot; the device on the
 * port may have been swapped since, and the snapshot may not know every
 * configuration of it.
 *
 * Runs on the setup worker, or on a task thread for the demand; the hub
 * driver is asked for the port's device directly (a handle of its own, no
 * request on the device's control device handle but the hardware id).
 */
#include "shareddevice/kux-shared-device-private.h"

#include "enumeration/kux-hub-port-walk.h"

namespace kux::shared_device {

gboolean
check_policy (KuxSharedDevice *self, KuxSharingPolicy *policy, gchar **refusal)
{
  if (policy == nullptr || !kux_sharing_policy_restricts_devices (policy))
    return TRUE;

  g_autoptr (KuxDeviceInfo) device = kux_hub_port_walk_read_device (self->usb_hub_name, self->usb_port);
  if (device == nullptr)
    {
      /* What cannot be read cannot be checked: refused, as "add" refuses a
       * port the tree shows no device on. */
      *refusal = g_strdup_printf ("Sharing port %u of %s is not allowed by policy: %s", self->usb_port,
                                  self->usb_hub_name, "the hub driver cannot describe the device on that port");
      return FALSE;
    }

  /* The filter driver names the device it holds; one other than the hub
   * driver's was swapped in while this looked. */
  g_autofree gchar *hardware_id = query_hardware_id (self);
  guint16 vendor_id = 0;
  guint16 product_id = 0;
  if (parse_hardware_id (hardware_id, &vendor_id, &product_id)
      && (vendor_id != device->vendor_id || product_id != device->product_id))
    {
      g_autofree gchar *reason = g_strdup_printf ("the filter driver holds another device (%04x:%04x)", vendor_id,
                                                  product_id);
      *refusal = kux_sharing_policy_describe_refusal (device, reason);
      return FALSE;
    }

  g_autofree gchar *reason = nullptr;
  if (kux_sharing_policy_allows_device (policy, device, &reason))
    return TRUE;
  *refusal = kux_sharing_policy_describe_refusal (device, reason);
  return FALSE;
}

}  // namespace kux::shared_device

using namespace kux::shared_device;

static void
check_policy_in_thread (GTask *task, gpointer source_object, gpointer task_data, GCancellable *) noexcept
{
  WorkInFlight in_flight;
  auto *self = KUX_SHARED_DEVICE (source_object);
  auto *policy = KUX_SHARING_POLICY (task_data);
  gchar *refusal = nullptr;
  if (check_policy (self, policy, &refusal))
    g_task_return_pointer (task, nullptr, nullptr);
  else
    g_task_return_pointer (task, refusal, g_free);
}

void
kux_shared_device_check_policy_async (KuxSharedDevice *shared_device, KuxSharingPolicy *policy,
                                      GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));
  g_return_if_fail (KUX_IS_SHARING_POLICY (policy));

  g_atomic_int_inc (&work_in_flight);
  GTask *task = g_task_new (shared_device, cancellable, callback, user_data);
  g_task_set_name (task, "kux_shared_device_check_policy_async");
  g_task_set_task_data (task, g_object_ref (policy), g_object_unref);
  g_task_run_in_thread (task, check_policy_in_thread);
  g_object_unref (task);
}

gboolean
kux_shared_device_check_policy_finish (KuxSharedDevice *shared_device, GAsyncResult *result, gchar **refusal,
                                       GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), FALSE);
  g_return_val_if_fail (refusal != NULL && *refusal == NULL, FALSE);

  GError *local_error = nullptr;
  auto *text = static_cast<gchar *> (g_task_propagate_pointer (G_TASK (result), &local_error));
  if (local_error != nullptr)
    {
      g_propagate_error (error, local_error);
      return FALSE;
    }
  if (text == nullptr)
    return TRUE;
  *refusal = text;
  return FALSE;
}
