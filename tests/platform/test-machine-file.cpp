/* Machine files: the built-in machine, the examples, errors with line and
 * column, and the service's re-read of an edited file. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <functional>

#include "platform/kux-platform.h"
#include "platform/kux-sim-machine.h"
#include "tests/support/kux-test-support.h"

namespace sim = kux::sim;

namespace {

// Puts the text in a new temporary file and returns its path. The length -1 makes GLib stop at the
// first NUL, so this suits text only. The caller owns the file and has to unlink it.
std::string
write_temp (const std::string &contents)
{
  gchar *path = nullptr;
  gint fd = g_file_open_tmp ("kux-machine-XXXXXX.json", &path, nullptr);
  EXPECT_GE (fd, 0);
  // Only the reserved name is needed. The contents are written by path on the next line, so the
  // descriptor would otherwise leak.
  close (fd);
  EXPECT_TRUE (g_file_set_contents (path, contents.c_str (), -1, nullptr));
  std::string result = path;
  g_free (path);
  return result;
}

}  // namespace

TEST (MachineFile, BuiltinMachineHasWhatTheServiceExpects)
{
  GError *error = nullptr;
  auto m = sim::Machine::load_builtin (&error);
  // The streamed message is evaluated only when the assertion fails, so error is not dereferenced
  // while it is still null after a successful load.
  ASSERT_NE (m, nullptr) << error->message;
  // A local value: first, ports, external and second below all refer into it, so it has to stay in
  // scope until the end of the test.
  auto layout = m->layout ();
  ASSERT_GE (layout.host_controllers.size (), 3u);
  const auto &first = layout.host_controllers[0];
  EXPECT_TRUE (first.interface_path.has_value ());
  EXPECT_EQ (first.legacy_index, 0u);
  bool stub = false;
  for (auto &hc : layout.host_controllers)
    stub = stub || hc.root_hub.name == "VHubStub";
  EXPECT_TRUE (stub);
  const auto &ports = first.root_hub.ports;
  ASSERT_TRUE (ports.at (1).has_value ());
  EXPECT_EQ (ports.at (1)->vendor_id, 0x0781);
  EXPECT_EQ (ports.at (1)->product_id, 0x5567);
  EXPECT_TRUE (ports.at (1)->product && ports.at (1)->serial);
  // The loop gathers three facts in one pass. free_port turns true on a port whose entry holds no
  // device, and external keeps a pointer to a device that is itself a hub, for the second loop.
  bool free_port = false, logitech = false;
  const sim::Device *external = nullptr;
  for (auto &[port, device] : ports)
    {
      free_port = free_port || !device;
      if (device && device->hub)
        external = &*device;
      // Assigned, not or-ed: if several devices carried this vendor id, the last one visited would
      // decide. The flag is true when that device has no product string.
      if (device && device->vendor_id == 0x046D)
        logitech = !device->product.has_value ();
    }
  EXPECT_TRUE (free_port);
  EXPECT_TRUE (logitech);
  ASSERT_NE (external, nullptr);
  bool keyboard = false, external_free = false;
  for (auto &[port, device] : external->hub->ports)
    {
      external_free = external_free || !device;
      // Also assigned for each device, so the last one visited on the external hub decides. Device
      // class 0,0,0 leaves the class to the interface, and 3,1,1 is a HID boot keyboard.
      if (device)
        keyboard = device->device_class == std::array<uint8_t, 3>{ 0, 0, 0 }
                   && device->interface_class == std::array<uint8_t, 3>{ 3, 1, 1 };
    }
  EXPECT_TRUE (keyboard);
  EXPECT_TRUE (external_free);
  const auto &second = layout.host_controllers[1].root_hub;
  ASSERT_TRUE (second.ports.at (1).has_value ());
  /* A vendor the service knows: the built-in machine raises no warning. */
  EXPECT_EQ (second.ports.at (1)->vendor_id, 0x0403);
  EXPECT_FALSE (second.ports.at (1)->description.empty ());
  // Fatal on purpose: the two checks after it dereference the optional.
  ASSERT_TRUE (layout.filter_driver.has_value ());
  EXPECT_EQ (layout.filter_driver->mode, sim::FilterMode::kEcho);
  EXPECT_EQ (layout.filter_driver->ready_after, 1u);
}

TEST (MachineFile, ExamplesLoad)
{
  const char *names[] = { "builtin.json", "old-windows.json" };
  for (const char *name : names)
    {
      g_autofree gchar *path = g_build_filename (KUX_SOURCE_ROOT, "examples", "machines", name, nullptr);
      GError *error = nullptr;
      auto m = sim::Machine::load_file (path, &error);
      // Not fatal, so one broken example does not keep the next from being tried. The message
      // copes with a load that fails without setting an error.
      EXPECT_NE (m, nullptr) << name << ": " << (error ? error->message : "");
      g_clear_error (&error);
    }
}

