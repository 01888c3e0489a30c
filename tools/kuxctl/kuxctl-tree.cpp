/*
 * Reads the service's tree reply into a flat vector of records, then prints those records or
 * searches them. parse_tree must come first: it copies the values out of the reply and works out
 * missing locations, which the line formatting and the DEVICE lookup rely on. Nesting is not
 * stored in a record; tree_depths rebuilds it from the order of the vector, so callers must keep
 * the records as the reply listed them. A DEVICE argument is first classified by its spelling
 * alone and then matched against the records. The lookup functions return pointers into the
 * caller's vector, which hold only while that vector is unchanged.
 */
#include "tools/kuxctl/kuxctl-tree.h"

#include "tools/kuxctl/kuxctl-json.h"

#include <cstdlib>
#include <cstring>

namespace kux::ctl {

std::optional<std::string>
lookup_string (GVariant *dict, const char *key)
{
  const char *text = nullptr;
  // "&s" borrows the text from @dict without copying it, so the std::string is built before
  // returning and outlives the variant.
  if (g_variant_lookup (dict, key, "&s", &text))
    return std::string (text);
  return std::nullopt;
}

int
lookup_int (GVariant *dict, const char *key, int fallback)
{
  gint32 value = 0;
  // The type has to match exactly: a value sent as "u" instead of "i" counts as missing and gives
  // @fallback.
  return g_variant_lookup (dict, key, "i", &value) ? value : fallback;
}

bool
lookup_bool (GVariant *dict, const char *key)
{
  gboolean value = FALSE;
  return g_variant_lookup (dict, key, "b", &value) && value;
}

std::string
hex4 (int value)
{
  char buffer[8];
  // The mask limits the output to four digits, so it fits the buffer; a negative value prints its
  // low 16 bits, -1 as "ffff".
  g_snprintf (buffer, sizeof buffer, "%04x", value & 0xffff);
  return buffer;
}

namespace {

/* 1 to 4 hex digits. */
std::optional<int>
parse_hex16 (const std::string &text)
{
  // At most four digits keeps the result within 0xffff. The digit check below also turns away the
  // signs, spaces and "0x" prefix that strtol would accept.
  if (text.empty () || text.size () > 4)
    return std::nullopt;
  for (char c : text)
    if (!g_ascii_isxdigit (c))
      return std::nullopt;
  return static_cast<int> (strtol (text.c_str (), nullptr, 16));
}

// A decimal number from 0 to 255, without sign or spaces. Unlike parse_port_number it lets 0 and
// leading zeros through; the range check in resolve_device deals with port 0.
std::optional<int>
parse_port (const std::string &text)
{
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned (text.c_str (), 10, 0, 255, &value, nullptr))
    return std::nullopt;
  return static_cast<int> (value);
}

// True for an empty port as well, since "connected" is not looked at. Code that dereferences param
// without a check (candidate_line, find_port, resolve_device) depends on this test having passed.
bool
is_device (const TreeRecord &record)
{
  return !record.hub && record.param.has_value ();
}

/* "1-1 (0781:5567 Cruzer Blade)", or with the long name when the tree
 * gives no location. */
std::string
candidate_line (const TreeRecord &record)
{
  std::string where = !record.location.empty () ? record.location
                                                : *record.param + ":" + std::to_string (record.usbport);
  return where + " (" + hex4 (record.vendor_id) + ":" + hex4 (record.product_id) + " "
         + record.name.value_or ("unnamed") + ")";
}

/* A decimal number from 1 to 255. */
std::optional<int>
parse_port_number (const std::string &text)
{
  // A leading zero is refused, so "1-03" is no second spelling of "1-3" and port 0 cannot be
  // named. Three digits at most keep atoi far from overflow.
  if (text.empty () || text.size () > 3 || text[0] == '0')
    return std::nullopt;
  for (char c : text)
    if (!g_ascii_isdigit (c))
      return std::nullopt;
  const int value = atoi (text.c_str ());
  return value <= 255 ? std::optional<int> (value) : std::nullopt;
}

/* "1-3.2": a root hub number, "-", then port numbers joined by ".". */
bool
is_location (const std::string &text)
{
  const size_t dash = text.find ('-');
  if (dash == std::string::npos || dash == 0)
    return false;
  for (size_t i = 0; i < dash; i++)
    if (!g_ascii_isdigit (text[i]))
      return false;
  // The root hub number may have up to nine digits and no leading zero.
  if (text[0] == '0' || dash > 9)
    return false;
  size_t start = dash + 1;
  // Takes one port per round. For "1-3.2" the first round checks "3" and moves past the dot, the
  // second checks "2", finds no further dot and accepts. "1-" and "1-3." leave an empty last
  // piece, which parse_port_number rejects.
  for (;;)
    {
      const size_t dot = text.find ('.', start);
      if (!parse_port_number (text.substr (start, dot == std::string::npos ? std::string::npos : dot - start)))
        return false;
      if (dot == std::string::npos)
        return true;
      start = dot + 1;
    }
}

std::string
ports_text (int count)
{
  return std::to_string (count) + (count == 1 ? " port" : " ports");
}

std::string
join_candidates (const std::vector<const TreeRecord *> &candidates)
{
  std::string text;
  for (const TreeRecord *record : candidates)
    text += (text.empty () ? "" : ", ") + candidate_line (*record);
  // Gives the error messages something to show after their colon when the tree holds no devices.
  return text.empty () ? "none" : text;
}

}  // namespace

