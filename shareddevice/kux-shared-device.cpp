/* KuxSharedDevice: one hub port shared with one session, and every request
 * this service makes to the USB hub filter driver.
 *
 * What it owns: its control device handle, its texts, and the locks below.
 *
 * Threads:
 *  - the main loop thread creates the object, reads and sets its state,
 *    builds the status text and starts every task;
 *  - setup_in_thread and close_in_thread run on GLib's task threads;
 *  - get_data_in_thread and send_data_in_thread run on this module's data
 *    pools, which start a thread per waiting request, so a driver read that
 *    blocks until the device speaks never takes a shared task thread.
 *
 * How the concurrent tasks of one device are kept apart:
 *  - handle_lock: every request holds it for reading while it issues
 *    DeviceIoControl (which does not block on an overlapped handle) and the
 *    close holds it for writing while it closes the handle.  A request that
 *    finds the handle closed is refused with ERROR_INVALID_HANDLE, so no
 *    request is ever issued on a closed handle.  Waiting for completion
 *    happens outside the lock: a read still pending when the handle closes
 *    is ended by the driver with a failure.
 *  - work_lock: held by the setup while it shares the port and while it
 *    restarts the device, and by the close for its whole body.  The close is
 *    marked before its worker starts and the setup looks at the mark under
 *    this lock, so a share cannot slip in after the close decided there was
 *    nothing to unshare, the two never restart the device at once, and a
 *    second close finds the handle closed and does nothing.
 *  - lock: state, closing, shared, name and remote name.
 */
#include "shareddevice/kux-shared-device-private.h"

using namespace kux::shared_device;

namespace kux::shared_device {

/* Close tasks started and not yet finished in their worker. */
gint closes_in_flight = 0;
/* Setups, closes and driver transfers started and not yet finished in their
 * worker: a stopping service waits for these before it reports what is
 * still open. */
gint work_in_flight = 0;

}  // namespace kux::shared_device

static void kux_shared_device_initable_iface_init (GInitableIface *iface);

G_DEFINE_TYPE_WITH_CODE (KuxSharedDevice, kux_shared_device, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (G_TYPE_INITABLE, kux_shared_device_initable_iface_init))

enum {
  PROP_0,
  PROP_SESSION_ID,
  PROP_USB_HUB_NAME,
  PROP_USB_PORT,
  PROP_REMOTE_NAME,
  N_PROPERTIES,
};

static GParamSpec *properties[N_PROPERTIES];

/* Ids are never reused; the first device of the process has id 1. */
static gint next_shared_device_id = 0;

/* ---- Object ------------------------------------------------------------ */

static gboolean
is_closing (KuxSharedDevice *self)
{
  MutexLocker locker (&self->lock);
  return self->closing;
}

static void
kux_shared_device_init (KuxSharedDevice *self)
{
  g_mutex_init (&self->lock);
  g_rw_lock_init (&self->handle_lock);
  g_mutex_init (&self->work_lock);
  g_mutex_init (&self->pump_lock);
  g_cond_init (&self->pump_cond);
  self->handle = INVALID_HANDLE_VALUE;
  self->usb_hub_name_units = 0;
  self->state = KUX_SHARED_DEVICE_STATE_NEW;
  self->id = g_atomic_int_add (&next_shared_device_id, 1) + 1;
}

static void
kux_shared_device_finalize (GObject *object) noexcept
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (object);

  KUX_LOG_DEBUG ("Finalizing shared device");

  g_free (self->usb_hub_name);
  g_free (self->usb_hub_name_utf16);
  g_free (self->session_id);
  g_free (self->remote_name);
  g_free (self->name);

  /* No task runs any more: each holds a reference while it runs. */
  if (self->handle != INVALID_HANDLE_VALUE)
    {
      CloseHandle (self->handle);
      self->handle = INVALID_HANDLE_VALUE;
    }
  close_data_events (self);

  g_mutex_clear (&self->work_lock);
  g_mutex_clear (&self->pump_lock);
  g_cond_clear (&self->pump_cond);
  g_rw_lock_clear (&self->handle_lock);
  g_mutex_clear (&self->lock);

  G_OBJECT_CLASS (kux_shared_device_parent_class)->finalize (object);
}

