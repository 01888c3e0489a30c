/* Setup, close and the device restart on simulated machines.  The restart
 * pauses are real (500 ms per stop step), so each case restarts as little as
 * it can: the close restarts through the driver unless the case is about
 * the close. */
#include "tests/shareddevice/shared-device-fixture.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kux::sim::FilterDriver;
using kux::sim::Machine;
using kux::sim::StateChange;
using kux::test::LogCapture;
using namespace sdtest;

namespace {

using Via = StateChange::Via;

struct Change {
  Via via;
  DWORD action;
  DWORD scope;
  bool operator== (const Change &) const = default;
};

std::vector<Change>
changes_of (const Machine &machine)
{
  std::vector<Change> changes;
  for (const auto &change : machine.state_changes ())
    changes.push_back ({ change.via, change.action, change.scope });
  return changes;
}

void
PrintTo (const Change &change, std::ostream *os)
{
  static const char *const via[] = { "CM", "SetupAPI", "filter" };
  *os << via[static_cast<int> (change.via)] << ":" << change.action << "/" << change.scope;
}

TEST (SharedDeviceSetup, NoDeviceOnThePortMeansNoRestartAndAWaitForOne)
{
  auto machine = machine_builder (FilterDriver{ .ready_after = 1 }).build ();
  kux::sim::ScopedInstall installed (machine);
  LogCapture log;

  /* An empty port is never ready: the setup polls until a device comes. */
  DevicePtr device = create_device (kHubKey, kFreePort, nullptr);
  Completion completion;
  kux_shared_device_setup_async (device.get (), nullptr, Completion::callback, &completion);
  ASSERT_TRUE (
      kux::test::run_until ([&] { return machine->count_requests (kux::sim::kIoctlUhfQueryReady) >= 3; }, 5000));
  EXPECT_FALSE (completion.done ());
  EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_NEW);
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfRestartDevice), 0u);
  EXPECT_TRUE (machine->state_changes ().empty ());

  /* Plugged in: ready after the driver's one failed poll. */
  const size_t polls = machine->count_requests (kux::sim::kIoctlUhfQueryReady);
  ASSERT_TRUE (machine->plug (kHubKey, kFreePort, kux::sim::make_device (0x1234, 0x0001)));
  ASSERT_TRUE (completion.wait (5000));
  EXPECT_TRUE (kux_shared_device_setup_finish (device.get (), completion.result (), nullptr));
  EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_WAITING);
  EXPECT_LE (machine->count_requests (kux::sim::kIoctlUhfQueryReady) - polls, 3u);
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfNotifyReady), 1u);
  EXPECT_EQ (log.count ("Device waiting for connection"), 1u);
  EXPECT_TRUE (run_close (device.get ()));
}

/* The device leaves while shared: the pending read fails with the driver's
 * error, and the close, also of a setup still waiting for readiness, ends
 * at once. */
TEST (SharedDeviceSetup, ADeviceThatLeavesFailsItsReadAndClosesPromptly)
{
  for (bool during_setup : { false, true })
    {
      SCOPED_TRACE (during_setup ? "during the setup" : "after the setup");
      auto machine =
          machine_builder (FilterDriver{ .ready_after = during_setup ? 1000u : 0u, .pending = true }).build ();
      kux::sim::ScopedInstall installed (machine);
      DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
      Completion setup, read;
      kux_shared_device_setup_async (device.get (), nullptr, Completion::callback, &setup);
      if (during_setup)
        ASSERT_TRUE (
            kux::test::run_until ([&] { return machine->count_requests (kux::sim::kIoctlUhfQueryReady) >= 2; }, 5000));
      else
        {
          ASSERT_TRUE (setup.wait (5000));
          kux_shared_device_get_data_from_driver_async (device.get (), nullptr, Completion::callback, &read);
          ASSERT_TRUE (kux::test::run_until ([&] { return machine->pending_requests () == 1; }, 5000));
        }
      ASSERT_TRUE (machine->unplug (kHubKey, kDevicePort));
      if (!during_setup)
        {
          ASSERT_TRUE (read.wait (5000));
          g_autoptr (GError) error = nullptr;
          gsize length = 1;
          EXPECT_EQ (kux_shared_device_get_data_from_driver_finish (device.get (), read.result (), &length, &error),
                     nullptr);
          ASSERT_NE (error, nullptr);
          EXPECT_EQ (error->message, win32_message (ERROR_DEVICE_NOT_CONNECTED));
        }
      const gint64 start = g_get_monotonic_time ();
      EXPECT_TRUE (run_close (device.get ()));
      EXPECT_TRUE (setup.wait (2000));
      EXPECT_LT (g_get_monotonic_time () - start, 2 * G_USEC_PER_SEC);
      EXPECT_FALSE (machine->is_shared (kHubKey, kDevicePort));
      device.reset ();
      EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
    }
}

