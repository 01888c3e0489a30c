/* KuxTlsOutputStream: the receiver's writes into a TLS connection, in
 * records that are full.
 *
 * A TLS stream takes at most one record (16 KiB) a call and turns every
 * call into a record of its own, so GIO's vectored write, which writes a
 * vector a call and stops at the first partial one, would send the
 * receiver's batch of packets as a record (and a socket write) per packet,
 * and report every record boundary as a full socket.  This filter gathers
 * the vectors into records of up to 16 KiB and goes on writing until the
 * TLS stream would block.  Bytes it reports written are written; a record
 * the TLS stream did not take is offered again from the same first byte,
 * as TLS libraries require.
 *
 * The base stream is never closed by this one: the connection closes it.
 * Used by one writer at a time (the receiver's write side).
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define KUX_TYPE_TLS_OUTPUT_STREAM (kux_tls_output_stream_get_type ())
G_DECLARE_FINAL_TYPE (KuxTlsOutputStream, kux_tls_output_stream, KUX, TLS_OUTPUT_STREAM, GFilterOutputStream)

/* @base: a TLS connection's pollable output stream. */
GOutputStream *kux_tls_output_stream_new (GOutputStream *base);

G_END_DECLS