static void
kux_shared_device_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) noexcept
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (object);

  switch (prop_id)
    {
    case PROP_SESSION_ID:
      g_value_set_string (value, self->session_id);
      break;
    case PROP_USB_HUB_NAME:
      g_value_set_string (value, self->usb_hub_name);
      break;
    case PROP_USB_PORT:
      g_value_set_uchar (value, self->usb_port);
      break;
    case PROP_REMOTE_NAME:
      {
        MutexLocker locker (&self->lock);
        g_value_set_string (value, self->remote_name);
      }
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static void
kux_shared_device_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) noexcept
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (object);

  switch (prop_id)
    {
    case PROP_SESSION_ID:
      g_free (self->session_id);
      self->session_id = g_value_dup_string (value);
      break;
    case PROP_USB_HUB_NAME:
      g_free (self->usb_hub_name);
      g_free (self->usb_hub_name_utf16);
      self->usb_hub_name = g_value_dup_string (value);
      self->usb_hub_name_utf16 = nullptr;
      self->usb_hub_name_units = 0;
      if (self->usb_hub_name != nullptr)
        {
          glong units = 0;
          self->usb_hub_name_utf16 = g_utf8_to_utf16 (self->usb_hub_name, -1, nullptr, &units, nullptr);
          self->usb_hub_name_units = self->usb_hub_name_utf16 != nullptr ? units : -1;
        }
      break;
    case PROP_USB_PORT:
      self->usb_port = g_value_get_uchar (value);
      break;
    case PROP_REMOTE_NAME:
      {
        MutexLocker locker (&self->lock);
        g_free (self->remote_name);
        self->remote_name = g_value_dup_string (value);
      }
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static gboolean
shared_device_initable_init (GInitable *initable, GCancellable *, GError **error) noexcept
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (initable);

  /* A port request carries at most 199 units of hub name. */
  if (self->usb_hub_name_units < 0)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The USB hub name is not valid UTF-8");
      return FALSE;
    }
  if (self->usb_hub_name_units > kMaxHubNameUnits)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The USB hub name is too long");
      return FALSE;
    }

  self->handle = CreateFileA (kControlDevicePath, 0, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
  if (self->handle == INVALID_HANDLE_VALUE)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not open USB Filter driver");
      return FALSE;
    }
  return TRUE;
}

static void
kux_shared_device_initable_iface_init (GInitableIface *iface)
{
  iface->init = shared_device_initable_init;
}

gint
kux_shared_device_get_id (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), -1);
  return shared_device->id;
}

KuxSharedDeviceState
kux_shared_device_get_state (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), KUX_SHARED_DEVICE_STATE_NEW);
  MutexLocker locker (&shared_device->lock);
  return static_cast<KuxSharedDeviceState> (shared_device->state);
}

void
kux_shared_device_set_state (KuxSharedDevice *shared_device, KuxSharedDeviceState state)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));
  MutexLocker locker (&shared_device->lock);
  shared_device->state = state;
}

const gchar *
kux_shared_device_get_usb_hub_name (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), nullptr);
  return shared_device->usb_hub_name;
}

guint8
kux_shared_device_get_usb_port (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), 0);
  return shared_device->usb_port;
}

gboolean
kux_shared_device_is_closing (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  return is_closing (shared_device);
}

void
kux_shared_device_set_remote_name (KuxSharedDevice *shared_device, const gchar *remote_name)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));
  g_return_if_fail (remote_name != NULL);

  {
    MutexLocker locker (&shared_device->lock);
    if (g_strcmp0 (shared_device->remote_name, remote_name) == 0)
      return;
    g_free (shared_device->remote_name);
    shared_device->remote_name = g_strdup (remote_name);
  }
  g_object_notify_by_pspec (G_OBJECT (shared_device), properties[PROP_REMOTE_NAME]);
}

gchar *
kux_shared_device_dup_name (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), NULL);
  MutexLocker locker (&shared_device->lock);
  return g_strdup (shared_device->name);
}

gchar *
kux_shared_device_dup_remote_name (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), NULL);
  MutexLocker locker (&shared_device->lock);
  return g_strdup (shared_device->remote_name);
}

KuxSharedDeviceCounters *
kux_shared_device_get_counters (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), NULL);
  return &shared_device->counters;
}

