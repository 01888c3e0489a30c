/* The policy key as the registry holds it: values of every shape read
 * through the real RegQueryValueExW of the simulated machine, and the watch
 * that must report a change made right after it was set up. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/kux-sim-machine.h"
#include "policy/kux-policy-key.h"
#include "policy/kux-sharing-policy.h"
#include "tests/support/kux-test-support.h"

namespace {

using kux::sim::MachineBuilder;
using kux::sim::RegistryValue;
using Strings = std::vector<std::string>;

// Copies a NULL-terminated list into a vector so that EXPECT_EQ compares and prints whole lists. A
// NULL list and an empty one both come out as an empty vector, so a check through this helper
// cannot tell them apart.
Strings
to_strings (const gchar *const *list)
{
  Strings out;
  for (; list != nullptr && *list != nullptr; list++)
    out.emplace_back (*list);
  return out;
}

RegistryValue
list_value (const Strings &texts)
{
  return { REG_MULTI_SZ, kux::sim::multi_sz (texts) };
}

// Builds a machine whose policy key holds just this one value, reads the policy and hands it to
// the caller, who owns it. The machine is installed only until this function returns, so the check
// for leaked handles has to happen here. EXPECT is used because a gtest ASSERT cannot leave a
// function that returns a value; callers therefore assert on the result themselves.
KuxSharingPolicy *
read_with (const char *name, const RegistryValue &value)
{
  auto machine = MachineBuilder ().registry_value (KUX_POLICY_KEY_PATH, name, value).build ();
  kux::sim::ScopedInstall installed (machine);
  g_autoptr (GError) error = nullptr;
  KuxSharingPolicy *policy = kux_policy_key_read (&error);
  EXPECT_NE (policy, nullptr) << (error != nullptr ? error->message : "");
  EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
  return policy;
}

const guint8 kStick[3] = { 0x08, 0x06, 0x50 };

/* Values of "DenyDevices": the entries in force and the ones that cannot
 * be read.  Any of the latter denies every device. */
TEST (PolicyKey, DenyValuesOfEveryShape)
{
  // One byte after a complete list makes the byte count odd. The entry before it still counts, and
  // the stray byte adds an unreadable text of its own.
  std::vector<uint8_t> odd = kux::sim::multi_sz ({ "class:08" });
  odd.push_back ('x');
  // The encoded list ends in two UTF-16 NULs, one for the text and one for the list. Dropping 4
  // bytes removes both, so the data stops right after the last "7".
  std::vector<uint8_t> unterminated = kux::sim::multi_sz ({ "0781:5567" });
  unterminated.resize (unterminated.size () - 4); /* no NUL at all */
  // Little-endian U+D800, a high surrogate with no partner, closed by its own NUL. It forms the
  // first text, and the class:08 appended below shows that reading goes on past a bad text.
  std::vector<uint8_t> lone_surrogate = { 0x00, 0xD8, 0, 0 };
  for (uint8_t b : kux::sim::multi_sz ({ "class:08" }))
    lone_surrogate.push_back (b);
  std::vector<uint8_t> huge = kux::sim::multi_sz ({ "class:08" });
  // 1048578 bytes, one UTF-16 unit over 1 MiB. The size stays even, so this is not the half-unit
  // case. The good entry at its start is expected to be dropped too: the value is refused whole,
  // not cut short.
  huge.resize (1024 * 1024 + 2, 0);
  std::vector<uint8_t> text = kux::sim::multi_sz ({ "class:08" });
  // Dropping the list's closing NUL leaves "class:08" and one NUL, 9 units or 18 bytes, which is
  // the layout of a plain REG_SZ.
  text.resize (text.size () - 2);

  struct Case {
    const char *name;
    RegistryValue value;
    Strings entries;
    // Either the entry as written, or a text in parentheses where the fault lies in the value and
    // there is no entry to quote.
    Strings unreadable;
  };
  const Case cases[] = {
    { "empty texts are skipped, the rest counts",
      list_value ({ "", "class:08", "", "0781:*" }),
      { "class:08", "0781:*" },
      {} },
    { "a list of empty texts", list_value ({ "", "" }), {}, {} },
    { "a one-text REG_SZ", { REG_SZ, text }, { "class:08" }, {} },
    { "no NUL at the end", { REG_MULTI_SZ, unterminated }, { "0781:5567" }, {} },
    { "three hex digits", list_value ({ "class:08", "46d:c52b" }), { "class:08" }, { "46d:c52b" } },
    { "0x prefixes", list_value ({ "0x046d:0xc52b" }), {}, { "0x046d:0xc52b" } },
    { "a no-break space", list_value ({ "class:08\u00a0" }), {}, { "class:08\u00a0" } },
    { "REG_EXPAND_SZ",
      { REG_EXPAND_SZ, text },
      {},
      { "(DenyDevices: a value of registry type REG_EXPAND_SZ, not REG_MULTI_SZ)" } },
    { "REG_DWORD",
      { REG_DWORD, { 8, 0, 0, 0 } },
      {},
      { "(DenyDevices: a value of registry type REG_DWORD, not REG_MULTI_SZ)" } },
    { "an unknown type", { 0x1234, text }, {}, { "(DenyDevices: a value of registry type 4660, not REG_MULTI_SZ)" } },
    { "over 1 MiB", { REG_MULTI_SZ, huge }, {}, { "(DenyDevices: a value too large to be a list)" } },
    { "half a unit at the end",
      { REG_MULTI_SZ, odd },
      { "class:08" },
      { "(DenyDevices: a value that ends in half a UTF-16 unit)" } },
    { "not UTF-16",
      { REG_MULTI_SZ, lone_surrogate },
      { "class:08" },
      { "(DenyDevices: a text that is not valid UTF-16)" } },
  };
  // Matches every readable entry in the table, by class 08 or by 0781:5567, so a case that yields
  // any entry must refuse it.
  KuxDeviceInfo stick{};
  stick.vendor_id = 0x0781;
  stick.product_id = 0x5567;
  stick.device_class = kStick[0];
  stick.device_subclass = kStick[1];
  stick.device_protocol = kStick[2];
  // Matches no readable entry in the table, so only an unreadable one can get it refused.
  KuxDeviceInfo other{};
  other.vendor_id = 0x1234;
  other.device_class = 3;
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      g_autoptr (KuxSharingPolicy) policy = read_with (KUX_POLICY_DENY_DEVICES, c.value);
      ASSERT_NE (policy, nullptr);
      EXPECT_EQ (to_strings (kux_sharing_policy_get_deny_devices (policy)), c.entries);
      EXPECT_EQ (to_strings (kux_sharing_policy_get_unreadable (policy, KUX_POLICY_DENY_DEVICES)), c.unreadable);
      EXPECT_EQ (kux_sharing_policy_denies_every_device (policy) != FALSE, !c.unreadable.empty ());
      g_autofree gchar *reason = nullptr;
      const bool other_allowed = kux_sharing_policy_allows_device (policy, &other, &reason) != FALSE;
      EXPECT_EQ (other_allowed, c.unreadable.empty ());
      // The reason is looked at only after a refusal, since building a std::string from NULL is
      // undefined. Each case has at most one unreadable text, so the first is the one named.
      if (!c.unreadable.empty ())
        {
          EXPECT_EQ (std::string (reason), "DenyDevices entry " + c.unreadable[0] + " cannot be read");
        }
      // The stick gets through only when the value yields nothing at all, as with the list of two
      // empty texts.
      EXPECT_EQ (kux_sharing_policy_allows_device (policy, &stick, nullptr) != FALSE,
                 c.entries.empty () && c.unreadable.empty ());
    }
}

