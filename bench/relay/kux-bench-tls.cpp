/* Group 10: the direct route over TLS beside the same route in the clear,
 * taken in the same run with the same remote end code: driver -> remote at
 * 16 KiB and 1 KiB blocks, the echo round trip of 1 KiB blocks, and the
 * resident memory an idle TLS receiver costs beyond a plain one.
 *
 * The remote end is OpenSSL on the accepted socket (TLS server, requiring
 * the service's certificate and checking its pin after the handshake); the
 * plain remote end is the same code on the bare socket.
 */
#include "bench/relay/kux-bench-groups.h"
#include "bench/relay/kux-bench-report.h"

#include "identity/kux-identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kux::bench {

namespace {

/* The remote end's TLS identity, made once per run. */
struct RemoteIdentity {
  SSL_CTX *context = nullptr;
  std::string pin;

  bool make ()
  {
    g_autofree char *key_pem = nullptr;
    g_autofree char *certificate_pem = nullptr;
    if (!kux_identity_generate_pem ("kux-bench remote", &key_pem, &certificate_pem, nullptr))
      return false;
    BIO *key_bio = BIO_new_mem_buf (key_pem, -1);
    BIO *certificate_bio = BIO_new_mem_buf (certificate_pem, -1);
    EVP_PKEY *key = PEM_read_bio_PrivateKey (key_bio, nullptr, nullptr, nullptr);
    X509 *certificate = PEM_read_bio_X509 (certificate_bio, nullptr, nullptr, nullptr);
    BIO_free (key_bio);
    BIO_free (certificate_bio);
    context = SSL_CTX_new (TLS_server_method ());
    bool ok = key != nullptr && certificate != nullptr && context != nullptr
              && SSL_CTX_use_certificate (context, certificate) == 1 && SSL_CTX_use_PrivateKey (context, key) == 1;
    if (ok)
      {
        unsigned char digest[32];
        unsigned int length = 0;
        X509_digest (certificate, EVP_sha256 (), digest, &length);
        pin.clear ();
        for (unsigned int i = 0; i < length; i++)
          {
            char pair[3];
            g_snprintf (pair, sizeof pair, "%02x", digest[i]);
            pin += pair;
          }
        /* The pin decides: any certificate is taken in the handshake. */
        SSL_CTX_set_verify (context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                            [] (int, X509_STORE_CTX *) { return 1; });
        SSL_CTX_set_min_proto_version (context, TLS1_2_VERSION);
      }
    EVP_PKEY_free (key);
    X509_free (certificate);
    return ok;
  }

  ~RemoteIdentity ()
  {
    if (context != nullptr)
      SSL_CTX_free (context);
  }
};

/* One remote end: the accepted socket, with TLS over it or without. */
class Remote {
 public:
  Remote (int fd, SSL *ssl) : fd_ (fd), ssl_ (ssl), buffer_ (1u << 20) {}
  ~Remote ()
  {
    if (ssl_ != nullptr)
      SSL_free (ssl_);
    if (fd_ >= 0)
      close (fd_);
  }
  Remote (const Remote &) = delete;
  Remote &operator= (const Remote &) = delete;

  bool write (const std::vector<uint8_t> &data)
  {
    if (ssl_ == nullptr)
      return write_all (fd_, data.data (), data.size ());
    size_t done = 0;
    while (done < data.size ())
      {
        const int n = SSL_write (ssl_, data.data () + done, static_cast<int> (data.size () - done));
        if (n <= 0)
          return false;
        done += static_cast<size_t> (n);
      }
    return true;
  }

  /* The next packet; false when the stream ends, fails or times out. */
  bool next (UdrView *packet)
  {
    if (!fill (KUX_UDR_HEADER_SIZE))
      return false;
    uint32_t length = 0;
    memcpy (&length, buffer_.data () + start_, 4);
    if (length > KUX_UDR_MAX_PAYLOAD_LENGTH || !fill (KUX_UDR_HEADER_SIZE + length))
      return false;
    const uint8_t *payload = buffer_.data () + start_ + KUX_UDR_HEADER_SIZE;
    packet->payload = payload;
    packet->payload_length = length;
    packet->type = length >= 4
                       ? payload[0] | payload[1] << 8 | payload[2] << 16 | static_cast<uint32_t> (payload[3]) << 24
                       : 0;
    packet->device_id = 0;
    if (length >= 8)
      memcpy (&packet->device_id, payload + 4, 4);
    packet->data_length = 0;
    if (length >= 16)
      memcpy (&packet->data_length, payload + 12, 4);
    start_ += KUX_UDR_HEADER_SIZE + length;
    return true;
  }

  void shutdown_socket () { shutdown (fd_, SHUT_RDWR); }

