/* The USB hub filter driver's interface: its control device, its request
 * codes (device type 0x22, METHOD_BUFFERED, FILE_ANY_ACCESS, function
 * numbers 2..21), the port request and the read buffer.  Used by the shared
 * device (the caller) and by the simulated driver (the answers). */
#pragma once

#include "platform/kux-win32.h"

#include <cstddef>

namespace kux::filter_driver {

inline constexpr const char *kControlDevicePath = "\\\\.\\UHFControl";

inline constexpr DWORD kIoctlUhfSharePort = 0x220008;
inline constexpr DWORD kIoctlUhfUnsharePort = 0x22000C;
inline constexpr DWORD kIoctlUhfQueryReady = 0x220010;
inline constexpr DWORD kIoctlUhfWriteData = 0x220014;
inline constexpr DWORD kIoctlUhfReadData = 0x220018;
inline constexpr DWORD kIoctlUhfQueryDevicePresent = 0x22001C;
inline constexpr DWORD kIoctlUhfNotifyReady = 0x220040;
inline constexpr DWORD kIoctlUhfGetHardwareId = 0x220044;
inline constexpr DWORD kIoctlUhfNotifyStopped = 0x22004C;
inline constexpr DWORD kIoctlUhfRestartDevice = 0x220054;

/* Port request: the hub name in UTF-16LE with its terminator, the port
 * number and two reserved words. */
inline constexpr size_t kPortRequestSize = 412;
inline constexpr size_t kPortRequestHubNameOffset = 0;
inline constexpr size_t kPortRequestHubNameSize = 400;
inline constexpr size_t kPortRequestHubNameUnits = kPortRequestHubNameSize / 2;
inline constexpr size_t kPortRequestPortOffset = 400;
inline constexpr size_t kPortRequestReserved1Offset = 404;
inline constexpr size_t kPortRequestReserved2Offset = 408;

/* Read buffer: the buffer's size in, the size the block needs out, then
 * the block. */
inline constexpr size_t kReadBufferSizeOffset = 0;
inline constexpr size_t kReadBufferNeededOffset = 4;
inline constexpr size_t kReadBufferHeaderSize = 8;

}  // namespace kux::filter_driver
