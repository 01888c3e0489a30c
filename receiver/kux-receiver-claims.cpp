/* Kept sharings of a receiver: its claims on hub ports, the devices set up
 * for them as USB snapshots show a device on the port, the pause after a
 * failed setup, and the "get-sharings" view of every sharing.
 *
 * Main loop thread only, like the rest of the receiver.  A claim holds its
 * own reference on its current device; the device's life (setup, removal,
 * close) is the receiver's as for any other device, and the receiver tells
 * the claims about it through the claims_device_* functions.
 */
#include "receiver/kux-receiver-internal.h"

#include "service/zeq-gcommon.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace {

// Must not be zero: note_failure() reads a pause of 0 as "no failure yet", so a zero first step
// would never start to double.
constexpr guint kFirstPauseSeconds = 2;
constexpr guint kLongestPauseSeconds = 60;

using kux::receiver::Claim;

// Drops only the claim's own reference on its device; the device is not taken out of the receiver.
// A caller that wants the sharing ended as well takes the device out of the claim first, as
// kux_receiver_remove_claim() does. The claim must be off priv->claims by the time it is freed.
void
claim_free (Claim *claim)
{
  g_free (claim->usb_hub_name);
  g_free (claim->rule);
  g_clear_object (&claim->device);
  delete claim;
}

// Goes by the device object and not by its port, so a second device object for the same port is
// not taken for the claim's own. Callers must pass a device: NULL would match the first claim that
// is empty.
Claim *
claim_of_device (KuxReceiverPrivate *priv, KuxSharedDevice *shared_device)
{
  for (GList *l = priv->claims; l != nullptr; l = l->next)
    {
      auto *claim = static_cast<Claim *> (l->data);
      if (claim->device == shared_device)
        return claim;
    }
  return nullptr;
}

/* The pause grows with each failure in a row and counts from the failure. */
void
note_failure (Claim *claim)
{
  // Failures in a row give 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to the limit; from
  // there 120 is cut to 60 again, so the pause stays put and cannot overflow.
  // claims_device_announced() sets it back to 0.
  claim->pause_seconds = claim->pause_seconds == 0 ? kFirstPauseSeconds
                                                   : MIN (claim->pause_seconds * 2, kLongestPauseSeconds);
  claim->next_attempt_us = g_get_monotonic_time () + static_cast<gint64> (claim->pause_seconds) * G_USEC_PER_SEC;
}

// Judges by the device's own state and not by priv->announced. A device in another state, such as
// a new one, counts as still being set up, and kux_receiver_update_claims() leaves it alone unless
// it is closing.
gboolean
is_announced (KuxSharedDevice *shared_device)
{
  const KuxSharedDeviceState state = kux_shared_device_get_state (shared_device);
  return state == KUX_SHARED_DEVICE_STATE_WAITING || state == KUX_SHARED_DEVICE_STATE_CONNECTED;
}

/* Sets up a new device for an empty claim. */
void
set_up_claim (KuxReceiver *self, KuxReceiverPrivate *priv, Claim *claim)
{
  GError *error = nullptr;
  auto *device = static_cast<KuxSharedDevice *> (g_initable_new (KUX_TYPE_SHARED_DEVICE, nullptr, &error, "session-id",
                                                                 priv->session_id, "usb-hub-name", claim->usb_hub_name,
                                                                 "usb-port", claim->usb_port, nullptr));
  // The claim stays empty and is tried again by a later snapshot once the pause is over. The
  // failure is noted before the warning because the warning prints the new pause.
  if (device == nullptr)
    {
      note_failure (claim);
      KUX_LOG_WARNING ("There was a problem creating the shared device: %s (next attempt in %u s)", error->message,
                       claim->pause_seconds);
      g_error_free (error);
      return;
    }
  /* Set first: the attach tells a claim's own device from a duplicate. */
  claim->device = device;
  kux_receiver_add_shared_device (self, device);
  // The add returns nothing, so the list shows whether the receiver kept the device. If it did
  // not, the claim lets go of its reference and is empty again; otherwise it would hold a dead
  // device and no snapshot would set up another. If the claim was already emptied during the add,
  // the clear does nothing.
  if (g_list_find (priv->shared_devices, device) == nullptr)
    g_clear_object (&claim->device);
}

