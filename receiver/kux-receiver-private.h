/* Internal to the receiver module and its tests. */
#pragma once

#include "receiver/kux-receiver.h"

/* Appends a built packet (adopted) to the write queue and starts the writer. */
void kux_receiver_queue_packet (KuxReceiver *receiver, GBytes *packet);
