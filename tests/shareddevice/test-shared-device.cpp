/* KuxSharedDevice on simulated machines: creation, properties, the port
 * request layout, completions, naming and the status text, and the data
 * path to the driver. */
#include "enumeration/kux-description-cache.h"
#include "platform/kux-le-bytes.h"
#include "tests/shareddevice/shared-device-fixture.h"

#include <string>
#include <vector>

using kux::sim::FilterDriver;
using kux::sim::FilterMode;
using kux::sim::Machine;
using kux::test::CriticalsAllowed;
using kux::test::LogCapture;
using namespace sdtest;

namespace {

// Returns copies in the order the machine recorded them, so tests can compare the sequence of
// requests and keep using the result after clear_requests.
std::vector<kux::sim::Request>
requests_of (const Machine &machine, DWORD code)
{
  std::vector<kux::sim::Request> found;
  for (const auto &request : machine.requests ())
    if (request.code == code)
      found.push_back (request);
  return found;
}

// A word that lies outside the bytes reads as 0, the same as a real zero word. A test that expects
// 0 therefore has to check the length first, as the port request test does with its 412 bytes.
guint32
le32 (const std::vector<uint8_t> &bytes, size_t offset)
{
  return kux::le::read_u32 (bytes, offset).value_or (0);
}

TEST (SharedDeviceObject, IdsCountUpAndAFailedCreationUsesOneUp)
{
  auto machine = machine_builder ().build ();
  kux::sim::ScopedInstall installed (machine);

  DevicePtr first = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (first);
  gint id = kux_shared_device_get_id (first.get ());
  // Only a lower bound is checked, and the later id is compared with this one, so the test holds
  // wherever the counter stood when it began.
  EXPECT_GE (id, 1);

  // The failure applies to the next open only: the third creation below succeeds without anything
  // being reset. It has to be armed after the first device has opened its handle.
  machine->fail_call ("CreateFileA", ERROR_ACCESS_DENIED);
  g_autoptr (GError) error = nullptr;
  DevicePtr refused = create_device (kHubKey, kDevicePort, &error);
  EXPECT_FALSE (refused);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ (error->message, "Could not open USB Filter driver");

  DevicePtr third = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (third);
  // With a first id of 1, the refused device used up 2 and the third gets 3. The two open handles
  // belong to the first and third devices, so the refused one left nothing open.
  EXPECT_EQ (kux_shared_device_get_id (third.get ()), id + 2);
  EXPECT_EQ (machine->open_handles (), 2u);
}

TEST (SharedDeviceObject, NoFilterDriverMeansNoDevice)
{
  // This machine comes from the bare builder, not from the fixture's machine_builder, so the open
  // fails without any failure being injected.
  auto machine = kux::sim::MachineBuilder ().build ();
  kux::sim::ScopedInstall installed (machine);

  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (create_device (kHubKey, kDevicePort, &error));
  EXPECT_STREQ (error->message, "Could not open USB Filter driver");
  EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
}

/* 199 units fit the port request; 200 (counted in UTF-16 units, not bytes)
 * are refused before the control device is opened. */
TEST (SharedDeviceObject, HubNameLengthIsCountedInUtf16Units)
{
  auto machine = machine_builder ().build ();
  kux::sim::ScopedInstall installed (machine);

  // The two names tell the ways of counting apart. The first has 200 bytes, so a byte count would
  // refuse it. The second has 202 bytes but only 199 code points, so a code point count would
  // accept it. With the terminator, 199 units fill the 400 bytes in front of the port.
  const std::string fits = std::string (198, 'a') + "\xc3\xa9";             /* 199 units, 200 bytes */
  const std::string too_long = std::string (198, 'a') + "\xf0\x9f\x98\x80"; /* 200 units (a surrogate pair) */

  DevicePtr device = create_device (fits, 255, nullptr);
  EXPECT_TRUE (device);

  // Counted after the first device has been opened, so an unchanged count at the end shows that
  // the long name was refused without an open.
  size_t opens = machine->call_count ("CreateFileA");
  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (create_device (too_long, 1, &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
  EXPECT_STREQ (error->message, "The USB hub name is too long");
  EXPECT_EQ (machine->call_count ("CreateFileA"), opens);
}

TEST (SharedDeviceObject, PropertiesAndRemoteNameNotification)
{
  auto machine = machine_builder ().build ();
  kux::sim::ScopedInstall installed (machine);
  // Port 200 lies above 127, so a port that passed through a signed char anywhere would come back
  // negative and fail the comparisons below.
  DevicePtr device = create_device (kHubKey, 200, nullptr, "session-7");
  ASSERT_TRUE (device);

  g_autofree gchar *session = nullptr;
  g_autofree gchar *hub = nullptr;
  // g_object_get writes through this pointer with the width of the property's type, so the
  // variable has to be a guchar and not an int.
  guchar port = 0;
  g_object_get (device.get (), "session-id", &session, "usb-hub-name", &hub, "usb-port", &port, nullptr);
  EXPECT_STREQ (session, "session-7");
  // kHubKey is a std::string, so this compares the text and not the pointers.
  EXPECT_EQ (hub, kHubKey);
  EXPECT_EQ (port, 200);
  EXPECT_EQ (kux_shared_device_get_usb_hub_name (device.get ()), kHubKey);
  EXPECT_EQ (kux_shared_device_get_usb_port (device.get ()), 200);
  EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_NEW);
  EXPECT_FALSE (kux_shared_device_is_closing (device.get ()));

  int notifications = 0;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. The
  // swapped connection passes the user data first, so the handler receives the counter instead of
  // the device.
  g_signal_connect_swapped (device.get (), "notify::remote-name", G_CALLBACK (+[] (int *count) { ++*count; }),
                            &notifications);
  // Setting the same name a second time must not notify again, hence one notification for two
  // calls.
  kux_shared_device_set_remote_name (device.get (), "alice");
  kux_shared_device_set_remote_name (device.get (), "alice");
  EXPECT_EQ (notifications, 1);
  g_autofree gchar *remote = nullptr;
  g_object_get (device.get (), "remote-name", &remote, nullptr);
  EXPECT_STREQ (remote, "alice");

  kux_shared_device_set_state (device.get (), KUX_SHARED_DEVICE_STATE_CONNECTED);
  EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_CONNECTED);
}

TEST (SharedDeviceObject, FailedArgumentChecksLogAndReturnNeutralValues)
{
  LogCapture log;
  // The calls below break argument checks on purpose, and each failed check logs a critical
  // message that the test counts.
  CriticalsAllowed allowed;

  // Real ids start at 1 or above, so -1 cannot be mistaken for a device.
  EXPECT_EQ (kux_shared_device_get_id (nullptr), -1);
  EXPECT_EQ (log.count_containing ("KUX_IS_SHARED_DEVICE (shared_device)"), 1u);
  EXPECT_EQ (kux_shared_device_get_state (nullptr), KUX_SHARED_DEVICE_STATE_NEW);
  EXPECT_EQ (kux_shared_device_to_string (nullptr), nullptr);
  EXPECT_FALSE (kux_shared_device_is_closing (nullptr));
  EXPECT_EQ (kux_shared_device_get_usb_hub_name (nullptr), nullptr);

  auto machine = machine_builder ().build ();
  kux::sim::ScopedInstall installed (machine);
  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  kux_shared_device_set_remote_name (device.get (), "bob");
  // Drops the messages logged so far, so the counts below cover only the calls that follow.
  log.clear ();
  kux_shared_device_set_remote_name (device.get (), nullptr);
  EXPECT_EQ (log.count_containing ("remote_name != NULL"), 1u);
  g_autofree gchar *remote = nullptr;
  g_object_get (device.get (), "remote-name", &remote, nullptr);
  // The rejected NULL leaves the earlier name in place.
  EXPECT_STREQ (remote, "bob");

  /* A blocking call given an error that is already set makes no request. */
  machine->clear_requests ();
  // Both calls below get the address of this error, which is already set. Each has to fail its
  // argument check, log one message and leave the error untouched, which gives the count of 2. The
  // error stays owned by the test and is freed at the end.
  GError *earlier = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
  EXPECT_FALSE (kux_shared_device_send_data_to_driver (device.get (), "x", 1, &earlier));
  EXPECT_EQ (kux_shared_device_get_data_from_driver (device.get (), nullptr, &earlier), nullptr);
  EXPECT_STREQ (earlier->message, "earlier");
  EXPECT_EQ (log.count_containing ("error == NULL || *error == NULL"), 2u);
  EXPECT_TRUE (machine->requests ().empty ());
  g_error_free (earlier);
}

/* The bytes of every port request: UTF-16LE name with its terminator, the
 * port as a 32-bit value, two zero words. */
TEST (SharedDeviceObject, PortRequestLayout)
{
  struct Case {
    std::string hub;
    unsigned port;
  };
  // The 199-unit names end at byte 398 and their terminator at byte 400, right against the port,
  // so an overrun would show up in the port word. The third name has 43 units, so its terminator
  // sits at byte 86 and the port must still be at 400. Ports 0 and 255 are the limits of a guchar.
  const Case cases[] = {
    { std::string (199, 'k'), 0 },
    { std::string (199, 'k'), 255 },
    { "{36fc9e60-c465-11cf-8056-444553540000}\\0042", 7 },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.port);
      // The restart option is what makes the close send a restart request. That request is used
      // here because its input can be read back as a whole port request.
      auto machine = machine_builder (FilterDriver{ .restart = true }).build ();
      kux::sim::ScopedInstall installed (machine);
      DevicePtr device = create_device (c.hub, c.port, nullptr);
      ASSERT_TRUE (device);
      /* The close sends the driver's restart request, which carries one. */
      EXPECT_TRUE (run_close (device.get ()));

      auto restarts = requests_of (*machine, kux::sim::kIoctlUhfRestartDevice);
      ASSERT_EQ (restarts.size (), 1u);
      // 412 bytes are 200 UTF-16 units for the name, which is 400 bytes, and three 32-bit words at
      // 400, 404 and 408. Checking the size before the words matters because le32 gives 0 for
      // missing bytes.
      const auto &in = restarts[0].input;
      EXPECT_EQ (restarts[0].input_size, 412u);
      EXPECT_EQ (restarts[0].output_size, 0u);
      ASSERT_EQ (in.size (), 412u);
      for (size_t i = 0; i < c.hub.size (); i++)
        ASSERT_EQ (kux::le::read_u16 (in, 2 * i).value_or (0), static_cast<uint8_t> (c.hub[i])) << i;
      EXPECT_EQ (kux::le::read_u16 (in, 2 * c.hub.size ()).value_or (0), 0);
      EXPECT_EQ (le32 (in, 400), c.port);
      EXPECT_EQ (le32 (in, 404), 0u);
      EXPECT_EQ (le32 (in, 408), 0u);
      // The device holds a handle on the machine, so it has to go before the check that everything
      // is released, and while the machine is still installed.
      device.reset ();
      EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
    }
}

