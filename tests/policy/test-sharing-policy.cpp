/* The sharing policy's decisions: entry forms, class matching against the
 * device and its interfaces, allow and deny together, and entries that do not
 * parse (which must never widen what is allowed). */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/kux-sharing-policy.h"

namespace {

using Strings = std::vector<std::string>;

/* NULL-terminated view of @list; an absent list is nullopt. */
class Strv {
 public:
  // Stores pointers into the strings of the list, not copies, so the list must outlive this object
  // and stay unchanged. An absent list leaves the array empty, while an empty list still gets its
  // terminator. That is how get() tells the two apart: NULL for the first, a pointer to a lone
  // NULL for the second.
  explicit Strv (const std::optional<Strings> &list)
  {
    if (!list)
      return;
    for (const auto &s : *list)
      ptrs_.push_back (s.c_str ());
    ptrs_.push_back (nullptr);
  }
  const gchar *const *get () const { return ptrs_.empty () ? nullptr : ptrs_.data (); }

 private:
  std::vector<const gchar *> ptrs_;
};

// Builds a policy from C++ lists, where nullopt stands for a value that is not set and an empty
// list for one set to nothing. The pointer arrays exist only until this function returns. The
// caller owns the result.
KuxSharingPolicy *
make_policy (const std::optional<Strings> &allow, const std::optional<Strings> &deny,
             const std::optional<Strings> &users = std::nullopt)
{
  Strv a (allow), d (deny), u (users);
  return kux_sharing_policy_new (a.get (), d.get (), u.get ());
}

// A NULL list becomes an empty vector, so tests that care whether a list was set must ask the
// policy itself, as with kux_sharing_policy_checks_control_users.
Strings
to_strings (const gchar *const *list)
{
  Strings out;
  for (; list != nullptr && *list != nullptr; list++)
    out.emplace_back (*list);
  return out;
}

/* A connected device record; @interfaces are class triples. */
struct Record {
  KuxDeviceInfo info{};
  // Three bytes for each interface, class, subclass and protocol, one triple after the other.
  std::vector<guint8> interfaces;