 private:
  bool fill (size_t wanted)
  {
    if (end_ - start_ >= wanted)
      return true;
    if (start_ + wanted > buffer_.size ())
      {
        memmove (buffer_.data (), buffer_.data () + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        if (wanted > buffer_.size ())
          buffer_.resize (wanted);
      }
    while (end_ - start_ < wanted)
      {
        const size_t room = buffer_.size () - end_;
        const ssize_t n = ssl_ != nullptr ? SSL_read (ssl_, buffer_.data () + end_, static_cast<int> (room))
                                          : recv (fd_, buffer_.data () + end_, room, 0);
        if (n <= 0)
          return false;
        end_ += static_cast<size_t> (n);
      }
    return true;
  }

  int fd_;
  SSL *ssl_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0, end_ = 0;
};

/* "add-connection" for @session to @port; with @identity over TLS. */
GVariant *
connection_args (const char *session, uint16_t port, const RemoteIdentity *identity)
{
  char target[64];
  g_snprintf (target, sizeof target, "127.0.0.1:%u", port);
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  g_variant_builder_add (&builder, "{sv}", "session-id", g_variant_new_string (session));
  g_variant_builder_add (&builder, "{sv}", "direct-connection", g_variant_new_string (target));
  if (identity != nullptr)
    g_variant_builder_add (&builder, "{sv}", "tls-sha256", g_variant_new_string (identity->pin.c_str ()));
  return g_variant_builder_end (&builder);
}

/* Connects a session of @control to a new remote end: plain, or TLS with
 * @identity (the handshake runs while "add-connection" waits for it). */
std::unique_ptr<Remote>
connect_remote (ControlClient &control, const char *session, const RemoteIdentity *identity,
                const std::string &service_pin)
{
  uint16_t port = 0;
  int listener = listen_loopback (&port, 16);
  if (listener < 0)
    return nullptr;
  int fd = -1;
  SSL *ssl = nullptr;
  bool handshaken = false;
  std::thread accepter ([&] {
    fd = accept_one (listener, 10000);
    if (fd < 0 || identity == nullptr)
      return;
    ssl = SSL_new (identity->context);
    SSL_set_fd (ssl, fd);
    if (SSL_accept (ssl) != 1)
      return;
    /* The service is the one whose pin "get-identity" gave. */
    X509 *peer = SSL_get1_peer_certificate (ssl);
    unsigned char *der = nullptr;
    const int length = peer != nullptr ? i2d_X509 (peer, &der) : 0;
    g_autofree char *pin = length > 0 ? g_compute_checksum_for_data (G_CHECKSUM_SHA256, der, length) : nullptr;
    OPENSSL_free (der);
    X509_free (peer);
    handshaken = pin != nullptr && service_pin == pin;
  });
  const bool ok = control.status ("add-connection", connection_args (session, port, identity)) == "OK";
  accepter.join ();
  close (listener);
  ERR_clear_error ();
  if (!ok || fd < 0 || (identity != nullptr && !handshaken))
    {
      if (ssl != nullptr)
        SSL_free (ssl);
      if (fd >= 0)
        close (fd);
      return nullptr;
    }
  set_timeouts (fd, 10000);
  return std::make_unique<Remote> (fd, ssl);
}

/* A service on @machine with one session over @identity (NULL: plain) and
 * its device announced. */
struct TlsSession {
  ServiceProcess service;
  ControlClient control;
  std::unique_ptr<Remote> remote;
  int32_t id = 0;

