/* kux-usbservice as a user starts it: a real process on a loopback port. */
#include <gtest/gtest.h>

#include <cstring>

#include <csignal>

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <unistd.h>
#include <string>

#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-remote-end.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

// Runs the service executable as a child process and checks what can be seen from outside: its
// exit status, standard error, log file and answers on the control port. A test starts a Service
// on an unused port, and connect_when_up retries until that port accepts a client. Commands then
// go over the client, and signal asks the process to stop. The order matters at the end: wait_exit
// comes first, then stderr_text, because the latter blocks until the pipe's end. Waiting iterates
// the test's own main loop, so listeners and callbacks in the test process keep working meanwhile.
class Service {
 public:
  explicit Service (std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> environment = {})
  {
    std::vector<const char *> argv{ KUX_USBSERVICE_PATH };
    for (const auto &arg : args)
      argv.push_back (arg.c_str ());
    // The launcher takes a NULL-terminated array. Its pointers borrow from args, which outlives
    // the spawn call below.
    argv.push_back (nullptr);
    g_autoptr (GError) error = nullptr;
    g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDERR_PIPE);
    for (const auto &[name, value] : environment)
      g_subprocess_launcher_setenv (launcher, name.c_str (), value.c_str (), TRUE);
    process_ = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
    // A non-fatal check, because GoogleTest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_NE (process_, nullptr) << (error != nullptr ? error->message : "");
  }
  ~Service ()
  {
    if (process_ != nullptr && !exited_)
      {
        // Reached when a test ends without a successful wait_exit, for example after a failed
        // assertion. The blocking wait after the kill makes sure the child is gone before the next
        // test runs.
        g_subprocess_force_exit (process_);
        g_subprocess_wait (process_, nullptr, nullptr);
      }
    g_clear_object (&process_);
  }

  /* Waits until the process has exited; returns its status or -1. */
  int wait_exit (guint timeout_ms)
  {
    bool done = false;
    g_subprocess_wait_async (
        process_, nullptr,
        [] (GObject *, GAsyncResult *, gpointer user_data) { *static_cast<bool *> (user_data) = true; }, &done);
    // A time-out leaves exited_ false, so the destructor still kills the process.
    if (!run_until ([&] { return done; }, timeout_ms))
      return -1;
    exited_ = true;
    // A process ended by a signal has no exit status and gives -2. This keeps a SIGTERM that was
    // handled (status 0) apart from one that simply killed the process.
    if (!g_subprocess_get_if_exited (process_))
      return -2;
    return g_subprocess_get_exit_status (process_);
  }

  // Reads standard error up to the end of the stream. The read blocks and does not iterate the
  // main loop, so call it once the process has exited; what was written before the exit is still
  // in the pipe.
  std::string stderr_text ()
  {
    GInputStream *err = g_subprocess_get_stderr_pipe (process_);
    std::string text;
    char buffer[4096];
    gssize n;
    while ((n = g_input_stream_read (err, buffer, sizeof buffer, nullptr, nullptr)) > 0)
      text.append (buffer, static_cast<size_t> (n));
    return text;
  }

  void signal (int number) { g_subprocess_send_signal (process_, number); }

 private:
  GSubprocess *process_ = nullptr;
  // Set by wait_exit once the process has ended, whether normally or by a signal; the destructor
  // then has nothing to kill.
  bool exited_ = false;
};

/* Connects once the service listens. */
std::unique_ptr<ControlClient>
connect_when_up (guint16 port)
{
  std::unique_ptr<ControlClient> client;
  run_until (
      [&] {
        // Each try replaces the client of the failed one. After the time-out the last, unconnected
        // client is returned, so callers check connected () themselves.
        client = std::make_unique<ControlClient> (port);
        return client->connected ();
      },
      10000);
  return client;
}

