/* kux-remote: a demo remote end for kux-usbservice's receivers.
 *
 *   kux-remote [--listen HOST:PORT | --port PORT] [--name NAME] [--no-connect]
 *              [--quiet] [--send SIZE --every MS] [--duration S]
 *              [--tls-cert FILE --tls-key FILE --client-sha256 HEX]
 *   kux-remote --make-identity DIR
 *   kux-remote --version
 *
 * Listens for the service's receiver connections (default 127.0.0.1:7000;
 * port 0 takes a free port, which the "listening on" line names) and speaks
 * UDR from the remote end's side: prints each device the service
 * adds or removes, asks to connect to each added device, counts the data per
 * device and prints a rate line every second.  With --send it sends a
 * numbered block to each connected device every MS milliseconds and checks
 * that the blocks come back (the simulated driver's echo mode) complete and
 * in order.
 *
 * Everything runs on the main loop: each connection has one read and at
 * most one write in flight.  SIGINT/SIGTERM (Ctrl+C on Windows) or the end
 * of --duration print a summary; the exit status is 1 when a loss or
 * corruption was seen.
 *
 * With --tls-cert, --tls-key and --client-sha256 every connection is TLS:
 * kux-remote presents that certificate, requires one from the service and
 * accepts only the service whose certificate's SHA-256 is the pin.  Its own
 * pin is printed at start.  --make-identity writes a new key pair
 * (DIR/key.pem, mode 0600, and DIR/cert.pem) and prints its pin.
 */
#include <gio/gio.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "identity/kux-identity.h"
#include "tools/common/kux-tool-console.h"
#include "tools/kux-remote/kux-echo-check.h"
#include "tools/kux-remote/kux-udr-codec.h"

using namespace kux::remote;
using kux::tool::timestamp;

namespace {

// Filled in by main before the loop starts and read by the callbacks from then on.
// `tls_certificate` is borrowed from a local of main; null means plain TCP. `send_size` 0 means no
// test blocks, and so no checkers.
struct Options {
  std::string host = "127.0.0.1";
  guint16 port = 7000;
  std::string name;
  bool connect = true;
  bool quiet = false;
  int send_size = 0;
  int every_ms = 0;
  int duration_s = 0;
  GTlsCertificate *tls_certificate = nullptr; /* serve TLS with it */
  std::string client_sha256;                  /* the service's pin */
};

Options options;

void G_GNUC_PRINTF (1, 2) say (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree char *text = g_strdup_vprintf (format, args);
  va_end (args);
  g_print ("%s  %s\n", timestamp ().c_str (), text);
}

// Decimal units: 1500000 gives "1.50 MB/s", 512 gives "0.5 kB/s". The decimal point relies on
// start_program having set the C numeric locale.
std::string
format_rate (double bytes_per_second)
{
  char buffer[32];
  if (bytes_per_second >= 1e6)
    g_snprintf (buffer, sizeof buffer, "%.2f MB/s", bytes_per_second / 1e6);
  else
    g_snprintf (buffer, sizeof buffer, "%.1f kB/s", bytes_per_second / 1e3);
  return buffer;
}

// Counters for one device id within one session. The `_at_tick` pair holds the totals at the last
// rate line, so a difference gives the traffic since then. `checker` is null without --send, and
// code that uses it tests for that.
struct Device {
  int32_t id = 0;
  std::string status_text;
  bool connected = false;
  bool removed = false;
  uint64_t packets = 0, bytes = 0;
  uint64_t packets_at_tick = 0, bytes_at_tick = 0;
  std::unique_ptr<EchoChecker> checker;
};

class Session;
// Owns the sessions. Their async callbacks hold raw Session pointers, which stay valid when the
// vector grows because it stores pointers and not the objects.
std::vector<std::unique_ptr<Session>> sessions;
/* Devices whose session has ended, kept for the summary. */
std::vector<std::pair<std::string, std::unique_ptr<Device>>> finished_devices;
// Shared by all sessions, so the sequence ids seen on one connection can have gaps when several
// are open.
uint32_t next_sequence_id = 0;
// Set by the first on_stop and not cleared again; on_send_timeout then stops making blocks while
// reading goes on.
bool draining = false;

/* One receiver connection from the service. */
class Session {
 public:
  /* @connection: the socket connection, or TLS over it. */
  Session (GIOStream *connection, const std::string &peer)
      : connection_ (G_IO_STREAM (g_object_ref (connection))), peer_ (peer)
  {
    // Has to exist before read_header, which passes it to the first read. That read completes from
    // the main loop, thus after the constructor has returned.
    cancellable_ = g_cancellable_new ();
    say ("receiver connected from %s%s", peer_.c_str (), G_IS_TLS_CONNECTION (connection) ? " over TLS" : "");
    read_header ();
  }

