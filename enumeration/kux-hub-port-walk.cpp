/* The hub port walk: opens a hub, asks its driver about every port in turn
 * and builds one record per port (a device, a free port, or a hub whose own
 * ports are walked the same way).  On the way it names each device and fills
 * the description cache.
 *
 * Runs on the enumeration worker thread only and blocks on hub requests.
 * Everything a device returns is outside input: replies are read through
 * bounds-checked helpers, never past the bytes the driver returned.
 */
#include "enumeration/kux-hub-port-walk.h"

#include "enumeration/kux-description-cache.h"
#include "enumeration/kux-device-enumerator.h"
#include "platform/kux-hub-driver.h"
#include "platform/kux-le-bytes.h"
#include "enumeration/kux-vendor-ids.h"
#include "platform/kux-win32.h"
#include "service/zeq-gcommon.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <vector>

using Bytes = std::span<const std::byte>;
using MutableBytes = std::span<std::byte>;
using namespace kux::hub_driver;

namespace {

/* USB_NODE_CONNECTION_INFORMATION[_EX]: fixed part and 30 pipe entries */
constexpr size_t kConnectionInfoSize = kConnectionInfoFixedSize + 30 * kPipeInfoSize;

/* USB_DESCRIPTOR_REQUEST */
constexpr size_t kStringRequestSize = 267;
constexpr guint16 kStringDataLength = 255;
constexpr guint16 kConfigDataLength = 1012;

/* The configuration descriptor's fields, and the interface descriptor's
 * size and class triple. */
constexpr size_t kConfigTotalLength = 2;
constexpr size_t kConfigNumInterfaces = 4;
constexpr size_t kInterfaceDescriptorSize = 9;
constexpr size_t kInterfaceClass = 5;
constexpr size_t kInterfaceSubClass = 6;
constexpr size_t kInterfaceProtocol = 7;

/* USB_NODE_CONNECTION_NAME / _DRIVERKEY_NAME */
constexpr DWORD kNameFirstSize = 10;
/* Names are counted strings of 16-bit length; a larger claim is not one. */
constexpr DWORD kNameMaxSize = 65536;

using ConnectionInfo = std::array<std::byte, kConnectionInfoSize>;

/* One request with the same buffer in and out.  The byte count is never
 * trusted beyond the buffer. */
bool
send_request (HANDLE handle, DWORD code, MutableBytes buffer, DWORD *returned)
{
  DWORD size = static_cast<DWORD> (buffer.size ());
  DWORD count = 0;

  if (!DeviceIoControl (handle, code, buffer.data (), size, buffer.data (), size, &count, nullptr))
    return false;
  if (returned != nullptr)
    *returned = std::min (count, size);
  return true;
}

guint8
info_u8 (const ConnectionInfo &info, size_t offset)
{
  return kux::le::read_u8 (info, offset).value_or (0);
}

guint16
info_u16 (const ConnectionInfo &info, size_t offset)
{
  return kux::le::read_u16 (info, offset).value_or (0);
}

}  // namespace

/* The two-call name request shared by get_node_connection_name and
 * get_node_connection_driver_key_name. */
static gchar *
get_node_connection_text (HANDLE hub, guint port, DWORD code)
{
  std::array<std::byte, kNameFirstSize> first{};
  kux::le::write_u32 (first, kNameConnectionIndex, port);
  if (!send_request (hub, code, first, nullptr))
    return nullptr;

  guint32 actual_length = kux::le::read_u32 (first, kNameActualLength).value_or (0);
  if (actual_length <= kNameFirstSize || actual_length > kNameMaxSize)
    return nullptr;

  std::vector<std::byte> reply (actual_length);
  kux::le::write_u32 (reply, kNameConnectionIndex, port);
  DWORD returned = 0;
  if (!send_request (hub, code, reply, &returned) || returned <= kNameText)
    return nullptr;

  return kux::le::utf16le_to_utf8 (Bytes (reply).subspan (kNameText, returned - kNameText));
}

static gchar *
get_node_connection_name (HANDLE hub, guint port)
{
  return get_node_connection_text (hub, port, kIoctlUsbGetNodeConnectionName);
}

