/* KuxDeviceInfo: one node of the local USB tree (a root hub, a hub on a port,
 * a device on a port or a free port), with an atomic reference count.
 *
 * Records are built on the enumeration worker thread and are read-only once
 * the enumeration that built them has returned, so any thread may read the
 * fields directly without a lock.  A device list is a GList of records, one
 * owned reference per entry.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _KuxDeviceInfo KuxDeviceInfo;

struct _KuxDeviceInfo {
  gint ref_count;         /* changed only atomically */
  gchar *driver_key_name; /* device's (or hub's) driver key; may be NULL */
  gchar *param;           /* device: parent hub's driver key; hub: its device name */
  guint8 device_class;
  guint8 device_subclass;
  guint8 device_protocol;
  guint16 vendor_id;
  guint16 product_id;
  guint8 port;        /* 1..255 on a hub port, 0 for a hub record */
  guint8 hub_port;    /* a hub record on a port: that port (1..255); 0 otherwise */
  guint8 port_count;  /* a hub record: the number of ports the hub reports */
  gchar *description; /* may be NULL */
  gboolean connected;
  gchar *unique_id; /* "USB\VID_..&PID_..&REV_..[\serial]", connected devices only */
  GList *children;  /* of KuxDeviceInfo *, owned, ascending port order */
  /* Class triples of interface descriptors, three bytes each, in the order
   * read: of configuration 0 for devices classed by their interfaces, and
   * of every configuration (each read whole) while a policy names classes;
   * NULL when none were read. */
  guint8 *interface_classes;
  guint n_interfaces;
  /* TRUE when every configuration was to be read and one could not be read
   * whole (a failed request, a length that does not hold, descriptors that
   * do not tile it): the interfaces above may not be all there are. */
  gboolean interfaces_incomplete;
};

KuxDeviceInfo *kux_device_info_new_device (const gchar *driver_key_name, const gchar *param, guint8 device_class,
                                           guint8 device_subclass, guint8 device_protocol, guint16 vendor_id,
                                           guint16 product_id, guint8 port, const gchar *description,
                                           gboolean connected);

/* Builds a hub record, opens "\\.\<hub_name>" and walks its ports (blocking,
 * for the whole subtree).  NULL when the hub cannot be opened or does not
 * answer its node information request. */
KuxDeviceInfo *kux_device_info_new_hub (const gchar *driver_key_name, const gchar *hub_name, const gchar *description);

KuxDeviceInfo *kux_device_info_ref (KuxDeviceInfo *device);
void kux_device_info_unref (KuxDeviceInfo *device);
/* Lent; valid while the caller holds a reference. */
const gchar *kux_device_info_get_driver_key_name (KuxDeviceInfo *device);

/* A new list with the same records in the same order, one new reference per
 * top-level record (children are shared, not copied). */
GList *kux_device_list_copy (GList *list);
/* Drops one reference per entry and frees the cells. */
void kux_device_list_free (GList *list);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (KuxDeviceInfo, kux_device_info_unref)

G_END_DECLS
