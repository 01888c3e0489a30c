/* The simulated machine through the Win32 calls, as the service's code sees
 * it: overlapped completion, the filter driver's data path, faults,
 * accounting, and the hub, SetupAPI, CfgMgr32 and registry answers. */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>

#include "platform/kux-le-bytes.h"
#include "platform/kux-sim-machine.h"
#include "tests/support/kux-test-support.h"

namespace sim = kux::sim;
namespace b = kux::sim::bytes;

namespace {

// The driver key is the hub's identity in this file: plug, unplug and is_shared take it, and
// port_request writes it into the share request.
const std::string kHubKey = sim::usb_driver_key (1);
const std::string kStickKey = sim::usb_driver_key (2);

// Port 1 holds a storage stick (class 8,6,80), port 2 is listed but free, and ports 3 and 4 exist
// only through the port count. Returned by value, so a test can alter its copy before building a
// machine. Some checks below depend on the lengths of these strings.
sim::Hub
root_hub ()
{
  sim::Device stick = sim::make_device (0x0781, 0x5567, kStickKey, "Cruzer Blade");
  stick.serial = "AB12";
  stick.description = "USB Mass Storage Device";
  stick.interface_class = { 8, 6, 80 };
  sim::Hub hub;
  hub.name = "USB#ROOT_HUB20#4&1a&0";
  hub.driver_key = kHubKey;
  hub.port_count = 4;
  hub.ports = { { 1, stick }, { 2, std::nullopt } };
  return hub;
}

// A machine with this hub and an otherwise default filter driver. With pending set, its requests
// report ERROR_IO_PENDING first and deliver their result through GetOverlappedResult.
std::shared_ptr<sim::Machine>
machine (bool pending = false)
{
  sim::FilterDriver fd;
  fd.pending = pending;
  return sim::MachineBuilder ().root_hub (root_hub ()).filter_driver (fd).build ();
}

// Builds the 412-byte request used for share, unshare and restart: the hub's driver key in UTF-16
// little-endian from offset 0 and the port number at 400. The key therefore has room for 200
// units. The buffer starts zeroed, so the bytes after the key stay zero.
std::vector<uint8_t>
port_request (const std::string &hub, uint32_t port)
{
  std::vector<uint8_t> r (412, 0);
  auto units = b::utf16_units (hub);
  for (size_t i = 0; i < units.size (); i++)
    kux::le::write_u16 (r, 2 * i, units[i]);
  kux::le::write_u32 (r, 400, port);
  return r;
}

/* One request the way the shared device issues it: own event and OVERLAPPED,
 * waiting in GetOverlappedResult when pending. */
struct Result {
  bool ok;
  // Stays ERROR_SUCCESS when ok is true, also after a wait, so results of the two completion modes
  // can be compared directly.
  DWORD error;
  DWORD bytes;
};

// Returns only once the request has finished, because the OVERLAPPED and the event live in this
// call. A pending request is waited for and its final outcome replaces the first one, so callers
// never see ERROR_IO_PENDING as a result.
Result
issue (HANDLE h, DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size)
{
  HANDLE event = CreateEventA (nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD bytes = 0;
  // Members in a braced list are initialised from left to right, so bytes is copied after
  // DeviceIoControl has filled it in.
  Result r{ DeviceIoControl (h, code, const_cast<void *> (in), in_size, out, out_size, &bytes, &ov) != FALSE,
            ERROR_SUCCESS, bytes };
  if (!r.ok && GetLastError () == ERROR_IO_PENDING)
    r.ok = GetOverlappedResult (h, &ov, &r.bytes, TRUE) != FALSE;
  // Read before CloseHandle, which could change the thread's last error. For a request that was
  // pending this is the error GetOverlappedResult reported.
  if (!r.ok)
    r.error = GetLastError ();
  CloseHandle (event);
  return r;
}

// The caller closes the handle. It has no port until a share request succeeds on it, and it is
// INVALID_HANDLE_VALUE when the machine has no filter driver.
HANDLE
open_filter ()
{
  return CreateFileA ("\\\\.\\UHFControl", 0, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
}

// Binds the handle to a port of the root hub, by default the stick's, and returns the same handle
// so that share (open_filter ()) reads as one step. A refused share is recorded as a test failure,
// but the handle still comes back.
HANDLE
share (HANDLE filter, unsigned port = 1)
{
  auto req = port_request (kHubKey, port);
  Result r = issue (filter, sim::kIoctlUhfSharePort, req.data (), 412, req.data (), 412);
  EXPECT_TRUE (r.ok) << r.error;
  return filter;
}

/* A read of up to 1024 bytes, issued on a thread of its own as the read pump
 * does, while the test goes on. */
struct BackgroundRead {
  // The thread works on this object's buffer and result through the captured pointer, so the
  // object must stay where it is and join must run before it is destroyed; destroying a joinable
  // std::thread ends the process.
  explicit BackgroundRead (HANDLE filter)
  {
    // The first four bytes tell the driver how large the read buffer is, and they are set before
    // the thread starts.
    kux::le::write_u32 (buffer, 0, 1024);
    thread = std::thread ([this, filter] {
      result = issue (filter, sim::kIoctlUhfReadData, buffer.data (), 1024, buffer.data (), 1024);
    });
  }
  // Joining also makes the thread's writes visible here, so result and buffer need no lock,
  // provided they are read only afterwards.
  Result join ()
  {
    thread.join ();
    return result;
  }

  std::vector<uint8_t> buffer = std::vector<uint8_t> (1024, 0);
  Result result{};
  std::thread thread;
};

// Decodes UTF-16 text from a byte offset to its terminator or the end of the buffer. The offset
// must not exceed the buffer's size, or the unsigned subtraction wraps round.
std::string
utf16_text (const std::vector<uint8_t> &buf, size_t off)
{
  std::string s;
  b::read_utf16z (buf, off, (buf.size () - off) / 2, &s);
  return s;
}

}  // namespace

/* Everything the shared device asks, compared between the two completion
 * modes: the caller must not be able to tell them apart. */
TEST (Overlapped, PendingAndImmediateCompletionGiveTheSameResults)
{
  // Each run gets a fresh machine and records its answers in order, with texts in between:
  // present, ready, hardware id and its text, write, read and its bytes, unshare. That order gives
  // the indexes used at the end, 3 for the id text and 5 for the read.
  auto run = [] (bool pending) {
    auto m = machine (pending);
    sim::ScopedInstall installed (m);
    std::vector<std::string> seen;
    HANDLE f = share (open_filter ());
    auto note = [&] (const Result &r) {
      seen.push_back (std::to_string (r.ok) + "/" + std::to_string (r.error) + "/" + std::to_string (r.bytes));
    };
    note (issue (f, sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0));
    note (issue (f, sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0));
    std::vector<uint8_t> id (1024, 0);
    Result r = issue (f, sim::kIoctlUhfGetHardwareId, nullptr, 0, id.data (), 1024);
    note (r);
    seen.push_back (utf16_text (id, 0));
    const uint8_t block[5] = { 1, 2, 3, 4, 5 };
    note (issue (f, sim::kIoctlUhfWriteData, block, 5, nullptr, 0));
    std::vector<uint8_t> read (1024, 0);
    kux::le::write_u32 (read, 0, 1024);
    note (issue (f, sim::kIoctlUhfReadData, read.data (), 1024, read.data (), 1024));
    // 13 bytes are the 8-byte header and the 5 written ones. Comparing them shows that the data
    // agrees between the modes, not just the counts.
    seen.push_back (std::string (read.begin (), read.begin () + 13));
    auto unshare = port_request (kHubKey, 1);
    note (issue (f, sim::kIoctlUhfUnsharePort, unshare.data (), 412, nullptr, 0));
    CloseHandle (f);
    EXPECT_TRUE (m->all_released ()) << m->open_resources ();
    return seen;
  };
  auto immediate = run (false);
  auto pending = run (true);
  EXPECT_EQ (immediate, pending);
  // Equality alone would also hold if both modes were wrong in the same way, so two entries are
  // checked against fixed values. "1/0/13" reads as ok, no error, 13 bytes.
  EXPECT_EQ (immediate[3], "USB\\VID_0781&PID_5567&REV_0100");
  EXPECT_EQ (immediate[5], "1/0/13"); /* 8 header bytes + the 5 written */
}

TEST (Overlapped, PendingRequestReportsIoPendingAndCompletes)
{
  auto m = machine (true);
  sim::ScopedInstall installed (m);
  HANDLE f = share (open_filter ());
  HANDLE event = CreateEventA (nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  EXPECT_FALSE (DeviceIoControl (f, sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0, nullptr, &ov));
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_IO_PENDING));
  // Starts at a value no answer would give, so that the 0 expected below must have been written by
  // the call.
  DWORD n = 99;
  // Asks without waiting: in this mode the result of such a request is ready as soon as it has
  // been reported as pending.
  EXPECT_TRUE (GetOverlappedResult (f, &ov, &n, FALSE));
  EXPECT_EQ (n, 0u);
  CloseHandle (event);
  CloseHandle (f);
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

TEST (Overlapped, ReadWaitsForAWriteFromAnotherThread)
{
  auto m = machine ();
  sim::ScopedInstall installed (m);
  HANDLE f = share (open_filter ());
  BackgroundRead reader (f);
  // The read has to be waiting before the write is made. Otherwise the block could be queued first
  // and the read would finish at once, without showing that a write wakes it.
  ASSERT_TRUE (kux::test::run_until ([&] { return m->pending_requests () == 1; }));
  const uint8_t block[3] = { 7, 8, 9 };
  EXPECT_TRUE (issue (f, sim::kIoctlUhfWriteData, block, 3, nullptr, 0).ok);
  Result r = reader.join ();
  EXPECT_TRUE (r.ok);
  EXPECT_EQ (r.bytes, 11u);
  // The header's second word is the total length, header included: 8 + 3 = 11. The data starts at
  // offset 8, so 7, 8, 9 sit at 8 to 10.
  EXPECT_EQ (kux::le::read_u32 (reader.buffer, 4).value_or (0), 11u);
  EXPECT_EQ (reader.buffer[8], 7);
  EXPECT_EQ (reader.buffer[10], 9);
  CloseHandle (f);
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

TEST (Overlapped, CloseAbortsAPendingRead)
{
  auto m = machine ();
  sim::ScopedInstall installed (m);
  HANDLE f = share (open_filter ());
  BackgroundRead reader (f);
  ASSERT_TRUE (kux::test::run_until ([&] { return m->pending_requests () == 1; }));
  // Closes the handle while the other thread waits on it. The waiting read must come back with an
  // error instead of hanging, or join below would never return.
  EXPECT_TRUE (CloseHandle (f));
  Result r = reader.join ();
  EXPECT_FALSE (r.ok);
  EXPECT_EQ (r.error, static_cast<DWORD> (ERROR_OPERATION_ABORTED));
  /* The handle is gone: further requests and a second close are refused. */
  EXPECT_FALSE (DeviceIoControl (f, sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_INVALID_HANDLE));
  EXPECT_FALSE (CloseHandle (f));
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_INVALID_HANDLE));
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

TEST (Overlapped, UnplugFailsThePendingAndLaterTransfersUntilTheDeviceIsBack)
{
  for (bool pending : { false, true })
    {
      SCOPED_TRACE (pending ? "pending completion" : "immediate completion");
      auto m = machine (pending);
      sim::ScopedInstall installed (m);
      HANDLE f = share (open_filter ());
      BackgroundRead reader (f);
      ASSERT_TRUE (kux::test::run_until ([&] { return m->pending_requests () == 1; }));
      // Taken before the unplug, so the stick can be copied out and later plugged in again as the
      // same device.
      sim::MachineSpec layout = m->layout ();
      const sim::Device stick = *layout.host_controllers[0].root_hub.ports[1];
      // The read is still waiting, since nothing was written; pulling the device has to end it
      // with an error.
      ASSERT_TRUE (m->unplug (kHubKey, 1));
      Result r = reader.join ();
      std::vector<uint8_t> &read = reader.buffer;
      EXPECT_FALSE (r.ok);
      EXPECT_EQ (r.error, static_cast<DWORD> (ERROR_DEVICE_NOT_CONNECTED));

      const uint8_t block[3] = { 7, 8, 9 };
      // The expected answers while the device is gone. Transfers and the presence query say it is
      // not connected, whereas the ready query says "not ready", so a caller polling for readiness
      // sees an ordinary negative answer.
      struct Case {
        DWORD code;
        const void *in;
        DWORD in_size;
        void *out;
        DWORD out_size;
        DWORD error;
      } gone[] = {
        { sim::kIoctlUhfWriteData, block, 3, nullptr, 0, ERROR_DEVICE_NOT_CONNECTED },
        { sim::kIoctlUhfReadData, read.data (), 1024, read.data (), 1024, ERROR_DEVICE_NOT_CONNECTED },
        { sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0, ERROR_DEVICE_NOT_CONNECTED },
        { sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0, ERROR_NOT_READY },
      };
      for (const Case &c : gone)
        EXPECT_EQ (issue (f, c.code, c.in, c.in_size, c.out, c.out_size).error, c.error) << std::hex << c.code;
      EXPECT_TRUE (m->is_shared (kHubKey, 1)) << "the sharing stays until unshared";

      /* Back: present, ready, and the echo works again. */
      ASSERT_TRUE (m->plug (kHubKey, 1, stick));
      // No new share request is made: the same handle works again because its sharing outlived the
      // unplug.
      EXPECT_TRUE (issue (f, sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0).ok);
      EXPECT_TRUE (issue (f, sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0).ok);
      EXPECT_TRUE (issue (f, sim::kIoctlUhfWriteData, block, 3, nullptr, 0).ok);
      Result echoed = issue (f, sim::kIoctlUhfReadData, read.data (), 1024, read.data (), 1024);
      EXPECT_TRUE (echoed.ok);
      EXPECT_EQ (echoed.bytes, 11u);
      CloseHandle (f);
      EXPECT_TRUE (m->all_released ()) << m->open_resources ();
    }
}

// The other thread sets and reads its own error between this thread's set and get. Were the value
// shared by the process, the last check would see ERROR_CRC.
TEST (Overlapped, LastErrorIsPerThread)
{
  SetLastError (ERROR_BUSY);
  DWORD other = 0;
  std::thread ([&] {
    SetLastError (ERROR_CRC);
    other = GetLastError ();
  }).join ();
  EXPECT_EQ (other, static_cast<DWORD> (ERROR_CRC));
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_BUSY));
}

