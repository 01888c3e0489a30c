/* Fuzz target: the receiver's UDR reader fed a stream cut at arbitrary
 * points, so that headers and payloads arrive in pieces across reads.
 *
 * One receiver, one loopback connection and two connected devices (echo
 * filter driver) are kept for the whole run: every input is a stream of
 * whole packets, so the connection is where it was after each.  The input
 * gives the packets first (data for either device, small or up to 100 KiB,
 * with or without bytes after the data; data for an id nobody has; connect
 * requests; disconnect requests; malformed and unknown packets), then the
 * lengths of the pieces the stream is sent in.  Each piece is sent alone
 * and read by the receiver before the next goes, so that the receiver's
 * reads end where the pieces do.
 *
 * Checked for every input, beyond the sanitizers: the connection stays
 * open; each device echoes exactly the blocks written to it, in order; a
 * connect request for a connected device is answered with
 * UDR_CONNECT_ERROR_ANSWER; nothing else comes back.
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

#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using kux::fuzz::frame;
using kux::fuzz::Input;
using kux::fuzz::Peer;
using kux::fuzz::put_u32;
using Packet = kux::fuzz::ServicePacket;

namespace {

constexpr unsigned kDevices = 2;
constexpr size_t kMaxPackets = 24;
constexpr size_t kMaxPieces = 64;
constexpr size_t kMaxBigBlock = 100 * 1024; /* more than one 64 KiB read */
constexpr size_t kMaxBigBytes = 200 * 1024; /* of large blocks per input */

/* The complete packets in @bytes from @pos on; @pos moves past them. */
std::vector<Packet>
parse_packets (const std::vector<uint8_t> &bytes, size_t *pos)
{
  std::vector<Packet> packets;
  Packet packet;
  while (kux::fuzz::next_packet (bytes, pos, &packet))
    packets.push_back (std::move (packet));
  return packets;
}

/* The receiver, its connection and its devices, kept across inputs. */
struct Context {
  std::shared_ptr<kux::sim::Machine> machine;
  std::unique_ptr<kux::sim::ScopedInstall> installed;
  kux::test::LoopbackListener listener;
  std::unique_ptr<kux::fuzz::ReceiverSession> session;
  Peer *peer = nullptr;
  std::array<gint32, kDevices> ids{};
  size_t consumed = 0; /* of peer->received () */

  Context ()
  {
    machine = kux::fuzz::make_hub_machine (kDevices, 0x5600, "Stream device");
    installed = std::make_unique<kux::sim::ScopedInstall> (machine);
    session = std::make_unique<kux::fuzz::ReceiverSession> (listener);
    peer = session->peer.get ();
    for (unsigned i = 0; i < kDevices; i++)
      ids[i] = session->share (i + 1);
    /* Each device announces itself once its setup is done; then it is
     * connected like a remote end connects it. */
    expect ([&] (const Packet &p) { return p.type == UDR_DEVICE_ADDED; }, kDevices, "UDR_DEVICE_ADDED");
    for (gint32 id : ids)
      {
        std::vector<uint8_t> payload;
        put_u32 (payload, UDR_CONNECT_REQUEST);
        put_u32 (payload, static_cast<guint32> (id));
        for (char c : std::string ("fuzz-remote"))
          payload.push_back (static_cast<uint8_t> (c));
        payload.push_back (0);
        peer->send (frame (payload, 1));
      }
    expect ([&] (const Packet &p) { return p.type == UDR_CONNECT_ESTABLISHED_ANSWER; }, kDevices,
            "UDR_CONNECT_ESTABLISHED_ANSWER");
  }

  /* Waits for @count packets that each satisfy @match. */
  template <typename Match> void expect (Match match, size_t count, const char *what)
  {
    size_t seen = 0;
    if (!peer->run (
            [&] {
              for (const Packet &p : parse_packets (peer->received (), &consumed))
                {
                  if (!match (p))
                    kux::fuzz::fail ("type %u for %d while waiting for %s", p.type, p.id, what);
                  seen++;
                }
              return seen >= count;
            },
            10000))
      kux::fuzz::fail ("%zu of %zu %s", seen, count, what);
  }

