/* Fault sweep: every platform call that the sharing and enumeration paths
 * make is made to fail once, at each stage of a sharing in turn (while the
 * device is set up, while data flows, while it closes), against one
 * in-process service on the built-in machine.
 *
 * A second session (the bystander) shares another port for the whole sweep
 * and echoes a block after every fault.  For each fault that was reached:
 *  - every command of the faulted session is answered;
 *  - the sharing either went through whole, or the service logged a
 *    warning (no silent failure);
 *  - the bystander's data still comes back unchanged;
 *  - once the faulted session has gone, the machine holds nothing more
 *    than the bystander's own handle, event and read.
 * The figures (points tried, faults reached, sharings that survived their
 * fault) are printed for docs/reliability.md.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "service/zeq-gcommon.h"
#include "shareddevice/kux-shared-device.h"
#include "tests/soak/soak-peers.h"
#include "tests/support/kux-test-service.h"
#include "tests/support/kux-test-support.h"

using namespace kux::soak;

namespace {

std::atomic<guint> warnings{ 0 };

GLogWriterOutput
count_warnings (GLogLevelFlags level, const GLogField *, gsize, gpointer)
{
  if (level & G_LOG_LEVEL_WARNING)
    warnings++;
  return G_LOG_WRITER_HANDLED;
}


/* A sharing that stays up for the whole sweep. */
struct Session : SharedSession {
  bool share (guint16 service_port, const std::string &id, const Port &port)
  {
    return SharedSession::share (service_port, id, port, "b");
  }

  bool echo ()
  {
    std::vector<uint8_t> block (100 + blocks % 900);
    for (size_t i = 0; i < block.size (); i++)
      block[i] = static_cast<uint8_t> (blocks * 13 + i);
    blocks++;
    return SharedSession::echo (block);
  }
};

enum class Stage { kSetup, kData, kClose };
const char *const kStageNames[] = { "setup", "data", "close" };

struct Point {
  std::string name;
  std::function<void (kux::sim::Machine &)> arm;
  std::function<size_t (const kux::sim::Machine &)> reached; /* calls so far */
};

bool
is_filter_request (DWORD code)
{
  /* \\.\UHFControl's codes lie below the hub driver's. */
  return code >= kux::sim::kIoctlUhfSharePort && code <= kux::sim::kIoctlUhfRestartDevice;
}

