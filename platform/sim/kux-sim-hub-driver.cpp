/* The simulated host controller and USB hub drivers' answers. */
#include "platform/sim/kux-sim-state.h"

namespace kux::sim {

/* Host controller driver: root hub name and controller driver key. */
Outcome
MachineState::name_reply (std::span<uint8_t> out, size_t header, const std::string &name, uint32_t index)
{
  // The length covers the header, the UTF-16 units and a terminating zero. With a header of 4,
  // "HUB" gives 4 + 2 * (3 + 1) = 12.
  auto units = bytes::utf16_units (name);
  uint32_t actual = static_cast<uint32_t> (header + 2 * (units.size () + 1));
  // Only a buffer without room for the header and one unit is refused. A larger one that is still
  // too short gets a cut name and success, and the stored length tells the caller how much to
  // offer next time.
  if (out.size () < header + 2)
    return { ERROR_INSUFFICIENT_BUFFER, 0, false };
  // There are two layouts: per-port names begin with the port index and have the length at offset
  // 4, while controller names begin with the length.
  if (header == kNameText)
    {
      le::write_u32 (out, 0, index);
      le::write_u32 (out, 4, actual);
    }
  else
    le::write_u32 (out, 0, actual);
  size_t room = std::min<size_t> (out.size (), actual);
  // A unit is written only if both its bytes fit, and the unit after the last is the terminator.
  // For "HUB" with a header of 4 and a 9-byte buffer, room is 9, so units go to offsets 4 and 6,
  // the third does not fit, and the cut name has no terminator.
  for (size_t i = 0; header + 2 * i + 1 < room; i++)
    le::write_u16 (out, header + 2 * i, i < units.size () ? units[i] : 0);
  return { ERROR_SUCCESS, static_cast<DWORD> (room), false };
}

// The controller is looked up by path on every request, so a handle whose controller has since
// gone reports a missing device.
Outcome
MachineState::controller_request (const HandleInfo &hi, DWORD code, std::span<uint8_t> out)
{
  HostController *hc = controller_for_path (hi.path);
  if (hc == nullptr)
    return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
  switch (code)
    {
    case kIoctlUsbGetRootHubName:
      return name_reply (out, kHcdNameText, hc->root_hub.name, 0);
    case kIoctlGetHcdDriverKeyName:
      // An empty key means that the controller has none; this fails instead of returning an empty
      // name.
      if (hc->driver_key.empty ())
        return { ERROR_GEN_FAILURE, 0, false };
      return name_reply (out, kHcdNameText, hc->driver_key, 0);
    default:
      return { ERROR_INVALID_FUNCTION, 0, false };
    }
}

// Builds a length byte, a type byte and the text in UTF-16 without a terminator: "Pad" takes 2 + 2
// * 3 = 8 bytes, and the first byte is 8.
std::vector<uint8_t>
MachineState::string_descriptor (const std::string &text)
{
  auto units = bytes::utf16_units (text);
  // The length has to fit in one byte: 126 units make 254 bytes, while 127 would make 256. Longer
  // text is cut.
  if (units.size () > 126)
    units.resize (126);
  std::vector<uint8_t> d (2 + 2 * units.size ());
  d[0] = static_cast<uint8_t> (d.size ());
  d[1] = kUsbStringDescriptorType;
  for (size_t i = 0; i < units.size (); i++)
    le::write_u16 (d, 2 + 2 * i, units[i]);
  return d;
}

// An explicit list of configurations comes first, then the raw one, then a built default. The
// latter two exist only at index 0. An empty result means that the device has no such
// configuration, which hub_request reports as a failed request.
std::optional<std::vector<uint8_t>>
MachineState::configuration_descriptor (const Device &d, uint8_t index)
{
  if (!d.configurations.empty ())
    {
      if (index >= d.configurations.size ())
        return std::nullopt;
      return d.configurations[index];
    }
  if (index != 0)
    return std::nullopt;
  if (d.raw_configuration)
    return *d.raw_configuration;
  // A device that sets no interface class passes its device class on to the single interface.
  auto triple = d.interface_class != std::array<uint8_t, 3>{} ? d.interface_class : d.device_class;
  // The third byte, 25, is the total length, 9 + 9 + 7. It must change if a descriptor is added or
  // removed here, and so must the interface's endpoint count of 1.
  std::vector<uint8_t> c = {
    9, 2, 25,   0, 1, 1,         0,         0x80,      50, /* configuration */
    9, 4, 0,    0, 1, triple[0], triple[1], triple[2], 0,  /* interface 0 */
    7, 5, 0x81, 3, 8, 0,         10,                       /* interrupt IN endpoint */
  };
  return c;
}

// Fills 18 bytes from off, so the caller provides that much room after it.
void
MachineState::put_device_descriptor (std::span<uint8_t> out, size_t off, const Device &d)
{
  // Index 0 says that there is no such string. The others must agree with hub_request, which
  // answers 1, 2 and 3 with manufacturer, product and serial.
  uint8_t i_manufacturer = d.manufacturer ? 1 : 0;
  uint8_t i_product = d.product ? 2 : 0;
  uint8_t i_serial = d.serial ? 3 : 0;
  le::write_u8 (out, off + 0, 18);
  le::write_u8 (out, off + 1, 1);
  le::write_u16 (out, off + 2, 0x0200);
  le::write_u8 (out, off + 4, d.device_class[0]);
  le::write_u8 (out, off + 5, d.device_class[1]);
  le::write_u8 (out, off + 6, d.device_class[2]);
  le::write_u8 (out, off + 7, 64);
  le::write_u16 (out, off + 8, d.vendor_id);
  le::write_u16 (out, off + 10, d.product_id);
  le::write_u16 (out, off + 12, d.bcd_device);
  le::write_u8 (out, off + 14, i_manufacturer);
  le::write_u8 (out, off + 15, i_product);
  le::write_u8 (out, off + 16, i_serial);
  // An empty list counts as one because configuration_descriptor still serves index 0. The field
  // is a single byte, so 300 configurations would be reported as 255.
  le::write_u8 (
      out, off + 17,
      static_cast<uint8_t> (d.configurations.empty () ? 1 : std::min<size_t> (d.configurations.size (), 255)));
}

/* USB hub driver: node information and the per-port requests. */
Outcome
MachineState::hub_request (const HandleInfo &hi, DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out)
{
  // Looked up by lowered name on every request, since the handle keeps the caller's spelling and
  // the hub may have gone since it was opened.
  auto it = hubs_by_name_.find (lower (hi.hub_name));
  if (it == hubs_by_name_.end ())
    return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
  Hub &hub = *it->second;
  unsigned count = hub_port_count (hub);

  if (code == kIoctlUsbGetNodeInformation)
    {
      // Only some fields are written below, yet the full size is reported. The rest is zero
      // because device_io_control hands in a zero-filled buffer.
      if (out.size () < kNodeInformationSize)
        return { ERROR_INSUFFICIENT_BUFFER, 0, false };
      le::write_u32 (out, 0, 0); /* UsbHub */
      le::write_u8 (out, 4, 9);  /* bDescriptorLength */
      le::write_u8 (out, 5, kUsbHubDescriptorType);
      le::write_u8 (out, 6, static_cast<uint8_t> (count));
      le::write_u16 (out, 7, 0x0009); /* individual power and overcurrent */
      le::write_u8 (out, 9, 50);
      le::write_u8 (out, 10, 100);
      le::write_u8 (out, 75, 0);
      return { ERROR_SUCCESS, static_cast<DWORD> (kNodeInformationSize), false };
    }

  // Other codes are refused before the input is examined, so an unknown code with a bad port
  // reports the code. A new per-port request has to be added both here and to the switch.
  bool per_port = code == kIoctlUsbGetNodeConnectionInformation || code == kIoctlUsbGetNodeConnectionInformationEx
                  || code == kIoctlUsbGetDescriptorFromNodeConnection || code == kIoctlUsbGetNodeConnectionName
                  || code == kIoctlUsbGetNodeConnectionDriverKeyName;
  if (!per_port)
    return { ERROR_INVALID_FUNCTION, 0, false };
  if (in.size () < 4)
    return { ERROR_INSUFFICIENT_BUFFER, 0, false };
  uint32_t port = le::read_u32 (in, 0).value_or (0);
  // Ports are numbered from 1; on a hub with 4 ports, 0 and 5 are both refused.
  if (port == 0 || port > count)
    return { ERROR_INVALID_PARAMETER, 0, false };
  auto pt = hub.ports.find (port);
  // Null stands for a valid port with nothing plugged in. Each request treats that differently:
  // connection information succeeds, the connection name comes back empty, and descriptors and
  // driver keys fail.
  const Device *dev = pt != hub.ports.end () && pt->second ? &*pt->second : nullptr;

  switch (code)
    {
    case kIoctlUsbGetNodeConnectionInformation:
    case kIoctlUsbGetNodeConnectionInformationEx:
      {
        if (out.size () < kConnectionInfoFixedSize)
          return { ERROR_INSUFFICIENT_BUFFER, 0, false };
        bool ex = code == kIoctlUsbGetNodeConnectionInformationEx;
        // Such a device answers only the older request, so callers have to fall back to it. An
        // empty port answers both.
        if (ex && dev != nullptr && !dev->answers_information_ex)
          return { ERROR_INVALID_FUNCTION, 0, false };
        le::write_u32 (out, 0, port);
        // Only the port number is set; the zero left in the status field tells the caller that
        // nothing is connected.
        if (dev == nullptr)
          return { ERROR_SUCCESS, static_cast<DWORD> (kConnectionInfoFixedSize), false };
        put_device_descriptor (out, 4, *dev);
        le::write_u8 (out, 22, 1);
        // The newer request reports the speed itself, the older one only a flag for speed 0. Speed
        // 2 gives 2 in the former and 0 in the latter; speed 0 gives 0 and 1.
        le::write_u8 (out, 23, ex ? dev->speed : (dev->speed == 0 ? 1 : 0));
        le::write_u8 (out, 24, dev->hub ? 1 : 0);
        // A device without an address of its own gets the port number.
        le::write_u16 (out, 25, dev->address != 0 ? dev->address : static_cast<uint16_t> (port));
        // The one pipe entry is given only if it fits whole. A buffer of just the fixed size still
        // succeeds, with a pipe count of 0 and a matching byte count.
        size_t pipes = out.size () >= kConnectionInfoFixedSize + kPipeInfoSize ? 1 : 0;
        le::write_u32 (out, 27, static_cast<uint32_t> (pipes));
        le::write_u32 (out, 31, 1); /* DeviceConnected */
        if (pipes == 1)
          {
            // The same bytes as the endpoint in the default configuration that
            // configuration_descriptor builds; the two should change together.
            const uint8_t endpoint[7] = { 7, 5, 0x81, 3, 8, 0, 10 };
            for (size_t i = 0; i < 7; i++)
              le::write_u8 (out, kConnectionInfoFixedSize + i, endpoint[i]);
          }
        return { ERROR_SUCCESS, static_cast<DWORD> (kConnectionInfoFixedSize + pipes * kPipeInfoSize), false };
      }
    case kIoctlUsbGetDescriptorFromNodeConnection:
      {
        if (in.size () < kRequestData || out.size () < kRequestData)
          return { ERROR_INSUFFICIENT_BUFFER, 0, false };
        if (dev == nullptr)
          return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
        // The high byte of value is the descriptor type and the low byte its index: 0x0302 asks
        // for string 2, the product name.
        uint16_t value = le::read_u16 (in, 6).value_or (0);
        uint16_t language = le::read_u16 (in, 8).value_or (0);
        uint16_t length = le::read_u16 (in, 10).value_or (0);
        uint8_t type = static_cast<uint8_t> (value >> 8);
        uint8_t index = static_cast<uint8_t> (value & 0xff);
        std::vector<uint8_t> data;
        if (type == kUsbDeviceDescriptorType)
          {
            data.assign (18, 0);
            put_device_descriptor (data, 0, *dev);
          }
        else if (type == kUsbConfigurationDescriptorType)
          {
            auto configuration = configuration_descriptor (*dev, index);
            if (!configuration)
              return { ERROR_GEN_FAILURE, 0, false }; /* the device stalls */
            data = std::move (*configuration);
          }
        else if (type == kUsbStringDescriptorType && index == 0)
          data = { 4, kUsbStringDescriptorType, 0x09, 0x04 }; /* languages: English (US) */
        else if (type == kUsbStringDescriptorType)
          {
            // A raw string wins over the built ones and is returned whatever language was asked
            // for; the built ones exist in US English only.
            auto raw = dev->raw_strings.find (index);
            if (raw != dev->raw_strings.end ())
              data = raw->second;
            else if (language != kUsbLanguageEnglishUs)
              return { ERROR_GEN_FAILURE, 0, false };
            else if (index == 1 && dev->manufacturer)
              data = string_descriptor (*dev->manufacturer);
            else if (index == 2 && dev->product)
              data = string_descriptor (*dev->product);
            else if (index == 3 && dev->serial)
              data = string_descriptor (*dev->serial);
            else
              return { ERROR_GEN_FAILURE, 0, false }; /* the device stalls */
          }
        else
          return { ERROR_GEN_FAILURE, 0, false };
        // The smallest of the three limits applies. For a 25-byte configuration a requested length
        // of 9 returns 9 bytes, and 255 returns 25 if the buffer has room. The subtraction cannot
        // wrap because the buffer was checked above to hold the header.
        size_t n = std::min<size_t> ({ data.size (), length, out.size () - kRequestData });
        // The request header is repeated in front of the data, so the byte count covers both.
        for (size_t i = 0; i < kRequestData; i++)
          le::write_u8 (out, i, le::read_u8 (in, i).value_or (0));
        std::copy_n (data.begin (), n, out.begin () + kRequestData);
        return { ERROR_SUCCESS, static_cast<DWORD> (kRequestData + n), false };
      }
    case kIoctlUsbGetNodeConnectionName:
      if (out.size () < kNameText + 2)
        return { ERROR_INSUFFICIENT_BUFFER, 0, false };
      // A port that is empty or holds no hub succeeds with an empty name, whose length is the
      // header plus the terminator.
      return name_reply (out, kNameText, dev != nullptr && dev->hub ? dev->hub->name : "", port);
    case kIoctlUsbGetNodeConnectionDriverKeyName:
      // Tested before the device, so a short buffer is reported even for an empty port.
      if (out.size () < kNameText + 2)
        return { ERROR_INSUFFICIENT_BUFFER, 0, false };
      if (dev == nullptr)
        return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
      return name_reply (out, kNameText, dev->driver_key, port);
    default:
      return { ERROR_INVALID_FUNCTION, 0, false };
    }
}

}  // namespace kux::sim