gchar *
kux_shared_device_to_string (KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), NULL);

  gboolean refresh;
  {
    MutexLocker locker (&shared_device->lock);
    refresh = shared_device->name == nullptr || strcmp (shared_device->name, kUnknownDevice) == 0;
  }
  if (refresh)
    update_device_name (shared_device);

  MutexLocker locker (&shared_device->lock);
  GString *text = g_string_new (nullptr);
  g_string_append_printf (text, "USBHUB=%s,ID=%d,USBPORT=Port%d,NICK=%s,SHARED_WITH=%s,STATUS=%d,SESSION_ID=%s",
                          shared_device->usb_hub_name, shared_device->id, shared_device->usb_port, "",
                          shared_device->remote_name, shared_device->state, shared_device->session_id);
  if (shared_device->name != nullptr && shared_device->name[0] != '\0')
    g_string_append_printf (text, ",NAME=%s", shared_device->name);
  return g_string_free (text, FALSE);
}

/* ---- Setup and close ---------------------------------------------------- */

/* A stop point of the setup: a cancelled task, or a close that has started,
 * ends it with G_IO_ERROR_CANCELLED.  The close does the cleaning up. */
static gboolean
setup_should_stop (GTask *task, KuxSharedDevice *self)
{
  if (g_task_return_error_if_cancelled (task))
    return TRUE;
  if (is_closing (self))
    {
      g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "The shared device is being closed");
      return TRUE;
    }
  return FALSE;
}

static void
setup_in_thread (GTask *task, gpointer source_object, gpointer, GCancellable *) noexcept
{
  WorkInFlight in_flight;
  KuxSharedDevice *self = KUX_SHARED_DEVICE (source_object);

  update_device_name (self);
  if (setup_should_stop (task, self))
    return;

  {
    MutexLocker work (&self->work_lock);
    if (setup_should_stop (task, self))
      return;
    GError *error = nullptr;
    if (!share_port (self, &error))
      {
        g_task_return_error (task, error);
        return;
      }
    MutexLocker locker (&self->lock);
    self->shared = TRUE;
  }
  if (setup_should_stop (task, self))
    return;

  update_device_name (self);

  {
    MutexLocker work (&self->work_lock);
    if (setup_should_stop (task, self))
      return;
    if (query_device_present (self) && !restart_device (self))
      {
        if (!setup_should_stop (task, self))
          g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not restart device");
        return;
      }
  }
  if (setup_should_stop (task, self))
    return;

  for (;;)
    {
      update_device_name (self);
      if (send_simple_request (self, kIoctlUhfQueryReady))
        break;
      Sleep (kPauseMs);
      if (setup_should_stop (task, self))
        return;
    }

  send_simple_request (self, kIoctlUhfNotifyReady);
  if (setup_should_stop (task, self))
    return;

  /* The device the driver holds now is the one that will be shared: the
   * policy in force must allow it, whatever the snapshot showed. */
  {
    g_autoptr (KuxSharingPolicy) policy = kux_sharing_policy_dup_in_force ();
    g_autofree gchar *refusal = nullptr;
    if (!check_policy (self, policy, &refusal))
      {
        KUX_LOG_WARNING ("%s", refusal);
        g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                 "Sharing this device is not allowed by policy");
        return;
      }
  }
  if (setup_should_stop (task, self))
    return;

  update_device_name (self);
  KUX_LOG_INFO ("Device waiting for connection");

  gboolean closing;
  {
    /* The close marks the device under this lock, so a device marked
     * closing is never set back to waiting. */
    MutexLocker locker (&self->lock);
    closing = self->closing;
    if (!closing)
      self->state = KUX_SHARED_DEVICE_STATE_WAITING;
  }
  if (closing)
    g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "The shared device is being closed");
  else
    g_task_return_boolean (task, TRUE);
}

void
kux_shared_device_setup_async (KuxSharedDevice *shared_device, GCancellable *cancellable, GAsyncReadyCallback callback,
                               gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  g_atomic_int_inc (&work_in_flight);
  GTask *task = g_task_new (shared_device, cancellable, callback, user_data);
  g_task_set_name (task, "kux_shared_device_setup_async");
  g_task_run_in_thread (task, setup_in_thread);
  g_object_unref (task);
}

gboolean
kux_shared_device_setup_finish (KuxSharedDevice *shared_device, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}

