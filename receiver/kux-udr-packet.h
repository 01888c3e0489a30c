/* UDR packets: the framing spoken on a receiver connection.
 *
 * Every packet is a 12-byte little-endian header (payload length, sequence
 * number, magic 0x8888) followed by a payload that starts with a 32-bit type
 * and, for every type but the disconnect request, a 32-bit device id.
 *
 * Outgoing packets are built in one zero-filled allocation and handed over
 * as a GBytes that owns it (no copy).  A packet takes the next number of
 * the process-wide sequence counter when it joins a receiver's write queue
 * (kux_udr_packet_take_sequence_ids, under that queue's lock), so the
 * numbers on one connection rise in sending order whichever thread queued
 * the packets; the counter is atomic.
 *
 * The layout, its bounds and the checks a reader makes are in
 * kux-udr-wire.h; a reader checks a payload with
 * kux_udr_payload_is_well_formed() before it looks at the fields of its type.
 * The builders refuse what a reader would refuse.
 */
#pragma once

#include "receiver/kux-udr-wire.h"

#include <glib.h>

#include <cstddef>
#include <span>

/* Little-endian access.  An access that would run past @bytes is refused:
 * reads give 0 and writes do nothing, with a critical warning (a caller's
 * bug; validate first). */
guint32 kux_udr_read_u32 (std::span<const std::byte> bytes, gsize offset);
gint32 kux_udr_read_i32 (std::span<const std::byte> bytes, gsize offset);
void kux_udr_write_u32 (std::span<std::byte> bytes, gsize offset, guint32 value);

/* The data of a well-formed data packet payload (offset 16, data_length). */
std::span<const std::byte> kux_udr_payload_get_data (std::span<const std::byte> payload);
/* The NUL-terminated remote_name of a well-formed connect request payload. */
const char *kux_udr_payload_get_remote_name (std::span<const std::byte> payload);

/* Builders.  Each returns a new GBytes over one allocation, numbered 0 until
 * it is queued; NULL for a packet above the payload bound that readers
 * enforce.  A NULL @text leaves the text out (the packet ends after
 * device_id); an established answer with a NULL session id carries the
 * empty text (just its NUL). */
GBytes *kux_udr_packet_new_data (gint32 device_id, std::span<const std::byte> data);
GBytes *kux_udr_packet_new_connect_established_answer (gint32 device_id, const char *session_id);
GBytes *kux_udr_packet_new_connect_error_answer (gint32 device_id);
GBytes *kux_udr_packet_new_device_added (gint32 device_id, const char *status_text);
GBytes *kux_udr_packet_new_device_removed (gint32 device_id, const char *status_text);
/* Any type with an optional NUL-terminated text after device_id (remote ends
 * in tests build connect requests with it). */
GBytes *kux_udr_packet_new_text (guint32 type, gint32 device_id, const char *text);

/* A data packet built in place: the header and the fields before the data
 * (28 bytes) in front of the data itself.  The first writes everything but
 * the sequence number.  The counter's next @count numbers are taken at once
 * for the packets of one write, the first returned; the third writes one
 * into a packet (all any thread). */
inline constexpr gsize KUX_UDR_DATA_PACKET_OVERHEAD = KUX_UDR_HEADER_SIZE + KUX_UDR_DATA_PAYLOAD_SIZE;
void kux_udr_packet_init_data (std::span<std::byte> packet, gint32 device_id, guint32 data_length);
guint32 kux_udr_packet_take_sequence_ids (guint32 count);
void kux_udr_packet_set_sequence_id (std::span<std::byte> packet, guint32 sequence_id);

/* The sequence counter: the number the next queued packet takes.  Setting it
 * is for tests (wrap-around). */
guint32 kux_udr_packet_get_next_sequence_id (void);
void kux_udr_packet_set_next_sequence_id (guint32 sequence_id);
