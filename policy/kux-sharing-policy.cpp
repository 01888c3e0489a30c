/* KuxSharingPolicy: parses the policy's lists once, at construction, and
 * answers the device and control-user questions from the parsed entries.
 *
 * Device entries: "VVVV:PPPP" and "VVVV:*" (four hex digits each), "class:CC",
 * "class:CC/SS" and "class:CC/SS/PP" (two hex digits each).  A class entry
 * matches the device's own class triple or any of its interfaces' triples,
 * on as many bytes as it names.  Control users: a SID ("S-1-5-32-544") or
 * "DOMAIN\name"; whether an account matches is the peer check's business.
 */
#include "policy/kux-sharing-policy.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Parses three raw text lists once, at construction, and then answers from the parsed entries.
// Each text is trimmed, checked as UTF-8 and parsed; what passes goes to the entry vectors and
// text lists, what fails goes both to the common ignored list and to the unreadable list of its
// own value. The device decision looks at unreadable deny entries first, then at deny matches,
// then at the allow list. The raw texts are kept beside the parsed ones so that two policies can
// be compared. One policy at a time is published through a mutex-guarded global, from which
// readers take their own reference.
struct DeviceEntry {
  enum class Kind { kProduct, kVendor, kClass };
  Kind kind = Kind::kProduct;
  guint16 vendor_id = 0;
  guint16 product_id = 0;
  // Class, subclass and protocol, in that order. Bytes from depth onward stay zero and are not
  // compared.
  std::array<guint8, 3> triple{};
  unsigned depth = 0; /* class bytes named: 1 to 3 */
  std::string text;   /* as written */
};

/* Exactly @digits hex digits. */
std::optional<guint>
parse_hex (std::string_view text, size_t digits)
{
  // The exact length also bounds the value: four digits fit 16 bits and two fit 8, so the callers'
  // narrowing casts lose nothing. "46d" fails where four digits are asked for.
  if (text.size () != digits)
    return std::nullopt;
  guint value = 0;
  for (char c : text)
    {
      int v = g_ascii_xdigit_value (c);
      if (v < 0)
        return std::nullopt;
      // Each digit moves the earlier ones up four bits: "1a" gives 1, then 1 << 4 | 10 = 26.
      value = value << 4 | static_cast<guint> (v);
    }
  return value;
}

// Returns a view into the caller's text and copies nothing, so the text must outlive it. A text of
// spaces alone becomes empty, which neither entry parser accepts.
std::string_view
trim (std::string_view text)
{
  while (!text.empty () && g_ascii_isspace (text.front ()))
    text.remove_prefix (1);
  while (!text.empty () && g_ascii_isspace (text.back ()))
    text.remove_suffix (1);
  return text;
}

