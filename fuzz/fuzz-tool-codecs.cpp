/* Fuzz target: what the tools read from their peers, apart from the
 * service's own parsers.
 *
 *  - kux-remote: the UDR header and payload parser, the status text fields
 *    and the echo checker, over any bytes the service (or something posing as
 *    it) might send;
 *  - kuxctl: a "get-usb-tree" reply of any bytes, taken as the client takes
 *    it (type aa{sv}, normal form only), then parsed into records, nested,
 *    printed as lines and as JSON, and searched for a DEVICE argument.
 *
 * The first input byte picks the codec; the rest is its input.  Checked
 * beyond the sanitizers: an accepted payload's fields are the bytes they
 * stand for, and data and texts lie inside it; what the builders make
 * parses back to what they were given; a status field is a piece of its
 * text; the echo checker's counts add up; kuxctl gives one depth and one
 * JSON object per record, and its JSON parses.
 */
#include "fuzz/fuzz-common.h"
#include "fuzz/fuzz-input.h"

#include "tools/kux-remote/kux-echo-check.h"
#include "receiver/kux-udr-wire.h"
#include "tools/kux-remote/kux-udr-codec.h"
#include "tools/kuxctl/kuxctl-tree.h"

#include <json-glib/json-glib.h>

#include <cstring>
#include <string>
#include <vector>

using kux::fuzz::Input;
namespace remote = kux::remote;

