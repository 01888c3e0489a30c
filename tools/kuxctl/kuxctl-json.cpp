/*
 * Turns a GVariant into indented JSON text by walking it recursively. variant_to_json starts
 * append_value at level 0; that picks a writer by the value's class, and the array and dictionary
 * writers call it again for their children, one level deeper. They all append to the one string
 * passed down by pointer, so the text is produced strictly in document order. Whoever asks for a
 * value has already written the indentation in front of it, so a container indents just its
 * children and its closing bracket.
 */
#include "tools/kuxctl/kuxctl-json.h"

#include <cmath>

namespace kux::ctl {

namespace {

void
append_indent (std::string *out, int level)
{
  out->append (static_cast<size_t> (level) * 2, ' ');
}

void
append_string (std::string *out, const char *text)
{
  out->push_back ('"');
  for (const char *p = text; *p != '\0'; p++)
    {
      // Where char is signed, a byte of a multi-byte character such as 0xc3 would be negative,
      // pass the test below 0x20 and be escaped as a control character.
      auto c = static_cast<unsigned char> (*p);
      switch (c)
        {
        case '"':
          out->append ("\\\"");
          break;
        case '\\':
          out->append ("\\\\");
          break;
        case '\b':
          out->append ("\\b");
          break;
        case '\f':
          out->append ("\\f");
          break;
        case '\n':
          out->append ("\\n");
          break;
        case '\r':
          out->append ("\\r");
          break;
        case '\t':
          out->append ("\\t");
          break;
        default:
          if (c < 0x20)
            {
              char escaped[8];
              g_snprintf (escaped, sizeof escaped, "\\u%04x", c);
              out->append (escaped);
            }
          else
            {
              /* UTF-8 passes as it is: GVariant strings are valid UTF-8. */
              out->push_back (static_cast<char> (c));
            }
        }
    }
  out->push_back ('"');
}

// Declared ahead because the container writers and append_value call each other.
void append_value (std::string *out, GVariant *value, int level);

/* An array or tuple: "[", the children one per line, "]". */
void
append_children_as_array (std::string *out, GVariant *container, int level)
{
  gsize n = g_variant_n_children (container);
  if (n == 0)
    {
      out->append ("[]");
      return;
    }
  out->append ("[\n");
  for (gsize i = 0; i < n; i++)
    {
      g_autoptr (GVariant) child = g_variant_get_child_value (container, i);
      append_indent (out, level + 1);
      append_value (out, child, level + 1);
      // JSON allows no comma after the last child, so it goes between children only.
      if (i + 1 != n)
        out->push_back (',');
      out->push_back ('\n');
    }
  append_indent (out, level);
  out->push_back (']');
}

// The caller must have checked that the keys are strings, since g_variant_get_string cannot read
// an integer key. Entries keep their order, and a repeated key is written again because nothing
// here looks for duplicates.
void
append_dictionary (std::string *out, GVariant *dict, int level)
{
  gsize n = g_variant_n_children (dict);
  /* As json-glib: an empty object keeps the indent inside its braces. */
  out->append (n == 0 ? "{" : "{\n");
  for (gsize i = 0; i < n; i++)
    {
      g_autoptr (GVariant) entry = g_variant_get_child_value (dict, i);
      g_autoptr (GVariant) key = g_variant_get_child_value (entry, 0);
      g_autoptr (GVariant) member = g_variant_get_child_value (entry, 1);
      append_indent (out, level + 1);
      append_string (out, g_variant_get_string (key, nullptr));
      out->append (" : ");
      append_value (out, member, level + 1);
      if (i + 1 != n)
        out->push_back (',');
      out->push_back ('\n');
    }
  append_indent (out, level);
  out->push_back ('}');
}

// The attribute lets the compiler check each format against its arguments: the format is parameter
// 2 and the values start at 3.
void append_number (std::string *out, const char *format, ...) G_GNUC_PRINTF (2, 3);

void
append_number (std::string *out, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree char *text = g_strdup_vprintf (format, args);
  va_end (args);
  out->append (text);
}

void
append_value (std::string *out, GVariant *value, int level)
{
  switch (g_variant_classify (value))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      out->append (g_variant_get_boolean (value) ? "true" : "false");
      break;
    case G_VARIANT_CLASS_BYTE:
      append_number (out, "%u", static_cast<unsigned> (g_variant_get_byte (value)));
      break;
    case G_VARIANT_CLASS_INT16:
      append_number (out, "%d", static_cast<int> (g_variant_get_int16 (value)));
      break;
    case G_VARIANT_CLASS_UINT16:
      append_number (out, "%u", static_cast<unsigned> (g_variant_get_uint16 (value)));
      break;
    case G_VARIANT_CLASS_INT32:
      append_number (out, "%" G_GINT32_FORMAT, g_variant_get_int32 (value));
      break;
    case G_VARIANT_CLASS_UINT32:
      append_number (out, "%" G_GUINT32_FORMAT, g_variant_get_uint32 (value));
      break;
    case G_VARIANT_CLASS_HANDLE:
      append_number (out, "%" G_GINT32_FORMAT, g_variant_get_handle (value));
      break;
    case G_VARIANT_CLASS_INT64:
      append_number (out, "%" G_GINT64_FORMAT, g_variant_get_int64 (value));
      break;
    case G_VARIANT_CLASS_UINT64:
      append_number (out, "%" G_GUINT64_FORMAT, g_variant_get_uint64 (value));
      break;
    case G_VARIANT_CLASS_DOUBLE:
      {
        double number = g_variant_get_double (value);
        // NaN is caught here as well as the infinities; the break inside leaves the whole switch.
        if (!std::isfinite (number))
          {
            out->append ("null"); /* JSON has no infinities */
            break;
          }
        // g_ascii_dtostr writes a point as the decimal separator in any locale. A plain printf
        // could write 1,5 under some locales, which is not a JSON number.
        char text[G_ASCII_DTOSTR_BUF_SIZE];
        out->append (g_ascii_dtostr (text, sizeof text, number));
        break;
      }
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      append_string (out, g_variant_get_string (value, nullptr));
      break;
    case G_VARIANT_CLASS_VARIANT:
      {
        // Unwrapping adds no bracket to the output, so the level stays the same.
        g_autoptr (GVariant) inner = g_variant_get_variant (value);
        append_value (out, inner, level);
        break;
      }
    case G_VARIANT_CLASS_MAYBE:
      {
        g_autoptr (GVariant) inner = g_variant_get_maybe (value);
        // Nested maybes collapse: an outer maybe holding an empty inner one also ends as null.
        if (inner == nullptr)
          out->append ("null");
        else
          append_value (out, inner, level);
        break;
      }
    case G_VARIANT_CLASS_ARRAY:
      {
        // The choice rests on the element type, not on the children, so an empty a{sv} is still
        // written as an object. Dictionaries with other keys, such as a{us}, take the array path.
        const GVariantType *element = g_variant_type_element (g_variant_get_type (value));
        if (g_variant_type_is_dict_entry (element)
            && g_variant_type_equal (g_variant_type_key (element), G_VARIANT_TYPE_STRING))
          append_dictionary (out, value, level);
        else
          append_children_as_array (out, value, level);
        break;
      }
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY:
      // An entry of a dictionary without string keys arrives here and becomes a pair: in a{us},
      // the entry 1 to 'a' is written as an array of 1 and "a".
      append_children_as_array (out, value, level);
      break;
    }
}

}  // namespace

std::string
variant_to_json (GVariant *value)
{
  g_return_val_if_fail (value != nullptr, "null");

  std::string out;
  append_value (&out, value, 0);
  return out;
}

}  // namespace kux::ctl