/* The share request, completed at once or after pending, succeeding or
 * failing either way: the setup sees the same result. */
TEST (SharedDeviceCompletion, ImmediateAndPendingGiveTheSameResult)
{
  struct Case {
    const char *name;
    bool pending;
    bool fail;
    bool fail_after_pending;
  };
  // The driver's own mode and the way the injected failure arrives are set apart from each other.
  // The fourth case has a driver that completes at once, yet its share request fails only after
  // pending.
  const Case cases[] = {
    { "immediate success", false, false, false },
    { "pending success", true, false, false },
    { "immediate failure", false, true, false },
    { "failure after pending", false, true, true },
    { "pending mode, failure after pending", true, true, true },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      auto machine = machine_builder (FilterDriver{ .pending = c.pending }).build ();
      kux::sim::ScopedInstall installed (machine);
      // Armed before the setup starts and tied to the share request, so the setup's other requests
      // are not affected.
      if (c.fail)
        machine->fail_next (kux::sim::kIoctlUhfSharePort, ERROR_ACCESS_DENIED, c.fail_after_pending);

      DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
      g_autoptr (GError) error = nullptr;
      bool ok = run_setup (device.get (), &error);
      EXPECT_EQ (ok, !c.fail);
      if (c.fail)
        {
          ASSERT_NE (error, nullptr);
          EXPECT_EQ (error->domain, G_IO_ERROR);
          // The error carries the GIO code mapped from the Windows error, while its message is the
          // Windows text itself.
          EXPECT_EQ (error->code, g_io_error_from_win32_error (ERROR_ACCESS_DENIED));
          EXPECT_EQ (error->message, win32_message (ERROR_ACCESS_DENIED));
          EXPECT_FALSE (machine->is_shared (kHubKey, kDevicePort));
          EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_NEW);
        }
      else
        {
          EXPECT_TRUE (machine->is_shared (kHubKey, kDevicePort));
          EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_WAITING);
        }
      EXPECT_TRUE (run_close (device.get ()));
      EXPECT_FALSE (machine->is_shared (kHubKey, kDevicePort));
      /* A share that never succeeded is not unshared. */
      EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfUnsharePort), c.fail ? 0u : 1u);
      device.reset ();
      EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
    }
}