TEST (Executable, AnswersOnItsPortStopsOnSigtermAndRefusesASecondInstance)
{
  guint16 port = unused_loopback_port ();
  Service service ({ "--control-port", std::to_string (port) });
  auto client = connect_when_up (port);
  ASSERT_TRUE (client->connected ());

  int code = -1;
  EXPECT_EQ (client->status ("nonsense", g_variant_new_int32 (0), &code), "Unknown command");
  EXPECT_EQ (code, 1);
  g_autoptr (GVariant) tree = client->request ("get-usb-tree", nullptr, "aa{sv}");
  EXPECT_NE (tree, nullptr);

  Service second ({ "--control-port", std::to_string (port) });
  gint64 start = g_get_monotonic_time ();
  int status = second.wait_exit (5000);
  EXPECT_NE (status, 0);
  // -1 is wait_exit's time-out and would also pass the check against 0, so it is ruled out
  // separately.
  EXPECT_NE (status, -1) << "the second instance did not exit";
  // The wait above allows 5 s so that a slow exit is still seen as one; the refusal itself must
  // take less than 2 s. Both times are in microseconds.
  EXPECT_LT (g_get_monotonic_time () - start, 2 * G_USEC_PER_SEC);
  EXPECT_NE (second.stderr_text ().find ("There was a problem with the control service: "), std::string::npos);

  client.reset ();
  service.signal (SIGTERM);
  EXPECT_EQ (service.wait_exit (15000), 0);
}

struct BadCommandLine {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  std::vector<std::string> args;
};

class ExecutableBadCommandLine : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P (ExecutableBadCommandLine, IsAOneLineErrorAndStatusTwo)
{
  Service service (GetParam ().args);
  EXPECT_EQ (service.wait_exit (5000), 2);
  std::string text = service.stderr_text ();
  EXPECT_FALSE (text.empty ());
  // The first newline must be the last character: "bad\n" has size 4 and its newline at 3. The
  // check for empty text above is needed, because for an empty string find gives npos and size ()
  // - 1 wraps round to the same value.
  EXPECT_EQ (text.find ('\n'), text.size () - 1) << text;
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ExecutableBadCommandLine,
    ::testing::Values (BadCommandLine{ "unknown_option", { "--frobnicate" } },
                       BadCommandLine{ "port_not_a_number", { "--control-port", "http" } },
                       BadCommandLine{ "port_out_of_range", { "--control-port", "70000" } },
                       BadCommandLine{ "bad_address", { "--control-address", "999.1.1.1" } },
                       BadCommandLine{ "stray_argument", { "extra" } },
                       BadCommandLine{ "log_file_in_missing_folder", { "--log-file", "/nonexistent/kux/log.txt" } }),
    [] (const ::testing::TestParamInfo<BadCommandLine> &info) { return std::string (info.param.name); });

TEST (Executable, BrokenMachineFileIsRefusedWithItsLineAndColumn)
{
  g_autofree char *path = nullptr;
  int fd = g_file_open_tmp ("kux-broken-machine-XXXXXX.json", &path, nullptr);
  ASSERT_GE (fd, 0);
  // Only the name is needed from here on; the contents are written by path.
  close (fd);
  const char *text = "{\n  \"windows-version\": \"10.0\",\n  \"host-controllers\": [ oops ]\n}\n";
  ASSERT_TRUE (g_file_set_contents (path, text, -1, nullptr));
  Service service ({ "--machine", path, "--control-port", std::to_string (unused_loopback_port ()) });
  // A machine file that cannot be used ends with status 1, while a bad command line ends with 2.
  EXPECT_EQ (service.wait_exit (5000), 1);
  std::string log = service.stderr_text ();
  // The bare word oops stands on the third line of the text. The column after the second colon is
  // left open here.
  std::string expected = std::string (path) + ":3:";
  EXPECT_NE (log.find (expected), std::string::npos) << log;
  EXPECT_EQ (log.find ("Usb service stopped"), std::string::npos) << "a failed start is no clean stop";
  g_unlink (path);

  /* GLib's own texts keep their quotes under the UTF-8 locale the tests
   * run in. */
  Service missing (
      { "--machine", "/nonexistent/machine.json", "--control-port", std::to_string (unused_loopback_port ()) });
  EXPECT_EQ (missing.wait_exit (5000), 1);
  EXPECT_NE (missing.stderr_text ().find ("\u201c/nonexistent/machine.json\u201d"), std::string::npos)
      << missing.stderr_text ();
}

/* Stopping the service gives every shared port back before it exits: the
 * closes that the receivers' disposal starts run to their end. */