  // Cancelling makes a pending read or write finish with G_IO_ERROR_CANCELLED. Its callback still
  // runs later with a pointer to this destroyed object, which is why the callbacks leave the
  // object alone on that error.
  ~Session ()
  {
    g_cancellable_cancel (cancellable_);
    g_object_unref (cancellable_);
    g_io_stream_close (G_IO_STREAM (connection_), nullptr, nullptr);
    g_object_unref (connection_);
  }

  bool ended () const { return ended_; }
  const std::string &peer () const { return peer_; }
  std::map<int32_t, std::unique_ptr<Device>> &devices () { return devices_; }

  /* Sends one test block to each device that may take one. */
  void send_blocks ()
  {
    // With --no-connect no answer is awaited, so `connected` is not required. next_block counts
    // the block as sent when it is queued, not when it is written, so outstanding() also covers
    // blocks still waiting in `write_queue_`.
    for (auto &[id, device] : devices_)
      if (!device->removed && device->checker && (device->connected || !options.connect))
        {
          std::vector<uint8_t> block = device->checker->next_block ();
          queue (build_data_packet (next_sequence_id++, id, block));
        }
  }

 private:
  GInputStream *input () { return g_io_stream_get_input_stream (G_IO_STREAM (connection_)); }
  GOutputStream *output () { return g_io_stream_get_output_stream (G_IO_STREAM (connection_)); }

  // The first reason wins: the cancel makes the operation in the other direction fail as
  // cancelled, which is not reported again. The object stays in `sessions`, because callers are
  // still running inside its methods; reap_sessions drops it later.
  void end (const std::string &why)
  {
    if (ended_)
      return;
    ended_ = true;
    say ("receiver connection from %s ended: %s", peer_.c_str (), why.c_str ());
    g_cancellable_cancel (cancellable_);
  }

  /* ---- reading ---- */

  void read_header ()
  {
    // Reading and parsing form a cycle: header, payload, handle_payload, header again. Just one
    // read is in flight at a time, so `header_` and `payload_` need no further guarding.
    g_input_stream_read_all_async (input (), header_, sizeof header_, G_PRIORITY_DEFAULT, cancellable_, on_header_ready,
                                   this);
  }

  /* What a read-all got; -1 when it failed, and then the session has ended
   * (a cancelled read touches nothing: the session may be gone). */
  static gssize finish_read (GObject *source, GAsyncResult *result, Session *self)
  {
    gsize got = 0;
    g_autoptr (GError) error = nullptr;
    if (!g_input_stream_read_all_finish (G_INPUT_STREAM (source), result, &got, &error))
      {
        // On a cancelled read `self` may already be destroyed, so it must not be touched before
        // this test.
        if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
          self->end (error->message);
        return -1;
      }
    return static_cast<gssize> (got);
  }

  static void on_header_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
  {
    auto *self = static_cast<Session *> (user_data);
    const gssize got = finish_read (source, result, self);
    if (got < 0)
      return;
    // A read-all comes back short without an error only at end of stream. Zero bytes means the
    // peer closed between two packets; anything else means it closed in the middle of a header.
    if (static_cast<gsize> (got) < sizeof header_)
      {
        self->end (got == 0 ? "closed by the service" : "closed inside a packet header");
        return;
      }
    KuxUdrHeader header = kux_udr_header_parse (kux::le::ConstBytes (self->header_, KUX_UDR_HEADER_SIZE));
    // The length comes from the peer, so it is checked before it decides the size of the
    // allocation below. The session ends here, since skipping the packet would mean reading all
    // the announced bytes.
    if (header.length > KUX_UDR_MAX_PAYLOAD_LENGTH)
      {
        self->end ("a packet announces " + std::to_string (header.length) + " payload bytes");
        return;
      }
    // Sized once per packet. The stream writes straight into this memory, so the vector must not
    // be resized until on_payload_ready has run.
    self->payload_.assign (header.length, 0);
    // An empty payload has nothing to read and goes straight to parsing. This does not recurse for
    // a run of empty packets, as the next header again arrives through the main loop.
    if (header.length == 0)
      {
        self->handle_payload ();
        return;
      }
    g_input_stream_read_all_async (self->input (), self->payload_.data (), self->payload_.size (), G_PRIORITY_DEFAULT,
                                   self->cancellable_, on_payload_ready, self);
  }

  static void on_payload_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
  {
    auto *self = static_cast<Session *> (user_data);
    const gssize got = finish_read (source, result, self);
    if (got < 0)
      return;
    if (static_cast<gsize> (got) < self->payload_.size ())
      {
        self->end ("closed inside a packet");
        return;
      }
    self->handle_payload ();
  }

