/* The sharing policy end to end: the service in process on a machine file
 * whose "policy" section is the policy key, real control and remote-end
 * sockets, and edits of the file while the service runs. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/kux-platform.h"
#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-remote-end.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

constexpr const char *kRootHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";
constexpr const char *kInnerHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0003";
constexpr uint32_t kDataPacket = 2;
constexpr uint32_t kDeviceAdded = 9;
constexpr uint32_t kDeviceRemoved = 10;
// Compared as a whole message, including the deny entry that matched. A test that denies the stick
// by another entry needs its own text.
constexpr const char *kStickRefusal = "Sharing 0781:5567 'Cruzer Blade' on port 1 of "
                                      "{36fc9e60-c465-11cf-8056-444553540000}\\0001 is not allowed by policy: "
                                      "DenyDevices entry class:08";

std::string
builtin_text ()
{
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. A failed read
  // leaves the text null, and the "{}" fallback still gives machine_with a brace to insert after.
  g_autofree gchar *text = nullptr;
  EXPECT_TRUE (g_file_get_contents (KUX_SOURCE_ROOT "/examples/machines/builtin.json", &text, nullptr, nullptr));
  return text != nullptr ? text : "{}";
}

/* The built-in machine with extra top-level members (JSON text, each
 * followed by a comma). */
std::string
machine_with (const std::string &members)
{
  std::string text = builtin_text ();
  // The members go directly after the first brace, ahead of the file's own, which is why each must
  // end in a comma: "{ X }" becomes "{", the members, then "X }".
  text.insert (text.find ('{') + 1, "\n" + members + "\n");
  return text;
}

// Runs one service at a time on a temporary machine file. A test calls start with the file's text,
// talks to port_ as a control client, and changes the policy by calling write again. The service
// reacts on its own time, so tests wait for a log record, a packet or a growing snapshots_ before
// they check the outcome.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    // The call creates the file and leaves it open. Only the unique path is wanted, so the
    // descriptor is closed at once; TearDown deletes the file and frees the path.
    int fd = g_file_open_tmp ("kux-policy-machine-XXXXXX.json", &path_, nullptr);
    ASSERT_GE (fd, 0);
    close (fd);
  }

  void TearDown () override
  {
    // The service goes first, so that it does not see its machine file vanish. A test that has
    // already called stop is fine, since a second call returns early.
    stop ();
    g_unlink (path_);
    g_free (path_);
  }

  // GLib writes a temporary file and renames it over the old one, so a reader gets either the old
  // text or the new, not half of one. A failed ASSERT here leaves only this helper, not the test.
  void write (const std::string &text) { ASSERT_TRUE (g_file_set_contents (path_, text.c_str (), -1, nullptr)); }

  /* Starts the service on the machine file and waits for its first tree. */
  void start (const std::string &text)
  {
    write (text);
    app_ = kux_application_new ();
    // Without this flag, registration could find another instance under the same application id
    // and become a remote to it instead of starting a service here.
    g_application_set_flags (G_APPLICATION (app_), G_APPLICATION_NON_UNIQUE);
    // Set before registration, which runs the startup. Control port 0 leaves the choice of port to
    // the service, and the real number is read back below.
    g_object_set (app_, "control-port", 0u, "machine-file", path_, nullptr);
    g_application_set_default (G_APPLICATION (app_));
    ASSERT_TRUE (g_application_register (G_APPLICATION (app_), nullptr, nullptr));
    port_ = kux_application_get_bound_port (app_);
    ASSERT_NE (port_, 0);
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast. The counter travels as the user data.
    g_signal_connect (app_, "devices-changed",
                      G_CALLBACK (+[] (KuxApplication *, gpointer data) { ++*static_cast<int *> (data); }),
                      &snapshots_);
    // This only waits if snapshots_ is 0 on entry; a fixture that starts a second service must
    // reset it first.
    ASSERT_TRUE (run_until ([&] { return snapshots_ > 0; }));
  }

  void stop ()
  {
    if (app_ == nullptr)
      return;
    // GApplication's default pointer holds no reference, so it is cleared before the object is
    // released. The pause then lets work left over from the release run before the platform is
    // stopped.
    g_application_set_default (nullptr);
    g_clear_object (&app_);
    run_for (200);
    kux_platform_stop ();
  }

  /* The tree entry of @hub's port @port as @client sees it. */
  GVariant *entry (ControlClient &client, const char *hub, int port)
  {
    // On a match the child's reference passes to the caller, who must release it; other children
    // are released in the loop. Null means no tree came back or no entry matched both hub and
    // port.
    g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}");
    for (gsize i = 0; tree != nullptr && i < g_variant_n_children (tree); i++)
      {
        GVariant *e = g_variant_get_child_value (tree, i);
        const char *param = nullptr;
        gint32 p = -1;
        if (g_variant_lookup (e, "param", "&s", &param) && g_strcmp0 (param, hub) == 0
            && g_variant_lookup (e, "usbport", "i", &p) && p == port)
          return e;
        g_variant_unref (e);
      }
    return nullptr;
  }

  // Tells a missing entry, "(no entry)", from an entry without a mark, "", so that expecting ""
  // cannot pass just because the port is absent from the tree.
  std::string policy_mark (ControlClient &client, const char *hub, int port)
  {
    g_autoptr (GVariant) e = entry (client, hub, port);
    const char *mark = nullptr;
    if (e == nullptr)
      return "(no entry)";
    return g_variant_lookup (e, "policy", "&s", &mark) ? mark : "";
  }

  void connect_session (ControlClient &client, RemoteEnd &remote, const char *session)
  {
    ASSERT_EQ (client.status ("add-connection", connection_args (session, remote.port ())), "OK");
    ASSERT_TRUE (remote.accept ());
  }

  LogCapture log_;
  gchar *path_ = nullptr;
  KuxApplication *app_ = nullptr;
  guint16 port_ = 0;
  // Counts "devices-changed" emissions. Tests remember a value and wait for it to grow, which
  // shows that the service has gone round again.
  int snapshots_ = 0;
};

