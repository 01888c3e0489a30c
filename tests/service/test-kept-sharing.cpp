/* Kept sharings ("add" with "keep") and "get-sharings", end to end: the real
 * service in process on the built-in machine (echo filter driver), a remote
 * end on a loopback socket, control clients, and the machine changed while
 * the service runs. */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-remote-end.h"
#include "tests/service/service-fixture.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

// The tests count on this hub's ports in the built-in machine: ports 1 and 4 start with a device,
// port 2 starts empty, and 7 is already past the last port.
constexpr const char *kRootHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";
/* A snapshot cycle: the enumeration plus its 2-second pause, with room. */
constexpr guint kCycleMs = 6000;

// Each test talks to the service through ControlClient, sees what leaves it through RemoteEnd, and
// changes the hardware behind its back through machine_. Most checks poll with a time limit,
// because replies to commands come before the work they start is done.
class KeptSharingTest : public InProcessService {
 protected:
  // Leaving keep out sends no "keep" key at all, so a test can tell an absent key from an explicit
  // false. This member hides the helper of the same name, hence the qualified call below.
  GVariant *port_args (const char *session, int port, std::optional<bool> keep = std::nullopt)
  {
    if (!keep)
      return kux::test::port_args (session, kRootHub, port);
    return dict ({ { "session-id", g_variant_new_string (session) },
                   { "usbhub", g_variant_new_string (kRootHub) },
                   { "usbport", g_variant_new_int32 (port) },
                   { "keep", g_variant_new_boolean (*keep) } });
  }

  /* The "get-sharings" reply as a vector of dictionaries. */
  static std::vector<GVariant *> sharings (ControlClient &client)
  {
    // Every entry holds its own reference, so it outlives the reply, which is released on return;
    // the caller gives the entries back with free_all. A request without a reply marks the test as
    // failed and yields an empty vector.
    std::vector<GVariant *> out;
    g_autoptr (GVariant) reply = client.request ("get-sharings", nullptr, "aa{sv}");
    EXPECT_NE (reply, nullptr);
    if (reply != nullptr)
      for (gsize i = 0; i < g_variant_n_children (reply); i++)
        out.push_back (g_variant_get_child_value (reply, i));
    return out;
  }

  static void free_all (std::vector<GVariant *> &entries)
  {
    for (GVariant *entry : entries)
      g_variant_unref (entry);
    entries.clear ();
  }

  // A missing key or one of another type fails the test here, and the value left at G_MAXUINT64
  // then fails an equality check against a real counter too.
  static guint64 u64 (GVariant *entry, const char *key)
  {
    guint64 value = G_MAXUINT64;
    EXPECT_TRUE (g_variant_lookup (entry, key, "t", &value)) << key;
    return value;
  }

  // Unlike u64 and flag, a missing key is no failure here: it reads as -1. The checks for a claim
  // without a device rely on this, since such an entry is expected to carry no "id".
  static gint32 i32 (GVariant *entry, const char *key)
  {
    gint32 value = -1;
    g_variant_lookup (entry, key, "i", &value);
    return value;
  }

  static bool flag (GVariant *entry, const char *key)
  {
    // The lookup writes a gboolean, which is as wide as an int, so a bool must not be passed in
    // its place.
    gboolean value = FALSE;
    EXPECT_TRUE (g_variant_lookup (entry, key, "b", &value)) << key;
    return value;
  }

  static std::string text (GVariant *entry, const char *key)
  {
    // "&s" only borrows the characters from the entry; the returned string copies them and stays
    // valid after free_all. "<absent>" keeps a missing key apart from an empty text.
    const char *value = nullptr;
    return g_variant_lookup (entry, key, "&s", &value) ? value : "<absent>";
  }

  /* The block comes back through the echo driver behind the two words. */
  static bool echoed (RemoteEnd &remote, int32_t id, size_t size)
  {
    // Each echoed block is 8 bytes longer than what was sent: 200 bytes out come back with a data
    // length of 208. The id must match as well, so data of an earlier sharing does not count.
    return run_until ([&] {
      auto data = remote.of_type (UDR_DATA_PACKET);
      return std::any_of (data.begin (), data.end (),
                          [&] (const UdrPacket &p) { return p.device_id == id && p.data_length () == size + 8; });
    });
  }