/* ---- Naming and the status text ----------------------------------------- */

std::string
status_text (KuxSharedDevice *device)
{
  // The text is freed on return, after it has been copied into the string. The device must be
  // valid, because the status text of a NULL device is NULL and a std::string cannot be built from
  // that.
  g_autofree gchar *text = kux_shared_device_to_string (device);
  return text;
}

// Builds the status text up to the session id and leaves out the NAME part, so callers append it
// or, for a port without a device, compare without it. The state appears as a number: 0 new, 1
// waiting, 2 connected. A remote name that was never set appears as "(null)".
std::string
expected_prefix (KuxSharedDevice *device, unsigned port, const char *remote, int state, const char *session)
{
  return "USBHUB=" + kHubKey + ",ID=" + std::to_string (kux_shared_device_get_id (device)) + ",USBPORT=Port"
         + std::to_string (port) + ",NICK=,SHARED_WITH=" + remote + ",STATUS=" + std::to_string (state)
         + ",SESSION_ID=" + session;
}

TEST (SharedDeviceNaming, StatusTextWithADescriptionFromTheCache)
{
  /* The hardware id is upper case with a revision after the product. */
  auto machine = machine_builder (FilterDriver{}, kux::sim::make_device (0xA1B2, 0x00C3)).build ();
  kux::sim::ScopedInstall installed (machine);
  // The key holds the vendor id in the upper 16 bits and the product id in the lower 16, so 0xA1B2
  // and 0x00C3 give 0xA1B200C3. The cache functions take no instance, so each naming test uses ids
  // of its own to keep one test's entry from naming another's device.
  kux_description_cache_add (0xA1B200C3u, "Flash Disk");

  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (run_setup (device.get (), nullptr));
  EXPECT_EQ (status_text (device.get ()),
             expected_prefix (device.get (), kDevicePort, "(null)", 1, "console") + ",NAME=Flash Disk");

  // The name and the state are both changed on the live device, and the next status text has to
  // show them without a new setup.
  kux_shared_device_set_remote_name (device.get (), "alice");
  kux_shared_device_set_state (device.get (), KUX_SHARED_DEVICE_STATE_CONNECTED);
  EXPECT_EQ (status_text (device.get ()),
             expected_prefix (device.get (), kDevicePort, "alice", 2, "console") + ",NAME=Flash Disk");
  EXPECT_TRUE (run_close (device.get ()));
}

