/*
 * Runs child processes for the tests and gathers their stdout and stderr into strings while the
 * main loop turns. The constructor spawns the process and starts one asynchronous read per pipe;
 * the text grows only while a wait such as wait_for_output or wait_exit runs the loop. The free
 * functions below pick numbers out of that text. ServiceProcess builds on ToolProcess to bring up
 * a service on a free port, with a new port when the first is taken.
 */
#include "tests/tools/tool-process.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-support.h"

namespace kux::test {

/* One pipe read chunk by chunk on the main loop.  Once its process object
 * has gone, the pending read's completion frees it. */
struct ToolProcess::Pipe {
  GInputStream *stream = nullptr;
  GCancellable *cancellable = nullptr;
  // Points into the owning ToolProcess, so it is invalid once orphaned is set.
  std::string *target = nullptr;
  // Set at end of stream or on a read error; no read is pending after that.
  bool done = false;
  bool orphaned = false;

  void read_next ()
  {
    g_input_stream_read_bytes_async (stream, 4096, G_PRIORITY_DEFAULT, cancellable, on_read_ready, this);
  }

  static void on_read_ready (GObject *source, GAsyncResult *result, gpointer user_data)
  {
    auto *self = static_cast<Pipe *> (user_data);
    g_autoptr (GBytes) bytes = g_input_stream_read_bytes_finish (G_INPUT_STREAM (source), result, nullptr);
    // Must come before any use of target, whose string went away with the process object.
    if (self->orphaned)
      {
        self->release ();
        return;
      }
    if (bytes == nullptr || g_bytes_get_size (bytes) == 0)
      {
        self->done = true;
        return;
      }
    gsize size = 0;
    const char *data = static_cast<const char *> (g_bytes_get_data (bytes, &size));
    self->target->append (data, size);
    // The next read starts only after this chunk is appended, which keeps the output in order.
    self->read_next ();
  }

