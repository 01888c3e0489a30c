/* Fuzz target: the UDR packet reader and dispatcher of KuxReceiver, driven
 * by a remote end over a real loopback connection, with shared devices on
 * a simulated machine (echo filter driver) attached as the input says.
 *
 * The input is a script of steps: raw bytes; a packet of any type with its
 * length field right or wrong, naming an attached device or any id; a
 * device attached or removed; a pause; a half close or a reset.  The last
 * step closes the remote end.  Pauses are short (at most 1 ms, 3 ms per
 * input) and at most six devices are attached, so that a campaign reaches
 * tens of millions of executions.
 *
 * Checked for every input, beyond the sanitizers:
 *  - the receiver notices the end of its peer and says "disconnected" once;
 *  - once dropped, every device closes and the machine has every handle,
 *    event and request back (nothing leaks, no worker is left behind);
 *  - everything the service sent is a sequence of well-formed UDR packets
 *    (magic, length, a type it may send, ids of attached devices, rising
 *    sequence numbers), and in echo mode every data packet it sent carries
 *    (after the driver's two words) a run of bytes this input sent: a
 *    header whose length is off makes the data any bytes of the stream.
 */
#include "fuzz/fuzz-common.h"
#include "fuzz/fuzz-input.h"
#include "fuzz/fuzz-peer.h"
#include "fuzz/fuzz-receiver-session.h"

#include "platform/kux-sim-machine.h"
#include "receiver/kux-receiver.h"
#include "receiver/kux-udr-packet.h"
#include "shareddevice/kux-shared-device.h"
#include "tests/support/kux-test-support.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

using kux::fuzz::Input;
using kux::fuzz::kHubKey;
using kux::fuzz::Peer;
using kux::fuzz::put_u32;

namespace {

constexpr unsigned kPorts = 3; /* devices on ports 1..3 */
/* More devices or longer pauses per input find nothing new and slow every
 * execution down. */
constexpr size_t kMaxAttached = 6;
constexpr gint64 kPauseBudgetUs = 3000;

struct Script {
  Input in;
  std::vector<gint32> ids;   /* of every device attached */
  std::vector<uint8_t> sent; /* every byte sent to the service */
  Script (const uint8_t *data, size_t size) : in (data, size) {}

  gint32 pick_id ()
  {
    const uint8_t how = in.u8 ();
    if (how < 192 && !ids.empty ())
      return ids[how % ids.size ()];
    return static_cast<gint32> (in.u32 ());
  }

  /* One packet: header, type, id and the fields of its type, each length
   * either true or taken from the input. */
  std::vector<uint8_t> packet ()
  {
    static const guint32 types[] = { UDR_DATA_PACKET,        UDR_CONNECT_REQUEST,
                                     UDR_DISCONNECT_REQUEST, UDR_CONNECT_ESTABLISHED_ANSWER,
                                     UDR_DEVICE_ADDED,       0 };
    guint32 type = types[in.below (G_N_ELEMENTS (types))];
    if (type == 0)
      type = in.u32 ();
    const uint8_t shape = in.u8 ();
    std::vector<uint8_t> payload;
    put_u32 (payload, type);
    if (type != UDR_DISCONNECT_REQUEST || (shape & 1))
      put_u32 (payload, static_cast<guint32> (pick_id ()));
    if (type == UDR_DATA_PACKET)
      {
        std::vector<uint8_t> data = in.bytes (255);
        put_u32 (payload, (shape & 2) ? in.u32 () : KUX_UDR_DATA_FLAG);
        const guint32 declared = (shape & 4) ? in.u32 () : static_cast<guint32> (data.size ());
        put_u32 (payload, declared);
        payload.insert (payload.end (), data.begin (), data.end ());
      }
    else if (type == UDR_CONNECT_REQUEST)
      {
        std::string name = in.text (64);
        payload.insert (payload.end (), name.begin (), name.end ());
        if ((shape & 8) == 0)
          payload.push_back (0);
      }
    else if (shape & 16)
      {
        std::vector<uint8_t> tail = in.bytes (64);
        payload.insert (payload.end (), tail.begin (), tail.end ());
      }
    guint32 length = static_cast<guint32> (payload.size ());
    if (shape & 32)
      length = (shape & 64) ? in.u32 () : length + static_cast<guint32> (static_cast<int8_t> (in.u8 ()));
    std::vector<uint8_t> out;
    put_u32 (out, length);
    put_u32 (out, in.u32 ()); /* sequence: anything */
    put_u32 (out, (shape & 128) ? in.u32 () : KUX_UDR_MAGIC);
    out.insert (out.end (), payload.begin (), payload.end ());
    return out;
  }
};

/* The service's packets, checked one by one. */
void
check_output (const std::vector<uint8_t> &bytes, const std::vector<gint32> &ids, const std::vector<uint8_t> &sent)
{
  size_t pos = 0;
  bool first = true;
  guint32 last_sequence = 0;
  kux::fuzz::ServicePacket packet;
  while (kux::fuzz::next_packet (bytes, &pos, &packet))
    {
      /* Sequence numbers rise by at least one per packet (other connections
       * may take numbers in between). */
      if (!first && packet.sequence - last_sequence - 1 > 0x7fffffffu)
        kux::fuzz::fail ("sequence %u after %u", packet.sequence, last_sequence);
      first = false;
      last_sequence = packet.sequence;
      switch (packet.type)
        {
        case UDR_DATA_PACKET:
        case UDR_CONNECT_ESTABLISHED_ANSWER:
        case UDR_CONNECT_ERROR_ANSWER:
        case UDR_DEVICE_ADDED:
        case UDR_DEVICE_REMOVED:
          break;
        default:
          kux::fuzz::fail ("the service sent type %u", packet.type);
        }
      /* Answers may name an id the remote end asked about; everything else
       * names a device of this receiver. */
      if (packet.type != UDR_CONNECT_ERROR_ANSWER && std::find (ids.begin (), ids.end (), packet.id) == ids.end ())
        kux::fuzz::fail ("the service sent type %u for device %d, which was never attached", packet.type, packet.id);
      const std::vector<uint8_t> &block = packet.data;
      if (!block.empty () && std::search (sent.begin (), sent.end (), block.begin (), block.end ()) == sent.end ())
        kux::fuzz::fail ("an echoed block of %zu bytes that was never written", block.size ());
    }
  if (pos < bytes.size ())
    kux::fuzz::fail ("the service sent a cut packet (%zu bytes)", bytes.size () - pos);
}

/* Turns the main loop and drains the peer for @us (0: only what is already
 * pending), so that workers can finish what they started. */
void
pause (Peer &peer, gint64 us)
{
  const gint64 deadline = g_get_monotonic_time () + us;
  do
    {
      while (g_main_context_iteration (nullptr, FALSE)) {}
      peer.drain ();
      if (us > 0)
        g_usleep (50);
    }
  while (g_get_monotonic_time () < deadline);
}

struct Context {
  kux::test::LoopbackListener listener;
};

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  kux::fuzz::init ();
  kux::sim::set_sleep_divisor (kux::fuzz::kSleepDivisor);
  static Context *context = new Context ();

