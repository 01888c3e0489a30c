/* A tool or the service run as a real process by the tools' tests: its
 * standard output and error are collected on the main loop while it runs. */
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

namespace kux::test {

class ToolProcess {
 public:
  /* Starts @argv (argv[0] a path, or a name looked up in PATH of @env).
   * @env: extra "NAME=VALUE" entries; @cwd may be empty. */
  explicit ToolProcess (const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                        const std::string &cwd = "");
  ~ToolProcess ();
  ToolProcess (const ToolProcess &) = delete;
  ToolProcess &operator= (const ToolProcess &) = delete;

  bool started () const { return process_ != nullptr; }
  /* Whether the process has not been seen to exit yet. */
  bool running () const;
  const std::string &start_error () const { return start_error_; }

  /* Standard output and error so far (the main loop must run). */
  const std::string &out () const { return out_; }
  const std::string &err () const { return err_; }

  /* Iterates the main loop until @text appears in the output. */
  bool wait_for_output (const std::string &text, guint timeout_ms = 20000);

  void signal (int number);
  /* Waits for the exit and the end of both pipes: the exit status, -1 on
   * time-out, -2 when killed by a signal. */
  int wait_exit (guint timeout_ms = 30000);

 private:
  struct Pipe;
  GSubprocess *process_ = nullptr;
  std::string start_error_;
  std::string out_, err_;
  Pipe *out_pipe_ = nullptr;
  Pipe *err_pipe_ = nullptr;
  bool exited_ = false;
  int status_ = -1;
};

/* The port of kux-remote's "listening on HOST:PORT" line in @out; 0 before
 * that line. */
guint16 listening_port (const std::string &out);

/* The highest "back N" of kux-remote's rate lines in @out. */
unsigned long blocks_back (const std::string &out);

/* Runs @argv to its end; returns its status and fills @out and @err. */
int run_tool (const std::vector<std::string> &argv, std::string *out, std::string *err, guint timeout_ms = 30000);

/* Starts the service on a free loopback control port and waits until it
 * answers; with kForTheTree also until its first enumeration has filled the
 * USB tree (a machine with no host controller never does).  A port that
 * another process took between its choice and the service's bind is
 * replaced by a new one. */
class ServiceProcess {
 public:
  enum Wait { kForThePort, kForTheTree };

  explicit ServiceProcess (const std::string &path, const std::vector<std::string> &extra_args = {},
                           Wait wait = kForTheTree);
  guint16 port () const { return port_; }
  bool up () const { return up_; }
  ToolProcess &process () { return *process_; }

 private:
  guint16 port_ = 0;
  std::unique_ptr<ToolProcess> process_;
  bool up_ = false;
};

}  // namespace kux::test
