/* Remote ends that are alive but do not read, against the executable.
 *
 * - A remote end process stopped with SIGSTOP while its device streams
 *   keeps its connection (its system still acknowledges and answers
 *   keep-alive probes): the service ends it as a dead remote end, and gives
 *   the port back, within 45 s.  One stopped the same way whose device is
 *   idle keeps its sharing.
 * - A remote end that sends connect requests as fast as it can and reads
 *   nothing leaves the service's resident memory within 16 MiB of where it
 *   was: the service stops reading it at its write queue's bound.
 *
 * The services run with MALLOC_PERTURB_, so that an allocation costs
 * resident memory at once (as a heap allocation commits memory on
 * Windows).
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/soak/soak-peers.h"
#include "tests/support/kux-test-support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
/* AddressSanitizer's shadow memory, red zones and quarantine add to every
 * allocation of the service built with it. */
constexpr guint64 kGrowthLimit = 64u * 1024 * 1024;
#else
constexpr guint64 kGrowthLimit = 16u * 1024 * 1024;
#endif


std::string
read_file (const std::string &path)
{
  std::ifstream file (path);
  std::stringstream text;
  text << file.rdbuf ();
  return text.str ();
}

/* The executable on a copy of the built-in machine whose filter driver is
 * in @mode, its log in a file. */