  void SetUp () override
  {
    InProcessService::SetUp ();
    // The copy is taken before a test touches the machine, so stick can still hand out the device
    // of port 1 after it has been unplugged.
    layout_ = machine_->layout ();
  }

  kux::sim::Device stick () const { return *layout_.host_controllers[0].root_hub.ports.at (1); }

  kux::sim::MachineSpec layout_;
};

TEST_F (KeptSharingTest, TheDeviceComesBackWithANewIdAfterAReplugAndCarriesData)
{
  ControlClient client (port_);
  RemoteEnd remote;
  ASSERT_EQ (client.status ("add-connection", connection_args ("keep", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());
  ASSERT_EQ (client.status ("add", port_args ("keep", 1, true)), "OK");
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_ADDED));
  const int32_t first = remote.of_type (UDR_DEVICE_ADDED).at (0).device_id;
  ASSERT_TRUE (remote.send_connect_request (first, "desk"));
  ASSERT_TRUE (remote.wait_for (UDR_CONNECT_ESTABLISHED_ANSWER, first));

  ASSERT_TRUE (machine_->unplug (kRootHub, 1));
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_REMOVED, first));
  // The removal notice can reach the remote end before the port is given back, so the release is
  // waited for separately.
  ASSERT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 1); }, 5000));
  /* Snapshots of the empty port set nothing up. */
  run_for (kCycleMs);
  EXPECT_EQ (remote.of_type (UDR_DEVICE_ADDED).size (), 1u);
  auto claimed = sharings (client);
  ASSERT_EQ (claimed.size (), 1u);
  EXPECT_TRUE (flag (claimed[0], "keep"));
  EXPECT_EQ (i32 (claimed[0], "id"), -1) << "an empty claim has no id";
  free_all (claimed);

  ASSERT_TRUE (machine_->plug (kRootHub, 1, stick ()));
  // The remote end keeps the packets it has received, so the second announcement makes the count 2
  // and sits at index 1.
  ASSERT_TRUE (run_until ([&] { return remote.of_type (UDR_DEVICE_ADDED).size () == 2; }, kCycleMs));
  const UdrPacket again = remote.of_type (UDR_DEVICE_ADDED).at (1);
  // The replugged device gets a higher id rather than its old one, so the remote end has to
  // connect again under the new id before data flows.
  EXPECT_GT (again.device_id, first);
  EXPECT_NE (again.text ().find ("ID=" + std::to_string (again.device_id) + ",USBPORT=Port1"), std::string::npos);
  EXPECT_NE (again.text ().find (",NAME=Cruzer Blade"), std::string::npos) << again.text ();
  ASSERT_TRUE (remote.send_connect_request (again.device_id, "desk"));
  ASSERT_TRUE (remote.wait_for (UDR_CONNECT_ESTABLISHED_ANSWER, again.device_id));
  ASSERT_TRUE (remote.send_data (again.device_id, std::vector<uint8_t> (200, 5)));
  EXPECT_TRUE (echoed (remote, again.device_id, 200));

  /* "delete" ends the claim; once the close is done nothing is left. */
  EXPECT_EQ (client.status ("delete", port_args ("keep", 1)), "OK");
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_REMOVED, again.device_id));
  ASSERT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 1); }, 5000));
  // The first "delete" answers OK while the close still runs, and the port can be free before the
  // entry is gone. Repeating it until it is refused shows that the entry is gone, and only then
  // must the list be empty.
  EXPECT_TRUE (
      run_until ([&] { return client.status ("delete", port_args ("keep", 1)) == "Failed to remove the device"; }));
  auto none = sharings (client);
  EXPECT_TRUE (none.empty ());
  free_all (none);
}

