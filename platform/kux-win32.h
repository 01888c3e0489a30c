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

#include "platform/kux-win32-api.h"

/* The sharing policy key: wide names, REG_MULTI_SZ values and change
 * notifications; events to wait on. */
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef unsigned char UCHAR;

#define REG_NONE 0
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define KEY_NOTIFY 0x0010UL
#define REG_NOTIFY_CHANGE_NAME 0x00000001UL
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004UL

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
  DWORD dwLocalAddr; /* network byte order */
  DWORD dwLocalPort; /* network byte order, low 16 bits */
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