class Service {
 public:
  explicit Service (const char *mode)
  {
    dir_ = g_dir_make_tmp ("kux-hostile-XXXXXX", nullptr);
    std::string machine = read_file (KUX_BUILTIN_MACHINE_PATH);
    const std::string from = "\"mode\": \"echo\"";
    const size_t at = machine.find (from);
    if (at != std::string::npos)
      machine.replace (at, from.size (), std::string ("\"mode\": \"") + mode + "\", \"block-size\": 16384");
    machine_path_ = std::string (dir_) + "/machine.json";
    log_path_ = std::string (dir_) + "/service.log";
    g_file_set_contents (machine_path_.c_str (), machine.c_str (), -1, nullptr);

    port_ = kux::test::unused_loopback_port ();
    g_autofree char *port_text = g_strdup_printf ("%u", port_);
    const char *argv[] = { KUX_USBSERVICE_PATH, "--control-port",       port_text,
                           "--machine",         machine_path_.c_str (), nullptr };
    g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_setenv (launcher, "MALLOC_PERTURB_", "165", TRUE);
#if defined(__SANITIZE_ADDRESS__)
    /* Freed blocks wait in AddressSanitizer's quarantine (256 MiB by
     * default), which would count as memory the service holds. */
    const char *asan_options = g_getenv ("ASAN_OPTIONS");
    g_autofree char *options = g_strconcat (asan_options != nullptr ? asan_options : "",
                                            asan_options != nullptr ? ":" : "", "quarantine_size_mb=1", nullptr);
    g_subprocess_launcher_setenv (launcher, "ASAN_OPTIONS", options, TRUE);
#endif
    g_subprocess_launcher_set_stderr_file_path (launcher, log_path_.c_str ());
    g_subprocess_launcher_set_child_setup (
        launcher, [] (gpointer) { prctl (PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
    g_autoptr (GError) error = nullptr;
    process_ = g_subprocess_launcher_spawnv (launcher, argv, &error);
    EXPECT_NE (process_, nullptr) << error->message;
  }
  ~Service ()
  {
    if (process_ != nullptr)
      {
        g_subprocess_force_exit (process_);
        g_subprocess_wait (process_, nullptr, nullptr);
        g_object_unref (process_);
      }
    g_unlink (machine_path_.c_str ());
    g_unlink (log_path_.c_str ());
    g_rmdir (dir_);
    g_free (dir_);
  }
  Service (const Service &) = delete;
  Service &operator= (const Service &) = delete;

  guint16 port () const
  {
    return port_;
  }
  GPid pid () const
  {
    return static_cast<GPid> (atoi (g_subprocess_get_identifier (process_)));
  }
  std::string log () const
  {
    return read_file (log_path_);
  }

  /* Shares the first shareable port with a remote end of session @session. */
  bool share (kux::soak::SharedSession *session, const char *name)
  {
    auto ports = kux::soak::wait_for_shareable_ports (port_, 1);
    if (ports.empty ())
      return false;
    shared_ = ports[0];
    /* As SharedSession::share, but a streaming device's data may come
     * before the answer to the connect request. */
    session->control = std::make_unique<kux::soak::Control> (port_);
    guint16 listen_port = 0;
    session->listener = kux::soak::loopback_listener (&listen_port);
    if (session->control->status ("add-connection", kux::soak::dict ({ { "session-id", g_variant_new_string (name) },
                                                                       { "pid", g_variant_new_int32 (listen_port) } }))
        != "OK")
      return false;
    GSocket *accepted = g_socket_accept (session->listener, nullptr, nullptr);
    if (accepted == nullptr)
      return false;
    session->remote = std::make_unique<kux::soak::Remote> (accepted);
    if (session->control->status ("add", kux::soak::device_dict (name, shared_)) != "OK")
      return false;
    guint32 type = 0;
    gint32 id = 0;
    std::vector<uint8_t> data;
    if (!session->remote->read_packet (&type, &session->device_id, &data) || type != UDR_DEVICE_ADDED
        || !session->remote->write (kux::test::udr_connect_request (session->device_id, "pc")))
      return false;
    while (session->remote->read_packet (&type, &id, &data))
      if (type == UDR_CONNECT_ESTABLISHED_ANSWER)
        return true;
    return false;
  }
  /* As the session's own control connection sees it (a tree shows the
   * sharings of the connection that asks). */
  bool is_shared (kux::soak::SharedSession &session)
  {
    g_autoptr (GVariant) tree = session.control->request ("get-usb-tree", g_variant_new_int32 (0), "aa{sv}");
    return tree != nullptr && kux::soak::is_shared (tree, shared_);
  }

 private:
  gchar *dir_ = nullptr;
  std::string machine_path_, log_path_;
  guint16 port_ = 0;
  kux::soak::Port shared_;
  GSubprocess *process_ = nullptr;
};

/* A process that reads @fd and throws the bytes away, until killed. */
pid_t
start_reader (int fd)
{
  const pid_t pid = fork ();
  if (pid == 0)
    {
      static char buffer[65536];
      /* The socket may have a receive time-out: a read that times out is
       * tried again. */
      for (;;)
        {
          const ssize_t n = read (fd, buffer, sizeof buffer);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            _exit (0);
        }
    }
  return pid;
}

TEST (HostileRemote, AStoppedRemoteEndLosesAStreamingDeviceAndKeepsAnIdleOne)
{
  Service streaming ("stream"), idle ("echo");
  kux::soak::SharedSession streaming_session, idle_session;
  ASSERT_TRUE (streaming.share (&streaming_session, "streaming"));
  ASSERT_TRUE (idle.share (&idle_session, "idle"));

  /* Each remote end is a process of its own, reading; then stopped. */
  const pid_t readers[] = { start_reader (streaming_session.remote->fd ()), start_reader (idle_session.remote->fd ()) };
  for (pid_t reader : readers)
    ASSERT_GT (reader, 0);
  g_usleep (G_USEC_PER_SEC);
  for (pid_t reader : readers)
    kill (reader, SIGSTOP);
  const gint64 stopped = g_get_monotonic_time ();

  gint64 released = 0;
  while (g_get_monotonic_time () - stopped < 50 * G_USEC_PER_SEC)
    {
      if (released == 0 && !streaming.is_shared (streaming_session))
        released = g_get_monotonic_time ();
      if (released != 0 && g_get_monotonic_time () - stopped > 40 * G_USEC_PER_SEC)
        break;
      g_usleep (500000);
    }
  const bool idle_kept = idle.is_shared (idle_session);
  for (pid_t reader : readers)
    {
      kill (reader, SIGKILL);
      waitpid (reader, nullptr, 0);
    }

  ASSERT_NE (released, 0) << "the streaming device was still shared 50 s after its remote end stopped";
  printf ("streaming device given back %.1f s after its remote end stopped\n",
          static_cast<double> (released - stopped) / G_USEC_PER_SEC);
  EXPECT_LT (released - stopped, 45 * G_USEC_PER_SEC);
  /* The dead-peer line: the stall watch's, or the system's time-out when
   * it came first, which the socket reports once: to a read (the line of
   * the read side) or to the writer's waiting write (the writer's line; the
   * read then finds the connection closed). */
  const std::string log = streaming.log ();
  size_t line = log.find ("There was a problem reading the receiver packet: ");
  if (line == std::string::npos)
    line = log.find ("There was a problem writing shared device data to receiver: Error sending message: Connection "
                     "timed out");
  ASSERT_NE (line, std::string::npos);
  printf ("%s\n", log.substr (line, log.find ('\n', line) - line).c_str ());
  EXPECT_TRUE (idle_kept) << "the idle device's sharing ended";
  EXPECT_EQ (idle.log ().find ("The remote end has taken no data"), std::string::npos);
}

TEST (HostileRemote, ConnectRequestsThatAreNeverReadLeaveMemoryWithin16MiB)
{
  Service service ("echo");
  kux::soak::SharedSession session;
  ASSERT_TRUE (service.share (&session, "flood"));
  g_usleep (500000);
  EXPECT_TRUE (service.is_shared (session));
  const guint64 at_start = kux::test::resident_bytes (service.pid ());

  /* 6,000,000 requests (144 MB) or as many as the service takes until it
   * has taken nothing for 3 s. */
  constexpr size_t kPerWrite = 10000;
  constexpr size_t kRequests = 6000000;
  const auto request = kux::test::udr_connect_request (session.device_id, "pc");
  std::vector<uint8_t> chunk;
  for (size_t i = 0; i < kPerWrite; i++)
    chunk.insert (chunk.end (), request.begin (), request.end ());
  const int fd = session.remote->fd ();
  size_t sent = 0;
  size_t offset = 0;
  gint64 last_progress = g_get_monotonic_time ();
  guint64 highest = at_start;
  while (sent < kRequests * request.size () && g_get_monotonic_time () - last_progress < 3 * G_USEC_PER_SEC)
    {
      const ssize_t n = send (fd, chunk.data () + offset, chunk.size () - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0)
        {
          sent += static_cast<size_t> (n);
          offset = (offset + static_cast<size_t> (n)) % chunk.size ();
          last_progress = g_get_monotonic_time ();
        }
      else
        {
          ASSERT_TRUE (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << g_strerror (errno);
          g_usleep (10000);
          highest = std::max (highest, kux::test::resident_bytes (service.pid ()));
        }
    }
  highest = std::max (highest, kux::test::resident_bytes (service.pid ()));
  printf ("resident: %.1f MiB before, at most %.1f MiB after %zu connect requests that were never read\n",
          static_cast<double> (at_start) / (1024 * 1024), static_cast<double> (highest) / (1024 * 1024),
          sent / request.size ());
  EXPECT_LT (sent, kRequests * request.size ()) << "the service read every request";
  EXPECT_LT (highest, at_start + kGrowthLimit);
  EXPECT_TRUE (service.is_shared (session));
}

}  // namespace
