/* A remote end whose network vanishes is noticed within 45 seconds.
 *
 * The test process moves into a network namespace of its own; the remote end
 * of the "far" session listens in a second namespace, joined to the first by
 * a veth pair.  The service (in process, built-in machine, echo driver)
 * shares a device with it, and while blocks flow nftables in the far
 * namespace drops every packet, as when a laptop's lid closes: no reset, no
 * error, only silence.  Within 45 s the service must give the port back and
 * report it unshared.  Meanwhile a session on loopback echoes a block every
 * 20 ms, every one of them coming back, and a session whose remote end reads
 * slowly (over a link of its own, its window nearly shut and opening a
 * little every second) stays connected and gets all its blocks in the end.
 *
 * A control client in the far namespace (the control listener on the veth's
 * address, as with --control-address) whose network is cut the same way
 * loses its sharings within 45 s too.
 *
 * Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), iproute2 and nftables;
 * where the namespaces cannot be made the test is reported skipped.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kux-sim-machine.h"
#include "tests/support/kux-test-control-client.h"
#include "tests/service/service-fixture.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

/* The remote ends that are not on loopback: the "far" one, whose network is
 * cut, and the "slow" one, which reads slowly over a link of its own (an
 * Ethernet-sized segment, as across a real network). */
struct Namespace {
  const char *role;
  const char *near_address, *address;
  std::string name; /* under /run/netns */
  std::string path () const { return "/run/netns/" + name; }
};
Namespace far_ns{ "far", "10.77.0.1", "10.77.0.2", "" };
Namespace slow_ns{ "slow", "10.77.1.1", "10.77.1.2", "" };

constexpr const char *kRootHub1 = "{36fc9e60-c465-11cf-8056-444553540000}\\0001";
constexpr const char *kRootHub2 = "{36fc9e60-c465-11cf-8056-444553540000}\\0007";

constexpr uint32_t kData = 2;
constexpr uint32_t kConnectRequest = 3;
constexpr uint32_t kEstablished = 5;
constexpr uint32_t kDeviceAdded = 9;