static gchar *
get_node_connection_driver_key_name (HANDLE hub, guint port)
{
  gchar *key = get_node_connection_text (hub, port, kIoctlUsbGetNodeConnectionDriverKeyName);

  /* An empty key names nothing; treat it as missing. */
  if (key != nullptr && *key == '\0')
    g_clear_pointer (&key, g_free);
  return key;
}

static gchar *
get_string_descriptor (HANDLE hub, guint port, guint8 index)
{
  std::array<std::byte, kStringRequestSize> request{};
  kux::le::write_u32 (request, kRequestConnectionIndex, port);
  kux::le::write_u16 (request, kRequestWValue, static_cast<guint16> (kUsbStringDescriptorType << 8 | index));
  kux::le::write_u16 (request, kRequestWIndex, kUsbLanguageEnglishUs);
  kux::le::write_u16 (request, kRequestWLength, kStringDataLength);

  DWORD returned = 0;
  if (!send_request (hub, kIoctlUsbGetDescriptorFromNodeConnection, request, &returned) || returned < kRequestData + 2)
    return nullptr;

  Bytes data = Bytes (request).subspan (kRequestData, returned - kRequestData);
  guint8 length = *kux::le::read_u8 (data, 0);
  guint8 type = *kux::le::read_u8 (data, 1);
  if (type != kUsbStringDescriptorType || length != data.size () || length == 0 || length % 2 != 0)
    return nullptr;

  return kux::le::utf16le_to_utf8 (data.subspan (2, length - 2));
}

/* Whether every device's interfaces are read, not only those of devices
 * that leave their class to them. */
static gint read_all_interfaces;

/* The vendor ids "Add the vendor ID to the list" has named, as keys. */
static GMutex warned_lock;
static GHashTable *warned_vendor_ids;

/* Whether @vendor_id is named for the first time since the last forget. */
static gboolean
first_warning_for (guint16 vendor_id)
{
  g_mutex_lock (&warned_lock);
  if (warned_vendor_ids == nullptr)
    warned_vendor_ids = g_hash_table_new (g_direct_hash, g_direct_equal);
  const gboolean first = g_hash_table_add (warned_vendor_ids, GUINT_TO_POINTER (vendor_id + 1u));
  g_mutex_unlock (&warned_lock);
  return first;
}

void
kux_hub_port_walk_forget_warnings (void)
{
  g_mutex_lock (&warned_lock);
  if (warned_vendor_ids != nullptr)
    g_hash_table_remove_all (warned_vendor_ids);
  g_mutex_unlock (&warned_lock);
}

void
kux_hub_port_walk_set_read_interfaces (gboolean read_all)
{
  g_atomic_int_set (&read_all_interfaces, read_all ? 1 : 0);
}

using InterfaceClasses = std::vector<std::array<guint8, 3>>;
static_assert (sizeof (std::array<guint8, 3>) == 3);

/* The data of configuration descriptor @index of the device on @port, as
 * many bytes as it returned of the @length asked for. */
static bool
request_configuration (HANDLE hub, guint port, guint8 index, guint16 length, std::vector<std::byte> &data)
{
  std::vector<std::byte> request (kRequestData + length);
  kux::le::write_u32 (request, kRequestConnectionIndex, port);
  kux::le::write_u16 (request, kRequestWValue, static_cast<guint16> (kUsbConfigurationDescriptorType << 8 | index));
  kux::le::write_u16 (request, kRequestWIndex, 0);
  kux::le::write_u16 (request, kRequestWLength, length);

  DWORD returned = 0;
  if (!send_request (hub, kIoctlUsbGetDescriptorFromNodeConnection, request, &returned) || returned < kRequestData)
    return false;
  data.assign (request.begin () + kRequestData, request.begin () + returned);
  return true;
}

/* Appends the class triples of the interface descriptors in one
 * configuration descriptor (@data, as returned) to @classes, in order.
 * TRUE when @data is one whole descriptor: exactly its wTotalLength, with
 * interfaces, and tiled by well-formed descriptors to its end.  Otherwise
 * @classes gets what was found before the fault: a length running past the
 * end, a zero length or a short interface descriptor ends the walk. */