std::vector<TreeRecord>
parse_tree (GVariant *reply)
{
  g_return_val_if_fail (reply != nullptr, std::vector<TreeRecord> ());
  g_return_val_if_fail (g_variant_is_of_type (reply, G_VARIANT_TYPE ("aa{sv}")), std::vector<TreeRecord> ());

  std::vector<TreeRecord> records;
  GVariantIter iter;
  g_variant_iter_init (&iter, reply);
  GVariant *dict;
  // The iterator hands over a new reference to each dictionary, released at the end of the round;
  // the record holds copies of the strings by then.
  while ((dict = g_variant_iter_next_value (&iter)) != nullptr)
    {
      TreeRecord record;
      record.usbhub = lookup_string (dict, "usbhub").value_or ("");
      record.param = lookup_string (dict, "param");
      record.name = lookup_string (dict, "name");
      record.usbport = lookup_int (dict, "usbport");
      record.connected = lookup_bool (dict, "dev-conn");
      record.hub = lookup_bool (dict, "dev-hub");
      record.child_count = lookup_int (dict, "dev-count");
      record.device_class = lookup_int (dict, "uns-dev-class");
      record.device_subclass = lookup_int (dict, "uns-dev-subclass");
      record.device_protocol = lookup_int (dict, "uns-dev-protocol");
      record.vendor_id = lookup_int (dict, "uns-dev-id-vendor");
      record.product_id = lookup_int (dict, "uns-dev-id-product");
      record.unique_id = lookup_string (dict, "uns-dev-unic-id").value_or ("");
      record.shared = lookup_bool (dict, "dev-shared");
      // Status and id are read just for a shared record; others keep the defaults -1 and 0. A
      // shared record without a "status" also gets -1, which state_name prints as "state -1".
      if (record.shared)
        {
          record.status = lookup_int (dict, "status", -1);
          record.id = lookup_int (dict, "id");
        }
      // A missing "policy" compares unequal to the text, so the record counts as not denied.
      record.denied = lookup_string (dict, "policy") == "denied";
      record.policy_reason = lookup_string (dict, "policy-reason");
      // The presence of the text matters here, not what it says.
      record.ended = lookup_string (dict, "ended").has_value ();
      record.location = lookup_string (dict, "location").value_or ("");
      records.push_back (std::move (record));
      g_variant_unref (dict);
    }

  /* A service that does not say: root hubs by their number, and devices
   * from their hub's location (hubs on ports carry no port number). */
  for (TreeRecord &record : records)
    {
      // A location sent by the service is kept. The others are filled in place, so a hub has to
      // come before its devices in the reply for them to build on a location derived in this same
      // loop.
      if (!record.location.empty ())
        continue;
      // "RootHub#1" becomes "1", and a device on its port 3 becomes "1-3". Below a hub whose
      // location is already "1-3", port 2 becomes "1-3.2": the separator is "-" just for the first
      // step down from the root. A hub on a port without a sent location stays blank, and so do
      // devices below it that sent none.
      if (record.hub && record.name && g_str_has_prefix (record.name->c_str (), "RootHub#"))
        record.location = record.name->substr (strlen ("RootHub#"));
      else if (!record.hub && record.param)
        if (const TreeRecord *hub = find_hub (records, *record.param); hub != nullptr && !hub->location.empty ())
          record.location = hub->location + (hub->location.find ('-') == std::string::npos ? "-" : ".")
                            + std::to_string (record.usbport);
    }
  return records;
}