// Gives members values that are easy to tell apart and follows them into the layout. Ids are
// accepted both as a hexadecimal string ("0x1234") and as a plain number (17).
TEST (MachineFile, ValuesAreRead)
{
  const char *text = R"({
    "windows-version": "6.0 SP2",
    "host-controllers": [ { "legacy-index": 3, "driver-key": "hc", "root-hub": {
      "name": "A#B#C", "driver-key": "rh", "port-count": 2, "ports": {
        "2": { "vendor-id": "0x1234", "product-id": 17, "class": [0, 0, 0], "interface-class": [3, 1, 2],
               "faults": [ { "request": "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX",
                             "error": "ERROR_GEN_FAILURE", "times": "once", "when": "pending" } ] } } } } ],
    "filter-driver": { "mode": "stream", "block-size": 4096, "block-interval-us": 125, "completion": "pending",
                       "restart": false }
  })";
  GError *error = nullptr;
  auto m = sim::Machine::load_data (text, -1, &error);
  ASSERT_NE (m, nullptr) << error->message;
  auto layout = m->layout ();
  EXPECT_EQ (layout.version.major, 6);
  EXPECT_EQ (layout.version.service_pack, 2);
  // Only port 2 is described although the port count is 2, so the entry is looked up by its JSON
  // key and not by its position.
  const auto &d = *layout.host_controllers[0].root_hub.ports.at (2);
  EXPECT_EQ (d.vendor_id, 0x1234);
  EXPECT_EQ (d.product_id, 17);
  ASSERT_EQ (d.faults.size (), 1u);
  EXPECT_EQ (d.faults[0].code, sim::kIoctlUsbGetNodeConnectionInformationEx);
  // "times": "once" becomes always == false, and "when": "pending" becomes after_pending == true,
  // meaning the request first reports pending and fails afterwards.
  EXPECT_FALSE (d.faults[0].always);
  EXPECT_TRUE (d.faults[0].after_pending);
  EXPECT_EQ (layout.filter_driver->mode, sim::FilterMode::kStream);
  EXPECT_EQ (layout.filter_driver->block_interval_us, 125u);
  EXPECT_TRUE (layout.filter_driver->pending);
  EXPECT_FALSE (layout.filter_driver->restart);
  // The check means "at least this version", so a machine of exactly 6.0 SP2 passes it.
  EXPECT_TRUE (m->check_windows_version (6, 0, 2, G_WIN32_OS_ANY));
}

/* Configurations in full and registry values of any type: what the policy
 * cases need from outside. */