std::vector<Point>
all_points ()
{
  std::vector<Point> points;
  const std::pair<const char *, DWORD> codes[] = {
    { "IOCTL_UHF_SHARE_PORT", kux::sim::kIoctlUhfSharePort },
    { "IOCTL_UHF_UNSHARE_PORT", kux::sim::kIoctlUhfUnsharePort },
    { "IOCTL_UHF_QUERY_READY", kux::sim::kIoctlUhfQueryReady },
    { "IOCTL_UHF_WRITE_DATA", kux::sim::kIoctlUhfWriteData },
    { "IOCTL_UHF_READ_DATA", kux::sim::kIoctlUhfReadData },
    { "IOCTL_UHF_QUERY_DEVICE_PRESENT", kux::sim::kIoctlUhfQueryDevicePresent },
    { "IOCTL_UHF_NOTIFY_READY", kux::sim::kIoctlUhfNotifyReady },
    { "IOCTL_UHF_GET_HARDWARE_ID", kux::sim::kIoctlUhfGetHardwareId },
    { "IOCTL_UHF_NOTIFY_STOPPED", kux::sim::kIoctlUhfNotifyStopped },
    { "IOCTL_UHF_RESTART_DEVICE", kux::sim::kIoctlUhfRestartDevice },
    { "IOCTL_USB_GET_NODE_INFORMATION", kux::sim::kIoctlUsbGetNodeInformation },
    { "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX", kux::sim::kIoctlUsbGetNodeConnectionInformationEx },
    { "IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION", kux::sim::kIoctlUsbGetDescriptorFromNodeConnection },
    { "IOCTL_USB_GET_NODE_CONNECTION_NAME", kux::sim::kIoctlUsbGetNodeConnectionName },
    { "IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME", kux::sim::kIoctlUsbGetNodeConnectionDriverKeyName },
    { "IOCTL_GET_HCD_DRIVERKEY_NAME", kux::sim::kIoctlGetHcdDriverKeyName },
  };
  /* Filter driver requests are overlapped and may also fail after going
   * pending; hub requests are not. */
  for (const auto &[name, code] : codes)
    for (bool pending : { false, true })
      if (!pending || is_filter_request (code))
        points.push_back (
            { std::string (name) + (pending ? " (after pending)" : ""),
              [code = code, pending] (kux::sim::Machine &m) { m.fail_next (code, ERROR_GEN_FAILURE, pending); },
              [code = code] (const kux::sim::Machine &m) { return m.count_requests (code); } });
  const std::pair<const char *, DWORD> calls[] = {
    { "CreateFileA", ERROR_ACCESS_DENIED },
    { "SetupDiGetClassDevsA", ERROR_GEN_FAILURE },
    { "SetupDiGetDeviceRegistryPropertyA", ERROR_GEN_FAILURE },
    { "SetupDiSetClassInstallParamsA", ERROR_GEN_FAILURE },
    { "SetupDiCallClassInstaller", ERROR_GEN_FAILURE },
    { "CM_Locate_DevNodeA", CR_FAILURE },
    { "CM_Get_Child", CR_FAILURE },
    { "CM_Get_Sibling", CR_FAILURE },
    { "CM_Get_Parent", CR_FAILURE },
    { "CM_Get_DevNode_Registry_PropertyA", CR_FAILURE },
    { "CM_Get_DevNode_Registry_PropertyW", CR_FAILURE },
    { "RegOpenKeyExA", ERROR_FILE_NOT_FOUND },
  };
  for (const auto &[function, error] : calls)
    points.push_back (
        { function, [function = function, error = error] (kux::sim::Machine &m) { m.fail_call (function, error, 1); },
          [function = function] (const kux::sim::Machine &m) { return m.call_count (function); } });
  return points;
}