TEST (SharedDeviceSetup, TheDriversOwnRestartNeedsNoDeviceNodeOrSetupApi)
{
  auto machine = machine_builder ().build ();
  kux::sim::ScopedInstall installed (machine);

  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (run_setup (device.get (), nullptr));
  EXPECT_EQ (changes_of (*machine), (std::vector<Change>{ { Via::kFilterDriver, kDevicePort, 0 } }));
  EXPECT_EQ (machine->call_count ("SetupDiGetClassDevsA"), 0u);
  EXPECT_EQ (machine->call_count ("CM_Locate_DevNodeA"), 0u);
  EXPECT_EQ (machine->call_count ("CM_Disable_DevNode"), 0u);
  EXPECT_TRUE (run_close (device.get ()));
  device.reset ();
  EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
}

/* Once the device is ready, the setup checks the device on the port, as the
 * hub driver and the filter driver describe it now, against the policy in
 * force: a refused one ends the setup before anything is read from it. */
TEST (SharedDeviceSetup, TheDeviceOnThePortIsCheckedAgainstThePolicyInForce)
{
  using kux::sim::Interface;
  kux::sim::Device stick = kux::sim::make_device (0x0781, 0x5567, kux::sim::usb_driver_key (7));
  stick.interface_class = { 8, 6, 80 };
  kux::sim::Device keyboard = kux::sim::make_device (0x413C, 0x2113, kux::sim::usb_driver_key (7));
  keyboard.interface_class = { 3, 1, 1 };
  /* A keyboard with a storage interface 1,030 bytes into a 1,041-byte
   * configuration descriptor. */
  kux::sim::Device composite = keyboard;
  composite.configurations = { kux::sim::build_configuration (
      1, { Interface{ { 3, 1, 1 }, 1000 }, Interface{ { 8, 6, 80 }, 0 } }) };
  kux::sim::Device impostor = keyboard;
  impostor.hardware_id = "USB\\VID_0781&PID_5567&REV_0100";
  kux::sim::Device unreadable = keyboard;
  unreadable.faults = { { kux::sim::kIoctlUsbGetNodeConnectionInformationEx, ERROR_GEN_FAILURE, true, false },
                        { kux::sim::kIoctlUsbGetNodeConnectionInformation, ERROR_GEN_FAILURE, true, false } };

  struct Case {
    const char *name;
    std::vector<const char *> allow; /* empty: no value */
    std::vector<const char *> deny;
    kux::sim::Device device;
    const char *refusal; /* the end of the logged line; nullptr: allowed */
  };
  const Case cases[] = {
    { "no policy", {}, {}, stick, nullptr },
    { "an allowed device", {}, { "class:08" }, keyboard, nullptr },
    { "a denied class", {}, { "class:08" }, stick, "is not allowed by policy: DenyDevices entry class:08" },
    { "a storage interface past 1,012 bytes",
      {},
      { "class:08" },
      composite,
      "is not allowed by policy: DenyDevices entry class:08" },
    { "a deny entry that cannot be read",
      {},
      { "class:08", "46d:c52b" },
      keyboard,
      "is not allowed by policy: DenyDevices entry 46d:c52b cannot be read" },
    { "the filter driver holds another device",
      { "413c:*" },
      {},
      impostor,
      "is not allowed by policy: the filter driver holds another device (0781:5567)" },
    { "a device the hub driver cannot describe",
      { "413c:*" },
      {},
      unreadable,
      "is not allowed by policy: the hub driver cannot describe the device on that port" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      auto machine = machine_builder ({}, c.device).build ();
      kux::sim::ScopedInstall installed (machine);
      LogCapture log;
      std::vector<const char *> allow = c.allow, deny = c.deny;
      allow.push_back (nullptr);
      deny.push_back (nullptr);
      g_autoptr (KuxSharingPolicy)
          policy = c.allow.empty () && c.deny.empty ()
                       ? kux_sharing_policy_new_empty ()
                       : kux_sharing_policy_new (c.allow.empty () ? nullptr : allow.data (),
                                                 c.deny.empty () ? nullptr : deny.data (), nullptr);
      kux_sharing_policy_set_in_force (policy);

      DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
      g_autoptr (GError) error = nullptr;
      const bool set_up = run_setup (device.get (), &error);
      kux_sharing_policy_set_in_force (nullptr);
      EXPECT_EQ (set_up, c.refusal == nullptr);
      if (c.refusal == nullptr)
        {
          EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_WAITING);
          EXPECT_EQ (log.count_containing ("is not allowed by policy"), 0u);
        }
      else
        {
          EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED));
          EXPECT_STREQ (error != nullptr ? error->message : "", "Sharing this device is not allowed by policy");
          EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_NEW);
          auto records = log.records ();
          std::string line;
          for (const auto &r : records)
            if (r.message.find ("is not allowed by policy") != std::string::npos)
              line = r.message;
          EXPECT_TRUE (g_str_has_suffix (line.c_str (), c.refusal)) << line;
          EXPECT_TRUE (g_str_has_prefix (line.c_str (), "Sharing ")) << line;
        }
      /* Nothing was read from the device, whatever the outcome. */
      EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfReadData), 0u);
      /* No policy, no look at the hub. */
      if (c.allow.empty () && c.deny.empty ())
        {
          EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUsbGetNodeConnectionInformationEx), 0u);
        }
      EXPECT_TRUE (run_close (device.get ()));
      EXPECT_FALSE (machine->is_shared (kHubKey, kDevicePort));
      device.reset ();
      EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
    }
}