/* "AllowDevices" and "ControlUsers" of the wrong type or size fail closed:
 * the list is set, with nothing in it that admits anything. */
TEST (PolicyKey, AllowAndUserValuesThatCannotBeReadAdmitNothing)
{
  std::vector<uint8_t> huge (1024 * 1024 + 2, 'a');
  const RegistryValue values[] = {
    { REG_EXPAND_SZ, kux::sim::multi_sz ({ "0781:*" }) },
    { REG_BINARY, { 1, 2, 3 } },
    { REG_MULTI_SZ, huge },
  };
  // Would be admitted by 0781:* if the REG_EXPAND_SZ value were taken as a list, so its refusal
  // shows that the type is checked.
  KuxDeviceInfo stick{};
  stick.vendor_id = 0x0781;
  for (const RegistryValue &value : values)
    {
      SCOPED_TRACE (value.type);
      g_autoptr (KuxSharingPolicy) allow = read_with (KUX_POLICY_ALLOW_DEVICES, value);
      ASSERT_NE (allow, nullptr);
      EXPECT_FALSE (kux_sharing_policy_allows_device (allow, &stick, nullptr));
      // Only unreadable deny entries deny every device. Here the refusal comes from an allow list
      // that is set and matches nothing.
      EXPECT_FALSE (kux_sharing_policy_denies_every_device (allow));
      EXPECT_EQ (to_strings (kux_sharing_policy_get_unreadable (allow, KUX_POLICY_ALLOW_DEVICES)).size (), 1u);

      g_autoptr (KuxSharingPolicy) users = read_with (KUX_POLICY_CONTROL_USERS, value);
      ASSERT_NE (users, nullptr);
      // The check stays on with an empty list, so no account can match it.
      EXPECT_TRUE (kux_sharing_policy_checks_control_users (users));
      EXPECT_EQ (to_strings (kux_sharing_policy_get_control_users (users)), Strings{});
    }
}

/* A change made right after the watch was set up, before its thread has
 * had a chance to run, is reported: the first notification is asked for
 * before kux_policy_key_watch_new returns.  Each round starts a new watch
 * and changes the key at once. */
TEST (PolicyKey, AChangeRightAfterTheWatchStartsIsReported)
{
  auto machine = MachineBuilder ().build ();
  kux::sim::ScopedInstall installed (machine);
  for (int round = 0; round < 20; round++)
    {
      SCOPED_TRACE (round);
      // The watch holds a pointer to this counter, so it has to be freed before the round ends.
      int changes = 0;
      g_autoptr (GError) error = nullptr;
      KuxPolicyKeyWatch *watch = kux_policy_key_watch_new ([] (gpointer data) { ++*static_cast<int *> (data); },
                                                           &changes, &error);
      ASSERT_NE (watch, nullptr) << error->message;
      kux::sim::MachineSpec layout = machine->layout ();
      // The round number makes the value differ from the one left by the round before. With the
      // same text each time, later rounds would change nothing and there would be nothing to
      // report.
      layout.registry_lists[KUX_POLICY_KEY_PATH][KUX_POLICY_DENY_DEVICES] = { "class:08", std::to_string (round) };
      machine->update (layout);
      // One change may be notified more than once, so any count above zero will do.
      EXPECT_TRUE (kux::test::run_until ([&] { return changes > 0; }, 5000));
      kux_policy_key_watch_free (watch);
    }
  EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
}

}  // namespace