// The class form is tried first because it has a colon too and would otherwise be split as vendor
// and product. Expects text that is already trimmed; a space inside an entry makes it fail.
std::optional<DeviceEntry>
parse_device_entry (std::string_view text)
{
  DeviceEntry entry;
  entry.text = std::string (text);
  constexpr std::string_view kClassPrefix = "class:";
  // The size test keeps the comparison inside the view. A bare "class:" falls through to the
  // vendor form and fails there, as "class" is not four hex digits. The prefix matches in either
  // letter case.
  if (text.size () > kClassPrefix.size ()
      && g_ascii_strncasecmp (text.data (), kClassPrefix.data (), kClassPrefix.size ()) == 0)
    {
      std::string_view rest = text.substr (kClassPrefix.size ());
      entry.kind = DeviceEntry::Kind::kClass;
      while (true)
        {
          // Reached with depth 3 only when a slash follows the third byte, so "class:08/06/50/01"
          // is refused before anything is written past the triple.
          if (entry.depth == 3)
            return std::nullopt;
          size_t slash = rest.find ('/');
          // Without a slash, substr takes all that is left. "class:08/06" yields 08, then 06, with
          // depth 2; "class:08/" leaves an empty rest, which fails the two-digit test.
          auto byte = parse_hex (rest.substr (0, slash), 2);
          if (!byte)
            return std::nullopt;
          entry.triple[entry.depth++] = static_cast<guint8> (*byte);
          if (slash == std::string_view::npos)
            return entry;
          rest = rest.substr (slash + 1);
        }
    }
  size_t colon = text.find (':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  auto vendor = parse_hex (text.substr (0, colon), 4);
  if (!vendor)
    return std::nullopt;
  entry.vendor_id = static_cast<guint16> (*vendor);
  std::string_view product = text.substr (colon + 1);
  if (product == "*")
    {
      entry.kind = DeviceEntry::Kind::kVendor;
      return entry;
    }
  auto id = parse_hex (product, 4);
  if (!id)
    return std::nullopt;
  entry.kind = DeviceEntry::Kind::kProduct;
  entry.product_id = static_cast<guint16> (*id);
  return entry;
}

/* "S-1-" then decimal sub-authorities; or "DOMAIN\name" with one backslash
 * and both sides set. */
bool
is_control_user_entry (std::string_view text)
{
  // A text with this start is judged as a SID only and never falls back to the account-name form.
  if (text.size () > 4 && (text[0] == 'S' || text[0] == 's') && text.substr (1, 3) == "-1-")
    {
      bool digit_seen = false;
      for (char c : text.substr (4))
        {
          if (c == '-')
            {
              // Each hyphen must follow a digit and clears the flag for the next part. "S-1-5--32"
              // fails here, and "S-1-5-" fails at the final return because no digit follows its
              // last hyphen.
              if (!digit_seen)
                return false;
              digit_seen = false;
            }
          else if (g_ascii_isdigit (c))
            digit_seen = true;
          else
            return false;
        }
      return digit_seen;
    }
  size_t slash = text.find ('\\');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size ()
      || text.find ('\\', slash + 1) != std::string_view::npos)
    return false;
  // The cast matters where char is signed: bytes of non-ASCII UTF-8 letters would be negative,
  // compare below 0x20 and be refused as control characters.
  for (char c : text)
    if (static_cast<unsigned char> (c) < 0x20)
      return false;
  return true;
}

// Compares only the bytes the entry names: "class:08/06" matches 08/06/50 and 08/06/62 but not
// 08/05/50. The parser gives a class entry a depth of at least 1, so none matches everything.
bool
class_matches (const DeviceEntry &entry, const guint8 *triple)
{
  for (unsigned i = 0; i < entry.depth; i++)
    if (entry.triple[i] != triple[i])
      return false;
  return true;
}

bool
device_matches (const DeviceEntry &entry, const KuxDeviceInfo *device)
{
  switch (entry.kind)
    {
    case DeviceEntry::Kind::kProduct:
      return device->vendor_id == entry.vendor_id && device->product_id == entry.product_id;
    case DeviceEntry::Kind::kVendor:
      return device->vendor_id == entry.vendor_id;
    case DeviceEntry::Kind::kClass:
      {
        const guint8 own[3] = { device->device_class, device->device_subclass, device->device_protocol };
        if (class_matches (entry, own))
          return true;
        // The interface triples lie end to end in one flat array: interface 2 starts at byte 6.
        // One matching interface is enough.
        for (guint i = 0; i < device->n_interfaces; i++)
          if (class_matches (entry, device->interface_classes + 3 * i))
            return true;
        return false;
      }
    }
  return false;
}

/* A NULL-terminated array of copies, for the lent getters. */
class TextList {
 public:
  // The vector holds a closing nullptr from the start, so get() is a valid empty array before the
  // first add, and size() subtracts that one element.
  TextList () { texts_.push_back (nullptr); }
  // The vector owns plain pointers; a copied list would free the same texts twice.
  TextList (const TextList &) = delete;
  TextList &operator= (const TextList &) = delete;
  ~TextList ()
  {
    for (gchar *t : texts_)
      g_free (t);
  }
  void add (std::string_view text)
  {
    // The copy replaces the closing nullptr and a new one is appended. The append may move the
    // storage, so an array obtained from get() does not survive a later add.
    texts_.back () = g_strndup (text.data (), text.size ());
    texts_.push_back (nullptr);
  }
  const gchar *const *get () const { return texts_.data (); }
  size_t size () const { return texts_.size () - 1; }
  // Order counts: the same texts in another order are not equal.
  bool operator== (const TextList &other) const
  {
    if (size () != other.size ())
      return false;
    for (size_t i = 0; i < size (); i++)
      if (g_strcmp0 (texts_[i], other.texts_[i]) != 0)
        return false;
    return true;
  }

 private:
  std::vector<gchar *> texts_;
};

// Keeps an absent value apart from one that is there but holds no texts.
struct RawList {
  bool present = false;
  TextList texts;
};

}  // namespace