/* A block larger than the read buffer: ERROR_MORE_DATA with the needed size,
 * the block stays queued until a buffer that size takes it. */
TEST (FilterDriver, ReadGrowsOnMoreData)
{
  for (bool pending : { false, true })
    {
      SCOPED_TRACE (pending ? "pending" : "immediate");
      auto m = machine (pending);
      sim::ScopedInstall installed (m);
      HANDLE f = share (open_filter ());
      std::vector<uint8_t> block (2000);
      // A pattern that differs from byte to byte and wraps at 256 (i = 37 gives 259, stored as 3),
      // so shifted or cut data would not compare equal.
      for (size_t i = 0; i < block.size (); i++)
        block[i] = static_cast<uint8_t> (i * 7);
      // Queues the data as if the device had sent it, so no write request is involved.
      m->inject_block (kHubKey, 1, block);
      std::vector<uint8_t> read (1024, 0);
      kux::le::write_u32 (read, 0, 1024);
      Result r = issue (f, sim::kIoctlUhfReadData, read.data (), 1024, read.data (), 1024);
      EXPECT_FALSE (r.ok);
      EXPECT_EQ (r.error, static_cast<DWORD> (ERROR_MORE_DATA));
      // The needed size is reported in the header although the request failed: 2000 bytes of data
      // plus 8 of header.
      ASSERT_EQ (kux::le::read_u32 (read, 4).value_or (0), 2008u);
      read.resize (2008);
      // The size field has to grow along with the buffer, as it states the room the driver may
      // use.
      kux::le::write_u32 (read, 0, 2008);
      r = issue (f, sim::kIoctlUhfReadData, read.data (), 2008, read.data (), 2008);
      EXPECT_TRUE (r.ok);
      // The second read gets the whole block, so the failed one neither consumed nor shortened it.
      EXPECT_EQ (r.bytes, 2008u);
      EXPECT_EQ (kux::le::read_u32 (read, 0).value_or (0), 2008u);
      EXPECT_TRUE (std::equal (block.begin (), block.end (), read.begin () + 8));
      CloseHandle (f);
      EXPECT_TRUE (m->all_released ()) << m->open_resources ();
    }
}