TEST_F (PolicyTest, DeniedClassIsRefusedMarkedAndReported)
{
  /* The empty text does not end the list: the entry after it counts. */
  start (machine_with (
      R"("policy": { "AllowDevices": [ "0781:*", "413c:*", "class:zz" ], "DenyDevices": [ "", "class:08" ] },)"));
  auto machine = kux::sim::installed ();
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "s");

  int code = -1;
  EXPECT_EQ (client.status ("add", port_args ("s", kRootHub, 1), &code),
             "Sharing this device is not allowed by policy");
  EXPECT_EQ (code, 1);
  EXPECT_EQ (log_.count (kStickRefusal), 1u);
  auto refusals = log_.find (kStickRefusal);
  ASSERT_FALSE (refusals.empty ());
  EXPECT_EQ (refusals[0].level, G_LOG_LEVEL_WARNING);
  /* Nothing was opened or shared for it. */
  EXPECT_FALSE (machine->is_shared (kRootHub, 1));
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfSharePort), 0u);

  /* The keyboard on the inner hub is shared. */
  EXPECT_EQ (client.status ("add", port_args ("s", kInnerHub, 1)), "OK");
  EXPECT_TRUE (remote.wait_for (kDeviceAdded));

  EXPECT_EQ (policy_mark (client, kRootHub, 1), "denied");
  EXPECT_EQ (policy_mark (client, kInnerHub, 1), "");

  g_autoptr (GVariant) policy = client.request ("get-policy", nullptr, "a{sv}");
  ASSERT_NE (policy, nullptr);
  g_autofree gchar *text = g_variant_print (policy, FALSE);
  EXPECT_STREQ (text, "{'AllowDevices': <['0781:*', '413c:*']>, 'DenyDevices': <['class:08']>, "
                      "'ControlUsers': <@as []>, 'ignored': <['class:zz']>}");
  EXPECT_EQ (log_.count ("Ignoring a sharing policy entry: class:zz"), 1u);
}

