/* The benchmark's side of the wire: plain loopback sockets, a blocking
 * control client, a UDR reader that parses in place, the service as a child
 * process with a generated machine file, and /proc figures of that process.
 *
 * Everything blocks with a time bound (SO_RCVTIMEO / SO_SNDTIMEO), so a
 * benchmark whose service misbehaves ends with a failure instead of hanging.
 */
#pragma once

#include "receiver/kux-udr-wire.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kux::bench {

/* The root hub of every generated machine (its driver key is what "add"
 * names). */
inline constexpr const char *kBenchHub = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";

double now_seconds ();

/* Sockets.  Every socket gets @timeout_ms send and receive time-outs. */
void set_timeouts (int fd, int timeout_ms);
int listen_loopback (uint16_t *port, int backlog = 4096);
int accept_one (int listen_fd, int timeout_ms);
int connect_loopback (uint16_t port, int timeout_ms);
bool write_all (int fd, const void *data, size_t size);
bool read_all (int fd, void *data, size_t size);
uint16_t unused_port ();

/* One UDR packet as read (the layout of kux-udr-wire.h); @payload points
 * into the reader's buffer and is valid until the next call. */
struct UdrView {
  uint32_t type = 0;
  int32_t device_id = 0;
  uint32_t data_length = 0; /* data packets */
  const uint8_t *payload = nullptr;
  uint32_t payload_length = 0;
};

class UdrReader {
 public:
  explicit UdrReader (int fd) : fd_ (fd), buffer_ (1u << 20) {}
  /* False when the stream ends, fails or times out. */
  bool next (UdrView *packet);

 private:
  bool fill (size_t wanted);
  int fd_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0, end_ = 0;
};

std::vector<uint8_t> udr_packet (uint32_t type, int32_t device_id, const std::vector<uint8_t> &rest);
std::vector<uint8_t> udr_data_packet (int32_t device_id, size_t data_size);
std::vector<uint8_t> udr_connect_request (int32_t device_id, const char *remote_name);

/* Blocking control connection: framed "(sv)" commands, one reply each. */
class ControlClient {
 public:
  ControlClient () = default;
  ~ControlClient ();
  ControlClient (const ControlClient &) = delete;
  ControlClient &operator= (const ControlClient &) = delete;

  bool connect (uint16_t port, int timeout_ms = 10000);
  bool connected () const { return fd_ >= 0; }
  /* Takes @value (floating or not); NULL sends <0>. */
  bool send (const char *name, GVariant *value);
  GVariant *read (const char *type);
  /* The text of an "(is)" reply, or "" on failure. */
  std::string status (const char *name, GVariant *value);
  void close ();

  static GVariant *connection_args (const char *session, uint16_t remote_port);
  static GVariant *port_args (const char *session, const char *hub, int port);

 private:
  int fd_ = -1;
  std::vector<uint8_t> body_;
};

/* Machine files. */
struct MachineOptions {
  const char *mode = "stream"; /* "stream", "echo" or "none" */
  size_t block_size = 512;
  unsigned devices = 1;                 /* on ports 1..devices of one root hub */
  unsigned block_interval_us = 0;       /* stream mode: pause between blocks (0: none) */
  bool system_call_per_request = false; /* the driver-cost mode */
};
std::string machine_json (const MachineOptions &options);
/* The shape of kux::sim::large_machine(): controllers with a root hub, 7 hubs
 * on each, 7 devices on each hub. */
std::string large_machine_json (unsigned nodes);

/* /proc figures of a process. */
struct ProcessFigures {
  double cpu_seconds = 0; /* user + system */
  double rss_kib = 0;
};
ProcessFigures process_figures (int pid);

/* kux-usbservice as a child process on a machine file written to a
 * temporary directory, logging (default level) to a file there. */
class ServiceProcess {
 public:
  ServiceProcess () = default;
  ~ServiceProcess ();
  ServiceProcess (const ServiceProcess &) = delete;
  ServiceProcess &operator= (const ServiceProcess &) = delete;

  static void set_executable (std::string path);
  /* Starts the service on @machine (a machine file's text), with @options
   * after its own. */
  bool start (const std::string &machine, const std::vector<std::string> &options = {});
  /* SIGTERM, then SIGKILL after @timeout_ms.  Returns the exit status
   * (-1: killed). */
  int stop (int timeout_ms = 10000);
  int pid () const { return pid_; }
  uint16_t port () const { return port_; }
  ProcessFigures figures () const { return process_figures (pid_); }
  const std::string &log_path () const { return log_path_; }

 private:
  int pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_, log_path_;
};

}  // namespace kux::bench