int
shell (const std::string &command)
{
  int status = system ((command + " >/dev/null 2>&1").c_str ());
  return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

/* A namespace for @ns, joined to this one by a veth pair; "" or what failed. */
std::string
make_namespace (Namespace &ns)
{
  ns.name = std::string ("kux-") + ns.role + "-" + std::to_string (getpid ());
  const std::string near_link = std::string ("kux-") + ns.role + "-n";
  const std::string far_link = std::string ("kux-") + ns.role + "-f";
  const std::string in_ns = "ip netns exec " + ns.name + " ";
  const std::string commands[] = {
    "ip netns add " + ns.name,
    "ip link add " + near_link + " type veth peer name " + far_link + " netns " + ns.name,
    "ip addr add " + std::string (ns.near_address) + "/30 dev " + near_link,
    "ip link set " + near_link + " up",
    in_ns + "ip addr add " + ns.address + "/30 dev " + far_link,
    in_ns + "ip link set " + far_link + " up",
    in_ns + "ip link set lo up",
  };
  for (const std::string &command : commands)
    if (shell (command) != 0)
      return "cannot set up the namespaces (" + command + ")";
  return "";
}

void
remove_namespaces ()
{
  for (const Namespace *ns : { &far_ns, &slow_ns })
    if (!ns->name.empty ())
      shell ("ip netns del " + ns->name);
}

/* Why the namespaces cannot be made, or "" once they are. */
std::string
make_namespaces ()
{
  if (shell ("command -v ip") != 0 || shell ("command -v nft") != 0)
    return "needs ip (iproute2) and nft (nftables)";
  /* Only this thread has started yet: the whole process moves. */
  if (unshare (CLONE_NEWNET) != 0)
    return std::string ("cannot make a network namespace: ") + strerror (errno);
  if (shell ("ip link set lo up") != 0)
    return "cannot bring up the loopback interface";
  std::string why = make_namespace (far_ns);
  if (why.empty ())
    why = make_namespace (slow_ns);
  return why;
}

/* Drops every packet in and out of the far namespace. */
bool
cut_the_far_network ()
{
  return shell ("ip netns exec " + far_ns.name
                + " nft 'add table inet kux_cut; "
                  "add chain inet kux_cut in { type filter hook input priority 0; policy drop; }; "
                  "add chain inet kux_cut out { type filter hook output priority 0; policy drop; }'")
         == 0;
}

/* A listening socket on @address (port 0), made in the namespace at @netns
 * (NULL: this one).  A socket stays in the namespace it was made in, so one
 * thread enters the far namespace just to make it. */
int
listen_on (const char *netns, const char *address, guint16 *port)
{
  int fd = -1;
  std::thread maker ([&] {
    if (netns != nullptr)
      {
        int ns = open (netns, O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns (ns, CLONE_NEWNET) != 0)
          return;
        close (ns);
      }
    fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton (AF_INET, address, &sin.sin_addr);
    socklen_t size = sizeof sin;
    if (bind (fd, reinterpret_cast<struct sockaddr *> (&sin), sizeof sin) != 0 || listen (fd, 4) != 0
        || getsockname (fd, reinterpret_cast<struct sockaddr *> (&sin), &size) != 0)
      {
        close (fd);
        fd = -1;
        return;
      }
    *port = ntohs (sin.sin_port);
  });
  maker.join ();
  return fd;
}

/* A TCP connection from the namespace at @netns to @address:@port. */
GSocketConnection *
connect_from (const char *netns, const char *address, guint16 port)
{
  int fd = -1;
  std::thread maker ([&] {
    int ns = open (netns, O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns (ns, CLONE_NEWNET) != 0)
      return;
    close (ns);
    fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons (port);
    inet_pton (AF_INET, address, &sin.sin_addr);
    if (connect (fd, reinterpret_cast<struct sockaddr *> (&sin), sizeof sin) != 0)
      {
        close (fd);
        fd = -1;
      }
  });
  maker.join ();
  if (fd < 0)
    return nullptr;
  g_autoptr (GSocket) socket = g_socket_new_from_fd (fd, nullptr);
  return socket != nullptr ? g_socket_connection_factory_create_connection (socket) : nullptr;
}

void
put32 (std::vector<uint8_t> &out, uint32_t value)
{
  for (int i = 0; i < 4; i++)
    out.push_back (static_cast<uint8_t> (value >> (8 * i)));
}

uint32_t
get32 (const uint8_t *bytes)
{
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t> (bytes[3]) << 24;
}

std::vector<uint8_t>
udr (uint32_t type, int32_t id, const std::vector<uint8_t> &rest)
{
  std::vector<uint8_t> out;
  put32 (out, static_cast<uint32_t> (8 + rest.size ()));
  put32 (out, 0);
  put32 (out, 0x8888);
  put32 (out, type);
  put32 (out, static_cast<uint32_t> (id));
  out.insert (out.end (), rest.begin (), rest.end ());
  return out;
}

/* The remote end of one session, on threads of its own: it accepts the
 * service's connection, asks for the device it is offered, then sends
 * numbered blocks and checks that each comes back through the echo driver,
 * in order.  A slow reader sends its blocks at once and then reads at most
 * @read_rate bytes a second until told to hurry. */
class Peer {
 public:
  Peer (int listener, size_t block_size, guint every_ms, size_t burst = 0, size_t read_rate = 0)
      : listener_ (listener), block_size_ (block_size), every_ms_ (every_ms), burst_ (burst), read_rate_ (read_rate)
  {
    reader_ = std::thread ([this] { read_loop (); });
  }

  ~Peer ()
  {
    stop_ = true;
    if (fd_ >= 0)
      shutdown (fd_, SHUT_RDWR);
    shutdown (listener_, SHUT_RDWR);
    if (reader_.joinable ())
      reader_.join ();
    if (sender_.joinable ())
      sender_.join ();
    if (fd_ >= 0)
      close (fd_);
    close (listener_);
  }

  bool established () const { return established_; }
  bool ended () const { return ended_; }
  uint32_t sent () const { return sent_; }
  uint32_t echoed () const { return echoed_; }
  bool out_of_order () const { return out_of_order_; }
  /* The longest time between two echoes, once the first came. */
  gint64 longest_gap_us () const { return longest_gap_; }
  void stop_sending () { stop_sending_ = true; }
  void hurry () { read_rate_ = 0; }

 private:
  bool read_exactly (void *data, size_t size)
  {
    auto *bytes = static_cast<uint8_t *> (data);
    size_t done = 0;
    while (done < size)
      {
        size_t want = size - done;
        const size_t rate = read_rate_;
        if (rate > 0)
          {
            /* A slow reader: a window that opens a little every second. */
            if (budget_ == 0)
              {
                std::this_thread::sleep_for (std::chrono::seconds (1));
                budget_ = rate;
              }
            want = std::min (want, budget_);
          }
        ssize_t n = recv (fd_, bytes + done, want, 0);
        if (n <= 0)
          return false;
        done += static_cast<size_t> (n);
        if (rate > 0)
          budget_ -= std::min (budget_, static_cast<size_t> (n));
      }
    return true;
  }

  bool send_all (const std::vector<uint8_t> &bytes)
  {
    std::lock_guard lock (send_mutex_);
    size_t done = 0;
    while (done < bytes.size ())
      {
        ssize_t n = send (fd_, bytes.data () + done, bytes.size () - done, MSG_NOSIGNAL);
        if (n <= 0)
          return false;
        done += static_cast<size_t> (n);
      }
    return true;
  }

  std::vector<uint8_t> block (uint32_t number) const
  {
    std::vector<uint8_t> data;
    put32 (data, 1);                                   /* data flag */
    put32 (data, static_cast<uint32_t> (block_size_)); /* data length */
    put32 (data, number);
    data.resize (8 + block_size_, static_cast<uint8_t> (number));
    return data;
  }

  void send_loop ()
  {
    for (uint32_t n = 0; n < burst_ && !stop_; n++)
      {
        if (!send_all (udr (kData, id_, block (n))))
          return;
        sent_ = n + 1;
      }
    if (burst_ > 0)
      return;
    for (uint32_t n = 0; !stop_ && !stop_sending_; n++)
      {
        if (!send_all (udr (kData, id_, block (n))))
          return;
        sent_ = n + 1;
        std::this_thread::sleep_for (std::chrono::milliseconds (every_ms_));
      }
  }

  void read_loop ()
  {
    fd_ = accept4 (listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0)
      {
        ended_ = true;
        return;
      }
    gint64 last_echo = 0;
    std::vector<uint8_t> payload;
    while (!stop_)
      {
        uint8_t header[12];
        if (!read_exactly (header, sizeof header))
          break;
        payload.resize (get32 (header));
        if (payload.size () < 8 || !read_exactly (payload.data (), payload.size ()))
          break;
        const uint32_t type = get32 (payload.data ());
        const auto id = static_cast<int32_t> (get32 (payload.data () + 4));
        if (type == kDeviceAdded && id_ == 0)
          {
            id_ = id;
            std::vector<uint8_t> name = { 'p', 'e', 'e', 'r', 0 };
            send_all (udr (kConnectRequest, id, name));
          }
        else if (type == kEstablished && id == id_ && !established_)
          {
            established_ = true;
            sender_ = std::thread ([this] { send_loop (); });
          }
        else if (type == kData && id == id_ && payload.size () >= 16 + 8 + 4)
          {
            /* The echo: the driver's two size words, then the block. */
            const uint32_t number = get32 (payload.data () + 16 + 8);
            if (number != echoed_)
              out_of_order_ = true;
            echoed_ = number + 1;
            const gint64 now = g_get_monotonic_time ();
            if (last_echo != 0)
              longest_gap_ = std::max (longest_gap_.load (), now - last_echo);
            last_echo = now;
          }
      }
    ended_ = true;
  }

  int listener_;
  std::atomic<int> fd_{ -1 };
  size_t block_size_;
  guint every_ms_;
  size_t burst_;
  std::atomic<size_t> read_rate_;
  size_t budget_ = 0;
  std::thread reader_, sender_;
  std::mutex send_mutex_;
  int32_t id_ = 0;
  std::atomic<bool> stop_{ false }, stop_sending_{ false }, established_{ false }, ended_{ false },
      out_of_order_{ false };
  std::atomic<uint32_t> sent_{ 0 }, echoed_{ 0 };
  std::atomic<gint64> longest_gap_{ 0 };
};

class DeadPeerTest : public InProcessService {
 protected:
  std::string connect_session (ControlClient &client, const char *session, const char *address, guint16 port)
  {
    return client.status ("add-connection", connection_args (session, port, address));
  }

  /* Whether the tree entry of @port on @hub says it is shared. */
  bool reported_shared (ControlClient &client, const char *hub, int port)
  {
    g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}");
    if (tree == nullptr)
      return true;
    for (gsize i = 0; i < g_variant_n_children (tree); i++)
      {
        g_autoptr (GVariant) entry = g_variant_get_child_value (tree, i);
        const char *param = nullptr;
        gint32 number = -1;
        gboolean shared = FALSE;
        if (g_variant_lookup (entry, "param", "&s", &param) && g_strcmp0 (param, hub) == 0
            && g_variant_lookup (entry, "usbport", "i", &number) && number == port)
          return g_variant_lookup (entry, "dev-shared", "b", &shared) && shared;
      }
    return false;
  }
};

