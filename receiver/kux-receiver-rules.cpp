/* Rules of a receiver: the devices a session takes wherever they are
 * plugged, by vendor and product, serial number or class.
 *
 * A rule only names devices; which devices each rule takes is the control
 * connection's decision (it sees every session of the service), and what a
 * rule takes becomes a claim of this receiver marked with the rule's match
 * (kux-receiver-claims.cpp), which ends with its device.  Main loop thread
 * only.
 */
#include "receiver/kux-receiver-internal.h"

#include "policy/kux-sharing-policy.h"
#include "service/zeq-gcommon.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using kux::receiver::Rule;

/* Service-wide: the rules made so far, so that an older rule wins. */
guint64 rules_made = 0;

void
rule_free (Rule *rule)
{
  g_free (rule->match);
  g_free (rule->key);
  g_clear_object (&rule->ids);
  g_free (rule->serial);
  delete rule;
}

/* The parts of @match: the device entry (a policy device entry: vendor and
 * product, vendor, or class) and the serial number, or FALSE when it is
 * none of the forms.  Strict: no spaces, and a serial follows only a
 * vendor and product. */
gboolean
parse_match (const gchar *match, gchar **entry, gchar **serial)
{
  if (match == nullptr || match[0] == '\0')
    return FALSE;
  for (const gchar *c = match; *c != '\0'; c++)
    if (g_ascii_isspace (*c) || static_cast<guchar> (*c) < 0x20)
      return FALSE;

  g_autofree gchar *device = nullptr;
  g_autofree gchar *serial_number = nullptr;
  const gchar *first = strchr (match, ':');
  const gchar *second = first != nullptr ? strchr (first + 1, ':') : nullptr;
  if (g_ascii_strncasecmp (match, "class:", 6) == 0 || second == nullptr)
    device = g_strdup (match);
  else
    {
      device = g_strndup (match, static_cast<gsize> (second - match));
      serial_number = g_strdup (second + 1);
      if (serial_number[0] == '\0' || strchr (device, '*') != nullptr)
        return FALSE;
    }

  const gchar *entries[] = { device, nullptr };
  g_autoptr (KuxSharingPolicy) policy = kux_sharing_policy_new (entries, nullptr, nullptr);
  const gchar *const *ignored = kux_sharing_policy_get_ignored (policy);
  if (ignored != nullptr && ignored[0] != nullptr)
    return FALSE;
  *entry = g_steal_pointer (&device);
  *serial = g_steal_pointer (&serial_number);
  return TRUE;
}

/* The name of a rule: the match with the hex digits of its device part in
 * lower case (the serial number compares as given). */
gchar *
rule_key (const gchar *entry, const gchar *serial)
{
  g_autofree gchar *lower = g_ascii_strdown (entry, -1);
  return serial != nullptr ? g_strconcat (lower, ":", serial, nullptr) : g_steal_pointer (&lower);
}

/* The serial number in a unique id "USB\VID_..&PID_..&REV_..\serial", or
 * NULL. */
const gchar *
serial_of (const KuxDeviceInfo *device)
{
  if (device->unique_id == nullptr)
    return nullptr;
  const gchar *first = strchr (device->unique_id, '\\');
  const gchar *second = first != nullptr ? strchr (first + 1, '\\') : nullptr;
  return second != nullptr ? second + 1 : nullptr;
}

}  // namespace

/* Internal */

kux::receiver::Rule *
kux::receiver::find_rule (KuxReceiverPrivate *priv, const gchar *match)
{
  g_autofree gchar *entry = nullptr;
  g_autofree gchar *serial = nullptr;
  if (!parse_match (match, &entry, &serial))
    return nullptr;
  g_autofree gchar *key = rule_key (entry, serial);
  for (GList *l = priv->rules; l != nullptr; l = l->next)
    if (strcmp (static_cast<Rule *> (l->data)->key, key) == 0)
      return static_cast<Rule *> (l->data);
  return nullptr;
}

void
kux::receiver::free_rules (KuxReceiverPrivate *priv)
{
  g_list_free_full (g_steal_pointer (&priv->rules), reinterpret_cast<GDestroyNotify> (rule_free));
}

gboolean
kux::receiver::rule_matches (const Rule *rule, const KuxDeviceInfo *device)
{
  if (!device->connected || device->port == 0 || !kux_sharing_policy_allows_device (rule->ids, device, nullptr))
    return FALSE;
  return rule->serial == nullptr || g_strcmp0 (serial_of (device), rule->serial) == 0;
}