// GObject allocates the instance and runs no C++ constructors, so the vectors and lists live
// behind a pointer that is made with new.
struct _KuxSharingPolicy {
  GObject parent_instance;

  /* C++ members: constructed in _init, destroyed in _finalize. */
  struct Data {
    RawList raw[3]; /* allow, deny, control users: as given */
    std::vector<DeviceEntry> allow;
    std::vector<DeviceEntry> deny;
    // Filled in step with the allow vector, one text for each entry in the same order; deny_texts
    // does the same for deny.
    TextList allow_texts;
    TextList deny_texts;
    TextList control_users;
    TextList ignored;
    /* The entries of each list that did not parse: allow, deny, users. */
    TextList unreadable[3];
    bool allow_set = false; /* some allow entry, usable or not */
    bool class_entries = false;
  } * data;
};

G_DEFINE_FINAL_TYPE (KuxSharingPolicy, kux_sharing_policy, G_TYPE_OBJECT)

static void
kux_sharing_policy_init (KuxSharingPolicy *self)
{
  self->data = new _KuxSharingPolicy::Data ();
}

// Frees the C++ part first, then chains up, which GObject requires of every finalizer.
static void
kux_sharing_policy_finalize (GObject *object) noexcept
{
  delete KUX_SHARING_POLICY (object)->data;
  G_OBJECT_CLASS (kux_sharing_policy_parent_class)->finalize (object);
}

// Used for the allow and the deny list alike; a NULL list adds nothing.
static void
add_device_entries (KuxSharingPolicy *self, const gchar *const *list, std::vector<DeviceEntry> &entries,
                    TextList &texts, TextList &unreadable)
{
  for (; list != nullptr && *list != nullptr; list++)
    {
      /* An empty text is no entry: the ones after it still count. */
      if (**list == '\0')
        continue;
      std::string_view text = trim (*list);
      auto entry = g_utf8_validate (text.data (), static_cast<gssize> (text.size ()), nullptr)
                       ? parse_device_entry (text)
                       : std::nullopt;
      if (!entry)
        {
          // The text is kept as given, untrimmed, in both lists. For the deny list, the second add
          // is what makes the policy refuse every device.
          self->data->ignored.add (*list);
          unreadable.add (*list);
          continue;
        }
      if (entry->kind == DeviceEntry::Kind::kClass)
        self->data->class_entries = true;
      texts.add (text);
      entries.push_back (std::move (*entry));
    }
}

// Every text is copied, so the caller may free its arrays once this returns. The raw lists are
// recorded without trimming, leaving out empty texts.
KuxSharingPolicy *
kux_sharing_policy_new (const gchar *const *allow_devices, const gchar *const *deny_devices,
                        const gchar *const *control_users)
{
  auto *self = KUX_SHARING_POLICY (g_object_new (KUX_TYPE_SHARING_POLICY, nullptr));
  auto &d = *self->data;
  const gchar *const *lists[3] = { allow_devices, deny_devices, control_users };
  for (size_t i = 0; i < 3; i++)
    {
      d.raw[i].present = lists[i] != nullptr;
      for (const gchar *const *t = lists[i]; t != nullptr && *t != nullptr; t++)
        if (**t != '\0')
          d.raw[i].texts.add (*t);
    }
  // Taken from the raw texts, not from the parsed entries: an allow list holding only "046d"
  // parses to nothing, yet it still counts as set and so allows no device.
  d.allow_set = d.raw[0].texts.size () > 0;
  add_device_entries (self, allow_devices, d.allow, d.allow_texts, d.unreadable[0]);
  add_device_entries (self, deny_devices, d.deny, d.deny_texts, d.unreadable[1]);
  for (const gchar *const *t = control_users; t != nullptr && *t != nullptr; t++)
    {
      if (**t == '\0')
        continue;
      std::string_view text = trim (*t);
      // An account name may hold any non-ASCII letters, so the UTF-8 check must be made here;
      // kux_sharing_policy_to_variant later needs valid UTF-8 for these texts.
      if (g_utf8_validate (text.data (), static_cast<gssize> (text.size ()), nullptr) && is_control_user_entry (text))
        d.control_users.add (text);
      else
        {
          d.ignored.add (*t);
          d.unreadable[2].add (*t);
        }
    }
  return self;
}

