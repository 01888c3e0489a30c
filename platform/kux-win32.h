/* The Windows interfaces that the USB tree and the shared devices call.
 *
 * On Windows this header pulls in the system's own declarations and nothing
 * else.  Everywhere else it declares the same functions, types and constants
 * under their Windows names, and the project's simulated machine
 * (platform/kux-sim-machine.h) answers every call.  The code above this
 * header is therefore the same on both.
 *
 * Only what the service uses is declared here.  The structure layouts follow
 * the sizes the service relies on in a 64-bit process.
 */
#pragma once

#include <glib.h>
#include <gio/gio.h>

#ifdef G_OS_WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <iphlpapi.h>
#include <sddl.h>

#else /* !G_OS_WIN32 */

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

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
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
#define ATTACH_PARENT_PROCESS (static_cast<DWORD>(-1))

HANDLE CreateFileA (LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                    DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL DeviceIoControl (HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                      LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                      LPOVERLAPPED lpOverlapped);
HANDLE CreateEventA (LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                     LPCSTR lpName);
BOOL GetOverlappedResult (HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                          BOOL bWait);
BOOL CloseHandle (HANDLE hObject);
void Sleep (DWORD dwMilliseconds);
DWORD GetLastError (void);
void SetLastError (DWORD dwErrCode);
BOOL AttachConsole (DWORD dwProcessId);

/* The C runtime's checked reopen, used to put the standard streams on an
 * attached console. */
typedef int errno_t;
errno_t freopen_s (FILE **pFile, const char *filename, const char *mode, FILE *stream);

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
                                        PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                        DWORD PropertyBufferSize, PDWORD RequiredSize);
BOOL SetupDiDestroyDeviceInfoList (HDEVINFO DeviceInfoSet);
BOOL SetupDiEnumDeviceInfo (HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiSetClassInstallParamsA (HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize);
BOOL SetupDiCallClassInstaller (DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                PSP_DEVINFO_DATA DeviceInfoData);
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
CONFIGRET CM_Get_DevNode_Registry_PropertyA (DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType,
                                             PVOID Buffer, PULONG pulLength, ULONG ulFlags);
CONFIGRET CM_Enable_DevNode (DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Disable_DevNode (DEVINST dnDevInst, ULONG ulFlags);

/* Registry */
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002UL)))
#define KEY_READ 0x00020019UL
#define REG_SZ 1

LSTATUS RegOpenKeyExA (HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegQueryValueExA (HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, BYTE *lpData,
                          LPDWORD lpcbData);
LSTATUS RegCloseKey (HKEY hKey);

/* The sharing policy key: wide names, REG_MULTI_SZ values and change
 * notifications; events to wait on. */
typedef uint16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef unsigned char UCHAR;

#define REG_MULTI_SZ 7
#define KEY_NOTIFY 0x0010UL
#define REG_NOTIFY_CHANGE_NAME 0x00000001UL
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004UL
#define INFINITE 0xFFFFFFFFUL
#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_TIMEOUT 0x00000102UL
#define WAIT_FAILED 0xFFFFFFFFUL

LSTATUS RegOpenKeyExW (HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegQueryValueExW (HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, BYTE *lpData,
                          LPDWORD lpcbData);
LSTATUS RegNotifyChangeKeyValue (HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                 BOOL fAsynchronous);
BOOL SetEvent (HANDLE hEvent);
DWORD WaitForMultipleObjects (DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

/* Who owns the other end of a loopback connection: the TCP tables with
 * owner process ids (by address family: AF_INET, AF_INET6), the process's
 * token, its user and groups. */
#include <sys/socket.h>

#define ERROR_NONE_MAPPED 1332L
#define NO_ERROR 0L
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000UL
#define TOKEN_QUERY 0x0008UL
#define SE_GROUP_ENABLED 0x00000004UL
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010UL

typedef enum {
  TCP_TABLE_OWNER_PID_ALL = 5,
} TCP_TABLE_CLASS;

struct MIB_TCPROW_OWNER_PID {
  DWORD dwState;
  DWORD dwLocalAddr;     /* network byte order */
  DWORD dwLocalPort;     /* network byte order, low 16 bits */
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;
};
struct MIB_TCPTABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCPROW_OWNER_PID table[1];
};
struct MIB_TCP6ROW_OWNER_PID {
  UCHAR ucLocalAddr[16];
  DWORD dwLocalScopeId;
  DWORD dwLocalPort;
  UCHAR ucRemoteAddr[16];
  DWORD dwRemoteScopeId;
  DWORD dwRemotePort;
  DWORD dwState;
  DWORD dwOwningPid;
};
struct MIB_TCP6TABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCP6ROW_OWNER_PID table[1];
};
typedef MIB_TCPTABLE_OWNER_PID *PMIB_TCPTABLE_OWNER_PID;
typedef MIB_TCP6TABLE_OWNER_PID *PMIB_TCP6TABLE_OWNER_PID;

static_assert (sizeof (MIB_TCPROW_OWNER_PID) == 24);
static_assert (sizeof (MIB_TCP6ROW_OWNER_PID) == 56);

typedef PVOID PSID;
typedef PVOID HLOCAL;

typedef enum {
  TokenUser = 1,
  TokenGroups = 2,
} TOKEN_INFORMATION_CLASS;

typedef enum {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
} SID_NAME_USE;
typedef SID_NAME_USE *PSID_NAME_USE;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};

ULONG GetExtendedTcpTable (PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf, TCP_TABLE_CLASS TableClass,
                           ULONG Reserved);
HANDLE OpenProcess (DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
BOOL OpenProcessToken (HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
BOOL GetTokenInformation (HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                          DWORD TokenInformationLength, PDWORD ReturnLength);
BOOL ConvertStringSidToSidA (LPCSTR StringSid, PSID *Sid);
BOOL ConvertSidToStringSidA (PSID Sid, LPSTR *StringSid);
BOOL LookupAccountNameW (LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                         LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);
BOOL EqualSid (PSID pSid1, PSID pSid2);
DWORD GetLengthSid (PSID pSid);
HLOCAL LocalFree (HLOCAL hMem);

/* What GLib offers on Windows only: the system's text for an error, its GIO
 * error code, and the version check. */
typedef enum {
  G_WIN32_OS_ANY,
  G_WIN32_OS_WORKSTATION,
  G_WIN32_OS_SERVER,
} GWin32OSType;

G_BEGIN_DECLS
gchar *g_win32_error_message (gint error);
GIOErrorEnum g_io_error_from_win32_error (gint error_code);
gboolean g_win32_check_windows_version (const gint major, const gint minor, const gint spver,
                                        const GWin32OSType os_type);
G_END_DECLS

#endif /* !G_OS_WIN32 */