TEST (FilterDriver, LongHardwareIdNeedsDoubledBuffers)
{
  sim::Hub hub = root_hub ();
  // 31 characters of prefix plus 1100 make 1131. With a terminator that is 2264 bytes in UTF-16,
  // too much for 1024 and 2048 but not for 4096, hence the three sizes expected below.
  hub.ports[1]->hardware_id = "USB\\VID_0781&PID_5567&REV_0100\\" + std::string (1100, 'x');
  auto m = sim::MachineBuilder ().root_hub (hub).filter_driver ({}).build ();
  sim::ScopedInstall installed (m);
  HANDLE f = share (open_filter ());
  std::vector<DWORD> sizes;
  Result r{};
  std::vector<uint8_t> buf;
  // Doubles the buffer for as long as the answer is ERROR_MORE_DATA. Any other error ends the loop
  // too, so a broken answer fails the check below instead of looping on.
  for (DWORD size = 1024;; size *= 2)
    {
      buf.assign (size, 0);
      sizes.push_back (size);
      r = issue (f, sim::kIoctlUhfGetHardwareId, nullptr, 0, buf.data (), size);
      if (r.ok || r.error != ERROR_MORE_DATA)
        break;
    }
  EXPECT_TRUE (r.ok);
  EXPECT_EQ (sizes, (std::vector<DWORD>{ 1024, 2048, 4096 }));
  EXPECT_EQ (utf16_text (buf, 0).size (), 1131u);
  CloseHandle (f);
}

TEST (FilterDriver, ReadyAfterPollsAndPortState)
{
  auto m = machine ();
  // Two polls after a device arrives are answered "not ready" and the third succeeds.
  m->set_ready_after (2);
  sim::ScopedInstall installed (m);
  HANDLE f = open_filter ();
  /* Before a share the handle has no port. */
  EXPECT_EQ (issue (f, sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0).error,
             static_cast<DWORD> (ERROR_DEVICE_NOT_CONNECTED));
  // A port without a device can be shared; the device may arrive later, as it does further down.
  share (f, 2); /* the free port */
  EXPECT_TRUE (m->is_shared (kHubKey, 2));
  EXPECT_FALSE (issue (f, sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0).ok);
  /* No device, never ready; one plugged in is ready after its polls. */
  for (int i = 0; i < 4; i++)
    EXPECT_EQ (issue (f, sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0).error, static_cast<DWORD> (ERROR_NOT_READY));
  // The four polls on the empty port have not used up the count: two refusals still follow before
  // the device is ready.
  ASSERT_TRUE (m->plug (kHubKey, 2, sim::make_device (0x1111, 0x2222, sim::usb_driver_key (9))));
  EXPECT_TRUE (issue (f, sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0).ok);
  EXPECT_FALSE (issue (f, sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0).ok);
  EXPECT_FALSE (issue (f, sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0).ok);
  EXPECT_TRUE (issue (f, sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0).ok);
  /* A second handle cannot take a port that is shared. */
  HANDLE g = open_filter ();
  // Built once for port 2, then sent by the second handle to share it and by the first handle to
  // restart the device.
  auto req = port_request (kHubKey, 2);
  EXPECT_EQ (issue (g, sim::kIoctlUhfSharePort, req.data (), 412, req.data (), 412).error,
             static_cast<DWORD> (ERROR_BUSY));
  /* The driver's restart is recorded; with restart off it fails. */
  EXPECT_TRUE (issue (f, sim::kIoctlUhfRestartDevice, req.data (), 412, nullptr, 0).ok);
  m->set_restart (false);
  EXPECT_FALSE (issue (f, sim::kIoctlUhfRestartDevice, req.data (), 412, nullptr, 0).ok);
  auto changes = m->state_changes ();
  // Only the restart that succeeded is recorded as a state change, while the request count below
  // includes the refused one as well.
  ASSERT_EQ (changes.size (), 1u);
  EXPECT_EQ (changes[0].via, sim::StateChange::Via::kFilterDriver);
  EXPECT_EQ (changes[0].action, 2u);
  EXPECT_EQ (m->count_requests (sim::kIoctlUhfRestartDevice, 2), 2u);
  CloseHandle (g);
  CloseHandle (f);
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

TEST (FilterDriver, ControlDeviceMissingWithoutFilterDriver)
{
  auto m = sim::MachineBuilder ().root_hub (root_hub ()).build ();
  sim::ScopedInstall installed (m);
  // The open fails although it asks for OPEN_ALWAYS, since a device cannot be created by opening
  // it. ERROR_FILE_NOT_FOUND is how a caller learns that the driver is not there.
  EXPECT_EQ (open_filter (), INVALID_HANDLE_VALUE);
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_FILE_NOT_FOUND));
}

TEST (FilterDriver, StreamModeNeverWaits)
{
  auto m = machine ();
  m->set_filter_mode (sim::FilterMode::kStream, 100);
  sim::ScopedInstall installed (m);
  HANDLE f = share (open_filter ());
  for (int i = 0; i < 3; i++)
    {
      std::vector<uint8_t> read (1024, 0);
      kux::le::write_u32 (read, 0, 1024);
      Result r = issue (f, sim::kIoctlUhfReadData, read.data (), 1024, read.data (), 1024);
      EXPECT_TRUE (r.ok);
      // Each read delivers one block of 100 bytes behind the 8-byte header, with nothing written
      // beforehand.
      EXPECT_EQ (r.bytes, 108u);
    }
  CloseHandle (f);
}

/* The data requests of many ports at once, each port on a thread of its
 * own, while another thread keeps making control requests: every request
 * gets its answer, is logged once, and a written port keeps its blocks in
 * order.  A fault planned for the data path (any port's, or a device's)
 * still fails the next request. */