/* "Unknown device" is asked again at every status text and picks up a
 * description the cache gained since. */
TEST (SharedDeviceNaming, UnknownDeviceIsRefreshed)
{
  auto machine = machine_builder (FilterDriver{}, kux::sim::make_device (0xA1B2, 0x00C4)).build ();
  kux::sim::ScopedInstall installed (machine);
  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (run_setup (device.get (), nullptr));

  EXPECT_EQ (status_text (device.get ()),
             expected_prefix (device.get (), kDevicePort, "(null)", 1, "console") + ",NAME=Unknown device");
  // Added after the device has already been named once, so only a new lookup during the next
  // status text can find it.
  kux_description_cache_add (0xA1B200C4u, "Late Description");
  EXPECT_EQ (status_text (device.get ()),
             expected_prefix (device.get (), kDevicePort, "(null)", 1, "console") + ",NAME=Late Description");

  /* Once named, the status text does not ask the driver again. */
  size_t asked = machine->count_requests (kux::sim::kIoctlUhfGetHardwareId);
  status_text (device.get ());
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfGetHardwareId), asked);
  EXPECT_TRUE (run_close (device.get ()));
}

/* Without a product string the status text names the vendor, or else the
 * device node's text, as the tree does ("Logitech Inc."), not "Unknown
 * device". */
TEST (SharedDeviceNaming, AKnownVendorOrTheNodeTextNamesADeviceWithoutAProductString)
{
  // No description is added for this product, so the name can come only from the vendor id.
  auto machine = machine_builder (FilterDriver{}, kux::sim::make_device (0x046D, 0x0A77)).build ();
  kux::sim::ScopedInstall installed (machine);
  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (run_setup (device.get (), nullptr));
  EXPECT_EQ (status_text (device.get ()),
             expected_prefix (device.get (), kDevicePort, "(null)", 1, "console") + ",NAME=Logitech Inc.");
  EXPECT_TRUE (run_close (device.get ()));

  /* Nor a known vendor: the device node's text that the walk saw. */
  auto other = machine_builder (FilterDriver{}, kux::sim::make_device (0xA1B3, 0x00C5)).build ();
  kux::sim::ScopedInstall other_installed (other);
  // The node text is stored apart from the descriptions and is used here because neither the
  // product nor the vendor gives a name.
  kux_description_cache_set_node_text (0xA1B300C5u, "Lab Instrument");
  // Locals are destroyed in reverse order, so this device is released while its own machine is
  // still installed, and the first device only after the second installation has ended.
  DevicePtr instrument = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (run_setup (instrument.get (), nullptr));
  EXPECT_EQ (status_text (instrument.get ()),
             expected_prefix (instrument.get (), kDevicePort, "(null)", 1, "console") + ",NAME=Lab Instrument");
  EXPECT_TRUE (run_close (instrument.get ()));
}

