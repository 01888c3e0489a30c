/* Soak: one service on the built-in machine, many sessions at once, each
 * going round add-connection / add / connect / data / delete / disconnect.
 *
 * The service runs in this process on the real main loop (this thread);
 * every session is a thread of its own with a blocking control client and
 * a remote end that accepts the service's receiver connection.  The shared
 * ports of the built-in machine are handed out from a pool, so at most one
 * session shares a port at a time.
 *
 * Checked: every data block sent comes back unchanged and in order (the
 * filter driver echoes), every command is answered as expected, resident
 * memory after warm-up does not grow past a bound (both figures printed),
 * the machine's handle accounting is at zero at the end, and the service
 * still answers "get-usb-tree".
 *
 *   KUX_SOAK_CYCLES    cycles in all (default 48; CI 200; the long run 10000)
 *   KUX_SOAK_SESSIONS  concurrent sessions (default 32)
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "control/zeqpvq.h"
#include "platform/kux-sim-machine.h"
#include "receiver/kux-udr-packet.h"
#include "service/kux-application.h"
#include "service/zeq-gcommon.h"
#include "shareddevice/kux-shared-device.h"
#include "tests/soak/soak-peers.h"
#include "tests/support/kux-test-service.h"
#include "tests/support/kux-test-support.h"

using namespace kux::soak;

namespace {

guint
env_number (const char *name, guint fallback)
{
  const char *text = g_getenv (name);
  return text != nullptr && *text != '\0' ? static_cast<guint> (g_ascii_strtoull (text, nullptr, 10)) : fallback;
}

gsize
resident_bytes ()
{
  gsize pages = 0, resident = 0;
  FILE *f = fopen ("/proc/self/statm", "r");
  if (f != nullptr)
    {
      if (fscanf (f, "%zu %zu", &pages, &resident) != 2)
        resident = 0;
      fclose (f);
    }
  return resident * static_cast<gsize> (sysconf (_SC_PAGESIZE));
}

/* The ports, lent to one session at a time. */
class PortPool {
 public:
  explicit PortPool (std::vector<Port> ports) : free_ (ports.begin (), ports.end ()) {}
  Port take ()
  {
    std::unique_lock lock (mutex_);
    changed_.wait (lock, [this] { return !free_.empty (); });
    Port port = free_.front ();
    free_.pop_front ();
    return port;
  }
  void give (Port port)
  {
    {
      std::lock_guard lock (mutex_);
      free_.push_back (std::move (port));
    }
    changed_.notify_one ();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Port> free_;
};

struct Figures {
  std::atomic<guint> next_cycle{ 0 };
  std::atomic<guint> cycles_done{ 0 };
  std::atomic<guint64> blocks{ 0 };
  std::atomic<guint64> bytes{ 0 };
  std::atomic<gsize> warm_rss{ 0 };
  std::mutex mutex;
  std::vector<std::string> failures;