TEST (Executable, SigtermGivesSharedPortsBackThenExitsZero)
{
  guint16 port = unused_loopback_port ();
  Service service ({ "--control-port", std::to_string (port) });
  auto client = connect_when_up (port);
  ASSERT_TRUE (client->connected ());
  RemoteEnd remote;
  ASSERT_EQ (client->status ("add-connection", connection_args ("stop", remote.port ())), "OK");
  // The service is the side that connects: add-connection gave it the port on which remote
  // listens. The name "stop" ties the later add to this connection.
  ASSERT_TRUE (remote.accept ());
  ASSERT_EQ (client->status ("add", port_args ("stop", "{36fc9e60-c465-11cf-8056-444553540000}\\0001", 1)), "OK");
  // The signal must not be sent before the sharing has got this far, or there might be no shared
  // port to give back.
  ASSERT_TRUE (remote.wait_for (9));

  service.signal (SIGTERM);
  EXPECT_EQ (service.wait_exit (15000), 0);
  std::string log = service.stderr_text ();
  EXPECT_NE (log.find ("Closed shared device: "), std::string::npos) << log;
  EXPECT_EQ (log.find ("still open"), std::string::npos) << log;
}

/* A run of identical records is one line and a count on standard error. */
TEST (Executable, IdenticalRecordsCollapseIntoACount)
{
  guint16 port = unused_loopback_port ();
  Service service ({ "--control-port", std::to_string (port) });
  auto client = connect_when_up (port);
  ASSERT_TRUE (client->connected ());
  for (int i = 0; i < 50; i++)
    ASSERT_EQ (client->status ("nonsense", nullptr), "Unknown command");
  client.reset ();
  service.signal (SIGTERM);
  EXPECT_EQ (service.wait_exit (15000), 0);
  std::string log = service.stderr_text ();
  /* The enumeration's own records may cut the run in two: every record is
   * still counted once, and the run shows as a line and a count. */
  size_t lines = 0, repeated = 0, counts = 0;
  // Each hit is sorted by what follows it: a newline makes it a plain line, " ... repeated N" adds
  // N. One plain line and a count of 49 give 1 + 49 = 50; a run cut once could give 2 plain lines
  // and counts of 19 and 29, again 50.
  for (size_t at = log.find ("Command request: nonsense"); at != std::string::npos;
       at = log.find ("Command request: nonsense", at + 1))
    {
      const std::string rest = log.substr (at + strlen ("Command request: nonsense"));
      if (rest.rfind ("\n", 0) == 0)
        lines++;
      else if (rest.rfind (" ... repeated ", 0) == 0)
        {
          repeated += strtoul (rest.c_str () + strlen (" ... repeated "), nullptr, 10);
          counts++;
        }
    }
  EXPECT_EQ (lines + repeated, 50u) << log;
  EXPECT_GE (counts, 1u) << log;
  // Allows the run to be cut at most twice. Without collapsing there would be 50 plain lines.
  EXPECT_LE (lines, 3u) << log;
}

std::string
file_text (const std::string &path)
{
  g_autofree char *text = nullptr;
  // A missing file reads as empty text, so a poll can go on while nothing exists at the path after
  // a rotation.
  if (!g_file_get_contents (path.c_str (), &text, nullptr, nullptr))
    return "";
  return text;
}

/* What log rotation does to the file: moves it away, and may put a new empty
 * file in its place at once. */
struct Rotation {
  const char *name;
  bool create_new;
};

class ExecutableLogFile : public ::testing::TestWithParam<Rotation> {};

/* --log-file gets every line that standard error gets, and after a rotation
 * the next line goes to a file at the path again, not to the moved one. */
