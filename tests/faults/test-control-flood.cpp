/* The control port under a flood of connections from a user it refuses.
 *
 * The service (the real executable, on the built-in machine) admits only
 * root's account ("ControlUsers"); two processes of nobody (through
 * setpriv) open connections to it as fast as they can, some closed at once,
 * some held.  Meanwhile root connects again and again and each time gets
 * its tree; after the flood the service's descriptors come back to where
 * they were and its memory stays near it.  The refusals are logged as a
 * few records, not one each.
 *
 * What is bounded is what can be counted: every admitted request answered,
 * the descriptors back, the records few.  The time an answer took is
 * printed, and only a bound far above it (5 s) is asserted.
 *
 * Root only (another account, and a setuid-free setpriv): reported skipped
 * elsewhere.
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/soak/soak-peers.h"
#include "tests/support/kux-test-support.h"

namespace {

constexpr int kFloodSeconds = 6;
constexpr int kFlooders = 2;

/* Each flooder: connect, send the start of a frame, and close at once or
 * hold the connection (at most 200 held, the oldest closed first); print
 * the number of connections made. */
constexpr const char *kFlooder = R"(
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.monotonic() + seconds
held, made = [], 0
while time.monotonic() < end:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        s.send(b"\x10\x00\x00\x00get")
        made += 1
        if made % 2:
            s.close()
        else:
            held.append(s)
            if len(held) > 200:
                held.pop(0).close()
    except OSError:
        time.sleep(0.001)
print(made)
)";

guint
count_descriptors (GPid pid)
{
  g_autofree gchar *path = g_strdup_printf ("/proc/%d/fd", pid);
  g_autoptr (GDir) dir = g_dir_open (path, 0, nullptr);
  guint n = 0;
  while (dir != nullptr && g_dir_read_name (dir) != nullptr)
    n++;
  return n;
}


std::string
machine_text ()
{
  g_autofree gchar *text = nullptr;
  EXPECT_TRUE (g_file_get_contents (KUX_SOURCE_ROOT "/examples/machines/builtin.json", &text, nullptr, nullptr));
  std::string machine = text != nullptr ? text : "{}";
  machine.insert (machine.find ('{') + 1, R"(
  "accounts": [ { "uid": 0, "sid": "S-1-5-21-9-9-9-500", "name": "SIM\\admin" },
                { "uid": 65534, "sid": "S-1-5-21-9-9-9-1000", "name": "SIM\\plain" } ],
  "policy": { "ControlUsers": [ "SIM\\admin" ] },
)");
  return machine;
}

