/* Internal to the receiver module and its tests. */
#pragma once

#include "receiver/kux-receiver.h"

/* Numbers a built packet (adopted), appends it to the write queue and
 * starts the writer. */
void kux_receiver_queue_packet (KuxReceiver *receiver, GBytes *packet);

/* The service-wide budget of queued bytes, over every receiver (0: the
 * default, 256 MiB), and what all receivers hold queued now. */
void kux_receiver_set_queue_budget (guint64 bytes);
guint64 kux_receiver_get_total_queued_bytes (void);

/* Tests: @hook (NULL: none) is called, on the releasing thread, each time
 * the service is found below half its budget, before the receivers held by
 * it are let go. */
void kux_receiver_set_budget_release_hook (void (*hook) (void));
/* Whether @receiver's pumps wait for the service-wide budget. */
gboolean kux_receiver_is_held_by_budget (KuxReceiver *receiver);

/* The time a receiver's remote end may take no byte while data waits for
 * it before the receiver ends as with a dead peer (0: the default, 30 s);
 * tests shorten it.  Read when a receiver first queues a packet. */
void kux_receiver_set_stall_timeout (guint milliseconds);