TEST_P (ExecutableLogFile, GetsTheLinesOfStandardErrorAndFollowsARotation)
{
  g_autofree char *dir = g_dir_make_tmp ("kux-log-file-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  std::string path = std::string (dir) + "/service.log";
  std::string moved = path + ".1";
  guint16 port = unused_loopback_port ();
  Service service ({ "--control-port", std::to_string (port), "--log-file", path });
  auto client = connect_when_up (port);
  ASSERT_TRUE (client->connected ());
  ASSERT_EQ (client->status ("before-rotation", nullptr), "Unknown command");
  ASSERT_TRUE (
      run_until ([&] { return file_text (path).find ("Command request: before-rotation\n") != std::string::npos; }));

  // A rename leaves an already open file open under its new name. A service that kept writing to
  // it would put the next line into the moved file, which the check on moved below would catch.
  ASSERT_EQ (g_rename (path.c_str (), moved.c_str ()), 0);
  if (GetParam ().create_new)
    {
      ASSERT_TRUE (g_file_set_contents (path.c_str (), "", 0, nullptr));
    }
  ASSERT_EQ (client->status ("after-rotation", nullptr), "Unknown command");
  // Polled, so the test does not depend on the line being in the file by the time the reply
  // arrives.
  ASSERT_TRUE (run_until ([&] {
    return file_text (path).find ("Command request: after-rotation\n") != std::string::npos;
  })) << file_text (path);
  EXPECT_EQ (file_text (moved).find ("after-rotation"), std::string::npos);

  client.reset ();
  service.signal (SIGTERM);
  EXPECT_EQ (service.wait_exit (15000), 0);
  std::string log = service.stderr_text ();
  // Older part first: joined in this order, the two files must equal standard error byte for byte,
  // so a line lost, doubled or misplaced by the rotation fails the comparison.
  std::string file = file_text (moved) + file_text (path);
  EXPECT_EQ (file, log);
  EXPECT_NE (file.find ("Usb service startup\n"), std::string::npos) << file;
  EXPECT_TRUE (g_str_has_suffix (file.c_str (), "Usb service stopped\n")) << "the last record of a clean stop";

  g_unlink (moved.c_str ());
  g_unlink (path.c_str ());
  // Removes only an empty directory, hence the two unlinks first.
  g_rmdir (dir);
}

INSTANTIATE_TEST_SUITE_P (Cases, ExecutableLogFile,
                          ::testing::Values (Rotation{ "moved_away", false }, Rotation{ "moved_and_replaced", true }),
                          [] (const ::testing::TestParamInfo<Rotation> &info) {
                            return std::string (info.param.name);
                          });

/* The service needs no message bus: with a session bus address in its
 * environment it never connects there. */
TEST (Executable, NeverConnectsToTheSessionBus)
{
  g_autofree char *dir = g_dir_make_tmp ("kux-bus-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  std::string socket_path = std::string (dir) + "/bus";
  g_autoptr (GSocketListener) bus = g_socket_listener_new ();
  g_autoptr (GSocketAddress) address = g_unix_socket_address_new (socket_path.c_str ());
  ASSERT_TRUE (g_socket_listener_add_address (bus, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                              nullptr, nullptr));
  bool connected = false;
  // The listener is set up before the service starts, so an attempt to reach the bus would succeed
  // and be noticed. The callback runs while connect_when_up, the requests or wait_exit iterate the
  // main loop.
  g_socket_listener_accept_async (
      bus, nullptr,
      [] (GObject *source, GAsyncResult *result, gpointer user_data) {
        g_autoptr (GSocketConnection)
            connection = g_socket_listener_accept_finish (G_SOCKET_LISTENER (source), result, nullptr, nullptr);
        // An accept that ends in an error, as when the listener is closed, gives no connection and
        // leaves the flag alone.
        if (connection != nullptr)
          *static_cast<bool *> (user_data) = true;
      },
      &connected);

  guint16 port = unused_loopback_port ();
  Service service ({ "--control-port", std::to_string (port) },
                   { { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path } });
  auto client = connect_when_up (port);
  ASSERT_TRUE (client->connected ());
  g_autoptr (GVariant) tree = client->request ("get-usb-tree", nullptr, "aa{sv}");
  EXPECT_NE (tree, nullptr);
  client.reset ();
  service.signal (SIGTERM);
  EXPECT_EQ (service.wait_exit (15000), 0);
  EXPECT_FALSE (connected);

  g_socket_listener_close (bus);
  // The condition is never true, so this iterates the main loop for the full 100 ms. It lets the
  // pending accept complete after the close while connected, which its callback may write to, is
  // still in scope.
  run_until ([] { return false; }, 100);
  g_unlink (socket_path.c_str ());
  g_rmdir (dir);
}

}  // namespace
