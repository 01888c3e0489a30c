/* Fuzz target: the control message reader and command dispatch, through a
 * running application (built-in machine, control listener on a loopback
 * port) and one control client per input.
 *
 * The first input byte picks the form of the rest:
 *  - raw (even): the bytes go to the control connection as they are, so
 *    the framing and the GVariant decoding of "(sv)" see anything;
 *  - commands (odd): a script of framed messages, each a known or made-up
 *    command name with a value that is a dictionary of known and made-up
 *    keys holding values of any type, or no dictionary at all.
 *
 * Every outgoing connection the service makes ("add-connection") lands on
 * this process's own loopback listener, which plays the remote end:
 * connect() is interposed so that no input can reach past loopback, and
 * host names other than "localhost" do not resolve.
 *
 * Checked for every input, beyond the sanitizers: every reply is a framed
 * "(is)" or "aa{sv}" in normal form; in command form every command gets
 * exactly one reply, in order, "get-usb-tree" the tree and the others a
 * status; the connection's end is noticed; once it has gone, every shared
 * device it created is closed and its filter driver handle released.
 */
#include "fuzz/fuzz-common.h"
#include "fuzz/fuzz-input.h"
#include "fuzz/fuzz-peer.h"

#include "control/zeqpvq.h"
#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "shareddevice/kux-shared-device.h"
#include "tests/support/kux-test-support.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using kux::fuzz::Input;
using kux::fuzz::Peer;

namespace {

std::atomic<guint16> remote_port{ 0 }; /* the listener playing every remote end */
thread_local bool own_connect = false; /* the fuzzer's own connection to the service */
std::atomic<unsigned> disconnected_records{ 0 };

}  // namespace

/* Every TCP connect of the process goes to loopback: the fuzzer's own as
 * asked, the service's to the remote-end listener (odd ports are refused, so
 * the failure path is fuzzed too).  Nothing else is reachable. */
extern "C" int
connect (int fd, const struct sockaddr *address, socklen_t length)
{
  using ConnectFn = int (*) (int, const struct sockaddr *, socklen_t);
  static auto real_connect = reinterpret_cast<ConnectFn> (dlsym (RTLD_NEXT, "connect"));
  if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
    return real_connect (fd, address, length);

  guint16 port = 0;
  if (address->sa_family == AF_INET)
    port = ntohs (reinterpret_cast<const struct sockaddr_in *> (address)->sin_port);
  else
    port = ntohs (reinterpret_cast<const struct sockaddr_in6 *> (address)->sin6_port);

  struct sockaddr_storage loopback {};
  socklen_t loopback_length = 0;
  if (address->sa_family == AF_INET)
    {
      auto *in4 = reinterpret_cast<struct sockaddr_in *> (&loopback);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl (INADDR_LOOPBACK);
      loopback_length = sizeof *in4;
    }
  else
    {
      auto *in6 = reinterpret_cast<struct sockaddr_in6 *> (&loopback);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      loopback_length = sizeof *in6;
    }
  if (!own_connect)
    {
      if (port % 2 == 1 || address->sa_family == AF_INET6)
        {
          errno = ECONNREFUSED;
          return -1;
        }
      port = remote_port.load ();
    }
  if (address->sa_family == AF_INET)
    reinterpret_cast<struct sockaddr_in *> (&loopback)->sin_port = htons (port);
  else
    reinterpret_cast<struct sockaddr_in6 *> (&loopback)->sin6_port = htons (port);
  return real_connect (fd, reinterpret_cast<struct sockaddr *> (&loopback), loopback_length);
}

/* Only numeric hosts and "localhost" resolve: no name lookup leaves the
 * machine. */