  void fail (const std::string &what)
  {
    std::lock_guard lock (mutex);
    if (failures.size () < 20)
      failures.push_back (what);
  }
};

constexpr guint kBlocksPerCycle = 4;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

/* One cycle of session @session; false (with the failure noted) when
 * anything went wrong. */
bool
run_cycle (Control &control, GSocket *listener, guint16 listen_port, PortPool &pool, Figures &figures, guint session,
           guint cycle)
{
  const std::string session_id = "soak-" + std::to_string (session);
  const std::string where = session_id + " cycle " + std::to_string (cycle) + ": ";
  auto fail = [&] (const std::string &what) {
    figures.fail (where + what);
    return false;
  };

  std::string reply = control.status ("add-connection",
                                      dict ({ { "session-id", g_variant_new_string (session_id.c_str ()) },
                                              { "pid", g_variant_new_int32 (listen_port) } }));
  if (reply != "OK")
    return fail ("add-connection: " + reply);
  GSocket *accepted = g_socket_accept (listener, nullptr, nullptr);
  if (accepted == nullptr)
    return fail ("the receiver connection never came");
  Remote remote (accepted);

  Port port = pool.take ();
  struct Give {
    PortPool &pool;
    Port port;
    ~Give () { pool.give (port); }
  } give{ pool, port };

  auto device_dict = [&] { return kux::soak::device_dict (session_id, port); };
  if ((reply = control.status ("add", device_dict ())) != "OK")
    return fail ("add: " + reply);

  guint32 type = 0;
  gint32 id = 0;
  std::vector<uint8_t> data;
  if (!remote.read_packet (&type, &id, &data) || type != UDR_DEVICE_ADDED)
    return fail ("no UDR_DEVICE_ADDED (got type " + std::to_string (type) + ")");
  const gint32 device_id = id;

  std::vector<uint8_t> name = { 's', 'o', 'a', 'k', 0 };
  if (!remote.write (udr_packet (UDR_CONNECT_REQUEST, device_id, name)))
    return fail ("connect request not sent");
  if (!remote.read_packet (&type, &id, &data) || type != UDR_CONNECT_ESTABLISHED_ANSWER || id != device_id)
    return fail ("no UDR_CONNECT_ESTABLISHED_ANSWER (got type " + std::to_string (type) + ")");

  /* Blocks of varying size whose bytes name the session, cycle and block. */
  std::vector<std::vector<uint8_t>> sent;
  for (guint k = 0; k < kBlocksPerCycle; k++)
    {
      const gsize size = 1 + (session * 7919u + cycle * 104729u + k * 1299709u) % 3000u;
      std::vector<uint8_t> block (size);
      for (gsize i = 0; i < size; i++)
        block[i] = static_cast<uint8_t> (session * 31 + cycle * 17 + k * 7 + i);
      if (!remote.write (data_packet (device_id, block)))
        return fail ("data not sent");
      sent.push_back (std::move (block));
    }
  for (guint k = 0; k < kBlocksPerCycle; k++)
    {
      if (!remote.read_packet (&type, &id, &data))
        return fail ("block " + std::to_string (k) + " never came back");
      if (type != UDR_DATA_PACKET || id != device_id)
        return fail ("type " + std::to_string (type) + " instead of block " + std::to_string (k));
      /* The driver's read buffer: its two words, then the block. */
      if (data.size () < 8 || !std::equal (data.begin () + 8, data.end (), sent[k].begin (), sent[k].end ()))
        return fail ("block " + std::to_string (k) + " came back changed");
      figures.blocks++;
      figures.bytes += sent[k].size ();
    }

  if ((reply = control.status ("delete", device_dict ())) != "OK")
    return fail ("delete: " + reply);
  if (!remote.read_packet (&type, &id, &data) || type != UDR_DEVICE_REMOVED || id != device_id)
    return fail ("no UDR_DEVICE_REMOVED (got type " + std::to_string (type) + ")");

  /* The port is free again once its close has completed: until then the
   * tree of this connection still shows it shared. */
  for (int tries = 0;; tries++)
    {
      g_autoptr (GVariant) tree = control.request ("get-usb-tree", g_variant_new_int32 (0), "aa{sv}");
      if (tree == nullptr)
        return fail ("get-usb-tree went unanswered");
      if (!is_shared (tree, port))
        break;
      if (tries > 300)
        return fail ("the port stayed shared after its close");
      g_usleep (10 * 1000);
    }
  remote.close (); /* the disconnect: the receiver goes away */
  return true;
}

void
run_session (guint16 control_port, PortPool &pool, Figures &figures, guint session, guint total_cycles,
             guint warm_up_cycles)
{
  Control control (control_port);
  if (!control.ok ())
    {
      figures.fail ("session " + std::to_string (session) + ": no control connection");
      return;
    }
  guint16 listen_port = 0;
  GSocket *listener = loopback_listener (&listen_port, 30);

  for (;;)
    {
      const guint cycle = figures.next_cycle++;
      if (cycle >= total_cycles)
        break;
      if (run_cycle (control, listener, listen_port, pool, figures, session, cycle))
        {
          if (++figures.cycles_done == warm_up_cycles)
            figures.warm_rss = resident_bytes ();
        }
    }
  g_socket_close (listener, nullptr);
  g_object_unref (listener);
}

/* Records are counted, not kept: a soak logs a few lines per cycle, and
 * keeping them would be the growth the memory check looks for. */
std::atomic<guint64> log_records{ 0 };
std::atomic<guint64> log_warnings{ 0 };

GLogWriterOutput
count_record (GLogLevelFlags level, const GLogField *, gsize, gpointer)
{
  log_records++;
  if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
    log_warnings++;
  return G_LOG_WRITER_HANDLED;
}

TEST (Soak, SessionsGoRoundAndNothingIsLost)
{
  if (g_getenv ("KUX_SOAK_LOG") == nullptr)
    zeq_log_set_test_writer (count_record, nullptr);
  const guint cycles = env_number ("KUX_SOAK_CYCLES", 48);
  const guint sessions = env_number ("KUX_SOAK_SESSIONS", 32);
  const guint warm_up = std::max (1u, cycles / 10);

  KuxApplication *app = kux::test::start_in_process_service ();
  ASSERT_NE (app, nullptr);
  const guint16 port = kux_application_get_bound_port (app);
  /* The machine's own request log keeps every request: not the service's
   * memory, and it would hide the service's behind it. */
  std::shared_ptr<kux::sim::Machine> machine = kux::sim::installed ();
  ASSERT_NE (machine, nullptr);
  machine->set_request_log_enabled (false);
  bool changed = false;
  const gulong handler = g_signal_connect_swapped (app, "devices-changed",
                                                   G_CALLBACK (+[] (bool *flag) { *flag = true; }), &changed);
  ASSERT_TRUE (kux::test::run_until ([&] { return changed; }, 20000));
  g_signal_handler_disconnect (app, handler);

  /* The ports to share, from the service's own tree. */
  std::vector<Port> ports;
  std::atomic<bool> listed{ false };
  std::thread lister ([&] {
    Control control (port);
    g_autoptr (GVariant) tree = control.ok () ? control.request ("get-usb-tree", g_variant_new_int32 (0), "aa{sv}")
                                              : nullptr;
    if (tree != nullptr)
      ports = shareable_ports (tree);
    listed = true;
  });
  ASSERT_TRUE (kux::test::run_until ([&] { return listed.load (); }, 20000));
  lister.join ();
  ASSERT_FALSE (ports.empty ()) << "the built-in machine has no device to share";

  PortPool pool (ports);
  Figures figures;
  /* The service holds the events of its policy watch for its whole life. */
  const unsigned idle_events = machine->open_events ();
  const gsize start_rss = resident_bytes ();
  const gint64 start = g_get_monotonic_time ();
  std::vector<std::thread> threads;
  std::atomic<guint> finished{ 0 };
  for (guint s = 0; s < sessions; s++)
    threads.emplace_back ([&, s] {
      run_session (port, pool, figures, s, cycles, warm_up);
      finished++;
    });
  const bool done = kux::test::run_until (
      [&] {
        machine->clear_state_changes (); /* the machine's own record, like its request log */
        return finished.load () == sessions;
      },
      60000 + cycles * 2000u);
  ASSERT_TRUE (done) << figures.cycles_done.load () << " of " << cycles << " cycles done when time ran out";
  for (auto &t : threads)
    t.join ();
  const double seconds = static_cast<double> (g_get_monotonic_time () - start) / 1e6;

  /* Nothing left open once the closes are through (an enumeration may hold
   * its handles for a moment). */
  EXPECT_TRUE (kux::test::run_until (
      [&] {
        return kux_shared_device_get_closes_in_flight () == 0 && machine->open_handles () == 0
               && machine->open_events () == idle_events && machine->pending_requests () == 0;
      },
      20000))
      << machine->open_resources ();

  /* Still answering. */
  std::atomic<bool> answered{ false };
  gsize tree_entries = 0;
  std::thread last ([&] {
    Control control (port);
    g_autoptr (GVariant) tree = control.ok () ? control.request ("get-usb-tree", g_variant_new_int32 (0), "aa{sv}")
                                              : nullptr;
    tree_entries = tree != nullptr ? g_variant_n_children (tree) : 0;
    answered = true;
  });
  EXPECT_TRUE (kux::test::run_until ([&] { return answered.load (); }, 20000));
  last.join ();
  EXPECT_GT (tree_entries, 0u);

  const gsize end_rss = resident_bytes ();
  const gsize warm_rss = figures.warm_rss.load () != 0 ? figures.warm_rss.load () : start_rss;
  printf ("soak: %u cycles, %u sessions, %zu ports, %llu blocks (%llu bytes) echoed, %.1f s\n",
          figures.cycles_done.load (), sessions, ports.size (),
          static_cast<unsigned long long> (figures.blocks.load ()),
          static_cast<unsigned long long> (figures.bytes.load ()), seconds);
  printf ("soak: %llu log records, %llu of them warnings\n", static_cast<unsigned long long> (log_records.load ()),
          static_cast<unsigned long long> (log_warnings.load ()));
  printf ("soak: resident memory %zu KiB at start, %zu KiB after warm-up, %zu KiB at the end\n", start_rss / 1024,
          warm_rss / 1024, end_rss / 1024);

  for (const auto &failure : figures.failures)
    ADD_FAILURE () << failure;
  EXPECT_EQ (figures.cycles_done.load (), cycles);
  EXPECT_EQ (figures.blocks.load (), static_cast<guint64> (cycles) * kBlocksPerCycle);
  /* Flat after warm-up: the bound allows for allocator slack and the
   * description cache, not for anything that grows per cycle.  Under
   * AddressSanitizer freed memory sits in its quarantine, so resident
   * memory says nothing there (its leak check at exit does). */
  if (!kSanitized)
    {
      EXPECT_LT (end_rss, warm_rss + 16u * 1024u * 1024u)
          << "resident memory grew from " << warm_rss / 1024 << " KiB to " << end_rss / 1024 << " KiB";
    }

  g_application_set_default (nullptr);
  g_object_unref (app);
  kux::test::run_for (50);
  zeq_log_set_test_writer (nullptr, nullptr);
}

}  // namespace