TEST_F (DeadPeerTest, CutNetworkGivesThePortBackWithin45Seconds)
{
  guint16 far_port = 0, near_port = 0, slow_port = 0;
  int far_listener = listen_on (far_ns.path ().c_str (), far_ns.address, &far_port);
  int near_listener = listen_on (nullptr, "127.0.0.1", &near_port);
  int slow_listener = listen_on (slow_ns.path ().c_str (), slow_ns.address, &slow_port);
  ASSERT_GE (far_listener, 0);
  ASSERT_GE (near_listener, 0);
  ASSERT_GE (slow_listener, 0);

  Peer far (far_listener, 1000, 20);
  Peer near (near_listener, 1000, 20);
  /* 400 blocks of 64 KiB: far more than the socket buffers and the write
   * queue's bound hold, so the slow reader's window stays nearly shut. */
  Peer slow (slow_listener, 64 * 1024, 0, 400, 512 * 1024);

  ControlClient client (port_);
  ControlClient slow_client (port_);
  ASSERT_EQ (connect_session (client, "far", far_ns.address, far_port), "OK");
  ASSERT_EQ (connect_session (client, "near", "127.0.0.1", near_port), "OK");
  ASSERT_EQ (connect_session (slow_client, "slow", slow_ns.address, slow_port), "OK");
  ASSERT_EQ (client.status ("add", port_args ("far", kRootHub1, 1)), "OK");
  ASSERT_EQ (client.status ("add", port_args ("near", kRootHub1, 4)), "OK");
  ASSERT_EQ (slow_client.status ("add", port_args ("slow", kRootHub2, 1)), "OK");
  ASSERT_TRUE (run_until ([&] { return far.echoed () > 20 && near.echoed () > 20 && slow.established (); }, 20000));
  EXPECT_TRUE (machine_->is_shared (kRootHub1, 1));

  ASSERT_TRUE (cut_the_far_network ());
  const gint64 cut = g_get_monotonic_time ();
  const uint32_t far_echoed_at_cut = far.echoed ();
  EXPECT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub1, 1); }, 45000))
      << "the port is still shared 45 s after the cut";
  const double seconds = static_cast<double> (g_get_monotonic_time () - cut) / G_USEC_PER_SEC;
  RecordProperty ("seconds_to_give_back", std::to_string (seconds));
  printf ("port given back %.1f s after the cut\n", seconds);
  EXPECT_LE (far.echoed (), far_echoed_at_cut + 50) << "nothing crosses a cut network";
  EXPECT_FALSE (reported_shared (client, kRootHub1, 1));
  EXPECT_EQ (log_.count_containing ("There was a problem reading the receiver packet: "), 1u);
  EXPECT_TRUE (log_.has ("Receiver disconnected for session id: far"));

  /* The loopback session echoed throughout; the slow one is still there. */
  near.stop_sending ();
  EXPECT_TRUE (run_until ([&] { return near.echoed () == near.sent (); }, 5000));
  EXPECT_GT (near.echoed (), static_cast<uint32_t> (seconds * 1000 / 20 / 2));
  EXPECT_FALSE (near.out_of_order ());
  EXPECT_LT (near.longest_gap_us (), 2 * G_USEC_PER_SEC);
  EXPECT_FALSE (near.ended ());
  EXPECT_TRUE (machine_->is_shared (kRootHub1, 4));

  EXPECT_TRUE (reported_shared (client, kRootHub1, 4));

  slow.hurry ();
  EXPECT_TRUE (run_until ([&] { return slow.echoed () == 400; }, 30000)) << slow.echoed () << " of 400";
  EXPECT_FALSE (slow.out_of_order ());
  EXPECT_FALSE (slow.ended ()) << "a remote end that reads slowly is not dead";
  EXPECT_TRUE (machine_->is_shared (kRootHub2, 1));
  EXPECT_TRUE (reported_shared (slow_client, kRootHub2, 1));
}