static void
close_in_thread (GTask *task, gpointer source_object, gpointer, GCancellable *) noexcept
{
  KuxSharedDevice *self = KUX_SHARED_DEVICE (source_object);

  {
    /* A second close waits here for the first and then finds the handle
     * closed: it makes no request and no restart. */
    MutexLocker work (&self->work_lock);

    g_rw_lock_reader_lock (&self->handle_lock);
    const bool open = self->handle != INVALID_HANDLE_VALUE;
    g_rw_lock_reader_unlock (&self->handle_lock);

    if (open)
      {
        gboolean shared;
        {
          MutexLocker locker (&self->lock);
          shared = self->shared;
        }
        if (shared)
          {
            GError *error = nullptr;
            if (!unshare_port (self, &error))
              {
                KUX_LOG_WARNING ("Could not remove usb port sharing: %s", error->message);
                g_error_free (error);
              }
          }

        if (!restart_device (self))
          KUX_LOG_WARNING ("Could not restart the device");

        g_rw_lock_writer_lock (&self->handle_lock);
        if (self->handle != INVALID_HANDLE_VALUE)
          {
            /* A driver need not end a closed handle's requests (a read that
             * waits for the device would wait on): cancel them first.  The
             * waits of those the driver does not end are bounded from
             * here on. */
            g_atomic_int_set (&self->requests_cancelled, 1);
            CancelIoEx (self->handle, nullptr);
            CloseHandle (self->handle);
            self->handle = INVALID_HANDLE_VALUE;
          }
        g_rw_lock_writer_unlock (&self->handle_lock);
      }
    /* No request can use them any more; one still holding its event gives
     * it back with the device. */
    close_data_events (self);
  }

  g_task_return_boolean (task, TRUE);
}

/* A close counts as in flight until its completion has run, not only its
 * worker: a stopping service waits for the owner's completion too (it logs
 * the close and drops the device). */
struct CloseCall {
  GAsyncReadyCallback callback;
  gpointer user_data;
};

static void
on_close_task_done (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  auto *call = static_cast<CloseCall *> (user_data);
  if (call->callback != nullptr)
    call->callback (source, result, call->user_data);
  delete call;
  g_atomic_int_add (&closes_in_flight, -1);
  g_atomic_int_add (&work_in_flight, -1);
}

void
kux_shared_device_close_async (KuxSharedDevice *shared_device, GCancellable *cancellable, GAsyncReadyCallback callback,
                               gpointer user_data)
{
  g_return_if_fail (KUX_IS_SHARED_DEVICE (shared_device));

  {
    MutexLocker locker (&shared_device->lock);
    shared_device->closing = TRUE;
    shared_device->state = KUX_SHARED_DEVICE_STATE_CLOSING;
  }

  g_atomic_int_inc (&closes_in_flight);
  g_atomic_int_inc (&work_in_flight);
  GTask *task = g_task_new (shared_device, cancellable, on_close_task_done, new CloseCall{ callback, user_data });
  g_task_set_name (task, "kux_shared_device_close_async");
  g_task_run_in_thread (task, close_in_thread);
  g_object_unref (task);
}

gboolean
kux_shared_device_close_finish (KuxSharedDevice *shared_device, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (KUX_IS_SHARED_DEVICE (shared_device), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, shared_device), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}

guint
kux_shared_device_get_closes_in_flight (void)
{
  return static_cast<guint> (g_atomic_int_get (&closes_in_flight));
}

guint
kux_shared_device_get_work_in_flight (void)
{
  return static_cast<guint> (g_atomic_int_get (&work_in_flight));
}

/* ---- Class -------------------------------------------------------------- */

static void
kux_shared_device_class_init (KuxSharedDeviceClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->finalize = kux_shared_device_finalize;
  object_class->get_property = kux_shared_device_get_property;
  object_class->set_property = kux_shared_device_set_property;

  const auto construct_flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY
                                                         | G_PARAM_STATIC_STRINGS);
  const auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

  properties[PROP_SESSION_ID] = g_param_spec_string ("session-id", "Session ID", "Session ID", nullptr,
                                                     construct_flags);
  properties[PROP_USB_HUB_NAME] = g_param_spec_string ("usb-hub-name", "Usb hub name", "Usb hub name", nullptr,
                                                       construct_flags);
  properties[PROP_USB_PORT] = g_param_spec_uchar ("usb-port", "Usb port", "Usb port", 0, 255, 0, construct_flags);
  properties[PROP_REMOTE_NAME] = g_param_spec_string ("remote-name", "Remote Name", "Remote Name", nullptr, flags);

  g_object_class_install_properties (object_class, N_PROPERTIES, properties);
}