KuxSharingPolicy *
kux_sharing_policy_new_empty (void)
{
  return kux_sharing_policy_new (nullptr, nullptr, nullptr);
}

// The order of the tests is the rule: a deny entry wins over any allow entry. The caller sets
// *reason to NULL beforehand, and it is left alone when the device is allowed.
gboolean
kux_sharing_policy_allows_device (KuxSharingPolicy *policy, const KuxDeviceInfo *device, gchar **reason)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), FALSE);
  g_return_val_if_fail (device != NULL, FALSE);
  g_return_val_if_fail (reason == NULL || *reason == NULL, FALSE);

  const auto &d = *policy->data;
  /* A deny entry that cannot be read might name any device: until it is
   * mended, none may be shared. */
  if (d.unreadable[1].size () > 0)
    {
      if (reason != nullptr)
        {
          // Only the first unreadable entry is quoted. It may have failed for not being UTF-8, so
          // it is mended before it goes into the message.
          g_autofree gchar *entry = g_utf8_make_valid (d.unreadable[1].get ()[0], -1);
          *reason = g_strdup_printf ("DenyDevices entry %s cannot be read", entry);
        }
      return FALSE;
    }
  for (const auto &entry : d.deny)
    if (device_matches (entry, device))
      {
        if (reason != nullptr)
          *reason = g_strdup_printf ("DenyDevices entry %s", entry.text.c_str ());
        return FALSE;
      }
  /* Nor can a class entry tell what a device hides in configuration
   * descriptors that could not be read whole. */
  if (device->interfaces_incomplete)
    for (const auto &entry : d.deny)
      if (entry.kind == DeviceEntry::Kind::kClass)
        {
          if (reason != nullptr)
            *reason = g_strdup_printf ("DenyDevices entry %s (the device's configuration descriptors cannot be read)",
                                       entry.text.c_str ());
          return FALSE;
        }
  // Without allow entries, whatever was not denied may be shared; with them, a device needs at
  // least one match.
  if (!d.allow_set)
    return TRUE;
  for (const auto &entry : d.allow)
    if (device_matches (entry, device))
      return TRUE;
  if (reason != nullptr)
    *reason = g_strdup ("no AllowDevices entry matches");
  return FALSE;
}

gboolean
kux_sharing_policy_restricts_devices (KuxSharingPolicy *policy)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), FALSE);
  return policy->data->allow_set || !policy->data->deny.empty () || policy->data->unreadable[1].size () > 0;
}

gboolean
kux_sharing_policy_has_class_entries (KuxSharingPolicy *policy)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), FALSE);
  return policy->data->class_entries;
}

// Looks at the raw texts, so a list whose entries all failed to parse still turns the check on,
// while a value with only empty texts does not.
gboolean
kux_sharing_policy_checks_control_users (KuxSharingPolicy *policy)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), FALSE);
  const RawList &raw = policy->data->raw[2];
  return raw.present && raw.texts.size () > 0;
}

// The array belongs to the policy and stays valid only while the caller holds a reference; the
// same goes for the other list getters.
const gchar *const *
kux_sharing_policy_get_allow_devices (KuxSharingPolicy *policy)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), nullptr);
  return policy->data->allow_texts.get ();
}

const gchar *const *
kux_sharing_policy_get_deny_devices (KuxSharingPolicy *policy)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), nullptr);
  return policy->data->deny_texts.get ();
}

const gchar *const *
kux_sharing_policy_get_control_users (KuxSharingPolicy *policy)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), nullptr);
  return policy->data->control_users.get ();
}

const gchar *const *
kux_sharing_policy_get_ignored (KuxSharingPolicy *policy)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), nullptr);
  return policy->data->ignored.get ();
}

const gchar *const *
kux_sharing_policy_get_unreadable (KuxSharingPolicy *policy, const gchar *value_name)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), nullptr);
  g_return_val_if_fail (value_name != NULL, nullptr);
  // This order must match the indexes used for unreadable in kux_sharing_policy_new. The names are
  // compared with case, and an unknown one logs a critical message and gives NULL.
  const char *names[3] = { KUX_POLICY_ALLOW_DEVICES, KUX_POLICY_DENY_DEVICES, KUX_POLICY_CONTROL_USERS };
  for (size_t i = 0; i < 3; i++)
    if (strcmp (names[i], value_name) == 0)
      return policy->data->unreadable[i].get ();
  g_return_val_if_reached (nullptr);
}

