/* The Windows declarations that the service's code above the platform
 * layer calls, as the simulated machine answers them: types, constants,
 * structures and functions under their Windows names, for builds other
 * than Windows.  platform/kux-win32.h includes it there; the layout test
 * (windows/layout/) compiles it with MinGW-w64, beside the system's
 * headers, and compares every size, offset and value.
 *
 * Self-contained on purpose (no GLib, no system header of Windows): only
 * the C++ library. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Basic types */
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uintptr_t ULONG_PTR;
typedef char CHAR;
typedef uint16_t WCHAR; /* a UTF-16 code unit, as on Windows (wchar_t is 32 bits here) */
typedef void *PVOID;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef DWORD *PDWORD;
typedef ULONG *PULONG;
typedef BYTE *PBYTE;
typedef const char *LPCSTR;
typedef char *LPSTR;
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef struct KuxWin32Window *HWND;
typedef struct KuxWin32Key *HKEY;
typedef HKEY *PHKEY;
typedef LONG LSTATUS;
typedef DWORD REGSAM;
typedef PVOID HDEVINFO;
typedef DWORD DEVINST;
typedef DWORD *PDEVINST;
typedef DWORD CONFIGRET;
typedef char *DEVINSTID_A;
typedef DWORD DI_FUNCTION;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE> (static_cast<intptr_t> (-1)))
#define MAX_PATH 260

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef const GUID *LPCGUID;

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
typedef OVERLAPPED *LPOVERLAPPED;

/* Windows error codes the service and the simulated machine use */
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_COMMAND 22L
#define ERROR_CRC 23L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BUSY 170L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_TIMEOUT 1460L
#define ERROR_NO_SUCH_DEVINST 0xE000020BL

/* Kernel */
#define GENERIC_WRITE 0x40000000UL
#define GENERIC_READ 0x80000000UL
#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_FLAG_OVERLAPPED 0x40000000UL
#define ATTACH_PARENT_PROCESS (static_cast<DWORD> (-1))

HANDLE CreateFileA (LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                    HANDLE hTemplateFile);
BOOL DeviceIoControl (HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                      DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
HANDLE CreateEventA (LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
BOOL GetOverlappedResult (HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
BOOL CloseHandle (HANDLE hObject);
/* Ends @hFile's pending requests (all of them with a NULL @lpOverlapped):
 * each completes with ERROR_OPERATION_ABORTED unless it was done already;
 * FALSE with ERROR_NOT_FOUND when none was pending. */
BOOL CancelIoEx (HANDLE hFile, LPOVERLAPPED lpOverlapped);
#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_TIMEOUT 258UL
#define WAIT_FAILED 0xFFFFFFFFUL
#define INFINITE 0xFFFFFFFFUL
DWORD WaitForSingleObject (HANDLE hHandle, DWORD dwMilliseconds);
void Sleep (DWORD dwMilliseconds);
DWORD GetLastError (void);
void SetLastError (DWORD dwErrCode);
BOOL AttachConsole (DWORD dwProcessId);

/* The C runtime's checked reopen, used to put the standard streams on an
 * attached console. */
#ifndef _WIN32 /* the layout test compiles this with the Windows C runtime, which has its own */
typedef int errno_t;
errno_t freopen_s (FILE **pFile, const char *filename, const char *mode, FILE *stream);
#endif

/* SetupAPI */
#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_DRIVER 0x00000009

#define DIF_PROPERTYCHANGE 0x00000012

#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
#define DICS_PROPCHANGE 0x00000003
#define DICS_START 0x00000004
#define DICS_STOP 0x00000005

#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002

#define DI_NEEDRESTART 0x00000080
#define DI_NEEDREBOOT 0x00000100

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA *PSP_DEVICE_INTERFACE_DATA;

/* Variable-length: the path runs on past the declared single character. */
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_A *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA *PSP_DEVINFO_DATA;

struct SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DI_FUNCTION InstallFunction;
};
typedef SP_CLASSINSTALL_HEADER *PSP_CLASSINSTALL_HEADER;

struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;
  DWORD Scope;
  DWORD HwProfile;
};

struct SP_DEVINSTALL_PARAMS_A {
  DWORD cbSize;
  DWORD Flags;
  DWORD FlagsEx;
  HWND hwndParent;
  PVOID InstallMsgHandler;
  PVOID InstallMsgHandlerContext;
  PVOID FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  CHAR DriverPath[MAX_PATH];
};
typedef SP_DEVINSTALL_PARAMS_A *PSP_DEVINSTALL_PARAMS_A;

static_assert (sizeof (SP_DEVICE_INTERFACE_DATA) == 32);
static_assert (offsetof (SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);
static_assert (sizeof (SP_DEVINFO_DATA) == 32);
static_assert (sizeof (SP_PROPCHANGE_PARAMS) == 20);
static_assert (sizeof (SP_DEVINSTALL_PARAMS_A) == 320);

HDEVINFO SetupDiGetClassDevsA (const GUID *ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiEnumDeviceInterfaces (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                  const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                  PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL SetupDiGetDeviceInterfaceDetailA (HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                       PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                       DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                       PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceRegistryPropertyA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                        PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                        PDWORD RequiredSize);
BOOL SetupDiDestroyDeviceInfoList (HDEVINFO DeviceInfoSet);
BOOL SetupDiEnumDeviceInfo (HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiSetClassInstallParamsA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize);
BOOL SetupDiCallClassInstaller (DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInstallParamsA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                     PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);

/* Configuration manager */
#define CR_SUCCESS 0x00000000
#define CR_INVALID_DEVNODE 0x00000005
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_FAILURE 0x00000013
#define CR_BUFFER_SMALL 0x0000001A
#define CR_NO_SUCH_VALUE 0x00000025
#define CR_INVALID_PROPERTY 0x00000035

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_DRP_DEVICEDESC 0x00000001
#define CM_DRP_DRIVER 0x0000000A
#define CM_DISABLE_UI_NOT_OK 0x00000004

CONFIGRET CM_Locate_DevNodeA (PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags);
CONFIGRET CM_Get_Child (PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_Sibling (PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_Parent (PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_DevNode_Registry_PropertyA (DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType, PVOID Buffer,
                                             PULONG pulLength, ULONG ulFlags);
/* The Unicode variant: UTF-16 text; @pulLength counts bytes. */
CONFIGRET CM_Get_DevNode_Registry_PropertyW (DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType, PVOID Buffer,
                                             PULONG pulLength, ULONG ulFlags);
CONFIGRET CM_Enable_DevNode (DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Disable_DevNode (DEVINST dnDevInst, ULONG ulFlags);

/* Registry */
/* A 32-bit LONG widened with its sign, as Windows declares its root keys. */
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY> (static_cast<intptr_t> (static_cast<LONG> (0x80000002UL))))
#define KEY_READ 0x00020019UL
#define REG_SZ 1

LSTATUS RegOpenKeyExA (HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegQueryValueExA (HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, BYTE *lpData,
                          LPDWORD lpcbData);
LSTATUS RegCloseKey (HKEY hKey);