TEST_F (KeptSharingTest, AnEmptyPortIsClaimedOnceAndTheClaimEndsWithDeleteOrItsConnection)
{
  // Held by pointer so that the test can drop this control connection halfway through while the
  // other client stays connected.
  auto client = std::make_unique<ControlClient> (port_);
  ControlClient other (port_);
  RemoteEnd remote, other_remote;
  ASSERT_EQ (client->status ("add-connection", connection_args ("a", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());
  ASSERT_EQ (other.status ("add-connection", connection_args ("b", other_remote.port ())), "OK");
  ASSERT_TRUE (other_remote.accept ());

  ASSERT_EQ (client->status ("add", port_args ("a", 2, true)), "OK");
  /* Held already, by this session or another: the duplicate's answer. */
  EXPECT_EQ (client->status ("add", port_args ("a", 2, true)), "OK");
  // The second session also gets OK but does not gain the port: the listing below still shows port
  // 2 under session "a" alone.
  EXPECT_EQ (other.status ("add", port_args ("b", 2, true)), "OK");
  EXPECT_EQ (log_.count ("The device is already added"), 2u);
  /* "keep" false is a plain "add": the sharing of port 4 is not kept. */
  ASSERT_EQ (other.status ("add", port_args ("b", 4, false)), "OK");

  auto entries = sharings (other);
  // The list covers the sharings of both control connections, whichever asks. The running sharing
  // of port 4 comes first and the empty claim after it, and the indexes below depend on that
  // order.
  ASSERT_EQ (entries.size (), 2u);
  EXPECT_EQ (text (entries[0], "session-id"), "b");
  EXPECT_FALSE (flag (entries[0], "keep"));
  EXPECT_GT (i32 (entries[0], "id"), 0);
  EXPECT_EQ (text (entries[1], "session-id"), "a");
  EXPECT_EQ (text (entries[1], "usbhub"), kRootHub);
  EXPECT_EQ (i32 (entries[1], "usbport"), 2);
  EXPECT_TRUE (flag (entries[1], "keep"));
  EXPECT_EQ (i32 (entries[1], "id"), -1);
  EXPECT_EQ (i32 (entries[1], "state"), 0);
  EXPECT_EQ (u64 (entries[1], "bytes-to-remote"), 0u);
  free_all (entries);

  /* Deleted while empty: OK, and a device plugged in later is not shared. */
  EXPECT_EQ (client->status ("delete", port_args ("a", 2)), "OK");
  EXPECT_EQ (client->status ("delete", port_args ("a", 2)), "Failed to remove the device");
  // The claim is made anew because the "delete" above ended it; without this the device plugged in
  // next would not be announced.
  ASSERT_EQ (client->status ("add", port_args ("a", 2, true)), "OK");

  ASSERT_TRUE (machine_->plug (kRootHub, 2, kux::sim::make_device (0x1234, 0x0002, kux::sim::usb_driver_key (50))));
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_ADDED, -1, kCycleMs));
  EXPECT_TRUE (other_remote.of_type (UDR_DEVICE_ADDED).size () == 1) << "only port 4 for the other session";

  /* The claim ends with its connection: the port is given back and stays so. */
  client.reset ();
  ASSERT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 2); }, 5000));
  // The device is still plugged in, so a claim that had outlived its connection would share it
  // again within this cycle.
  run_for (kCycleMs);
  EXPECT_FALSE (machine_->is_shared (kRootHub, 2));
  auto left = sharings (other);
  EXPECT_EQ (left.size (), 1u);
  free_all (left);
}

TEST_F (KeptSharingTest, ASetupThatKeepsFailingIsTriedAgainAfterAGrowingPause)
{
  ControlClient client (port_);
  RemoteEnd remote;
  ASSERT_EQ (client.status ("add-connection", connection_args ("retry", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());
  // The fault hits the share request, not the command: "add" below still answers OK, and the
  // failure shows only in the log while the claim lives on.
  machine_->fail_always (kux::sim::kIoctlUhfSharePort, ERROR_GEN_FAILURE);
  ASSERT_EQ (client.status ("add", port_args ("retry", 1, true)), "OK");

  const std::string failure = "There was a problem setting up the shared device: ";
  std::vector<gint64> failed_at;
  ASSERT_TRUE (run_until (
      [&] {
        if (log_.count_containing (failure) > failed_at.size ())
          failed_at.push_back (g_get_monotonic_time ());
        // Each poll notes the time when the log holds more failures than have been noted so far.
        // These are times of noticing, a little after the failure itself, so the limits below are
        // 100 ms under the nominal pauses: 1.9 s for 2 s and 3.9 s for 4 s, in microseconds.
        return failed_at.size () == 3;
      },
      20000));
  /* Snapshots come every 2 s or so; the pauses are 2 s, then 4 s. */
  EXPECT_GE (failed_at[1] - failed_at[0], 1900 * 1000);
  EXPECT_GE (failed_at[2] - failed_at[1], 3900 * 1000);
  EXPECT_TRUE (remote.of_type (UDR_DEVICE_ADDED).empty ());

  machine_->clear_faults ();
  // The next pause may be 8 s if it doubles again, and a snapshot must follow it, so the wait
  // allows 8000 + 6000 = 14000 ms.
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_ADDED, -1, 8000 + kCycleMs));
  // The count stays at 3, so the attempt after the fault was cleared is the one that succeeded.
  EXPECT_EQ (log_.count_containing (failure), 3u);
}