  // A malformed payload costs only its own packet: the header's length was consumed in full, so
  // the stream already stands at the next header. The read that follows keeps the cycle going;
  // without it the session would fall silent.
  void handle_payload ()
  {
    std::string problem;
    auto packet = parse_payload (payload_, &problem);
    if (!packet)
      say ("malformed packet skipped: %s", problem.c_str ());
    else
      handle_packet (*packet);
    read_header ();
  }

  // Null for an id not added on this connection, after saying so; callers then skip the packet.
  // Ids are looked up per session, so two connections may use the same one.
  Device *device_for (const Packet &packet)
  {
    auto found = devices_.find (packet.device_id);
    if (found == devices_.end ())
      {
        say ("%s for unknown device id %d", packet_type_name (packet.type).c_str (), packet.device_id);
        return nullptr;
      }
    return found->second.get ();
  }

  // Cases that deal with their packet return. Whatever leaves the switch, including a type value
  // outside the enumeration, reaches the "ignored" line at the end.
  void handle_packet (const Packet &packet)
  {
    switch (static_cast<KuxUdrPacketType> (packet.type))
      {
      case UDR_DEVICE_ADDED:
        {
          say ("UDR_DEVICE_ADDED id %d: %s", packet.device_id, packet.text.c_str ());
          auto device = std::make_unique<Device> ();
          device->id = packet.device_id;
          device->status_text = packet.text;
          if (options.send_size > 0)
            device->checker = std::make_unique<EchoChecker> (static_cast<size_t> (options.send_size));
          // A repeated id replaces the earlier Device, and its counters and checker go with it.
          devices_[packet.device_id] = std::move (device);
          if (options.connect)
            {
              say ("UDR_CONNECT_REQUEST id %d as %s", packet.device_id, options.name.c_str ());
              queue (build_connect_request (next_sequence_id++, packet.device_id, options.name));
            }
          return;
        }
      case UDR_DEVICE_REMOVED:
        {
          say ("UDR_DEVICE_REMOVED id %d: %s", packet.device_id, packet.text.c_str ());
          if (Device *device = device_for (packet))
            {
              // The Device stays in the map so that the summary still reports it and data arriving
              // late still finds it. `removed`, not `connected`, is what stops further blocks and
              // rate lines.
              device->removed = true;
              device->status_text = packet.text;
              if (device->checker)
                device->checker->abandon ();
            }
          return;
        }
      case UDR_CONNECT_ESTABLISHED_ANSWER:
        {
          say ("UDR_CONNECT_ESTABLISHED_ANSWER id %d, session %s", packet.device_id, packet.text.c_str ());
          if (Device *device = device_for (packet))
            device->connected = true;
          return;
        }
      case UDR_CONNECT_ERROR_ANSWER:
        say ("UDR_CONNECT_ERROR_ANSWER id %d", packet.device_id);
        return;
      case UDR_DATA_PACKET:
        {
          Device *device = device_for (packet);
          if (device == nullptr)
            return;
          device->packets++;
          // Counts the whole data area. With --send 64 an intact echo adds 72 bytes, as the two
          // size words in front of the block are included.
          device->bytes += packet.data.size ();
          if (device->checker)
            take_echo (*device, packet.data);
          return;
        }
      // Requests go from this end to the service, so receiving one calls for no action beyond the
      // line below.
      case UDR_CONNECT_REQUEST:
      case UDR_DISCONNECT_REQUEST:
        break;
      }
    say ("%s from the service ignored", packet_type_name (packet.type).c_str ());
  }

  void take_echo (Device &device, std::span<const uint8_t> data)
  {
    // take() returns only a verdict, so the size of a gap is the growth of the lost count: 3
    // before and 5 after means 2 blocks missing.
    uint64_t lost_before = device.checker->lost ();
    switch (device.checker->take (data))
      {
      case EchoChecker::Verdict::kInOrder:
        return;
      case EchoChecker::Verdict::kAfterGap:
        say ("id %d: LOSS: %llu block(s) missing", device.id,
             static_cast<unsigned long long> (device.checker->lost () - lost_before));
        return;
      case EchoChecker::Verdict::kLate:
        say ("id %d: OUT OF ORDER: a block came back after a later one", device.id);
        return;
      case EchoChecker::Verdict::kCorrupt:
        say ("id %d: CORRUPT: %zu data bytes do not hold a block of %d bytes as sent", device.id, data.size (),
             options.send_size);
        return;
      }
  }

  /* ---- writing ---- */