// The same condition as the first test in kux_sharing_policy_allows_device; the two must change
// together.
gboolean
kux_sharing_policy_denies_every_device (KuxSharingPolicy *policy)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), FALSE);
  return policy->data->unreadable[1].size () > 0;
}

// Because raw texts are compared, policies that differ only in spaces around an entry or in the
// order of entries are unequal, though they decide alike. Empty texts make no difference.
gboolean
kux_sharing_policy_equal (KuxSharingPolicy *a, KuxSharingPolicy *b)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (a), FALSE);
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (b), FALSE);
  for (size_t i = 0; i < 3; i++)
    if (a->data->raw[i].present != b->data->raw[i].present || !(a->data->raw[i].texts == b->data->raw[i].texts))
      return FALSE;
  return TRUE;
}

GVariant *
kux_sharing_policy_to_variant (KuxSharingPolicy *policy)
{
  g_return_val_if_fail (KUX_IS_SHARING_POLICY (policy), nullptr);
  GVariantBuilder dict;
  g_variant_builder_init (&dict, G_VARIANT_TYPE_VARDICT);
  auto add = [&] (const char *key, const gchar *const *list) {
    // A GVariant string must be UTF-8, which the texts of these three lists were checked for on
    // parsing. The length -1 means up to the closing NULL.
    g_variant_builder_add (&dict, "{sv}", key, g_variant_new_strv (list, -1));
  };
  add (KUX_POLICY_ALLOW_DEVICES, kux_sharing_policy_get_allow_devices (policy));
  add (KUX_POLICY_DENY_DEVICES, kux_sharing_policy_get_deny_devices (policy));
  add (KUX_POLICY_CONTROL_USERS, kux_sharing_policy_get_control_users (policy));
  /* Ignored entries are outside input and may not be UTF-8: show them
   * mended, as the log does. */
  GVariantBuilder ignored;
  g_variant_builder_init (&ignored, G_VARIANT_TYPE_STRING_ARRAY);
  for (const gchar *const *t = kux_sharing_policy_get_ignored (policy); *t != nullptr; t++)
    {
      g_autofree gchar *valid = g_utf8_make_valid (*t, -1);
      g_variant_builder_add (&ignored, "s", valid);
    }
  g_variant_builder_add (&dict, "{sv}", "ignored", g_variant_builder_end (&ignored));
  return g_variant_builder_end (&dict);
}

/* The policy in force, for the threads that check a device away from the
 * main loop. */
static GMutex in_force_lock;
// Owns one reference to the policy; read and written only with the lock held.
static KuxSharingPolicy *in_force;

void
kux_sharing_policy_set_in_force (KuxSharingPolicy *policy)
{
  g_return_if_fail (policy == NULL || KUX_IS_SHARING_POLICY (policy));
  KuxSharingPolicy *old;
  g_mutex_lock (&in_force_lock);
  old = in_force;
  in_force = policy != nullptr ? KUX_SHARING_POLICY (g_object_ref (policy)) : nullptr;
  g_mutex_unlock (&in_force_lock);
  // Released after unlocking, since this may be the last reference and run the finalizer. The new
  // reference was taken earlier, so setting the policy already in force is harmless.
  if (old != nullptr)
    g_object_unref (old);
}

KuxSharingPolicy *
kux_sharing_policy_dup_in_force (void)
{
  g_mutex_lock (&in_force_lock);
  // The reference is taken under the lock; otherwise another thread could replace the policy and
  // drop its last reference between the read and the ref. The caller releases the result.
  KuxSharingPolicy *policy = in_force != nullptr ? KUX_SHARING_POLICY (g_object_ref (in_force)) : nullptr;
  g_mutex_unlock (&in_force_lock);
  return policy;
}

gchar *
kux_sharing_policy_describe_refusal (const KuxDeviceInfo *device, const gchar *reason)
{
  g_return_val_if_fail (device != NULL, nullptr);
  g_return_val_if_fail (reason != NULL, nullptr);
  // The ids are padded to four digits, so 0x46d shows as 046d, the form a device entry takes.
  return g_strdup_printf ("Sharing %04x:%04x '%s' on port %u of %s is not allowed by policy: %s", device->vendor_id,
                          device->product_id, device->description, device->port, device->param, reason);
}

static void
kux_sharing_policy_class_init (KuxSharingPolicyClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = kux_sharing_policy_finalize;
}