/* Public */

gboolean
kux_receiver_match_is_valid (const gchar *match)
{
  g_autofree gchar *entry = nullptr;
  g_autofree gchar *serial = nullptr;
  return parse_match (match, &entry, &serial);
}

gboolean
kux_receiver_add_rule (KuxReceiver *receiver, const gchar *match)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);

  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  g_autofree gchar *entry = nullptr;
  g_autofree gchar *serial = nullptr;
  if (priv->cancellable == nullptr || !parse_match (match, &entry, &serial)
      || kux::receiver::find_rule (priv, match) != nullptr)
    return FALSE;

  const gchar *entries[] = { entry, nullptr };
  auto *rule = new Rule{ g_strdup (match), rule_key (entry, serial), kux_sharing_policy_new (entries, nullptr, nullptr),
                         g_steal_pointer (&serial), ++rules_made };
  priv->rules = g_list_append (priv->rules, rule);
  KUX_LOG_INFO ("Adding a rule to receiver: %s (%s)", priv->session_id, match);
  kux::receiver::notify_sharing_changed (receiver);
  return TRUE;
}

gboolean
kux_receiver_remove_rule (KuxReceiver *receiver, const gchar *match)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);

  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  Rule *rule = kux::receiver::find_rule (priv, match);
  if (rule == nullptr)
    return FALSE;
  KUX_LOG_INFO ("Ending a rule of receiver: %s (%s)", priv->session_id, rule->match);

  /* Its claims first, while their rule still names them. */
  std::vector<std::pair<std::string, guint8>> made;
  for (GList *l = priv->claims; l != nullptr; l = l->next)
    {
      auto *claim = static_cast<kux::receiver::Claim *> (l->data);
      if (claim->rule != nullptr && kux::receiver::find_rule (priv, claim->rule) == rule)
        made.emplace_back (claim->usb_hub_name, claim->usb_port);
    }
  for (const auto &[usb_hub_name, usb_port] : made)
    kux_receiver_remove_claim (receiver, usb_hub_name.c_str (), usb_port);

  priv->rules = g_list_remove (priv->rules, rule);
  rule_free (rule);
  kux::receiver::notify_sharing_changed (receiver);
  return TRUE;
}

gboolean
kux_receiver_has_rules (KuxReceiver *receiver)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);
  return kux_receiver_get_private (receiver)->rules != nullptr;
}

guint64
kux_receiver_find_rule (KuxReceiver *receiver, const KuxDeviceInfo *device, const gchar **match)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), 0);
  g_return_val_if_fail (device != NULL, 0);

  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  if (priv->cancellable == nullptr)
    return 0;
  for (GList *l = priv->rules; l != nullptr; l = l->next)
    {
      auto *rule = static_cast<const Rule *> (l->data);
      if (kux::receiver::rule_matches (rule, device))
        {
          if (match != nullptr)
            *match = rule->match;
          return rule->order;
        }
    }
  return 0;
}

gboolean
kux_receiver_add_rule_claim (KuxReceiver *receiver, const gchar *match, const gchar *usb_hub_name, guint8 usb_port)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);
  g_return_val_if_fail (match != NULL, FALSE);
  g_return_val_if_fail (usb_hub_name != NULL, FALSE);

  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  const Rule *rule = kux::receiver::find_rule (priv, match);
  if (rule == nullptr || priv->cancellable == nullptr)
    return FALSE;
  KUX_LOG_INFO ("Sharing a device by rule: %s (%s) on %s, port %d", priv->session_id, rule->match, usb_hub_name,
                usb_port);
  g_autoptr (GError) error = nullptr;
  g_autoptr (KuxSharedDevice) device = KUX_SHARED_DEVICE (
      g_initable_new (KUX_TYPE_SHARED_DEVICE, nullptr, &error, "session-id", priv->session_id, "usb-hub-name",
                      usb_hub_name, "usb-port", usb_port, nullptr));
  if (device == nullptr)
    {
      KUX_LOG_WARNING ("There was a problem creating the shared device: %s", error->message);
      return FALSE;
    }
  return kux::receiver::add_claim (receiver, usb_hub_name, usb_port, device, rule->match);
}

const gchar *
kux_receiver_get_claim_rule (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), nullptr);
  const kux::receiver::Claim *claim = kux::receiver::find_claim (kux_receiver_get_private (receiver), usb_hub_name,
                                                                 usb_port);
  return claim != nullptr ? claim->rule : nullptr;
}