// Builds one entry of the view and returns it as a full reference. With a NULL shared_device (a
// claim without a listed device) the state is "new", the counters are zero, and id, name and
// remote-name are left out. The keys rule, resuming and tls-sha256 are present only when they
// apply, so a reader must take a missing key as "none".
GVariant *
sharing_entry (KuxReceiverPrivate *priv, const gchar *usb_hub_name, guint8 usb_port, gboolean keep,
               KuxSharedDevice *shared_device, const gchar *rule)
{
  GVariantBuilder dict;
  g_variant_builder_init (&dict, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add (&dict, "{sv}", "session-id",
                         g_variant_new_string (priv->session_id != nullptr ? priv->session_id : ""));
  g_variant_builder_add (&dict, "{sv}", "usbhub", g_variant_new_string (usb_hub_name != nullptr ? usb_hub_name : ""));
  g_variant_builder_add (&dict, "{sv}", "usbport", g_variant_new_int32 (usb_port));
  g_variant_builder_add (&dict, "{sv}", "keep", g_variant_new_boolean (keep));
  if (rule != nullptr)
    g_variant_builder_add (&dict, "{sv}", "rule", g_variant_new_string (rule));
  if (priv->resuming)
    g_variant_builder_add (&dict, "{sv}", "resuming", g_variant_new_boolean (TRUE));
  if (priv->tls_sha256 != nullptr)
    g_variant_builder_add (&dict, "{sv}", "tls-sha256", g_variant_new_string (priv->tls_sha256));

  KuxSharedDeviceCounters none{};
  KuxSharedDeviceCounters *counters = &none;
  gint32 state = KUX_SHARED_DEVICE_STATE_NEW;
  if (shared_device != nullptr)
    {
      counters = kux_shared_device_get_counters (shared_device);
      state = kux_shared_device_get_state (shared_device);
      g_variant_builder_add (&dict, "{sv}", "id", g_variant_new_int32 (kux_shared_device_get_id (shared_device)));
      g_autofree gchar *name = kux_shared_device_dup_name (shared_device);
      // A GVariant string must be valid UTF-8, so a name that is not is left out and the entry
      // stays usable. An empty name is left out too, while an empty remote name is passed on.
      if (name != nullptr && name[0] != '\0' && g_utf8_validate (name, -1, nullptr))
        g_variant_builder_add (&dict, "{sv}", "name", g_variant_new_string (name));
      g_autofree gchar *remote_name = kux_shared_device_dup_remote_name (shared_device);
      if (remote_name != nullptr && g_utf8_validate (remote_name, -1, nullptr))
        g_variant_builder_add (&dict, "{sv}", "remote-name", g_variant_new_string (remote_name));
    }
  g_variant_builder_add (&dict, "{sv}", "state", g_variant_new_int32 (state));
  // The to-remote counters are loaded atomically so that they can be read while another thread
  // counts. Relaxed order does not tie the two together: the bytes and the packets may be from
  // slightly different moments.
  g_variant_builder_add (
      &dict, "{sv}", "bytes-to-remote",
      g_variant_new_uint64 (std::atomic_ref (counters->bytes_to_remote).load (std::memory_order_relaxed)));
  g_variant_builder_add (&dict, "{sv}", "bytes-from-remote", g_variant_new_uint64 (counters->bytes_from_remote));
  g_variant_builder_add (
      &dict, "{sv}", "packets-to-remote",
      g_variant_new_uint64 (std::atomic_ref (counters->packets_to_remote).load (std::memory_order_relaxed)));
  g_variant_builder_add (&dict, "{sv}", "packets-from-remote", g_variant_new_uint64 (counters->packets_from_remote));
  // This is the figure of the receiver's whole outbox, not of this device: every sharing of the
  // receiver shows the same queue, so adding the entries up would count it several times. Without
  // an outbox nothing has been queued yet, hence 0.
  g_variant_builder_add (
      &dict, "{sv}", "queued-bytes",
      g_variant_new_uint64 (priv->outbox != nullptr ? kux::receiver::outbox_get_queued (priv->outbox) : 0));
  g_variant_builder_add (&dict, "{sv}", "started-us", g_variant_new_int64 (counters->announced_us));
  return g_variant_ref_sink (g_variant_builder_end (&dict));
}

/* The record of the device a snapshot shows on the port, at any depth, or
 * NULL. */
KuxDeviceInfo *
find_device_record (GList *devices, const gchar *usb_hub_name, guint8 usb_port)
{
  for (GList *l = devices; l != nullptr; l = l->next)
    {
      auto *record = static_cast<KuxDeviceInfo *> (l->data);
      if (record == nullptr)
        continue;
      /* The whole name: every USB hub's driver key starts with the same
       * class GUID, so a prefix would find a device on another hub's port. */
      if (record->connected && record->port == usb_port && g_strcmp0 (record->param, usb_hub_name) == 0)
        return record;
      // The children are searched whether or not the record itself is connected or on the wanted
      // port, which is how a device behind nested hubs is found. A record is tested before its
      // children, and the first match ends the search.
      if (KuxDeviceInfo *found = find_device_record (record->children, usb_hub_name, usb_port))
        return found;
    }
  return nullptr;
}

gboolean
records_have_device (GList *devices, const gchar *usb_hub_name, guint8 usb_port)
{
  return find_device_record (devices, usb_hub_name, usb_port) != nullptr;
}

/* Whether the device on a rule's claimed port is still one the rule
 * matches. */
gboolean
rule_still_matches (KuxReceiverPrivate *priv, const Claim *claim, const KuxDeviceInfo *record)
{
  // The claim keeps the rule's text and not a pointer, so the rule is looked up anew each time and
  // may be freed while its claims live. A rule that is no longer in the list matches nothing,
  // which ends its claims at the next snapshot.
  const kux::receiver::Rule *rule = kux::receiver::find_rule (priv, claim->rule);
  return record != nullptr && rule != nullptr && kux::receiver::rule_matches (rule, record);
}

}  // namespace

