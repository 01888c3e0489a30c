/* KuxSharedDevice: one hub port shared with one remote session.
 *
 * The object owns its own handle to the hub filter driver's control device
 * (\\.\UHFControl) and issues every request for its port on it.  It lives on
 * the main loop thread; its setup and close run on GTask worker threads, and
 * its driver reads and writes on the data threads of this module (one thread
 * per outstanding request, so a read that blocks for ever never holds up
 * setups, closes or enumerations).  Every asynchronous operation completes on
 * the thread-default main context of the caller of its _async function.
 *
 * Creation:
 *   g_initable_new (KUX_TYPE_SHARED_DEVICE, NULL, &error,
 *                   "session-id", session, "usb-hub-name", hub_driver_key,
 *                   "usb-port", (guchar) port, NULL);
 */
#pragma once

#include <gio/gio.h>

#include "policy/kux-sharing-policy.h"

G_BEGIN_DECLS

#define KUX_TYPE_SHARED_DEVICE (kux_shared_device_get_type ())
G_DECLARE_FINAL_TYPE (KuxSharedDevice, kux_shared_device, KUX, SHARED_DEVICE, GObject)

typedef enum {
  KUX_SHARED_DEVICE_STATE_NEW = 0,
  KUX_SHARED_DEVICE_STATE_WAITING = 1,
  KUX_SHARED_DEVICE_STATE_CONNECTED = 2,
  KUX_SHARED_DEVICE_STATE_CLOSING = 3,
} KuxSharedDeviceState;

/* The largest read buffer (its two size words and the driver's block) that
 * a driver read hands over.  The buffer travels as the data of one UDR data
 * packet, 16 bytes into its payload, and every UDR reader refuses a payload
 * above 16 MiB; a driver that asks for more ends the read with an error. */
#define KUX_SHARED_DEVICE_MAX_READ_LENGTH (16u * 1024u * 1024u - 16u)

gint kux_shared_device_get_id (KuxSharedDevice *shared_device);
KuxSharedDeviceState kux_shared_device_get_state (KuxSharedDevice *shared_device);
void kux_shared_device_set_state (KuxSharedDevice *shared_device, KuxSharedDeviceState state);
/* Lent; valid as long as the object. */
const gchar *kux_shared_device_get_usb_hub_name (KuxSharedDevice *shared_device);
guint8 kux_shared_device_get_usb_port (KuxSharedDevice *shared_device);
gboolean kux_shared_device_is_closing (KuxSharedDevice *shared_device);
void kux_shared_device_set_remote_name (KuxSharedDevice *shared_device, const gchar *remote_name);
/* The device's name and the remote end's name, new texts or NULL. */
gchar *kux_shared_device_dup_name (KuxSharedDevice *shared_device);
gchar *kux_shared_device_dup_remote_name (KuxSharedDevice *shared_device);

/* What the data path relayed for this device, and when it was announced
 * (real-time microseconds, 0 before).  The "to remote" pair is counted by
 * the device's read pump (relaxed atomic adds, read the same way on the
 * main loop); the others only on the main loop thread. */
typedef struct {
  guint64 bytes_to_remote;
  guint64 packets_to_remote;
  guint64 bytes_from_remote;
  guint64 packets_from_remote;
  gint64 announced_us;
} KuxSharedDeviceCounters;

/* Lent; lives as long as the object. */
KuxSharedDeviceCounters *kux_shared_device_get_counters (KuxSharedDevice *shared_device);

/* The status text announced to the remote end; new, freed by the caller.
 * May ask the driver for the device's name (blocking). */
gchar *kux_shared_device_to_string (KuxSharedDevice *shared_device);

