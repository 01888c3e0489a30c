/* Fuzz target: the policy key reader, from raw registry values to a policy.
 *
 * The input gives each of "AllowDevices", "DenyDevices" and "ControlUsers"
 * as absent, as a list of texts (REG_MULTI_SZ, any bytes in the texts,
 * empty ones too), as raw bytes of any registry type, or as a list padded
 * past 1 MiB; and a few devices to decide on.  The simulated machine serves
 * the values through RegQueryValueExW and the real kux_policy_key_read
 * reads them.
 *
 * Checked for every input, beyond the sanitizers, against a split of the
 * values made here from the bytes (its entries judged one at a time by the
 * entry parser):
 *  - a "DenyDevices" entry that cannot be read (a text that is no entry, a
 *    value of another type, too large, half a UTF-16 unit, not UTF-16)
 *    denies every device, and the reason says so;
 *  - no entry widens what the readable entries allow: a device the policy
 *    allows is matched by no readable deny entry, and, under an allow list,
 *    by some readable allow entry; "ControlUsers" set with anything in it
 *    checks, and admits no account that no readable entry names;
 *  - the policy decides every device as one built from that split does;
 *  - the read releases every registry key it opened.
 */
#include "fuzz/fuzz-common.h"
#include "fuzz/fuzz-input.h"

#include "platform/kux-sim-machine.h"
#include "policy/kux-policy-key.h"
#include "policy/kux-sharing-policy.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

using kux::fuzz::Input;
using kux::sim::RegistryValue;