  void queue (std::vector<uint8_t> packet)
  {
    // Packets leave in the order they are queued. A write is started here only when none is in
    // flight; otherwise on_write_ready picks this packet up once the earlier ones are out. After
    // the session has ended the packet is dropped.
    if (ended_)
      return;
    write_queue_.push_back (std::move (packet));
    if (!writing_)
      write_next ();
  }

  // Call it only when no write is in flight: it overwrites `in_flight_`, and an output stream
  // accepts one pending operation at a time.
  void write_next ()
  {
    if (write_queue_.empty () || ended_)
      {
        writing_ = false;
        return;
      }
    writing_ = true;
    // The async write uses this buffer without copying it, so the bytes move to a member that
    // stays unchanged until the write completes.
    in_flight_ = std::move (write_queue_.front ());
    write_queue_.pop_front ();
    g_output_stream_write_all_async (output (), in_flight_.data (), in_flight_.size (), G_PRIORITY_DEFAULT,
                                     cancellable_, on_write_ready, this);
  }

  static void on_write_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
  {
    g_autoptr (GError) error = nullptr;
    if (!g_output_stream_write_all_finish (G_OUTPUT_STREAM (source), result, nullptr, &error))
      {
        // As with reads, a cancelled write may outlive its session. `writing_` stays true after a
        // failure, so nothing starts another write on the broken stream.
        if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
          static_cast<Session *> (user_data)->end (error->message);
        return;
      }
    static_cast<Session *> (user_data)->write_next ();
  }

  // A reference of its own, taken in the constructor, so callers keep and release theirs
  // independently.
  GIOStream *connection_;
  GCancellable *cancellable_;
  std::string peer_;
  bool ended_ = false;
  guint8 header_[KUX_UDR_HEADER_SIZE] = {};
  std::vector<uint8_t> payload_;
  std::deque<std::vector<uint8_t>> write_queue_;
  std::vector<uint8_t> in_flight_;
  bool writing_ = false;
  std::map<int32_t, std::unique_ptr<Device>> devices_;
};

/* Drops ended sessions, keeping their devices for the summary.  Called from
 * the timers, never from inside a session's own completion. */
void
reap_sessions ()
{
  for (auto it = sessions.begin (); it != sessions.end ();)
    if ((*it)->ended ())
      {
        // The devices are moved out before the erase, which destroys the session and whatever its
        // map still owns. The peer is stored along with each of them.
        for (auto &[id, device] : (*it)->devices ())
          finished_devices.emplace_back ((*it)->peer (), std::move (device));
        it = sessions.erase (it);
      }
    else
      {
        ++it;
      }
}

// Used for messages only, hence a placeholder instead of an error when the socket has no internet
// address or is already disconnected.
std::string
peer_address (GSocketConnection *connection)
{
  g_autoptr (GSocketAddress) address = g_socket_connection_get_remote_address (connection, nullptr);
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS (address))
    return "(unknown peer)";
  g_autofree char *ip = g_inet_address_to_string (g_inet_socket_address_get_address (G_INET_SOCKET_ADDRESS (address)));
  g_autofree char *text = g_strdup_printf ("%s:%u", ip,
                                           g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (address)));
  return text;
}

/* One TLS handshake with the service, before its session starts. */
struct Handshake {
  // The reference from g_tls_server_connection_new; on_handshake_ready releases it on both
  // outcomes.
  GIOStream *tls;
  std::string peer;
  std::string presented; /* the pin of the certificate the service presented */
};

// Decides by comparing pins and ignores the certificate flags, so an unknown issuer does not
// matter. The presented pin is kept because on_handshake_ready needs it to tell a refused
// certificate from other failures. Without a computable pin the string is empty and cannot match
// the parsed one.
gboolean
on_accept_service_certificate (GTlsConnection *, GTlsCertificate *certificate, GTlsCertificateFlags,
                               gpointer user_data) noexcept
{
  auto *handshake = static_cast<Handshake *> (user_data);
  g_autofree char *pin = kux_identity_certificate_sha256 (certificate);
  handshake->presented = pin != nullptr ? pin : "";
  return handshake->presented == options.client_sha256;
}

void
on_handshake_ready (GObject *source, GAsyncResult *result, gpointer user_data) noexcept
{
  // Takes back ownership of the Handshake that on_incoming allocated, so it is freed on either
  // path.
  std::unique_ptr<Handshake> handshake (static_cast<Handshake *> (user_data));
  g_autoptr (GError) error = nullptr;
  if (!g_tls_connection_handshake_finish (G_TLS_CONNECTION (source), result, &error))
    {
      // A pin that was presented and differs explains the failure better than GLib's general
      // message. In the remaining cases, such as no certificate at all, the error text is what is
      // known.
      if (!handshake->presented.empty () && handshake->presented != options.client_sha256)
        say ("refused the receiver connection from %s: its certificate %s is not the pinned one",
             handshake->peer.c_str (), handshake->presented.c_str ());
      else
        say ("TLS handshake with %s failed: %s", handshake->peer.c_str (), error->message);
      g_object_unref (handshake->tls);
      return;
    }
  // The Session takes its own reference, so the one held by the handshake is dropped right after.
  sessions.push_back (std::make_unique<Session> (handshake->tls, handshake->peer));
  g_object_unref (handshake->tls);
}