TEST (FilterDriver, DataRequestsOfManyPortsGoOnTogether)
{
  constexpr unsigned kPorts = 6;
  constexpr unsigned kRequests = 300;
  for (sim::FilterMode mode : { sim::FilterMode::kStream, sim::FilterMode::kNone })
    {
      // One test body serves two modes: stream mode is exercised with reads, and kNone with writes
      // whose blocks the machine keeps for inspection.
      const bool reads = mode == sim::FilterMode::kStream;
      SCOPED_TRACE (reads ? "stream reads" : "writes kept");
      sim::Hub hub = root_hub ();
      hub.port_count = kPorts;
      // Also replaces the stick on port 1 and fills the free port 2. Numbers from 11 up keep the
      // driver keys apart from the hub's.
      for (unsigned p = 1; p <= kPorts; p++)
        hub.ports[p] = sim::make_device (0x1000, static_cast<uint16_t> (p), sim::usb_driver_key (10 + p));
      sim::FilterDriver fd;
      fd.mode = mode;
      fd.block_size = 100;
      auto m = sim::MachineBuilder ().root_hub (hub).filter_driver (fd).build ();
      sim::ScopedInstall installed (m);

      // Threads only count what went wrong, and the test checks the sum once after joining. An
      // assertion per request from six threads would slow the traffic that is meant to overlap.
      std::atomic<unsigned> wrong{ 0 };
      std::atomic<bool> done{ false };
      std::vector<std::thread> threads;
      for (unsigned p = 1; p <= kPorts; p++)
        threads.emplace_back ([&, p] {
          // A handle is bound to one port, so each thread opens and shares its own.
          HANDLE f = share (open_filter (), p);
          std::vector<uint8_t> buffer (1024, 0);
          for (unsigned i = 0; i < kRequests; i++)
            {
              Result r;
              if (reads)
                {
                  kux::le::write_u32 (buffer, 0, 1024);
                  r = issue (f, sim::kIoctlUhfReadData, buffer.data (), 1024, buffer.data (), 1024);
                  // A block's last byte, at index 99 behind the header, holds 99. Checking it
                  // shows that a full block arrived and not just the right count.
                  if (!r.ok || r.bytes != 108 || buffer[8 + 99] != 99)
                    wrong++;
                }
              else
                {
                  std::vector<uint8_t> block (16, static_cast<uint8_t> (p));
                  // The block's first four bytes carry the request's number, which the order check
                  // below reads back. The rest is filled with the port number.
                  kux::le::write_u32 (block, 0, i);
                  r = issue (f, sim::kIoctlUhfWriteData, block.data (), 16, nullptr, 0);
                  if (!r.ok)
                    wrong++;
                }
            }
          CloseHandle (f);
        });
      std::thread control ([&] {
        /* Bounded: the log keeps the last 50,000 requests. */
        for (int i = 0; i < 5000 && !done.load (); i++)
          {
            // This handle never gets a port, so its query fails; what matters is that opens,
            // requests, closes and counts run alongside the data traffic.
            HANDLE other = open_filter ();
            issue (other, sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0);
            CloseHandle (other);
            m->count_requests (sim::kIoctlUhfReadData);
          }
      });
      for (auto &t : threads)
        t.join ();
      // Set once the data threads have ended. The control thread then stops at its next check, or
      // has already used up its 5000 rounds.
      done = true;
      control.join ();

      EXPECT_EQ (wrong.load (), 0u);
      const DWORD code = reads ? sim::kIoctlUhfReadData : sim::kIoctlUhfWriteData;
      for (unsigned p = 1; p <= kPorts; p++)
        {
          // Exact, because the log cannot have overflowed: 1800 data requests and at most 5000
          // control rounds stay far below its capacity. A lost or doubled record would show here.
          EXPECT_EQ (m->count_requests (code, static_cast<int> (p)), kRequests) << p;
          if (reads)
            continue;
          auto written = m->written_blocks (kHubKey, p);
          ASSERT_FALSE (written.empty ());
          // Holds whether all blocks or just the latest are kept. With all 300 the numbers run
          // from 0 to 299; with, say, 100 kept they would run from 200 to 299.
          for (size_t i = 0; i < written.size (); i++)
            EXPECT_EQ (kux::le::read_u32 (written[i], 0).value_or (0), kRequests - written.size () + i) << p;
        }

      /* Faults planned for the data path still fail the next request. */
      HANDLE f = share (open_filter (), 1);
      std::vector<uint8_t> buffer (1024, 0);
      kux::le::write_u32 (buffer, 0, 1024);
      auto data_request = [&] {
        // Both forms use the same buffer: a read states its size in the first word, while for a
        // write these are simply the first 16 bytes to send.
        return reads ? issue (f, code, buffer.data (), 1024, buffer.data (), 1024)
                     : issue (f, code, buffer.data (), 16, nullptr, 0);
      };
      // A fault of the machine, not tied to a port: it hits the next request with this code and is
      // then used up, as the success after it shows.
      m->fail_next (code, ERROR_GEN_FAILURE);
      EXPECT_EQ (data_request ().error, static_cast<DWORD> (ERROR_GEN_FAILURE));
      EXPECT_TRUE (data_request ().ok);
      sim::Device faulty = sim::make_device (0x1000, 1, sim::usb_driver_key (11));
      // The same through a device: the two flags mean not always and not after pending, so the
      // fault fires once and at once. Plugging this device in replaces the one on port 1.
      faulty.faults.push_back ({ code, ERROR_CRC, false, false });
      ASSERT_TRUE (m->plug (kHubKey, 1, faulty));
      EXPECT_EQ (data_request ().error, static_cast<DWORD> (ERROR_CRC));
      EXPECT_TRUE (data_request ().ok);
      CloseHandle (f);
      EXPECT_TRUE (m->all_released ()) << m->open_resources ();
    }
}

/* The log keeps the last 50,000 requests, oldest first, when writers on
 * several threads go round its ring many times: each port's records are
 * its latest writes, in order and none twice, and a clear empties it. */
TEST (FilterDriver, RequestLogKeepsTheLatestInOrderAcrossItsRing)
{
  constexpr unsigned kPorts = 4;
  constexpr unsigned kWrites = 40000; /* 160,000 requests: the ring goes round three times */
  constexpr size_t kCapacity = 50000;
  sim::Hub hub = root_hub ();
  hub.port_count = kPorts;
  for (unsigned p = 1; p <= kPorts; p++)
    hub.ports[p] = sim::make_device (0x1000, static_cast<uint16_t> (p), sim::usb_driver_key (10 + p));
  sim::FilterDriver fd;
  fd.mode = sim::FilterMode::kStream;
  auto m = sim::MachineBuilder ().root_hub (hub).filter_driver (fd).build ();
  sim::ScopedInstall installed (m);

  /* Each port's last write waits for every other port's writes, so that
   * all of them are in the log whatever the threads' speeds. */
  std::barrier before_last (kPorts);
  std::vector<std::thread> threads;
  for (unsigned p = 1; p <= kPorts; p++)
    threads.emplace_back ([&, p] {
      HANDLE f = share (open_filter (), p);
      std::vector<uint8_t> block (16, 0);
      // The bound is inclusive, so each thread makes 40,001 writes numbered 0 to 40000. The extra
      // one comes after the barrier.
      for (unsigned i = 0; i <= kWrites; i++)
        {
          // When the barrier opens, all ports have finished their first 40,000 writes and only
          // four are left. These end up among the newest records, however unevenly the threads ran
          // before.
          if (i == kWrites)
            before_last.arrive_and_wait ();
          kux::le::write_u32 (block, 0, i);
          issue (f, sim::kIoctlUhfWriteData, block.data (), 16, nullptr, 0);
        }
      CloseHandle (f);
    });
  for (auto &t : threads)
    t.join ();

  const std::vector<sim::Request> log = m->requests ();
  ASSERT_EQ (log.size (), kCapacity);
  // The last number seen for each port, with -1 for none yet. Ports count from 1, so slot 0 stays
  // unused.
  std::vector<int64_t> last (kPorts + 1, -1);
  size_t writes = 0;
  for (const sim::Request &r : log)
    {
      // Share requests are logged as well and carry no counter.
      if (r.code != sim::kIoctlUhfWriteData)
        continue;
      ASSERT_TRUE (r.port >= 1 && r.port <= static_cast<int> (kPorts));
      const int64_t counter = kux::le::read_u32 (r.input, 0).value_or (0);
      // A port's first surviving record may have any number, since older ones were overwritten.
      // From then on each must be exactly one higher, which rules out gaps, repeats and swapped
      // records.
      if (last[r.port] >= 0)
        {
          ASSERT_EQ (counter, last[r.port] + 1) << "port " << r.port;
        }
      last[r.port] = counter;
      writes++;
    }
  /* A port that started late may have its share among them. */
  EXPECT_GE (writes, kCapacity - kPorts);
  for (unsigned p = 1; p <= kPorts; p++)
    EXPECT_EQ (last[p], static_cast<int64_t> (kWrites)) << p;

  // The request after the clear shows that the log still records once it has been emptied. That
  // request fails for want of a port but is logged all the same.
  m->clear_requests ();
  EXPECT_TRUE (m->requests ().empty ());
  HANDLE f = open_filter ();
  issue (f, sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0);
  CloseHandle (f);
  ASSERT_FALSE (m->requests ().empty ());
  EXPECT_EQ (m->requests ().back ().code, static_cast<DWORD> (sim::kIoctlUhfQueryDevicePresent));
}

