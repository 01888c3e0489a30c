/* GVariant values as JSON text, written the same way by the Linux and the
 * Windows build (which has no json-glib).
 *
 * Dictionaries (a{s*}) become objects, other arrays and tuples arrays,
 * variants their contents, maybes their value or null; integers, doubles,
 * booleans and strings (object paths and signatures too) map as in JSON.
 * The layout is json-glib's pretty form: two spaces per level and
 * "key" : value. */
#pragma once

#include <glib.h>

#include <string>

namespace kux::ctl {

std::string variant_to_json (GVariant *value);

}  // namespace kux::ctl