static bool
walk_configuration (Bytes data, InterfaceClasses &classes)
{
  auto total_length = kux::le::read_u16 (data, kConfigTotalLength);
  auto num_interfaces = kux::le::read_u8 (data, kConfigNumInterfaces);
  if (!total_length || !num_interfaces || *total_length != data.size () || *num_interfaces == 0)
    return false;

  /* From the configuration descriptor itself on. */
  const size_t end = *total_length;
  size_t pos = 0;
  while (pos + 2 < end)
    {
      guint8 length = *kux::le::read_u8 (data, pos);
      guint8 type = *kux::le::read_u8 (data, pos + 1);
      if (pos + length > end)
        return false;
      if (type == kUsbInterfaceDescriptorType)
        {
          if (length < kInterfaceDescriptorSize)
            return false;
          classes.push_back ({ *kux::le::read_u8 (data, pos + kInterfaceClass),
                               *kux::le::read_u8 (data, pos + kInterfaceSubClass),
                               *kux::le::read_u8 (data, pos + kInterfaceProtocol) });
        }
      if (length == 0)
        return false;
      pos += length;
    }
  return pos == end;
}

/* Configuration @index read whole: a first request of kConfigDataLength
 * bytes (@first, when the caller made it already) and, when the descriptor
 * is longer than what came back, a second one of its wTotalLength. */
static bool
read_whole_configuration (HANDLE hub, guint port, guint8 index, const std::vector<std::byte> *first,
                          InterfaceClasses &classes)
{
  std::vector<std::byte> data;
  if (first != nullptr)
    data = *first;
  else if (!request_configuration (hub, port, index, kConfigDataLength, data))
    return false;
  auto total_length = kux::le::read_u16 (data, kConfigTotalLength);
  if (total_length && *total_length > data.size () && !request_configuration (hub, port, index, *total_length, data))
    return false;
  return walk_configuration (data, classes);
}

struct Interfaces {
  InterfaceClasses classes;
  bool incomplete = false;
};

/* A device that leaves its class to its interfaces (0/0/0) is classed by
 * the first interface descriptor of configuration 0, as the first request
 * of kConfigDataLength bytes returns it; those interfaces are kept.  With
 * @every_configuration (a policy names classes, or a shared device is
 * checked), every configuration the device descriptor counts is read whole
 * for its interfaces, whatever the device's class; the class the tree shows
 * stays the one the first request gave. */
static Interfaces
read_interfaces (HANDLE hub, ConnectionInfo &info, bool every_configuration)
{
  Interfaces out;
  const bool unclassed = info_u8 (info, kInfoDeviceClass) == 0 && info_u8 (info, kInfoDeviceSubClass) == 0
                         && info_u8 (info, kInfoDeviceProtocol) == 0;
  if (!unclassed && !every_configuration)
    return out;

  const guint port = kux::le::read_u32 (info, kInfoConnectionIndex).value_or (0);
  std::vector<std::byte> first;
  const bool got_first = request_configuration (hub, port, 0, kConfigDataLength, first);
  InterfaceClasses first_classes;
  if (got_first)
    walk_configuration (first, first_classes);
  if (unclassed && !first_classes.empty ())
    {
      kux::le::write_u8 (info, kInfoDeviceClass, first_classes[0][0]);
      kux::le::write_u8 (info, kInfoDeviceSubClass, first_classes[0][1]);
      kux::le::write_u8 (info, kInfoDeviceProtocol, first_classes[0][2]);
    }
  if (!every_configuration)
    {
      out.classes = std::move (first_classes);
      return out;
    }

  /* A device that counts no configuration is asked for configuration 0
   * all the same. */
  const guint count = MAX (1u, info_u8 (info, kInfoNumConfigurations));
  for (guint index = 0; index < count; index++)
    {
      const bool whole = index == 0
                             ? got_first && read_whole_configuration (hub, port, 0, &first, out.classes)
                             : read_whole_configuration (hub, port, static_cast<guint8> (index), nullptr, out.classes);
      out.incomplete = out.incomplete || !whole;
    }
  return out;
}

static void
set_interfaces (KuxDeviceInfo *device, const Interfaces &interfaces)
{
  if (!interfaces.classes.empty ())
    {
      device->n_interfaces = static_cast<guint> (interfaces.classes.size ());
      device->interface_classes = static_cast<guint8 *> (
          g_memdup2 (interfaces.classes.data (), 3 * interfaces.classes.size ()));
    }
  device->interfaces_incomplete = interfaces.incomplete;
}

