/* KuxSharingPolicy: what the administrators allow, as read from the policy
 * key: which devices may be shared (allow and deny lists of device and class
 * entries) and which accounts may use the control port.
 *
 * A policy is built once from the raw lists and never changes, so any thread
 * may read it while it holds a reference.  Entries that do not parse are kept
 * aside as "ignored" and take no part in a decision; an allow list made only
 * of such entries still allows nothing, so a typing error never widens what
 * is allowed.
 */
#pragma once

#include <glib-object.h>

#include "enumeration/kux-device-info.h"

G_BEGIN_DECLS

#define KUX_TYPE_SHARING_POLICY (kux_sharing_policy_get_type ())
G_DECLARE_FINAL_TYPE (KuxSharingPolicy, kux_sharing_policy, KUX, SHARING_POLICY, GObject)

/* The registry value names. */
#define KUX_POLICY_ALLOW_DEVICES "AllowDevices"
#define KUX_POLICY_DENY_DEVICES "DenyDevices"
#define KUX_POLICY_CONTROL_USERS "ControlUsers"

/* Each list is NULL-terminated; NULL when the value is absent. */
KuxSharingPolicy *kux_sharing_policy_new (const gchar *const *allow_devices, const gchar *const *deny_devices,
                                          const gchar *const *control_users);
/* No value set at all: today's behaviour, nothing checked. */
KuxSharingPolicy *kux_sharing_policy_new_empty (void);

/* Whether @device may be shared.  When it may not and @reason is given, it
 * receives a new text naming what decided: the deny entry that matched (or
 * one that cannot be read: such an entry denies every device), or that no
 * allow entry did.  Under a class deny entry, a device whose configuration
 * descriptors could not be read whole is denied too. */
gboolean kux_sharing_policy_allows_device (KuxSharingPolicy *policy, const KuxDeviceInfo *device, gchar **reason);

/* Whether the device lists say anything at all (otherwise every device may
 * be shared).  Empty texts in a list are no entries. */
gboolean kux_sharing_policy_restricts_devices (KuxSharingPolicy *policy);
/* Whether some entry names a class: the enumeration must then read every
 * device's interfaces. */
gboolean kux_sharing_policy_has_class_entries (KuxSharingPolicy *policy);
/* Whether "ControlUsers" is set (even with nothing usable in it: then nobody
 * may connect). */
gboolean kux_sharing_policy_checks_control_users (KuxSharingPolicy *policy);

/* The entries that parsed, as written; NULL-terminated, lent. */
const gchar *const *kux_sharing_policy_get_allow_devices (KuxSharingPolicy *policy);
const gchar *const *kux_sharing_policy_get_deny_devices (KuxSharingPolicy *policy);
const gchar *const *kux_sharing_policy_get_control_users (KuxSharingPolicy *policy);
/* The entries of every list that did not parse, as written. */
const gchar *const *kux_sharing_policy_get_ignored (KuxSharingPolicy *policy);
/* Those of one list (@value_name: one of the three value names). */
const gchar *const *kux_sharing_policy_get_unreadable (KuxSharingPolicy *policy, const gchar *value_name);
/* Whether some "DenyDevices" entry cannot be read: then no device may be
 * shared. */
gboolean kux_sharing_policy_denies_every_device (KuxSharingPolicy *policy);

/* Same raw lists. */
gboolean kux_sharing_policy_equal (KuxSharingPolicy *a, KuxSharingPolicy *b);

/* The policy in force, as the application last set it (NULL: none, nothing
 * is checked); any thread.  The setup of a shared device checks the device
 * it holds against it. */
void kux_sharing_policy_set_in_force (KuxSharingPolicy *policy);
KuxSharingPolicy *kux_sharing_policy_dup_in_force (void);

/* "Sharing VVVV:PPPP 'description' on port N of HUB is not allowed by
 * policy: REASON", the line each refusal logs; new text. */
gchar *kux_sharing_policy_describe_refusal (const KuxDeviceInfo *device, const gchar *reason);

/* "a{sv}": "AllowDevices", "DenyDevices", "ControlUsers" and "ignored", each
 * "as".  A floating reference. */
GVariant *kux_sharing_policy_to_variant (KuxSharingPolicy *policy);

G_END_DECLS