/* Internal */

kux::receiver::Claim *
kux::receiver::find_claim (KuxReceiverPrivate *priv, const gchar *usb_hub_name, guint8 usb_port)
{
  // Without a hub name there is no port to look for, so the answer is no claim.
  if (usb_hub_name == nullptr)
    return nullptr;
  for (GList *l = priv->claims; l != nullptr; l = l->next)
    {
      auto *claim = static_cast<Claim *> (l->data);
      if (claim->usb_port == usb_port && hub_names_match (claim->usb_hub_name, usb_hub_name))
        return claim;
    }
  return nullptr;
}

void
kux::receiver::free_claims (KuxReceiverPrivate *priv)
{
  // The list is emptied before the claims are freed: dropping a claim's reference may be the end
  // of a device, and whatever that sets off must not find half-freed claims in priv->claims.
  g_list_free_full (g_steal_pointer (&priv->claims), reinterpret_cast<GDestroyNotify> (claim_free));
}

// A success ends the row of failures, so the next failure starts again with the shortest pause. A
// device without a claim is ignored here and in the two functions below.
void
kux::receiver::claims_device_announced (KuxReceiver *self, KuxSharedDevice *shared_device)
{
  Claim *claim = claim_of_device (kux_receiver_get_private (self), shared_device);
  if (claim != nullptr)
    {
      claim->pause_seconds = 0;
      claim->next_attempt_us = 0;
    }
}

// Has to come before claims_device_gone() for the same device: once the claim has let go of the
// device it is no longer found by it, and the pause would not be noted.
void
kux::receiver::claims_device_failed (KuxReceiver *self, KuxSharedDevice *shared_device)
{
  Claim *claim = claim_of_device (kux_receiver_get_private (self), shared_device);
  if (claim != nullptr)
    note_failure (claim);
}

void
kux::receiver::claims_device_gone (KuxReceiver *self, KuxSharedDevice *shared_device)
{
  Claim *claim = claim_of_device (kux_receiver_get_private (self), shared_device);
  if (claim != nullptr)
    {
      // This may drop the last reference, so a caller that goes on using the device needs one of
      // its own. From here on the claim is empty and open to a new setup.
      g_clear_object (&claim->device);
      claim->free_since_us = g_get_monotonic_time ();
    }
}

/* Public */

gboolean
kux_receiver_add_claim (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port,
                        KuxSharedDevice *shared_device)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);
  g_return_val_if_fail (usb_hub_name != NULL, FALSE);
  g_return_val_if_fail (shared_device == NULL || KUX_IS_SHARED_DEVICE (shared_device), FALSE);

  // Without a rule the claim is a kept sharing: snapshots may empty it and fill it again, but they
  // do not end it.
  return kux::receiver::add_claim (receiver, usb_hub_name, usb_port, shared_device, nullptr);
}

