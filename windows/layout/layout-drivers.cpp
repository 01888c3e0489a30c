/* The driver interfaces: the hub driver's request codes, buffer layouts and
 * interface classes (platform/kux-hub-driver.h) against MinGW-w64's
 * usbioctl.h, usbiodef.h and usbspec.h, and the filter driver's request
 * codes (platform/kux-filter-driver.h) against the code layout of
 * winioctl.h's CTL_CODE (device type FILE_DEVICE_UNKNOWN, METHOD_BUFFERED,
 * FILE_ANY_ACCESS). */
#include <initguid.h>

#include "platform/kux-filter-driver.h"
#include "platform/kux-hub-driver.h"

#include <usbioctl.h>
#include <usbiodef.h>
#include <usbspec.h>

#include <cstddef>
#include <cstring>

#include "windows/layout/layout.h"

namespace kux::layout {

namespace {

// Gives a number and not a bool, so that a GUID, which does not fit into an integer, can still
// take part in the table: the result is paired with the constant 1. A GUID is 16 bytes without
// padding, so comparing the raw memory is exact.
unsigned long long
same_guid (const GUID &a, const GUID &b)
{
  return memcmp (&a, &b, sizeof a) == 0 ? 1 : 0;
}

// CTL_CODE puts the device type in the bits from 16 up, the access from 14, the function from 2
// and the method in the lowest two. With type 0x22 and zero for access and method, function 2
// gives 0x220008 and function 16 gives 0x220040.
constexpr DWORD
filter_code (DWORD function)
{
  return CTL_CODE (FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

}  // namespace

// Builds the table without judging it: each entry holds the text of the project's expression, its
// value and the system's value, and a mismatch shows as two different numbers. The GUIDs are the
// exception, being compared here already, so a wrong one appears as 0 beside 1.
std::vector<Pair>
driver_pairs ()
{
  namespace hub = kux::hub_driver;
  namespace filter = kux::filter_driver;
// #project turns the argument into text as it is written, so an entry is named after its
// expression, such as "hub::kNameText". The comma inside a same_guid call does not split the
// argument, because it stands in parentheses. The casts bring codes, sizes and offsets to one
// type, as braces do not allow narrowing.
#define KUX_PAIR(project, system)                                                                                      \
  {                                                                                                                    \
#project, static_cast < unsigned long long>(project), static_cast < unsigned long long>(system)                    \
  }
  // Base for the fields of the embedded device descriptor, whose own offsets start at 0. The
  // descriptor follows the 4-byte ConnectionIndex, so idVendor, at 8 inside it, is expected at 4 +
  // 8 = 12 in the whole buffer.
  constexpr size_t descriptor = offsetof (USB_NODE_CONNECTION_INFORMATION_EX, DeviceDescriptor);
  // Several project constants occur twice because one value serves two structures, such as
  // kNameText for the connection name and the driver key name; both entries have to match before
  // the shared constant may be used for either. The fixed size is the offset of PipeList and not a
  // sizeof, since the pipe entries after it vary in number. The port count adds two offsets, 4 for
  // the union and 2 inside the hub descriptor, giving 6. The filter's function numbers have gaps,
  // so each is written out.
  return {
    KUX_PAIR (hub::kIoctlUsbGetRootHubName, IOCTL_USB_GET_ROOT_HUB_NAME),
    KUX_PAIR (hub::kIoctlGetHcdDriverKeyName, IOCTL_GET_HCD_DRIVERKEY_NAME),
    KUX_PAIR (hub::kIoctlUsbGetNodeInformation, IOCTL_USB_GET_NODE_INFORMATION),
    KUX_PAIR (hub::kIoctlUsbGetNodeConnectionInformation, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION),
    KUX_PAIR (hub::kIoctlUsbGetDescriptorFromNodeConnection, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION),
    KUX_PAIR (hub::kIoctlUsbGetNodeConnectionName, IOCTL_USB_GET_NODE_CONNECTION_NAME),
    KUX_PAIR (hub::kIoctlUsbGetNodeConnectionDriverKeyName, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME),
    KUX_PAIR (hub::kIoctlUsbGetNodeConnectionInformationEx, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX),
    KUX_PAIR (same_guid (hub::kGuidDevinterfaceUsbHostController, GUID_DEVINTERFACE_USB_HOST_CONTROLLER), 1),
    KUX_PAIR (same_guid (hub::kGuidDevinterfaceUsbHub, GUID_DEVINTERFACE_USB_HUB), 1),
    KUX_PAIR (hub::kUsbDeviceDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE),
    KUX_PAIR (hub::kUsbConfigurationDescriptorType, USB_CONFIGURATION_DESCRIPTOR_TYPE),
    KUX_PAIR (hub::kUsbStringDescriptorType, USB_STRING_DESCRIPTOR_TYPE),
    KUX_PAIR (hub::kUsbInterfaceDescriptorType, USB_INTERFACE_DESCRIPTOR_TYPE),
    KUX_PAIR (hub::kHcdNameActualLength, offsetof (USB_HCD_DRIVERKEY_NAME, ActualLength)),
    KUX_PAIR (hub::kHcdNameText, offsetof (USB_HCD_DRIVERKEY_NAME, DriverKeyName)),
    KUX_PAIR (hub::kHcdNameText, offsetof (USB_ROOT_HUB_NAME, RootHubName)),
    KUX_PAIR (hub::kNodeInformationSize, sizeof (USB_NODE_INFORMATION)),
    KUX_PAIR (hub::kNodeNumberOfPorts,
              offsetof (USB_NODE_INFORMATION, u) + offsetof (USB_HUB_DESCRIPTOR, bNumberOfPorts)),
    KUX_PAIR (hub::kConnectionInfoFixedSize, offsetof (USB_NODE_CONNECTION_INFORMATION_EX, PipeList)),
    KUX_PAIR (hub::kConnectionInfoFixedSize, offsetof (USB_NODE_CONNECTION_INFORMATION, PipeList)),
    KUX_PAIR (hub::kPipeInfoSize, sizeof (USB_PIPE_INFO)),
    KUX_PAIR (hub::kInfoConnectionIndex, offsetof (USB_NODE_CONNECTION_INFORMATION_EX, ConnectionIndex)),
    KUX_PAIR (hub::kInfoDeviceDescriptor, descriptor),
    KUX_PAIR (hub::kDeviceDescriptorSize, sizeof (USB_DEVICE_DESCRIPTOR)),
    KUX_PAIR (hub::kInfoDeviceClass, descriptor + offsetof (USB_DEVICE_DESCRIPTOR, bDeviceClass)),
    KUX_PAIR (hub::kInfoDeviceSubClass, descriptor + offsetof (USB_DEVICE_DESCRIPTOR, bDeviceSubClass)),
    KUX_PAIR (hub::kInfoDeviceProtocol, descriptor + offsetof (USB_DEVICE_DESCRIPTOR, bDeviceProtocol)),
    KUX_PAIR (hub::kInfoIdVendor, descriptor + offsetof (USB_DEVICE_DESCRIPTOR, idVendor)),
    KUX_PAIR (hub::kInfoIdProduct, descriptor + offsetof (USB_DEVICE_DESCRIPTOR, idProduct)),
    KUX_PAIR (hub::kInfoBcdDevice, descriptor + offsetof (USB_DEVICE_DESCRIPTOR, bcdDevice)),
    KUX_PAIR (hub::kInfoIProduct, descriptor + offsetof (USB_DEVICE_DESCRIPTOR, iProduct)),
    KUX_PAIR (hub::kInfoISerialNumber, descriptor + offsetof (USB_DEVICE_DESCRIPTOR, iSerialNumber)),
    KUX_PAIR (hub::kInfoDeviceIsHub, offsetof (USB_NODE_CONNECTION_INFORMATION_EX, DeviceIsHub)),
    KUX_PAIR (hub::kInfoDeviceAddress, offsetof (USB_NODE_CONNECTION_INFORMATION_EX, DeviceAddress)),
    KUX_PAIR (hub::kInfoConnectionStatus, offsetof (USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus)),
    KUX_PAIR (hub::kRequestConnectionIndex, offsetof (USB_DESCRIPTOR_REQUEST, ConnectionIndex)),
    KUX_PAIR (hub::kRequestWValue, offsetof (USB_DESCRIPTOR_REQUEST, SetupPacket.wValue)),
    KUX_PAIR (hub::kRequestWIndex, offsetof (USB_DESCRIPTOR_REQUEST, SetupPacket.wIndex)),
    KUX_PAIR (hub::kRequestWLength, offsetof (USB_DESCRIPTOR_REQUEST, SetupPacket.wLength)),
    KUX_PAIR (hub::kRequestData, offsetof (USB_DESCRIPTOR_REQUEST, Data)),
    KUX_PAIR (hub::kNameConnectionIndex, offsetof (USB_NODE_CONNECTION_NAME, ConnectionIndex)),
    KUX_PAIR (hub::kNameActualLength, offsetof (USB_NODE_CONNECTION_NAME, ActualLength)),
    KUX_PAIR (hub::kNameText, offsetof (USB_NODE_CONNECTION_NAME, NodeName)),
    KUX_PAIR (hub::kNameConnectionIndex, offsetof (USB_NODE_CONNECTION_DRIVERKEY_NAME, ConnectionIndex)),
    KUX_PAIR (hub::kNameActualLength, offsetof (USB_NODE_CONNECTION_DRIVERKEY_NAME, ActualLength)),
    KUX_PAIR (hub::kNameText, offsetof (USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName)),
    KUX_PAIR (filter::kIoctlUhfSharePort, filter_code (2)),
    KUX_PAIR (filter::kIoctlUhfUnsharePort, filter_code (3)),
    KUX_PAIR (filter::kIoctlUhfQueryReady, filter_code (4)),
    KUX_PAIR (filter::kIoctlUhfWriteData, filter_code (5)),
    KUX_PAIR (filter::kIoctlUhfReadData, filter_code (6)),
    KUX_PAIR (filter::kIoctlUhfQueryDevicePresent, filter_code (7)),
    KUX_PAIR (filter::kIoctlUhfNotifyReady, filter_code (16)),
    KUX_PAIR (filter::kIoctlUhfGetHardwareId, filter_code (17)),
    KUX_PAIR (filter::kIoctlUhfNotifyStopped, filter_code (19)),
    KUX_PAIR (filter::kIoctlUhfRestartDevice, filter_code (21)),
  };
#undef KUX_PAIR
}

}  // namespace kux::layout
