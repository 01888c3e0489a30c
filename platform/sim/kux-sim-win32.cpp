/* The Win32 stand-ins of kux-win32.h: each forwards to the installed
 * machine and sets the thread's last error. */
#include "platform/sim/kux-sim-state.h"

#include <atomic>

using kux::sim::current;
using kux::sim::fail_with;
using kux::sim::forward_call;
using kux::sim::last_error;
using kux::sim::MachineState;

// Passes on the name and the flags, which carry FILE_FLAG_OVERLAPPED; access, sharing and
// disposition are ignored. The first argument to forward_call is this function's failure value,
// INVALID_HANDLE_VALUE rather than null.
HANDLE
CreateFileA (LPCSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD dwFlagsAndAttributes, HANDLE)
{
  return forward_call (INVALID_HANDLE_VALUE, &MachineState::open_file, lpFileName, dwFlagsAndAttributes);
}

BOOL
DeviceIoControl (HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                 DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
  return forward_call (FALSE, &MachineState::device_io_control, hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                       lpOutBuffer, nOutBufferSize, lpBytesReturned, lpOverlapped);
}

// The name is dropped, so a named event is created like an unnamed one. Note the swapped order:
// create_event() takes the initial state before the manual-reset flag, and both are plain bools,
// so the compiler would not catch a mix-up.
HANDLE
CreateEventA (LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR)
{
  return current ()->state ().create_event (bInitialState != FALSE, bManualReset != FALSE);
}

// The file handle is ignored; the request is identified by its OVERLAPPED alone, which is why null
// is refused here before the machine is asked.
BOOL
GetOverlappedResult (HANDLE, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
  if (lpOverlapped == nullptr)
    return fail_with (ERROR_INVALID_PARAMETER, FALSE);
  return forward_call (FALSE, &MachineState::get_overlapped_result, lpOverlapped, lpNumberOfBytesTransferred,
                       bWait != FALSE);
}

// close_handle() returns a Win32 error code instead of setting one, so it is turned into BOOL and
// last error here. On success this wrapper leaves the last error as it was.
BOOL
CloseHandle (HANDLE hObject)
{
  DWORD error = current ()->state ().close_handle (hObject);
  return error == ERROR_SUCCESS ? TRUE : fail_with (error, FALSE);
}

// A null OVERLAPPED is passed through, since in Win32 it asks to cancel every request on the
// handle.
BOOL
CancelIoEx (HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
  DWORD error = current ()->state ().cancel_io (hFile, lpOverlapped);
  return error == ERROR_SUCCESS ? TRUE : fail_with (error, FALSE);
}

// Sets an error for WAIT_FAILED alone; a timeout is an ordinary result and leaves the last error
// untouched.
DWORD
WaitForSingleObject (HANDLE hHandle, DWORD dwMilliseconds)
{
  DWORD result = current ()->state ().wait_event (hHandle, dwMilliseconds);
  if (result == WAIT_FAILED)
    last_error = ERROR_INVALID_HANDLE;
  return result;
}

namespace {
// Shared by all threads, hence atomic, unlike the last error, which is kept per thread. It must
// not become 0, because Sleep() divides by it; 1 means real time.
std::atomic<unsigned> sleep_divisor{ 1 };
}  // namespace

// Speeds up later Sleep() calls by the given factor. Zero is taken as 1 to keep the division
// valid.
void
kux::sim::set_sleep_divisor (unsigned divisor)
{
  sleep_divisor = divisor == 0 ? 1 : divisor;
}

// Multiplies before dividing, so short sleeps keep their fraction: 5 ms with divisor 10 is 5000 /
// 10 = 500 microseconds. The result rounds down, so 1 ms with a divisor above 1000 does not sleep
// at all.
void
Sleep (DWORD dwMilliseconds)
{
  g_usleep (static_cast<gulong> (dwMilliseconds) * 1000 / sleep_divisor.load ());
}

// Reading does not clear the value; it stays until a later call on this thread sets another.
DWORD
GetLastError (void)
{
  return last_error;
}

void
SetLastError (DWORD dwErrCode)
{
  last_error = dwErrCode;
}

BOOL
AttachConsole (DWORD)
{
  /* Never a parent console here: the process runs as if under the service host. */
  return fail_with (ERROR_INVALID_HANDLE, FALSE);
}

// On failure *pFile is set to null and errno is returned. freopen closes the old stream even when
// the new file can't be opened, so the caller must not go on using it.
errno_t
freopen_s (FILE **pFile, const char *filename, const char *mode, FILE *stream)
{
  FILE *f = freopen (filename, mode, stream);
  if (pFile != nullptr)
    *pFile = f;
  return f != nullptr ? 0 : errno;
}

// The enumerator string and window are ignored, so the set is chosen by class GUID and flags.
// Failure is INVALID_HANDLE_VALUE, not null.
HDEVINFO
SetupDiGetClassDevsA (const GUID *ClassGuid, LPCSTR, HWND, DWORD Flags)
{
  return forward_call (INVALID_HANDLE_VALUE, &MachineState::get_class_devs, ClassGuid, Flags);
}