// TRUE means that the claim is recorded, not that a device is shared: without shared_device it
// starts empty and waits for kux_receiver_update_claims(). FALSE leaves the list of claims as it
// was.
gboolean
kux::receiver::add_claim (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port,
                          KuxSharedDevice *shared_device, const gchar *rule_match)
{
  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  if (priv->cancellable == nullptr)
    return FALSE;
  KUX_LOG_INFO ("Claiming usb port for receiver: %s (%s, %d)", priv->session_id, usb_hub_name, usb_port);
  // Both lookups are needed: a claim may be empty and so have no shared device, and a device may
  // be shared without a claim.
  if (kux::receiver::find_claim (priv, usb_hub_name, usb_port) != nullptr
      || kux::receiver::find_shared_device (priv, usb_hub_name, usb_port) != nullptr)
    {
      KUX_LOG_WARNING ("The device is already added");
      return FALSE;
    }

  // The zero times let the first snapshot that shows a device set it up at once. A NULL rule_match
  // stays NULL in the copy, which marks a kept sharing.
  auto *claim = new Claim{ g_strdup (usb_hub_name), usb_port, nullptr, 0, 0, 0, g_strdup (rule_match) };
  priv->claims = g_list_append (priv->claims, claim);
  if (shared_device != nullptr)
    {
      // The claim takes a reference of its own beside the caller's, and holds the device before
      // the add so that the attach recognises it as the claim's.
      claim->device = KUX_SHARED_DEVICE (g_object_ref (shared_device));
      kux_receiver_add_shared_device (receiver, shared_device);
    }
  kux::receiver::notify_sharing_changed (receiver);
  return TRUE;
}

gboolean
kux_receiver_remove_claim (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);
  g_return_val_if_fail (usb_hub_name != NULL, FALSE);

  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  Claim *claim = kux::receiver::find_claim (priv, usb_hub_name, usb_port);
  if (claim == nullptr)
    return FALSE;
  KUX_LOG_INFO ("Ending the usb port claim of receiver: %s (%s, %d)", priv->session_id, usb_hub_name, usb_port);
  // The claim leaves the list and gives up its device before the device is removed. When the
  // removal then reports the device gone, no claim is found for it, and the freed one is not
  // touched.
  priv->claims = g_list_remove (priv->claims, claim);
  // Takes over the claim's reference, which keeps the device alive until the removal below has
  // returned.
  g_autoptr (KuxSharedDevice) device = static_cast<KuxSharedDevice *> (g_steal_pointer (&claim->device));
  claim_free (claim);
  if (device != nullptr)
    kux_receiver_remove_shared_device (receiver, device);
  kux::receiver::notify_sharing_changed (receiver);
  return TRUE;
}

gboolean
kux_receiver_has_claim (KuxReceiver *receiver, const gchar *usb_hub_name, guint8 usb_port)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);
  // An empty claim counts too: it holds the port while no device is set up on it.
  return kux::receiver::find_claim (kux_receiver_get_private (receiver), usb_hub_name, usb_port) != nullptr;
}

gboolean
kux_receiver_has_claims (KuxReceiver *receiver)
{
  g_return_val_if_fail (KUX_IS_RECEIVER (receiver), FALSE);
  return kux_receiver_get_private (receiver)->claims != nullptr;
}

gboolean
kux_receiver_snapshot_has_device (GList *devices, const gchar *usb_hub_name, guint8 usb_port)
{
  g_return_val_if_fail (usb_hub_name != NULL, FALSE);
  return records_have_device (devices, usb_hub_name, usb_port);
}