/* The passes of one attempt on new and old Windows, with the stop
 * succeeding or failing. */
TEST (SharedDeviceSetup, RestartBranchesByWindowsVersion)
{
  struct Case {
    const char *name;
    int major, minor, service_pack;
    bool stop_fails;
    std::vector<Change> expected;
  };
  const Change cm_disable{ Via::kConfigManager, DICS_DISABLE, 0 };
  const Change cm_enable{ Via::kConfigManager, DICS_ENABLE, 0 };
  const Change api_stop{ Via::kSetupApi, DICS_STOP, DICS_FLAG_CONFIGSPECIFIC };
  const Change api_start{ Via::kSetupApi, DICS_START, DICS_FLAG_CONFIGSPECIFIC };
  const Change propchange_global{ Via::kSetupApi, DICS_PROPCHANGE, DICS_FLAG_GLOBAL };
  const Change propchange{ Via::kSetupApi, DICS_PROPCHANGE, DICS_FLAG_CONFIGSPECIFIC };
  const Case cases[] = {
    { "6.0 SP2: full cycle", 6, 0, 2, false, { cm_disable, cm_enable, api_stop, api_start } },
    { "10.0: full cycle fails, property change", 10, 0, 0, true, { propchange_global, propchange } },
    { "6.0 SP1: stop, then start", 6, 0, 1, false, { cm_disable, api_stop, cm_enable, api_start } },
    { "6.0 SP1: stop fails, property change", 6, 0, 1, true, { propchange_global, propchange } },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      auto machine = machine_builder (FilterDriver{ .restart = false })
                         .windows_version (c.major, c.minor, c.service_pack)
                         .build ();
      kux::sim::ScopedInstall installed (machine);
      if (c.stop_fails)
        {
          machine->fail_call ("CM_Disable_DevNode", CR_FAILURE, 0);
          machine->fail_call ("SetupDiCallClassInstaller", ERROR_GEN_FAILURE, 1);
        }

      DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
      ASSERT_TRUE (run_setup (device.get (), nullptr));
      EXPECT_EQ (changes_of (*machine), c.expected);
      EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfRestartDevice), 1u);
      EXPECT_EQ (machine->open_device_info_sets (), 0u);

      machine->set_restart (true);
      EXPECT_TRUE (run_close (device.get ()));
      EXPECT_TRUE (machine->is_enabled (kHubKey));
    }
}

/* A close of a device never shared sends no unshare request but restarts
 * and closes the handle; a driver key that matches nothing restarts fine
 * (the property change pass finds nothing to do). */
