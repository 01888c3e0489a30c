/* KuxTlsOutputStream: vectored, non-blocking writes into a TLS stream in
 * full records.  See the header for why. */
#include "receiver/kux-tls-output-stream.h"

#include <cstring>

namespace {

/* The largest TLS record's plaintext. */
constexpr gsize kRecordSize = 16 * 1024;

}  // namespace

// The record buffer sits inside the instance, so a write allocates nothing for gathering. Each
// pass of the write loop overwrites it, which is why two writers must not use one stream at once.
// No progress is kept here between calls: the caller has to offer again, first, the bytes that
// were not reported written.
struct _KuxTlsOutputStream {
  GFilterOutputStream parent_instance;
  guint8 record[kRecordSize]; /* the vectors gathered for one write */
};

static void kux_tls_output_stream_pollable_iface_init (GPollableOutputStreamInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE (KuxTlsOutputStream, kux_tls_output_stream, G_TYPE_FILTER_OUTPUT_STREAM,
                               G_IMPLEMENT_INTERFACE (G_TYPE_POLLABLE_OUTPUT_STREAM,
                                                      kux_tls_output_stream_pollable_iface_init))

static void
kux_tls_output_stream_init (KuxTlsOutputStream *)
{
}

static GPollableOutputStream *
base_of (GPollableOutputStream *stream)
{
  // The base stream is lent, not referenced, so callers must not unref it.
  return G_POLLABLE_OUTPUT_STREAM (g_filter_output_stream_get_base_stream (G_FILTER_OUTPUT_STREAM (stream)));
}

static gboolean
kux_tls_output_stream_can_poll (GPollableOutputStream *stream) noexcept
{
  GPollableOutputStream *base = base_of (stream);
  // Implementing the interface is not enough: a pollable stream may still answer at run time that
  // it cannot be polled.
  return G_IS_POLLABLE_OUTPUT_STREAM (base) && g_pollable_output_stream_can_poll (base);
}

static gboolean
kux_tls_output_stream_is_writable (GPollableOutputStream *stream) noexcept
{
  return g_pollable_output_stream_is_writable (base_of (stream));
}

static GSource *
kux_tls_output_stream_create_source (GPollableOutputStream *stream, GCancellable *cancellable) noexcept
{
  /* The base stream's own readiness, under this stream's name. */
  GSource *base_source = g_pollable_output_stream_create_source (base_of (stream), cancellable);
  // A child source needs a callback of its own to be dispatched without a warning; this one does
  // nothing, and the parent source calls the user's callback with this stream as its argument.
  g_source_set_dummy_callback (base_source);
  GSource *source = g_pollable_source_new (G_OBJECT (stream));
  g_source_add_child_source (source, base_source);
  // The parent source holds its own reference by now, so only the local one is dropped.
  g_source_unref (base_source);
  return source;
}

/* Copies into the record what fits of @vectors from @offset bytes into the
 * first; the bytes copied. */
static gsize
gather (KuxTlsOutputStream *self, const GOutputVector *vectors, gsize n_vectors, gsize offset)
{
  gsize filled = 0;
  for (gsize i = 0; i < n_vectors && filled < kRecordSize; i++)
    {
      // Two vectors of 10000 bytes fill the first record with 10000 + 6384 bytes. The next call
      // comes with offset 16384: the first vector is skipped, 6384 remains as the offset into the
      // second, and its last 3616 bytes are copied.
      const gsize size = vectors[i].size;
      // Equality counts as consumed, so an empty vector is skipped too and its buffer, which may
      // be NULL, never reaches memcpy.
      if (offset >= size)
        {
          offset -= size;
          continue;
        }
      const gsize take = MIN (size - offset, kRecordSize - filled);
      memcpy (self->record + filled, static_cast<const guint8 *> (vectors[i].buffer) + offset, take);
      filled += take;
      offset = 0;
    }
  return filled;
}

static GPollableReturn
kux_tls_output_stream_writev_nonblocking (GPollableOutputStream *stream, const GOutputVector *vectors, gsize n_vectors,
                                          gsize *bytes_written, GError **error) noexcept
{
  auto *self = KUX_TLS_OUTPUT_STREAM (stream);
  GPollableOutputStream *base = base_of (stream);
  gsize total = 0;
  for (;;)
    {
      // The record is gathered anew from the total on every pass, so a write that took only part
      // of it resumes at the first byte not taken.
      const gsize filled = gather (self, vectors, n_vectors, total);
      if (filled == 0)
        break;
      GError *local_error = nullptr;
      const gssize n = g_pollable_output_stream_write_nonblocking (base, self->record, filled, nullptr, &local_error);
      if (n < 0)
        {
          if (g_error_matches (local_error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
            {
              // The vectored call reports a full stream by its return value with the error left
              // unset, so this error is freed rather than passed on.
              g_error_free (local_error);
              break;
            }
          /* What went before the failure was written; the failure comes
           * with the next call. */
          if (total > 0)
            {
              // Returning the failure here would lose the count, and the caller could send bytes
              // again that the TLS stream already took.
              g_error_free (local_error);
              break;
            }
          g_propagate_error (error, local_error);
          *bytes_written = 0;
          return G_POLLABLE_RETURN_FAILED;
        }
      total += static_cast<gsize> (n);
    }
  *bytes_written = total;
  return total > 0 ? G_POLLABLE_RETURN_OK : G_POLLABLE_RETURN_WOULD_BLOCK;
}

static gssize
kux_tls_output_stream_write_nonblocking (GPollableOutputStream *stream, const void *buffer, gsize count,
                                         GError **error) noexcept
{
  // A plain write runs through the same loop as one vector, so a large buffer also goes out in
  // several records within one call.
  const GOutputVector vector = { buffer, count };
  gsize written = 0;
  switch (kux_tls_output_stream_writev_nonblocking (stream, &vector, 1, &written, nullptr))
    {
    case G_POLLABLE_RETURN_OK:
      return static_cast<gssize> (written);
    case G_POLLABLE_RETURN_WOULD_BLOCK:
      // Unlike the vectored call, this one has no return value for a full stream and must set the
      // error itself.
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "The TLS stream would block");
      return -1;
    case G_POLLABLE_RETURN_FAILED:
    default:
      /* The failure again, with its error. */
      return g_pollable_output_stream_write_nonblocking (base_of (stream), buffer, count, nullptr, error);
    }
}

GOutputStream *
kux_tls_output_stream_new (GOutputStream *base)
{
  g_return_val_if_fail (G_IS_POLLABLE_OUTPUT_STREAM (base), nullptr);
  // With "close-base-stream" off, closing or disposing the filter leaves the TLS stream open. The
  // caller owns the returned reference.
  return G_OUTPUT_STREAM (
      g_object_new (KUX_TYPE_TLS_OUTPUT_STREAM, "base-stream", base, "close-base-stream", FALSE, nullptr));
}

static void
kux_tls_output_stream_pollable_iface_init (GPollableOutputStreamInterface *iface)
{
  iface->can_poll = kux_tls_output_stream_can_poll;
  iface->is_writable = kux_tls_output_stream_is_writable;
  iface->create_source = kux_tls_output_stream_create_source;
  iface->write_nonblocking = kux_tls_output_stream_write_nonblocking;
  iface->writev_nonblocking = kux_tls_output_stream_writev_nonblocking;
}

// Nothing is overridden here: blocking writes keep the parent class's behaviour and go straight to
// the base stream, without gathering. Only the non-blocking calls fill records.
static void
kux_tls_output_stream_class_init (KuxTlsOutputStreamClass *)
{
}