/* No device on the port: no name at all and no NAME part.  The setup waits
 * for a device that never comes; the close ends it. */
TEST (SharedDeviceNaming, NoDeviceNoName)
{
  auto machine = machine_builder ().build ();
  kux::sim::ScopedInstall installed (machine);
  DevicePtr device = create_device (kHubKey, kFreePort, nullptr, "s1");
  // The callback writes to this object on the stack, so the test waits for it below even though
  // the setup fails.
  Completion setup;
  kux_shared_device_setup_async (device.get (), nullptr, Completion::callback, &setup);
  // Runs the main loop until the setup has asked at least once whether the device is ready. That
  // shows the setup is really waiting when the status text is taken and the close begins.
  ASSERT_TRUE (kux::test::run_until ([&] { return machine->count_requests (kux::sim::kIoctlUhfQueryReady) >= 1; }));
  EXPECT_EQ (status_text (device.get ()), expected_prefix (device.get (), kFreePort, "(null)", 0, "s1"));
  EXPECT_TRUE (run_close (device.get ()));
  // The close comes first because nothing else ends this setup. The setup still has to complete
  // through its callback, and its finish reports failure.
  ASSERT_TRUE (setup.wait (5000));
  EXPECT_FALSE (kux_shared_device_setup_finish (device.get (), setup.result (), nullptr));
}

/* A hardware id above 511 units is read after doublings of the buffer. */
TEST (SharedDeviceNaming, HardwareIdBufferDoubles)
{
  kux::sim::Device long_id = kux::sim::make_device (0xA1B2, 0x00C5);
  // The text before the padding is 30 units long, so the id has 1530. With a terminator that is
  // 3062 bytes: too many for 1024 and 2048, but within 4096. A first buffer of 1024 bytes holds
  // 511 units and the terminator.
  long_id.hardware_id = "USB\\VID_A1B2&PID_00C5&REV_0001" + std::string (1500, 'x'); /* 1530 units */
  auto machine = machine_builder (FilterDriver{}, long_id).build ();
  kux::sim::ScopedInstall installed (machine);
  kux_description_cache_add (0xA1B200C5u, "Long Id Device");

  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (run_setup (device.get (), nullptr));
  EXPECT_NE (status_text (device.get ()).find (",NAME=Long Id Device"), std::string::npos);

  /* After the share, each refresh reads 1024, 2048 and then 4096 bytes. */
  std::vector<DWORD> sizes;
  // Stays true from the share request on, so hardware id requests made before the share are
  // skipped. The limit of three keeps one full round of doublings and ignores the rounds of later
  // refreshes.
  bool shared = false;
  for (const auto &request : machine->requests ())
    {
      shared = shared || request.code == kux::sim::kIoctlUhfSharePort;
      if (shared && request.code == kux::sim::kIoctlUhfGetHardwareId && sizes.size () < 3)
        sizes.push_back (request.output_size);
    }
  EXPECT_EQ (sizes, (std::vector<DWORD>{ 1024, 2048, 4096 }));
  EXPECT_TRUE (run_close (device.get ()));
}

/* A failing hardware id request gives empty text, which scans to key 0. */
TEST (SharedDeviceNaming, FailingHardwareIdMeansKeyZero)
{
  auto machine = machine_builder (FilterDriver{}, kux::sim::make_device (0xA1B2, 0x00C6)).build ();
  kux::sim::ScopedInstall installed (machine);
  // The failure has to be permanent because the id is asked for more than once. After a single
  // failure, a later refresh would read the real id and look up a different key.
  machine->fail_always (kux::sim::kIoctlUhfGetHardwareId, ERROR_GEN_FAILURE);
  kux_description_cache_add (0u, "Key Zero Device");

  DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
  ASSERT_TRUE (run_setup (device.get (), nullptr));
  EXPECT_NE (status_text (device.get ()).find (",NAME=Key Zero Device"), std::string::npos);
  EXPECT_TRUE (run_close (device.get ()));
}

TEST (SharedDeviceObject, FinalizeClosesTheHandle)
{
  auto machine = machine_builder ().build ();
  kux::sim::ScopedInstall installed (machine);
  LogCapture log;
  {
    // No close is run here, so releasing the last reference has to close the handle by itself. The
    // inner block ends the device's life before the log and the machine are checked.
    DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
    EXPECT_EQ (machine->open_handles (), 1u);
  }
  EXPECT_EQ (log.count ("Finalizing shared device"), 1u);
  EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
}

/* ---- Data transfer ------------------------------------------------------ */