TEST (SharedDeviceClose, WithoutShareAndWithADriverKeyMatchingNothing)
{
  auto machine = machine_builder (FilterDriver{ .restart = false }).build ();
  kux::sim::ScopedInstall installed (machine);
  LogCapture log;

  DevicePtr device = create_device ("{36fc9e60-c465-11cf-8056-444553540000}\\9999", 2, nullptr);
  ASSERT_TRUE (device);
  guint before = kux_shared_device_get_closes_in_flight ();
  Completion completion;
  kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &completion);
  EXPECT_TRUE (kux_shared_device_is_closing (device.get ()));
  EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_CLOSING);
  EXPECT_EQ (kux_shared_device_get_closes_in_flight (), before + 1);
  ASSERT_TRUE (completion.wait ());
  EXPECT_TRUE (kux_shared_device_close_finish (device.get (), completion.result (), nullptr));
  EXPECT_EQ (kux_shared_device_get_closes_in_flight (), before);

  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfUnsharePort), 0u);
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfRestartDevice), 1u);
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfNotifyStopped), 1u);
  EXPECT_EQ (machine->call_count ("CM_Disable_DevNode"), 0u);
  EXPECT_EQ (machine->call_count ("CM_Enable_DevNode"), 0u);
  EXPECT_TRUE (machine->state_changes ().empty ());
  EXPECT_EQ (log.count ("Could not restart the device"), 0u);
  EXPECT_EQ (machine->open_handles (), 0u);
}

/* Three failed attempts: the restart fails unless the system asked for a
 * reboot.  On old Windows each attempt stops (the device node and the
 * SetupAPI member) and then fails to start: the configuration manager
 * refuses and, from the first SetupAPI stop on, no device list can be had,
 * so only the first stop's reboot request counts. */
TEST (SharedDeviceSetup, ThreeFailedAttempts)
{
  for (bool reboot : { false, true })
    {
      SCOPED_TRACE (reboot ? "reboot requested" : "no reboot request");
      auto layout = machine_builder (FilterDriver{ .restart = false }).windows_version (6, 0, 1).layout ();
      layout.host_controllers[0].root_hub.install_flags = reboot ? DI_NEEDREBOOT : 0;
      auto machine = Machine::create (layout);
      kux::sim::ScopedInstall installed (machine);
      machine->fail_call ("CM_Enable_DevNode", CR_FAILURE, 0);
      LogCapture log;

      std::atomic<bool> stop_watching{ false };
      std::thread watcher ([&] {
        while (!stop_watching)
          {
            for (const auto &change : machine->state_changes ())
              if (change.via == Via::kSetupApi && change.action == DICS_STOP)
                {
                  machine->fail_call ("SetupDiGetClassDevsA", ERROR_GEN_FAILURE, 0);
                  return;
                }
            g_usleep (1000);
          }
      });

      DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
      g_autoptr (GError) error = nullptr;
      bool ok = run_setup (device.get (), &error);
      stop_watching = true;
      watcher.join ();

      EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfRestartDevice), 3u);
      EXPECT_EQ (ok, reboot);
      if (!reboot)
        {
          ASSERT_NE (error, nullptr);
          EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_FAILED));
          EXPECT_STREQ (error->message, "Could not restart device");
          EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_NEW);

          /* The close fails the same way, logs it and still cleans up. */
          EXPECT_TRUE (run_close (device.get ()));
          EXPECT_EQ (log.count ("Could not restart the device"), 1u);
          EXPECT_FALSE (machine->is_shared (kHubKey, kDevicePort));
          EXPECT_EQ (machine->open_handles (), 0u);
        }
      else
        {
          machine->set_restart (true);
          EXPECT_TRUE (run_close (device.get ()));
        }
      EXPECT_EQ (machine->open_device_info_sets (), 0u);
    }
}