// Ignores ASCII case, while find_port compares exactly; pass the usbhub of the record found here
// on to find_port, as resolve_device does. With duplicate keys the first record wins.
const TreeRecord *
find_hub (const std::vector<TreeRecord> &records, const std::string &hub)
{
  for (const TreeRecord &record : records)
    if (record.hub && g_ascii_strcasecmp (record.usbhub.c_str (), hub.c_str ()) == 0)
      return &record;
  return nullptr;
}

std::string
port_location (const std::vector<TreeRecord> &records, const std::string &hub, int port)
{
  // find_port compares @hub exactly, so a key typed in another case finds no record here and gets
  // its location built from the hub below. The port is not checked against the number of ports the
  // hub has.
  if (const TreeRecord *record = find_port (records, hub, port); record != nullptr && !record->location.empty ())
    return record->location;
  const TreeRecord *hub_record = find_hub (records, hub);
  if (hub_record == nullptr || hub_record->location.empty ())
    return "";
  return hub_record->location + (hub_record->location.find ('-') == std::string::npos ? "-" : ".")
         + std::to_string (port);
}

std::optional<VendorFilter>
parse_vendor_filter (const std::string &text)
{
  const size_t colon = text.find (':');
  VendorFilter filter;
  // Without a colon, substr takes the whole text: "781" filters on vendor 0x0781 and leaves the
  // product unset. With a colon the product is required, so "0781:" is refused.
  auto vendor = parse_hex16 (text.substr (0, colon));
  if (!vendor)
    return std::nullopt;
  filter.vendor = *vendor;
  if (colon != std::string::npos)
    {
      auto product = parse_hex16 (text.substr (colon + 1));
      if (!product)
        return std::nullopt;
      filter.product = *product;
    }
  return filter;
}

std::vector<int>
tree_depths (const std::vector<TreeRecord> &records)
{
  struct Open {
    const TreeRecord *hub;
    int depth;
    int ports_left;
  };
  // The chain of hubs the current record may sit under, outermost first. Take a root with three
  // ports: a device on it gets depth 1 and leaves two ports; a one-port hub gets depth 1 and
  // leaves one; that hub's device gets depth 2 and uses its port up. The next hub then closes the
  // full one and lands at depth 1 under the root.
  std::vector<Open> open;
  std::vector<int> depths;
  for (const TreeRecord &record : records)
    {
      int depth = 0;
      if (!record.hub)
        {
          /* Close the hubs whose subtree has ended. */
          while (!open.empty () && record.param != open.back ().hub->usbhub)
            open.pop_back ();
          // When no open hub has the device's key, the loop above has emptied the chain, and the
          // device is placed at depth 0.
          if (!open.empty ())
            {
              depth = open.back ().depth + 1;
              open.back ().ports_left--;
            }
        }
      else if (record.name.has_value () && g_str_has_prefix (record.name->c_str (), "RootHub#"))
        {
          // A root hub ends the previous controller's tree, even if ports there were still
          // unaccounted for.
          open.clear ();
        }
      else
        {
          // This record does not say which hub it hangs on, so the count of remaining ports
          // decides; full hubs are closed first.
          while (!open.empty () && open.back ().ports_left <= 0)
            open.pop_back ();
          if (!open.empty ())
            {
              depth = open.back ().depth + 1;
              open.back ().ports_left--;
            }
        }
      // Opened after its own depth is settled, so that a hub is not taken for its own parent.
      if (record.hub)
        open.push_back ({ &record, depth, record.child_count });
      depths.push_back (depth);
    }
  return depths;
}

std::string
state_name (const TreeRecord &record)
{
  if (!record.shared)
    return "not shared";
  // A number outside the known four is printed as it came, so an unfamiliar state still shows up.
  switch (record.status)
    {
    case 0:
      return "new";
    case 1:
      return "waiting";
    case 2:
      return "connected";
    case 3:
      return "closing";
    default:
      return "state " + std::to_string (record.status);
    }
}