  auto machine = kux::fuzz::make_hub_machine (kPorts, 0x5500, "Fuzzed device");
  kux::sim::ScopedInstall installed (machine);
  kux::fuzz::ReceiverSession session (context->listener);
  Peer &peer = *session.peer;
  KuxReceiver *receiver = session.receiver;
  const int &disconnected = session.disconnected;

  Script script (data, size);
  const auto send = [&] (const std::vector<uint8_t> &bytes) {
    script.sent.insert (script.sent.end (), bytes.begin (), bytes.end ());
    peer.send (bytes);
  };
  bool ended = false;
  gint64 pause_budget_us = kPauseBudgetUs;
  for (unsigned steps = 0; !script.in.empty () && !ended && steps < 64; steps++)
    {
      switch (script.in.below (10))
        {
        case 0:
          send (script.in.bytes (255));
          break;
        case 1:
        case 2:
        case 3:
        case 4:
          send (script.packet ());
          break;
        case 5:
          {
            if (script.ids.size () >= kMaxAttached)
              break;
            const unsigned port = script.in.below (kPorts + 1); /* 0: a port with no device */
            script.ids.push_back (session.share (port));
            break;
          }
        case 6:
          {
            KuxSharedDevice *device = kux_receiver_get_shared_device (
                receiver, kHubKey.c_str (), static_cast<guint8> (script.in.below (kPorts + 1)));
            if (device != nullptr)
              kux_receiver_remove_shared_device (receiver, device);
            break;
          }
        case 7:
          {
            /* Long enough for a setup, a driver read or a close to finish on
         * its worker, never longer: a pause costs every input that has it. */
            static const gint64 kPausesUs[] = { 0, 100, 300, 1000 };
            const gint64 us = std::min (kPausesUs[script.in.below (G_N_ELEMENTS (kPausesUs))], pause_budget_us);
            pause_budget_us -= us;
            pause (peer, us);
            break;
          }
        case 8:
          peer.shutdown_write ();
          ended = true;
          break;
        default:
          peer.close (script.in.flag ());
          ended = true;
          break;
        }
      peer.drain ();
      g_main_context_iteration (nullptr, FALSE);
    }
  peer.shutdown_write ();

  if (!peer.run ([&] { return disconnected > 0; }, 10000))
    kux::fuzz::fail ("the receiver did not notice the end of its peer");
  peer.drain ();
  std::vector<uint8_t> output = peer.received ();
  peer.close ();
  g_clear_object (&session.receiver);

  if (!kux::fuzz::spin_until (
          [&] { return kux_shared_device_get_closes_in_flight () == 0 && machine->all_released (); }, 10000))
    kux::fuzz::fail ("after the receiver went, still open: %s", machine->open_resources ().c_str ());
  if (disconnected != 1)
    kux::fuzz::fail ("\"disconnected\" emitted %d times", disconnected);
  check_output (output, script.ids, script.sent);
  return 0;
}