/* The service listening on the far link's near address, as with
 * --control-address, so that a control client can be in the far
 * namespace. */
class VanishedControlClient : public ::testing::Test {
 protected:
  void SetUp () override
  {
    app_ = kux_application_new ();
    g_application_set_flags (G_APPLICATION (app_), G_APPLICATION_NON_UNIQUE);
    g_object_set (app_, "control-port", 0u, "control-address", far_ns.near_address, nullptr);
    g_application_set_default (G_APPLICATION (app_));
    ASSERT_TRUE (g_application_register (G_APPLICATION (app_), nullptr, nullptr));
    port_ = kux_application_get_bound_port (app_);
    machine_ = kux::sim::installed ();
    ASSERT_TRUE (machine_ != nullptr);
  }

  void TearDown () override
  {
    g_application_set_default (nullptr);
    g_clear_object (&app_);
    run_for (200);
    kux_platform_stop ();
  }

  LogCapture log_;
  KuxApplication *app_ = nullptr;
  guint16 port_ = 0;
  std::shared_ptr<kux::sim::Machine> machine_;
};

TEST_F (VanishedControlClient, ItsSharingsEndWithin45Seconds)
{
  /* The far network as it was before any cut. */
  shell ("ip netns exec " + far_ns.name + " nft delete table inet kux_cut");
  guint16 near_port = 0;
  int near_listener = listen_on (nullptr, "127.0.0.1", &near_port);
  ASSERT_GE (near_listener, 0);
  Peer near (near_listener, 1000, 20);
  GSocketConnection *connection = connect_from (far_ns.path ().c_str (), far_ns.near_address, port_);
  ASSERT_NE (connection, nullptr);
  ControlClient client (connection);
  ASSERT_EQ (client.status ("add-connection", connection_args ("near", near_port, "127.0.0.1")), "OK");
  ASSERT_EQ (client.status ("add", port_args ("near", kRootHub1, 1)), "OK");
  ASSERT_TRUE (run_until ([&] { return near.echoed () > 20; }, 20000));

  /* The client says nothing more: its machine is just gone. */
  ASSERT_TRUE (cut_the_far_network ());
  const gint64 cut = g_get_monotonic_time ();
  EXPECT_TRUE (run_until ([&] { return !machine_->is_shared (kRootHub1, 1); }, 45000))
      << "the port is still shared 45 s after the control client vanished";
  const double seconds = static_cast<double> (g_get_monotonic_time () - cut) / G_USEC_PER_SEC;
  printf ("port given back %.1f s after the control client vanished\n", seconds);
  /* The session's receiver went with its control connection. */
  EXPECT_TRUE (run_until ([&] { return near.ended (); }, 5000));
  shell ("ip netns exec " + far_ns.name + " nft delete table inet kux_cut");
}

}  // namespace

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  const std::string why = make_namespaces ();
  if (!why.empty ())
    {
      /* Meson reports exit status 77 as skipped. */
      fprintf (stderr, "SKIP: the dead remote end test %s\n", why.c_str ());
      remove_namespaces ();
      return 77;
    }
  const int status = RUN_ALL_TESTS ();
  remove_namespaces ();
  return status;
}
