/* `kuxctl share` and `kuxctl unshare`: making sharings and ending them, and
 * saying in one line why each one ended.
 *
 * Everything runs on the main thread; `share` runs the default main context
 * until its devices are no longer shared.
 */
#pragma once

#include <glib.h>

#include <string>

namespace kux::ctl {

int run_share (int argc, char **argv);
int run_unshare (int argc, char **argv);

/* Why the service could not connect to a remote end at @address
 * ("HOST[:PORT]", @default_port without one), as this machine sees it: a
 * connect of its own, within @timeout_seconds.  "connection refused", "no
 * such host", ...; a text that says the service alone failed when this
 * machine reaches the address. */
std::string remote_end_failure (const std::string &address, guint16 default_port, guint timeout_seconds,
                                std::string *shown_address);

}  // namespace kux::ctl
