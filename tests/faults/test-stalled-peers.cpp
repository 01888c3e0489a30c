/* Memory follows the bytes that arrived.
 *
 * 1,000 receiver connections whose remote ends each send a UDR header
 * announcing a 16 MiB payload, and 1,000 control connections that each
 * announce a 16 MiB message, all of them then sending nothing: the service
 * (the real executable, on the built-in machine) stays under 100 MiB of
 * resident memory and still answers.
 *
 * The service runs with MALLOC_PERTURB_ set, so that the C library writes
 * every byte it hands out: an allocation then costs resident memory at once,
 * as a heap allocation commits memory on Windows.  Without it, a buffer that
 * is allocated in full but not yet filled would not show here.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/soak-peers.h"
#include "tests/support/kux-test-support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
/* AddressSanitizer's shadow memory, red zones and quarantine add to every
 * allocation of the service built with it. */
constexpr guint64 kResidentLimit = 400u * 1024 * 1024;
#else
constexpr guint64 kResidentLimit = 100u * 1024 * 1024;
#endif
constexpr guint32 kAnnounced = 16u * 1024 * 1024;

guint
peer_count ()
{
  const char *text = g_getenv ("KUX_STALLED_PEERS");
  return text != nullptr ? static_cast<guint> (atoi (text)) : 1000;
}


bool
send_all (int fd, const void *data, size_t size)
{
  return send (fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t> (size);
}

TEST (StalledPeers, AnnouncedPayloadsCostNoMemoryUntilTheyArrive)
{
  const guint peers = peer_count ();
  struct rlimit limit {};
  getrlimit (RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 3 * peers + 200 && limit.rlim_max >= 3 * peers + 200)
    {
      limit.rlim_cur = 3 * peers + 200;
      setrlimit (RLIMIT_NOFILE, &limit);
    }
  if (limit.rlim_cur < 3 * peers + 200)
    GTEST_SKIP () << "needs " << 3 * peers + 200 << " open files, the limit is " << limit.rlim_max;

  const guint16 port = kux::test::unused_loopback_port ();
  g_autofree char *port_text = g_strdup_printf ("%u", port);
  /* Room for every stalled control connection: the default bound is far
   * below it. */
  g_autofree char *most = g_strdup_printf ("%u", peers + 10);
  const char *argv[] = { KUX_USBSERVICE_PATH, "--control-port", port_text, "--max-control-connections", most, nullptr };
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  g_subprocess_launcher_setenv (launcher, "MALLOC_PERTURB_", "165", TRUE);
  /* Not left behind when the test is killed. */
  g_subprocess_launcher_set_child_setup (
      launcher, [] (gpointer) { prctl (PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GSubprocess) service = g_subprocess_launcher_spawnv (launcher, argv, &error);
  ASSERT_NE (service, nullptr) << error->message;
  /* Whatever ends the test ends the service too. */
  struct Stop {
    GSubprocess *process;
    ~Stop ()
    {
      g_subprocess_force_exit (process);
      g_subprocess_wait (process, nullptr, nullptr);
    }
  } stop{ service };
  const GPid pid = static_cast<GPid> (atoi (g_subprocess_get_identifier (service)));

  std::unique_ptr<kux::soak::Control> control;
  for (int attempt = 0; attempt < 100 && (control == nullptr || !control->ok ()); attempt++)
    {
      g_usleep (50000);
      control = std::make_unique<kux::soak::Control> (port);
    }
  ASSERT_TRUE (control->ok ());
  const guint64 at_start = kux::test::resident_bytes (pid);

  /* The remote ends: each accepted connection announces 16 MiB at once. */
  GSocket *listener = g_socket_new (G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  g_autoptr (GSocketAddress) any = g_inet_socket_address_new (loopback, 0);
  g_socket_set_listen_backlog (listener, 1024);
  ASSERT_TRUE (g_socket_bind (listener, any, TRUE, nullptr) && g_socket_listen (listener, nullptr));
  g_socket_set_timeout (listener, 5);
  g_autoptr (GSocketAddress) bound = g_socket_get_local_address (listener, nullptr);
  const guint16 remote_port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (bound));
  std::vector<int> remote_ends;
  std::thread acceptor ([&] {
    /* length 16 MiB, sequence 0, magic 0x8888; little-endian */
    const guint8 header[KUX_UDR_HEADER_SIZE] = { 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x88, 0x88, 0x00, 0x00 };
    static_assert (kAnnounced == 0x01000000u);
    while (remote_ends.size () < peers)
      {
        GSocket *socket = g_socket_accept (listener, nullptr, nullptr);
        if (socket == nullptr)
          break;
        int fd = dup (g_socket_get_fd (socket));
        g_object_unref (socket);
        send_all (fd, header, sizeof header);
        remote_ends.push_back (fd);
      }
  });

  /* In batches, checking as they go: a service that allocates what is
   * announced would otherwise take the machine's memory. */
  std::vector<int> control_peers;
  const guint8 message_header[4] = { 0x00, 0x00, 0x00, 0x01 }; /* 16 MiB, little-endian */
  guint64 resident = at_start;
  for (guint batch = 0; batch < peers; batch += 100)
    {
      for (guint i = batch; i < MIN (batch + 100, peers); i++)
        {
          g_autofree char *session = g_strdup_printf ("s%u", i);
          ASSERT_EQ (
              control->status ("add-connection", kux::soak::dict ({ { "session-id", g_variant_new_string (session) },
                                                                    { "pid", g_variant_new_int32 (remote_port) } })),
              "OK");
          int fd = kux::test::connect_loopback_fd (port);
          ASSERT_GE (fd, 0);
          ASSERT_TRUE (send_all (fd, message_header, sizeof message_header));
          control_peers.push_back (fd);
        }
      g_usleep (200000);
      resident = kux::test::resident_bytes (pid);
      ASSERT_LT (resident, kResidentLimit) << "after " << MIN (batch + 100, peers) << " of each";
    }
  acceptor.join ();
  g_object_unref (listener);
  ASSERT_EQ (remote_ends.size (), peers);

  /* Every header has been read by now, and the service still answers. */
  g_usleep (1000000);
  kux::soak::Control fresh (port);
  ASSERT_TRUE (fresh.ok ());
  g_autoptr (GVariant) tree = fresh.request ("get-usb-tree", g_variant_new_int32 (0), "aa{sv}");
  EXPECT_NE (tree, nullptr);
  resident = kux::test::resident_bytes (pid);
  printf ("resident: %.1f MiB at start, %.1f MiB with %u stalled receiver and control connections\n",
          static_cast<double> (at_start) / (1024 * 1024), static_cast<double> (resident) / (1024 * 1024), peers);
  EXPECT_LT (resident, kResidentLimit);

  for (int fd : control_peers)
    close (fd);
  for (int fd : remote_ends)
    close (fd);
}

}  // namespace