// Runs on the main loop for each accepted connection. Plain TCP gets a Session at once; with TLS
// the Session is created only after the handshake succeeds, so no packet is read from a peer that
// has not shown the pinned certificate.
gboolean
on_incoming (GSocketService *, GSocketConnection *connection, GObject *, gpointer) noexcept
{
  const std::string peer = peer_address (connection);
  if (options.tls_certificate == nullptr)
    {
      sessions.push_back (std::make_unique<Session> (G_IO_STREAM (connection), peer));
      return TRUE;
    }
  g_autoptr (GError) error = nullptr;
  GIOStream *tls = g_tls_server_connection_new (G_IO_STREAM (connection), options.tls_certificate, &error);
  if (tls == nullptr)
    {
      say ("TLS with %s is not possible: %s", peer.c_str (), error->message);
      return TRUE;
    }
  /* The pin, not a certificate authority, decides. */
  g_object_set (tls, "authentication-mode", G_TLS_AUTHENTICATION_REQUIRED, nullptr);
  // With no database every certificate fails validation as having an unknown issuer, and GLib then
  // emits "accept-certificate". That puts each peer through the pin check; with the system's
  // database a certificate from a known authority could pass without it.
  g_tls_connection_set_database (G_TLS_CONNECTION (tls), nullptr);
  auto *handshake = new Handshake{ tls, peer, {} };
  g_signal_connect (tls, "accept-certificate", G_CALLBACK (on_accept_service_certificate), handshake);
  // Asynchronous, so a slow or silent peer does not hold up the other sessions.
  g_tls_connection_handshake_async (G_TLS_CONNECTION (tls), G_PRIORITY_DEFAULT, nullptr, on_handshake_ready, handshake);
  return TRUE;
}

/* --make-identity: a new key pair in @dir, and its pin. */
int
make_identity (const char *dir)
{
  // Returns the exit status for main: 0 when both files are written, 1 otherwise.
  g_autoptr (GError) error = nullptr;
  g_autofree char *key_pem = nullptr;
  g_autofree char *certificate_pem = nullptr;
  g_autofree char *key_path = g_build_filename (dir, "key.pem", nullptr);
  g_autofree char *certificate_path = g_build_filename (dir, "cert.pem", nullptr);
  // An existing directory counts as success and keeps its mode; 0700 applies to directories
  // created here.
  if (g_mkdir_with_parents (dir, 0700) != 0)
    {
      g_printerr ("kux-remote: cannot make %s: %s\n", dir, g_strerror (errno));
      return 1;
    }
  g_autofree char *name = g_strdup_printf ("kux-remote %s", g_get_host_name ());
  // The steps stop at the first failure, so `error` is set at most once and describes that step.
  // Existing files of these names are replaced, which changes the pin that the other side has to
  // know.
  if (!kux_identity_generate_pem (name, &key_pem, &certificate_pem, &error)
      || !g_file_set_contents_full (key_path, key_pem, -1, G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)
      || !g_file_set_contents_full (certificate_path, certificate_pem, -1, G_FILE_SET_CONTENTS_CONSISTENT, 0644,
                                    &error))
    {
      g_printerr ("kux-remote: cannot make the identity: %s\n", error->message);
      return 1;
    }
  // The pin is computed from the same PEM text that was written, so it belongs to cert.pem.
  g_autoptr (GTlsCertificate) certificate = g_tls_certificate_new_from_pem (certificate_pem, -1, &error);
  g_autofree char *pin = certificate != nullptr ? kux_identity_certificate_sha256 (certificate) : nullptr;
  g_print ("wrote %s and %s\n", key_path, certificate_path);
  if (pin != nullptr)
    g_print ("pin %s\n", pin);
  return 0;
}

gboolean
on_send_timeout (gpointer) noexcept
{
  // The source keeps running idly while draining, because main removes it by id at the end and it
  // has to exist until then.
  if (!draining)
    for (auto &session : sessions)
      if (!session->ended ())
        session->send_blocks ();
  return G_SOURCE_CONTINUE;
}