  Record (guint16 vendor, guint16 product, std::array<guint8, 3> triple, std::vector<guint8> ifaces = {})
      : interfaces (std::move (ifaces))
  {
    info.vendor_id = vendor;
    info.product_id = product;
    info.device_class = triple[0];
    info.device_subclass = triple[1];
    info.device_protocol = triple[2];
    info.port = 1;
    info.connected = TRUE;
    // Points into this record's own vector. Moving a record keeps that buffer, but a copy would
    // still point at the original's bytes, so the cases refer to records by address.
    info.interface_classes = interfaces.empty () ? nullptr : interfaces.data ();
    // The composite device's 6 bytes give 2 interfaces.
    info.n_interfaces = static_cast<guint> (interfaces.size () / 3);
  }
};

// Has no interface list, so class entries can match it by the device triple alone.
const Record kStick (0x0781, 0x5567, { 0x08, 0x06, 0x50 });
const Record kKeyboard (0x413c, 0x2113, { 0x03, 0x01, 0x01 });
/* A composite device classed by its first interface (a keyboard) with a
 * mass-storage interface behind it. */
const Record kComposite (0x1234, 0x0001, { 0x03, 0x01, 0x01 }, { 0x03, 0x01, 0x01, 0x08, 0x06, 0x50 });
/* A keyboard whose configuration descriptors could not all be read: what
 * they hide may be anything. */
const Record kPartlyRead = [] {
  Record r (0x1234, 0x0002, { 0x03, 0x01, 0x01 }, { 0x03, 0x01, 0x01 });
  // Set after construction on a record that shows only a keyboard interface, so that a class:08
  // entry finds no match in what was read and the outcome rests on this flag.
  r.info.interfaces_incomplete = TRUE;
  return r;
}();

struct Case {
  const char *name;
  // nullopt leaves the value unset. An empty list, or one of empty texts only, restricts nothing
  // either, but a list whose entries all fail to parse is still set and admits no device.
  std::optional<Strings> allow;
  std::optional<Strings> deny;
  const Record *device;
  bool allowed;
  // nullptr when allowed: EXPECT_STREQ accepts two NULLs, so those cases also check that no reason
  // was written.
  const char *reason; /* when refused */
};

TEST (SharingPolicy, Decisions)
{
  // Deny entries are decided before allow entries: 0781:5567 refuses the stick though 0781:*
  // allows it. Reasons quote an entry without the spaces around it but in its own letter case. For
  // the partly read keyboard, a class:08 deny entry refuses because a hidden interface might
  // match, 0781:* does not because the vendor id 1234 is known, and an allowed class:03 is already
  // met by the interface that was read.
  const Case cases[] = {
    { "no policy", std::nullopt, std::nullopt, &kStick, true, nullptr },
    { "empty lists", Strings{}, Strings{}, &kStick, true, nullptr },
    { "deny by class", std::nullopt, Strings{ "class:08" }, &kStick, false, "DenyDevices entry class:08" },
    { "deny by class leaves others", std::nullopt, Strings{ "class:08" }, &kKeyboard, true, nullptr },
    { "deny by class/subclass", std::nullopt, Strings{ "class:08/06" }, &kStick, false,
      "DenyDevices entry class:08/06" },
    { "deny by full triple, upper case", std::nullopt, Strings{ "CLASS:08/06/50" }, &kStick, false,
      "DenyDevices entry CLASS:08/06/50" },
    { "triple that differs in the protocol", std::nullopt, Strings{ "class:08/06/62" }, &kStick, true, nullptr },
    { "class entry catches an interface", std::nullopt, Strings{ "class:08" }, &kComposite, false,
      "DenyDevices entry class:08" },
    { "deny by product", std::nullopt, Strings{ "0781:5567" }, &kStick, false, "DenyDevices entry 0781:5567" },
    { "deny by vendor, hex case ignored", std::nullopt, Strings{ "413C:*" }, &kKeyboard, false,
      "DenyDevices entry 413C:*" },
    { "allow one vendor", Strings{ "0781:*" }, std::nullopt, &kStick, true, nullptr },
    { "allow one vendor refuses others", Strings{ "0781:*" }, std::nullopt, &kKeyboard, false,
      "no AllowDevices entry matches" },
    { "deny wins over allow", Strings{ "0781:*" }, Strings{ "0781:5567" }, &kStick, false,
      "DenyDevices entry 0781:5567" },
    { "allow by interface class", Strings{ "class:08" }, std::nullopt, &kComposite, true, nullptr },
    { "spaces around an entry", std::nullopt, Strings{ "  class:08 " }, &kStick, false, "DenyDevices entry class:08" },
    /* Entries that do not parse never widen what is allowed. */
    { "allow list of broken entries allows nothing", Strings{ "0781", "usb:everything" }, std::nullopt, &kStick, false,
      "no AllowDevices entry matches" },
    /* A deny entry that cannot be read might name any device: it denies
     * them all, the allowed ones too. */
    { "broken deny entry next to a good one", std::nullopt, Strings{ "class:08", "class:8" }, &kStick, false,
      "DenyDevices entry class:8 cannot be read" },
    { "broken deny entry denies every device", Strings{ "413c:*" }, Strings{ "0x046d:0xc52b" }, &kKeyboard, false,
      "DenyDevices entry 0x046d:0xc52b cannot be read" },
    { "no-break space is no space", std::nullopt, Strings{ "class:08\u00a0" }, &kKeyboard, false,
      "DenyDevices entry class:08\u00a0 cannot be read" },
    /* An empty text is no entry, and the entries after it count. */
    { "empty text before a deny entry", std::nullopt, Strings{ "", "class:08" }, &kStick, false,
      "DenyDevices entry class:08" },
    { "empty text before an allow entry", Strings{ "", "0781:*" }, std::nullopt, &kKeyboard, false,
      "no AllowDevices entry matches" },
    { "allow list of empty texts restricts nothing", Strings{ "", "" }, Strings{ "" }, &kKeyboard, true, nullptr },
    { "configuration not read whole, class entry", std::nullopt, Strings{ "class:08" }, &kPartlyRead, false,
      "DenyDevices entry class:08 (the device's configuration descriptors cannot be read)" },
    { "configuration not read whole, product entry", std::nullopt, Strings{ "0781:*" }, &kPartlyRead, true, nullptr },
    { "configuration not read whole, class allowed", Strings{ "class:03" }, std::nullopt, &kPartlyRead, true, nullptr },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      g_autoptr (KuxSharingPolicy) policy = make_policy (c.allow, c.deny);
      g_autofree gchar *reason = nullptr;
      // The function returns a gboolean; comparing with FALSE gives a real bool to set against the
      // expected one.
      EXPECT_EQ (kux_sharing_policy_allows_device (policy, &c.device->info, &reason) != FALSE, c.allowed);
      EXPECT_STREQ (reason, c.reason);
    }
}

// Feeds one entry at a time, so that each must land in exactly one place: the list in force if it
// parses, the ignored list, spelled as given, if not.
TEST (SharingPolicy, EntryForms)
{
  struct Form {
    const char *entry;
    bool parses;
  };
  // Vendor and product take exactly four hex digits, and only the product may be a lone asterisk.
  // A class entry has one to three parts of exactly two hex digits, with no empty part between or
  // after slashes. Three spaces are not an empty text: they count as an entry that does not parse.
  const Form device_forms[] = {
    { "0781:5567", true },   { "0781:*", true },         { "class:08", true },
    { "class:08/06", true }, { "class:08/06/50", true }, { "Class:ff", true },
    { "781:5567", false },   { "07811:5567", false },    { "0781:556", false },
    { "0781:**", false },    { "0781-5567", false },     { "*:5567", false },
    { "class:", false },     { "class:8", false },       { "class:088", false },
    { "class:08/", false },  { "class:08//50", false },  { "class:08/06/50/01", false },
    { "class:0g", false },   { "   ", false },           { "0x0781:5567", false },
    { "46d:c52b", false },
  };
  for (const Form &f : device_forms)
    {
      SCOPED_TRACE (f.entry);
      g_autoptr (KuxSharingPolicy) policy = make_policy (std::nullopt, Strings{ f.entry });
      EXPECT_EQ (to_strings (kux_sharing_policy_get_deny_devices (policy)).size (), f.parses ? 1u : 0u);
      EXPECT_EQ (to_strings (kux_sharing_policy_get_ignored (policy)), f.parses ? Strings{} : Strings{ f.entry });
    }

  // A SID needs revision 1, an authority and at least one number after it, with no empty part; its
  // S may be in lower case. Anything else must be a name with exactly one backslash and text on
  // both sides, which is why a bare "jane" is turned down.
  const Form user_forms[] = {
    { "S-1-5-32-544", true },
    { "S-1-5-21-1004336348-1177238915-682003330-1001", true },
    { "s-1-5-18", true },
    { "BUILTIN\\Administrators", true },
    { "NT AUTHORITY\\SYSTEM", true },
    { "CORP\\jane", true },
    { "S-1-", false },
    { "S-1-5-", false },
    { "S-1-5--32", false },
    { "S-2-5-32", false },
    { "S-1-5-x", false },
    { "jane", false },
    { "\\jane", false },
    { "CORP\\", false },
    { "A\\B\\C", false },
  };
  for (const Form &f : user_forms)
    {
      SCOPED_TRACE (f.entry);
      g_autoptr (KuxSharingPolicy) policy = make_policy (std::nullopt, std::nullopt, Strings{ f.entry });
      EXPECT_EQ (to_strings (kux_sharing_policy_get_control_users (policy)).size (), f.parses ? 1u : 0u);
      EXPECT_EQ (to_strings (kux_sharing_policy_get_ignored (policy)), f.parses ? Strings{} : Strings{ f.entry });
      /* A list set with nothing usable in it still checks: nobody gets in. */
      EXPECT_TRUE (kux_sharing_policy_checks_control_users (policy));
    }
}

TEST (SharingPolicy, Summary)
{
  g_autoptr (KuxSharingPolicy) none = kux_sharing_policy_new_empty ();
  EXPECT_FALSE (kux_sharing_policy_restricts_devices (none));
  EXPECT_FALSE (kux_sharing_policy_checks_control_users (none));
  EXPECT_FALSE (kux_sharing_policy_has_class_entries (none));

  /* Lists of empty texts are empty lists. */
  g_autoptr (KuxSharingPolicy) empty_users = make_policy (Strings{}, Strings{ "" }, Strings{ "", "" });
  EXPECT_FALSE (kux_sharing_policy_restricts_devices (empty_users));
  EXPECT_FALSE (kux_sharing_policy_checks_control_users (empty_users));
  EXPECT_FALSE (kux_sharing_policy_denies_every_device (empty_users));
  // Neither policy restricts anything, yet they are not equal: one has no lists set, the other has
  // lists with nothing in them. Equality therefore says more than that two policies decide alike.
  EXPECT_FALSE (kux_sharing_policy_equal (none, empty_users));
  // Empty texts are skipped, not reported as entries that failed to parse.
  EXPECT_EQ (to_strings (kux_sharing_policy_get_ignored (empty_users)), Strings{});

  // One bad entry in each of two lists, to show that unreadable entries are kept by list while the
  // ignored list merges them.
  g_autoptr (KuxSharingPolicy)
      policy = make_policy (Strings{ "0781:*" }, Strings{ "class:08", "bad" }, Strings{ "S-1-5-32-544", "nobody" });
  EXPECT_TRUE (kux_sharing_policy_restricts_devices (policy));
  EXPECT_TRUE (kux_sharing_policy_has_class_entries (policy));
  // Comes from "bad" in the deny list. The unreadable "nobody" belongs to ControlUsers and has no
  // bearing on devices.
  EXPECT_TRUE (kux_sharing_policy_denies_every_device (policy));
  EXPECT_EQ (to_strings (kux_sharing_policy_get_unreadable (policy, "DenyDevices")), Strings{ "bad" });
  EXPECT_EQ (to_strings (kux_sharing_policy_get_unreadable (policy, "ControlUsers")), Strings{ "nobody" });
  EXPECT_EQ (to_strings (kux_sharing_policy_get_unreadable (policy, "AllowDevices")), Strings{});
  g_autoptr (KuxSharingPolicy)
      same = make_policy (Strings{ "0781:*" }, Strings{ "class:08", "bad" }, Strings{ "S-1-5-32-544", "nobody" });
  // Built separately from equal texts, so this compares contents and not pointers.
  EXPECT_TRUE (kux_sharing_policy_equal (policy, same));

  // g_variant_ref_sink turns a floating reference into a full one, which g_autoptr then drops at
  // the end of the scope.
  g_autoptr (GVariant) v = g_variant_ref_sink (kux_sharing_policy_to_variant (policy));
  g_autofree gchar *text = g_variant_print (v, FALSE);
  // Pins the order of the keys, and of the ignored entries: the deny list's first, then the
  // users'.
  EXPECT_STREQ (text, "{'AllowDevices': <['0781:*']>, 'DenyDevices': <['class:08']>, "
                      "'ControlUsers': <['S-1-5-32-544']>, 'ignored': <['bad', 'nobody']>}");

  g_autoptr (GVariant) nv = g_variant_ref_sink (kux_sharing_policy_to_variant (none));
  // Printed with type annotations this time, because a bare [] would not show that the empty lists
  // are still arrays of strings. All four keys are present even when nothing is set.
  g_autofree gchar *ntext = g_variant_print (nv, TRUE);
  EXPECT_STREQ (ntext, "{'AllowDevices': <@as []>, 'DenyDevices': <@as []>, 'ControlUsers': <@as []>, "
                       "'ignored': <@as []>}");
}

}  // namespace
