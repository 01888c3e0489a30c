/* The setup, the closes, the reads and the writes of one device racing each
 * other, over many interleavings.  Whatever the order: the port ends
 * unshared, the setup either finishes or stops as cancelled, one close does
 * the work, and nothing is left open on the machine. */
#include "tests/shareddevice/shared-device-fixture.h"

#include <atomic>
#include <mutex>
#include <vector>

using kux::sim::FilterDriver;
using kux::sim::FilterMode;
using namespace sdtest;

namespace {

/* A fixed seed, so that a failing interleaving can be run again. */
class Interleavings : public ::testing::Test {
 protected:
  void SetUp () override { rand_ = g_rand_new_with_seed (20261218); }
  void TearDown () override { g_rand_free (rand_); }
  /* A pause of 0 to @max_us microseconds on the main thread, while the
   * workers run. */
  void jitter (gint32 max_us) { g_usleep (static_cast<gulong> (g_rand_int_range (rand_, 0, max_us + 1))); }

  GRand *rand_ = nullptr;
};

TEST_F (Interleavings, SetupAndTwoCloses)
{
  auto machine = machine_builder (FilterDriver{ .pending = true }).build ();
  kux::sim::ScopedInstall installed (machine);
  machine->set_request_log_enabled (false);

  const int iterations = 2000;
  int setups_done = 0;
  for (int i = 0; i < iterations; i++)
    {
      SCOPED_TRACE (i);
      DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
      ASSERT_TRUE (device);
      const bool second_close = g_rand_boolean (rand_);

      /* The setup takes some tens of microseconds here (more under a
       * sanitizer): close within them, before the setup starts, or now and
       * then a few milliseconds later, so that both endings are seen however
       * fast the machine is. */
      Completion setup, first, second;
      const bool close_first = g_rand_int_range (rand_, 0, 8) == 0;
      if (close_first)
        kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &first);
      kux_shared_device_setup_async (device.get (), nullptr, Completion::callback, &setup);
      if (!close_first)
        {
          const gint32 late = g_rand_int_range (rand_, 0, 8) == 0 ? 5000 : 80;
          jitter (g_rand_boolean (rand_) ? 0 : late);
          kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &first);
        }
      if (second_close)
        {
          jitter (50);
          kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &second);
        }
      ASSERT_TRUE (kux::test::run_until (
          [&] { return setup.done () && first.done () && (!second_close || second.done ()); }, 30000));

      g_autoptr (GError) error = nullptr;
      if (kux_shared_device_setup_finish (device.get (), setup.result (), &error))
        setups_done++;
      else
        EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << error->message;
      EXPECT_TRUE (kux_shared_device_close_finish (device.get (), first.result (), nullptr));
      if (second_close)
        {
          EXPECT_TRUE (kux_shared_device_close_finish (device.get (), second.result (), nullptr));
        }
      EXPECT_EQ (kux_shared_device_get_state (device.get ()), KUX_SHARED_DEVICE_STATE_CLOSING);
      EXPECT_FALSE (machine->is_shared (kHubKey, kDevicePort));
      device.reset ();
      ASSERT_TRUE (machine->all_released ()) << machine->open_resources ();
    }
  EXPECT_EQ (kux_shared_device_get_closes_in_flight (), 0u);
  /* Both endings were seen. */
  EXPECT_GT (setups_done, 0);
  EXPECT_LT (setups_done, iterations);
}

/* Reads and writes streaming through the driver (echo mode) while the
 * device closes, once or twice. */
struct Pump {
  KuxSharedDevice *device = nullptr;
  int blocks = 0;
  bool ended = false;

  void start () { kux_shared_device_get_data_from_driver_async (device, nullptr, on_read, this); }
  static void on_read (GObject *, GAsyncResult *result, gpointer user_data)
  {
    auto *self = static_cast<Pump *> (user_data);
    gsize length = 0;
    g_autoptr (GError) error = nullptr;
    g_autofree guint8 *buffer = kux_shared_device_get_data_from_driver_finish (self->device, result, &length, &error);
    if (buffer == nullptr)
      {
        self->ended = true;
        return;
      }
    EXPECT_GE (length, 8u);
    self->blocks++;
    self->start ();
  }
};

struct Writer {
  KuxSharedDevice *device = nullptr;
  int left = 0;
  bool ended = false;
  std::vector<guint8> block;

  void next ()
  {
    if (left-- <= 0)
      {
        ended = true;
        return;
      }
    kux_shared_device_send_data_to_driver_async (device, block.data (), static_cast<guint32> (block.size ()), nullptr,
                                                 on_written, this);
  }
  static void on_written (GObject *, GAsyncResult *result, gpointer user_data)
  {
    auto *self = static_cast<Writer *> (user_data);
    if (!kux_shared_device_send_data_to_driver_finish (self->device, result, nullptr))
      {
        self->ended = true;
        return;
      }
    self->next ();
  }
};