TEST (MachineFile, ConfigurationsAndTypedRegistryValues)
{
  // The three configurations use the three accepted spellings: an interface object with extra
  // bytes next to a bare class triple, an explicit "value", and raw bytes in "hex". The policy and
  // registry members do the same for typed values.
  const char *text = R"({
    "host-controllers": [ { "legacy-index": 0, "root-hub": { "name": "A#B#C", "driver-key": "rh", "ports": {
      "1": { "vendor-id": 1, "configurations": [
               { "interfaces": [ { "class": [3, 1, 1], "extra-bytes": 1000 }, [8, 6, 80] ] },
               { "value": 7, "interfaces": [ [255, 0, 0] ] },
               { "hex": "09 02 09 00 00 03 00 80 32" } ] } } } } ],
    "policy": { "DenyDevices": { "type": "REG_EXPAND_SZ", "texts": [ "class:08" ] },
                "AllowDevices": { "type": 3, "hex": "0102", "pad-to": 6 } },
    "registry": { "SOFTWARE\\X": { "One": { "type": "REG_SZ", "text": "a" } } }
  })";
  GError *error = nullptr;
  auto m = sim::Machine::load_data (text, -1, &error);
  ASSERT_NE (m, nullptr) << error->message;
  auto layout = m->layout ();
  const auto &d = *layout.host_controllers[0].root_hub.ports.at (1);
  ASSERT_EQ (d.configurations.size (), 3u);
  // Without a "value" the first configuration gets number 1, and a bare triple such as [8, 6, 80]
  // equals an interface with no extra bytes.
  EXPECT_EQ (d.configurations[0],
             sim::build_configuration (1, { sim::Interface{ { 3, 1, 1 }, 1000 }, sim::Interface{ { 8, 6, 80 }, 0 } }));
  EXPECT_EQ (d.configurations[0].size (), 1041u);
  // The total length is stored little-endian in bytes 2 and 3: 1041 is 0x0411, so 0x11 | 0x04 <<
  // 8. A size above 255 is needed to show that the high byte is filled in.
  EXPECT_EQ (d.configurations[0][2] | d.configurations[0][3] << 8, 1041);
  EXPECT_EQ (d.configurations[1], sim::build_configuration (7, { sim::Interface{ { 255, 0, 0 }, 0 } }));
  // Raw bytes come through unchanged, with the spaces between them dropped. Nothing is added, even
  // though this descriptor announces no interfaces.
  EXPECT_EQ (d.configurations[2], (std::vector<uint8_t>{ 9, 2, 9, 0, 0, 3, 0, 0x80, 0x32 }));
  // The "policy" member is a short form: its values land under this registry key, next to those
  // given through "registry".
  const auto &policy = layout.registry_values.at ("SOFTWARE\\Policies\\Telvor\\UsbService");
  EXPECT_EQ (policy.at ("DenyDevices").type, static_cast<DWORD> (REG_EXPAND_SZ));
  // Type and content are independent: the value is labelled REG_EXPAND_SZ yet holds the bytes of a
  // string list, which lets a test build mismatched values.
  EXPECT_EQ (policy.at ("DenyDevices").data, sim::multi_sz ({ "class:08" }));
  EXPECT_EQ (policy.at ("AllowDevices").type, 3u);
  // "0102" gives two bytes, and "pad-to": 6 appends four zeros.
  EXPECT_EQ (policy.at ("AllowDevices").data, (std::vector<uint8_t>{ 1, 2, 0, 0, 0, 0 }));
  // Text is stored as UTF-16 little-endian with its terminator: 'a' takes two bytes and the NUL
  // two more.
  EXPECT_EQ (layout.registry_values.at ("SOFTWARE\\X").at ("One").data, (std::vector<uint8_t>{ 'a', 0, 0, 0 }));

  struct Case {
    const char *name;
    const char *member; /* a device's or the policy's */
    const char *message;
  } cases[] = {
    { "configurations and interface-class", R"("configurations": [ { "interfaces": [] } ], "interface-class": [1,1,1])",
      "\"interface-class\" and \"configurations\" do not go together" },
    { "no configurations", R"("configurations": [])", "\"configurations\" must hold 1 to 255 configurations" },
    { "both kinds", R"("configurations": [ { "hex": "00", "interfaces": [] } ])",
      "a configuration needs either \"interfaces\" or \"hex\"" },
    { "odd hex", R"("configurations": [ { "hex": "090" } ])", "\"hex\" must be bytes in hexadecimal digits" },
    { "short padding", R"("configurations": [ { "interfaces": [ { "class": [1,1,1], "extra-bytes": 2 } ] } ])",
      "\"extra-bytes\" must be 0 or at least 3" },
    { "value without a type", R"("policy": { "DenyDevices": { "texts": [] } })", "needs \"type\"" },
    { "value with two contents", R"("policy": { "DenyDevices": { "type": 7, "text": "a", "hex": "00" } })",
      "needs one of \"texts\", \"text\" and \"hex\"" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      // The fragment's own text decides where it goes: a policy belongs at the top level, anything
      // else inside the device on port 1.
      const bool policy_member = g_str_has_prefix (c.member, "\"policy\"");
      // For a policy case the device on port 1 stays an empty object. For the others the result
      // reads, for example, "1": { "configurations": [] }, with the rest of the document valid, so
      // the fragment alone causes the error.
      std::string bad = std::string ("{ ") + (policy_member ? std::string (c.member) + ", " : "")
                        + R"("host-controllers": [ { "legacy-index": 0, "root-hub": { "name": "R", "ports": { "1": { )"
                        + (policy_member ? "" : c.member) + " } } } } ] }";
      GError *e = nullptr;
      EXPECT_EQ (sim::Machine::load_data (bad.c_str (), -1, &e), nullptr);
      ASSERT_NE (e, nullptr);
      EXPECT_NE (std::string (e->message).find (c.message), std::string::npos) << e->message;
      g_error_free (e);
    }
}