TEST (FaultSweep, EveryCallFailsOnceAtEveryStage)
{
  zeq_log_set_test_writer (count_warnings, nullptr);
  KuxApplication *app = kux::test::start_in_process_service ();
  ASSERT_NE (app, nullptr);
  const guint16 service_port = kux_application_get_bound_port (app);
  std::shared_ptr<kux::sim::Machine> machine = kux::sim::installed ();
  ASSERT_NE (machine, nullptr);
  machine->set_ready_after (0);

  std::vector<Port> ports = wait_for_shareable_ports (service_port, 2);
  ASSERT_GE (ports.size (), 2u);

  Session bystander;
  bool shared = false;
  ASSERT_TRUE (off_main ([&] { shared = bystander.share (service_port, "bystander", ports[1]); }));
  ASSERT_TRUE (shared);
  /* One block there and back first, so that the bystander holds its write's
   * event too: each direction keeps one for the device's life. */
  bool echoed_first = false;
  ASSERT_TRUE (off_main ([&] { echoed_first = bystander.echo (); }));
  ASSERT_TRUE (echoed_first);
  /* What the bystander holds while idle: its filter handle, its two data
   * events and its read.  Over one enumeration cycle, the fewest
   * handles seen are the bystander's (an enumeration holds its own for a
   * moment every two seconds) and the most events and requests are (its
   * read is re-issued after each block, and nothing else waits). */
  unsigned handles = ~0u, events = 0, pending = 0;
  const gint64 sample_end = g_get_monotonic_time () + 2500 * 1000;
  kux::test::run_until (
      [&] {
        handles = std::min (handles, machine->open_handles ());
        events = std::max (events, machine->open_events ());
        pending = std::max (pending, machine->pending_requests ());
        return g_get_monotonic_time () >= sample_end;
      },
      5000);

  unsigned tried = 0, reached = 0, survived = 0;
  guint round = 0;
  for (const Point &point : all_points ())
    {
      for (Stage stage : { Stage::kSetup, Stage::kData, Stage::kClose })
        {
          SCOPED_TRACE (point.name + " while " + kStageNames[static_cast<int> (stage)]);
          tried++;
          const std::string session = "faulted-" + std::to_string (round++);
          const size_t calls_before = point.reached (*machine);
          const guint warnings_before = warnings.load ();
          bool answered = true, complete = false;

          ASSERT_TRUE (off_main ([&] {
            Control control (service_port);
            guint16 listen_port = 0;
            g_autoptr (GSocket) listener = loopback_listener (&listen_port);
            auto answer = [&] (const std::string &reply) {
              if (reply == "<no reply>")
                answered = false;
              return reply == "OK";
            };
            if (!answer (
                    control.status ("add-connection", dict ({ { "session-id", g_variant_new_string (session.c_str ()) },
                                                              { "pid", g_variant_new_int32 (listen_port) } }))))
              return;
            GSocket *accepted = g_socket_accept (listener, nullptr, nullptr);
            if (accepted == nullptr)
              return;
            Remote remote (accepted);
            g_socket_set_timeout (accepted, 3);
            if (stage == Stage::kSetup)
              point.arm (*machine);
            if (!answer (control.status ("add", device_dict (session, ports[0]))))
              return;
            guint32 type = 0;
            gint32 id = 0;
            std::vector<uint8_t> data;
            if (!remote.read_packet (&type, &id, &data) || type != UDR_DEVICE_ADDED)
              return;
            std::vector<uint8_t> name = { 'f', 0 };
            gint32 id_back = 0;
            if (!remote.write (udr_packet (UDR_CONNECT_REQUEST, id, name))
                || !remote.read_packet (&type, &id_back, &data) || type != UDR_CONNECT_ESTABLISHED_ANSWER)
              return;
            if (stage == Stage::kData)
              point.arm (*machine);
            std::vector<uint8_t> block (300, static_cast<uint8_t> (round));
            if (!remote.write (data_packet (id, block)) || !remote.read_packet (&type, &id_back, &data)
                || type != UDR_DATA_PACKET || data.size () != block.size () + 8)
              return;
            if (stage == Stage::kClose)
              point.arm (*machine);
            if (!answer (control.status ("delete", device_dict (session, ports[0]))))
              return;
            if (!remote.read_packet (&type, &id_back, &data) || type != UDR_DEVICE_REMOVED)
              return;
            /* Gone from the tree once its close is through. */
            for (int tries = 0; tries < 200; tries++)
              {
                g_autoptr (GVariant) tree = control.request ("get-usb-tree", g_variant_new_int32 (0), "aa{sv}");
                if (tree == nullptr)
                  {
                    answered = false;
                    return;
                  }
                if (!is_shared (tree, ports[0]))
                  {
                    complete = true;
                    return;
                  }
                g_usleep (10 * 1000);
              }
          }));

          const bool was_reached = point.reached (*machine) > calls_before;
          machine->clear_faults ();
          /* The faulted session is gone: back to what the bystander holds. */
          EXPECT_TRUE (kux::test::run_until (
              [&] {
                /* (A failed unshare leaves the port shared in the driver: the
             * service can only log it and close its handle.) */
                return kux_shared_device_get_closes_in_flight () == 0 && machine->open_handles () == handles
                       && machine->open_events () == events && machine->pending_requests () == pending;
              },
              20000))
              << machine->open_resources ();
          EXPECT_TRUE (answered) << "a command went unanswered";
          bool echoed = false;
          ASSERT_TRUE (off_main ([&] { echoed = bystander.echo (); }));
          EXPECT_TRUE (echoed) << "the bystander lost its data";
          if (!was_reached)
            continue;
          reached++;
          if (complete)
            survived++;
          else
            EXPECT_GT (warnings.load (), warnings_before) << "the sharing failed without a warning";
        }
    }

  printf ("fault sweep: %u points, %u faults reached, %u sharings went through despite theirs, "
          "bystander echoed %u blocks\n",
          tried, reached, survived, bystander.blocks);
  EXPECT_GT (reached, 20u);

  off_main ([&] {
    bystander.remote.reset ();
    bystander.control.reset ();
  });
  EXPECT_TRUE (kux::test::run_until (
      [&] { return kux_shared_device_get_closes_in_flight () == 0 && machine->open_handles () == 0; }, 20000))
      << machine->open_resources ();
  g_application_set_default (nullptr);
  g_object_unref (app);
  kux::test::run_for (50);
  zeq_log_set_test_writer (nullptr, nullptr);
}

}  // namespace
