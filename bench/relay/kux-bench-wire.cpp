#include "bench/relay/kux-bench-wire.h"

#include "control/zeqpvq.h"

#include <glib/gstdio.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kux::bench {

namespace le = kux::le;

namespace {

// One path for the whole process, set by set_executable() and read by the forked child.
std::string g_executable;

// Port and address go in network byte order. Port 0 leaves the choice to the kernel when binding.
sockaddr_in
loopback (uint16_t port)
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons (port);
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  return address;
}

/* A JSON string literal. */
std::string
json_text (const std::string &text)
{
  // Escapes backslashes and quotes, so a\b becomes "a\\b" with its quotes. Control characters pass
  // through unchanged, so callers must not hand in any.
  std::string out = "\"";
  for (char c : text)
    {
      if (c == '\\' || c == '"')
        out += '\\';
      out += c;
    }
  return out + "\"";
}

// The instance is padded to four digits, so 7 ends in 0007. Callers give every node its own number
// to keep the keys distinct.
std::string
usb_driver_key (unsigned instance)
{
  char key[64];
  snprintf (key, sizeof key, "{36fc9e60-c465-11cf-8056-444553540000}\\%04u", instance);
  return key;
}

// The product number is written in decimal, so 0x5501 appears as 21761, while the vendor is a
// hexadecimal string.
std::string
device_json (unsigned product, const std::string &driver_key, const std::string &serial)
{
  std::ostringstream out;
  out << "{ \"vendor-id\": \"0x0781\", \"product-id\": " << product << ", \"interface-class\": [8, 6, 80], "
      << "\"manufacturer\": \"SanDisk\", \"product\": \"Bench device\", \"serial\": " << json_text (serial)
      << ", \"driver-key\": " << json_text (driver_key) << ", \"description\": \"USB Mass Storage Device\" }";
  return out.str ();
}

}  // namespace

// A monotonic clock, so setting the system time does not disturb a measurement. Only differences
// between two readings mean anything.
double
now_seconds ()
{
  return static_cast<double> (g_get_monotonic_time ()) / 1e6;
}

// 1500 ms splits into 1 s and 500000 us. When the time runs out, recv and send fail with an errno
// other than EINTR, which the loops below take as the end. A timeout of 0 would mean waiting
// without limit.
void
set_timeouts (int fd, int timeout_ms)
{
  timeval tv{ timeout_ms / 1000, (timeout_ms % 1000) * 1000 };
  setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int
listen_loopback (uint16_t *port, int backlog)
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // Binds to port 0, and getsockname() then overwrites address with the port the kernel picked.
  sockaddr_in address = loopback (0);
  socklen_t length = sizeof address;
  if (bind (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0 || listen (fd, backlog) != 0
      || getsockname (fd, reinterpret_cast<sockaddr *> (&address), &length) != 0)
    {
      ::close (fd);
      return -1;
    }
  *port = ntohs (address.sin_port);
  return fd;
}

// The listener stays open and belongs to the caller, as does the returned descriptor. A timeout
// and a poll error both give -1.
int
accept_one (int listen_fd, int timeout_ms)
{
  pollfd p{ listen_fd, POLLIN, 0 };
  if (poll (&p, 1, timeout_ms) != 1)
    return -1;
  int fd = accept4 (listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0)
    set_timeouts (fd, 10000);
  return fd;
}

// Tries again every 20 ms until the deadline, because the service may still be starting. Each
// attempt takes a new socket, since the state of one whose connect failed is unspecified. The loop
// tests at its end, so even a timeout of 0 gets one attempt.
int
connect_loopback (uint16_t port, int timeout_ms)
{
  const double deadline = now_seconds () + timeout_ms / 1000.0;
  do
    {
      int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0)
        return -1;
      sockaddr_in address = loopback (port);
      if (::connect (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) == 0)
        {
          set_timeouts (fd, 10000);
          return fd;
        }
      ::close (fd);
      g_usleep (20000);
    }
  while (now_seconds () < deadline);
  return -1;
}