namespace {

constexpr size_t kMaxValueSize = 1024 * 1024;
constexpr DWORD kTypes[] = { REG_MULTI_SZ, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_NONE };
const char *const kNames[3] = { KUX_POLICY_ALLOW_DEVICES, KUX_POLICY_DENY_DEVICES, KUX_POLICY_CONTROL_USERS };

std::optional<RegistryValue>
make_value (Input &in)
{
  const uint8_t mode = in.u8 ();
  switch (mode % 4)
    {
    case 0:
      return std::nullopt;
    case 1:
    case 3:
      {
        std::vector<std::string> texts;
        for (unsigned n = in.below (6); n > 0; n--)
          texts.push_back (in.text (48));
        RegistryValue value{ (mode & 4) ? kTypes[in.below (G_N_ELEMENTS (kTypes))] : REG_MULTI_SZ,
                             kux::sim::multi_sz (texts) };
        /* Past 1 MiB, by a few bytes, an odd count among them. */
        if (mode % 4 == 3)
          value.data.resize (kMaxValueSize + 1 + in.below (3), 0);
        else if (mode & 8)
          value.data.push_back (in.u8 ()); /* half a unit */
        return value;
      }
    default:
      {
        const DWORD type = (mode & 4) ? in.u32 () : kTypes[in.below (G_N_ELEMENTS (kTypes))];
        return RegistryValue{ type, in.take (in.u16 () % 2048) };
      }
    }
}

/* The value split here: its non-empty texts as UTF-8, and whether some part
 * of it cannot be read as texts at all. */
struct Split {
  bool present = false;
  std::vector<std::string> texts;
  bool unreadable_part = false;
};

Split
split (const std::optional<RegistryValue> &value)
{
  Split s;
  if (!value)
    return s;
  s.present = true;
  if (value->data.size () > kMaxValueSize || (value->type != REG_MULTI_SZ && value->type != REG_SZ))
    {
      s.unreadable_part = true;
      return s;
    }
  const std::vector<uint8_t> &d = value->data;
  const size_t units = d.size () / 2;
  std::vector<gunichar2> run;
  for (size_t i = 0; i <= units; i++)
    {
      /* One NUL more after the last unit ends the last text. */
      const gunichar2 unit = i < units ? static_cast<gunichar2> (d[2 * i] | d[2 * i + 1] << 8) : 0;
      if (unit != 0)
        {
          run.push_back (unit);
          continue;
        }
      if (run.empty ())
        continue;
      g_autofree gchar *utf8 = g_utf16_to_utf8 (run.data (), static_cast<glong> (run.size ()), nullptr, nullptr,
                                                nullptr);
      if (utf8 == nullptr)
        s.unreadable_part = true;
      else
        s.texts.emplace_back (utf8);
      run.clear ();
    }
  if (d.size () % 2 != 0)
    s.unreadable_part = true;
  return s;
}

/* NULL-terminated view of @texts. */
std::vector<const gchar *>
strv (const std::vector<std::string> &texts)
{
  std::vector<const gchar *> v;
  for (const auto &t : texts)
    v.push_back (t.c_str ());
  v.push_back (nullptr);
  return v;
}

KuxSharingPolicy *
policy_of (const std::vector<std::string> *allow, const std::vector<std::string> *deny,
           const std::vector<std::string> *users)
{
  auto a = allow ? strv (*allow) : std::vector<const gchar *>{};
  auto d = deny ? strv (*deny) : std::vector<const gchar *>{};
  auto u = users ? strv (*users) : std::vector<const gchar *>{};
  return kux_sharing_policy_new (allow ? a.data () : nullptr, deny ? d.data () : nullptr, users ? u.data () : nullptr);
}

/* Whether @text is one entry the parser reads, in the list @which. */
bool
readable (size_t which, const std::string &text)
{
  std::vector<std::string> one = { text };
  g_autoptr (KuxSharingPolicy)
      p = policy_of (which == 0 ? &one : nullptr, which == 1 ? &one : nullptr, which == 2 ? &one : nullptr);
  return kux_sharing_policy_get_unreadable (p, kNames[which])[0] == nullptr;
}

/* A device to decide on: its ids, class, and interface triples. */
struct Sample {
  KuxDeviceInfo info{};
  std::vector<guint8> interfaces;
};

Sample
make_sample (guint16 vendor, guint16 product, std::array<guint8, 3> triple, std::vector<guint8> interfaces,
             bool incomplete)
{
  Sample s;
  s.interfaces = std::move (interfaces);
  s.info.vendor_id = vendor;
  s.info.product_id = product;
  s.info.device_class = triple[0];
  s.info.device_subclass = triple[1];
  s.info.device_protocol = triple[2];
  s.info.port = 1;
  s.info.connected = TRUE;
  s.info.interfaces_incomplete = incomplete;
  return s;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  kux::fuzz::init ();
  Input in (data, size);

  std::optional<RegistryValue> values[3];
  Split splits[3];
  kux::sim::MachineBuilder builder;
  for (size_t i = 0; i < 3; i++)
    {
      values[i] = make_value (in);
      splits[i] = split (values[i]);
      if (values[i])
        builder.registry_value (KUX_POLICY_KEY_PATH, kNames[i], *values[i]);
    }
  std::vector<Sample> samples;
  samples.push_back (make_sample (0x0781, 0x5567, { 8, 6, 80 }, {}, false));
  samples.push_back (make_sample (0x413C, 0x2113, { 3, 1, 1 }, { 3, 1, 1, 8, 6, 80 }, false));
  samples.push_back (make_sample (0x046D, 0xC52B, { 0, 0, 0 }, { 3, 1, 2 }, true));
  for (unsigned n = in.below (4); n > 0; n--)
    {
      const guint16 vendor = in.u16 ();
      const guint16 product = in.u16 ();
      const std::array<guint8, 3> triple = { in.u8 (), in.u8 (), in.u8 () };
      std::vector<guint8> interfaces = in.take (3 * in.below (4));
      interfaces.resize (interfaces.size () / 3 * 3);
      samples.push_back (make_sample (vendor, product, triple, std::move (interfaces), in.flag ()));
    }
  for (auto &s : samples)
    {
      s.info.interface_classes = s.interfaces.empty () ? nullptr : s.interfaces.data ();
      s.info.n_interfaces = static_cast<guint> (s.interfaces.size () / 3);
    }

  auto machine = builder.build ();
  machine->set_request_log_enabled (false);
  g_autoptr (KuxSharingPolicy) policy = nullptr;
  {
    kux::sim::ScopedInstall installed (machine);
    g_autoptr (GError) error = nullptr;
    policy = kux_policy_key_read (&error);
    if (policy == nullptr)
      kux::fuzz::fail ("the read failed: %s", error != nullptr ? error->message : "(no error)");
  }
  if (!machine->all_released ())
    kux::fuzz::fail ("the read left open: %s", machine->open_resources ().c_str ());

  /* The split's texts judged one at a time; the parts that cannot be read
   * as texts stand in as one entry that parses as nothing. */
  std::vector<std::string> good[3];
  bool unreadable[3] = {};
  std::vector<std::string> reference[3];
  for (size_t i = 0; i < 3; i++)
    {
      unreadable[i] = splits[i].unreadable_part;
      for (const auto &t : splits[i].texts)
        {
          if (readable (i, t))
            good[i].push_back (t);
          else
            unreadable[i] = true;
          reference[i].push_back (t);
        }
      if (splits[i].unreadable_part)
        reference[i].push_back ("(unreadable)");
    }
  g_autoptr (KuxSharingPolicy)
      expected = policy_of (splits[0].present ? &reference[0] : nullptr, splits[1].present ? &reference[1] : nullptr,
                            splits[2].present ? &reference[2] : nullptr);

  if ((kux_sharing_policy_denies_every_device (policy) != FALSE) != unreadable[1])
    kux::fuzz::fail ("denies every device: %d, an unreadable deny entry: %d",
                     kux_sharing_policy_denies_every_device (policy), unreadable[1]);
  for (const auto &s : samples)
    {
      g_autofree gchar *reason = nullptr;
      const bool allowed = kux_sharing_policy_allows_device (policy, &s.info, &reason) != FALSE;
      if (allowed != (kux_sharing_policy_allows_device (expected, &s.info, nullptr) != FALSE))
        kux::fuzz::fail ("%04x:%04x decided otherwise than the values say (%s)", s.info.vendor_id, s.info.product_id,
                         allowed ? "allowed" : reason);
      if (unreadable[1])
        {
          if (allowed || !g_str_has_prefix (reason, "DenyDevices entry ")
              || !g_str_has_suffix (reason, " cannot be read"))
            kux::fuzz::fail ("%04x:%04x not denied for the unreadable deny entry (%s)", s.info.vendor_id,
                             s.info.product_id, allowed ? "allowed" : reason);
          continue;
        }
      if (!allowed)
        continue;
      for (const auto &e : good[1])
        {
          std::vector<std::string> one = { e };
          g_autoptr (KuxSharingPolicy) deny_one = policy_of (nullptr, &one, nullptr);
          if (!kux_sharing_policy_allows_device (deny_one, &s.info, nullptr))
            kux::fuzz::fail ("%04x:%04x allowed past the deny entry %s", s.info.vendor_id, s.info.product_id,
                             e.c_str ());
        }
      if (!splits[0].present || (splits[0].texts.empty () && !splits[0].unreadable_part))
        continue;
      bool admitted = false;
      for (const auto &e : good[0])
        {
          std::vector<std::string> one = { e };
          g_autoptr (KuxSharingPolicy) allow_one = policy_of (&one, nullptr, nullptr);
          admitted = admitted || kux_sharing_policy_allows_device (allow_one, &s.info, nullptr);
        }
      if (!admitted)
        kux::fuzz::fail ("%04x:%04x allowed with no readable allow entry for it", s.info.vendor_id, s.info.product_id);
    }

  const bool users_set = splits[2].present && (!splits[2].texts.empty () || splits[2].unreadable_part);
  if ((kux_sharing_policy_checks_control_users (policy) != FALSE) != users_set)
    kux::fuzz::fail ("ControlUsers checks: %d, set with something in it: %d",
                     kux_sharing_policy_checks_control_users (policy), users_set);
  for (const gchar *const *u = kux_sharing_policy_get_control_users (policy); *u != nullptr; u++)
    {
      bool named = false;
      for (const auto &e : good[2])
        named = named || g_strstr_len (e.c_str (), -1, *u) != nullptr;
      if (!named)
        kux::fuzz::fail ("the account %s is in no readable ControlUsers entry", *u);
    }
  return 0;
}