TEST_F (Interleavings, ReadsAndWritesDuringTheClose)
{
  auto machine = machine_builder (FilterDriver{ .mode = FilterMode::kEcho }).build ();
  kux::sim::ScopedInstall installed (machine);
  machine->set_request_log_enabled (false);

  const int iterations = 1000;
  int blocks = 0;
  for (int i = 0; i < iterations; i++)
    {
      SCOPED_TRACE (i);
      machine->set_pending_completion (g_rand_boolean (rand_));
      DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
      ASSERT_TRUE (run_setup (device.get (), nullptr));

      Pump pump{ device.get () };
      Writer writer{ device.get (), g_rand_int_range (rand_, 0, 40) };
      writer.block.assign (static_cast<size_t> (g_rand_int_range (rand_, 0, 3000)), static_cast<guint8> (i));
      pump.start ();
      writer.next ();
      /* Let some traffic through, then close under it. */
      kux::test::run_until ([&] { return pump.blocks >= g_rand_int_range (rand_, 0, 10) || writer.ended; }, 2000);

      const bool second_close = g_rand_boolean (rand_);
      Completion first, second;
      kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &first);
      if (second_close)
        kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &second);
      ASSERT_TRUE (kux::test::run_until (
          [&] { return first.done () && (!second_close || second.done ()) && pump.ended && writer.ended; }, 30000));
      blocks += pump.blocks;

      EXPECT_FALSE (machine->is_shared (kHubKey, kDevicePort));
      device.reset ();
      ASSERT_TRUE (machine->all_released ()) << machine->open_resources ();
    }
  EXPECT_GT (blocks, 0);
}

/* The read pump of an echoing device, with the blocks sent to it one batch
 * at a time from the main thread: a read that the write completes is taken
 * over by the writer's thread or by the pump, whichever comes first, and
 * the device closes under the traffic.  The pump sees every echoed block
 * once, in the order sent, until its end. */
struct EchoPump {
  GThread *main_thread = g_thread_self ();
  std::mutex mutex;
  std::vector<int> seen; /* the blocks' numbers, in the order handed over */
  int by_writer = 0;
  std::atomic<int> holds{ 0 };
  std::atomic<bool> ended{ false };

  static gboolean block (KuxSharedDevice *, KuxReadChunk *chunk, guint8 *memory, gsize length, const GError *error,
                         gpointer user_data)
  {
    auto *self = static_cast<EchoPump *> (user_data);
    if (error == nullptr)
      {
        std::lock_guard lock (self->mutex);
        /* @length counts from the read buffer: its two words, then the block. */
        EXPECT_GT (length, 8u);
        self->seen.push_back (length > 8 ? memory[16 + 8] : -1);
        if (g_thread_self () == self->main_thread)
          self->by_writer++;
        kux_read_chunk_unref (chunk, 1);
      }
    return error == nullptr;
  }
  static gboolean hold (KuxSharedDevice *, gpointer user_data)
  {
    static_cast<EchoPump *> (user_data)->holds++;
    return TRUE;
  }
};

TEST_F (Interleavings, EchoedBlocksTakenByTheWriterOrThePumpDuringTheClose)
{
  auto machine = machine_builder (FilterDriver{ .mode = FilterMode::kEcho }).build ();
  kux::sim::ScopedInstall installed (machine);
  machine->set_request_log_enabled (false);

  const int iterations = 300;
  int by_writer = 0, by_pump = 0;
  for (int i = 0; i < iterations; i++)
    {
      SCOPED_TRACE (i);
      DevicePtr device = create_device (kHubKey, kDevicePort, nullptr);
      ASSERT_TRUE (run_setup (device.get (), nullptr));
      EchoPump pump;
      kux_shared_device_start_read_pump (device.get (), 16, EchoPump::block, nullptr, EchoPump::hold, &pump,
                                         [] (gpointer data) { static_cast<EchoPump *> (data)->ended = true; });

      /* Batches of one to three blocks, each numbered in its first byte. */
      const int batches = g_rand_int_range (rand_, 1, 30);
      const int close_after = g_rand_int_range (rand_, 0, batches + 1);
      int sent = 0;
      Completion close;
      for (int b = 0; b < batches; b++)
        {
          if (b == close_after)
            kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &close);
          const guint n = static_cast<guint> (g_rand_int_range (rand_, 1, 4));
          const gsize size = static_cast<gsize> (g_rand_int_range (rand_, 1, 600));
          std::vector<KuxDriverBlockSpan> spans;
          g_autofree guint8 *memory = static_cast<guint8 *> (g_malloc0 (n * size));
          for (guint k = 0; k < n; k++)
            {
              memory[k * size] = static_cast<guint8> (sent + static_cast<int> (k));
              spans.push_back ({ k * size, static_cast<guint32> (size) });
            }
          g_autoptr (GBytes) bytes = g_bytes_new (memory, n * size);
          Completion written;
          kux_shared_device_send_blocks_to_driver_async (device.get (), bytes, spans.data (), n, nullptr,
                                                         Completion::callback, &written);
          ASSERT_TRUE (written.wait ());
          guint taken = 0;
          kux_shared_device_send_blocks_to_driver_finish (device.get (), written.result (), &taken, nullptr);
          sent += static_cast<int> (taken);
          jitter (g_rand_boolean (rand_) ? 0 : 30);
        }
      if (close_after == batches)
        kux_shared_device_close_async (device.get (), nullptr, Completion::callback, &close);
      ASSERT_TRUE (kux::test::run_until ([&] { return close.done () && pump.ended; }, 30000));

      std::lock_guard lock (pump.mutex);
      ASSERT_LE (pump.seen.size (), static_cast<size_t> (sent));
      for (size_t k = 0; k < pump.seen.size (); k++)
        ASSERT_EQ (pump.seen[k], static_cast<int> (k & 0xff)) << "block " << k;
      EXPECT_GE (pump.holds.load (), static_cast<int> (pump.seen.size ()));
      by_writer += pump.by_writer;
      by_pump += static_cast<int> (pump.seen.size ()) - pump.by_writer;
      device.reset ();
      ASSERT_TRUE (machine->all_released ()) << machine->open_resources ();
    }
  /* Both ways of taking a read were seen. */
  EXPECT_GT (by_writer, 0);
  EXPECT_GT (by_pump, 0);
}

}  // namespace