/* With a pause between blocks, a read before the next block is due stays
 * pending until it is (or until the handle closes), whether the caller
 * waits in GetOverlappedResult or on the request's event. */
TEST (FilterDriver, PacedStreamReadsWaitForTheirBlock)
{
  sim::FilterDriver fd;
  fd.mode = sim::FilterMode::kStream;
  fd.block_size = 100;
  // In microseconds, so 0.3 seconds between blocks: long enough for the checks made while a read
  // is still pending to run before its block is due.
  fd.block_interval_us = 300 * 1000;
  auto m = sim::MachineBuilder ().root_hub (root_hub ()).filter_driver (fd).build ();
  sim::ScopedInstall installed (m);
  HANDLE f = share (open_filter ());
  // Manual-reset and shared by all rounds, so a new request has to clear it. If it kept the signal
  // of the first round, the wait in the second would return early and the result would still be
  // incomplete.
  HANDLE event = CreateEventA (nullptr, TRUE, FALSE, nullptr);
  std::vector<uint8_t> read (1024, 0);
  kux::le::write_u32 (read, 0, 1024);

  /* The first block is there at once. */
  Result first = issue (f, sim::kIoctlUhfReadData, read.data (), 1024, read.data (), 1024);
  EXPECT_TRUE (first.ok);
  EXPECT_EQ (first.bytes, 108u);

  // kClose has to stay last, because it closes the handle the other rounds use; for the same
  // reason the end of the test closes only the event.
  enum class Wait { kResult, kEvent, kClose };
  for (Wait wait : { Wait::kResult, Wait::kEvent, Wait::kClose })
    {
      SCOPED_TRACE (static_cast<int> (wait));
      OVERLAPPED ov{};
      ov.hEvent = event;
      DWORD bytes = 0;
      EXPECT_FALSE (DeviceIoControl (f, sim::kIoctlUhfReadData, read.data (), 1024, read.data (), 1024, &bytes, &ov));
      EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_IO_PENDING));
      // Asking without waiting must leave the request untouched: ERROR_IO_INCOMPLETE means "not
      // yet", and the read still gets its block afterwards.
      EXPECT_FALSE (GetOverlappedResult (f, &ov, &bytes, FALSE));
      EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_IO_INCOMPLETE));
      if (wait == Wait::kClose)
        {
          CloseHandle (f);
          // The result can still be fetched after the handle is closed, and the wait ends with the
          // abort instead of lasting for the block.
          EXPECT_FALSE (GetOverlappedResult (f, &ov, &bytes, TRUE));
          EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_OPERATION_ABORTED));
        }
      else
        {
          if (wait == Wait::kEvent)
            {
              EXPECT_EQ (WaitForSingleObject (event, 10000), static_cast<DWORD> (WAIT_OBJECT_0));
            }
          // Waits only in the kResult round. In the kEvent round the event has already announced
          // completion, so the result must be there without waiting.
          EXPECT_TRUE (GetOverlappedResult (f, &ov, &bytes, wait == Wait::kResult));
          EXPECT_EQ (bytes, 108u);
          EXPECT_EQ (kux::le::read_u32 (read, 4).value_or (0), 108u);
        }
    }
  CloseHandle (event);
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

/* Each kind of fault: once or always, at once or after pending. */
TEST (Faults, EachKind)
{
  struct Case {
    const char *name;
    bool always;
    bool after_pending;
  } cases[] = {
    { "once, at once", false, false },
    { "always, at once", true, false },
    { "once, after pending", false, true },
    { "always, after pending", true, true },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      auto m = machine ();
      sim::ScopedInstall installed (m);
      HANDLE f = share (open_filter ());
      // The fields are the request code, the error, whether it repeats, and whether the request
      // first reports pending.
      m->add_fault ({ sim::kIoctlUhfQueryReady, ERROR_GEN_FAILURE, c.always, c.after_pending });
      HANDLE event = CreateEventA (nullptr, TRUE, FALSE, nullptr);
      OVERLAPPED ov{};
      ov.hEvent = event;
      EXPECT_FALSE (DeviceIoControl (f, sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0, nullptr, &ov));
      // Such a fault shows itself in two steps: the call says ERROR_IO_PENDING, and the planned
      // error only comes out of GetOverlappedResult. A fault without it fails the call itself, so
      // the check after this block covers both ways.
      if (c.after_pending)
        {
          ASSERT_EQ (GetLastError (), static_cast<DWORD> (ERROR_IO_PENDING));
          DWORD n;
          EXPECT_FALSE (GetOverlappedResult (f, &ov, &n, TRUE));
        }
      EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_GEN_FAILURE));
      CloseHandle (event);
      // issue waits out a pending answer, so only the repeat flag matters here: a one-time fault
      // is used up and the request succeeds.
      Result second = issue (f, sim::kIoctlUhfQueryReady, nullptr, 0, nullptr, 0);
      EXPECT_EQ (second.ok, !c.always);
      /* Other codes are not touched. */
      EXPECT_TRUE (issue (f, sim::kIoctlUhfQueryDevicePresent, nullptr, 0, nullptr, 0).ok);
      CloseHandle (f);
      EXPECT_TRUE (m->all_released ()) << m->open_resources ();
    }
}