  bool open (const MachineOptions &machine, const RemoteIdentity *identity)
  {
    if (!service.start (machine_json (machine)) || !control.connect (service.port ()))
      return false;
    std::string service_pin;
    if (identity != nullptr)
      {
        g_autoptr (GVariant) reply = nullptr;
        if (control.send ("get-identity", nullptr))
          reply = control.read ("a{sv}");
        const char *pin = nullptr;
        if (reply == nullptr || !g_variant_lookup (reply, "certificate-sha256", "&s", &pin))
          return false;
        service_pin = pin;
      }
    remote = connect_remote (control, "bench", identity, service_pin);
    if (remote == nullptr || control.status ("add", ControlClient::port_args ("bench", kBenchHub, 1)) != "OK")
      return false;
    UdrView packet;
    while (remote->next (&packet))
      if (packet.type == UDR_DEVICE_ADDED)
        {
          id = packet.device_id;
          return true;
        }
    return false;
  }
};

/* MB/s of driver -> remote data at @block bytes a read. */
bool
stream_rate (size_t block, const RemoteIdentity *identity, double *mb_per_s)
{
  TlsSession session;
  if (!session.open (MachineOptions{ "stream", block, 1 }, identity))
    return false;
  UdrView packet;
  const double warm_end = now_seconds () + g_settings.warmup;
  while (now_seconds () < warm_end)
    if (!session.remote->next (&packet))
      return false;
  uint64_t bytes = 0, packets = 0;
  const double start = now_seconds ();
  double now = start;
  while (now < start + g_settings.window && bytes < (8ull << 30))
    {
      if (!session.remote->next (&packet))
        return false;
      if (packet.type == UDR_DATA_PACKET)
        {
          bytes += block;
          packets++;
        }
      if ((packets & 63) == 0)
        now = now_seconds ();
    }
  now = now_seconds ();
  *mb_per_s = static_cast<double> (bytes) / 1e6 / (now - start);
  session.remote->shutdown_socket ();
  return true;
}

/* The p99 of the 1 KiB echo round trip, in microseconds. */
bool
echo_p99 (const RemoteIdentity *identity, double *p99_us)
{
  TlsSession session;
  if (!session.open (MachineOptions{ "echo", 512, 1 }, identity))
    return false;
  UdrView packet;
  if (!session.remote->write (udr_connect_request (session.id, "bench-remote")))
    return false;
  while (session.remote->next (&packet) && packet.type != UDR_CONNECT_ESTABLISHED_ANSWER)
    ;
  const std::vector<uint8_t> block = udr_data_packet (session.id, 1024);
  std::vector<double> us;
  const double deadline = now_seconds () + 60;
  for (unsigned i = 0; i < g_settings.latency_blocks && now_seconds () < deadline; i++)
    {
      const double t = now_seconds ();
      if (!session.remote->write (block))
        return false;
      do
        if (!session.remote->next (&packet))
          return false;
      while (packet.type != UDR_DATA_PACKET);
      us.push_back ((now_seconds () - t) * 1e6);
    }
  if (us.empty ())
    return false;
  std::sort (us.begin (), us.end ());
  *p99_us = us[std::min (us.size () - 1, us.size () * 99 / 100)];
  return true;
}

/* Resident KiB one idle receiver costs: @n of them (plain or TLS) on one
 * service, against the service before them. */
bool
receiver_memory (unsigned n, const RemoteIdentity *identity, double *kib_each)
{
  ServiceProcess service;
  ControlClient control;
  if (!service.start (machine_json (MachineOptions{ "none", 512, 1 })) || !control.connect (service.port ()))
    return false;
  std::string service_pin;
  if (identity != nullptr)
    {
      g_autoptr (GVariant) reply = nullptr;
      if (control.send ("get-identity", nullptr))
        reply = control.read ("a{sv}");
      const char *pin = nullptr;
      if (reply == nullptr || !g_variant_lookup (reply, "certificate-sha256", "&s", &pin))
        return false;
      service_pin = pin;
    }
  /* One first, so that what every receiver shares (the TLS backend) is
   * loaded before the count starts. */
  std::vector<std::unique_ptr<Remote>> remotes;
  remotes.push_back (connect_remote (control, "warm", identity, service_pin));
  if (remotes.back () == nullptr)
    return false;
  g_usleep (300000);
  const double before = service.figures ().rss_kib;
  for (unsigned i = 0; i < n; i++)
    {
      const std::string session = "mem" + std::to_string (i);
      remotes.push_back (connect_remote (control, session.c_str (), identity, service_pin));
      if (remotes.back () == nullptr)
        return false;
    }
  g_usleep (300000);
  *kib_each = (service.figures ().rss_kib - before) / n;
  return true;
}

}  // namespace

void
run_tls ()
{
  const std::string group = "10. the direct route over TLS, beside it in the clear";
  RemoteIdentity identity;
  if (!identity.make ())
    {
      fail ("TLS remote end identity");
      return;
    }
  const unsigned receivers = g_settings.smoke ? 20 : 200;
  for (unsigned run = 0; run < g_settings.runs; run++)
    {
      for (const auto &[block, factor] : { std::pair<size_t, double>{ 16384, 0.6 }, { 1024, 0.3 } })
        {
          double plain = 0, tls = 0;
          if (!stream_rate (block, nullptr, &plain) || !stream_rate (block, &identity, &tls))
            {
              fail ("TLS stream " + size_label (block));
              continue;
            }
          Row &r = row (group, "driver -> remote, " + size_label (block) + " blocks, TLS", "MB/s");
          r.service.add (tls);
          r.baseline_name = "in the clear";
          r.baseline.add (plain);
          r.goals = { Goal{ true, factor, 0 } };
          r.goal_text = ">= " + std::to_string (factor).substr (0, 3) + "x in the clear";
        }

      double plain_p99 = 0, tls_p99 = 0;
      if (!echo_p99 (nullptr, &plain_p99) || !echo_p99 (&identity, &tls_p99))
        fail ("TLS echo round trip");
      else
        {
          Row &r = row (group, "echo round trip p99, 1 KiB, TLS", "us");
          r.service.add (tls_p99);
          r.baseline_name = "in the clear";
          r.baseline.add (plain_p99);
          r.goals = { Goal{ false, 1, 100 } };
          r.goal_text = "<= in the clear + 100 us";
        }

      double plain_kib = 0, tls_kib = 0;
      if (!receiver_memory (receivers, nullptr, &plain_kib) || !receiver_memory (receivers, &identity, &tls_kib))
        fail ("TLS receiver memory");
      else
        {
          Row &r = row (group, "idle receiver, resident memory, TLS", "KiB");
          r.service.add (tls_kib);
          r.baseline_name = "in the clear";
          r.baseline.add (plain_kib);
          r.goals = { Goal{ false, 1, 64 } };
          r.goal_text = "<= in the clear + 64 KiB";
        }
    }
}

}  // namespace kux::bench
