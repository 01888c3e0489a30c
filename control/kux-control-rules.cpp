/* KuxControlConnection's rules: the "add-rule" and "delete-rule" commands,
 * and which devices the rules of its receivers take.  A device that no
 * sharing or claim of any session holds goes to the oldest rule of the
 * whole service that matches it; each connection takes, at every snapshot,
 * the devices whose oldest rule is one of its own.  Main loop thread only. */
#include "control/kux-control-connection-private.h"

#include "enumeration/kux-device-info.h"
#include "receiver/kux-receiver.h"
#include "service/kux-application.h"
#include "service/zeq-gcommon.h"

namespace kux::control {

namespace {

constexpr gint32 kStatusOk = 0;
constexpr gint32 kStatusFailed = 1;
constexpr guint8 kHubClass = 0x09;

/* The receiver whose rule is the oldest of the service to match @device,
 * its connection and the rule's match; NULL when no rule matches. */
KuxReceiver *
oldest_rule_for (KuxControlConnection *self, KuxDeviceInfo *device, KuxControlConnection **owner, const char **match)
{
  GApplication *application = g_application_get_default ();
  GList *only_self = nullptr;
  GList *connections = nullptr;
  if (KUX_IS_APPLICATION (application))
    connections = kux_application_get_control_connections (KUX_APPLICATION (application));
  else
    connections = only_self = g_list_prepend (nullptr, self);

  KuxReceiver *oldest = nullptr;
  guint64 oldest_order = G_MAXUINT64;
  for (GList *c = connections; c != nullptr; c = c->next)
    for (GList *r = kux_control_connection_get_receivers (KUX_CONTROL_CONNECTION (c->data)); r != nullptr; r = r->next)
      {
        const char *rule = nullptr;
        const guint64 order = kux_receiver_find_rule (KUX_RECEIVER (r->data), device, &rule);
        if (order != 0 && order < oldest_order)
          {
            oldest_order = order;
            oldest = KUX_RECEIVER (r->data);
            *owner = KUX_CONTROL_CONNECTION (c->data);
            *match = rule;
          }
      }
  g_list_free (only_self);
  return oldest;
}

gboolean
held (KuxControlConnection *self, const char *usb_hub, guint8 port)
{
  if (KUX_IS_APPLICATION (g_application_get_default ()))
    return port_is_held (usb_hub, port);
  for (GList *r = kux_control_connection_get_receivers (self); r != nullptr; r = r->next)
    if (kux_receiver_get_shared_device (KUX_RECEIVER (r->data), usb_hub, port) != nullptr
        || kux_receiver_has_claim (KUX_RECEIVER (r->data), usb_hub, port))
      return TRUE;
  return FALSE;
}

void
take_devices (KuxControlConnection *self, GList *devices)
{
  for (GList *l = devices; l != nullptr; l = l->next)
    {
      auto *device = static_cast<KuxDeviceInfo *> (l->data);
      if (device == nullptr)
        continue;
      take_devices (self, device->children);
      /* Hubs are left alone: sharing one would take every device behind it. */
      if (!device->connected || device->port == 0 || device->param == nullptr || device->device_class == kHubClass
          || held (self, device->param, device->port))
        continue;
      KuxControlConnection *owner = nullptr;
      const char *match = nullptr;
      KuxReceiver *receiver = oldest_rule_for (self, device, &owner, &match);
      if (receiver != nullptr && owner == self)
        kux_receiver_add_rule_claim (receiver, match, device->param, device->port);
    }
}

/* The current snapshot, as the claims see it, taken by the rules. */
void
apply_rules_now (KuxControlConnection *self)
{
  GApplication *application = g_application_get_default ();
  if (!KUX_IS_APPLICATION (application))
    return;
  GList *devices = kux_application_get_devices (KUX_APPLICATION (application));
  GList *claimable = claimable_devices (self, devices);
  apply_rules (self, claimable);
  if (claimable != devices)
    kux_device_list_free (claimable);
  kux_device_list_free (devices);
}

}  // namespace

void
apply_rules (KuxControlConnection *self, GList *devices)
{
  take_devices (self, devices);
}

gboolean
rules_match (KuxControlConnection *self, KuxDeviceInfo *device)
{
  for (GList *r = kux_control_connection_get_receivers (self); r != nullptr; r = r->next)
    if (kux_receiver_find_rule (KUX_RECEIVER (r->data), device, nullptr) != 0)
      return TRUE;
  return FALSE;
}

/* The receiver of the command's session and its valid match; NULL with
 * @reply set otherwise. */
static KuxReceiver *
rule_command (KuxControlConnection *self, GVariant *value, const char **match, GVariant **reply)
{
  const char *session_id = lookup_string (value, "session-id");
  *match = lookup_string (value, "match");
  KUX_LOG_INFO ("Session id '%s', match '%s'", session_id, *match);

  KuxReceiver *receiver = find_receiver_by_session_id (self, session_id);
  if (receiver == nullptr)
    {
      KUX_LOG_WARNING ("There is no receiver for session id: %s", session_id);
      *reply = status_reply (kStatusFailed, "Failed to find receiver for session id");
      return nullptr;
    }
  if (!kux_receiver_match_is_valid (*match))
    {
      KUX_LOG_WARNING ("Not a rule match: %s", *match);
      *reply = status_reply (kStatusFailed, "Invalid match");
      return nullptr;
    }
  return receiver;
}

void
add_rule (KuxControlConnection *self, GVariant *value)
{
  const char *match = nullptr;
  GVariant *reply = nullptr;
  KuxReceiver *receiver = rule_command (self, value, &match, &reply);
  if (receiver != nullptr)
    {
      /* The same rule again changes nothing. */
      if (kux_receiver_add_rule (receiver, match))
        apply_rules_now (self);
      reply = status_reply (kStatusOk, "OK");
    }
  write_reply_to_control_connection (self, reply);
}

void
delete_rule (KuxControlConnection *self, GVariant *value)
{
  const char *match = nullptr;
  GVariant *reply = nullptr;
  KuxReceiver *receiver = rule_command (self, value, &match, &reply);
  if (receiver != nullptr)
    {
      /* No such rule: nothing to end, as for a second "delete-rule". */
      kux_receiver_remove_rule (receiver, match);
      end_resuming_if_empty (receiver);
      reply = status_reply (kStatusOk, "OK");
    }
  write_reply_to_control_connection (self, reply);
}

}  // namespace kux::control