TEST_F (PolicyTest, PolicyChangeEndsARunningSharingAndLogsIgnoredEntriesOncePerChange)
{
  start (builtin_text ());
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "s");
  ASSERT_EQ (client.status ("add", port_args ("s", kRootHub, 1)), "OK");
  ASSERT_TRUE (remote.wait_for (kDeviceAdded));
  ASSERT_TRUE (run_until ([&] { return kux::sim::installed ()->is_shared (kRootHub, 1); }));
  EXPECT_EQ (policy_mark (client, kRootHub, 1), "");
  g_autoptr (GVariant) none = client.request ("get-policy", nullptr, "a{sv}");
  g_autofree gchar *none_text = g_variant_print (none, FALSE);
  EXPECT_STREQ (none_text, "{'AllowDevices': <@as []>, 'DenyDevices': <@as []>, 'ControlUsers': <@as []>, "
                           "'ignored': <@as []>}");

  const std::string allow_with_bogus = R"("AllowDevices": [ "0781:*", "bogus" ], )";
  write (machine_with (R"("policy": { )" + allow_with_bogus + R"("DenyDevices": [ "class:08" ] },)"));
  EXPECT_TRUE (log_.wait_for (kStickRefusal, 10000));
  EXPECT_TRUE (remote.wait_for (kDeviceRemoved));
  EXPECT_TRUE (run_until ([&] { return !kux::sim::installed ()->is_shared (kRootHub, 1); }, 10000));
  EXPECT_EQ (policy_mark (client, kRootHub, 1), "denied");

  /* An edit that leaves the policy as it is logs nothing again; a change
   * of the policy does. */
  write (machine_with (R"("policy": { )" + allow_with_bogus + R"("DenyDevices": [ "class:08" ] }, "groups": [],)"));
  int before = snapshots_;
  ASSERT_TRUE (run_until ([&] { return snapshots_ > before + 1; }, 10000));
  EXPECT_EQ (log_.count ("Ignoring a sharing policy entry: bogus"), 1u);
  write (machine_with (R"("policy": { "AllowDevices": [ "0781:*", "bogus" ] },)"));
  EXPECT_TRUE (run_until ([&] { return log_.count ("Ignoring a sharing policy entry: bogus") == 2; }, 10000));
  EXPECT_TRUE (run_until ([&] { return policy_mark (client, kRootHub, 1).empty (); }, 10000));
  EXPECT_EQ (client.status ("add", port_args ("s", kRootHub, 1)), "OK");
}

/* A kept sharing ("keep"): a policy change ends the device's sharing but
 * not the claim, the claim announces nothing while the policy forbids the
 * device (across a replug too), and announces it again once allowed. */
TEST_F (PolicyTest, AKeptClaimIsNotAnnouncedAgainWhileTheDeviceIsDenied)
{
  start (builtin_text ());
  auto machine = kux::sim::installed ();
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "s");
  GVariant *keep = dict ({ { "session-id", g_variant_new_string ("s") },
                           { "usbhub", g_variant_new_string (kRootHub) },
                           { "usbport", g_variant_new_int32 (1) },
                           { "keep", g_variant_new_boolean (TRUE) } });
  ASSERT_EQ (client.status ("add", keep), "OK");
  ASSERT_TRUE (remote.wait_for (kDeviceAdded));

  // Denied by vendor and product instead of class, hence the separate refusal text below.
  write (machine_with (R"("policy": { "DenyDevices": [ "0781:5567" ] },)"));
  ASSERT_TRUE (remote.wait_for (kDeviceRemoved, -1, 10000));
  ASSERT_TRUE (run_until ([&] { return !machine->is_shared (kRootHub, 1); }, 10000));
  /* Snapshots go by, and a replug: nothing is announced, the refusal is
   * logged once. */
  int before = snapshots_;
  ASSERT_TRUE (run_until ([&] { return snapshots_ >= before + 2; }, 15000));
  // Copied before the unplug so that the same device can be put back on the port.
  kux::sim::Device stick = *machine->layout ().host_controllers[0].root_hub.ports.at (1);
  ASSERT_TRUE (machine->unplug (kRootHub, 1));
  before = snapshots_;
  // Lets the service see the empty port. If the replug came between two snapshots, it might not
  // count as a new appearance.
  ASSERT_TRUE (run_until ([&] { return snapshots_ >= before + 1; }, 15000));
  ASSERT_TRUE (machine->plug (kRootHub, 1, stick));
  before = snapshots_;
  ASSERT_TRUE (run_until ([&] { return snapshots_ >= before + 2; }, 15000));
  // The one packet is the announcement from before the denial.
  EXPECT_EQ (remote.of_type (kDeviceAdded).size (), 1u);
  EXPECT_FALSE (machine->is_shared (kRootHub, 1));
  const std::string refusal = "Sharing 0781:5567 'Cruzer Blade' on port 1 of "
                              "{36fc9e60-c465-11cf-8056-444553540000}\\0001 is not allowed by policy: "
                              "DenyDevices entry 0781:5567";
  // One record for ending the sharing, one for refusing the stick while it stayed plugged in, and
  // one after the replug: 1 + 2 = 3.
  EXPECT_EQ (log_.count (refusal), 3u) << "ended once, refused once per appearance";

  write (builtin_text ());
  // No new "add" is sent, so a second announcement can only come from the kept claim.
  EXPECT_TRUE (run_until ([&] { return remote.of_type (kDeviceAdded).size () == 2; }, 15000));
}

