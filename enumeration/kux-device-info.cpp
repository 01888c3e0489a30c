/* KuxDeviceInfo records and device lists.  A record owns its texts and one
 * reference per child; only the reference count changes after the
 * enumeration that built it, atomically, so records cross threads freely. */
#include "enumeration/kux-device-info.h"

#include "platform/kux-hub-driver.h"

#include "enumeration/kux-hub-port-walk.h"

// Creates, shares and frees the nodes of the USB tree. Both constructors start from a zeroed
// record with one reference, which passes to the caller; a hub is also handed to the port walk
// before it is returned. Lists hold their entries through the same ref and unref pair, and the
// last unref of a hub drops its children in turn, so a whole tree can go with its root.
static KuxDeviceInfo *
device_info_alloc (void)
{
  KuxDeviceInfo *device = g_new0 (KuxDeviceInfo, 1);
  device->ref_count = 1;
  return device;
}

static void
unref_device (gpointer data) noexcept
{
  kux_device_info_unref (static_cast<KuxDeviceInfo *> (data));
}

KuxDeviceInfo *
kux_device_info_new_device (const gchar *driver_key_name, const gchar *param, guint8 device_class,
                            guint8 device_subclass, guint8 device_protocol, guint16 vendor_id, guint16 product_id,
                            guint8 port, const gchar *description, gboolean connected)
{
  KuxDeviceInfo *device = device_info_alloc ();

  // g_strdup() turns NULL into NULL, so a missing key or description needs no check here.
  device->driver_key_name = g_strdup (driver_key_name);
  device->param = g_strdup (param);
  device->device_class = device_class;
  device->device_subclass = device_subclass;
  device->device_protocol = device_protocol;
  device->vendor_id = vendor_id;
  device->product_id = product_id;
  device->port = port;
  device->description = g_strdup (description);
  device->connected = connected;
  return device;
}

KuxDeviceInfo *
kux_device_info_new_hub (const gchar *driver_key_name, const gchar *hub_name, const gchar *description)
{
  KuxDeviceInfo *hub = device_info_alloc ();

  hub->driver_key_name = g_strdup (driver_key_name);
  hub->param = g_strdup (hub_name);
  hub->device_class = kux::hub_driver::kUsbClassHub;
  hub->description = g_strdup (description);

  // The name is tested first, so the walk never starts on a hub without one.
  if (hub_name == nullptr || !kux_hub_port_walk_fill (hub))
    {
      // This is the sole reference, so it frees the record and whatever the walk had already
      // stored in it.
      kux_device_info_unref (hub);
      return nullptr;
    }
  return hub;
}

KuxDeviceInfo *
kux_device_info_ref (KuxDeviceInfo *device)
{
  g_return_val_if_fail (device != NULL, nullptr);

  g_atomic_int_inc (&device->ref_count);
  return device;
}

void
kux_device_info_unref (KuxDeviceInfo *device)
{
  g_return_if_fail (device != NULL);

  // With two holders, the first drop leaves 1 and returns; the second reaches 0 and frees.
  if (!g_atomic_int_dec_and_test (&device->ref_count))
    return;

  g_free (device->driver_key_name);
  g_free (device->param);
  g_free (device->description);
  g_free (device->unique_id);
  g_free (device->interface_classes);
  /* Children go with their hub unless someone else still holds them. */
  g_list_free_full (device->children, unref_device);
  g_free (device);
}

const gchar *
kux_device_info_get_driver_key_name (KuxDeviceInfo *device)
{
  g_return_val_if_fail (device != NULL, nullptr);

  return device->driver_key_name;
}

static gpointer
copy_device_ref (gconstpointer src, gpointer) noexcept
{
  return kux_device_info_ref (static_cast<KuxDeviceInfo *> (const_cast<gpointer> (src)));
}

GList *
kux_device_list_copy (GList *list)
{
  // The copy function returns the same pointer with its count raised, so only the list cells are
  // new.
  return g_list_copy_deep (list, copy_device_ref, nullptr);
}

void
kux_device_list_free (GList *list)
{
  g_list_free_full (list, unref_device);
}