/* Cancelled in its wait loop, the setup polls at most once more. */
TEST (SharedDeviceSetup, CancelledInTheWaitLoop)
{
  auto machine = machine_builder (FilterDriver{ .ready_after = 1000000 }).build ();
  kux::sim::ScopedInstall installed (machine);

  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  Completion completion;
  kux_shared_device_setup_async (device.get (), cancellable, Completion::callback, &completion);
  ASSERT_TRUE (
      kux::test::run_until ([&] { return machine->count_requests (kux::sim::kIoctlUhfQueryReady) >= 2; }, 10000));
  size_t polls = machine->count_requests (kux::sim::kIoctlUhfQueryReady);
  g_cancellable_cancel (cancellable);
  ASSERT_TRUE (completion.wait ());
  EXPECT_LE (machine->count_requests (kux::sim::kIoctlUhfQueryReady), polls + 1);

  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (kux_shared_device_setup_finish (device.get (), completion.result (), &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_NEW);
  EXPECT_TRUE (run_close (device.get ()));
  EXPECT_FALSE (machine->is_shared (kHubKey, kDevicePort));
}

/* Two closes while the setup waits: the setup stops waiting, the port is
 * unshared once, the device restarted once by the closes, and the handle
 * closed once. */
TEST (SharedDeviceClose, TwoClosesDuringAWaitingSetup)
{
  auto machine = machine_builder (FilterDriver{ .ready_after = 1000000 }).build ();
  kux::sim::ScopedInstall installed (machine);
  LogCapture log;

  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  Completion setup;
  kux_shared_device_setup_async (device.get (), nullptr, Completion::callback, &setup);
  ASSERT_TRUE (
      kux::test::run_until ([&] { return machine->count_requests (kux::sim::kIoctlUhfQueryReady) >= 1; }, 10000));
  size_t restarts_by_setup = machine->count_requests (kux::sim::kIoctlUhfRestartDevice);

  Completion first, second;
  kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &first);
  kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &second);
  ASSERT_TRUE (kux::test::run_until ([&] { return setup.done () && first.done () && second.done (); }, 10000));

  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (kux_shared_device_setup_finish (device.get (), setup.result (), &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_TRUE (kux_shared_device_close_finish (device.get (), first.result (), nullptr));
  EXPECT_TRUE (kux_shared_device_close_finish (device.get (), second.result (), nullptr));
  EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_CLOSING);
  EXPECT_EQ (log.count ("Device waiting for connection"), 0u);

  EXPECT_FALSE (machine->is_shared (kHubKey, kDevicePort));
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfUnsharePort), 1u);
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfRestartDevice), restarts_by_setup + 1);
  EXPECT_EQ (machine->open_handles (), 0u);
  EXPECT_EQ (machine->pending_requests (), 0u);
  device.reset ();
  EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
}

/* A read waiting for the driver when the close closes the handle ends with
 * a failure. */
TEST (SharedDeviceClose, PendingReadFailsAtClose)
{
  auto machine = machine_builder (FilterDriver{ .mode = kux::sim::FilterMode::kNone }).build ();
  kux::sim::ScopedInstall installed (machine);

  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (run_setup (device.get (), nullptr));
  Completion read;
  kux_shared_device_get_data_from_driver_async (device.get (), nullptr, Completion::callback, &read);
  ASSERT_TRUE (kux::test::run_until ([&] { return machine->pending_requests () == 1; }, 10000));
  EXPECT_TRUE (run_close (device.get ()));
  ASSERT_TRUE (read.wait ());

  gsize length = 1;
  g_autoptr (GError) error = nullptr;
  EXPECT_EQ (kux_shared_device_get_data_from_driver_finish (device.get (), read.result (), &length, &error), nullptr);
  EXPECT_EQ (length, 0u);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->message, win32_message (ERROR_OPERATION_ABORTED));

  /* After the close nothing reaches the driver. */
  machine->clear_requests ();
  g_autoptr (GError) write_error = nullptr;
  EXPECT_FALSE (kux_shared_device_send_data_to_driver (device.get (), "x", 1, &write_error));
  EXPECT_EQ (write_error->message, win32_message (ERROR_INVALID_HANDLE));
  EXPECT_TRUE (machine->requests ().empty ());
  device.reset ();
  EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
}

/* A driver that ends a waiting read neither at the unshare nor when the
 * handle closes: the close cancels the handle's requests first, so the read
 * ends at once with the cancel and the close does not wait on it. */