/* Shares the port, restarts the device and waits until the driver reports it
 * ready; the state is then KUX_SHARED_DEVICE_STATE_WAITING.  Ends with
 * G_IO_ERROR_CANCELLED when @cancellable is cancelled or a close starts.
 *
 * Once the device is ready, and before anything is read from it, the device
 * on the port is checked against the sharing policy in force
 * (kux_sharing_policy_dup_in_force), as the hub driver describes it now:
 * one the policy forbids, or one that cannot be read while the policy
 * restricts devices, is logged as a refusal and ends the setup with
 * G_IO_ERROR_PERMISSION_DENIED "Sharing this device is not allowed by
 * policy"; the caller then closes it, which gives the port back. */
void kux_shared_device_setup_async (KuxSharedDevice *shared_device, GCancellable *cancellable,
                                    GAsyncReadyCallback callback, gpointer user_data);
gboolean kux_shared_device_setup_finish (KuxSharedDevice *shared_device, GAsyncResult *result, GError **error);

/* The same check of the device on the port against @policy, on demand (a
 * policy that changed): the finish gives TRUE when the policy lets it be
 * shared, or FALSE with *@refusal, the refusal's log line (new text), or
 * with @error (cancelled). */
void kux_shared_device_check_policy_async (KuxSharedDevice *shared_device, KuxSharingPolicy *policy,
                                           GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data);
gboolean kux_shared_device_check_policy_finish (KuxSharedDevice *shared_device, GAsyncResult *result, gchar **refusal,
                                                GError **error);

/* Marks the device closing (state KUX_SHARED_DEVICE_STATE_CLOSING) before it
 * returns, then unshares the port, restarts the device and closes the
 * control device handle on a worker.  Never fails by itself; may be called
 * more than once (later closes wait for the first and then do nothing). */
void kux_shared_device_close_async (KuxSharedDevice *shared_device, GCancellable *cancellable,
                                    GAsyncReadyCallback callback, gpointer user_data);
gboolean kux_shared_device_close_finish (KuxSharedDevice *shared_device, GAsyncResult *result, GError **error);

/* Hands one block to the driver (blocking). */
gboolean kux_shared_device_send_data_to_driver (KuxSharedDevice *shared_device, gconstpointer data, guint32 length,
                                                GError **error);
/* The block is copied before the call returns. */
void kux_shared_device_send_data_to_driver_async (KuxSharedDevice *shared_device, gconstpointer data, guint32 length,
                                                  GCancellable *cancellable, GAsyncReadyCallback callback,
                                                  gpointer user_data);
gboolean kux_shared_device_send_data_to_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result,
                                                       GError **error);

/* Reads the next block from the driver (blocking until there is one).  The
 * buffer starts with its size word and the driver's needed-size word;
 * @length (may be NULL) receives the byte count from the buffer's start.
 * Free the buffer with g_free. */
guint8 *kux_shared_device_get_data_from_driver (KuxSharedDevice *shared_device, gsize *length, GError **error);
void kux_shared_device_get_data_from_driver_async (KuxSharedDevice *shared_device, GCancellable *cancellable,
                                                   GAsyncReadyCallback callback, gpointer user_data);
/* The buffer and its length, or NULL with *@length 0 and the error. */
guint8 *kux_shared_device_get_data_from_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result,
                                                       gsize *length, GError **error);

/* The receiver's data path.
 *
 * A batch of blocks for the driver, all in one memory block: each is @size
 * bytes at @offset.  They are handed to the driver one after the other, in
 * order, and the batch stops at the first one the driver refuses.  Requests
 * that complete at once are issued on the caller's thread; one that the
 * driver leaves pending is waited for, with the rest of the batch, on a data
 * thread.  Nothing is copied: @memory stays referenced until the task ends.
 * The finish gives TRUE when every block was taken, or FALSE with the error;
 * *@n_taken (may be NULL) counts the blocks taken before the refused one. */
typedef struct {
  gsize offset;
  guint32 size;
} KuxDriverBlockSpan;
void kux_shared_device_send_blocks_to_driver_async (KuxSharedDevice *shared_device, GBytes *memory,
                                                    const KuxDriverBlockSpan *blocks, guint n_blocks,
                                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                                    gpointer user_data);