TEST (Faults, DeviceFaultsAndCallFaults)
{
  sim::Hub hub = root_hub ();
  // Bound to the device on port 1 and repeating. The same request for port 2 must still work,
  // which the loop checks with port == 2.
  hub.ports[1]->faults.push_back ({ sim::kIoctlUsbGetNodeConnectionInformationEx, ERROR_GEN_FAILURE, true, false });
  auto m = sim::MachineBuilder ().root_hub (hub).build ();
  sim::ScopedInstall installed (m);
  HANDLE h = CreateFileA ("\\\\.\\USB#ROOT_HUB20#4&1a&0", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  ASSERT_NE (h, INVALID_HANDLE_VALUE);
  for (DWORD port : { 1u, 2u })
    {
      std::vector<uint8_t> info (365, 0);
      kux::le::write_u32 (info, 0, port);
      DWORD n = 0;
      BOOL ok = DeviceIoControl (h, sim::kIoctlUsbGetNodeConnectionInformationEx, info.data (), 365, info.data (), 365,
                                 &n, nullptr);
      EXPECT_EQ (ok != FALSE, port == 2) << port;
      /* The older request still answers for the faulty port. */
      ok = DeviceIoControl (h, sim::kIoctlUsbGetNodeConnectionInformation, info.data (), 365, info.data (), 365, &n,
                            nullptr);
      EXPECT_TRUE (ok);
    }
  CloseHandle (h);
  // Without a count the failure applies to one call: the first fails with the given error and
  // yields no set to release, and the next one succeeds.
  m->fail_call ("SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ (SetupDiGetClassDevsA (&sim::kGuidDevinterfaceUsbHub, nullptr, nullptr, 0x12), INVALID_HANDLE_VALUE);
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_NOT_ENOUGH_MEMORY));
  HDEVINFO set = SetupDiGetClassDevsA (&sim::kGuidDevinterfaceUsbHub, nullptr, nullptr, 0x12);
  EXPECT_NE (set, INVALID_HANDLE_VALUE);
  SetupDiDestroyDeviceInfoList (set);
  // With 0 as the count the failure does not wear off, so both calls below fail. Configuration
  // manager calls return their code instead of setting the last error.
  m->fail_call ("CM_Disable_DevNode", CR_FAILURE, 0);
  DEVINST root;
  // A null device id asks for the root of the device tree.
  ASSERT_EQ (CM_Locate_DevNodeA (&root, nullptr, 0), static_cast<CONFIGRET> (CR_SUCCESS));
  EXPECT_EQ (CM_Disable_DevNode (root, CM_DISABLE_UI_NOT_OK), static_cast<CONFIGRET> (CR_FAILURE));
  EXPECT_EQ (CM_Disable_DevNode (root, CM_DISABLE_UI_NOT_OK), static_cast<CONFIGRET> (CR_FAILURE));
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

/* Accounting notices whatever a caller forgot to release. */
TEST (Accounting, CatchesALeakOfEachKind)
{
  auto m = machine ();
  sim::ScopedInstall installed (m);
  EXPECT_TRUE (m->all_released ());
  HANDLE f = open_filter ();
  HANDLE e = CreateEventA (nullptr, TRUE, FALSE, nullptr);
  HDEVINFO set = SetupDiGetClassDevsA (nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  HKEY key = nullptr;
  ASSERT_EQ (
      RegOpenKeyExA (HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\USB\\ROOT_HUB20\\4&1a&0", 0, KEY_READ, &key),
      ERROR_SUCCESS);
  EXPECT_FALSE (m->all_released ());
  EXPECT_EQ (m->open_handles (), 1u);
  EXPECT_EQ (m->open_events (), 1u);
  EXPECT_EQ (m->open_device_info_sets (), 1u);
  EXPECT_EQ (m->open_registry_keys (), 1u);
  // The report names what is open by its path, which is what the failure messages of the other
  // tests print.
  EXPECT_NE (m->open_resources ().find ("\\\\.\\UHFControl"), std::string::npos);
  CloseHandle (f);
  CloseHandle (e);
  SetupDiDestroyDeviceInfoList (set);
  // With three of the four closed, the registry key alone must still count as a leak.
  EXPECT_FALSE (m->all_released ());
  RegCloseKey (key);
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

/* The hub and host controller drivers' answers, byte for byte. */
TEST (HubDriver, ControllerAndHubRequests)
{
  auto m = machine ();
  sim::ScopedInstall installed (m);
  HANDLE hc = CreateFileA ("\\\\.\\HCD0", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE (hc, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> small (6, 0);
  DWORD n = 0;
  // Six bytes hold just the length and one character. The request succeeds all the same and
  // reports the full size, so a caller asks twice.
  ASSERT_TRUE (DeviceIoControl (hc, sim::kIoctlUsbGetRootHubName, nullptr, 0, small.data (), 6, &n, nullptr));
  uint32_t actual = kux::le::read_u32 (small, 0).value_or (0);
  // A 4-byte length, then the name's 21 characters and a terminator at two bytes each: 48.
  EXPECT_EQ (actual, 4u + 2 * (21 + 1));
  std::vector<uint8_t> name (actual, 0);
  ASSERT_TRUE (DeviceIoControl (hc, sim::kIoctlUsbGetRootHubName, nullptr, 0, name.data (), actual, &n, nullptr));
  EXPECT_EQ (n, actual);
  EXPECT_EQ (utf16_text (name, 4), "USB#ROOT_HUB20#4&1a&0");
  CloseHandle (hc);

  // The name comes back without the device prefix, which the caller has to put in front to open
  // the hub.
  HANDLE h = CreateFileA (("\\\\.\\" + utf16_text (name, 4)).c_str (), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  ASSERT_NE (h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> node (76, 0);
  ASSERT_TRUE (DeviceIoControl (h, sim::kIoctlUsbGetNodeInformation, node.data (), 76, node.data (), 76, &n, nullptr));
  // The port count: a 4-byte node type is followed by the hub descriptor, whose third byte gives
  // the number of ports.
  EXPECT_EQ (node[6], 4);

  std::vector<uint8_t> info (365, 0);
  kux::le::write_u32 (info, 0, 1);
  ASSERT_TRUE (DeviceIoControl (h, sim::kIoctlUsbGetNodeConnectionInformationEx, info.data (), 365, info.data (), 365,
                                &n, nullptr));
  // The device descriptor starts at offset 4, behind the port number, so its vendor id at 8 lands
  // at 12. Product id and device release follow at 14 and 16.
  EXPECT_EQ (kux::le::read_u16 (info, 12).value_or (0), 0x0781);
  EXPECT_EQ (kux::le::read_u16 (info, 14).value_or (0), 0x5567);
  EXPECT_EQ (kux::le::read_u16 (info, 16).value_or (0), 0x0100);
  EXPECT_EQ (info[19], 2); /* iProduct */
  EXPECT_EQ (info[20], 3); /* iSerialNumber */
  EXPECT_EQ (info[24], 0); /* not a hub */
  // Connection status: 1 means a device is connected. The free port below answers successfully
  // too, with 0.
  EXPECT_EQ (kux::le::read_u32 (info, 31).value_or (0), 1u);
  // Clears the first answer so that no value left from port 1 can be taken for port 2's.
  std::fill (info.begin (), info.end (), 0);
  kux::le::write_u32 (info, 0, 2);
  ASSERT_TRUE (DeviceIoControl (h, sim::kIoctlUsbGetNodeConnectionInformationEx, info.data (), 365, info.data (), 365,
                                &n, nullptr));
  EXPECT_EQ (kux::le::read_u32 (info, 31).value_or (0), 0u);
  kux::le::write_u32 (info, 0, 5); /* beyond the port count */
  EXPECT_FALSE (DeviceIoControl (h, sim::kIoctlUsbGetNodeConnectionInformationEx, info.data (), 365, info.data (), 365,
                                 &n, nullptr));

  std::vector<uint8_t> desc (267, 0);
  kux::le::write_u32 (desc, 0, 1);
  // The request is a port number, an 8-byte setup packet from offset 4 and the data from 12.
  // wValue 0x0302 asks for string descriptor (3) number 2, the product name, in the language given
  // next, 0x0409. The buffer of 267 bytes is 12 + 255.
  kux::le::write_u16 (desc, 6, 0x0302);
  kux::le::write_u16 (desc, 8, 0x0409);
  kux::le::write_u16 (desc, 10, 255);
  ASSERT_TRUE (DeviceIoControl (h, sim::kIoctlUsbGetDescriptorFromNodeConnection, desc.data (), 267, desc.data (), 267,
                                &n, nullptr));
  // The header, the descriptor's own two bytes and the 12 characters of "Cruzer Blade" in UTF-16:
  // 38 bytes, of which 26 are the descriptor.
  EXPECT_EQ (n, 12u + 2 + 2 * 12);
  EXPECT_EQ (desc[12], 26);
  EXPECT_EQ (desc[13], 3);

  std::vector<uint8_t> config (1024, 0);
  kux::le::write_u32 (config, 0, 1);
  // 0x0200 asks for a configuration descriptor (2), number 0. The length of 1012 is the buffer
  // minus the 12-byte header.
  kux::le::write_u16 (config, 6, 0x0200);
  kux::le::write_u16 (config, 10, 1012);
  ASSERT_TRUE (DeviceIoControl (h, sim::kIoctlUsbGetDescriptorFromNodeConnection, config.data (), 1024, config.data (),
                                1024, &n, nullptr));
  // The descriptor's total length, two bytes into it, must match what was returned. The interface
  // descriptor follows the 9-byte configuration header, hence the 12 + 9 offsets below.
  EXPECT_EQ (n - 12, kux::le::read_u16 (config, 14).value_or (0));
  EXPECT_EQ (config[12 + 9 + 1], 4); /* interface descriptor */
  EXPECT_EQ (config[12 + 9 + 5], 8); /* its class */

  // The same two-step query as for the hub name, with room for the port, the length and one
  // character.
  std::vector<uint8_t> key (10, 0);
  kux::le::write_u32 (key, 0, 1);
  ASSERT_TRUE (
      DeviceIoControl (h, sim::kIoctlUsbGetNodeConnectionDriverKeyName, key.data (), 10, key.data (), 10, &n, nullptr));
  uint32_t key_length = kux::le::read_u32 (key, 4).value_or (0);
  key.assign (key_length, 0);
  // The assign above wiped the port number, so it has to be written again before the second
  // request.
  kux::le::write_u32 (key, 0, 1);
  ASSERT_TRUE (DeviceIoControl (h, sim::kIoctlUsbGetNodeConnectionDriverKeyName, key.data (), key_length, key.data (),
                                key_length, &n, nullptr));
  EXPECT_EQ (utf16_text (key, 8), kStickKey);
  CloseHandle (h);
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

TEST (HubDriver, MalformedDescriptorsAreReturnedAsInjected)
{
  sim::Hub hub = root_hub ();
  hub.ports[1]->raw_strings[2] = { 3, 3, 'A' }; /* odd bLength */
  // Eleven bytes whose length field claims 40, so a reader that trusts the field would run past
  // the returned data.
  hub.ports[1]->raw_configuration = std::vector<uint8_t>{ 9, 2, 40, 0, 1, 1, 0, 0x80, 50, 0, 0 };
  auto m = sim::MachineBuilder ().root_hub (hub).build ();
  sim::ScopedInstall installed (m);
  HANDLE h = CreateFileA ("\\\\.\\USB#ROOT_HUB20#4&1a&0", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  std::vector<uint8_t> desc (267, 0);
  kux::le::write_u32 (desc, 0, 1);
  kux::le::write_u16 (desc, 6, 0x0302);
  kux::le::write_u16 (desc, 8, 0x0409);
  kux::le::write_u16 (desc, 10, 255);
  DWORD n = 0;
  ASSERT_TRUE (DeviceIoControl (h, sim::kIoctlUsbGetDescriptorFromNodeConnection, desc.data (), 267, desc.data (), 267,
                                &n, nullptr));
  // The 12-byte header and the three injected bytes; the odd length is passed on without being
  // corrected.
  EXPECT_EQ (n, 15u);
  EXPECT_EQ (desc[12], 3);
  std::vector<uint8_t> config (1024, 0);
  kux::le::write_u32 (config, 0, 1);
  kux::le::write_u16 (config, 6, 0x0200);
  kux::le::write_u16 (config, 10, 1012);
  ASSERT_TRUE (DeviceIoControl (h, sim::kIoctlUsbGetDescriptorFromNodeConnection, config.data (), 1024, config.data (),
                                1024, &n, nullptr));
  EXPECT_EQ (n, 12u + 11);
  EXPECT_EQ (kux::le::read_u16 (config, 14).value_or (0), 40); /* claims more than it returns */
  /* A string index the device does not have stalls. */
  kux::le::write_u16 (desc, 6, 0x0305);
  EXPECT_FALSE (DeviceIoControl (h, sim::kIoctlUsbGetDescriptorFromNodeConnection, desc.data (), 267, desc.data (), 267,
                                 &n, nullptr));
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_GEN_FAILURE));
  CloseHandle (h);
}

/* SetupAPI, the device tree and the registry, as the enumerator and the
 * device restart walk them. */
TEST (DeviceTree, SetupApiConfigManagerAndRegistry)
{
  auto m = machine ();
  sim::ScopedInstall installed (m);
  HDEVINFO set = SetupDiGetClassDevsA (&sim::kGuidDevinterfaceUsbHostController, nullptr, nullptr, 0x12);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof (data);
  ASSERT_TRUE (SetupDiEnumDeviceInterfaces (set, nullptr, &sim::kGuidDevinterfaceUsbHostController, 0, &data));
  DWORD required = 0;
  // The first call only asks for the size: it fails as expected but fills in required, from which
  // the buffer is allocated.
  EXPECT_FALSE (SetupDiGetDeviceInterfaceDetailA (set, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_INSUFFICIENT_BUFFER));
  std::vector<uint8_t> buf (required, 0);
  auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *> (buf.data ());
  // The fixed size of the structure in a 64-bit build, not the size of the buffer. The path's
  // length is covered by required.
  detail->cbSize = 8;
  ASSERT_TRUE (SetupDiGetDeviceInterfaceDetailA (set, &data, detail, required, nullptr, nullptr));
  // The size is the 4-byte cbSize field, the path and its terminator, so the path ends exactly at
  // the end of the buffer.
  EXPECT_EQ (strlen (detail->DevicePath) + 5, required);
  HANDLE hc = CreateFileA (detail->DevicePath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE (hc, INVALID_HANDLE_VALUE);
  CloseHandle (hc);
  EXPECT_FALSE (SetupDiEnumDeviceInterfaces (set, nullptr, &sim::kGuidDevinterfaceUsbHostController, 1, &data));
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_NO_MORE_ITEMS));
  SetupDiDestroyDeviceInfoList (set);

  /* Tree: root -> controller -> root hub -> stick. */
  DEVINST root, controller, hub, stick, parent;
  ASSERT_EQ (CM_Locate_DevNodeA (&root, nullptr, 0), static_cast<CONFIGRET> (CR_SUCCESS));
  ASSERT_EQ (CM_Get_Child (&controller, root, 0), static_cast<CONFIGRET> (CR_SUCCESS));
  ASSERT_EQ (CM_Get_Child (&hub, controller, 0), static_cast<CONFIGRET> (CR_SUCCESS));
  ASSERT_EQ (CM_Get_Child (&stick, hub, 0), static_cast<CONFIGRET> (CR_SUCCESS));
  // The free port has no node in the tree, so the stick is an only child. parent serves merely as
  // an output here.
  EXPECT_EQ (CM_Get_Sibling (&parent, stick, 0), static_cast<CONFIGRET> (CR_NO_SUCH_DEVNODE));
  ASSERT_EQ (CM_Get_Parent (&parent, stick, 0), static_cast<CONFIGRET> (CR_SUCCESS));
  EXPECT_EQ (parent, hub);
  EXPECT_EQ (CM_Get_Parent (&parent, root, 0), static_cast<CONFIGRET> (CR_NO_SUCH_DEVNODE));
  char text[200];
  ULONG length = sizeof (text);
  ASSERT_EQ (CM_Get_DevNode_Registry_PropertyA (stick, CM_DRP_DRIVER, nullptr, text, &length, 0),
             static_cast<CONFIGRET> (CR_SUCCESS));
  EXPECT_EQ (std::string (text), kStickKey);
  // length goes in as the buffer's size and comes out as the size needed: the 23 characters of the
  // description plus a terminator, 24.
  length = 4;
  EXPECT_EQ (CM_Get_DevNode_Registry_PropertyA (stick, CM_DRP_DEVICEDESC, nullptr, text, &length, 0),
             static_cast<CONFIGRET> (CR_BUFFER_SMALL));
  EXPECT_EQ (length, strlen ("USB Mass Storage Device") + 1);
  EXPECT_EQ (CM_Get_DevNode_Registry_PropertyA (root, CM_DRP_DRIVER, nullptr, text, &length, 0),
             static_cast<CONFIGRET> (CR_NO_SUCH_VALUE));
  // The change made through the device node is checked on the machine by driver key, and undone
  // again by the enable call.
  EXPECT_EQ (CM_Disable_DevNode (stick, CM_DISABLE_UI_NOT_OK), static_cast<CONFIGRET> (CR_SUCCESS));
  EXPECT_FALSE (m->is_enabled (kStickKey));
  EXPECT_EQ (CM_Enable_DevNode (stick, 0), static_cast<CONFIGRET> (CR_SUCCESS));
  EXPECT_TRUE (m->is_enabled (kStickKey));

  HKEY key;
  ASSERT_EQ (
      RegOpenKeyExA (HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\USB\\ROOT_HUB20\\4&1a&0", 0, KEY_READ, &key),
      ERROR_SUCCESS);
  DWORD size = 0;
  // Without a data pointer the call just reports the size. The value fetched with it includes the
  // terminator that the string conversion below relies on.
  ASSERT_EQ (RegQueryValueExA (key, "Driver", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  std::vector<BYTE> value (size);
  ASSERT_EQ (RegQueryValueExA (key, "Driver", nullptr, nullptr, value.data (), &size), ERROR_SUCCESS);
  EXPECT_EQ (std::string (reinterpret_cast<char *> (value.data ())), kHubKey);
  RegCloseKey (key);
  // Registry calls return their error directly. Nothing was opened, so there is no key to close.
  EXPECT_EQ (RegOpenKeyExA (HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\USB\\NOPE\\0", 0, KEY_READ, &key),
             ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

TEST (DeviceTree, PropertyChangeAndVanishedInstance)
{
  sim::Hub hub = root_hub ();
  hub.ports[1]->install_flags = DI_NEEDREBOOT;
  auto m = sim::MachineBuilder ().root_hub (hub).build ();
  sim::ScopedInstall installed (m);
  HDEVINFO set = SetupDiGetClassDevsA (nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof (info);
  bool found = false;
  // Enumerates until the index runs out. Leaving by break keeps info on the matching member, which
  // all calls below act on.
  for (DWORD i = 0; SetupDiEnumDeviceInfo (set, i, &info); i++)
    {
      char text[200];
      // The text is compared only if the property was read; for a device without a driver key the
      // buffer holds nothing meaningful.
      if (SetupDiGetDeviceRegistryPropertyA (set, &info, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE *> (text), 200,
                                             nullptr)
          && kStickKey == text)
        {
          found = true;
          break;
        }
    }
  ASSERT_TRUE (found);
  SP_PROPCHANGE_PARAMS params{};
  // The size of the header alone. The size of the whole parameter structure is passed to
  // SetupDiSetClassInstallParamsA instead.
  params.ClassInstallHeader.cbSize = sizeof (SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = DICS_STOP;
  params.Scope = DICS_FLAG_CONFIGSPECIFIC;
  ASSERT_TRUE (SetupDiSetClassInstallParamsA (set, &info, &params.ClassInstallHeader, sizeof (params)));
  // The parameters set above take effect only here: the installer call carries out the stop, which
  // the machine records and which leaves the device disabled.
  ASSERT_TRUE (SetupDiCallClassInstaller (DIF_PROPERTYCHANGE, set, &info));
  SP_DEVINSTALL_PARAMS_A install{};
  install.cbSize = sizeof (install);
  ASSERT_TRUE (SetupDiGetDeviceInstallParamsA (set, &info, &install));
  // The device was built with this flag, and it is how a caller learns that the change needs a
  // restart of the computer.
  EXPECT_EQ (install.Flags & DI_NEEDREBOOT, static_cast<DWORD> (DI_NEEDREBOOT));
  auto changes = m->state_changes ();
  ASSERT_EQ (changes.size (), 1u);
  EXPECT_EQ (changes[0].driver_key, kStickKey);
  EXPECT_EQ (changes[0].action, static_cast<DWORD> (DICS_STOP));
  EXPECT_FALSE (m->is_enabled (kStickKey));

  /* Unplugged while the set is open: the member's instance is gone. */
  ASSERT_TRUE (m->unplug (kHubKey, 1));
  // The set still lists the member, so the failure comes from acting on it and not from
  // enumerating.
  EXPECT_FALSE (SetupDiCallClassInstaller (DIF_PROPERTYCHANGE, set, &info));
  EXPECT_EQ (GetLastError (), static_cast<DWORD> (ERROR_NO_SUCH_DEVINST));
  SetupDiDestroyDeviceInfoList (set);
  EXPECT_TRUE (m->all_released ()) << m->open_resources ();
}

TEST (Windows, VersionCheckMessagesAndErrorCodes)
{
  // The check asks for at least the given version, and the service pack counts only when major and
  // minor are equal: on 6.0 SP2, 5.1 SP3 passes although its service pack is higher, while 6.0 SP3
  // and 6.1 do not.
  struct Case {
    int major, minor, sp;
    bool expected;
  } cases[] = {
    { 6, 0, 2, true }, { 6, 0, 3, false }, { 6, 1, 0, false }, { 5, 1, 3, true }, { 7, 0, 0, false },
  };
  auto m = sim::MachineBuilder ().windows_version (6, 0, 2).build ();
  sim::ScopedInstall installed (m);
  for (const auto &c : cases)
    EXPECT_EQ (g_win32_check_windows_version (c.major, c.minor, c.sp, G_WIN32_OS_ANY) != FALSE, c.expected)
        << c.major << "." << c.minor << " SP" << c.sp;
  // The version alone would pass; it is the demand for a server edition that fails.
  EXPECT_FALSE (g_win32_check_windows_version (6, 0, 2, G_WIN32_OS_SERVER));

  g_autofree gchar *gen = g_win32_error_message (ERROR_GEN_FAILURE);
  EXPECT_STREQ (gen, "A device attached to the system is not functioning.");
  g_autofree gchar *aborted = g_win32_error_message (ERROR_OPERATION_ABORTED);
  EXPECT_STREQ (aborted,
                "The I/O operation has been aborted because of either a thread exit or an application request.");
  g_autofree gchar *unknown = g_win32_error_message (123456);
  // An unknown code gives an empty string and not null, so callers can print the result without a
  // check.
  EXPECT_STREQ (unknown, "");
  EXPECT_EQ (g_io_error_from_win32_error (ERROR_GEN_FAILURE), G_IO_ERROR_FAILED);
  EXPECT_EQ (g_io_error_from_win32_error (ERROR_INVALID_PARAMETER), G_IO_ERROR_INVALID_ARGUMENT);
  // A code without a closer match falls back to the general failure, so a caller that has to
  // recognise ERROR_MORE_DATA must look at the Win32 code before converting it.
  EXPECT_EQ (g_io_error_from_win32_error (ERROR_MORE_DATA), G_IO_ERROR_FAILED);
  EXPECT_FALSE (AttachConsole (ATTACH_PARENT_PROCESS));
}