static gchar *
build_unique_id (HANDLE hub, const ConnectionInfo &info)
{
  if (kux::le::read_u32 (info, kInfoConnectionStatus).value_or (kConnectionStatusNoDevice) == kConnectionStatusNoDevice)
    return nullptr;

  guint port = kux::le::read_u32 (info, kInfoConnectionIndex).value_or (0);
  GString *id = g_string_new (nullptr);
  g_string_printf (id, "USB\\VID_%04x&PID_%04x&REV_%04x", info_u16 (info, kInfoIdVendor),
                   info_u16 (info, kInfoIdProduct), info_u16 (info, kInfoBcdDevice));

  guint8 serial_index = info_u8 (info, kInfoISerialNumber);
  if (serial_index != 0)
    {
      g_autofree gchar *serial = get_string_descriptor (hub, port, serial_index);
      if (serial != nullptr)
        g_string_append_printf (id, "\\%s", serial);
    }
  return g_string_free (id, FALSE);
}

/* Port information, from the newer request or else the older one (an old hub
 * driver), of which only the fields the walk reads are taken. */
static bool
get_connection_info (HANDLE hub, guint port, ConnectionInfo &info)
{
  info.fill (std::byte{ 0 });
  kux::le::write_u32 (info, kInfoConnectionIndex, port);
  if (send_request (hub, kIoctlUsbGetNodeConnectionInformationEx, info, nullptr))
    return true;

  ConnectionInfo older{};
  kux::le::write_u32 (older, kInfoConnectionIndex, port);
  if (!send_request (hub, kIoctlUsbGetNodeConnectionInformation, older, nullptr))
    return false;

  info.fill (std::byte{ 0 });
  auto copy = [&] (size_t offset, size_t size) { std::copy_n (older.begin () + offset, size, info.begin () + offset); };
  copy (kInfoConnectionIndex, 4);
  copy (kInfoDeviceDescriptor, kDeviceDescriptorSize);
  copy (kInfoDeviceIsHub, 1);
  copy (kInfoDeviceAddress, 2);
  copy (kInfoConnectionStatus, 4);
  return true;
}

/* The walk of one hub's ports.  The naming of each device happens here, not
 * in a helper, so that its two log lines carry this function's name. */
static void
enumerate_hub_ports (KuxDeviceInfo *hub_record, HANDLE hub, guint port_count)
{
  hub_record->port_count = static_cast<guint8> (port_count);
  /* A guint counter: port_count may be 255, and the walk must end there. */
  for (guint port = 1; port <= port_count; port++)
    {
      ConnectionInfo info{};
      if (!get_connection_info (hub, port, info))
        continue;

      const bool connected = kux::le::read_u32 (info, kInfoConnectionStatus).value_or (kConnectionStatusNoDevice)
                             != kConnectionStatusNoDevice;
      const guint16 vendor_id = info_u16 (info, kInfoIdVendor);
      const guint16 product_id = info_u16 (info, kInfoIdProduct);
      g_autofree gchar *driver_key = nullptr;
      g_autofree gchar *description = nullptr;

      if (!connected)
        {
          description = g_strdup_printf ("Port%u: Free", port);
        }
      else
        {
          driver_key = get_node_connection_driver_key_name (hub, port);
          const guint32 id = static_cast<guint32> (vendor_id) << 16 | product_id;

          /* Description order: the cache, the product string (which alone
           * goes into the cache), the vendor's name, the device node's text. */
          description = kux_description_cache_lookup (id);

          const guint8 product_index = info_u8 (info, kInfoIProduct);
          if (description == nullptr && product_index != 0)
            {
              description = get_string_descriptor (hub, port, product_index);
              if (description != nullptr)
                {
                  kux_description_cache_add (id, description);
                  KUX_LOG_DEBUG ("Cached description '%s' with id %d", description, static_cast<gint32> (id));
                }
            }

          if (description == nullptr && vendor_id != 0)
            {
              const gchar *vendor = kux_vendor_ids_get_vendor (kux_vendor_ids_get_default (), vendor_id);
              if (vendor != nullptr)
                description = g_strdup (vendor);
              else if (first_warning_for (vendor_id))
                KUX_LOG_WARNING ("Add the vendor ID to the list: %d", vendor_id);
            }

          if (description == nullptr)
            {
              if (driver_key == nullptr)
                {
                  description = g_strdup ("Unknown device");
                }
              else
                {
                  description = get_devnode_description (driver_key);
                  /* Our own filter driver's nodes say nothing about the device. */
                  if (description != nullptr && strstr (description, "Telvor") != nullptr)
                    g_clear_pointer (&description, g_free);
                  /* A shared device names itself by it too (its node is
                   * then the filter driver's). */
                  if (description != nullptr)
                    kux_description_cache_set_node_text (id, description);
                }
            }
        }

      KuxDeviceInfo *child = nullptr;
      if (info_u8 (info, kInfoDeviceIsHub) != 0)
        {
          g_autofree gchar *name = get_node_connection_name (hub, port);
          if (name != nullptr)
            child = kux_device_info_new_hub (driver_key, name, description);
          if (child != nullptr)
            child->hub_port = static_cast<guint8> (port);
        }
      else
        {
          g_autofree gchar *unique_id = nullptr;
          Interfaces interfaces;
          if (connected)
            {
              interfaces = read_interfaces (hub, info, g_atomic_int_get (&read_all_interfaces) != 0);
              unique_id = build_unique_id (hub, info);
            }
          child = kux_device_info_new_device (driver_key, hub_record->driver_key_name, info_u8 (info, kInfoDeviceClass),
                                              info_u8 (info, kInfoDeviceSubClass), info_u8 (info, kInfoDeviceProtocol),
                                              vendor_id, product_id, static_cast<guint8> (port), description,
                                              connected);
          child->unique_id = g_steal_pointer (&unique_id);
          set_interfaces (child, interfaces);
        }

      if (child != nullptr)
        hub_record->children = g_list_prepend (hub_record->children, child);
    }
  hub_record->children = g_list_reverse (hub_record->children);
}

