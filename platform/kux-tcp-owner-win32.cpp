/* kux_platform_open_tcp_owner_token on Windows: the TCP table with owner
 * process ids (TCP_TABLE_OWNER_PID_ALL) names the process that created the
 * socket whose local end is the owner's end and whose remote end is the
 * peer's; its token is the answer.  Windows keeps the creating process in
 * the table for the socket's whole life, whoever holds it since.
 */
#include "platform/kux-tcp-owner.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* MIB_TCP_STATE_ESTAB: only a connection that is up counts. */
constexpr DWORD kTcpStateEstablished = 5;

std::string
win32_message (DWORD code)
{
  g_autofree gchar *message = g_win32_error_message (static_cast<gint> (code));
  return message != nullptr ? message : "unknown error";
}

/* A buffer for a two-call query, aligned for the structures it holds. */
using Buffer = std::vector<ULONG_PTR>;

void
resize_bytes (Buffer &buffer, DWORD bytes)
{
  buffer.assign ((bytes + sizeof (ULONG_PTR) - 1) / sizeof (ULONG_PTR), 0);
}

/* The table of one address family, or FALSE with @error. */
gboolean
read_tcp_table (ULONG family, Buffer *buffer, GError **error)
{
  DWORD size = 0;
  ULONG status = GetExtendedTcpTable (nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
  /* Connections come and go between the calls: room for more, and ask
   * again while it grows. */
  for (int attempt = 0; status == ERROR_INSUFFICIENT_BUFFER && attempt < 8; attempt++)
    {
      size += size / 2 + 4096;
      resize_bytes (*buffer, size);
      status = GetExtendedTcpTable (buffer->data (), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    }
  if (status != NO_ERROR)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "the TCP connection table cannot be read: %s",
                   win32_message (status).c_str ());
      return FALSE;
    }
  /* Keep what the call said it filled within what was allocated. */
  buffer->resize (std::min<size_t> (buffer->size (), (size + sizeof (ULONG_PTR) - 1) / sizeof (ULONG_PTR)));
  return TRUE;
}

/* Rows of a table within its buffer: a count that runs past the end is cut
 * to what is there. */
template <typename Table, typename Row>
size_t
row_count (const Buffer &buffer)
{
  const size_t bytes = buffer.size () * sizeof (ULONG_PTR);
  if (bytes < offsetof (Table, table))
    return 0;
  auto *table = reinterpret_cast<const Table *> (buffer.data ());
  return std::min<size_t> (table->dwNumEntries, (bytes - offsetof (Table, table)) / sizeof (Row));
}

/* The pid of the established socket whose local end is @owner_end and whose
 * remote end is @peer_end; 0 when there is none. */
DWORD
find_owner (const KuxTcpEndpoint &owner_end, const KuxTcpEndpoint &peer_end, const Buffer &buffer)
{
  const DWORD local_port = g_htons (owner_end.port);
  const DWORD remote_port = g_htons (peer_end.port);
  if (owner_end.family == G_SOCKET_FAMILY_IPV4)
    {
      auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *> (buffer.data ());
      DWORD local_address = 0, remote_address = 0;
      memcpy (&local_address, owner_end.address, 4);
      memcpy (&remote_address, peer_end.address, 4);
      for (size_t i = 0; i < row_count<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID> (buffer); i++)
        {
          const MIB_TCPROW_OWNER_PID &row = table->table[i];
          if (row.dwLocalAddr == local_address && (row.dwLocalPort & 0xFFFF) == local_port
              && row.dwRemoteAddr == remote_address && (row.dwRemotePort & 0xFFFF) == remote_port)
            return row.dwState == kTcpStateEstablished ? row.dwOwningPid : 0;
        }
      return 0;
    }
  auto *table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *> (buffer.data ());
  for (size_t i = 0; i < row_count<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID> (buffer); i++)
    {
      const MIB_TCP6ROW_OWNER_PID &row = table->table[i];
      if (memcmp (row.ucLocalAddr, owner_end.address, 16) == 0 && (row.dwLocalPort & 0xFFFF) == local_port
          && memcmp (row.ucRemoteAddr, peer_end.address, 16) == 0 && (row.dwRemotePort & 0xFFFF) == remote_port)
        return row.dwState == kTcpStateEstablished ? row.dwOwningPid : 0;
    }
  return 0;
}

}  // namespace

HANDLE
kux_platform_open_tcp_owner_token (const KuxTcpEndpoint *owner_end, const KuxTcpEndpoint *peer_end, gchar **owner,
                                   GError **error)
{
  g_return_val_if_fail (owner_end != nullptr && peer_end != nullptr, nullptr);
  g_return_val_if_fail (owner != nullptr && *owner == nullptr, nullptr);
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);

  Buffer buffer;
  if (!read_tcp_table (owner_end->family == G_SOCKET_FAMILY_IPV4 ? AF_INET : AF_INET6, &buffer, error))
    return nullptr;
  const DWORD pid = find_owner (*owner_end, *peer_end, buffer);
  if (pid == 0)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                           "no local process owns the other end of the connection");
      return nullptr;
    }
  HANDLE process = OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "process %lu cannot be opened: %s",
                   static_cast<unsigned long> (pid), win32_message (GetLastError ()).c_str ());
      return nullptr;
    }
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken (process, TOKEN_QUERY, &token);
  const DWORD open_error = GetLastError ();
  CloseHandle (process);
  if (!opened)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "the token of process %lu cannot be opened: %s",
                   static_cast<unsigned long> (pid), win32_message (open_error).c_str ());
      return nullptr;
    }
  *owner = g_strdup_printf ("process %lu", static_cast<unsigned long> (pid));
  return token;
}
