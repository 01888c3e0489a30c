/* KuxDeviceEnumerator: finds every USB host controller, identifies each
 * controller's root hub once and builds one hub record per root hub (whose
 * ports the hub walk fills).  One enumerator serves one enumeration, on one
 * worker thread; every call blocks on Windows device requests.
 *
 * Also here: the search of the device tree for the node that carries a given
 * driver key, and its two property readers.
 */
#pragma once

#include <glib-object.h>

#include "enumeration/kux-device-info.h"
#include "platform/kux-win32.h"

G_BEGIN_DECLS

#define KUX_TYPE_DEVICE_ENUMERATOR (kux_device_enumerator_get_type ())
G_DECLARE_FINAL_TYPE (KuxDeviceEnumerator, kux_device_enumerator, KUX, DEVICE_ENUMERATOR, GObject)

KuxDeviceEnumerator *kux_device_enumerator_new (void);
/* Runs the one enumeration of this enumerator (blocking). */
void kux_device_enumerator_enumerate (KuxDeviceEnumerator *enumerator);
/* The root hub records in discovery order; lent, the enumerator keeps the
 * references (copy with kux_device_list_copy to keep them longer). */
GList *kux_device_enumerator_get_devices (KuxDeviceEnumerator *enumerator);

G_END_DECLS

/* Depth-first pre-order search of the whole device tree for the first node
 * whose CM_DRP_DRIVER text equals @driver_key exactly.  On success stores the
 * node in @devinst and returns TRUE. */
gboolean find_devnode_by_driver_key (const gchar *driver_key, DEVINST *devinst);
/* A new copy of the CM_DRP_DEVICEDESC text of that node, or NULL. */
gchar *get_devnode_description (const gchar *driver_key);
/* A new copy of the CM_DRP_DRIVER text of that node's parent, or NULL. */
gchar *get_parent_driver_key (const gchar *driver_key);
/* The device path of the USB hub (root hub or hub on a port) whose driver
 * key equals @driver_key exactly, from the hub interfaces SetupAPI lists;
 * new text or NULL. */
gchar *find_hub_path_by_driver_key (const gchar *driver_key);