// Goes on after partial sends and interrupted calls. After false an unknown part of the data may
// have gone out, so the stream can't be continued at a packet boundary.
bool
write_all (int fd, const void *data, size_t size)
{
  const auto *p = static_cast<const uint8_t *> (data);
  while (size > 0)
    {
      // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE and end the whole benchmark, where
      // a failed send is wanted.
      ssize_t n = ::send (fd, p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      p += n;
      size -= static_cast<size_t> (n);
    }
  return true;
}

// True means all size bytes arrived. A peer that closes earlier gives false, even when part of the
// data was already read.
bool
read_all (int fd, void *data, size_t size)
{
  auto *p = static_cast<uint8_t *> (data);
  while (size > 0)
    {
      ssize_t n = ::recv (fd, p, size, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      p += n;
      size -= static_cast<size_t> (n);
    }
  return true;
}

// The listener is closed again so that a child process can bind the number itself. Returns 0 when
// no listener could be made.
uint16_t
unused_port ()
{
  uint16_t port = 0;
  int fd = listen_loopback (&port, 1);
  if (fd >= 0)
    ::close (fd);
  return port;
}

/* UDR */

bool
UdrReader::fill (size_t wanted)
{
  // Unread bytes lie from start_ up to end_. After true at least wanted of them are there in one
  // piece, though they may have moved inside the buffer.
  if (end_ - start_ >= wanted)
    return true;
  if (wanted > buffer_.size ())
    {
      std::vector<uint8_t> bigger (wanted);
      std::memcpy (bigger.data (), buffer_.data () + start_, end_ - start_);
      buffer_.swap (bigger);
      // end_ has to be adjusted while start_ still holds the old offset.
      end_ -= start_;
      start_ = 0;
    }
  else if (start_ + wanted > buffer_.size ())
    {
      // There is room in total, but not behind start_. In a buffer of 1000 with unread bytes 900
      // to 950 and 200 wanted, the 50 bytes move to the front. The two ranges can overlap, hence
      // memmove.
      std::memmove (buffer_.data (), buffer_.data () + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
  while (end_ - start_ < wanted)
    {
      // Asks for all the free space, not just what is missing, so that one call can bring in many
      // small packets.
      ssize_t n = ::recv (fd_, buffer_.data () + end_, buffer_.size () - end_, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      end_ += static_cast<size_t> (n);
    }
  return true;
}

// Hands out a view into the buffer, not a copy. The payload pointer holds until the following
// call, whose fill() may move or replace the buffer.
bool
UdrReader::next (UdrView *packet)
{
  if (!fill (KUX_UDR_HEADER_SIZE))
    return false;
  const KuxUdrHeader header = kux_udr_header_parse (le::ConstBytes (buffer_.data () + start_, KUX_UDR_HEADER_SIZE));
  const uint32_t length = header.length;
  // The length is checked before fill(), which would otherwise grow the buffer to whatever the
  // header says. The payload address is worked out after it, because this second fill() can move
  // the bytes.
  if (length > KUX_UDR_MAX_PAYLOAD_LENGTH || !fill (KUX_UDR_HEADER_SIZE + length))
    return false;
  const le::ConstBytes payload (buffer_.data () + start_ + KUX_UDR_HEADER_SIZE, length);
  packet->payload = payload.data ();
  packet->payload_length = length;
  // A payload too short for a field gives 0 for it instead of failing the whole packet.
  packet->type = le::read_u32 (payload, KUX_UDR_TYPE_OFFSET).value_or (0);
  packet->device_id = static_cast<int32_t> (le::read_u32 (payload, KUX_UDR_DEVICE_ID_OFFSET).value_or (0));
  packet->data_length = packet->type == UDR_DATA_PACKET && kux_udr_payload_is_well_formed (payload)
                            ? le::read_u32 (payload, KUX_UDR_DATA_LENGTH_OFFSET).value_or (0)
                            : 0;
  start_ += KUX_UDR_HEADER_SIZE + length;
  return true;
}

// rest is what follows the type and device id in the payload. An empty vector means the frame
// could not be written.
std::vector<uint8_t>
udr_packet (uint32_t type, int32_t device_id, const std::vector<uint8_t> &rest)
{
  std::vector<uint8_t> out (KUX_UDR_HEADER_SIZE + KUX_UDR_ID_PAYLOAD_SIZE + rest.size ());
  /* The benchmark numbers nothing: the service reads no sequence number. */
  if (!kux_udr_write_frame (out, 0, type, device_id))
    return {};
  std::copy (rest.begin (), rest.end (), out.begin () + KUX_UDR_HEADER_SIZE + KUX_UDR_ID_PAYLOAD_SIZE);
  return out;
}

std::vector<uint8_t>
udr_data_packet (int32_t device_id, size_t data_size)
{
  constexpr size_t kFields = KUX_UDR_DATA_OFFSET - KUX_UDR_ID_PAYLOAD_SIZE; /* data_flag, data_length */
  std::vector<uint8_t> rest (kFields + data_size);
  // The field offsets count from the start of the payload, while rest begins after the id part, so
  // that part's size is taken off.
  le::write_u32 (rest, KUX_UDR_DATA_FLAG_OFFSET - KUX_UDR_ID_PAYLOAD_SIZE, KUX_UDR_DATA_FLAG);
  le::write_u32 (rest, KUX_UDR_DATA_LENGTH_OFFSET - KUX_UDR_ID_PAYLOAD_SIZE, static_cast<uint32_t> (data_size));
  for (size_t i = 0; i < data_size; i++)
    rest[kFields + i] = static_cast<uint8_t> (i * 7);
  return udr_packet (UDR_DATA_PACKET, device_id, rest);
}

std::vector<uint8_t>
udr_connect_request (int32_t device_id, const char *remote_name)
{
  // The + 1 takes the terminating zero into the packet.
  std::vector<uint8_t> rest (remote_name, remote_name + strlen (remote_name) + 1);
  return udr_packet (UDR_CONNECT_REQUEST, device_id, rest);
}

/* Control client */

ControlClient::~ControlClient ()
{
  close ();
}

// Drops an earlier connection first, so one client can be connected again.
bool
ControlClient::connect (uint16_t port, int timeout_ms)
{
  close ();
  fd_ = connect_loopback (port, timeout_ms);
  return fd_ >= 0;
}

void
ControlClient::close ()
{
  if (fd_ >= 0)
    ::close (fd_);
  fd_ = -1;
}

// Takes over a floating value such as those from connection_args() and port_args(), also when
// sending fails. A null value becomes the integer 0, because the "v" in the tuple needs something
// to hold.
bool
ControlClient::send (const char *name, GVariant *value)
{
  GVariant *command = g_variant_ref_sink (
      g_variant_new ("(sv)", name, value != nullptr ? value : g_variant_new_int32 (0)));
  GBytes *message = pvq_message_encode (command, nullptr);
  bool ok = message != nullptr && fd_ >= 0
            && write_all (fd_, g_bytes_get_data (message, nullptr), g_bytes_get_size (message));
  if (message != nullptr)
    g_bytes_unref (message);
  g_variant_unref (command);
  return ok;
}

// Reads one message, a 4-byte header that yields the size and then the body. The caller owns the
// returned variant. A null leaves the stream at an unknown point.
GVariant *
ControlClient::read (const char *type)
{
  uint8_t header[4];
  guint32 size = 0;
  if (fd_ < 0 || !read_all (fd_, header, sizeof header) || !pvq_message_header_decode (header, &size, nullptr))
    return nullptr;
  body_.resize (size);
  if (size > 0 && !read_all (fd_, body_.data (), size))
    return nullptr;
  // g_bytes_new() copies the body, so body_ can be reused for the following message.
  GBytes *bytes = g_bytes_new (body_.data (), size);
  GVariant *value = pvq_message_body_decode (type, bytes, nullptr);
  g_bytes_unref (bytes);
  return value;
}

// Sends one command and waits for its reply. A failed send, a failed read and an empty text all
// give "", so callers compare with "OK".
std::string
ControlClient::status (const char *name, GVariant *value)
{
  if (!send (name, value))
    return "";
  GVariant *reply = read ("(is)");
  if (reply == nullptr)
    return "";
  const char *text = nullptr;
  g_variant_get (reply, "(i&s)", nullptr, &text);
  // "&s" borrows the text from reply, so it is copied before reply is released.
  std::string result = text != nullptr ? text : "";
  g_variant_unref (reply);
  return result;
}

// The result is a floating reference, which send() consumes, so the caller has nothing to release.
GVariant *
ControlClient::connection_args (const char *session, uint16_t remote_port)
{
  char target[64];
  snprintf (target, sizeof target, "127.0.0.1:%u", remote_port);
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  g_variant_builder_add (&builder, "{sv}", "session-id", g_variant_new_string (session));
  g_variant_builder_add (&builder, "{sv}", "direct-connection", g_variant_new_string (target));
  return g_variant_builder_end (&builder);
}

GVariant *
ControlClient::port_args (const char *session, const char *hub, int port)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  g_variant_builder_add (&builder, "{sv}", "session-id", g_variant_new_string (session));
  g_variant_builder_add (&builder, "{sv}", "usbhub", g_variant_new_string (hub));
  g_variant_builder_add (&builder, "{sv}", "usbport", g_variant_new_int32 (port));
  return g_variant_builder_end (&builder);
}

/* Machine files */

std::string
machine_json (const MachineOptions &options)
{
  std::ostringstream out;
  const unsigned ports = options.devices > 0 ? options.devices : 1;
  out << "{ \"windows-version\": \"10.0\", \"host-controllers\": [ { "
      << "\"interface-path\": "
      << json_text ("\\\\?\\pci#ven_8086&dev_a36d#bench#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}")
      << ", \"legacy-index\": 0, \"driver-key\": " << json_text (usb_driver_key (0))
      << ", \"description\": \"Bench host controller\", \"root-hub\": { \"name\": \"USB#ROOT_HUB30#BENCH#0\", "
      << "\"driver-key\": " << json_text (kBenchHub) << ", \"description\": \"USB Root Hub\", \"port-count\": " << ports
      << ", \"ports\": {";
  for (unsigned p = 1; p <= options.devices; p++)
    out << (p > 1 ? ", " : " ") << "\"" << p
        << "\": " << device_json (0x5500 + p, usb_driver_key (1 + p), "BENCH" + std::to_string (p));
  out << " } } } ], \"filter-driver\": { \"mode\": " << json_text (options.mode)
      << ", \"block-size\": " << options.block_size;
  if (options.block_interval_us > 0)
    out << ", \"block-interval-us\": " << options.block_interval_us;
  if (options.system_call_per_request)
    out << ", \"system-call-per-request\": true";
  out << " } }\n";
  return out.str ();
}

std::string
large_machine_json (unsigned nodes)
{
  std::ostringstream out;
  out << "{ \"windows-version\": \"10.0\", \"host-controllers\": [";
  // made counts root hubs, hubs and devices, but not controllers. A full controller holds 1 + 7 +
  // 49 = 57 nodes, so 1000 nodes take 17 full ones (969) and an 18th with 31: its root hub, three
  // full hubs and a fourth hub with 5 devices. instance numbers every key across the whole file.
  unsigned made = 0, instance = 1;
  for (unsigned c = 0; made < nodes; c++)
    {
      out << (c > 0 ? ", " : " ") << "{ \"interface-path\": "
          << json_text ("\\\\?\\pci#sim_bench" + std::to_string (c) + "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}")
          << ", \"driver-key\": " << json_text (usb_driver_key (instance++));
      out << ", \"root-hub\": { \"name\": " << json_text ("USB#ROOT_HUB_BENCH#" + std::to_string (c))
          << ", \"driver-key\": " << json_text (usb_driver_key (instance++)) << ", \"port-count\": 7, \"ports\": {";
      made++;
      for (unsigned h = 1; h <= 7 && made < nodes; h++)
        {
          const std::string hub_key = usb_driver_key (instance++);
          out << (h > 1 ? ", " : " ") << "\"" << h << "\": { \"vendor-id\": \"0x05E3\", \"product-id\": \"0x0608\", "
              << "\"class\": [9, 0, 0], \"driver-key\": " << json_text (hub_key) << ", \"hub\": { \"name\": "
              << json_text ("USB#VID_05E3&PID_0608#BENCH" + std::to_string (c) + "_" + std::to_string (h))
              << ", \"description\": \"Generic USB Hub\", \"port-count\": 7, \"ports\": {";
          made++;
          // The limit is tested before each node, so the count comes out exact and the brackets
          // are closed even when it is reached inside a hub.
          for (unsigned p = 1; p <= 7 && made < nodes; p++, made++)
            out << (p > 1 ? ", " : " ") << "\"" << p << "\": "
                << device_json (0x5500 + p, usb_driver_key (instance++),
                                std::to_string (c) + "-" + std::to_string (h) + "-" + std::to_string (p));
          out << " } } }";
        }
      out << " } } }";
    }
  out << " ], \"filter-driver\": { \"mode\": \"none\" } }\n";
  return out.str ();
}

/* /proc */

ProcessFigures
process_figures (int pid)
{
  ProcessFigures figures;
  // Without a process the default figures are returned.
  if (pid <= 0)
    return figures;
  char path[64];
  snprintf (path, sizeof path, "/proc/%d/stat", pid);
  std::ifstream stat (path);
  std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char> ());
  /* Fields after the ")" of the command name: state is field 3, utime 14,
   * stime 15. */
  const size_t close = text.rfind (')');
  if (close != std::string::npos)
    {
      // Starts two characters past the last ")", which is field 3. A command name can itself hold
      // spaces and brackets, so counting fields from the start of the line would not work.
      std::istringstream fields (text.substr (close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && fields >> field; i++)
        {
          if (i == 14)
            utime = std::stoull (field);
          else if (i == 15)
            stime = std::stoull (field);
        }
      // Both times are in clock ticks. At 100 ticks per second, 250 ticks are 2.5 s, and
      // differences under 10 ms do not show.
      figures.cpu_seconds = static_cast<double> (utime + stime) / static_cast<double> (sysconf (_SC_CLK_TCK));
    }
  snprintf (path, sizeof path, "/proc/%d/status", pid);
  std::ifstream status (path);
  std::string line;
  while (std::getline (status, line))
    if (line.rfind ("VmRSS:", 0) == 0)
      figures.rss_kib = std::stod (line.substr (6));
  return figures;
}

/* The service process */

void
ServiceProcess::set_executable (std::string path)
{
  g_executable = std::move (path);
}

ServiceProcess::~ServiceProcess ()
{
  stop ();
  if (!dir_.empty ())
    {
      g_autofree char *machine = g_build_filename (dir_.c_str (), "machine.json", nullptr);
      g_autofree char *identity = g_build_filename (dir_.c_str (), "state", "identity.pem", nullptr);
      g_autofree char *state = g_build_filename (dir_.c_str (), "state", nullptr);
      g_unlink (machine);
      g_unlink (log_path_.c_str ());
      g_unlink (identity);
      g_rmdir (state);
      g_rmdir (dir_.c_str ());
    }
}

bool
ServiceProcess::start (const std::string &machine, const std::vector<std::string> &options)
{
  GError *error = nullptr;
  char *dir = g_dir_make_tmp ("kux-bench-XXXXXX", &error);
  if (dir == nullptr)
    {
      fprintf (stderr, "bench: no temporary directory: %s\n", error->message);
      g_error_free (error);
      return false;
    }
  dir_ = dir;
  g_free (dir);
  g_autofree char *machine_path = g_build_filename (dir_.c_str (), "machine.json", nullptr);
  g_autofree char *log_path = g_build_filename (dir_.c_str (), "service.log", nullptr);
  /* Its identity (for TLS) stays in the temporary folder too. */
  g_autofree char *state_path = g_build_filename (dir_.c_str (), "state", nullptr);
  log_path_ = log_path;
  if (!g_file_set_contents (machine_path, machine.data (), static_cast<gssize> (machine.size ()), nullptr))
    return false;

  port_ = unused_port ();
  const std::string port_text = std::to_string (port_);
  std::vector<const char *> argv{ g_executable.c_str (), "--control-port", port_text.c_str (), "--machine",
                                  machine_path,          "--state-dir",    state_path };
  for (const std::string &option : options)
    argv.push_back (option.c_str ());
  argv.push_back (nullptr);
  const int parent = getpid ();
  pid_ = fork ();
  if (pid_ < 0)
    return false;
  if (pid_ == 0)
    {
      /* The service goes with the benchmark, however that ends. */
      prctl (PR_SET_PDEATHSIG, SIGKILL);
      if (getppid () != parent)
        _exit (127);
      int log = open (log_path_.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = open ("/dev/null", O_RDWR);
      dup2 (null, 0);
      dup2 (null, 1);
      dup2 (log, 2);
      execv (g_executable.c_str (), const_cast<char *const *> (argv.data ()));
      _exit (127);
    }
  return true;
}

// Returns the service's exit code, 0 if nothing was running, or -1 if a signal ended it or the
// timeout passed.
int
ServiceProcess::stop (int timeout_ms)
{
  if (pid_ <= 0)
    return 0;
  kill (pid_, SIGTERM);
  int status = 0;
  const double deadline = now_seconds () + timeout_ms / 1000.0;
  while (waitpid (pid_, &status, WNOHANG) == 0)
    {
      if (now_seconds () > deadline)
        {
          kill (pid_, SIGKILL);
          // Waits without WNOHANG, because SIGKILL can't be ignored and the child still has to be
          // reaped.
          waitpid (pid_, &status, 0);
          pid_ = -1;
          return -1;
        }
      g_usleep (5000);
    }
  // The number may be reused once the child is reaped, so it is forgotten here and the
  // destructor's stop() signals nobody.
  pid_ = -1;
  return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

}  // namespace kux::bench