// Brings the claims in line with one snapshot: a claim is ended, loses its device, gets a new one
// or is left as it is. taken_us is the monotonic time the snapshot was begun. No timer is started
// for a pause, so a claim whose pause has run out waits for the next call. An empty list shows
// every port as vacant.
void
kux_receiver_update_claims (KuxReceiver *receiver, GList *devices, gint64 taken_us)
{
  g_return_if_fail (KUX_IS_RECEIVER (receiver));

  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  if (priv->cancellable == nullptr)
    return;
  const gint64 now = g_get_monotonic_time ();
  // Ending a claim frees it and its list node, which would break the walk below, so the ports are
  // copied here and the claims ended afterwards.
  std::vector<std::pair<std::string, guint8>> ended;
  /* A removal or a setup below may change the list's devices, never the
   * list itself. */
  for (GList *l = priv->claims; l != nullptr; l = l->next)
    {
      auto *claim = static_cast<Claim *> (l->data);
      const KuxDeviceInfo *record = find_device_record (devices, claim->usb_hub_name, claim->usb_port);
      const gboolean present = record != nullptr;
      /* A rule's claim follows its device: a port that no longer shows one
       * the rule matches ends it (a device still being set up is left to its
       * setup, as below). */
      if (claim->rule != nullptr && !rule_still_matches (priv, claim, record)
          && (claim->device == nullptr || is_announced (claim->device) || kux_shared_device_is_closing (claim->device)))
        {
          // For example, another device plugged into the port gives a record that the rule does
          // not match: the rule's claim ends, while a kept sharing on that port would stay.
          ended.emplace_back (claim->usb_hub_name, claim->usb_port);
          continue;
        }
      // A claim has one device at a time. While it holds one, even one that is closing, nothing
      // new is set up; claims_device_gone() has to empty it first.
      if (claim->device != nullptr)
        {
          /* A device still being set up is left to its setup: a device that
           * restarts may be missing from a snapshot taken meanwhile. */
          if (!present && is_announced (claim->device) && !kux_shared_device_is_closing (claim->device))
            {
              KUX_LOG_INFO ("The USB snapshot shows no device on a claimed port: %s (%s, %d)", priv->session_id,
                            claim->usb_hub_name, claim->usb_port);
              kux_receiver_remove_shared_device (receiver, claim->device);
            }
          continue;
        }
      // Say a setup failed at 10 s with a pause of 4 s: a call at 12 s skips the claim, one at 14
      // s may set it up. Say the last device left at 20 s: a snapshot begun at 19 s may still show
      // that device and is passed over even if it arrives at 21 s, while one begun at 20 s counts.
      if (!present || now < claim->next_attempt_us || taken_us < claim->free_since_us)
        continue;
      /* A sharing of this receiver made without "keep" holds the port. */
      if (kux::receiver::find_shared_device (priv, claim->usb_hub_name, claim->usb_port) != nullptr)
        continue;
      set_up_claim (receiver, priv, claim);
    }
  // Each claim is looked up again by hub and port, so one that has gone in the meantime just makes
  // the removal return FALSE.
  for (const auto &[usb_hub_name, usb_port] : ended)
    {
      KUX_LOG_INFO ("The USB snapshot shows no device of the rule on its claimed port: %s (%s, %d)", priv->session_id,
                    usb_hub_name.c_str (), usb_port);
      kux_receiver_remove_claim (receiver, usb_hub_name.c_str (), usb_port);
    }
}

// Appends the shared devices first, then the claims that no listed device stands for, then the
// rules. Each entry is a full reference handed over to the array.
void
kux_receiver_append_sharings (KuxReceiver *receiver, GPtrArray *entries)
{
  g_return_if_fail (KUX_IS_RECEIVER (receiver));
  g_return_if_fail (entries != NULL);

  KuxReceiverPrivate *priv = kux_receiver_get_private (receiver);
  for (GList *l = priv->shared_devices; l != nullptr; l = l->next)
    {
      auto *device = KUX_SHARED_DEVICE (l->data);
      const Claim *claim = claim_of_device (priv, device);
      g_ptr_array_add (entries, sharing_entry (priv, kux_shared_device_get_usb_hub_name (device),
                                               kux_shared_device_get_usb_port (device), claim != nullptr, device,
                                               claim != nullptr ? claim->rule : nullptr));
    }
  for (GList *l = priv->claims; l != nullptr; l = l->next)
    {
      auto *claim = static_cast<Claim *> (l->data);
      // A claim whose device is in the list was reported above and is skipped here. One that holds
      // a device not in the list is still shown, as a sharing without a device.
      if (claim->device == nullptr || g_list_find (priv->shared_devices, claim->device) == nullptr)
        g_ptr_array_add (entries,
                         sharing_entry (priv, claim->usb_hub_name, claim->usb_port, TRUE, nullptr, claim->rule));
    }
  // A rule's entry carries only its match and the session. It has no hub, port or state, which
  // tells it from a sharing that a rule made.
  for (GList *l = priv->rules; l != nullptr; l = l->next)
    {
      auto *rule = static_cast<const kux::receiver::Rule *> (l->data);
      GVariantBuilder dict;
      g_variant_builder_init (&dict, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add (&dict, "{sv}", "rule", g_variant_new_string (rule->match));
      g_variant_builder_add (&dict, "{sv}", "session-id",
                             g_variant_new_string (priv->session_id != nullptr ? priv->session_id : ""));
      g_ptr_array_add (entries, g_variant_ref_sink (g_variant_builder_end (&dict)));
    }
}
