/* The USB host controller and hub drivers' interface: request codes, the
 * byte layouts of their buffers, and the device interface classes.  Used by
 * the enumeration (the caller) and by the simulated drivers (the answers).
 * On Windows the values are checked against the system's own headers. */
#pragma once

#include "platform/kux-win32.h"

#include <cstddef>

namespace kux::hub_driver {

/* Host controller handle requests. */
inline constexpr DWORD kIoctlUsbGetRootHubName = 0x220408;
inline constexpr DWORD kIoctlGetHcdDriverKeyName = 0x220424;
/* Hub handle requests. */
inline constexpr DWORD kIoctlUsbGetNodeInformation = 0x220408;
inline constexpr DWORD kIoctlUsbGetNodeConnectionInformation = 0x22040C;
inline constexpr DWORD kIoctlUsbGetDescriptorFromNodeConnection = 0x220410;
inline constexpr DWORD kIoctlUsbGetNodeConnectionName = 0x220414;
inline constexpr DWORD kIoctlUsbGetNodeConnectionDriverKeyName = 0x220420;
inline constexpr DWORD kIoctlUsbGetNodeConnectionInformationEx = 0x220448;

inline constexpr GUID kGuidDevinterfaceUsbHostController = {
  0x3ABF6F2D, 0x71C4, 0x462A, { 0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27 }
};
inline constexpr GUID kGuidDevinterfaceUsbHub = {
  0xF18A0E88, 0xC30C, 0x11D0, { 0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8 }
};

/* USB values the requests and answers carry: descriptor types and the hub
 * device class. */
inline constexpr guint8 kUsbDeviceDescriptorType = 1;
inline constexpr guint8 kUsbConfigurationDescriptorType = 2;
inline constexpr guint8 kUsbStringDescriptorType = 3;
inline constexpr guint8 kUsbInterfaceDescriptorType = 4;
inline constexpr guint8 kUsbHubDescriptorType = 0x29;
inline constexpr guint8 kUsbClassHub = 9;
inline constexpr guint16 kUsbLanguageEnglishUs = 0x0409;

/* USB_ROOT_HUB_NAME, USB_HCD_DRIVERKEY_NAME: ActualLength, then the name. */
inline constexpr size_t kHcdNameActualLength = 0;
inline constexpr size_t kHcdNameText = 4;

/* USB_NODE_INFORMATION */
inline constexpr size_t kNodeInformationSize = 76;
inline constexpr size_t kNodeNumberOfPorts = 6;

/* USB_NODE_CONNECTION_INFORMATION[_EX]: a fixed part, then USB_PIPE_INFO
 * entries. */
inline constexpr size_t kConnectionInfoFixedSize = 35;
inline constexpr size_t kPipeInfoSize = 11;
inline constexpr size_t kInfoConnectionIndex = 0;
inline constexpr size_t kInfoDeviceDescriptor = 4;
inline constexpr size_t kDeviceDescriptorSize = 18;
/* The device descriptor's fields, at their place in the information. */
inline constexpr size_t kInfoDeviceClass = 8;
inline constexpr size_t kInfoDeviceSubClass = 9;
inline constexpr size_t kInfoDeviceProtocol = 10;
inline constexpr size_t kInfoIdVendor = 12;
inline constexpr size_t kInfoIdProduct = 14;
inline constexpr size_t kInfoBcdDevice = 16;
inline constexpr size_t kInfoIProduct = 19;
inline constexpr size_t kInfoISerialNumber = 20;
inline constexpr size_t kInfoNumConfigurations = 21;
inline constexpr size_t kInfoDeviceIsHub = 24;
inline constexpr size_t kInfoDeviceAddress = 25;
inline constexpr size_t kInfoConnectionStatus = 31;
/* USB_CONNECTION_STATUS: NoDeviceConnected; every other status has a device
 * on the port. */
inline constexpr guint32 kConnectionStatusNoDevice = 0;

/* USB_DESCRIPTOR_REQUEST: the setup packet, then the descriptor. */
inline constexpr size_t kRequestConnectionIndex = 0;
inline constexpr size_t kRequestWValue = 6;
inline constexpr size_t kRequestWIndex = 8;
inline constexpr size_t kRequestWLength = 10;
inline constexpr size_t kRequestData = 12;

/* USB_NODE_CONNECTION_NAME, USB_NODE_CONNECTION_DRIVERKEY_NAME */
inline constexpr size_t kNameConnectionIndex = 0;
inline constexpr size_t kNameActualLength = 4;
inline constexpr size_t kNameText = 8;

}  // namespace kux::hub_driver

#ifdef G_OS_WIN32
#include <usbioctl.h>

#include <cstddef>

namespace kux::hub_driver {
static_assert (kIoctlUsbGetRootHubName == IOCTL_USB_GET_ROOT_HUB_NAME);
static_assert (kIoctlGetHcdDriverKeyName == IOCTL_GET_HCD_DRIVERKEY_NAME);
static_assert (kIoctlUsbGetNodeInformation == IOCTL_USB_GET_NODE_INFORMATION);
static_assert (kIoctlUsbGetNodeConnectionInformation == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION);
static_assert (kIoctlUsbGetDescriptorFromNodeConnection == IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION);
static_assert (kIoctlUsbGetNodeConnectionName == IOCTL_USB_GET_NODE_CONNECTION_NAME);
static_assert (kIoctlUsbGetNodeConnectionDriverKeyName == IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME);
static_assert (kIoctlUsbGetNodeConnectionInformationEx == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
static_assert (offsetof (USB_HCD_DRIVERKEY_NAME, DriverKeyName) == kHcdNameText);
static_assert (offsetof (USB_ROOT_HUB_NAME, RootHubName) == kHcdNameText);
static_assert (sizeof (USB_NODE_INFORMATION) == kNodeInformationSize);
static_assert (offsetof (USB_NODE_INFORMATION, u) + offsetof (USB_HUB_DESCRIPTOR, bNumberOfPorts)
               == kNodeNumberOfPorts);
static_assert (offsetof (USB_NODE_CONNECTION_INFORMATION_EX, PipeList) == kConnectionInfoFixedSize);
static_assert (sizeof (USB_PIPE_INFO) == kPipeInfoSize);
static_assert (offsetof (USB_NODE_CONNECTION_INFORMATION_EX, DeviceDescriptor) == kInfoDeviceDescriptor);
static_assert (offsetof (USB_NODE_CONNECTION_INFORMATION_EX, DeviceIsHub) == kInfoDeviceIsHub);
static_assert (offsetof (USB_NODE_CONNECTION_INFORMATION_EX, DeviceAddress) == kInfoDeviceAddress);
static_assert (offsetof (USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus) == kInfoConnectionStatus);
static_assert (kConnectionStatusNoDevice == NoDeviceConnected);
static_assert (offsetof (USB_DESCRIPTOR_REQUEST, Data) == kRequestData);
static_assert (offsetof (USB_NODE_CONNECTION_NAME, NodeName) == kNameText);
static_assert (offsetof (USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName) == kNameText);
}  // namespace kux::hub_driver
#endif
