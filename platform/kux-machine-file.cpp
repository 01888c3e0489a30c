/* Machine files: a JSON description of a simulated machine (the keys are
 * documented in docs/machine-files.md), read with json-glib into a
 * MachineSpec.  Every error names the file, line and column: json-glib
 * reports syntax errors so, and for a value that parses but makes no sense
 * the position of its member's key is looked up in the text. */
#include "platform/kux-sim-machine.h"

#include <json-glib/json-glib.h>

#include <cstring>
#include <unordered_map>

extern "C" {
#include "platform/kux-platform-resources.h"
}

namespace kux::sim {

namespace {

/* Where Group Policy writes the service's sharing policy. */
constexpr const char *kPolicyKey = "SOFTWARE\\Policies\\Telvor\\UsbService";

// Where json-glib's scanner stood when it reported a node, as taken by the two signal handlers
// during the parse. This is raw material: where() turns it into the line and column that an error
// shows.
struct Position {
  // Empty for an array element. where() takes that as the sign that there is no key to look for in
  // the text.
  std::string member; /* for object members: the key */
  guint line = 0;
  guint column = 0;
};

struct FileError {
  JsonNode *node;
  std::string message;
};

// Reads one text in two passes. json-glib first builds the node tree while the signal handlers
// note each node's position; then the reading methods walk the tree from the root down, each
// checking its node and returning a finished value or throwing through fail(). A method that
// returns has therefore checked everything below its node too.
class Reader {
 public:
  Reader (std::string name, std::string text) : name_ (std::move (name)), text_ (std::move (text)) {}

  // Fills the layout and returns true, or sets the error, returns false and leaves the layout as
  // it was.
  bool parse (MachineSpec *layout, GError **error);

 private:
  // json-glib's C code calls both handlers from inside the parse, and a C++ exception must not
  // pass through C frames, hence noexcept. The Reader itself comes back as the user data.
  static void on_object_member (JsonParser *parser, JsonObject *object, gchar *member, gpointer user_data) noexcept;
  static void on_array_element (JsonParser *parser, JsonArray *array, gint index, gpointer user_data) noexcept;

  // Marked noreturn so that callers can go on as if the check had passed, and so that word() and
  // version() may end in a call to it without returning a value.
  [[noreturn]] void fail (JsonNode *node, const std::string &message) { throw FileError{ node, message }; }
  void where (JsonNode *node, guint *line, guint *column) const;

  JsonObject *object (JsonNode *node, const char *what, std::initializer_list<const char *> keys);
  std::string text (JsonNode *node, const char *what);
  bool boolean (JsonNode *node, const char *what);
  guint64 number (JsonNode *node, const char *what, guint64 max);
  std::array<uint8_t, 3> triple (JsonNode *node, const char *what);
  /* The text @node, which must be one of @words. */
  std::string word (JsonNode *node, const char *what, std::initializer_list<const char *> words);
  DWORD request_code (JsonNode *node);
  DWORD error_code (JsonNode *node);
  Fault fault (JsonNode *node);
  std::vector<Fault> faults (JsonNode *node);
  /* Each element of the list @node read by @element; @message when @node
   * is no list. */
  template <typename Element>
  auto list (JsonNode *node, const std::string &message, Element element) -> std::vector<decltype (element (node))>
  {
    if (!JSON_NODE_HOLDS_ARRAY (node))
      fail (node, message);
    std::vector<decltype (element (node))> elements;
    JsonArray *a = json_node_get_array (node);
    for (guint i = 0; i < json_array_get_length (a); i++)
      elements.push_back (element (json_array_get_element (a, i)));
    return elements;
  }
  Hub hub (JsonNode *node, bool root);
  Device device (JsonNode *node);
  std::vector<uint8_t> hex (JsonNode *node, const char *what);
  Interface config_interface (JsonNode *node);
  std::vector<uint8_t> configuration (JsonNode *node, size_t index);
  RegistryValue registry_value (JsonNode *node, const char *name);
  HostController controller (JsonNode *node);
  FilterDriver filter (JsonNode *node);
  WindowsVersion version (JsonNode *node);
  std::vector<std::string> texts (JsonNode *node, const char *what);
  Account account (JsonNode *node);
  AccountGroup group (JsonNode *node);

