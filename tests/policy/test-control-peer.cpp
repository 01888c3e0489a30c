/* Whose connection it is: the account that created the other end of a
 * control connection, not whoever holds that socket later.
 *
 * Real processes of two users (root and nobody, through setpriv) connect to
 * a loopback listener with bash's /dev/tcp, then hand the socket on: a plain
 * user keeps it in a child and execs a set-user-ID root program in the
 * parent (which inherits it too), or root connects and leaves the socket to
 * a process of the plain user only.  Root only: reported skipped elsewhere.
 * Run a second time with /proc mounted as the systemd unit mounts it
 * (other users' processes and /proc/net hidden).
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "platform/kux-sim-machine.h"
#include "policy/kux-control-peer.h"
#include "tests/support/kux-test-support.h"

namespace {

constexpr unsigned kPlainUid = 65534;
constexpr const char *kMachine = R"({
  "accounts": [ { "uid": 0, "sid": "S-1-5-21-5-5-5-500", "name": "SIM\\admin" },
                { "uid": 65534, "sid": "S-1-5-21-5-5-5-1000", "name": "SIM\\plain" } ]
})";

/* The effective uid of @pid, or -1. */
long
effective_uid (GPid pid)
{
  std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
  std::string line;
  while (std::getline (status, line))
    {
      unsigned real = 0, effective = 0;
      if (sscanf (line.c_str (), "Uid: %u %u", &real, &effective) == 2)
        return effective;
    }
  return -1;
}

class ControlPeerOwner : public ::testing::Test {
 protected:
  static void SetUpTestSuite ()
  {
    if (getuid () != 0 || !g_file_test ("/usr/bin/setpriv", G_FILE_TEST_IS_EXECUTABLE))
      return;
    /* A set-user-ID root copy of sleep: a program that runs as root
     * whoever starts it, and keeps the descriptors it inherits. */
    dir_ = g_dir_make_tmp ("kux-peer-XXXXXX", nullptr);
    ASSERT_NE (dir_, nullptr);
    g_chmod (dir_, 0755);
    setuid_sleep_ = g_build_filename (dir_, "sleep-as-root", nullptr);
    gchar *contents = nullptr;
    gsize length = 0;
    ASSERT_TRUE (g_file_get_contents ("/bin/sleep", &contents, &length, nullptr));
    ASSERT_TRUE (g_file_set_contents (setuid_sleep_, contents, static_cast<gssize> (length), nullptr));
    g_free (contents);
    ASSERT_EQ (chown (setuid_sleep_, 0, 0), 0);
    ASSERT_EQ (chmod (setuid_sleep_, 04755), 0);
  }

  static void TearDownTestSuite ()
  {
    if (setuid_sleep_ != nullptr)
      g_unlink (setuid_sleep_);
    if (dir_ != nullptr)
      g_rmdir (dir_);
    g_clear_pointer (&setuid_sleep_, g_free);
    g_clear_pointer (&dir_, g_free);
  }

  void SetUp () override
  {
    if (setuid_sleep_ == nullptr)
      GTEST_SKIP () << "needs root and setpriv";
    g_autoptr (GError) error = nullptr;
    machine_ = kux::sim::Machine::load_data (kMachine, -1, &error);
    ASSERT_TRUE (machine_ != nullptr) << error->message;
    installed_ = std::make_unique<kux::sim::ScopedInstall> (machine_);
    listener_ = listen_on (G_SOCKET_FAMILY_IPV4, &port_);
    ASSERT_NE (listener_, nullptr);
    listener6_ = listen_on (G_SOCKET_FAMILY_IPV6, &port6_);
  }

  /* A loopback listener of @family; NULL (with @port 0) where the system
   * has no such loopback address. */
  static GSocket *listen_on (GSocketFamily family, guint16 *port)
  {
    GSocket *listener = g_socket_new (family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (family);
    g_autoptr (GSocketAddress) any = g_inet_socket_address_new (loopback, 0);
    if (listener == nullptr || !g_socket_bind (listener, any, TRUE, nullptr) || !g_socket_listen (listener, nullptr))
      {
        g_clear_object (&listener);
        *port = 0;
        return nullptr;
      }
    g_socket_set_timeout (listener, 10);
    g_autoptr (GSocketAddress) bound = g_socket_get_local_address (listener, nullptr);
    *port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (bound));
    return listener;
  }

  void TearDown () override
  {
    g_clear_object (&listener_);
    g_clear_object (&listener6_);
    installed_.reset ();
  }

  static gchar *dir_;
  static gchar *setuid_sleep_;
  std::shared_ptr<kux::sim::Machine> machine_;
  std::unique_ptr<kux::sim::ScopedInstall> installed_;
  GSocket *listener_ = nullptr;
  GSocket *listener6_ = nullptr;
  guint16 port_ = 0;
  guint16 port6_ = 0;
};

gchar *ControlPeerOwner::dir_ = nullptr;
gchar *ControlPeerOwner::setuid_sleep_ = nullptr;