extern "C" int
getaddrinfo (const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **result)
{
  using GetaddrinfoFn = int (*) (const char *, const char *, const struct addrinfo *, struct addrinfo **);
  static auto real_getaddrinfo = reinterpret_cast<GetaddrinfoFn> (dlsym (RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && g_ascii_strcasecmp (node, "localhost") != 0)
    {
      struct addrinfo numeric {};
      if (hints != nullptr)
        numeric = *hints;
      numeric.ai_flags |= AI_NUMERICHOST;
      return real_getaddrinfo (node, service, &numeric, result);
    }
  return real_getaddrinfo (node, service, hints, result);
}

namespace {

struct Service {
  KuxApplication *app = nullptr;
  guint16 port = 0;
  GSocketService *remote_listener = nullptr;
  std::vector<std::unique_ptr<Peer>> remote_ends;
};

gboolean
on_remote_incoming (GSocketService *, GSocketConnection *connection, GObject *, gpointer user_data)
{
  static_cast<Service *> (user_data)->remote_ends.push_back (
      std::make_unique<Peer> (G_SOCKET_CONNECTION (g_object_ref (connection))));
  return TRUE;
}

Service *
start_service ()
{
  auto *service = new Service ();
  kux::fuzz::record_hook = [] (const char *message) {
    if (g_str_has_prefix (message, "Disconnected: "))
      disconnected_records++;
  };

  service->remote_listener = g_socket_service_new ();
  g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  g_autoptr (GSocketAddress) any_port = g_inet_socket_address_new (loopback, 0);
  g_autoptr (GSocketAddress) bound = nullptr;
  GError *error = nullptr;
  if (!g_socket_listener_add_address (G_SOCKET_LISTENER (service->remote_listener), any_port, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error))
    kux::fuzz::fail ("no remote-end listener: %s", error->message);
  remote_port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (bound));
  g_signal_connect (service->remote_listener, "incoming", G_CALLBACK (on_remote_incoming), service);
  g_socket_service_start (service->remote_listener);

  service->app = kux_application_new ();
  g_application_set_flags (G_APPLICATION (service->app), G_APPLICATION_NON_UNIQUE);
  g_object_set (service->app, "control-port", 0u, nullptr);
  g_application_set_default (G_APPLICATION (service->app));
  if (!g_application_register (G_APPLICATION (service->app), nullptr, nullptr))
    kux::fuzz::fail ("the application did not start");
  service->port = kux_application_get_bound_port (service->app);

  /* The first snapshot, so that "get-usb-tree" has a tree to report. */
  bool changed = false;
  const gulong handler = g_signal_connect_swapped (service->app, "devices-changed",
                                                   G_CALLBACK (+[] (bool *flag) { *flag = true; }), &changed);
  if (!kux::fuzz::spin_until ([&] { return changed; }, 20000))
    kux::fuzz::fail ("no first snapshot");
  g_signal_handler_disconnect (service->app, handler);
  return service;
}

const char *const kCommands[] = { "get-usb-tree", "add-connection", "add", "delete" };
const char *const kKeys[] = { "session-id", "direct-connection", "pid", "usbhub", "usbport" };

/* Texts worth trying in the known keys. */
std::string
interesting_text (Input &in)
{
  static const char *const texts[] = {
    "s1",
    "s2",
    "",
    "127.0.0.1",
    "localhost:7000",
    "[::1]:7000",
    "127.0.0.1:7001",
    "host.invalid",
    "1.2.3.4:8",
    "{36fc9e60-c465-11cf-8056-444553540000}\\0001",
    "{36fc9e60-c465-11cf-8056-444553540000}\\0003",
    "{36fc9e60-c465-11cf-8056-444553540000}\\0001 and more than thirty-eight",
  };
  const unsigned pick = in.below (G_N_ELEMENTS (texts) + 1);
  if (pick < G_N_ELEMENTS (texts))
    return texts[pick];
  return in.text (80);
}

GVariant *
any_value (Input &in, unsigned depth)
{
  switch (in.below (depth < 2 ? 10 : 7))
    {
    case 0:
      {
        std::string text = interesting_text (in);
        if (!g_utf8_validate (text.data (), static_cast<gssize> (text.size ()), nullptr)
            || text.find ('\0') != std::string::npos)
          text = "not utf-8";
        return g_variant_new_string (text.c_str ());
      }
    case 1:
      return g_variant_new_int32 (static_cast<gint32> (in.u32 ()));
    case 2:
      return g_variant_new_int32 (static_cast<gint32> (in.below (8)));
    case 3:
      return g_variant_new_uint32 (in.u32 ());
    case 4:
      return g_variant_new_boolean (in.flag ());
    case 5:
      return g_variant_new_byte (in.u8 ());
    case 6:
      return g_variant_new_int64 (static_cast<gint64> (in.u32 ()) << 20);
    case 7:
      return g_variant_new_variant (any_value (in, depth + 1));
    case 8:
      {
        const gchar *strv[] = { "a", "b", nullptr };
        return g_variant_new_strv (strv, in.below (3));
      }
    default:
      {
        GVariantBuilder builder;
        g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
        for (unsigned n = in.below (3); n > 0; n--)
          g_variant_builder_add (&builder, "{sv}", kKeys[in.below (G_N_ELEMENTS (kKeys))], any_value (in, depth + 1));
        return g_variant_builder_end (&builder);
      }
    }
}

/* One message "(sv)": a command with a dictionary of known and made-up keys
 * or with some other value. */
GVariant *
any_command (Input &in, bool *tree)
{
  std::string name;
  const unsigned pick = in.below (G_N_ELEMENTS (kCommands) + 1);
  if (pick < G_N_ELEMENTS (kCommands))
    name = kCommands[pick];
  else
    {
      name = in.text (16);
      if (!g_utf8_validate (name.data (), static_cast<gssize> (name.size ()), nullptr)
          || name.find ('\0') != std::string::npos)
        name = "nonsense";
    }
  /* "get-sharings" answers a list of dictionaries as the tree does. */
  *tree = name == "get-usb-tree" || name == "get-sharings";

  GVariant *value;
  if (in.below (8) == 0)
    {
      value = any_value (in, 0);
    }
  else
    {
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
      for (unsigned n = in.below (6); n > 0; n--)
        {
          const unsigned key = in.below (G_N_ELEMENTS (kKeys) + 1);
          std::string made_up;
          if (key == G_N_ELEMENTS (kKeys))
            made_up = "key" + std::to_string (in.u8 ());
          /* A known key usually holds its own type. */
          GVariant *entry;
          if (key < G_N_ELEMENTS (kKeys) && in.below (4) != 0)
            {
              if (strcmp (kKeys[key], "pid") == 0 || strcmp (kKeys[key], "usbport") == 0)
                entry = g_variant_new_int32 (in.below (2) ? static_cast<gint32> (in.below (8))
                                                          : static_cast<gint32> (in.u32 ()));
              else
                {
                  std::string text = interesting_text (in);
                  if (!g_utf8_validate (text.data (), static_cast<gssize> (text.size ()), nullptr)
                      || text.find ('\0') != std::string::npos)
                    text.assign (1, 'x');
                  entry = g_variant_new_string (text.c_str ());
                }
            }
          else
            {
              entry = any_value (in, 1);
            }
          g_variant_builder_add (&builder, "{sv}", key < G_N_ELEMENTS (kKeys) ? kKeys[key] : made_up.c_str (), entry);
        }
      value = g_variant_builder_end (&builder);
    }
  return g_variant_new ("(sv)", name.c_str (), value);
}

/* Splits @bytes into the bodies of framed replies; with @partial, a reply
 * still arriving at the end is left out instead of failing. */
std::vector<GBytes *>
split_replies (const std::vector<uint8_t> &bytes, bool partial = false)
{
  std::vector<GBytes *> bodies;
  size_t pos = 0;
  while (pos < bytes.size ())
    {
      if (bytes.size () - pos < 4)
        {
          if (partial)
            break;
          kux::fuzz::fail ("a reply cut in its length prefix");
        }
      const guint32 length = bytes[pos] | bytes[pos + 1] << 8 | bytes[pos + 2] << 16
                             | static_cast<guint32> (bytes[pos + 3]) << 24;
      if (length > bytes.size () - pos - 4 && partial)
        break;
      if (length > bytes.size () - pos - 4)
        kux::fuzz::fail ("a reply cut in its body (%u bytes announced)", length);
      bodies.push_back (g_bytes_new (bytes.data () + pos + 4, length));
      pos += 4 + length;
    }
  return bodies;
}

/* Whether @body is a value of @type in normal form. */
bool
decodes_as (GBytes *body, const char *type)
{
  GVariant *value = g_variant_ref_sink (g_variant_new_from_bytes (G_VARIANT_TYPE (type), body, FALSE));
  const bool ok = g_variant_is_normal_form (value);
  g_variant_unref (value);
  return ok;
}

size_t
count_replies (const std::vector<uint8_t> &bytes)
{
  std::vector<GBytes *> bodies = split_replies (bytes, true);
  for (GBytes *body : bodies)
    g_bytes_unref (body);
  return bodies.size ();
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  kux::fuzz::init ();
  kux::sim::set_sleep_divisor (kux::fuzz::kSleepDivisor);
  static Service *service = start_service ();

  Input in (data, size);
  const bool raw = (in.u8 () & 1) == 0;

  own_connect = true;
  GSocketConnection *connection = kux::test::connect_loopback (service->port);
  own_connect = false;
  if (connection == nullptr)
    kux::fuzz::fail ("the control listener did not answer");
  Peer client (connection);
  const unsigned disconnected_before = disconnected_records.load ();

  std::vector<bool> expected; /* per command sent: whether the reply is the tree */
  if (raw)
    {
      client.send (in.rest ());
    }
  else
    {
      for (unsigned n = 0; !in.empty () && n < 16; n++)
        {
          bool tree = false;
          GVariant *message = g_variant_ref_sink (any_command (in, &tree));
          GBytes *framed = pvq_message_encode (message, nullptr);
          g_variant_unref (message);
          gsize length = 0;
          const void *bytes = g_bytes_get_data (framed, &length);
          client.send (bytes, length);
          g_bytes_unref (framed);
          expected.push_back (tree);
          /* Sometimes wait for the answer, so a connect has landed before the
       * next command uses its session. */
          if (in.below (4) == 0)
            client.run ([&] { return count_replies (client.received ()) >= expected.size (); }, 2000);
        }
    }

  if (!raw)
    {
      /* Every command is answered, in order, before the connection ends. */
      if (!client.run ([&] { return count_replies (client.received ()) >= expected.size (); }, 10000))
        kux::fuzz::fail ("%zu commands, %zu replies", expected.size (), count_replies (client.received ()));
    }
  client.shutdown_write ();
  if (!client.run ([&] { return disconnected_records.load () > disconnected_before; }, 10000))
    kux::fuzz::fail ("the service did not notice its client go");
  client.drain ();
  std::vector<GBytes *> bodies = split_replies (client.received ());
  if (!raw && bodies.size () != expected.size ())
    kux::fuzz::fail ("%zu commands, %zu replies", expected.size (), bodies.size ());
  for (size_t i = 0; i < bodies.size (); i++)
    {
      /* A name made up at random may still be "watch-usb-tree". */
      const bool ok = raw ? decodes_as (bodies[i], "(is)") || decodes_as (bodies[i], "aa{sv}")
                                || decodes_as (bodies[i], "(taa{sv})")
                          : decodes_as (bodies[i], expected[i] ? "aa{sv}" : "(is)")
                                || decodes_as (bodies[i], "(taa{sv})");
      if (!ok)
        kux::fuzz::fail ("reply %zu is not a %s in normal form", i, raw ? "reply" : expected[i] ? "tree" : "status");
      g_bytes_unref (bodies[i]);
    }
  client.close ();

  /* The connection's receivers went with it: their devices close and give
   * the filter driver handle back.  The remote ends are closed for the
   * next input. */
  std::shared_ptr<kux::sim::Machine> machine = kux::sim::installed ();
  if (!kux::fuzz::spin_until (
          [&] {
            for (auto &end : service->remote_ends)
              end->drain ();
            return kux_shared_device_get_closes_in_flight () == 0 && machine->open_handles () == 0;
          },
          20000))
    kux::fuzz::fail ("after the client went, still open: %s", machine->open_resources ().c_str ());
  service->remote_ends.clear ();
  return 0;
}