class SharedDeviceData : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter decides whether the driver completes requests at once or leaves them pending.
  // The machine is installed before the device is created, because creation opens the driver.
  // Clearing the requests after the share lets each test count only its own.
  void SetUp () override
  {
    machine_ = machine_builder (FilterDriver{ .pending = GetParam () }).build ();
    installed_ = std::make_unique<kux::sim::ScopedInstall> (machine_);
    device_ = create_device (kHubKey, kDevicePort, nullptr);
    ASSERT_TRUE (run_setup (device_.get (), nullptr));
    machine_->clear_requests ();
  }
  // Runs even when SetUp stopped at a failed assertion, hence the check for a device. The order
  // matters: close, drop the device, check that the machine is released, and only then uninstall
  // it.
  void TearDown () override
  {
    if (device_)
      {
        EXPECT_TRUE (run_close (device_.get ()));
      }
    device_.reset ();
    EXPECT_TRUE (machine_->all_released ()) << machine_->open_resources ();
    installed_.reset ();
  }

  // Declared so that the implicit destruction, in reverse order, also drops the device first, then
  // the installation and then the machine.
  std::shared_ptr<Machine> machine_;
  std::unique_ptr<kux::sim::ScopedInstall> installed_;
  DevicePtr device_;
};

/* A read starts with the buffer size the driver asked for last on the
 * device (never below 1024 bytes): steady blocks above 1024 bytes take one
 * request each, and a small one brings the next read back to 1024. */
TEST_P (SharedDeviceData, ReadsStartWithTheSizeAskedLast)
{
  // The rows depend on their order, since all use one device. The first read starts at 1024 and
  // repeats with 3008, which is 3000 and 8 for the leading words. The second starts at 3008 and
  // fits. The third also starts there but needs only 2008, so the fourth starts at 2008. That one
  // needs 108, which is below the minimum, so the last starts at 1024.
  const struct {
    size_t block;
    std::vector<guint32> request_sizes;
  } cases[] = {
    { 3000, { 1024, 3008 } }, { 3000, { 3008 } }, { 2000, { 3008 } }, { 100, { 2008 } }, { 100, { 1024 } },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.block);
      machine_->clear_requests ();
      std::vector<uint8_t> block (c.block, 0x33);
      // The simulated driver hands a written block back to the next read, which is how the test
      // chooses the size of each read.
      ASSERT_TRUE (kux_shared_device_send_data_to_driver (device_.get (), block.data (),
                                                          static_cast<guint32> (block.size ()), nullptr));
      gsize length = 0;
      g_autofree guint8 *buffer = kux_shared_device_get_data_from_driver (device_.get (), &length, nullptr);
      ASSERT_NE (buffer, nullptr);
      EXPECT_EQ (length, c.block + 8);
      std::vector<guint32> sizes;
      for (const auto &r : requests_of (*machine_, kux::sim::kIoctlUhfReadData))
        sizes.push_back (r.input_size);
      EXPECT_EQ (sizes, c.request_sizes);
    }
}

/* A block that fits 1024 bytes takes one read request; a bigger one grows
 * the buffer to exactly the needed size.  The length counts the two
 * leading words. */
TEST_P (SharedDeviceData, ReadsFitOrGrowOnce)
{
  // 1016 is the limit: with the 8 leading bytes it needs exactly 1024 and still takes one request.
  // 3000 has to come last, because a read after it would start at 3008 and not at the 1024
  // expected of each first request.
  for (size_t block_size : { size_t (100), size_t (1016), size_t (3000) })
    {
      SCOPED_TRACE (block_size);
      machine_->clear_requests ();
      std::vector<uint8_t> block (block_size);
      for (size_t i = 0; i < block.size (); i++)
        block[i] = static_cast<uint8_t> (i * 7);
      ASSERT_TRUE (kux_shared_device_send_data_to_driver (device_.get (), block.data (),
                                                          static_cast<guint32> (block.size ()), nullptr));

      gsize length = 0;
      g_autoptr (GError) error = nullptr;
      g_autofree guint8 *buffer = kux_shared_device_get_data_from_driver (device_.get (), &length, &error);
      ASSERT_NE (buffer, nullptr) << error->message;
      const size_t needed = block_size + 8;
      EXPECT_EQ (length, needed);
      std::vector<uint8_t> got (buffer, buffer + length);
      // The second word holds the size the whole block needs. The first word holds the buffer size
      // given with the request, so after a growth both are equal.
      EXPECT_EQ (le32 (got, 4), needed);
      EXPECT_EQ (std::vector<uint8_t> (got.begin () + 8, got.end ()), block);

      auto reads = requests_of (*machine_, kux::sim::kIoctlUhfReadData);
      const bool grows = needed > 1024;
      ASSERT_EQ (reads.size (), grows ? 2u : 1u);
      EXPECT_EQ (reads[0].input_size, 1024u);
      // The same size is given for input and output, and the first word of the input repeats it
      // for the driver.
      EXPECT_EQ (reads[0].output_size, 1024u);
      EXPECT_EQ (le32 (reads[0].input, 0), 1024u);
      if (grows)
        {
          EXPECT_EQ (reads[1].input_size, needed);
          EXPECT_EQ (le32 (reads[1].input, 0), needed);
          EXPECT_EQ (le32 (got, 0), needed);
        }
    }
}