TEST_F (ControlPeerOwner, TheAccountThatConnectedIsChecked)
{
  const std::string plain = "setpriv --reuid=" + std::to_string (kPlainUid) + " --regid=" + std::to_string (kPlainUid)
                            + " --clear-groups";
  const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string (port_) + "; ";
  const std::string connect6 = "exec 3<>/dev/tcp/::1/" + std::to_string (port6_) + "; ";
  struct Case {
    const char *name;
    std::string command; /* run by bash as root; ends holding the socket as @final_euid */
    long final_euid;
    bool netlink_refused; /* the look-up falls back on /proc/net/tcp */
    const char *refusal;  /* nullptr: let in */
    bool v6 = false;
  };
  const Case cases[] = {
    { "a plain user's socket, kept by a child, the parent exec'd a set-user-ID root program",
      plain + " bash -c '" + connect + "sleep 20 & exec " + setuid_sleep_ + " 20'", 0, false,
      "the account S-1-5-21-5-5-5-1000 of uid 65534 is not in ControlUsers" },
    { "the same through the kernel's table",
      plain + " bash -c '" + connect + "sleep 20 & exec " + setuid_sleep_ + " 20'", 0, true,
      "the account S-1-5-21-5-5-5-1000 of uid 65534 is not in ControlUsers" },
    { "root's socket, held by a plain user's process only", connect + "exec " + plain + " sleep 20",
      static_cast<long> (kPlainUid), false, nullptr },
    { "the trick over IPv6", plain + " bash -c '" + connect6 + "sleep 20 & exec " + setuid_sleep_ + " 20'", 0, false,
      "the account S-1-5-21-5-5-5-1000 of uid 65534 is not in ControlUsers", true },
    { "the trick over IPv6, through the kernel's table",
      plain + " bash -c '" + connect6 + "sleep 20 & exec " + setuid_sleep_ + " 20'", 0, true,
      "the account S-1-5-21-5-5-5-1000 of uid 65534 is not in ControlUsers", true },
    { "root's socket over IPv6", connect6 + "exec " + plain + " sleep 20", static_cast<long> (kPlainUid), false,
      nullptr, true },
  };
  const gchar *const control_users[] = { "SIM\\admin", nullptr };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      /* Where /proc/net is hidden (as under the unit's ProcSubset=pid),
       * there is no table to fall back on. */
      if (c.netlink_refused && !g_file_test ("/proc/net/tcp", G_FILE_TEST_EXISTS))
        continue;
      if (c.v6 && listener6_ == nullptr)
        continue;
      if (c.netlink_refused)
        machine_->fail_call ("SOCK_DIAG_BY_FAMILY", 5 /* ERROR_ACCESS_DENIED */, 0);
      const char *argv[] = { "/bin/bash", "-c", c.command.c_str (), nullptr };
      g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_NONE);
      /* A group of its own: the children it leaves go with it. */
      g_subprocess_launcher_set_child_setup (
          launcher, [] (gpointer) { setpgid (0, 0); }, nullptr, nullptr);
      g_autoptr (GError) error = nullptr;
      g_autoptr (GSubprocess) process = g_subprocess_launcher_spawnv (launcher, argv, &error);
      ASSERT_NE (process, nullptr) << error->message;
      const GPid pid = static_cast<GPid> (atoi (g_subprocess_get_identifier (process)));
      struct Kill {
        GPid pid;
        GSubprocess *process;
        ~Kill ()
        {
          kill (-pid, SIGKILL);
          g_subprocess_wait (process, nullptr, nullptr);
        }
      } kill_group{ pid, process };

      g_autoptr (GSocket) accepted = g_socket_accept (c.v6 ? listener6_ : listener_, nullptr, &error);
      ASSERT_NE (accepted, nullptr) << error->message;
      g_autoptr (GSocketConnection) connection = g_socket_connection_factory_create_connection (accepted);
      /* The hand-over has happened: the process runs as it ends. */
      ASSERT_TRUE (kux::test::run_until ([&] { return effective_uid (pid) == c.final_euid; }, 5000));

      g_autofree gchar *reason = nullptr;
      const gboolean allowed = kux_control_peer_is_allowed (connection, control_users, &reason);
      if (c.refusal == nullptr)
        EXPECT_TRUE (allowed) << reason;
      else
        {
          EXPECT_FALSE (allowed);
          EXPECT_STREQ (reason, c.refusal);
        }
      machine_->clear_faults ();
    }
}

/* A connection whose other end has been closed is refused: the kernel keeps
 * only a time-wait record of that end, whose uid reads as root's. */
TEST_F (ControlPeerOwner, AClosedPeerIsRefused)
{
  const std::string command = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string (port_) + "; exec 3>&-";
  const char *argv[] = { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c",
                         command.c_str (),   nullptr };
  g_autoptr (GError) error = nullptr;
  g_autoptr (GSubprocess) process = g_subprocess_newv (argv, G_SUBPROCESS_FLAGS_NONE, &error);
  ASSERT_NE (process, nullptr) << error->message;
  ASSERT_TRUE (g_subprocess_wait (process, nullptr, nullptr));
  g_autoptr (GSocket) accepted = g_socket_accept (listener_, nullptr, &error);
  ASSERT_NE (accepted, nullptr) << error->message;
  g_autoptr (GSocketConnection) connection = g_socket_connection_factory_create_connection (accepted);
  const gchar *const control_users[] = { "SIM\\admin", "SIM\\plain", nullptr };
  g_autofree gchar *reason = nullptr;
  EXPECT_FALSE (kux_control_peer_is_allowed (connection, control_users, &reason));
  EXPECT_STREQ (reason, "the other end of the connection is closing, so its account is no longer known");
}

}  // namespace