// The device filter is ignored: passing one does not narrow the enumeration to that device's
// interfaces.
BOOL
SetupDiEnumDeviceInterfaces (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA, const GUID *InterfaceClassGuid,
                             DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
  return forward_call (FALSE, &MachineState::enum_device_interfaces, DeviceInfoSet, InterfaceClassGuid, MemberIndex,
                       DeviceInterfaceData);
}

// Buffer, size and RequiredSize all go through unchanged, so the usual first call with no buffer,
// made to learn the size, takes the same path as the second.
BOOL
SetupDiGetDeviceInterfaceDetailA (HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                  DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                  PSP_DEVINFO_DATA DeviceInfoData)
{
  return forward_call (FALSE, &MachineState::get_interface_detail, DeviceInfoSet, DeviceInterfaceData,
                       DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
}

BOOL
SetupDiGetDeviceRegistryPropertyA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                   PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                   PDWORD RequiredSize)
{
  return forward_call (FALSE, &MachineState::get_registry_property, DeviceInfoSet, DeviceInfoData, Property,
                       PropertyRegDataType, PropertyBuffer, PropertyBufferSize, RequiredSize);
}

BOOL
SetupDiDestroyDeviceInfoList (HDEVINFO DeviceInfoSet)
{
  DWORD error = current ()->state ().destroy_set (DeviceInfoSet);
  return error == ERROR_SUCCESS ? TRUE : fail_with (error, FALSE);
}

BOOL
SetupDiEnumDeviceInfo (HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
  return forward_call (FALSE, &MachineState::enum_device_info, DeviceInfoSet, MemberIndex, DeviceInfoData);
}

// First half of a state change: callers store the parameters here, then have
// SetupDiCallClassInstaller() act on them for the same set and device.
BOOL
SetupDiSetClassInstallParamsA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize)
{
  return forward_call (FALSE, &MachineState::set_class_install_params, DeviceInfoSet, DeviceInfoData,
                       ClassInstallParams, ClassInstallParamsSize);
}

BOOL
SetupDiCallClassInstaller (DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData)
{
  return forward_call (FALSE, &MachineState::call_class_installer, InstallFunction, DeviceInfoSet, DeviceInfoData);
}

BOOL
SetupDiGetDeviceInstallParamsA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
  return forward_call (FALSE, &MachineState::get_device_install_params, DeviceInfoSet, DeviceInfoData,
                       DeviceInstallParams);
}

// The CM_ functions report through their CONFIGRET result, and these wrappers do not touch the
// last error. Their flags argument is ignored.
CONFIGRET
CM_Locate_DevNodeA (PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG)
{
  return current ()->state ().cm_locate (pdnDevInst, pDeviceID);
}

// Child, sibling and parent share cm_relative(); the last argument picks the relation: 0 child, 1
// sibling, 2 parent. The function's name goes along as text and must match the selector.
CONFIGRET
CM_Get_Child (PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_relative ("CM_Get_Child", pdnDevInst, dnDevInst, 0);
}

CONFIGRET
CM_Get_Sibling (PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_relative ("CM_Get_Sibling", pdnDevInst, dnDevInst, 1);
}

CONFIGRET
CM_Get_Parent (PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_relative ("CM_Get_Parent", pdnDevInst, dnDevInst, 2);
}

// Differs from the W form below just in the final flag, false here, which marks the caller's
// buffer as narrow text.
CONFIGRET
CM_Get_DevNode_Registry_PropertyA (DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType, PVOID Buffer,
                                   PULONG pulLength, ULONG)
{
  return current ()->state ().cm_property (dnDevInst, ulProperty, pulRegDataType, Buffer, pulLength, false);
}

CONFIGRET
CM_Get_DevNode_Registry_PropertyW (DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType, PVOID Buffer,
                                   PULONG pulLength, ULONG)
{
  return current ()->state ().cm_property (dnDevInst, ulProperty, pulRegDataType, Buffer, pulLength, true);
}

// Enable and disable share cm_enable(), told apart by the final bool.
CONFIGRET
CM_Enable_DevNode (DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_enable ("CM_Enable_DevNode", dnDevInst, true);
}

CONFIGRET
CM_Disable_DevNode (DEVINST dnDevInst, ULONG)
{
  return current ()->state ().cm_enable ("CM_Disable_DevNode", dnDevInst, false);
}

// Registry functions return their error code directly, so callers must check the result rather
// than GetLastError(). The requested access rights are ignored.
LSTATUS
RegOpenKeyExA (HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
  return current ()->state ().reg_open (hKey, lpSubKey, phkResult);
}

LSTATUS
RegQueryValueExA (HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, BYTE *lpData, LPDWORD lpcbData)
{
  return current ()->state ().reg_query (hKey, lpValueName, lpType, lpData, lpcbData);
}

LSTATUS
RegCloseKey (HKEY hKey)
{
  return current ()->state ().reg_close (hKey);
}

// Replaces the GLib function of this name, so version checks are answered by the simulated
// machine. It asks the Machine itself, not its state().
gboolean
g_win32_check_windows_version (const gint major, const gint minor, const gint spver, const GWin32OSType os_type)
{
  return current ()->check_windows_version (major, minor, spver, os_type) ? TRUE : FALSE;
}
