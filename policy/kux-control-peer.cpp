/* The control peer check: the platform finds the account that created the
 * peer's end of the connection (the socket whose local address and port are
 * our remote ones, and the other way round); its token gives the user and
 * the groups, which are compared, as SIDs, with the "ControlUsers" entries.
 * Anything that cannot be found refuses.
 */
#include "policy/kux-control-peer.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/kux-tcp-owner.h"
#include "platform/kux-win32.h"

namespace {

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

/* An IPv4-mapped IPv6 address (a dual-stack listener) is its IPv4 address:
 * the peer's own socket is an IPv4 one. */
KuxTcpEndpoint
endpoint_of (GInetSocketAddress *socket_address)
{
  KuxTcpEndpoint e = {};
  GInetAddress *address = g_inet_socket_address_get_address (socket_address);
  e.family = g_inet_address_get_family (address);
  const guint8 *bytes = g_inet_address_to_bytes (address);
  size_t size = g_inet_address_get_native_size (address);
  static const guint8 kMappedPrefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
  if (e.family == G_SOCKET_FAMILY_IPV6 && memcmp (bytes, kMappedPrefix, 12) == 0)
    {
      e.family = G_SOCKET_FAMILY_IPV4;
      memcpy (e.address, bytes + 12, 4);
    }
  else
    memcpy (e.address, bytes, std::min<size_t> (size, 16));
  e.port = g_inet_socket_address_get_port (socket_address);
  return e;
}

bool
is_loopback (const KuxTcpEndpoint &e)
{
  if (e.family == G_SOCKET_FAMILY_IPV4)
    return e.address[0] == 127;
  static const guint8 kLoopback6[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
  return memcmp (e.address, kLoopback6, 16) == 0;
}

std::optional<Buffer>
token_information (HANDLE token, TOKEN_INFORMATION_CLASS what, DWORD *error)
{
  DWORD size = 0;
  if (GetTokenInformation (token, what, nullptr, 0, &size) || GetLastError () != ERROR_INSUFFICIENT_BUFFER)
    {
      *error = GetLastError ();
      return std::nullopt;
    }
  Buffer buffer;
  resize_bytes (buffer, size);
  if (!GetTokenInformation (token, what, buffer.data (), size, &size))
    {
      *error = GetLastError ();
      return std::nullopt;
    }
  return buffer;
}

std::string
sid_text (PSID sid)
{
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA (sid, &text))
    return "(an account without a readable SID)";
  std::string s (text);
  LocalFree (text);
  return s;
}

/* An entry's SID, owned by @storage; nullptr when it names no account. */
PSID
entry_sid (const char *entry, Buffer &storage)
{
  if ((entry[0] == 'S' || entry[0] == 's') && entry[1] == '-')
    {
      PSID sid = nullptr;
      if (!ConvertStringSidToSidA (entry, &sid))
        return nullptr;
      /* Copied, so every SID here is freed the same way. */
      size_t length = GetLengthSid (sid);
      storage.assign ((length + sizeof (ULONG_PTR) - 1) / sizeof (ULONG_PTR), 0);
      memcpy (storage.data (), sid, length);
      LocalFree (sid);
      return storage.data ();
    }
  g_autofree gunichar2 *name = g_utf8_to_utf16 (entry, -1, nullptr, nullptr, nullptr);
  if (name == nullptr)
    return nullptr;
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use = SidTypeUser;
  LookupAccountNameW (nullptr, reinterpret_cast<LPCWSTR> (name), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (GetLastError () != ERROR_INSUFFICIENT_BUFFER || sid_size == 0)
    return nullptr;
  resize_bytes (storage, sid_size);
  std::vector<WCHAR> domain (domain_size + 1);
  if (!LookupAccountNameW (nullptr, reinterpret_cast<LPCWSTR> (name), storage.data (), &sid_size, domain.data (),
                           &domain_size, &use))
    return nullptr;
  return storage.data ();
}

}  // namespace

gboolean
kux_control_peer_is_allowed (GSocketConnection *connection, const gchar *const *control_users, gchar **reason)
{
  g_return_val_if_fail (G_IS_SOCKET_CONNECTION (connection), FALSE);
  g_return_val_if_fail (reason != NULL && *reason == NULL, FALSE);

  auto refuse = [reason] (const std::string &why) {
    *reason = g_strdup (why.c_str ());
    return FALSE;
  };

  g_autoptr (GSocketAddress) local = g_socket_connection_get_local_address (connection, nullptr);
  g_autoptr (GSocketAddress) remote = g_socket_connection_get_remote_address (connection, nullptr);
  if (!G_IS_INET_SOCKET_ADDRESS (local) || !G_IS_INET_SOCKET_ADDRESS (remote))
    return refuse ("the connection's addresses cannot be read");
  KuxTcpEndpoint us = endpoint_of (G_INET_SOCKET_ADDRESS (local));
  KuxTcpEndpoint peer = endpoint_of (G_INET_SOCKET_ADDRESS (remote));
  if (!is_loopback (peer) || peer.family != us.family)
    return refuse ("the peer is not on this machine, so there is no local account to check");

  /* The account that made the connection: its creator, not whoever holds
   * the socket now. */
  g_autoptr (GError) error = nullptr;
  g_autofree gchar *owner_text = nullptr;
  HANDLE token = kux_platform_open_tcp_owner_token (&peer, &us, &owner_text, &error);
  if (token == nullptr)
    return refuse (error->message);
  const std::string owner (owner_text);

  DWORD user_error = ERROR_SUCCESS, groups_error = ERROR_SUCCESS;
  auto user = token_information (token, TokenUser, &user_error);
  auto groups = token_information (token, TokenGroups, &groups_error);
  CloseHandle (token);
  if (!user)
    return refuse ("the account of " + owner + " cannot be read: " + win32_message (user_error));
  if (!groups)
    return refuse ("the groups of " + owner + " cannot be read: " + win32_message (groups_error));

  PSID user_sid = reinterpret_cast<const TOKEN_USER *> (user->data ())->User.Sid;
  auto *token_groups = reinterpret_cast<const TOKEN_GROUPS *> (groups->data ());
  const size_t group_bytes = groups->size () * sizeof (ULONG_PTR);
  const size_t group_count = std::min<size_t> (
      token_groups->GroupCount, group_bytes < offsetof (TOKEN_GROUPS, Groups)
                                    ? 0
                                    : (group_bytes - offsetof (TOKEN_GROUPS, Groups)) / sizeof (SID_AND_ATTRIBUTES));
  for (const gchar *const *entry = control_users; entry != nullptr && *entry != nullptr; entry++)
    {
      Buffer storage;
      PSID sid = entry_sid (*entry, storage);
      if (sid == nullptr)
        continue;
      if (EqualSid (sid, user_sid))
        return TRUE;
      for (size_t i = 0; i < group_count; i++)
        {
          const SID_AND_ATTRIBUTES &group = token_groups->Groups[i];
          /* A group held for deny only (an elevated group in a filtered
           * token) grants nothing. */
          if ((group.Attributes & SE_GROUP_ENABLED) == 0 || (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0)
            continue;
          if (EqualSid (sid, group.Sid))
            return TRUE;
        }
    }
  return refuse ("the account " + sid_text (user_sid) + " of " + owner + " is not in ControlUsers");
}