TEST_P (SharedDeviceData, FailedReadsLeaveTheLengthAlone)
{
  // With the pending driver the failure also arrives after pending, so both ways of completing are
  // covered for errors.
  machine_->fail_next (kux::sim::kIoctlUhfReadData, ERROR_GEN_FAILURE, GetParam ());
  // 777 is a value no read here would produce, so it shows whether the length was written. The
  // blocking call leaves it alone on failure, while the asynchronous finish sets it to 0.
  gsize length = 777;
  g_autoptr (GError) error = nullptr;
  EXPECT_EQ (kux_shared_device_get_data_from_driver (device_.get (), &length, &error), nullptr);
  EXPECT_EQ (length, 777u);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->message, win32_message (ERROR_GEN_FAILURE));
  /* The device keeps its read event for its next read (it goes with the
   * close); a failed read leaves no other open. */
  EXPECT_LE (machine_->open_events (), 1u);

  /* The asynchronous finish of a failed read: NULL, length 0, the error. */
  machine_->fail_next (kux::sim::kIoctlUhfReadData, ERROR_CRC, GetParam ());
  Completion completion;
  kux_shared_device_get_data_from_driver_async (device_.get (), nullptr, Completion::callback, &completion);
  ASSERT_TRUE (completion.wait ());
  g_autoptr (GError) async_error = nullptr;
  length = 777;
  EXPECT_EQ (
      kux_shared_device_get_data_from_driver_finish (device_.get (), completion.result (), &length, &async_error),
      nullptr);
  EXPECT_EQ (length, 0u);
  ASSERT_NE (async_error, nullptr);
  EXPECT_EQ (async_error->message, win32_message (ERROR_CRC));
}

/* Writes: zero bytes are sent with input length 0, the asynchronous write
 * keeps its own copy, and a refused write carries the Windows message. */