std::string
state_words (const TreeRecord &record)
{
  if (!record.shared)
    return "";
  if (record.status == 3)
    return "closing";
  return "shared, " + state_name (record);
}

std::string
format_tree_line (const TreeRecord &record, int depth)
{
  char class_text[16];
  g_snprintf (class_text, sizeof class_text, "%02x/%02x/%02x", record.device_class & 0xff,
              record.device_subclass & 0xff, record.device_protocol & 0xff);
  // @depth must not be negative, as the cast would turn it into a huge length; tree_depths gives 0
  // or more.
  std::string line (static_cast<size_t> (depth) * 2, ' ');
  if (!record.location.empty ())
    line += record.location + "  ";
  else if (!record.hub)
    line += "Port " + std::to_string (record.usbport) + "  ";
  if (record.hub)
    {
      /* The report gives a hub no ids of its own (zeros, and the class
       * alone): show what it does give. */
      line += "Hub  " + record.name.value_or ("(no name)") + "  " + ports_text (record.child_count);
      if (record.vendor_id != 0 || record.product_id != 0)
        line += "  " + hex4 (record.vendor_id) + ":" + hex4 (record.product_id) + "  class " + class_text;
      if (!record.unique_id.empty ())
        line += "  " + record.unique_id;
      line += "  hub " + record.usbhub;
    }
  else
    {
      line += record.name.value_or ("(no name)");
      line += "  " + hex4 (record.vendor_id) + ":" + hex4 (record.product_id);
      line += "  class " + std::string (class_text);
      line += "  " + (record.unique_id.empty () ? std::string ("-") : record.unique_id);
    }
  // Added for hubs and devices alike; an unshared record gives empty text and so no id either.
  std::string state = state_words (record);
  if (!state.empty ())
    line += "  " + state + " (id " + std::to_string (record.id) + ")";
  if (record.denied)
    line += "  denied by policy";
  return line;
}

std::string
format_policy (GVariant *reply)
{
  static const char *const kLists[][2] = {
    { "AllowDevices", "AllowDevices" },
    { "DenyDevices", "DenyDevices" },
    { "ControlUsers", "ControlUsers" },
    { "ignored", "Ignored" },
  };
  std::string text;
  for (const auto &list : kLists)
    {
      // g_variant_get_strv allocates just the array; the strings belong to @value, which therefore
      // has to live until the line is built.
      g_autofree const gchar **entries = nullptr;
      g_autoptr (GVariant) value = g_variant_lookup_value (reply, list[0], G_VARIANT_TYPE_STRING_ARRAY);
      if (value != nullptr)
        entries = g_variant_get_strv (value, nullptr);
      std::string line = std::string (list[1]) + ":";
      // A list that is missing, has another type or is empty prints the same "(none)", so the
      // output has four lines whatever the reply holds.
      if (entries == nullptr || entries[0] == nullptr)
        line += " (none)";
      for (const gchar **e = entries; e != nullptr && *e != nullptr; e++)
        line += std::string (e == entries ? " " : ", ") + *e;
      text += line + "\n";
    }
  return text;
}

std::string
tree_to_json (GVariant *reply)
{
  g_return_val_if_fail (reply != nullptr, "[]");
  // Works on the raw reply, so the locations parse_tree derives do not appear in the JSON.
  return variant_to_json (reply);
}

const TreeRecord *
find_port (const std::vector<TreeRecord> &records, const std::string &hub, int port)
{
  // The match may be an empty port; callers that need a device there check "connected" themselves.
  // Hub records are passed over.
  for (const TreeRecord &record : records)
    if (is_device (record) && record.usbport == port && *record.param == hub)
      return &record;
  return nullptr;
}

std::optional<DeviceForm>
device_form (const std::string &argument, GError **error)
{
  // A location holds no colon, so it cannot be confused with the two forms below.
  if (is_location (argument))
    return DeviceForm::kLocation;
  const size_t colon = argument.rfind (':');
  if (colon != std::string::npos && colon > 0 && colon + 1 < argument.size ())
    {
      const std::string left = argument.substr (0, colon), right = argument.substr (colon + 1);
      // Tried before HUB:PORT: "1234:12" is hex on both sides and is read as vendor and product,
      // even if a hub has the key "1234".
      if (parse_hex16 (left) && parse_hex16 (right))
        return DeviceForm::kVendorProduct;
      if (parse_port (right))
        return DeviceForm::kHubPort;
    }
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
               "'%s' is not a device name: use a location such as 1-3.2, VID:PID or HUB:PORT", argument.c_str ());
  return std::nullopt;
}