namespace {

uint32_t
le32 (const std::vector<uint8_t> &bytes, size_t offset)
{
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16
         | static_cast<uint32_t> (bytes[offset + 3]) << 24;
}

/* A payload as the service might send it, parsed as kux-remote does. */
void
fuzz_payload (Input &in)
{
  const std::vector<uint8_t> bytes = in.rest ();
  if (bytes.size () >= KUX_UDR_HEADER_SIZE)
    {
      const KuxUdrHeader header = kux_udr_header_parse (kux::le::ConstBytes (bytes.data (), KUX_UDR_HEADER_SIZE));
      if (header.length != le32 (bytes, 0) || header.sequence_id != le32 (bytes, 4) || header.magic != le32 (bytes, 8))
        kux::fuzz::fail ("header fields are not the bytes they stand for");
    }
  std::string problem;
  auto packet = remote::parse_payload (bytes, &problem);
  if (!packet)
    {
      if (problem.empty ())
        kux::fuzz::fail ("a payload refused without a reason");
      return;
    }
  /* Only a disconnect request names no device. */
  const bool disconnect = packet->type == UDR_DISCONNECT_REQUEST;
  if (bytes.size () < (disconnect ? 4u : 8u))
    kux::fuzz::fail ("a payload of %zu bytes accepted", bytes.size ());
  if (packet->type != le32 (bytes, 0) || (!disconnect && static_cast<uint32_t> (packet->device_id) != le32 (bytes, 4)))
    kux::fuzz::fail ("type or id is not the bytes they stand for");
  if (packet->type == UDR_DATA_PACKET)
    {
      if (bytes.size () < KUX_UDR_DATA_OFFSET || packet->data.size () != le32 (bytes, KUX_UDR_DATA_LENGTH_OFFSET)
          || packet->data.data () != bytes.data () + KUX_UDR_DATA_OFFSET)
        kux::fuzz::fail ("a data packet's data is not where its length says");
    }
  if (!packet->text.empty ())
    {
      if (packet->text.find ('\0') != std::string::npos
          || bytes.size () < KUX_UDR_TEXT_OFFSET + packet->text.size () + 1
          || memcmp (bytes.data () + KUX_UDR_TEXT_OFFSET, packet->text.data (), packet->text.size ()) != 0
          || bytes[KUX_UDR_TEXT_OFFSET + packet->text.size ()] != 0)
        kux::fuzz::fail ("a text that is not the payload's NUL-terminated text");
    }
  (void) remote::packet_type_name (packet->type);
}

/* What kux-remote builds parses back to what it was given. */
void
fuzz_round_trip (Input &in)
{
  const uint32_t sequence = in.u32 ();
  const auto id = static_cast<int32_t> (in.u32 ());
  const bool data = in.flag ();
  const std::vector<uint8_t> content = in.rest ();
  std::vector<uint8_t> packet;
  std::string name;
  if (data)
    {
      packet = remote::build_data_packet (sequence, id, content);
    }
  else
    {
      name.assign (content.begin (), content.end ());
      name = name.substr (0, name.find ('\0'));
      packet = remote::build_connect_request (sequence, id, name);
    }
  const KuxUdrHeader header = kux_udr_header_parse (kux::le::ConstBytes (packet.data (), KUX_UDR_HEADER_SIZE));
  if (header.magic != KUX_UDR_MAGIC || header.sequence_id != sequence
      || header.length != packet.size () - KUX_UDR_HEADER_SIZE)
    kux::fuzz::fail ("a built header reads back as %u/%u/0x%x", header.length, header.sequence_id, header.magic);
  std::string problem;
  auto parsed = remote::parse_payload (std::span<const uint8_t> (packet).subspan (KUX_UDR_HEADER_SIZE), &problem);
  if (!parsed)
    kux::fuzz::fail ("a built packet is refused: %s", problem.c_str ());
  if (parsed->device_id != id)
    kux::fuzz::fail ("id %d reads back as %d", id, parsed->device_id);
  if (data
      && (parsed->data.size () != content.size ()
          || !std::equal (parsed->data.begin (), parsed->data.end (), content.begin ())))
    kux::fuzz::fail ("%zu data bytes read back as %zu others", content.size (), parsed->data.size ());
  if (!data && parsed->text != name)
    kux::fuzz::fail ("name \"%s\" reads back as \"%s\"", name.c_str (), parsed->text.c_str ());
}

void
fuzz_status_field (Input &in)
{
  static const char *const keys[] = { "USBHUB", "ID", "STATUS", "NAME", "PORT", "" };
  const std::string key = keys[in.below (G_N_ELEMENTS (keys))];
  const std::vector<uint8_t> rest = in.rest ();
  const std::string text (rest.begin (), rest.end ());
  auto value = remote::status_field (text, key);
  if (value && text.find (key + "=" + *value) == std::string::npos)
    kux::fuzz::fail ("field %s=\"%s\" is not in its text", key.c_str (), value->c_str ());
}

/* Blocks sent, returned as they were, altered, out of order or not at all. */
void
fuzz_echo_checker (Input &in)
{
  const size_t block_size = remote::kMinBlockSize + in.below (60);
  remote::EchoChecker checker (block_size);
  std::vector<std::vector<uint8_t>> sent;
  bool finished = false;
  for (unsigned n = 0; !in.empty () && n < 256 && !finished; n++)
    {
      switch (in.below (6))
        {
        case 0:
        case 1:
          sent.push_back (checker.next_block ());
          break;
        case 2:
        case 3:
          {
            /* A block sent earlier, behind the driver's two words, maybe
         * altered. */
            if (sent.empty ())
              break;
            std::vector<uint8_t> data (remote::kEchoPrefixSize, 0);
            const std::vector<uint8_t> &block = sent[in.below (static_cast<unsigned> (sent.size ()))];
            data.insert (data.end (), block.begin (), block.end ());
            if (in.flag ())
              data[remote::kEchoPrefixSize + in.below (static_cast<unsigned> (block.size ()))] ^= in.u8 () | 1;
            const uint64_t corrupt = checker.corrupt ();
            const auto verdict = checker.take (data);
            if ((verdict == remote::EchoChecker::Verdict::kCorrupt) != (checker.corrupt () == corrupt + 1))
              kux::fuzz::fail ("a corrupt verdict not counted as one");
            break;
          }
        case 4:
          checker.take (in.bytes (80));
          break;
        default:
          if (in.flag ())
            checker.abandon ();
          else
            {
              checker.finish ();
              finished = true;
            }
          break;
        }
      if (checker.returned () > checker.sent () + checker.late ())
        kux::fuzz::fail ("%s", checker.summary ().c_str ());
    }
  if (finished && checker.outstanding () != 0)
    kux::fuzz::fail ("outstanding blocks after the end: %s", checker.summary ().c_str ());
  (void) checker.summary ();
}

/* A tree reply as kuxctl takes it from the wire, then everything it does
 * with one. */
void
fuzz_tree (Input &in)
{
  const std::string argument = in.text (64);
  const std::vector<uint8_t> body = in.rest ();
  g_autoptr (GBytes) bytes = g_bytes_new (body.data (), body.size ());
  g_autoptr (GVariant) reply = g_variant_ref_sink (g_variant_new_from_bytes (G_VARIANT_TYPE ("aa{sv}"), bytes, FALSE));
  if (!g_variant_is_normal_form (reply))
    return;

  const std::vector<kux::ctl::TreeRecord> records = kux::ctl::parse_tree (reply);
  if (records.size () != g_variant_n_children (reply))
    kux::fuzz::fail ("%zu records of %zu dictionaries", records.size (), g_variant_n_children (reply));
  const std::vector<int> depths = kux::ctl::tree_depths (records);
  if (depths.size () != records.size ())
    kux::fuzz::fail ("%zu depths for %zu records", depths.size (), records.size ());
  for (size_t i = 0; i < records.size (); i++)
    {
      if (depths[i] < 0)
        kux::fuzz::fail ("depth %d", depths[i]);
      (void) kux::ctl::format_tree_line (records[i], depths[i]);
      (void) kux::ctl::state_name (records[i]);
      (void) kux::ctl::find_port (records, records[i].usbhub, records[i].usbport);
    }

  const std::string json = kux::ctl::tree_to_json (reply);
  g_autoptr (JsonParser) parser = json_parser_new ();
  GError *error = nullptr;
  if (!json_parser_load_from_data (parser, json.c_str (), static_cast<gssize> (json.size ()), &error))
    kux::fuzz::fail ("kuxctl's JSON does not parse: %s", error->message);
  JsonNode *root = json_parser_get_root (parser);
  if (root == nullptr || !JSON_NODE_HOLDS_ARRAY (root)
      || json_array_get_length (json_node_get_array (root)) != records.size ())
    kux::fuzz::fail ("kuxctl's JSON is not an array of %zu objects", records.size ());

  GError *not_found = nullptr;
  auto target = kux::ctl::resolve_device (records, argument, argument.size () % 2 == 0, &not_found);
  if (target.has_value () == (not_found != nullptr))
    kux::fuzz::fail ("resolve_device gave %s", target ? "a target and an error" : "neither target nor error");
  g_clear_error (&not_found);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  kux::fuzz::init ();
  Input in (data, size);
  switch (in.below (5))
    {
    case 0:
      fuzz_payload (in);
      break;
    case 1:
      fuzz_round_trip (in);
      break;
    case 2:
      fuzz_status_field (in);
      break;
    case 3:
      fuzz_echo_checker (in);
      break;
    default:
      fuzz_tree (in);
      break;
    }
  return 0;
}