TEST_F (KeptSharingTest, GetSharingsCountsTheDataEachWay)
{
  ControlClient client (port_);
  RemoteEnd remote;
  ASSERT_EQ (client.status ("add-connection", connection_args ("count", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());
  // Wall-clock time in microseconds, to compare with "started-us"; the monotonic clock used for
  // the retry pauses has another starting point.
  const gint64 before = g_get_real_time ();
  ASSERT_EQ (client.status ("add", port_args ("count", 1)), "OK");
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_ADDED));
  const int32_t id = remote.of_type (UDR_DEVICE_ADDED).at (0).device_id;
  ASSERT_TRUE (remote.send_connect_request (id, "desk-9"));
  ASSERT_TRUE (remote.wait_for (UDR_CONNECT_ESTABLISHED_ANSWER, id));

  const int blocks = 25;
  for (int i = 0; i < blocks; i++)
    ASSERT_TRUE (remote.send_data (id, std::vector<uint8_t> (100 + i, static_cast<uint8_t> (i))));
  // The counters are read only after all blocks have come back; earlier, the totals would depend
  // on timing and "queued-bytes" might not be 0.
  ASSERT_TRUE (run_until ([&] { return remote.of_type (UDR_DATA_PACKET).size () == blocks; }));
  guint64 sent = 0, back = 0;
  // The blocks are 100 to 124 bytes long, which makes 25 * 100 + 300 = 2800 bytes in all.
  // Different lengths make a lost or doubled block show in the sum.
  for (int i = 0; i < blocks; i++)
    sent += 100 + i;
  for (const auto &p : remote.of_type (UDR_DATA_PACKET))
    back += p.data_length ();

  auto entries = sharings (client);
  ASSERT_EQ (entries.size (), 1u);
  GVariant *entry = entries[0];
  EXPECT_EQ (text (entry, "session-id"), "count");
  EXPECT_EQ (i32 (entry, "id"), id);
  // The state is 2 once the connect request has been answered, against 0 for the empty claim in
  // the test above.
  EXPECT_EQ (i32 (entry, "state"), 2);
  EXPECT_FALSE (flag (entry, "keep"));
  EXPECT_EQ (text (entry, "name"), "Cruzer Blade");
  EXPECT_EQ (text (entry, "remote-name"), "desk-9");
  EXPECT_EQ (u64 (entry, "bytes-from-remote"), sent);
  EXPECT_EQ (u64 (entry, "packets-from-remote"), static_cast<guint64> (blocks));
  EXPECT_EQ (u64 (entry, "bytes-to-remote"), back);
  // The 8 extra bytes of each block count as sent data: 2800 + 8 * 25 = 3000 bytes go to the
  // remote end.
  EXPECT_EQ (back, sent + 8 * blocks);
  EXPECT_EQ (u64 (entry, "packets-to-remote"), static_cast<guint64> (blocks));
  EXPECT_EQ (u64 (entry, "queued-bytes"), 0u);
  gint64 started = 0;
  EXPECT_TRUE (g_variant_lookup (entry, "started-us", "x", &started));
  EXPECT_GE (started, before);
  EXPECT_LE (started, g_get_real_time ());
  free_all (entries);
}

}  // namespace

/* "end-sharing" ends a sharing of another connection as its "delete" would,
 * claim and all, and marks the port in that connection's tree; "add" for a
 * port the hub lacks is refused, plain and kept; overlong session ids too. */