TEST_P (SharedDeviceData, Writes)
{
  machine_->set_filter_mode (FilterMode::kNone);
  // A NULL pointer is accepted together with length 0, and the request still reaches the driver.
  EXPECT_TRUE (kux_shared_device_send_data_to_driver (device_.get (), nullptr, 0, nullptr));
  auto writes = requests_of (*machine_, kux::sim::kIoctlUhfWriteData);
  ASSERT_EQ (writes.size (), 1u);
  EXPECT_EQ (writes[0].input_size, 0u);
  EXPECT_EQ (writes[0].output_size, 0u);

  auto *block = static_cast<guint8 *> (g_malloc (64));
  memset (block, 0x5a, 64);
  Completion completion;
  kux_shared_device_send_data_to_driver_async (device_.get (), block, 64, nullptr, Completion::callback, &completion);
  // The caller's memory is overwritten and freed before the completion is awaited. The driver must
  // still receive 64 bytes of 0x5a, so the data has to be taken before the call returns.
  memset (block, 0, 64);
  g_free (block);
  ASSERT_TRUE (completion.wait ());
  EXPECT_TRUE (kux_shared_device_send_data_to_driver_finish (device_.get (), completion.result (), nullptr));
  auto written = machine_->written_blocks (kHubKey, kDevicePort);
  // The empty write counts as a block of its own at index 0, which puts the asynchronous one at
  // index 1.
  ASSERT_EQ (written.size (), 2u);
  EXPECT_EQ (written[1], std::vector<uint8_t> (64, 0x5a));

  machine_->fail_next (kux::sim::kIoctlUhfWriteData, ERROR_DEVICE_NOT_CONNECTED, GetParam ());
  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (kux_shared_device_send_data_to_driver (device_.get (), "abc", 3, &error));
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->code, g_io_error_from_win32_error (ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ (error->message, win32_message (ERROR_DEVICE_NOT_CONNECTED));
}

/* A batch for the driver: with requests that complete at once it is done
 * in the call and no callback follows; with a driver that leaves them
 * pending it goes on to its callback.  Either way the blocks arrive whole
 * and in order, and a refused one stops the batch with its error. */
TEST_P (SharedDeviceData, BlockBatchesAtOnceOrAfterPending)
{
  machine_->set_filter_mode (FilterMode::kNone);
  const bool pending = GetParam ();
  // Each span is an offset and a length, so the blocks are {0}, {1, 1} and {2, 2, 2}: block i has
  // i + 1 bytes of value i. The final 9 belongs to no span and must not be written.
  const std::vector<guint8> memory = { 0, 1, 1, 2, 2, 2, 9 };
  const KuxDriverBlockSpan spans[] = { { 0, 1 }, { 1, 2 }, { 3, 3 } };
  g_autoptr (GBytes) bytes = g_bytes_new (memory.data (), memory.size ());

  struct Case {
    const char *name;
    bool refuse;
  } cases[] = { { "taken", false }, { "refused", true } };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      // The machine keeps the blocks of the earlier case, so each case compares with the number
      // before it.
      const size_t written_before = machine_->written_blocks (kHubKey, kDevicePort).size ();
      if (c.refuse)
        machine_->fail_next (kux::sim::kIoctlUhfWriteData, ERROR_DEVICE_NOT_CONNECTED, pending);
      Completion completion;
      // 99 is not a possible count for three blocks, so a later 0 or 3 shows that the call or its
      // finish really set it.
      guint taken = 99;
      g_autoptr (GError) error = nullptr;
      // The count and the error are filled in here only when the batch ends within the call. If it
      // is pending, they come from the finish function after the callback.
      const KuxDriverBlocksOutcome outcome = kux_shared_device_send_blocks_to_driver (
          device_.get (), bytes, spans, G_N_ELEMENTS (spans), nullptr, Completion::callback, &completion, &taken,
          &error);
      gboolean ok = TRUE;
      if (pending)
        {
          ASSERT_EQ (outcome, KUX_DRIVER_BLOCKS_PENDING);
          ASSERT_TRUE (completion.wait ());
          ok = kux_shared_device_send_blocks_to_driver_finish (device_.get (), completion.result (), &taken, &error);
        }
      else
        {
          EXPECT_EQ (outcome, c.refuse ? KUX_DRIVER_BLOCKS_REFUSED : KUX_DRIVER_BLOCKS_TAKEN);
          ok = outcome == KUX_DRIVER_BLOCKS_TAKEN;
          // Runs the main loop for a while so that a callback wrongly queued for a batch that is
          // already done would have time to show up.
          kux::test::run_for (50);
          EXPECT_FALSE (completion.done ());
        }
      auto written = machine_->written_blocks (kHubKey, kDevicePort);
      if (c.refuse)
        {
          EXPECT_FALSE (ok);
          EXPECT_EQ (taken, 0u);
          ASSERT_NE (error, nullptr);
          EXPECT_EQ (error->code, g_io_error_from_win32_error (ERROR_DEVICE_NOT_CONNECTED));
          // Only the next write was set to fail, so a batch that went on after the refusal would
          // have written its second and third blocks. The unchanged number shows that it stopped
          // at the first.
          EXPECT_EQ (written.size (), written_before);
          continue;
        }
      EXPECT_TRUE (ok);
      EXPECT_EQ (error, nullptr);
      EXPECT_EQ (taken, 3u);
      ASSERT_EQ (written.size (), written_before + 3);
      for (guint i = 0; i < 3; i++)
        EXPECT_EQ (written[written_before + i], std::vector<uint8_t> (i + 1, static_cast<uint8_t> (i)));
    }
}

/* An asynchronous read finished after its cancellable was cancelled reports
 * cancellation; the buffer goes with the task. */
TEST_P (SharedDeviceData, CancelledReadFinishReportsCancellation)
{
  // Gives the driver a block to return, so the read has data available and the failure below comes
  // from the cancellation.
  ASSERT_TRUE (kux_shared_device_send_data_to_driver (device_.get (), "abcd", 4, nullptr));
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  Completion completion;
  kux_shared_device_get_data_from_driver_async (device_.get (), cancellable, Completion::callback, &completion);
  // Cancelled after the read has started but before the main loop runs again, so the finish has to
  // report cancellation even if the data has already arrived.
  g_cancellable_cancel (cancellable);
  ASSERT_TRUE (completion.wait ());
  gsize length = 5;
  g_autoptr (GError) error = nullptr;
  EXPECT_EQ (kux_shared_device_get_data_from_driver_finish (device_.get (), completion.result (), &length, &error),
             nullptr);
  EXPECT_EQ (length, 0u);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

INSTANTIATE_TEST_SUITE_P (Completion, SharedDeviceData, ::testing::Values (false, true),
                          [] (const ::testing::TestParamInfo<bool> &info) {
                            return info.param ? "Pending" : "Immediate";
                          });

}  // namespace