  // Stands in front of the position in every error message: a path, or a fixed name for text that
  // did not come from a file.
  std::string name_;
  // Our own copy of the whole text, kept after the parse because where() searches it to place an
  // error.
  std::string text_;
  // Keyed by node address. The nodes belong to the parser that parse() creates, so an entry means
  // something only while that parser lives.
  std::unordered_map<JsonNode *, Position> positions_;
};

void
Reader::on_object_member (JsonParser *parser, JsonObject *object, gchar *member, gpointer user_data) noexcept
{
  // The signal hands over the key but not the value, so the node is looked up again in the object.
  // It is the same pointer that the reading methods later pass to fail().
  auto *self = static_cast<Reader *> (user_data);
  JsonNode *node = json_object_get_member (object, member);
  if (node != nullptr)
    self->positions_[node] = { member, json_parser_get_current_line (parser), json_parser_get_current_pos (parser) };
}

void
Reader::on_array_element (JsonParser *parser, JsonArray *array, gint index, gpointer user_data) noexcept
{
  // The same as for members, but with an empty key: where() then points at the element itself
  // instead of at a name.
  auto *self = static_cast<Reader *> (user_data);
  JsonNode *node = json_array_get_element (array, static_cast<guint> (index));
  if (node != nullptr)
    self->positions_[node] = { "", json_parser_get_current_line (parser), json_parser_get_current_pos (parser) };
}

/* json-glib tells where the scanner stood after a member's value; step back
 * to the member's key (or to the end of an array element). */
void
Reader::where (JsonNode *node, guint *line, guint *column) const
{
  *line = 1;
  *column = 1;
  // The root node is neither a member nor an element, so it has no entry, and an error about it
  // keeps the 1:1 set above.
  auto it = positions_.find (node);
  if (it == positions_.end ())
    return;
  // Turns the noted line and column into a byte offset: walk past one newline for each line before
  // the noted one, then add the column. The result is clamped to the text's length so that the
  // searches below start inside the text.
  size_t offset = 0;
  for (guint l = 1; l < it->second.line && offset < text_.size (); offset++)
    if (text_[offset] == '\n')
      l++;
  // The column is lowered by one because offsets count from 0; the test for 0 keeps the unsigned
  // subtraction from wrapping.
  offset = std::min (text_.size (), offset + (it->second.column > 0 ? it->second.column - 1 : 0));
  // Searches backwards for the quoted key, starting from the place after the value. npos means
  // that there is no key or that it does not stand literally in the text, for example because it
  // is written with an escape.
  size_t at = std::string::npos;
  if (!it->second.member.empty ())
    at = text_.rfind ("\"" + it->second.member + "\"", offset);
  if (at == std::string::npos)
    {
      // No key to point at, so step back over the blanks, commas and closing brackets that follow
      // the value, then once more onto its last character. In the text [7, 8] with offset 3, the
      // comma at 2 is skipped, the 7 at 1 stops the loop, and the error points at column 2, the 7.
      at = offset;
      while (
          at > 0
          && (g_ascii_isspace (text_[at - 1]) || text_[at - 1] == ',' || text_[at - 1] == ']' || text_[at - 1] == '}'))
        at--;
      if (at > 0)
        at--;
    }
  // Counts lines and columns again from the start, because the key may stand on an earlier line
  // than the scanner did. Both count from 1, and a column counts bytes, not characters.
  guint l = 1, c = 1;
  for (size_t i = 0; i < at; i++)
    {
      if (text_[i] == '\n')
        {
          l++;
          c = 1;
        }
      else
        c++;
    }
  *line = l;
  *column = c;
}

// Checks that the node is an object holding no keys but the given ones, so a misspelled optional
// key is an error instead of a silently kept default. Required keys are left to the caller. The
// returned object is lent: it belongs to the node.
JsonObject *
Reader::object (JsonNode *node, const char *what, std::initializer_list<const char *> keys)
{
  if (!JSON_NODE_HOLDS_OBJECT (node))
    fail (node, std::string (what) + " must be an object");
  JsonObject *o = json_node_get_object (node);
  JsonObjectIter iter;
  const char *member;
  JsonNode *value;
  json_object_iter_init (&iter, o);
  while (json_object_iter_next (&iter, &member, &value))
    {
      bool known = false;
      for (const char *k : keys)
        known = known || strcmp (k, member) == 0;
      // The error goes to the member's value node, whose noted position leads where() back to the
      // unknown key.
      if (!known)
        fail (value, std::string ("unknown key \"") + member + "\" in " + what);
    }
  return o;
}

// The text of a string node, copied. The kind of node must be tested before the value type: null,
// lists and objects are not value nodes, and they fail here with the same message as a number
// would. An empty text is accepted, so callers that need one with content test for it themselves.
std::string
Reader::text (JsonNode *node, const char *what)
{
  if (!JSON_NODE_HOLDS_VALUE (node) || json_node_get_value_type (node) != G_TYPE_STRING)
    fail (node, std::string ("\"") + what + "\" must be a text");
  return json_node_get_string (node);
}

// Takes JSON's true and false alone; 0, 1 or the text "true" are errors.
bool
Reader::boolean (JsonNode *node, const char *what)
{
  if (!JSON_NODE_HOLDS_VALUE (node) || json_node_get_value_type (node) != G_TYPE_BOOLEAN)
    fail (node, std::string ("\"") + what + "\" must be true or false");
  return json_node_get_boolean (node);
}

// An unsigned number from 0 to the given maximum, written as a JSON integer or as a "0x..." text,
// since JSON has no hexadecimal numbers. A fraction such as 1.0 and a decimal number in quotes are
// refused. Callers cast the result to narrower types, so the maximum they pass must fit the type
// they cast to.
guint64
Reader::number (JsonNode *node, const char *what, guint64 max)
{
  guint64 value = 0;
  bool ok = false;
  if (JSON_NODE_HOLDS_VALUE (node) && json_node_get_value_type (node) == G_TYPE_INT64)
    {
      // A negative number becomes a huge one in the cast below; the ok flag, not the comparison
      // with the maximum, is what refuses it when the maximum is G_MAXUINT64.
      gint64 v = json_node_get_int (node);
      ok = v >= 0;
      value = static_cast<guint64> (v);
    }
  else if (JSON_NODE_HOLDS_VALUE (node) && json_node_get_value_type (node) == G_TYPE_STRING)
    {
      // The digits are parsed without their prefix. "0x" alone fails, because no digits are left
      // to convert.
      const char *s = json_node_get_string (node);
      if (g_str_has_prefix (s, "0x") || g_str_has_prefix (s, "0X"))
        ok = g_ascii_string_to_unsigned (s + 2, 16, 0, G_MAXUINT64, &value, nullptr);
    }
  if (!ok || value > max)
    {
      // The printf form is needed for the 64-bit maximum. The message is copied into a std::string
      // and freed before fail(), as the throw would skip a later g_free().
      gchar *msg = g_strdup_printf ("\"%s\" must be a number from 0 to %" G_GUINT64_FORMAT " or a \"0x...\" text", what,
                                    max);
      std::string m = msg;
      g_free (msg);
      fail (node, m);
    }
  return value;
}

// Three numbers from 0 to 255 in the order class, subclass, protocol. A wrong count is reported
// for the list, a wrong number for its own element.
std::array<uint8_t, 3>
Reader::triple (JsonNode *node, const char *what)
{
  if (!JSON_NODE_HOLDS_ARRAY (node) || json_array_get_length (json_node_get_array (node)) != 3)
    fail (node, std::string ("\"") + what + "\" must be three numbers: class, subclass, protocol");
  JsonArray *a = json_node_get_array (node);
  std::array<uint8_t, 3> t{};
  for (guint i = 0; i < 3; i++)
    t[i] = static_cast<uint8_t> (number (json_array_get_element (a, i), what, 255));
  return t;
}

// Returns the text when it is one of the given words, compared with case. The list for the message
// is built along the way, so it is complete by the time no word has matched: "once" or "always"
// for two words, "echo", "stream" or "none" for three.
std::string
Reader::word (JsonNode *node, const char *what, std::initializer_list<const char *> words)
{
  std::string value = text (node, what);
  std::string allowed;
  size_t i = 0;
  for (const char *w : words)
    {
      if (value == w)
        return value;
      allowed += std::string (i == 0 ? "" : i + 1 == words.size () ? " or " : ", ") + "\"" + w + "\"";
      i++;
    }
  fail (node, std::string ("\"") + what + "\" must be " + allowed);
}

// A row of the tables that let a machine file give a constant by name instead of by number.
struct Named {
  const char *name;
  DWORD value;
};

// Two rows share a value: the root hub name request, made on a host controller handle, and the
// node information request, made on a hub handle, are both 0x220408. A fault keeps just the code,
// so these two names mean the same thing once read.
constexpr Named kRequestNames[] = {
  { "IOCTL_USB_GET_ROOT_HUB_NAME", kIoctlUsbGetRootHubName },
  { "IOCTL_GET_HCD_DRIVERKEY_NAME", kIoctlGetHcdDriverKeyName },
  { "IOCTL_USB_GET_NODE_INFORMATION", kIoctlUsbGetNodeInformation },
  { "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION", kIoctlUsbGetNodeConnectionInformation },
  { "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX", kIoctlUsbGetNodeConnectionInformationEx },
  { "IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION", kIoctlUsbGetDescriptorFromNodeConnection },
  { "IOCTL_USB_GET_NODE_CONNECTION_NAME", kIoctlUsbGetNodeConnectionName },
  { "IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME", kIoctlUsbGetNodeConnectionDriverKeyName },
  { "IOCTL_UHF_SHARE_PORT", kIoctlUhfSharePort },
  { "IOCTL_UHF_UNSHARE_PORT", kIoctlUhfUnsharePort },
  { "IOCTL_UHF_QUERY_READY", kIoctlUhfQueryReady },
  { "IOCTL_UHF_WRITE_DATA", kIoctlUhfWriteData },
  { "IOCTL_UHF_READ_DATA", kIoctlUhfReadData },
  { "IOCTL_UHF_QUERY_DEVICE_PRESENT", kIoctlUhfQueryDevicePresent },
  { "IOCTL_UHF_NOTIFY_READY", kIoctlUhfNotifyReady },
  { "IOCTL_UHF_GET_HARDWARE_ID", kIoctlUhfGetHardwareId },
  { "IOCTL_UHF_NOTIFY_STOPPED", kIoctlUhfNotifyStopped },
  { "IOCTL_UHF_RESTART_DEVICE", kIoctlUhfRestartDevice },
};

// The error names a fault may use. An error that is not listed here can still be given by its
// number.
constexpr Named kErrorNames[] = {
  { "ERROR_INVALID_FUNCTION", ERROR_INVALID_FUNCTION },
  { "ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND },
  { "ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED },
  { "ERROR_INVALID_HANDLE", ERROR_INVALID_HANDLE },
  { "ERROR_NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY },
  { "ERROR_NOT_READY", ERROR_NOT_READY },
  { "ERROR_BAD_COMMAND", ERROR_BAD_COMMAND },
  { "ERROR_CRC", ERROR_CRC },
  { "ERROR_GEN_FAILURE", ERROR_GEN_FAILURE },
  { "ERROR_NOT_SUPPORTED", ERROR_NOT_SUPPORTED },
  { "ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER },
  { "ERROR_SEM_TIMEOUT", ERROR_SEM_TIMEOUT },
  { "ERROR_INSUFFICIENT_BUFFER", ERROR_INSUFFICIENT_BUFFER },
  { "ERROR_BUSY", ERROR_BUSY },
  { "ERROR_MORE_DATA", ERROR_MORE_DATA },
  { "ERROR_OPERATION_ABORTED", ERROR_OPERATION_ABORTED },
  { "ERROR_DEVICE_NOT_CONNECTED", ERROR_DEVICE_NOT_CONNECTED },
  { "ERROR_TIMEOUT", ERROR_TIMEOUT },
  { "ERROR_NO_SUCH_DEVINST", ERROR_NO_SUCH_DEVINST },
};

// A name from the table, else a number: "IOCTL_UHF_SHARE_PORT", "0x220008" and 2228232 all give
// the same code. A text that is no known name falls through to number(), so a misspelled name is
// reported as a bad number.
DWORD
Reader::request_code (JsonNode *node)
{
  if (JSON_NODE_HOLDS_VALUE (node) && json_node_get_value_type (node) == G_TYPE_STRING)
    for (const auto &n : kRequestNames)
      if (strcmp (n.name, json_node_get_string (node)) == 0)
        return n.value;
  return static_cast<DWORD> (number (node, "request", G_MAXUINT32));
}

// Works as request_code() does, with the error names: the name first, then a number or a "0x..."
// text.
DWORD
Reader::error_code (JsonNode *node)
{
  if (JSON_NODE_HOLDS_VALUE (node) && json_node_get_value_type (node) == G_TYPE_STRING)
    for (const auto &n : kErrorNames)
      if (strcmp (n.name, json_node_get_string (node)) == 0)
        return n.value;
  return static_cast<DWORD> (number (node, "error", G_MAXUINT32));
}

// One fault: which request fails, with what error, how often and at what moment. Only "request" is
// required; without "error" or "when" the defaults of Fault stay.
Fault
Reader::fault (JsonNode *node)
{
  JsonObject *o = object (node, "a fault", { "request", "error", "times", "when" });
  Fault f;
  // Set before the keys are read, so that a fault without "times" applies every time; "once"
  // clears it.
  f.always = true;
  if (!json_object_has_member (o, "request"))
    fail (node, "a fault needs \"request\"");
  f.code = request_code (json_object_get_member (o, "request"));
  if (json_object_has_member (o, "error"))
    f.error = error_code (json_object_get_member (o, "error"));
  if (json_object_has_member (o, "times"))
    f.always = word (json_object_get_member (o, "times"), "times", { "once", "always" }) == "always";
  if (json_object_has_member (o, "when"))
    f.after_pending = word (json_object_get_member (o, "when"), "when", { "immediate", "pending" }) == "pending";
  return f;
}

// Shared by a device and the filter driver, which both take a "faults" list of the same form.
std::vector<Fault>
Reader::faults (JsonNode *node)
{
  return list (node, "\"faults\" must be a list", [&] (JsonNode *element) { return fault (element); });
}

// Reads a root hub or a hub plugged into a port. It calls device() for each occupied port, and
// device() calls back here for a device that is a hub, so the tree is read to whatever depth the
// file nests it.
Hub
Reader::hub (JsonNode *node, bool root)
{
  // "registry" is accepted for a root hub alone; on any other hub it is an unknown key.
  JsonObject *o = root ? object (node, "a root hub",
                                 { "name", "driver-key", "description", "port-count", "ports", "registry" })
                       : object (node, "a hub", { "name", "driver-key", "description", "port-count", "ports" });
  Hub h;
  if (!json_object_has_member (o, "name"))
    fail (node, "a hub needs \"name\"");
  h.name = text (json_object_get_member (o, "name"), "name");
  // Checked apart from the missing key, since text() lets an empty text through.
  if (h.name.empty ())
    fail (json_object_get_member (o, "name"), "a hub's \"name\" must not be empty");
  if (json_object_has_member (o, "driver-key"))
    h.driver_key = text (json_object_get_member (o, "driver-key"), "driver-key");
  if (json_object_has_member (o, "description"))
    h.description = text (json_object_get_member (o, "description"), "description");
  if (json_object_has_member (o, "registry"))
    h.registry = boolean (json_object_get_member (o, "registry"), "registry");
  // Must be read before the ports below, which are checked against it. The order of the keys in
  // the file does not matter, as each is looked up by name.
  if (json_object_has_member (o, "port-count"))
    h.port_count = static_cast<unsigned> (number (json_object_get_member (o, "port-count"), "port-count", 255));
  if (json_object_has_member (o, "ports"))
    {
      JsonNode *pn = json_object_get_member (o, "ports");
      if (!JSON_NODE_HOLDS_OBJECT (pn))
        fail (pn, "\"ports\" must be an object from port number to a device or null");
      JsonObjectIter iter;
      const char *member;
      JsonNode *value;
      json_object_iter_init (&iter, json_node_get_object (pn));
      while (json_object_iter_next (&iter, &member, &value))
        {
          guint64 port = 0;
          // Port numbers are object keys and so arrive as texts. They count from 1: "0", "256" and
          // "1a" are all refused.
          if (!g_ascii_string_to_unsigned (member, 10, 1, 255, &port, nullptr))
            fail (value, std::string ("port \"") + member + "\" must be a number from 1 to 255");
          // Tested only when the file gives a count. With "port-count" 4 port 4 is accepted and
          // port 5 is an error; with 0 no port may be listed.
          if (h.port_count && port > *h.port_count)
            fail (value, std::string ("port ") + member + " is beyond \"port-count\"");
          // null still makes an entry, one without a device, so a port listed as empty can be told
          // from a port that is not listed.
          if (JSON_NODE_HOLDS_NULL (value))
            h.ports[static_cast<unsigned> (port)] = std::nullopt;
          else
            h.ports[static_cast<unsigned> (port)] = device (value);
        }
    }
  return h;
}

// Bytes from hexadecimal digits, with white space allowed anywhere between the digits. An empty
// text gives no bytes and is no error.
std::vector<uint8_t>
Reader::hex (JsonNode *node, const char *what)
{
  std::string digits;
  for (char c : text (node, what))
    if (!g_ascii_isspace (c))
      digits += c;
  std::vector<uint8_t> out;
  // Takes whole pairs only and stops at the first pair with a bad digit, leaving the verdict to
  // the size check below.
  for (size_t i = 0; i + 1 < digits.size (); i += 2)
    {
      int high = g_ascii_xdigit_value (digits[i]);
      int low = g_ascii_xdigit_value (digits[i + 1]);
      if (high < 0 || low < 0)
        break;
      out.push_back (static_cast<uint8_t> (high << 4 | low));
    }
  // One comparison catches both mistakes. "12 01 0" has 5 digits but gives 2 bytes, and 4 is not
  // 5; "12 G0" has 4 digits but stops after 1 byte, and 2 is not 4.
  if (out.size () * 2 != digits.size ())
    fail (node, std::string ("\"") + what + "\" must be bytes in hexadecimal digits, two per byte");
  return out;
}

/* An interface of a configuration: a class triple, or an object with
 * "class" and "extra-bytes". */
Interface
Reader::config_interface (JsonNode *node)
{
  // The short form, a bare list of three numbers, sets the triple alone and leaves the extra bytes
  // at the default of Interface.
  Interface f;
  if (JSON_NODE_HOLDS_ARRAY (node))
    {
      f.triple = triple (node, "class");
      return f;
    }
  JsonObject *o = object (node, "an interface", { "class", "extra-bytes" });
  if (!json_object_has_member (o, "class"))
    fail (node, "an interface needs \"class\"");
  f.triple = triple (json_object_get_member (o, "class"), "class");
  if (json_object_has_member (o, "extra-bytes"))
    {
      JsonNode *extra = json_object_get_member (o, "extra-bytes");
      f.extra_bytes = static_cast<size_t> (number (extra, "extra-bytes", 65535));
      // 1 and 2 are refused; 0 is allowed and means the same as leaving the key out would if the
      // default is 0.
      if (f.extra_bytes > 0 && f.extra_bytes < 3)
        fail (extra, "\"extra-bytes\" must be 0 or at least 3");
    }
  return f;
}

/* One configuration: its interfaces (the descriptor is built from them) or
 * its bytes as they are. */
std::vector<uint8_t>
Reader::configuration (JsonNode *node, size_t index)
{
  JsonObject *o = object (node, "a configuration", { "interfaces", "value", "hex" });
  const bool has_interfaces = json_object_has_member (o, "interfaces");
  // Equal means both or neither are given, and either is an error. The comparison with FALSE turns
  // the gboolean into a bool, so that the two sides compare as truth values.
  if (has_interfaces == (json_object_has_member (o, "hex") != FALSE))
    fail (node, "a configuration needs either \"interfaces\" or \"hex\"");
  if (!has_interfaces)
    {
      // Bytes given in full already hold their own configuration value, so a separate "value"
      // would have nothing to act on and is refused.
      if (json_object_has_member (o, "value"))
        fail (json_object_get_member (o, "value"), "\"value\" goes with \"interfaces\"");
      return hex (json_object_get_member (o, "hex"), "hex");
    }
  // Without "value" the configurations are numbered from 1 in list order: index 0 gives 1, index 1
  // gives 2. The cast would wrap at index 255, but device() refuses a list of more than 255.
  uint8_t value = static_cast<uint8_t> (index + 1);
  if (json_object_has_member (o, "value"))
    value = static_cast<uint8_t> (number (json_object_get_member (o, "value"), "value", 255));
  auto interfaces = list (json_object_get_member (o, "interfaces"), "\"interfaces\" must be a list",
                          [&] (JsonNode *element) { return config_interface (element); });
  return build_configuration (value, interfaces);
}

// The registry types that may be given by name; registry_value() takes others by number.
constexpr Named kRegistryTypeNames[] = {
  { "REG_NONE", REG_NONE },     { "REG_SZ", REG_SZ },       { "REG_EXPAND_SZ", REG_EXPAND_SZ },
  { "REG_BINARY", REG_BINARY }, { "REG_DWORD", REG_DWORD }, { "REG_MULTI_SZ", REG_MULTI_SZ },
};

/* A registry value given in full: its type and its content, as texts, one
 * text or bytes, optionally padded with zero bytes. */
RegistryValue
Reader::registry_value (JsonNode *node, const char *name)
{
  JsonObject *o = object (node, "a registry value", { "type", "texts", "text", "hex", "pad-to" });
  RegistryValue v;
  if (!json_object_has_member (o, "type"))
    fail (node, std::string ("the registry value \"") + name + "\" needs \"type\"");
  JsonNode *type = json_object_get_member (o, "type");
  // A flag of its own is needed because REG_NONE is 0: the type's value cannot tell whether a name
  // was found.
  bool named = false;
  if (JSON_NODE_HOLDS_VALUE (type) && json_node_get_value_type (type) == G_TYPE_STRING)
    for (const auto &n : kRegistryTypeNames)
      if (strcmp (n.name, json_node_get_string (type)) == 0)
        {
          v.type = n.value;
          named = true;
        }
  if (!named)
    v.type = static_cast<DWORD> (number (type, "type", G_MAXUINT32));
  // Counts the content keys so that none and more than one are refused by the same test. The type
  // is not compared with the kind of content, so a file can describe a value whose bytes do not
  // suit its type.
  const int contents = (json_object_has_member (o, "texts") ? 1 : 0) + (json_object_has_member (o, "text") ? 1 : 0)
                       + (json_object_has_member (o, "hex") ? 1 : 0);
  if (contents != 1)
    fail (node, std::string ("the registry value \"") + name + "\" needs one of \"texts\", \"text\" and \"hex\"");
  if (json_object_has_member (o, "texts"))
    v.data = multi_sz (texts (json_object_get_member (o, "texts"), "texts"));
  else if (json_object_has_member (o, "text"))
    {
      // Builds a list of one text and cuts its last UTF-16 unit. For "ab" that leaves 6 bytes: two
      // units and their terminator.
      v.data = multi_sz ({ text (json_object_get_member (o, "text"), "text") });
      v.data.resize (v.data.size () - 2); /* one text: no list's closing NUL */
    }
  else
    v.data = hex (json_object_get_member (o, "hex"), "hex");
  if (json_object_has_member (o, "pad-to"))
    {
      // Padding can only lengthen: a size at or below the content's leaves the data whole. The
      // limit of 16 MiB bounds what one value can make the reader allocate.
      size_t size = static_cast<size_t> (number (json_object_get_member (o, "pad-to"), "pad-to", 16 * 1024 * 1024));
      if (size > v.data.size ())
        v.data.resize (size, 0);
    }
  return v;
}

// Every key of a device is optional, and one left out keeps the default of Device. What is checked
// beyond the single values are the keys that exclude each other or must agree: "interface-class"
// with "configurations", and the two driver keys of a hub.
Device
Reader::device (JsonNode *node)
{
  JsonObject *o = object (node, "a device",
                          { "vendor-id", "product-id", "bcd-device", "class", "interface-class", "manufacturer",
                            "product", "serial", "driver-key", "description", "hardware-id", "hub", "faults", "speed",
                            "information-ex", "install-flags", "configurations" });
  Device d;
  // Short forms for the many lookups below. member() is called after has() has found the key, so
  // it does not hand a null node to the reading methods.
  auto member = [&] (const char *key) { return json_object_get_member (o, key); };
  auto has = [&] (const char *key) { return json_object_has_member (o, key) != FALSE; };
  if (has ("vendor-id"))
    d.vendor_id = static_cast<uint16_t> (number (member ("vendor-id"), "vendor-id", 0xFFFF));
  if (has ("product-id"))
    d.product_id = static_cast<uint16_t> (number (member ("product-id"), "product-id", 0xFFFF));
  if (has ("bcd-device"))
    d.bcd_device = static_cast<uint16_t> (number (member ("bcd-device"), "bcd-device", 0xFFFF));
  if (has ("class"))
    d.device_class = triple (member ("class"), "class");
  if (has ("interface-class"))
    d.interface_class = triple (member ("interface-class"), "interface-class");
  if (has ("manufacturer"))
    d.manufacturer = text (member ("manufacturer"), "manufacturer");
  if (has ("product"))
    d.product = text (member ("product"), "product");
  if (has ("serial"))
    d.serial = text (member ("serial"), "serial");
  if (has ("driver-key"))
    d.driver_key = text (member ("driver-key"), "driver-key");
  if (has ("description"))
    d.description = text (member ("description"), "description");
  if (has ("hardware-id"))
    d.hardware_id = text (member ("hardware-id"), "hardware-id");
  if (has ("speed"))
    d.speed = static_cast<uint8_t> (number (member ("speed"), "speed", 2));
  if (has ("information-ex"))
    d.answers_information_ex = boolean (member ("information-ex"), "information-ex");
  if (has ("install-flags"))
    d.install_flags = static_cast<DWORD> (number (member ("install-flags"), "install-flags", G_MAXUINT32));
  if (has ("faults"))
    d.faults = faults (member ("faults"));
  if (has ("configurations"))
    {
      JsonNode *configurations = member ("configurations");
      // Counts along with list(), which reads the elements in order, so that configuration() can
      // number those without a "value" of their own.
      size_t index = 0;
      d.configurations = list (configurations, "\"configurations\" must be a list",
                               [&] (JsonNode *element) { return configuration (element, index++); });
      // Applies only when the key is present: leaving it out is allowed, an empty list is not. The
      // upper limit also keeps the default configuration values within 1 to 255.
      if (d.configurations.empty () || d.configurations.size () > 255)
        fail (configurations, "\"configurations\" must hold 1 to 255 configurations");
      // Both describe the device's interfaces, so a file with both would be ambiguous. The error
      // points at "interface-class".
      if (has ("interface-class"))
        fail (member ("interface-class"), "\"interface-class\" and \"configurations\" do not go together");
    }
  if (has ("hub"))
    {
      // A device that is a hub carries the Hub behind a shared pointer. Passing false makes the
      // nested hub refuse the root hub's extra key.
      d.hub = std::make_shared<Hub> (hub (member ("hub"), false));
      // The driver key may stand on the device, on its hub or on both, but two different keys are
      // a contradiction. When either is empty there is nothing to compare.
      if (!d.hub->driver_key.empty () && !d.driver_key.empty () && d.hub->driver_key != d.driver_key)
        fail (member ("hub"), "a hub's \"driver-key\" must be its device's");
    }
  return d;
}

// One host controller with its root hub. A missing "root-hub" is an error, while the driver key
// and description may be left out.
HostController
Reader::controller (JsonNode *node)
{
  JsonObject *o = object (node, "a host controller",
                          { "interface-path", "legacy-index", "driver-key", "description", "root-hub" });
  HostController hc;
  if (json_object_has_member (o, "interface-path"))
    hc.interface_path = text (json_object_get_member (o, "interface-path"), "interface-path");
  if (json_object_has_member (o, "legacy-index"))
    hc.legacy_index = static_cast<unsigned> (number (json_object_get_member (o, "legacy-index"), "legacy-index", 9));
  // At least one of the two is needed, and both together are accepted. They are tested as
  // optionals, so the legacy index 0 counts as given.
  if (!hc.interface_path && !hc.legacy_index)
    fail (node, "a host controller needs \"interface-path\" or \"legacy-index\"");
  if (json_object_has_member (o, "driver-key"))
    hc.driver_key = text (json_object_get_member (o, "driver-key"), "driver-key");
  if (json_object_has_member (o, "description"))
    hc.description = text (json_object_get_member (o, "description"), "description");
  if (!json_object_has_member (o, "root-hub"))
    fail (node, "a host controller needs \"root-hub\"");
  hc.root_hub = hub (json_object_get_member (o, "root-hub"), true);
  return hc;
}

// Reads the filter driver's behaviour. All keys are optional, so an empty object is valid and
// leaves a default FilterDriver. The limits allow blocks of up to 64 MiB and an interval of up to
// 10 seconds, given in microseconds.
FilterDriver
Reader::filter (JsonNode *node)
{
  JsonObject *o = object (node, "\"filter-driver\"",
                          { "mode", "block-size", "block-interval-us", "ready-after", "restart", "completion",
                            "system-call-per-request", "faults" });
  FilterDriver fd;
  if (json_object_has_member (o, "mode"))
    {
      std::string mode = word (json_object_get_member (o, "mode"), "mode", { "echo", "stream", "none" });
      // word() has let only the three names through, so whatever is neither "echo" nor "stream"
      // here is "none".
      fd.mode = mode == "echo" ? FilterMode::kEcho : mode == "stream" ? FilterMode::kStream : FilterMode::kNone;
    }
  if (json_object_has_member (o, "block-size"))
    fd.block_size = number (json_object_get_member (o, "block-size"), "block-size", 64 * 1024 * 1024);
  if (json_object_has_member (o, "block-interval-us"))
    fd.block_interval_us = static_cast<unsigned> (
        number (json_object_get_member (o, "block-interval-us"), "block-interval-us", 10 * 1000 * 1000));
  if (json_object_has_member (o, "ready-after"))
    fd.ready_after = static_cast<unsigned> (number (json_object_get_member (o, "ready-after"), "ready-after", 100000));
  if (json_object_has_member (o, "restart"))
    fd.restart = boolean (json_object_get_member (o, "restart"), "restart");
  // "completion" becomes a yes or no: true for "pending", false for "immediate".
  if (json_object_has_member (o, "completion"))
    fd.pending = word (json_object_get_member (o, "completion"), "completion", { "immediate", "pending" }) == "pending";
  if (json_object_has_member (o, "system-call-per-request"))
    fd.system_call_per_request = boolean (json_object_get_member (o, "system-call-per-request"),
                                          "system-call-per-request");
  if (json_object_has_member (o, "faults"))
    fd.faults = faults (json_object_get_member (o, "faults"));
  return fd;
}

// Splits the text in two steps: "MAJOR.MINOR" first, then either nothing or a service pack. For
// "6.0 SP2" the first step consumes 3 characters and leaves " SP2".
WindowsVersion
Reader::version (JsonNode *node)
{
  std::string v = text (node, "windows-version");
  WindowsVersion wv;
  int consumed = 0;
  // %n stores how many characters were read and does not add to sscanf's result, so success is 2
  // and not 3. %d also reads a minus sign, hence the tests for negative numbers.
  if (sscanf (v.c_str (), "%d.%d%n", &wv.major, &wv.minor, &consumed) == 2 && wv.major >= 0 && wv.minor >= 0)
    {
      const char *rest = v.c_str () + consumed;
      int sp_consumed = 0;
      if (*rest == '\0')
        return wv;
      // The end test refuses text after the number, as in "6.0 SP2x". A space in a sscanf format
      // also matches no space at all, so rest[0] is tested to refuse "6.0SP2". The end test must
      // come after the sscanf, which sets the index it uses.
      if (sscanf (rest, " SP%d%n", &wv.service_pack, &sp_consumed) == 1 && rest[sp_consumed] == '\0'
          && wv.service_pack >= 0 && rest[0] == ' ')
        return wv;
    }
  fail (node, "\"windows-version\" must read \"MAJOR.MINOR\" or \"MAJOR.MINOR SPn\", like \"6.0 SP2\"");
}

// A list of texts, possibly empty. The name is used for the message about the list and for those
// about its elements.
std::vector<std::string>
Reader::texts (JsonNode *node, const char *what)
{
  return list (node, std::string ("\"") + what + "\" must be a list of texts",
               [&] (JsonNode *element) { return text (element, what); });
}

// An account needs both identifiers, the numeric uid and the SID text; the name and the two group
// lists may be left out. The SIDs are taken as they stand, without a check of their form.
Account
Reader::account (JsonNode *node)
{
  JsonObject *o = object (node, "an account", { "uid", "sid", "name", "groups", "deny-only-groups" });
  Account a;
  if (!json_object_has_member (o, "uid") || !json_object_has_member (o, "sid"))
    fail (node, "an account needs \"uid\" and \"sid\"");
  a.uid = static_cast<unsigned> (number (json_object_get_member (o, "uid"), "uid", G_MAXUINT32));
  a.sid = text (json_object_get_member (o, "sid"), "sid");
  if (json_object_has_member (o, "name"))
    a.name = text (json_object_get_member (o, "name"), "name");
  if (json_object_has_member (o, "groups"))
    a.groups = texts (json_object_get_member (o, "groups"), "groups");
  if (json_object_has_member (o, "deny-only-groups"))
    a.deny_only_groups = texts (json_object_get_member (o, "deny-only-groups"), "deny-only-groups");
  return a;
}

// Pairs a SID with a name. Both keys are required, so each can be read without a further test.
AccountGroup
Reader::group (JsonNode *node)
{
  JsonObject *o = object (node, "a group", { "sid", "name" });
  if (!json_object_has_member (o, "sid") || !json_object_has_member (o, "name"))
    fail (node, "a group needs \"sid\" and \"name\"");
  return { text (json_object_get_member (o, "sid"), "sid"), text (json_object_get_member (o, "name"), "name") };
}

// Runs the two passes and is the place where a FileError ends. The parser is declared outside the
// try block on purpose: the nodes in the exception and in the position table belong to it and are
// still used in the catch block.
bool
Reader::parse (MachineSpec *layout, GError **error)
{
  g_autoptr (JsonParser) parser = json_parser_new ();
  // The handlers must be connected before the text is loaded, since the signals are sent during
  // the load. Without them every later error would be placed at 1:1.
  g_signal_connect (parser, "object-member", G_CALLBACK (on_object_member), this);
  g_signal_connect (parser, "array-element", G_CALLBACK (on_array_element), this);
  GError *parse_error = nullptr;
  if (!json_parser_load_from_data (parser, text_.c_str (), static_cast<gssize> (text_.size ()), &parse_error))
    {
      /* json-glib writes "<data>:LINE:COL: ...", quoting the text it could
       * not parse (which may not be UTF-8); name the file instead. */
      g_autofree gchar *valid = g_utf8_make_valid (parse_error->message, -1);
      const char *msg = valid;
      // Cutting "<data>" leaves a message that starts with the colon before the line number, so
      // putting the name in front gives a form like "machine.json:3:5: ...". A message without
      // that prefix has no position to keep and is given 1:1.
      if (g_str_has_prefix (msg, "<data>"))
        msg += strlen ("<data>");
      else
        msg = nullptr;
      if (msg != nullptr)
        g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s%s", name_.c_str (), msg);
      else
        g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s:1:1: %s", name_.c_str (), valid);
      g_error_free (parse_error);
      return false;
    }
  JsonNode *root = json_parser_get_root (parser);
  try
    {
      // A text without any JSON value can parse without an error and yet have no root, and the
      // checks that follow need a node.
      if (root == nullptr)
        fail (nullptr, "the file is empty");
      JsonObject *o = object (
          root, "the machine",
          { "windows-version", "host-controllers", "filter-driver", "registry", "policy", "accounts", "groups" });
      // Filled as a local and moved into the caller's layout at the very end, so that a file which
      // fails halfway leaves nothing half read behind.
      MachineSpec s;
      if (json_object_has_member (o, "windows-version"))
        s.version = version (json_object_get_member (o, "windows-version"));
      if (json_object_has_member (o, "host-controllers"))
        s.host_controllers = list (json_object_get_member (o, "host-controllers"),
                                   "\"host-controllers\" must be a list",
                                   [&] (JsonNode *element) { return controller (element); });
      if (json_object_has_member (o, "filter-driver"))
        s.filter_driver = filter (json_object_get_member (o, "filter-driver"));
      if (json_object_has_member (o, "registry"))
        {
          // Two levels: key paths, then value names. Entries are made per value, so a key path
          // with an empty object leaves no trace in the spec.
          JsonNode *reg = json_object_get_member (o, "registry");
          if (!JSON_NODE_HOLDS_OBJECT (reg))
            fail (reg, "\"registry\" must be an object from key path to values");
          JsonObjectIter iter;
          const char *key;
          JsonNode *values;
          json_object_iter_init (&iter, json_node_get_object (reg));
          while (json_object_iter_next (&iter, &key, &values))
            {
              if (!JSON_NODE_HOLDS_OBJECT (values))
                fail (values, "a registry key must be an object from value name to value");
              // The JSON kind of each value picks one of three maps: a list, a typed value, or a
              // plain text for all else. A number or null thus ends in text() and is refused
              // there.
              JsonObjectIter vi;
              const char *vname;
              JsonNode *value;
              json_object_iter_init (&vi, json_node_get_object (values));
              while (json_object_iter_next (&vi, &vname, &value))
                {
                  /* A list of texts is a REG_MULTI_SZ value; an object
                   * gives type and bytes. */
                  if (JSON_NODE_HOLDS_ARRAY (value))
                    s.registry_lists[key][vname] = texts (value, vname);
                  else if (JSON_NODE_HOLDS_OBJECT (value))
                    s.registry_values[key][vname] = registry_value (value, vname);
                  else
                    s.registry[key][vname] = text (value, vname);
                }
            }
        }
      /* The sharing policy: the values of the policy key, each a list. */
      if (json_object_has_member (o, "policy"))
        {
          // Stored in the same maps as "registry", under the policy key's path. It is read after
          // "registry", so where both give the same value in the same form, the one from "policy"
          // replaces the other.
          JsonNode *policy = json_object_get_member (o, "policy");
          // The three names are the allowed keys of the object, so a misspelled policy value is an
          // error here, while under "registry" any value name is accepted.
          JsonObject *values = object (policy, "\"policy\"", { "AllowDevices", "DenyDevices", "ControlUsers" });
          JsonObjectIter iter;
          const char *name;
          JsonNode *value;
          json_object_iter_init (&iter, values);
          while (json_object_iter_next (&iter, &name, &value))
            if (JSON_NODE_HOLDS_OBJECT (value))
              s.registry_values[kPolicyKey][name] = registry_value (value, name);
            else
              s.registry_lists[kPolicyKey][name] = texts (value, name);
        }
      if (json_object_has_member (o, "accounts"))
        s.accounts = list (json_object_get_member (o, "accounts"), "\"accounts\" must be a list",
                           [&] (JsonNode *element) { return account (element); });
      if (json_object_has_member (o, "groups"))
        s.groups = list (json_object_get_member (o, "groups"), "\"groups\" must be a list",
                         [&] (JsonNode *element) { return group (element); });
      *layout = std::move (s);
      return true;
    }
  catch (const FileError &e)
    {
      // Kept when the error has no node, as for an empty file.
      guint line = 1, column = 1;
      if (e.node != nullptr)
        where (e.node, &line, &column);
      /* Messages quote the file (a key, a name), which may not be UTF-8. */
      g_autofree gchar *message = g_utf8_make_valid (e.message.c_str (), -1);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s:%u:%u: %s", name_.c_str (), line, column, message);
      return false;
    }
}

// The common end of the three loaders. The Reader lives for this one call and copies the text, so
// the caller's buffer need not outlast it. A negative length means that the data ends at its first
// NUL; otherwise exactly that many bytes are read.
std::shared_ptr<Machine>
load (const std::string &name, const char *data, gssize length, GError **error)
{
  Reader reader (name, length < 0 ? std::string (data) : std::string (data, static_cast<size_t> (length)));
  MachineSpec layout;
  if (!reader.parse (&layout, error))
    return nullptr;
  // Reached only with a spec that passed all the checks; it is moved on, as nothing here needs it
  // any more.
  return Machine::create (std::move (layout));
}

}  // namespace

// Loads a description held in memory. With no file to name, errors read "<data>:LINE:COL: ...".
std::shared_ptr<Machine>
Machine::load_data (const char *data, gssize length, GError **error)
{
  g_return_val_if_fail (data != nullptr, nullptr);
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);
  return load ("<data>", data, length, error);
}

// Loads a description from a file. When it cannot be read, g_file_get_contents() has already set
// the error; errors in its content start with the path as the caller gave it.
std::shared_ptr<Machine>
Machine::load_file (const char *path, GError **error)
{
  g_return_val_if_fail (path != nullptr, nullptr);
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);
  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path, &contents, &length, error))
    return nullptr;
  return load (path, contents, static_cast<gssize> (length), error);
}

// Loads the description built into the program as a GResource, through the same checks as a file
// from outside.
std::shared_ptr<Machine>
Machine::load_builtin (GError **error)
{
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);
  g_autoptr (GBytes)
      bytes = g_resource_lookup_data (kux_platform_get_resource (), "/com/telvor/usbservice/machines/builtin.json",
                                      G_RESOURCE_LOOKUP_FLAGS_NONE, error);
  if (bytes == nullptr)
    return nullptr;
  gsize size = 0;
  // The data is lent by the GBytes, which is released when this function returns; that is late
  // enough, because load() works on a copy.
  const char *data = static_cast<const char *> (g_bytes_get_data (bytes, &size));
  return load ("builtin.json", data, static_cast<gssize> (size), error);
}

}  // namespace kux::sim
