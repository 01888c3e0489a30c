/* The policy key, HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Telvor\UsbService,
 * where Group Policy writes the sharing policy: reading it, and a watch that
 * reports each change of it.
 *
 * The read blocks on the registry and may run on any thread.  The watch
 * waits for registry change notifications on a thread of its own and calls
 * back on the main context that started it.
 */
#pragma once

#include <glib.h>

#include "policy/kux-sharing-policy.h"

G_BEGIN_DECLS

#define KUX_POLICY_KEY_PATH "SOFTWARE\\Policies\\Telvor\\UsbService"

/* Never NULL: a missing key or value is an absent list.  Empty texts in a
 * list are skipped.  A value that is not a list of texts (another registry
 * type, more than 1 MiB), a text that is not UTF-16 and a value that ends in
 * half a unit each count as one entry that does not parse: logged, never
 * widening what is allowed, and in "DenyDevices" denying every device.  A
 * key or value that exists but cannot be read gives NULL and @error. */
KuxSharingPolicy *kux_policy_key_read (GError **error);

typedef struct _KuxPolicyKeyWatch KuxPolicyKeyWatch;

/* @changed runs on the thread-default main context of the caller after each
 * change under the policies key (several changes may come as one call).
 * The first change notification is asked for before this returns, so a
 * policy read after it cannot miss a change: make the watch first, then
 * read.  NULL with @error when the notification cannot be set up. */
typedef void (*KuxPolicyKeyChanged) (gpointer user_data);

KuxPolicyKeyWatch *kux_policy_key_watch_new (KuxPolicyKeyChanged changed, gpointer user_data, GError **error);
/* Stops the thread and waits for it; @changed is not called after this. */
void kux_policy_key_watch_free (KuxPolicyKeyWatch *watch);

G_END_DECLS