/* A "DenyDevices" entry that cannot be read denies every device until it
 * is mended: the running sharing ends, "add" is refused, the tree marks
 * every device, and the warning names the entry.  A value of the wrong
 * registry type counts as such an entry. */
TEST_F (PolicyTest, AnUnreadableDenyEntryDeniesEveryDeviceUntilItIsMended)
{
  start (builtin_text ());
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "s");
  ASSERT_EQ (client.status ("add", port_args ("s", kInnerHub, 1)), "OK");
  ASSERT_TRUE (remote.wait_for (kDeviceAdded));

  write (machine_with (R"("policy": { "DenyDevices": [ "class:08", "46d:c52b" ] },)"));
  EXPECT_TRUE (log_.wait_for (
      "A DenyDevices entry cannot be read, so no device may be shared until it is mended: 46d:c52b", 10000));
  EXPECT_TRUE (remote.wait_for (kDeviceRemoved));
  EXPECT_EQ (log_.count ("Sharing 413c:2113 'Dell KB216 Wired Keyboard' on port 1 of "
                         "{36fc9e60-c465-11cf-8056-444553540000}\\0003 is not allowed by policy: "
                         "DenyDevices entry 46d:c52b cannot be read"),
             1u);
  EXPECT_TRUE (run_until ([&] { return !kux::sim::installed ()->is_shared (kInnerHub, 1); }, 10000));
  int code = -1;
  EXPECT_EQ (client.status ("add", port_args ("s", kInnerHub, 1), &code),
             "Sharing this device is not allowed by policy");
  EXPECT_EQ (code, 1);
  for (auto [hub, port] : { std::pair (kRootHub, 1), std::pair (kRootHub, 4), std::pair (kInnerHub, 1) })
    EXPECT_EQ (policy_mark (client, hub, port), "denied") << hub << " " << port;

  write (machine_with (R"("policy": { "DenyDevices": { "type": "REG_EXPAND_SZ", "texts": [ "class:08" ] } },)"));
  EXPECT_TRUE (log_.wait_for ("A DenyDevices entry cannot be read, so no device may be shared until it is mended: "
                              "(DenyDevices: a value of registry type REG_EXPAND_SZ, not REG_MULTI_SZ)",
                              10000));
  EXPECT_EQ (client.status ("add", port_args ("s", kInnerHub, 1)), "Sharing this device is not allowed by policy");

  write (machine_with (R"("policy": { "DenyDevices": [ "class:08" ] },)"));
  EXPECT_TRUE (run_until ([&] { return policy_mark (client, kInnerHub, 1).empty (); }, 10000));
  EXPECT_EQ (client.status ("add", port_args ("s", kInnerHub, 1)), "OK");
  EXPECT_TRUE (remote.wait_for (kDeviceAdded, -1, 10000));
}