gboolean
kux_hub_port_walk_fill (KuxDeviceInfo *hub_record)
{
  g_autofree gchar *path = g_strdup_printf ("\\\\.\\%s", hub_record->param);
  HANDLE hub = CreateFileA (path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hub == INVALID_HANDLE_VALUE)
    return FALSE;

  std::array<std::byte, kNodeInformationSize> node{};
  DWORD returned = 0;
  if (!send_request (hub, kIoctlUsbGetNodeInformation, node, &returned))
    {
      CloseHandle (hub);
      return FALSE;
    }

  enumerate_hub_ports (hub_record, hub, kux::le::read_u8 (node, kNodeNumberOfPorts).value_or (0));
  CloseHandle (hub);
  return TRUE;
}

KuxDeviceInfo *
kux_hub_port_walk_read_device (const gchar *hub_driver_key, guint8 port)
{
  g_return_val_if_fail (hub_driver_key != NULL, nullptr);

  g_autofree gchar *path = find_hub_path_by_driver_key (hub_driver_key);
  if (path == nullptr || port == 0)
    return nullptr;
  HANDLE hub = CreateFileA (path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hub == INVALID_HANDLE_VALUE)
    return nullptr;

  KuxDeviceInfo *device = nullptr;
  ConnectionInfo info{};
  if (get_connection_info (hub, port, info)
      && kux::le::read_u32 (info, kInfoConnectionStatus).value_or (kConnectionStatusNoDevice)
             != kConnectionStatusNoDevice
      && info_u8 (info, kInfoDeviceIsHub) == 0)
    {
      const guint16 vendor_id = info_u16 (info, kInfoIdVendor);
      const guint16 product_id = info_u16 (info, kInfoIdProduct);
      Interfaces interfaces = read_interfaces (hub, info, true);
      /* Named as the walk names it, short of asking the device. */
      g_autofree gchar *description = kux_description_cache_lookup (static_cast<guint32> (vendor_id) << 16
                                                                    | product_id);
      if (description == nullptr && vendor_id != 0)
        description = g_strdup (kux_vendor_ids_get_vendor (kux_vendor_ids_get_default (), vendor_id));
      g_autofree gchar *driver_key = get_node_connection_driver_key_name (hub, port);
      device = kux_device_info_new_device (driver_key, hub_driver_key, info_u8 (info, kInfoDeviceClass),
                                           info_u8 (info, kInfoDeviceSubClass), info_u8 (info, kInfoDeviceProtocol),
                                           vendor_id, product_id, port, description, TRUE);
      set_interfaces (device, interfaces);
    }
  CloseHandle (hub);
  return device;
}
