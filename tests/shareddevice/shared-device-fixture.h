/* Shared pieces of the shared device tests: a small simulated machine, the
 * device holder, and waiting on the main loop for one completion. */
#pragma once

#include "platform/kux-sim-machine.h"
#include "shareddevice/kux-shared-device.h"
#include "tests/support/kux-test-support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace sdtest {

// Sets up a small simulated machine and lets tests run the asynchronous calls of a shared device
// as if they were blocking. A test builds and installs the machine, then creates a device
// addressed by hub key and port. The run helpers start an operation, turn the main loop until a
// Completion has caught its result, and pass that to the matching finish function.
inline const std::string kHubKey = kux::sim::usb_driver_key (1);
inline constexpr unsigned kDevicePort = 3; /* a device is plugged in here */
inline constexpr unsigned kFreePort = 5;   /* nothing plugged in */

/* One root hub with a device on port 3 and port 5 free. */
inline kux::sim::MachineBuilder
machine_builder (kux::sim::FilterDriver driver = {},
                 kux::sim::Device device = kux::sim::make_device (0x0781, 0x5567, kux::sim::usb_driver_key (7)))
{
  kux::sim::Hub hub;
  hub.name = "USB#ROOT_HUB20#1";
  hub.driver_key = kHubKey;
  // The free port is listed without a device, which differs from a port the hub does not have.
  hub.ports = { { kDevicePort, std::move (device) }, { kFreePort, std::nullopt } };
  kux::sim::MachineBuilder builder;
  builder.root_hub (std::move (hub)).filter_driver (std::move (driver));
  return builder;
}

struct DeviceUnref {
  void operator() (KuxSharedDevice *device) const { g_object_unref (device); }
};
using DevicePtr = std::unique_ptr<KuxSharedDevice, DeviceUnref>;

inline DevicePtr
create_device (const std::string &hub, unsigned port, GError **error, const char *session = "console")
{
  // On failure g_initable_new returns null and sets the error, so the pointer comes back empty.
  // The port is narrowed to a guchar and must stay within 0 to 255.
  return DevicePtr (static_cast<KuxSharedDevice *> (g_initable_new (KUX_TYPE_SHARED_DEVICE, nullptr, error,
                                                                    "session-id", session, "usb-hub-name", hub.c_str (),
                                                                    "usb-port", static_cast<guchar> (port), nullptr)));
}

/* Collects one asynchronous completion. */
class Completion {
 public:
  Completion () = default;
  ~Completion () { g_clear_object (&result_); }
  Completion (const Completion &) = delete;
  Completion &operator= (const Completion &) = delete;

  static void callback (GObject *, GAsyncResult *result, gpointer user_data)
  {
    auto *self = static_cast<Completion *> (user_data);
    // GIO only lends the result for the length of the callback, so a reference is taken here and
    // dropped by the destructor.
    self->result_ = G_ASYNC_RESULT (g_object_ref (result));
  }
  bool done () const { return result_ != nullptr; }
  bool wait (guint timeout_ms = 30000)
  {
    return kux::test::run_until ([this] { return done (); }, timeout_ms);
  }
  GAsyncResult *result () const { return result_; }

 private:
  GAsyncResult *result_ = nullptr;
};

inline bool
run_setup (KuxSharedDevice *device, GError **error, GCancellable *cancellable = nullptr)
{
  Completion completion;
  // The completion's address is the callback's user data, so it has to stay in place until the
  // callback has run; that is also why the type cannot be copied.
  kux_shared_device_setup_async (device, cancellable, Completion::callback, &completion);
  EXPECT_TRUE (completion.wait ());
  // After a time-out there is no result to finish, so this returns false and leaves the error
  // unset.
  return completion.done () && kux_shared_device_setup_finish (device, completion.result (), error);
}

inline bool
run_close (KuxSharedDevice *device)
{
  Completion completion;
  kux_shared_device_close_async (device, nullptr, Completion::callback, &completion);
  EXPECT_TRUE (completion.wait ());
  return completion.done () && kux_shared_device_close_finish (device, completion.result (), nullptr);
}

inline std::string
win32_message (DWORD code)
{
  g_autofree gchar *message = g_win32_error_message (static_cast<gint> (code));
  // The string copies the message before g_autofree releases it.
  return message;
}

}  // namespace sdtest