gboolean kux_shared_device_send_blocks_to_driver_finish (KuxSharedDevice *shared_device, GAsyncResult *result,
                                                         guint *n_taken, GError **error);
/* The same batch without a task while the driver completes every request at
 * once: KUX_DRIVER_BLOCKS_TAKEN when it took every block, or
 * KUX_DRIVER_BLOCKS_REFUSED with @error and *@n_taken the blocks taken
 * before the refused one; @callback is then never called.
 * KUX_DRIVER_BLOCKS_PENDING: the driver left one pending, and the batch goes
 * on as with _async (@callback, then _finish, whose *n_taken counts from the
 * batch's first block). */
typedef enum {
  KUX_DRIVER_BLOCKS_TAKEN,
  KUX_DRIVER_BLOCKS_REFUSED,
  KUX_DRIVER_BLOCKS_PENDING,
} KuxDriverBlocksOutcome;
KuxDriverBlocksOutcome kux_shared_device_send_blocks_to_driver (KuxSharedDevice *shared_device, GBytes *memory,
                                                                const KuxDriverBlockSpan *blocks, guint n_blocks,
                                                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                                                gpointer user_data, guint *n_taken, GError **error);

/* The read pump: reads block after block from the driver on one data thread
 * (one read outstanding), into chunks of memory that it fills one block
 * after the other, and hands each block to @func: @memory is @headroom bytes
 * left for the caller, then the read buffer (size word, needed-size word,
 * driver data) of which the driver filled @length bytes.  Each block comes
 * with one reference to its @chunk, which keeps @memory; give it back with
 * kux_read_chunk_unref() (several at once when they are of one chunk), from
 * any thread.  A chunk's memory is used again once every reference is
 * back, so steady streaming allocates nothing per block.  @func returns
 * FALSE to end the pump.  After a failed read @func gets NULL and the
 * error, and the pump ends.  @notify (may be NULL) runs on the data thread
 * when it has ended.  Each read starts with the buffer size the driver
 * asked for last.
 *
 * @idle (may be NULL) is called when the driver has left a read pending
 * after blocks were handed on: the device has nothing more now, so what
 * the caller gathered may go.  A device that streams (every read completes
 * at once) gets no @idle between its blocks: the caller decides when a
 * batch is full.
 *
 * @func usually runs on the pump's thread, but a read that a driver write of
 * this device completes (a device answering what it was sent) is handed to
 * @func, then @idle, on the thread of that write, once the write has
 * returned, while the pump waits: its calls never overlap, blocks come in
 * the order read, and neither may block.  @hold (may be NULL) runs on the
 * pump's thread before each read; it may wait, and returns FALSE to end the
 * pump. */
typedef struct _KuxReadChunk KuxReadChunk;
void kux_read_chunk_unref (KuxReadChunk *chunk, guint n_references);
typedef gboolean (*KuxSharedDeviceBlockFunc) (KuxSharedDevice *shared_device, KuxReadChunk *chunk, guint8 *memory,
                                              gsize length, const GError *error, gpointer user_data);
typedef void (*KuxSharedDeviceIdleFunc) (KuxSharedDevice *shared_device, gpointer user_data);
typedef gboolean (*KuxSharedDeviceHoldFunc) (KuxSharedDevice *shared_device, gpointer user_data);
void kux_shared_device_start_read_pump (KuxSharedDevice *shared_device, gsize headroom, KuxSharedDeviceBlockFunc func,
                                        KuxSharedDeviceIdleFunc idle, KuxSharedDeviceHoldFunc hold, gpointer user_data,
                                        GDestroyNotify notify);

/* Process-wide: closes started whose completion has not run yet (for a
 * clean stop, which waits for them). */
guint kux_shared_device_get_closes_in_flight (void);
/* Setups, closes and driver reads and writes whose worker has not finished:
 * what a stopping service waits for before it reports leftovers. */
guint kux_shared_device_get_work_in_flight (void);

G_END_DECLS