/* Devices whose storage interface a class entry must find beyond the first
 * 1,012 bytes of configuration 0: a 1,041-byte configuration descriptor,
 * and a second configuration.  A keyboard whose descriptor is as long is
 * still shared. */
TEST_F (PolicyTest, ClassEntriesSeeEveryConfigurationWhole)
{
  std::string text = machine_with (R"("policy": { "DenyDevices": [ "class:08" ] },)");
  const std::string devices = R"(
    "2": { "vendor-id": "0x1234", "product-id": "0x0042", "driver-key": "{36fc9e60-c465-11cf-8056-444553540000}\\0042",
           "configurations": [ { "interfaces": [ { "class": [3, 1, 1], "extra-bytes": 1000 }, [8, 6, 80] ] } ] },
    "5": { "vendor-id": "0x1234", "product-id": "0x0043", "class": [239, 2, 1],
           "driver-key": "{36fc9e60-c465-11cf-8056-444553540000}\\0043",
           "configurations": [ { "interfaces": [ [3, 1, 1] ] }, { "interfaces": [ [8, 6, 80] ] } ] },
    "6": { "vendor-id": "0x1234", "product-id": "0x0044", "driver-key": "{36fc9e60-c465-11cf-8056-444553540000}\\0044",
           "configurations": [ { "interfaces": [ { "class": [3, 1, 1], "extra-bytes": 1000 }, [3, 1, 2] ] } ] },)";
  text.replace (text.find (R"("2": null,)"), strlen (R"("2": null,)"), devices);
  start (text);
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "s");
  for (int port : { 2, 5 })
    {
      SCOPED_TRACE (port);
      EXPECT_EQ (client.status ("add", port_args ("s", kRootHub, port)),
                 "Sharing this device is not allowed by policy");
      EXPECT_EQ (policy_mark (client, kRootHub, port), "denied");
    }
  EXPECT_EQ (log_.count_containing ("is not allowed by policy: DenyDevices entry class:08"), 2u);
  EXPECT_EQ (client.status ("add", port_args ("s", kRootHub, 6)), "OK");
  EXPECT_TRUE (remote.wait_for (kDeviceAdded));
}

/* A denied stick swapped into a port after the snapshot that "add" checked
 * (which still shows the keyboard there): the setup finds it on the port,
 * refuses it and gives the port back, and not one data packet leaves,
 * though the filter driver streams. */
TEST_F (PolicyTest, AStickSwappedInAfterTheSnapshotSendsNothing)
{
  std::string text = machine_with (R"("policy": { "DenyDevices": [ "class:08" ] },)");
  text.replace (text.find (R"("mode": "echo")"), strlen (R"("mode": "echo")"), R"("mode": "stream")");
  start (text);
  auto machine = kux::sim::installed ();
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "s");
  kux::sim::Device stick = *machine->layout ().host_controllers[0].root_hub.ports.at (1);

  /* Right after a snapshot: the next one is two seconds away. */
  int before = snapshots_;
  ASSERT_TRUE (run_until ([&] { return snapshots_ > before; }, 10000));
  ASSERT_TRUE (machine->unplug (kInnerHub, 1));
  ASSERT_TRUE (machine->plug (kInnerHub, 1, stick));
  const int snapshot = snapshots_;
  ASSERT_EQ (client.status ("add", port_args ("s", kInnerHub, 1)), "OK");
  const std::string refusal = "Sharing 0781:5567 'Cruzer Blade' on port 1 of "
                              "{36fc9e60-c465-11cf-8056-444553540000}\\0003 is not allowed by policy: "
                              "DenyDevices entry class:08";
  EXPECT_TRUE (log_.wait_for (refusal, 10000));
  EXPECT_EQ (snapshots_, snapshot) << "refused by the setup, not by a later snapshot";
  EXPECT_GE (machine->count_requests (kux::sim::kIoctlUhfSharePort), 1u);
  EXPECT_TRUE (run_until ([&] { return !machine->is_shared (kInnerHub, 1); }, 10000));
  run_for (300);
  EXPECT_EQ (remote.of_type (kDeviceAdded).size (), 0u);
  EXPECT_EQ (remote.of_type (kDataPacket).size (), 0u);
  EXPECT_EQ (machine->count_requests (kux::sim::kIoctlUhfReadData), 0u);
}