TEST (SharedDeviceClose, APendingReadOnlyACancelEndsDoesNotHoldTheClose)
{
  auto machine =
      machine_builder (FilterDriver{ .mode = kux::sim::FilterMode::kNone, .reads_end_on_close = false }).build ();
  kux::sim::ScopedInstall installed (machine);

  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (run_setup (device.get (), nullptr));
  Completion read;
  kux_shared_device_get_data_from_driver_async (device.get (), nullptr, Completion::callback, &read);
  ASSERT_TRUE (kux::test::run_until ([&] { return machine->pending_requests () == 1; }, 10000));

  gint64 start = g_get_monotonic_time ();
  EXPECT_TRUE (run_close (device.get ()));
  ASSERT_TRUE (read.wait (10000));
  EXPECT_LT (g_get_monotonic_time () - start, G_USEC_PER_SEC);
  EXPECT_EQ (machine->call_count ("CancelIoEx"), 1u);

  g_autoptr (GError) error = nullptr;
  EXPECT_EQ (kux_shared_device_get_data_from_driver_finish (device.get (), read.result (), nullptr, &error), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->message, win32_message (ERROR_OPERATION_ABORTED));
  device.reset ();
  EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
}

/* A driver that ends a waiting read neither at the close nor at the cancel
 * (it ends it only when a block comes, much later): the close still ends at
 * once, and the read is given up a second after the cancel, for the async
 * read and for the read pump alike.  Its buffer, OVERLAPPED structure and
 * event stay the driver's: the block that comes after all is written into
 * live memory (the sanitizer build would see a write to freed memory), and
 * the device's end frees them. */
struct PumpEnd {
  std::atomic<bool> ended{ false };
  std::mutex mutex;
  std::string message;
};

gboolean
record_pump_block (KuxSharedDevice *, KuxReadChunk *chunk, guint8 *, gsize, const GError *error, gpointer user_data)
{
  auto *end = static_cast<PumpEnd *> (user_data);
  if (chunk != nullptr)
    kux_read_chunk_unref (chunk, 1);
  if (error != nullptr)
    {
      std::lock_guard lock (end->mutex);
      end->message = error->message;
    }
  return FALSE;
}

TEST (SharedDeviceClose, AReadTheDriverNeverEndsIsGivenUpWithItsBuffer)
{
  for (bool pump : { false, true })
    {
      SCOPED_TRACE (pump ? "read pump" : "async read");
      auto machine = machine_builder (FilterDriver{ .mode = kux::sim::FilterMode::kNone,
                                                    .reads_end_on_close = false,
                                                    .reads_end_on_cancel = false })
                         .build ();
      kux::sim::ScopedInstall installed (machine);
      LogCapture log;

      DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
      ASSERT_TRUE (run_setup (device.get (), nullptr));
      auto read = std::make_unique<Completion> ();
      PumpEnd pump_end;
      if (pump)
        kux_shared_device_start_read_pump (device.get (), 16, record_pump_block, nullptr, nullptr, &pump_end,
                                           [] (gpointer data) { static_cast<PumpEnd *> (data)->ended = true; });
      else
        kux_shared_device_get_data_from_driver_async (device.get (), nullptr, Completion::callback, read.get ());
      ASSERT_TRUE (kux::test::run_until ([&] { return machine->pending_requests () == 1; }, 10000));

      gint64 start = g_get_monotonic_time ();
      EXPECT_TRUE (run_close (device.get ()));
      EXPECT_LT (g_get_monotonic_time () - start, G_USEC_PER_SEC);
      EXPECT_EQ (machine->call_count ("CancelIoEx"), 1u);

      std::string message;
      if (pump)
        {
          ASSERT_TRUE (kux::test::run_until ([&] { return pump_end.ended.load (); }, 10000));
          message = pump_end.message;
        }
      else
        {
          ASSERT_TRUE (read->wait (10000));
          g_autoptr (GError) error = nullptr;
          EXPECT_EQ (kux_shared_device_get_data_from_driver_finish (device.get (), read->result (), nullptr, &error),
                     nullptr);
          ASSERT_NE (error, nullptr);
          message = error->message;
        }
      EXPECT_EQ (message, win32_message (ERROR_OPERATION_ABORTED));
      EXPECT_EQ (log.count ("The filter driver did not end a cancelled request; its buffers are left to it"), 1u);
      ASSERT_TRUE (kux::test::run_until ([] { return kux_shared_device_get_work_in_flight () == 0; }, 10000));

      /* Still the driver's: the request and its event. */
      EXPECT_EQ (machine->pending_requests (), 1u);
      EXPECT_EQ (machine->open_events (), 1u);
      machine->inject_block (kHubKey, kDevicePort, std::vector<uint8_t> (64, 0x5a));
      EXPECT_EQ (machine->pending_requests (), 0u);
      read.reset (); /* its task holds the device */
      device.reset ();
      EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
    }
}

}  // namespace