std::optional<ShareTarget>
resolve_device (const std::vector<TreeRecord> &records, const std::string &argument, bool empty_ok, GError **error)
{
  auto form = device_form (argument, error);
  if (!form)
    return std::nullopt;

  std::vector<const TreeRecord *> devices, matches;
  for (const TreeRecord &record : records)
    if (is_device (record))
      devices.push_back (&record);

  if (*form == DeviceForm::kVendorProduct)
    {
      const size_t colon = argument.rfind (':');
      // device_form has already parsed both halves at the same last colon, so the optionals hold
      // values here.
      const int vendor = *parse_hex16 (argument.substr (0, colon));
      const int product = *parse_hex16 (argument.substr (colon + 1));
      for (const TreeRecord *record : devices)
        if (record->connected && record->vendor_id == vendor && record->product_id == product)
          matches.push_back (record);
      // A vendor and product pair must fit exactly one connected device. With two identical sticks
      // plugged in, the error lists both with their locations instead of picking one.
      if (matches.size () == 1)
        return ShareTarget{ *matches[0]->param, matches[0]->usbport, argument };
      if (matches.empty ())
        g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no device %s in the USB tree; the devices are: %s",
                     argument.c_str (), join_candidates (devices).c_str ());
      else
        g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s matches %zu devices, name one by its location: %s",
                     argument.c_str (), matches.size (), join_candidates (matches).c_str ());
      return std::nullopt;
    }

  /* A hub and a port: by the hub's driver key, or by the hub's location. */
  const TreeRecord *hub = nullptr;
  int port = 0;
  std::string hub_name;
  if (*form == DeviceForm::kHubPort)
    {
      const size_t colon = argument.rfind (':');
      hub_name = argument.substr (0, colon);
      port = *parse_port (argument.substr (colon + 1));
      hub = find_hub (records, hub_name);
      /* A device's record names its hub even when the hub's own record is
       * missing. */
      if (hub == nullptr)
        for (const TreeRecord *record : devices)
          if (record->usbport == port && g_ascii_strcasecmp (record->param->c_str (), hub_name.c_str ()) == 0)
            return ShareTarget{ *record->param, record->usbport, argument };
    }
  else
    {
      // Splits off the last port: "1-3.2" gives hub "1-3" and port 2, "1-3" gives hub "1" and port
      // 3.
      const size_t split = argument.find_last_of ("-.");
      hub_name = argument.substr (0, split);
      port = *parse_port_number (argument.substr (split + 1));
      for (const TreeRecord &record : records)
        if (record.hub && record.location == hub_name)
          hub = &record;
      // A device can carry its full location although its hub's record has none or is missing; its
      // own record then supplies the hub key and port.
      if (hub == nullptr)
        for (const TreeRecord *record : devices)
          if (record->location == argument)
            return ShareTarget{ *record->param, record->usbport, argument };
    }
  if (hub == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no hub %s in the USB tree; the devices are: %s",
                   hub_name.c_str (), join_candidates (devices).c_str ());
      return std::nullopt;
    }
  // Comes before the range check, so a connected device is accepted even if its port number
  // exceeds the hub's count. The hub's own spelling of its key is passed because find_port is
  // case-sensitive.
  if (const TreeRecord *record = find_port (records, hub->usbhub, port); record != nullptr && record->connected)
    return ShareTarget{ hub->usbhub, port, argument };
  if (port < 1 || port > hub->child_count)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "port %d does not exist: the hub has %s", port,
                   ports_text (hub->child_count).c_str ());
      return std::nullopt;
    }
  // The port exists but has no connected device record; the target is built from the hub alone.
  if (empty_ok)
    return ShareTarget{ hub->usbhub, port, argument };
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "port %d is empty (share --keep waits for a device there)",
               port);
  return std::nullopt;
}

}  // namespace kux::ctl
