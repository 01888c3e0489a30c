/* The hub port walk behind kux_device_info_new_hub: opens the hub that the
 * record names and fills its children (enumeration worker thread only); and
 * the reading of one port's device for a check of what is shared there. */
#pragma once

#include "enumeration/kux-device-info.h"

/* Opens "\\.\<hub->param>", reads the port count and walks every port into
 * @hub's children.  FALSE when the hub cannot be opened or does not answer
 * its node information request (the record is then left as it was). */
gboolean kux_hub_port_walk_fill (KuxDeviceInfo *hub);

/* Any thread.  With TRUE, the interface class triples of every
 * configuration of every device are read into its record (each
 * configuration whole: one or two more requests per configuration); by
 * default only those of configuration 0 of devices that leave their class
 * to their interfaces. */
void kux_hub_port_walk_set_read_interfaces (gboolean read_all);

/* Any thread, blocking: the device on port @port of the hub whose driver key
 * is @hub_driver_key, as its hub driver describes it now, with the
 * interfaces of every configuration read whole (the record's param is
 * @hub_driver_key).  NULL when the hub cannot be found or opened, or when
 * no device, or a hub, is on the port. */
KuxDeviceInfo *kux_hub_port_walk_read_device (const gchar *hub_driver_key, guint8 port);

/* Any thread.  "Add the vendor ID to the list" is logged once per vendor id,
 * not at every walk (one every snapshot cycle); this forgets the vendor ids
 * logged so far, so that the next walk logs each once again.  The
 * application calls it at start-up. */
void kux_hub_port_walk_forget_warnings (void);