TEST (MachineFile, ErrorsNameLineAndColumn)
{
  struct Case {
    const char *name;
    const char *text;
    // Searched for as a substring, so a case may give only the part it cares about; "port number"
    // checks just the line.
    const char *where;
  } cases[] = {
    { "syntax", "{\n  \"windows-version\": \"10.0\",\n  }", "<data>:2:28: Parse error" },
    { "bad version", "{\n  \"windows-version\": \"ten\"\n}", "<data>:2:3: \"windows-version\"" },
    { "unknown key", "{\n  \"windows-version\": \"10.0\",\n  \"hosts\": []\n}", "<data>:3:3: unknown key \"hosts\"" },
    { "vendor id range",
      "{ \"host-controllers\": [ { \"legacy-index\": 0, \"root-hub\": { \"name\": \"R\",\n"
      "  \"ports\": { \"1\": {\n      \"vendor-id\": 70000 } } } } ] }",
      "<data>:3:7: \"vendor-id\"" },
    { "port number",
      "{ \"host-controllers\": [ { \"legacy-index\": 0,\n \"root-hub\": { \"name\": \"R\", \"ports\": { \"0\": null } "
      "} } ] }",
      "<data>:2:" },
    { "controller without a name", "{ \"host-controllers\": [\n  { \"root-hub\": { \"name\": \"R\" } } ] }",
      "needs \"interface-path\" or \"legacy-index\"" },
    { "mode", "{\n\"filter-driver\": {\n \"mode\": \"loop\" } }", "<data>:3:2: \"mode\"" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      GError *error = nullptr;
      auto m = sim::Machine::load_data (c.text, -1, &error);
      EXPECT_EQ (m, nullptr);
      ASSERT_NE (error, nullptr);
      EXPECT_NE (std::string (error->message).find (c.where), std::string::npos) << error->message;
      g_error_free (error);
    }
}

TEST (MachineFile, FileErrorsNameTheFile)
{
  std::string path = write_temp ("{\n  \"windows-version\": 10\n}\n");
  GError *error = nullptr;
  EXPECT_FALSE (kux_platform_start (path.c_str (), &error));
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_str_has_prefix (error->message, (path + ":2:3:").c_str ())) << error->message;
  g_error_free (error);
  g_unlink (path.c_str ());
}

/* The service re-reads an edited file; a broken edit keeps the old machine. */
TEST (Platform, ReReadsTheFileAndKeepsTheOldMachineOnABrokenEdit)
{
  const std::string before = R"({ "host-controllers": [ { "legacy-index": 0, "root-hub": {
      "name": "A#B#C", "driver-key": "rh", "ports": { "1": null } } } ], "filter-driver": {} })";
  const std::string after = R"({ "host-controllers": [ { "legacy-index": 0, "root-hub": {
      "name": "A#B#C", "driver-key": "rh", "ports": { "1": { "vendor-id": 1, "driver-key": "dev" } } } } ],
      "filter-driver": {} })";
  std::string path = write_temp (before);
  kux::test::LogCapture log;
  GError *error = nullptr;
  ASSERT_TRUE (kux_platform_start (path.c_str (), &error)) << error->message;
  // Held for the whole test: it is compared with the installed machine after the edits and still
  // asked for its accounting after the platform has stopped.
  auto m = sim::installed ();
  EXPECT_FALSE (m->layout ().host_controllers[0].root_hub.ports.at (1).has_value ());
  HANDLE f = CreateFileA ("\\\\.\\UHFControl", 0, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE (f, INVALID_HANDLE_VALUE);

  ASSERT_TRUE (g_file_set_contents (path.c_str (), after.c_str (), -1, nullptr));
  // The edit is noticed some time after the write, so the test polls for the new device instead of
  // checking at once.
  EXPECT_TRUE (kux::test::run_until (
      [&] { return m->layout ().host_controllers[0].root_hub.ports.at (1).has_value (); }, 10000));

  // Cut off after the colon and a space. The text is 21 characters long, which is where the
  // expected warning's 1:21 comes from.
  ASSERT_TRUE (g_file_set_contents (path.c_str (), "{ \"windows-version\": ", -1, nullptr));
  const std::string warning = "There was a problem reading the machine file: " + path + ":1:21: Parse error";
  EXPECT_TRUE (kux::test::run_until ([&] { return log.count_containing (warning) > 0; }, 10000));
  // Leaves time for a repeated warning to show up; without it the count of exactly one would prove
  // little.
  kux::test::run_for (200);
  EXPECT_EQ (log.count_containing (warning), 1u);
  EXPECT_TRUE (m->layout ().host_controllers[0].root_hub.ports.at (1).has_value ());
  // An edit changes the installed machine in place. A new object would strand handles opened
  // before it.
  EXPECT_EQ (sim::installed (), m);

  /* The handle opened before the edits is still the machine's. */
  log.clear ();
  kux_platform_stop ();
  EXPECT_EQ (log.count ("Handles still open: 1"), 1u);
  CloseHandle (f);
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
  g_unlink (path.c_str ());
  // Comes after CloseHandle, which still had to be counted by this machine, and keeps the machine
  // from leaking into later tests.
  sim::install (nullptr);
}