TEST (ControlFlood, AnAdmittedUserIsServedWhileRefusedConnectionsPourIn)
{
  if (getuid () != 0 || !g_file_test ("/usr/bin/setpriv", G_FILE_TEST_IS_EXECUTABLE)
      || !g_file_test ("/usr/bin/python3", G_FILE_TEST_IS_EXECUTABLE))
    GTEST_SKIP () << "needs root, setpriv and /usr/bin/python3";

  g_autofree gchar *dir = g_dir_make_tmp ("kux-flood-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  g_autofree gchar *machine = g_build_filename (dir, "machine.json", nullptr);
  g_autofree gchar *log_file = g_build_filename (dir, "service.log", nullptr);
  ASSERT_TRUE (g_file_set_contents (machine, machine_text ().c_str (), -1, nullptr));

  const guint16 port = kux::test::unused_loopback_port ();
  g_autofree char *port_text = g_strdup_printf ("%u", port);
  const char *argv[] = { KUX_USBSERVICE_PATH, "--control-port", port_text, "--machine", machine,
                         "--log-file",        log_file,         nullptr };
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  g_subprocess_launcher_set_child_setup (
      launcher, [] (gpointer) { prctl (PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GSubprocess) service = g_subprocess_launcher_spawnv (launcher, argv, &error);
  ASSERT_NE (service, nullptr) << error->message;
  struct Stop {
    GSubprocess *process;
    const char *dir, *machine, *log;
    ~Stop ()
    {
      g_subprocess_force_exit (process);
      g_subprocess_wait (process, nullptr, nullptr);
      g_unlink (machine);
      g_unlink (log);
      g_rmdir (dir);
    }
  } stop{ service, dir, machine, log_file };
  const GPid pid = static_cast<GPid> (atoi (g_subprocess_get_identifier (service)));

  /* Up, answering root, and settled. */
  bool up = false;
  for (int attempt = 0; attempt < 100 && !up; attempt++)
    {
      g_usleep (50000);
      kux::soak::Control probe (port);
      g_autoptr (GVariant) tree = probe.ok () ? probe.request ("get-usb-tree", nullptr, "aa{sv}", 2000) : nullptr;
      up = tree != nullptr;
    }
  ASSERT_TRUE (up);
  g_usleep (300000);
  const guint fds_before = count_descriptors (pid);
  const guint64 resident_before = kux::test::resident_bytes (pid);

  g_autofree char *seconds = g_strdup_printf ("%d", kFloodSeconds);
  std::vector<GSubprocess *> flooders;
  for (int i = 0; i < kFlooders; i++)
    {
      const char *flood_argv[] = {
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
        kFlooder,           port_text,       seconds,         nullptr
      };
      GSubprocess *flooder = g_subprocess_newv (flood_argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
      ASSERT_NE (flooder, nullptr) << error->message;
      flooders.push_back (flooder);
    }

  /* Root, during the flood: a new connection and a tree, over and over. */
  g_usleep (500000);
  const gint64 flood_end = g_get_monotonic_time () + (kFloodSeconds - 1) * G_USEC_PER_SEC;
  int answered = 0, asked = 0;
  gint64 slowest_us = 0;
  while (g_get_monotonic_time () < flood_end)
    {
      const gint64 start = g_get_monotonic_time ();
      kux::soak::Control admin (port);
      g_autoptr (GVariant) tree = admin.ok () ? admin.request ("get-usb-tree", nullptr, "aa{sv}", 5000) : nullptr;
      asked++;
      if (tree != nullptr)
        answered++;
      slowest_us = MAX (slowest_us, g_get_monotonic_time () - start);
      g_usleep (100000);
    }

  guint64 made = 0;
  for (GSubprocess *flooder : flooders)
    {
      g_autofree char *out = nullptr;
      g_subprocess_communicate_utf8 (flooder, nullptr, nullptr, &out, nullptr, nullptr);
      made += out != nullptr ? g_ascii_strtoull (out, nullptr, 10) : 0;
      g_object_unref (flooder);
    }
  const guint fds_at_end = count_descriptors (pid);
  const gint64 flood_over = g_get_monotonic_time ();
  bool fds_back = false;
  while (!fds_back && g_get_monotonic_time () - flood_over < 5 * G_USEC_PER_SEC)
    {
      fds_back = count_descriptors (pid) <= fds_before;
      if (!fds_back)
        g_usleep (50000);
    }
  const guint64 resident_after = kux::test::resident_bytes (pid);
  printf ("flood: %" G_GUINT64_FORMAT " connections refused; root answered %d of %d, the slowest in %.0f ms; "
          "descriptors %u before, %u as the flood ended, back %s; resident %.1f MiB before, %.1f MiB after\n",
          made, answered, asked, static_cast<double> (slowest_us) / 1000, fds_before, fds_at_end,
          fds_back ? "within 5 s" : "NOT within 5 s", static_cast<double> (resident_before) / (1024 * 1024),
          static_cast<double> (resident_after) / (1024 * 1024));

  EXPECT_GE (made, 1000u) << "the flood was too thin to show anything";
  EXPECT_GT (asked, 0);
  EXPECT_EQ (answered, asked);
  EXPECT_TRUE (fds_back);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT (resident_after, resident_before + 16u * 1024 * 1024);
#endif

  /* Refusals were logged as one record, then at most one count every 10 s
   * (one more for the end of the run). */
  g_autofree gchar *log = nullptr;
  ASSERT_TRUE (g_file_get_contents (log_file, &log, nullptr, nullptr));
  guint refusal_records = 0;
  for (const char *at = log; (at = strstr (at, "Refused ")) != nullptr; at++)
    refusal_records++;
  EXPECT_LE (refusal_records, 2u + kFloodSeconds / 10 + 1);
  EXPECT_NE (strstr (log, "Refused a control connection from 127.0.0.1:"), nullptr);
}

/* CPU time used by @pid so far, in clock ticks. */
guint64
cpu_ticks (GPid pid)
{
  std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
  std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char> ());
  /* After the command name, which ends with the last ')': fields 3 on;
   * utime and stime are fields 14 and 15. */
  std::istringstream fields (text.substr (text.rfind (')') + 2));
  std::string field;
  guint64 ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; i++)
    if (i >= 14)
      ticks += g_ascii_strtoull (field.c_str (), nullptr, 10);
  return ticks;
}


/* Out of descriptors, the service pauses accepting instead of spinning on
 * the connection it cannot take, and takes it once descriptors are free. */
TEST (ControlFlood, OutOfDescriptorsTheAcceptLoopPauses)
{
  g_autofree gchar *dir = g_dir_make_tmp ("kux-emfile-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  g_autofree gchar *log_file = g_build_filename (dir, "service.log", nullptr);
  const guint16 port = kux::test::unused_loopback_port ();
  g_autofree char *port_text = g_strdup_printf ("%u", port);
  const char *argv[] = { KUX_USBSERVICE_PATH, "--control-port", port_text, "--log-file", log_file, nullptr };
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  g_subprocess_launcher_set_child_setup (
      launcher,
      [] (gpointer) {
        prctl (PR_SET_PDEATHSIG, SIGKILL);
        struct rlimit limit = { 64, 64 };
        setrlimit (RLIMIT_NOFILE, &limit);
      },
      nullptr, nullptr);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GSubprocess) service = g_subprocess_launcher_spawnv (launcher, argv, &error);
  ASSERT_NE (service, nullptr) << error->message;
  struct Stop {
    GSubprocess *process;
    const char *dir, *log;
    ~Stop ()
    {
      g_subprocess_force_exit (process);
      g_subprocess_wait (process, nullptr, nullptr);
      g_unlink (log);
      g_rmdir (dir);
    }
  } stop{ service, dir, log_file };
  const GPid pid = static_cast<GPid> (atoi (g_subprocess_get_identifier (service)));
  bool up = false;
  for (int attempt = 0; attempt < 100 && !up; attempt++)
    {
      g_usleep (50000);
      kux::soak::Control probe (port);
      g_autoptr (GVariant) tree = probe.ok () ? probe.request ("get-usb-tree", nullptr, "aa{sv}", 2000) : nullptr;
      up = tree != nullptr;
    }
  ASSERT_TRUE (up);

  /* More connections than the service has descriptors: the last ones wait
   * in its listen queue. */
  std::vector<int> held;
  for (int i = 0; i < 100; i++)
    {
      int fd = kux::test::connect_loopback_fd (port);
      ASSERT_GE (fd, 0);
      held.push_back (fd);
    }
  g_usleep (500000);
  const guint64 ticks_before = cpu_ticks (pid);
  g_usleep (2 * G_USEC_PER_SEC);
  const double cpu_seconds = static_cast<double> (cpu_ticks (pid) - ticks_before) / sysconf (_SC_CLK_TCK);
  printf ("out of descriptors: %.2f s of CPU in 2 s\n", cpu_seconds);
  /* Spinning would be the whole 2 s. */
  EXPECT_LT (cpu_seconds, 0.5);

  for (int fd : held)
    close (fd);
  /* Descriptors free again: a new client is served. */
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; attempt++)
    {
      kux::soak::Control admin (port);
      g_autoptr (GVariant) tree = admin.ok () ? admin.request ("get-usb-tree", nullptr, "aa{sv}", 2000) : nullptr;
      served = tree != nullptr;
      if (!served)
        g_usleep (100000);
    }
  EXPECT_TRUE (served);
  g_autofree gchar *log = nullptr;
  ASSERT_TRUE (g_file_get_contents (log_file, &log, nullptr, nullptr));
  guint records = 0;
  for (const char *at = log; (at = strstr (at, "There was a problem accepting a control connection")) != nullptr; at++)
    records++;
  /* One failed accept each 100 ms at most, runs of them logged as one
   * record where nothing comes between (spinning: 41,243 in 2 s). */
  EXPECT_GE (records, 1u);
  EXPECT_LE (records, 30u);
}

}  // namespace