  /* Sends @piece, then waits (briefly: the receiver may be waiting for the
   * driver) until the receiver has read all of it. */
  void send_piece (const uint8_t *piece, size_t size)
  {
    if (!peer->send (piece, size))
      kux::fuzz::fail ("the receiver stopped reading");
    kux::fuzz::spin_until (
        [&] {
          peer->drain ();
          int unread = 0;
          return ioctl (session->local_fd, FIONREAD, &unread) == 0 && unread == 0;
        },
        2);
  }
};

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  kux::fuzz::init ();
  kux::sim::set_sleep_divisor (kux::fuzz::kSleepDivisor);
  static Context *context = new Context ();
  Input in (data, size);

  std::vector<uint8_t> stream;
  std::array<std::vector<std::vector<uint8_t>>, kDevices> blocks; /* per device, in order */
  size_t connect_errors = 0;
  size_t big_budget = kMaxBigBytes;
  const size_t packets = 1 + in.below (kMaxPackets);
  for (size_t n = 0; n < packets && !in.empty (); n++)
    {
      const guint32 sequence = in.u32 ();
      std::vector<uint8_t> payload;
      const unsigned kind = in.below (8);
      const unsigned device = in.below (kDevices);
      const gint32 id = context->ids[device];
      switch (kind)
        {
        case 0:
        case 1:
        case 2:
          {
            /* Data for a device: a block of 1 to 256 bytes or a large one, maybe
         * with bytes after it that are not data. */
            std::vector<uint8_t> block;
            if (kind == 2)
              {
                /* Each KiB of it its own byte, so that pieces put back in the
           * wrong place show. */
                const size_t length = 1 + std::min (static_cast<size_t> (in.u16 ()) * 4 % kMaxBigBlock, big_budget);
                big_budget -= length - 1;
                const uint8_t fill = in.u8 ();
                block.resize (length);
                for (size_t at = 0; at < length; at += 1024)
                  memset (block.data () + at, static_cast<uint8_t> (fill + at / 1024),
                          std::min<size_t> (1024, length - at));
              }
            else
              {
                block = in.bytes (255);
                block.insert (block.begin (), in.u8 ());
              }
            const std::vector<uint8_t> after = kind == 1 ? in.bytes (32) : std::vector<uint8_t> ();
            put_u32 (payload, UDR_DATA_PACKET);
            put_u32 (payload, static_cast<guint32> (id));
            put_u32 (payload, KUX_UDR_DATA_FLAG);
            put_u32 (payload, static_cast<guint32> (block.size ()));
            payload.insert (payload.end (), block.begin (), block.end ());
            payload.insert (payload.end (), after.begin (), after.end ());
            blocks[device].push_back (std::move (block));
            break;
          }
        case 3:
          {
            /* Data or a connect request for an id no device has. */
            const gint32 other = context->ids[kDevices - 1] + 1 + static_cast<gint32> (in.below (100));
            put_u32 (payload, in.flag () ? UDR_DATA_PACKET : UDR_CONNECT_REQUEST);
            put_u32 (payload, static_cast<guint32> (other));
            put_u32 (payload, KUX_UDR_DATA_FLAG);
            put_u32 (payload, 1);
            payload.push_back (0);
            break;
          }
        case 4:
          {
            /* A connect request for a device that is connected already. */
            put_u32 (payload, UDR_CONNECT_REQUEST);
            put_u32 (payload, static_cast<guint32> (id));
            std::string name = in.text (32);
            name = name.substr (0, name.find ('\0'));
            payload.insert (payload.end (), name.begin (), name.end ());
            payload.push_back (0);
            connect_errors++;
            break;
          }
        case 5:
          {
            put_u32 (payload, UDR_DISCONNECT_REQUEST);
            const std::vector<uint8_t> tail = in.bytes (16);
            payload.insert (payload.end (), tail.begin (), tail.end ());
            break;
          }
        case 6:
          {
            /* Malformed: data that runs past the payload, a connect request
         * without its NUL, or a payload too short for its type. */
            const unsigned how = in.below (3);
            put_u32 (payload, how == 1 ? UDR_CONNECT_REQUEST : UDR_DATA_PACKET);
            if (how == 2)
              {
                payload.resize (in.below (8));
                break;
              }
            put_u32 (payload, static_cast<guint32> (id));
            if (how == 0)
              {
                put_u32 (payload, KUX_UDR_DATA_FLAG);
                const std::vector<uint8_t> block = in.bytes (64);
                put_u32 (payload, static_cast<guint32> (block.size () + 1 + in.below (200)));
                payload.insert (payload.end (), block.begin (), block.end ());
              }
            else
              {
                for (uint8_t byte : in.bytes (32))
                  payload.push_back (byte | 1);
              }
            break;
          }
        default:
          {
            /* A type the service does not take from a remote end, or none. */
            static const guint32 types[] = { UDR_CONNECT_ESTABLISHED_ANSWER, UDR_CONNECT_ERROR_ANSWER, UDR_DEVICE_ADDED,
                                             UDR_DEVICE_REMOVED, 0 };
            guint32 type = types[in.below (G_N_ELEMENTS (types))];
            if (type == 0)
              type = in.u32 ();
            if (type == UDR_DATA_PACKET || type == UDR_CONNECT_REQUEST)
              type |= 0x100;
            put_u32 (payload, type);
            put_u32 (payload, static_cast<guint32> (id));
            const std::vector<uint8_t> tail = in.bytes (64);
            payload.insert (payload.end (), tail.begin (), tail.end ());
            break;
          }
        }
      const std::vector<uint8_t> packet = frame (payload, sequence);
      stream.insert (stream.end (), packet.begin (), packet.end ());
    }

  /* The cuts: pieces of 1 to 192 bytes, or larger ones; what the input
   * leaves over goes in one piece. */
  size_t pos = 0;
  for (size_t pieces = 0; pos < stream.size () && pieces < kMaxPieces && !in.empty (); pieces++)
    {
      const uint8_t pick = in.u8 ();
      size_t length = pick < 0xc0 ? 1 + pick : 1 + static_cast<size_t> (in.u16 ()) * ((pick & 0x3f) + 1);
      length = std::min (length, stream.size () - pos);
      context->send_piece (stream.data () + pos, length);
      pos += length;
    }
  if (pos < stream.size ())
    context->send_piece (stream.data () + pos, stream.size () - pos);

  /* Everything comes back, and nothing else. */
  std::array<size_t, kDevices> echoed{};
  size_t errors = 0;
  const auto check = [&] (const Packet &p) {
    if (p.type == UDR_CONNECT_ERROR_ANSWER)
      {
        errors++;
        return;
      }
    for (unsigned i = 0; i < kDevices; i++)
      {
        if (p.type != UDR_DATA_PACKET || p.id != context->ids[i])
          continue;
        if (echoed[i] >= blocks[i].size () || p.data != blocks[i][echoed[i]])
          kux::fuzz::fail ("device %u echoed a %zu-byte block that is not its block %zu of %zu", i, p.data.size (),
                           echoed[i], blocks[i].size ());
        echoed[i]++;
        return;
      }
    kux::fuzz::fail ("the service sent type %u for %d", p.type, p.id);
  };
  const auto done = [&] {
    for (const Packet &p : parse_packets (context->peer->received (), &context->consumed))
      check (p);
    for (unsigned i = 0; i < kDevices; i++)
      if (echoed[i] < blocks[i].size ())
        return false;
    return errors >= connect_errors;
  };
  if (!context->peer->run (done, 10000))
    kux::fuzz::fail ("echoed %zu of %zu and %zu of %zu blocks, %zu of %zu connect errors", echoed[0], blocks[0].size (),
                     echoed[1], blocks[1].size (), errors, connect_errors);
  if (errors != connect_errors)
    kux::fuzz::fail ("%zu connect error answers for %zu connect requests", errors, connect_errors);
  if (context->session->disconnected != 0 || context->peer->eof ())
    kux::fuzz::fail ("the connection ended");
  context->peer->discard (context->consumed);
  context->consumed = 0;
  return 0;
}