TEST_F (KeptSharingTest, EndSharingFromAnotherConnectionAndThePortsAHubLacks)
{
  ControlClient owner (port_);
  ControlClient other (port_);
  RemoteEnd remote;
  ASSERT_EQ (owner.status ("add-connection", connection_args ("own", remote.port ())), "OK");
  ASSERT_TRUE (remote.accept ());

  // Zero, negative and very large numbers must be refused just like 7, the nearest one past the
  // end, and "keep" must not turn such a port into a claim that waits for a device.
  for (bool keep : { false, true })
    for (gint32 port : { 0, 7, 255, 2147483647, -1 })
      EXPECT_EQ (owner.status ("add", port_args ("own", port, keep)), "The hub has no such port")
          << port << (keep ? " kept" : "");
  auto none = sharings (other);
  EXPECT_TRUE (none.empty ()) << "nothing was shared or claimed";
  free_all (none);

  ASSERT_EQ (owner.status ("add", port_args ("own", 1, true)), "OK");
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_ADDED));
  const int32_t id = remote.of_type (UDR_DEVICE_ADDED).at (0).device_id;

  // No sharing has an id that far ahead, and a request without any id gets the same answer.
  // Neither may touch the running sharing, which the third request then ends.
  EXPECT_EQ (other.status ("end-sharing", dict ({ { "id", g_variant_new_int32 (id + 100) } })), "No such sharing");
  EXPECT_EQ (other.status ("end-sharing", dict ({})), "No such sharing");
  EXPECT_EQ (other.status ("end-sharing", dict ({ { "id", g_variant_new_int32 (id) } })), "OK");
  ASSERT_TRUE (remote.wait_for (UDR_DEVICE_REMOVED, id));
  ASSERT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub, 1); }, 5000));
  /* The close's worker gives the port back before its completion drops
   * the device from the list. */
  EXPECT_TRUE (run_until (
      [&] {
        auto left = sharings (other);
        const bool empty = left.empty ();
        free_all (left);
        return empty;
      },
      5000))
      << "the claim ended with its device";

  /* The owner's tree says why; the other's does not carry the mark. */
  auto ended = [] (ControlClient &client) {
    g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}");
    for (gsize i = 0; tree != nullptr && i < g_variant_n_children (tree); i++)
      {
        g_autoptr (GVariant) record = g_variant_get_child_value (tree, i);
        // Only the presence of a string under "ended" matters, so no place to store it is passed.
        if (g_variant_lookup (record, "ended", "&s", nullptr))
          return true;
      }
    return false;
  };
  EXPECT_TRUE (ended (owner));
  EXPECT_FALSE (ended (other));
  /* No claim is left to bring the stick back. */
  run_for (kCycleMs);
  // The stick stayed plugged in throughout, so a surviving claim would have announced it a second
  // time during that cycle.
  EXPECT_EQ (remote.of_type (UDR_DEVICE_ADDED).size (), 1u);
  /* Sharing the port again clears the mark. */
  ASSERT_EQ (owner.status ("add", port_args ("own", 1)), "OK");
  EXPECT_FALSE (ended (owner));

  // One oversized text is tried in turn as session id, hub name, match and command name. Each use
  // has its own refusal, and the service must keep answering on the same connection after every
  // one.
  const std::string long_id (100000, 's');
  EXPECT_EQ (owner.status ("add-connection", connection_args (long_id.c_str (), remote.port ())),
             "The session id is too long");
  EXPECT_EQ (owner.status ("add", port_args (long_id.c_str (), 1)), "The session id is too long");
  EXPECT_EQ (owner.status ("add-rule", dict ({ { "session-id", g_variant_new_string (long_id.c_str ()) },
                                               { "match", g_variant_new_string ("0781:*") } })),
             "The session id is too long");
  EXPECT_EQ (owner.status ("delete", kux::test::port_args ("own", long_id.c_str (), 1)), "The hub name is too long");
  EXPECT_EQ (owner.status ("add-rule", dict ({ { "session-id", g_variant_new_string ("own") },
                                               { "match", g_variant_new_string (long_id.c_str ()) } })),
             "Invalid match");
  EXPECT_EQ (owner.status (long_id.c_str (), dict ({})), "Unknown command");
  EXPECT_EQ (log_.count_containing (long_id), 0u) << "never logged";
  // The host alone is 300 characters, and the valid port after it does not save the address. The
  // short session id "x" makes sure that the address is what gets refused.
  const std::string long_host = std::string (300, 'h') + ":7000";
  EXPECT_EQ (
      owner.status ("add-connection", dict ({ { "session-id", g_variant_new_string ("x") },
                                              { "direct-connection", g_variant_new_string (long_host.c_str ()) } })),
      "The server address is too long");
}