/* A policy change reaches a composite device that the tree does not show
 * in full (a class of its own: its interfaces are read only while a policy
 * names classes) at once, not at the next snapshot. */
TEST_F (PolicyTest, APolicyChangeReachesACompositeDeviceAtOnce)
{
  std::string text = builtin_text ();
  const std::string composite = R"(
    "2": { "vendor-id": "0x1234", "product-id": "0x0045", "class": [239, 2, 1],
           "driver-key": "{36fc9e60-c465-11cf-8056-444553540000}\\0045",
           "configurations": [ { "interfaces": [ [3, 1, 1], [8, 6, 80] ] } ] },)";
  text.replace (text.find (R"("2": null,)"), strlen (R"("2": null,)"), composite);
  start (text);
  auto machine = kux::sim::installed ();
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "s");
  ASSERT_EQ (client.status ("add", port_args ("s", kRootHub, 2)), "OK");
  ASSERT_TRUE (remote.wait_for (kDeviceAdded));

  int before = snapshots_;
  ASSERT_TRUE (run_until ([&] { return snapshots_ > before; }, 10000));
  kux::sim::MachineSpec layout = machine->layout ();
  layout.registry_lists["SOFTWARE\\Policies\\Telvor\\UsbService"]["DenyDevices"] = { "class:08" };
  machine->update (layout);
  const int snapshot = snapshots_;
  EXPECT_TRUE (remote.wait_for (kDeviceRemoved, -1, 10000));
  EXPECT_EQ (snapshots_, snapshot) << "ended by the policy change, not by a later snapshot";
  EXPECT_EQ (log_.count_containing ("Sharing 1234:0045 '"), 1u);
  EXPECT_TRUE (run_until ([&] { return !machine->is_shared (kRootHub, 2); }, 10000));
}

/* A rule never shares what the policy forbids: the refusal is logged once
 * per appearance of the device, and the rule takes it once it is allowed. */
TEST_F (PolicyTest, ARuleTakesNoDeniedDeviceAndLogsItOncePerAppearance)
{
  start (machine_with (R"("policy": { "DenyDevices": [ "0781:5567" ] },)"));
  auto machine = kux::sim::installed ();
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "s");
  ASSERT_EQ (client.status ("add-rule", dict ({ { "session-id", g_variant_new_string ("s") },
                                                { "match", g_variant_new_string ("0781:*") } })),
             "OK");
  const std::string refusal = "Sharing 0781:5567 'Cruzer Blade' on port 1 of "
                              "{36fc9e60-c465-11cf-8056-444553540000}\\0001 is not allowed by policy: "
                              "DenyDevices entry 0781:5567";
  EXPECT_EQ (log_.count (refusal), 1u);
  int before = snapshots_;
  ASSERT_TRUE (run_until ([&] { return snapshots_ >= before + 2; }, 15000));
  EXPECT_EQ (log_.count (refusal), 1u);

  kux::sim::Device stick = *machine->layout ().host_controllers[0].root_hub.ports.at (1);
  ASSERT_TRUE (machine->unplug (kRootHub, 1));
  before = snapshots_;
  ASSERT_TRUE (run_until ([&] { return snapshots_ >= before + 1; }, 15000));
  ASSERT_TRUE (machine->plug (kRootHub, 1, stick));
  before = snapshots_;
  ASSERT_TRUE (run_until ([&] { return snapshots_ >= before + 2; }, 15000));
  EXPECT_EQ (log_.count (refusal), 2u);
  EXPECT_TRUE (remote.of_type (kDeviceAdded).empty ());
  EXPECT_FALSE (machine->is_shared (kRootHub, 1));

  write (builtin_text ());
  EXPECT_TRUE (remote.wait_for (kDeviceAdded, -1, 15000));
}

/* An allow list of one vendor: every other device is refused, including a
 * port that the tree does not know. */