gboolean
on_rate_timeout (gpointer) noexcept
{
  // Comes before the --quiet test, so ended sessions are released every second even when no rate
  // lines are printed.
  reap_sessions ();
  if (options.quiet)
    return G_SOURCE_CONTINUE;
  for (auto &session : sessions)
    for (auto &[id, device] : session->devices ())
      {
        if (device->removed)
          continue;
        // The difference is printed as a rate without dividing by time, which holds because main
        // runs this timer once a second: a total of 250 after 200 at the last tick reads "50
        // packets/s". Changing the interval means scaling here.
        uint64_t packets = device->packets - device->packets_at_tick;
        uint64_t bytes = device->bytes - device->bytes_at_tick;
        device->packets_at_tick = device->packets;
        device->bytes_at_tick = device->bytes;
        std::string line = "id " + std::to_string (id) + ": " + std::to_string (packets) + " packets/s, "
                           + format_rate (static_cast<double> (bytes)) + "; total " + std::to_string (device->packets)
                           + " packets, " + std::to_string (device->bytes) + " bytes";
        if (device->checker)
          line += "; " + device->checker->summary ();
        say ("%s", line.c_str ());
      }
  return G_SOURCE_CONTINUE;
}

/* Prints the summary of every device; TRUE when no check failed. */
bool
print_summary ()
{
  // Moves devices of ended sessions to `finished_devices` first; the two loops below then meet
  // each device once, in one list or the other.
  reap_sessions ();
  bool clean = true;
  auto report = [&] (Device &device) {
    if (!device.checker)
      {
        say ("summary: id %d: %llu packets, %llu bytes", device.id, static_cast<unsigned long long> (device.packets),
             static_cast<unsigned long long> (device.bytes));
        return;
      }
    // finish() turns blocks that did not come back into losses, so it has to precede clean() and
    // summary(). Otherwise a device that returned nothing would still pass. Devices without a
    // checker have no influence on the result.
    device.checker->finish ();
    clean = clean && device.checker->clean ();
    say ("summary: id %d: %s: %s", device.id, device.checker->summary ().c_str (),
         device.checker->clean () ? "no loss or corruption" : "LOSS OR CORRUPTION");
  };
  for (auto &session : sessions)
    for (auto &[id, device] : session->devices ())
      report (*device);
  for (auto &[peer, device] : finished_devices)
    report (*device);
  return clean;
}

// Shared between main and the stop callbacks through their user data. `status` is set before
// `done` ends the loop; `drain_deadline` is in monotonic microseconds and has meaning only once
// draining has begun.
struct Run {
  bool done = false;
  gint64 drain_deadline = 0;
  int status = 0;
};

// Leaves out removed devices and ended sessions, from which no more echoes are expected; waiting
// for them would use up the full drain time. With no devices the answer is true at once.
bool
all_returned ()
{
  for (auto &session : sessions)
    for (auto &[id, device] : session->devices ())
      if (device->checker && !device->removed && !session->ended () && device->checker->outstanding () > 0)
        return false;
  return true;
}

gboolean
on_drain_timeout (gpointer user_data) noexcept
{
  auto *run = static_cast<Run *> (user_data);
  // Polled every 20 ms, so a stop with nothing outstanding ends at the first tick, and one with
  // missing blocks ends after about 2 s.
  if (all_returned () || g_get_monotonic_time () >= run->drain_deadline)
    {
      run->status = print_summary () ? 0 : 1;
      run->done = true;
      return G_SOURCE_REMOVE;
    }
  return G_SOURCE_CONTINUE;
}

/* Stops sending, waits up to 2 s for the blocks still under way, then
 * summarises and ends. */
gboolean
on_stop (gpointer user_data) noexcept
{
  auto *run = static_cast<Run *> (user_data);
  // A second request cuts the drain short and summarises at once. The end of --duration counts as
  // one too: with --duration 5 and an interrupt at 4.5 s, the run ends at 5 s and not at 6.5 s.
  if (draining)
    {
      run->status = print_summary () ? 0 : 1;
      run->done = true;
      return G_SOURCE_CONTINUE;
    }
  draining = true;
  run->drain_deadline = g_get_monotonic_time () + 2 * G_USEC_PER_SEC;
  g_timeout_add (20, on_drain_timeout, run);
  // Keeps the Unix signal source installed, both for a second request and for the StopRequests
  // destructor, which removes it by id.
  return G_SOURCE_CONTINUE;
}

gboolean
on_duration_timeout (gpointer user_data) noexcept
{
  // The result of on_stop is dropped: it asks to continue, but this timer has to fire just once.
  on_stop (user_data);
  return G_SOURCE_REMOVE;
}

// Returns the exit status for wrong usage, so that main can report and leave in one statement.
int
usage_error (const std::string &message)
{
  g_printerr ("kux-remote: %s (see kux-remote --help)\n", message.c_str ());
  return 2;
}

