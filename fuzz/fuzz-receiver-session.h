/* Shared by the two targets that drive a KuxReceiver from its remote end
 * (receiver, udr-stream): the simulated machine with its devices, the
 * receiver on one end of a loopback connection and the fuzzer on the other,
 * the devices it shares, and the reading of what the service sends.
 * Everything runs on the thread that runs the default main context. */
#pragma once

#include "fuzz/fuzz-common.h"
#include "fuzz/fuzz-peer.h"

#include "platform/kux-sim-machine.h"
#include "receiver/kux-receiver.h"
#include "receiver/kux-udr-packet.h"
#include "shareddevice/kux-shared-device.h"
#include "tests/support/kux-test-support.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kux::fuzz {

/* The one hub of the machine; its ports 1.. hold the devices. */
inline const std::string kHubKey = kux::sim::usb_driver_key (1);

/* A machine whose root hub has a device (product @product_base + port) on
 * each of ports 1 to @ports, behind an echo filter driver. */
inline std::shared_ptr<kux::sim::Machine>
make_hub_machine (unsigned ports, uint16_t product_base, const char *description)
{
  kux::sim::Hub hub;
  hub.name = "USB#ROOT_HUB20#1&fuzz&0";
  hub.driver_key = kHubKey;
  for (unsigned port = 1; port <= ports; port++)
    hub.ports[port] = kux::sim::make_device (0x0781, static_cast<uint16_t> (product_base + port),
                                             kux::sim::usb_driver_key (10 + port), description);
  auto machine = kux::sim::MachineBuilder ().root_hub (std::move (hub)).filter_driver ({}).build ();
  machine->set_request_log_enabled (false);
  return machine;
}

inline void
put_u32 (std::vector<uint8_t> &out, guint32 value)
{
  for (int i = 0; i < 4; i++)
    out.push_back (static_cast<uint8_t> (value >> (8 * i)));
}

/* @payload behind a right header. */
inline std::vector<uint8_t>
frame (const std::vector<uint8_t> &payload, guint32 sequence)
{
  std::vector<uint8_t> out;
  put_u32 (out, static_cast<guint32> (payload.size ()));
  put_u32 (out, sequence);
  put_u32 (out, KUX_UDR_MAGIC);
  out.insert (out.end (), payload.begin (), payload.end ());
  return out;
}

/* A receiver (session "fuzz") on one end of a loopback connection, the
 * fuzzer's Peer on the other; "disconnected" is counted. */
class ReceiverSession {
 public:
  explicit ReceiverSession (kux::test::LoopbackListener &listener)
  {
    GSocketConnection *local = kux::test::connect_loopback (listener.port ());
    GSocketConnection *remote = listener.accept ();
    if (local == nullptr || remote == nullptr)
      fail ("no loopback connection");
    peer = std::make_unique<Peer> (remote);
    local_fd = g_socket_get_fd (g_socket_connection_get_socket (local));
    receiver = KUX_RECEIVER (g_object_new (KUX_TYPE_RECEIVER, "connection", local, "session-id", "fuzz", nullptr));
    g_object_unref (local);
    g_signal_connect_swapped (receiver, "disconnected", G_CALLBACK (+[] (int *count) { (*count)++; }), &disconnected);
  }
  ~ReceiverSession () { g_clear_object (&receiver); }
  ReceiverSession (const ReceiverSession &) = delete;
  ReceiverSession &operator= (const ReceiverSession &) = delete;

  /* Shares port @port of the hub (0 or a port without a device is fine:
   * the setup fails on its worker) through the receiver; its id. */
  gint32 share (unsigned port)
  {
    GError *error = nullptr;
    auto *device = static_cast<KuxSharedDevice *> (
        g_initable_new (KUX_TYPE_SHARED_DEVICE, nullptr, &error, "session-id", "fuzz", "usb-hub-name", kHubKey.c_str (),
                        "usb-port", static_cast<guchar> (port), nullptr));
    if (device == nullptr)
      fail ("no shared device: %s", error->message);
    const gint32 id = kux_shared_device_get_id (device);
    kux_receiver_add_shared_device (receiver, device);
    g_object_unref (device);
    return id;
  }

  std::unique_ptr<Peer> peer;      /* the remote end */
  KuxReceiver *receiver = nullptr; /* dropped by the destructor, or earlier */
  int local_fd = -1;               /* the receiver's socket */
  int disconnected = 0;            /* "disconnected" emissions */
};

/* One packet the service sent. */
struct ServicePacket {
  guint32 sequence = 0;
  guint32 type = 0;
  gint32 id = 0;
  std::vector<uint8_t> data; /* data packets: the block after the driver's two words */
};

/* Reads the packet of @bytes at *@pos into @packet and moves *@pos past it;
 * false if it has not arrived whole yet.  Fails on anything the service may
 * never send: a bad magic, a length below a device id's payload or above
 * the bound every reader keeps, a malformed payload, a data packet shorter
 * than the driver's two words (its size and the needed size). */
inline bool
next_packet (const std::vector<uint8_t> &bytes, size_t *pos, ServicePacket *packet)
{
  if (bytes.size () - *pos < KUX_UDR_HEADER_SIZE)
    return false;
  std::span<const std::byte> all (reinterpret_cast<const std::byte *> (bytes.data ()), bytes.size ());
  const KuxUdrHeader header = kux_udr_header_parse (all.subspan (*pos).first<KUX_UDR_HEADER_SIZE> ());
  if (header.magic != KUX_UDR_MAGIC || header.length < KUX_UDR_ID_PAYLOAD_SIZE
      || header.length > KUX_UDR_MAX_PAYLOAD_LENGTH)
    fail ("the service sent a bad header (length %u, magic 0x%x)", header.length, header.magic);
  if (bytes.size () - *pos - KUX_UDR_HEADER_SIZE < header.length)
    return false;
  auto payload = all.subspan (*pos + KUX_UDR_HEADER_SIZE, header.length);
  if (!kux_udr_payload_is_well_formed (payload))
    fail ("the service sent a malformed payload");
  packet->sequence = header.sequence_id;
  packet->type = kux_udr_read_u32 (payload, KUX_UDR_TYPE_OFFSET);
  packet->id = kux_udr_read_i32 (payload, KUX_UDR_DEVICE_ID_OFFSET);
  packet->data.clear ();
  if (packet->type == UDR_DATA_PACKET)
    {
      auto data = kux_udr_payload_get_data (payload);
      if (data.size () < 8)
        fail ("a data packet of %zu bytes, shorter than the driver's two words", data.size ());
      const auto *start = reinterpret_cast<const uint8_t *> (data.data ());
      packet->data.assign (start + 8, start + data.size ());
    }
  *pos += KUX_UDR_HEADER_SIZE + header.length;
  return true;
}

}  // namespace kux::fuzz