TEST_F (PolicyTest, AllowListRefusesOthers)
{
  start (machine_with (R"("policy": { "AllowDevices": [ "0781:*" ] },)"));
  ControlClient client (port_);
  RemoteEnd remote;
  connect_session (client, remote, "s");
  EXPECT_EQ (client.status ("add", port_args ("s", kInnerHub, 1)), "Sharing this device is not allowed by policy");
  // Counted before the next request, which is refused as well.
  EXPECT_EQ (log_.count_containing ("not allowed by policy: no AllowDevices entry matches"), 1u);
  EXPECT_EQ (client.status ("add", port_args ("s", kRootHub, 2)), "Sharing this device is not allowed by policy");
  EXPECT_EQ (client.status ("add", port_args ("s", kRootHub, 1)), "OK");
  EXPECT_EQ (policy_mark (client, kInnerHub, 1), "denied");
  EXPECT_EQ (policy_mark (client, kRootHub, 1), "");
}

/* Who may connect: the test process's own uid, mapped to accounts by the
 * machine file, against "ControlUsers". */
TEST_F (PolicyTest, ControlUsersCheckTheAccountOfThePeerProcess)
{
  const std::string uid = std::to_string (getuid ());
  const std::string me = R"("accounts": [ { "uid": )" + uid + R"(, "sid": "S-1-5-21-7-7-7-1001", "name": "SIM\\jane",
                               "groups": [ "S-1-5-32-545" ], "deny-only-groups": [ "S-1-5-32-544" ] } ],
                             "groups": [ { "sid": "S-1-5-32-545", "name": "BUILTIN\\Users" },
                                         { "sid": "S-1-5-32-544", "name": "BUILTIN\\Administrators" } ],)";
  const std::string someone_else = R"("accounts": [ { "uid": )" + std::to_string (getuid () + 1)
                                   + R"(, "sid": "S-1-5-21-7-7-7-1001" } ],)";
  struct Case {
    const char *name;
    std::string accounts;
    const char *control_users;
    const char *refusal; /* nullptr: let in */
  };
  const Case cases[] = {
    { "user SID", me, R"([ "S-1-5-21-7-7-7-1001" ])", nullptr },
    { "user name, any case", me, R"([ "sim\\JANE" ])", nullptr },
    { "group SID", me, R"([ "S-1-5-32-545" ])", nullptr },
    { "group name", me, R"([ "BUILTIN\\Users" ])", nullptr },
    { "another SID", me, R"([ "S-1-5-21-7-7-7-1002", "nobody" ])", "the account S-1-5-21-7-7-7-1001 of uid " },
    { "deny-only group", me, R"([ "BUILTIN\\Administrators" ])", "is not in ControlUsers" },
    { "nothing usable", me, R"([ "nobody" ])", "is not in ControlUsers" },
    { "unmapped uid", someone_else, R"([ "S-1-5-21-7-7-7-1001" ])",
      "cannot be read: No mapping between account names and security IDs was done" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      log_.clear ();
      start (machine_with (c.accounts + R"("policy": { "ControlUsers": )" + c.control_users + " },"));
      ControlClient client (port_);
      ASSERT_TRUE (client.connected ());
      g_autoptr (GVariant) policy = client.request ("get-policy", nullptr, "a{sv}", 5000);
      if (c.refusal == nullptr)
        {
          EXPECT_NE (policy, nullptr);
          EXPECT_EQ (log_.count_containing ("Refused a control connection from"), 0u);
        }
      else
        {
          /* Closed without a reply, and the log says why. */
          EXPECT_EQ (policy, nullptr);
          auto records = log_.records ();
          std::string refusal;
          for (const auto &r : records)
            if (r.message.rfind ("Refused a control connection from 127.0.0.1:", 0) == 0)
              refusal = r.message;
          EXPECT_NE (refusal.find (c.refusal), std::string::npos) << refusal;
          EXPECT_EQ (log_.count ("Command request: get-policy"), 0u);
        }
      client.close ();
      stop ();
      snapshots_ = 0;
    }
}

}  // namespace