bool
parse_listen (const char *text, GError **error)
{
  // The current `options.port` is the default for a text without a port, so this has to run before
  // --port is applied. A host name passes here and is turned down later by main, which wants a
  // numeric address.
  g_autoptr (GSocketConnectable) address = g_network_address_parse (text, options.port, error);
  if (address == nullptr)
    return false;
  options.host = g_network_address_get_hostname (G_NETWORK_ADDRESS (address));
  options.port = g_network_address_get_port (G_NETWORK_ADDRESS (address));
  return true;
}

}  // namespace

int
main (int argc, char **argv)
{
  kux::tool::start_program ();
  kux::tool::line_buffered_stdout ();

  char *listen = nullptr, *name = nullptr;
  char *tls_cert = nullptr, *tls_key = nullptr, *client_sha256 = nullptr, *make_identity_dir = nullptr;
  int port = -1, send_size = 0, every_ms = 0, duration_s = 0;
  gboolean no_connect = FALSE, quiet = FALSE, version = FALSE;
  GOptionEntry entries[] = {
    { "listen", 0, 0, G_OPTION_ARG_STRING, &listen, "Address to listen on (default 127.0.0.1:7000)", "HOST:PORT" },
    { "port", 0, 0, G_OPTION_ARG_INT, &port, "Port to listen on (0: any free one)", "PORT" },
    { "name", 0, 0, G_OPTION_ARG_STRING, &name, "Name sent in connect requests (default the host name)", "NAME" },
    { "no-connect", 0, 0, G_OPTION_ARG_NONE, &no_connect, "Do not ask to connect to added devices", nullptr },
    { "quiet", 0, 0, G_OPTION_ARG_NONE, &quiet, "No rate line every second", nullptr },
    { "send", 0, 0, G_OPTION_ARG_INT, &send_size, "Send numbered test blocks of SIZE bytes", "SIZE" },
    { "every", 0, 0, G_OPTION_ARG_INT, &every_ms, "... one per device every MS milliseconds", "MS" },
    { "duration", 0, 0, G_OPTION_ARG_INT, &duration_s, "Stop after S seconds and print the summary", "S" },
    { "tls-cert", 0, 0, G_OPTION_ARG_FILENAME, &tls_cert, "Serve TLS with this certificate (PEM)", "FILE" },
    { "tls-key", 0, 0, G_OPTION_ARG_FILENAME, &tls_key, "... and this private key (PEM)", "FILE" },
    { "client-sha256", 0, 0, G_OPTION_ARG_STRING, &client_sha256,
      "... accepting only the service whose certificate has this SHA-256", "HEX" },
    { "make-identity", 0, 0, G_OPTION_ARG_FILENAME, &make_identity_dir,
      "Write a new key pair (key.pem, cert.pem) into DIR, print its pin and exit", "DIR" },
    { "version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("- a demo remote end for kux-usbservice");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_set_description (context, "Exit status: 0 no loss or corruption seen; 1 a loss or corruption, or a "
                                             "failed start; 2 usage error.");
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    return usage_error (error->message);
  // The option parser allocates these strings, and the owners free them when main returns. The
  // plain pointers stay in use below, where null means the option was not given.
  g_autofree char *listen_owned = listen;
  g_autofree char *name_owned = name;
  g_autofree char *tls_cert_owned = tls_cert;
  g_autofree char *tls_key_owned = tls_key;
  g_autofree char *client_sha256_owned = client_sha256;
  g_autofree char *make_identity_owned = make_identity_dir;
  if (version)
    {
      g_print ("kux-remote %s\n", kux::tool::version ());
      return 0;
    }
  // Parsing has removed the options it knows from argv, so anything left after the program name is
  // a stray argument.
  if (argc > 1)
    return usage_error (std::string ("unexpected argument '") + argv[1] + "'");
  if (make_identity_dir != nullptr)
    return make_identity (make_identity_dir);
  // Owns the certificate until main returns; `options.tls_certificate` only borrows it, so it must
  // outlive the service and the sessions.
  g_autoptr (GTlsCertificate) certificate = nullptr;
  if (tls_cert != nullptr || tls_key != nullptr || client_sha256 != nullptr)
    {
      /* TLS without a pin would take any client: all three or none. */
      if (tls_cert == nullptr || tls_key == nullptr || client_sha256 == nullptr)
        return usage_error ("TLS needs all of --tls-cert, --tls-key and --client-sha256");
      // The parsed form is what gets stored, as on_accept_service_certificate compares the pins as
      // plain strings.
      g_autofree char *pin = kux_identity_parse_pin (client_sha256);
      if (pin == nullptr)
        return usage_error ("--client-sha256 must be 64 hex digits");
      certificate = g_tls_certificate_new_from_files (tls_cert, tls_key, &error);
      if (certificate == nullptr)
        {
          g_printerr ("kux-remote: cannot read the TLS identity: %s\n", error->message);
          return 1;
        }
      options.tls_certificate = certificate;
      options.client_sha256 = pin;
    }
  if (listen != nullptr && !parse_listen (listen, &error))
    return usage_error ("--listen: " + std::string (error->message));
  // Being later, --port overrides a port given in --listen. -1 stands for not given, since 0 is a
  // valid request for any free port.
  if (port >= 0)
    {
      if (port > 65535)
        return usage_error ("--port must be 0 to 65535");
      options.port = static_cast<guint16> (port);
    }
  // The lower bound is the block's 32-bit number, which has to fit. --send 0 is the same as
  // leaving the option out.
  if (send_size != 0 && (send_size < static_cast<int> (kMinBlockSize) || send_size > 1024 * 1024))
    return usage_error ("--send SIZE must be 4 to 1048576 bytes");
  if (send_size != 0 && every_ms <= 0)
    return usage_error ("--send needs --every MS (at least 1)");
  if (send_size == 0 && every_ms != 0)
    return usage_error ("--every needs --send SIZE");
  if (duration_s < 0)
    return usage_error ("--duration must not be negative");
  options.name = name != nullptr ? name : g_get_host_name ();
  options.connect = !no_connect;
  options.quiet = quiet;
  options.send_size = send_size;
  options.every_ms = every_ms;
  options.duration_s = duration_s;

  // Takes literal IPv4 or IPv6 addresses only, so no name lookup takes place and the address
  // listened on is the one typed.
  g_autoptr (GInetAddress) inet = g_inet_address_new_from_string (options.host.c_str ());
  if (inet == nullptr)
    return usage_error ("--listen needs a numeric address, not '" + options.host + "'");
  g_autoptr (GSocketAddress) address = g_inet_socket_address_new (inet, options.port);
  g_autoptr (GSocketService) service = g_socket_service_new ();
  g_autoptr (GSocketAddress) effective = nullptr;
  if (!g_socket_listener_add_address (G_SOCKET_LISTENER (service), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                      nullptr, &effective, &error))
    {
      g_printerr ("kux-remote: cannot listen on %s:%u: %s\n", options.host.c_str (), options.port, error->message);
      return 1;
    }
  /* With port 0 the system chose one: name that one. */
  options.port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (effective));
  g_signal_connect (service, "incoming", G_CALLBACK (on_incoming), nullptr);
  g_socket_service_start (service);
  // Brackets around an IPv6 address keep its colons apart from the one before the port.
  say ("listening on %s%s%s:%u as %s",
       inet != nullptr && g_inet_address_get_family (inet) == G_SOCKET_FAMILY_IPV6 ? "[" : "", options.host.c_str (),
       g_inet_address_get_family (inet) == G_SOCKET_FAMILY_IPV6 ? "]" : "", options.port, options.name.c_str ());
  if (certificate != nullptr)
    {
      g_autofree char *pin = kux_identity_certificate_sha256 (certificate);
      say ("TLS with pin %s; accepting only the service of pin %s", pin, options.client_sha256.c_str ());
    }

  // Declared before the StopRequests and the timers that keep its address; it has to outlive every
  // loop iteration.
  Run run;
  // Held by pointer so that it can be destroyed at a chosen point below. From here on a stop
  // request goes through on_stop.
  auto stop_requests = std::make_unique<kux::tool::StopRequests> (on_stop, &run);
  guint rate_source = g_timeout_add_seconds (1, on_rate_timeout, nullptr);
  guint send_source = send_size > 0 ? g_timeout_add (static_cast<guint> (every_ms), on_send_timeout, nullptr) : 0;
  if (duration_s > 0)
    g_timeout_add_seconds (static_cast<guint> (duration_s), on_duration_timeout, &run);

  // Blocks until a source is ready, dispatches it and tests again. `done` is set only by callbacks
  // dispatched here on the same thread, so it needs no lock or wakeup.
  while (!run.done)
    g_main_context_iteration (nullptr, TRUE);

  g_socket_service_stop (service);
  // The summary is already printed at this point. That matters on Windows, where the reset
  // releases a waiting close handler and the process may end at once.
  stop_requests.reset ();
  g_source_remove (rate_source);
  // 0 means --send was not given and no source exists; passing it to g_source_remove would raise a
  // GLib critical.
  if (send_source != 0)
    g_source_remove (send_source);
  // These are globals: cleared here, their connections are closed while the certificate in main is
  // still alive, instead of during static destruction.
  sessions.clear ();
  finished_devices.clear ();
  return run.status;
}
