/* The hub port walk behind kux_device_info_new_hub: opens the hub that the
 * record names and fills its children.  Enumeration worker thread only. */
#pragma once

#include "enumeration/kux-device-info.h"

/* Opens "\\.\<hub->param>", reads the port count and walks every port into
 * @hub's children.  FALSE when the hub cannot be opened or does not answer
 * its node information request (the record is then left as it was). */
gboolean kux_hub_port_walk_fill (KuxDeviceInfo *hub);

/* Any thread.  With TRUE, every device's interface class triples are read
 * into its record (one more request per device); by default only those of
 * devices that leave their class to their interfaces. */
void kux_hub_port_walk_set_read_interfaces (gboolean read_all);

/* Any thread.  "Add the vendor ID to the list" is logged once per vendor id,
 * not at every walk (one every snapshot cycle); this forgets the vendor ids
 * logged so far, so that the next walk logs each once again.  The
 * application calls it at start-up. */
void kux_hub_port_walk_forget_warnings (void);