  void release ()
  {
    g_object_unref (stream);
    g_object_unref (cancellable);
    delete this;
  }
};

ToolProcess::ToolProcess (const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          const std::string &cwd)
{
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (
      static_cast<GSubprocessFlags> (G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  for (const std::string &entry : env)
    {
      // Splits at the first '=', so "A=b=c" sets A to "b=c".
      size_t eq = entry.find ('=');
      g_subprocess_launcher_setenv (launcher, entry.substr (0, eq).c_str (), entry.substr (eq + 1).c_str (), TRUE);
    }
  if (!cwd.empty ())
    g_subprocess_launcher_set_cwd (launcher, cwd.c_str ());
  std::vector<const char *> args;
  for (const std::string &arg : argv)
    args.push_back (arg.c_str ());
  args.push_back (nullptr);
  g_autoptr (GError) error = nullptr;
  process_ = g_subprocess_launcher_spawnv (launcher, args.data (), &error);
  // After a failed start process_ stays null, which makes wait_exit return -1 and signal do
  // nothing.
  if (process_ == nullptr)
    {
      start_error_ = error->message;
      return;
    }
  auto make_pipe = [] (GInputStream *stream, std::string *target) {
    auto *pipe = new Pipe;
    pipe->stream = G_INPUT_STREAM (g_object_ref (stream));
    pipe->cancellable = g_cancellable_new ();
    pipe->target = target;
    pipe->read_next ();
    return pipe;
  };
  out_pipe_ = make_pipe (g_subprocess_get_stdout_pipe (process_), &out_);
  err_pipe_ = make_pipe (g_subprocess_get_stderr_pipe (process_), &err_);
}

ToolProcess::~ToolProcess ()
{
  if (process_ != nullptr && !exited_)
    {
      g_subprocess_force_exit (process_);
      g_subprocess_wait (process_, nullptr, nullptr);
    }
  for (Pipe *pipe : { out_pipe_, err_pipe_ })
    {
      if (pipe == nullptr)
        continue;
      if (pipe->done)
        {
          pipe->release ();
        }
      else
        {
          // The pending read still holds this pipe as its user data, so deleting it here would
          // leave the callback a dangling pointer. Cancelling makes the read complete on a later
          // turn of the loop.
          pipe->orphaned = true;
          g_cancellable_cancel (pipe->cancellable);
        }
    }
  g_clear_object (&process_);
}

bool
ToolProcess::running () const
{
  /* GLib drops the identifier once it has reaped the process. */
  return process_ != nullptr && !exited_ && g_subprocess_get_identifier (process_) != nullptr;
}

// Searches everything printed since the start, so text that came before the call matches too.
bool
ToolProcess::wait_for_output (const std::string &text, guint timeout_ms)
{
  return run_until ([&] { return out_.find (text) != std::string::npos; }, timeout_ms);
}

void
ToolProcess::signal (int number)
{
  if (process_ != nullptr && !exited_)
    g_subprocess_send_signal (process_, number);
}

// Returns the exit status, -1 if the process never started or the time ran out, or -2 if it did
// not exit normally, as after a fatal signal.
int
ToolProcess::wait_exit (guint timeout_ms)
{
  if (process_ == nullptr)
    return -1;
  if (!exited_)
    {
      bool done = false;
      g_subprocess_wait_async (
          process_, nullptr,
          [] (GObject *, GAsyncResult *, gpointer user_data) { *static_cast<bool *> (user_data) = true; }, &done);
      // Exit can be reported while output is still in the pipes, so both must reach their end
      // before out() and err() are complete.
      if (!run_until ([&] { return done && out_pipe_->done && err_pipe_->done; }, timeout_ms))
        return -1;
      exited_ = true;
      status_ = g_subprocess_get_if_exited (process_) ? g_subprocess_get_exit_status (process_) : -2;
    }
  return status_;
}

guint16
listening_port (const std::string &out)
{
  const size_t at = out.find ("listening on ");
  const size_t as = at == std::string::npos ? at : out.find (" as ", at);
  const size_t colon = as == std::string::npos ? as : out.rfind (':', as);
  if (colon == std::string::npos || colon < at)
    return 0;
  return static_cast<guint16> (strtoul (out.c_str () + colon + 1, nullptr, 10));
}

// Returns the highest count printed as "back N,", or 0 if there is none: "back 40, back 120,"
// gives 120.
unsigned long
blocks_back (const std::string &out)
{
  unsigned long best = 0;
  for (size_t at = out.find ("back "); at != std::string::npos; at = out.find ("back ", at + 1))
    {
      char *end = nullptr;
      unsigned long value = strtoul (out.c_str () + at + 5, &end, 10);
      // The comma shows the number is whole; a chunk may end at "back 12" when "back 120," is on
      // its way.
      if (end != out.c_str () + at + 5 && *end == ',')
        best = std::max (best, value);
    }
  return best;
}

// If the time runs out, status is -1, the output so far is still handed over, and the destructor
// kills the process.
int
run_tool (const std::vector<std::string> &argv, std::string *out, std::string *err, guint timeout_ms)
{
  ToolProcess process (argv);
  int status = process.wait_exit (timeout_ms);
  if (out != nullptr)
    *out = process.out ();
  if (err != nullptr)
    *err = process.err ();
  return status;
}

namespace {

std::vector<std::string>
service_argv (const std::string &path, guint16 port, const std::vector<std::string> &extra_args)
{
  std::vector<std::string> argv{ path, "--control-port", std::to_string (port) };
  argv.insert (argv.end (), extra_args.begin (), extra_args.end ());
  return argv;
}

}  // namespace

ServiceProcess::ServiceProcess (const std::string &path, const std::vector<std::string> &extra_args, Wait wait)
{
  for (int attempt = 0; attempt < 5 && !up_; attempt++)
    {
      // The port is free only when picked; another process may bind it before the service does,
      // hence a new one for each try.
      port_ = unused_loopback_port ();
      process_ = std::make_unique<ToolProcess> (service_argv (path, port_, extra_args));
      bool answers = run_until (
          [&] {
            // An early exit ends the wait at once instead of using up the 20 seconds.
            if (!process_->running ())
              return true;
            GSocketConnection *connection = connect_loopback (port_);
            if (connection == nullptr)
              return false;
            g_io_stream_close (G_IO_STREAM (connection), nullptr, nullptr);
            g_object_unref (connection);
            return true;
          },
          20000);
      if (!answers)
        return;
      /* Exited: the port was taken; any other failure ends the tries. */
      if (!process_->running ())
        {
          // Lets stderr drain first, so that the search sees the whole message.
          process_->wait_exit ();
          if (process_->err ().find ("Address already in use") == std::string::npos)
            return;
          continue;
        }
      up_ = true;
    }
  // Accepting connections does not yet mean that devices are listed, so this asks again until the
  // tree has an entry.
  if (up_ && wait == kForTheTree)
    up_ = run_until (
        [&] {
          ControlClient client (port_, ControlClient::kBlocking);
          g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}", 5000);
          if (tree != nullptr && g_variant_n_children (tree) > 0)
            return true;
          run_for (20);
          return false;
        },
        20000);
}

}  // namespace kux::test
