/* The simulated machine's policy key, events and accounts: the wide registry
 * calls with REG_MULTI_SZ values and change notifications, waits on events,
 * and who owns a TCP connection.
 *
 * TCP tables and processes come from what this system knows: the kernel's
 * connection tables (/proc/net/tcp and tcp6), the socket inodes each process
 * holds (/proc/PID/fd) and its effective uid (/proc/PID/status).  Who made a
 * connection (kux_platform_open_tcp_owner_token) is the uid the kernel
 * recorded when the socket was created, asked of sock_diag for that one
 * connection, or read from the uid column of /proc/net/tcp and tcp6 where
 * the netlink interface is missing or refused.  A uid becomes a Windows
 * account through the machine's "accounts"; a uid that no account names has
 * no token user (ERROR_NONE_MAPPED).
 */
#include "platform/sim/kux-sim-state.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/socket.h>

#include "platform/kux-tcp-owner.h"

namespace kux::sim {

namespace {

/* A SID in its binary form: revision 1, the sub-authority count, the
 * 48-bit identifier authority (big-endian), then the 32-bit sub-authorities
 * (little-endian). */
std::optional<std::vector<uint8_t>>
sid_from_text (const std::string &text)
{
  // A text such as S-1-5-32-544 splits into five parts, so parts.size () - 3 is the number of
  // sub-authorities, here 2. The test for fewer than three parts must come first, or that
  // subtraction would wrap round.
  auto parts = split (text, '-');
  if (parts.size () < 3 || (parts[0] != "S" && parts[0] != "s") || parts[1] != "1" || parts.size () - 3 > 15)
    return std::nullopt;
  std::vector<uint64_t> numbers;
  for (size_t i = 2; i < parts.size (); i++)
    {
      // Each part must be plain decimal, without sign or blanks. The authority, at index 2, may
      // fill 48 bits and each sub-authority 32; a larger number rejects the whole text instead of
      // being cut short.
      guint64 n = 0;
      if (!g_ascii_string_to_unsigned (parts[i].c_str (), 10, 0, i == 2 ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull, &n,
                                       nullptr))
        return std::nullopt;
      numbers.push_back (n);
    }
  // numbers holds the authority and then the sub-authorities. For S-1-5-32-544 it is { 5, 32, 544
  // }, which gives 8 + 4 * 2 = 16 bytes, a count byte of 2, and 544 at offset 12.
  std::vector<uint8_t> sid (8 + 4 * (numbers.size () - 1));
  sid[0] = 1;
  sid[1] = static_cast<uint8_t> (numbers.size () - 1);
  // The highest byte goes first: the shifts run 40, 32, down to 0, so authority 5 leaves five zero
  // bytes and then a 5.
  for (int i = 0; i < 6; i++)
    sid[2 + i] = static_cast<uint8_t> (numbers[0] >> (8 * (5 - i)));
  for (size_t i = 1; i < numbers.size (); i++)
    le::write_u32 (sid, 8 + 4 * (i - 1), static_cast<uint32_t> (numbers[i]));
  return sid;
}

// The length comes from the count byte alone, so the SID must have passed sid_valid before: a
// count of 2 gives 16 bytes.
size_t
sid_length (const void *sid)
{
  return 8 + 4 * static_cast<size_t> (static_cast<const uint8_t *> (sid)[1]);
}

// The cast reads nothing, and the null test stands before the first access. Only the first two
// bytes are looked at; whether the memory really holds all the sub-authorities the count promises
// cannot be seen from here.
bool
sid_valid (const void *sid)
{
  auto *b = static_cast<const uint8_t *> (sid);
  return sid != nullptr && b[0] == 1 && b[1] <= 15;
}

// The reverse of sid_from_text. It checks nothing itself, so the caller tests the pointer with
// sid_valid first.
std::string
sid_to_text (const void *sid)
{
  auto *b = static_cast<const uint8_t *> (sid);
  uint64_t authority = 0;
  for (int i = 0; i < 6; i++)
    authority = authority << 8 | b[2 + i];
  std::string text = "S-1-" + std::to_string (authority);
  for (unsigned i = 0; i < b[1]; i++)
    {
      // The value is put together byte by byte, so neither the alignment of the SID nor the byte
      // order of the host matters. The casts come before the shifts because a byte promoted to int
      // could overflow when shifted by 24.
      uint32_t sub = static_cast<uint32_t> (b[8 + 4 * i]) | static_cast<uint32_t> (b[9 + 4 * i]) << 8
                     | static_cast<uint32_t> (b[10 + 4 * i]) << 16 | static_cast<uint32_t> (b[11 + 4 * i]) << 24;
      text += '-';
      text += std::to_string (sub);
    }
  return text;
}

// Null and text that is not valid UTF-16 both come back as an empty string, so a caller that must
// tell them from an empty name has to look at the pointer first.
std::string
utf8_of_wide (LPCWSTR text)
{
  if (text == nullptr)
    return {};
  g_autofree gchar *utf8 = g_utf16_to_utf8 (reinterpret_cast<const gunichar2 *> (text), -1, nullptr, nullptr, nullptr);
  return utf8 != nullptr ? utf8 : std::string ();
}

// Writes the units low byte first and closes them with a zero unit: "ab" becomes 61 00 62 00 00
// 00. The terminator counts towards the size of the value.
void
append_utf16 (std::vector<uint8_t> &out, const std::string &text)
{
  for (uint16_t unit : bytes::utf16_units (text))
    {
      out.push_back (static_cast<uint8_t> (unit & 0xFF));
      out.push_back (static_cast<uint8_t> (unit >> 8));
    }
  out.push_back (0);
  out.push_back (0);
}

/* Linux TCP states in the kernel's tables, as MIB_TCP_STATE numbers. */
DWORD
mib_state (unsigned linux_state)
{
  // The index is the Linux number: 1 (established) gives 5 and 10 (listening) gives 2. A state
  // past the end of the table gives 0, as does 0 itself.
  static const DWORD kStates[] = { 0, 5, 3, 4, 6, 7, 11, 1, 8, 9, 2, 10 };
  return linux_state < G_N_ELEMENTS (kStates) ? kStates[linux_state] : 0;
}

/* Socket inode -> the first process found holding it. */
std::map<unsigned long, DWORD>
socket_owners ()
{
  std::map<unsigned long, DWORD> owners;
  g_autoptr (GDir) proc = g_dir_open ("/proc", 0, nullptr);
  if (proc == nullptr)
    return owners;
  while (const char *entry = g_dir_read_name (proc))
    {
      guint64 pid = 0;
      // Only names that are whole decimal numbers are processes; "self", "net" and the like are
      // passed over.
      if (!g_ascii_string_to_unsigned (entry, 10, 1, G_MAXUINT32, &pid, nullptr))
        continue;
      g_autofree gchar *fd_path = g_strdup_printf ("/proc/%s/fd", entry);
      g_autoptr (GDir) fds = g_dir_open (fd_path, 0, nullptr);
      // The process may have ended since its name was read, or its descriptors may not be readable
      // for this user. Its sockets then stay without an owner, which GetExtendedTcpTable shows as
      // pid 0.
      if (fds == nullptr)
        continue;
      while (const char *fd = g_dir_read_name (fds))
        {
          g_autofree gchar *link_path = g_build_filename (fd_path, fd, nullptr);
          g_autofree gchar *target = g_file_read_link (link_path, nullptr);
          // A socket's link reads like "socket:[12345]"; files and pipes do not match the pattern.
          // emplace keeps an entry that is already there, so a socket shared by parent and child
          // stays with whichever process the directory listed first.
          unsigned long inode = 0;
          if (target != nullptr && sscanf (target, "socket:[%lu]", &inode) == 1)
            owners.emplace (inode, static_cast<DWORD> (pid));
        }
    }
  return owners;
}

// One line of the kernel's table. Addresses are kept as bytes in network order, with IPv4 using
// only the first four; ports are in host order; state is the Linux number, which mib_state
// translates. The inode is the key into the map from socket_owners.
struct KernelRow {
  uint8_t local[16] = {};
  uint16_t local_port = 0;
  uint8_t remote[16] = {};
  uint16_t remote_port = 0;
  unsigned state = 0;
  unsigned uid = 0;
  unsigned long inode = 0;
};

/* "0100007F:1F90": the address as the kernel's 32-bit words in host order,
 * which are the address bytes as they sit in memory. */
bool
parse_kernel_address (const std::string &text, size_t address_bytes, uint8_t *address, uint16_t *port)
{
  // Each address byte takes two hex digits, and the colon with four port digits makes five more
  // characters: for IPv4 the colon must be at 8 and the length 13. This check keeps the substr
  // calls below inside the text.
  size_t colon = text.find (':');
  if (colon != address_bytes * 2 || text.size () != colon + 5)
    return false;
  for (size_t word = 0; word < address_bytes / 4; word++)
    {
      guint64 value = 0;
      if (!g_ascii_string_to_unsigned (text.substr (word * 8, 8).c_str (), 16, 0, G_MAXUINT32, &value, nullptr))
        return false;
      auto w = static_cast<uint32_t> (value);
      memcpy (address + 4 * word, &w, 4);
    }
  // The port, unlike the address, is printed as a plain number: 1F90 is 8080 in host order.
  guint64 p = 0;
  if (!g_ascii_string_to_unsigned (text.substr (colon + 1).c_str (), 16, 0, 0xFFFF, &p, nullptr))
    return false;
  *port = static_cast<uint16_t> (p);
  return true;
}

// A table that cannot be opened gives an empty list, just like one without connections.
// table_owner therefore tests for the file before it takes an empty result as an answer.
std::vector<KernelRow>
kernel_rows (bool v6)
{
  std::vector<KernelRow> rows;
  std::ifstream file (v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline (file, line); /* the heading */
  while (std::getline (file, line))
    {
      std::istringstream fields (line);
      // The heading has more names than a line has fields: the two queue sizes are joined by a
      // colon into one word, and so are the timer's two numbers. That makes the inode the tenth
      // word.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      KernelRow row;
      if (!parse_kernel_address (local, v6 ? 16 : 4, row.local, &row.local_port)
          || !parse_kernel_address (remote, v6 ? 16 : 4, row.remote, &row.remote_port))
        continue;
      // The state is printed in hex, so a listening socket's "0A" is 10, while the uid is decimal.
      row.state = static_cast<unsigned> (strtoul (state.c_str (), nullptr, 16));
      row.uid = static_cast<unsigned> (strtoul (uid.c_str (), nullptr, 10));
      row.inode = inode;
      rows.push_back (row);
    }
  return rows;
}

/* What a look-up of a connection's creator found. */
enum class OwnerLookup {
  kFound,          /* an established socket, created by the uid given */
  kNotEstablished, /* the socket is there but closing: its creator is no longer recorded */
  kNotFound,       /* no such socket (or, from sock_diag, no TCP handler in the kernel) */
  kUnavailable,    /* the interface cannot be used here */
};

// For IPv4 only the first four bytes count; whatever stands in the rest of the arrays is ignored.
bool
same_address (const uint8_t *a, const uint8_t *b, bool v6)
{
  return memcmp (a, b, v6 ? 16 : 4) == 0;
}

/* The socket's record, asked of the kernel for this one connection
 * (SOCK_DIAG_BY_FAMILY without NLM_F_DUMP is a look-up by the 4-tuple). */
OwnerLookup
sock_diag_owner (const KuxTcpEndpoint &owner_end, const KuxTcpEndpoint &peer_end, unsigned *uid)
{
  // owner_end is the local side of the socket looked for and peer_end its remote side. On a
  // loopback connection both ends have a socket on this machine, so swapping the two would name
  // the creator of the wrong one.
  const bool v6 = owner_end.family == G_SOCKET_FAMILY_IPV6;
  int fd = socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0)
    return OwnerLookup::kUnavailable;
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer () { close (fd); }
  } closer{ fd };
  /* The kernel answers at once; the bound only keeps a worker from hanging
   * on a kernel that does not. */
  struct timeval timeout = { 2, 0 };
  // When the time runs out recv fails, which ends as kUnavailable and sends the caller on to the
  // table.
  setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // The request has to follow its header directly, since the kernel reads both as one message of
  // nlmsg_len bytes. Starting from all zeroes leaves the fields not set below, such as the
  // interface, unspecified.
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = v6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The endpoints carry their ports in host order, while sock_diag wants them in network order.
  message.request.id.idiag_sport = g_htons (owner_end.port);
  message.request.id.idiag_dport = g_htons (peer_end.port);
  memcpy (message.request.id.idiag_src, owner_end.address, v6 ? 16 : 4);
  memcpy (message.request.id.idiag_dst, peer_end.address, v6 ? 16 : 4);
  // The cookie would tie the request to one socket already seen. None has been seen here, so both
  // words say that there is no cookie to compare.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // A port id of zero, left by the initialiser, addresses the kernel itself.
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto (fd, &message, sizeof message, 0, reinterpret_cast<struct sockaddr *> (&kernel), sizeof kernel) < 0)
    return OwnerLookup::kUnavailable;

  // The buffer is read in place through nlmsghdr pointers, so it needs that type's alignment.
  alignas (struct nlmsghdr) char reply[8192];
  ssize_t got = recv (fd, reply, sizeof reply, 0);
  if (got < 0)
    return OwnerLookup::kUnavailable;
  auto left = static_cast<unsigned> (got);
  // NLMSG_OK makes sure that a whole message lies within the bytes left, and NLMSG_NEXT lowers
  // left as it moves on. An empty reply never enters the loop.
  for (auto *h = reinterpret_cast<struct nlmsghdr *> (reply); NLMSG_OK (h, left); h = NLMSG_NEXT (h, left))
    {
      if (h->nlmsg_type == NLMSG_ERROR)
        {
          // The length is checked before the payload is read, as the error record must lie wholly
          // inside the message.
          if (h->nlmsg_len < NLMSG_LENGTH (sizeof (struct nlmsgerr)))
            return OwnerLookup::kUnavailable;
          auto *e = static_cast<struct nlmsgerr *> (NLMSG_DATA (h));
          // The kernel sends errno negated, so -ENOENT becomes kNotFound. Any other code, a
          // refusal for instance, says nothing about the connection and counts as kUnavailable.
          return -e->error == ENOENT ? OwnerLookup::kNotFound : OwnerLookup::kUnavailable;
        }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH (sizeof (struct inet_diag_msg)))
        continue;
      // The length test above makes this record readable. A listening socket has remote port 0, so
      // the comparison below also keeps a listener on the same local port from passing for the
      // connection.
      auto *m = static_cast<struct inet_diag_msg *> (NLMSG_DATA (h));
      /* The kernel's answer is checked, not trusted to be the one asked for. */
      if (m->id.idiag_sport != g_htons (owner_end.port) || m->id.idiag_dport != g_htons (peer_end.port)
          || !same_address (reinterpret_cast<const uint8_t *> (m->id.idiag_src), owner_end.address, v6)
          || !same_address (reinterpret_cast<const uint8_t *> (m->id.idiag_dst), peer_end.address, v6))
        continue;
      /* A closing socket may be a time-wait record, whose uid reads 0. */
      if (m->idiag_state != TCP_ESTABLISHED)
        return OwnerLookup::kNotEstablished;
      *uid = m->idiag_uid;
      return OwnerLookup::kFound;
    }
  // No message matched the request. This is kUnavailable and not kNotFound, because the kernel has
  // not said that the connection is missing.
  return OwnerLookup::kUnavailable;
}

/* The same record from the kernel's table: its uid column. */
OwnerLookup
table_owner (const KuxTcpEndpoint &owner_end, const KuxTcpEndpoint &peer_end, unsigned *uid)
{
  const bool v6 = owner_end.family == G_SOCKET_FAMILY_IPV6;
  // kernel_rows cannot report a missing file, and an empty list would otherwise be taken to mean
  // that the connection does not exist.
  if (!g_file_test (v6 ? "/proc/net/tcp6" : "/proc/net/tcp", G_FILE_TEST_EXISTS))
    return OwnerLookup::kUnavailable;
  // Each connection has a row for every end that lives on this machine, so local and remote must
  // match in this order. The first matching row decides.
  for (const KernelRow &row : kernel_rows (v6))
    if (row.local_port == owner_end.port && row.remote_port == peer_end.port
        && same_address (row.local, owner_end.address, v6) && same_address (row.remote, peer_end.address, v6))
      {
        // The uid column is not used for a closing connection: a time-wait row shows uid 0 there,
        // and the connection would be taken for one of root's.
        if (row.state != TCP_ESTABLISHED)
          return OwnerLookup::kNotEstablished;
        *uid = row.uid;
        return OwnerLookup::kFound;
      }
  return OwnerLookup::kNotFound;
}

/* The effective uid of a process; nullopt when it is gone. */
std::optional<unsigned>
process_uid (DWORD pid)
{
  // When the process is gone the file does not open, the loop body never runs and the result is
  // nullopt.
  std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
  std::string line;
  while (std::getline (status, line))
    {
      unsigned real = 0, effective = 0;
      // The line lists the real uid first and the effective one second, and the blank in the
      // pattern also matches tabs. For a set-uid program started by user 1000, with "Uid: 1000 0 0
      // 0", the result is 0.
      if (sscanf (line.c_str (), "Uid: %u %u", &real, &effective) == 2)
        return effective;
    }
  return std::nullopt;
}

}  // namespace

/* ---- Registry ----------------------------------------------------------- */

std::map<std::string, std::string>
MachineState::registry_values () const
{
  // Builds one string per key, meant only for comparing two snapshots. Each of the three stores
  // puts its own mark after the name, so a value that moves from one store to another also counts
  // as changed. A key without values gets no entry, so adding or removing an empty key goes
  // unnoticed.
  std::map<std::string, std::string> flat;
  for (const auto &[key, values] : registry_)
    for (const auto &[name, value] : values)
      flat[key] += name + '\1' + value + '\2';
  for (const auto &[key, values] : registry_lists_)
    for (const auto &[name, texts] : values)
      {
        std::string &out = flat[key];
        // Each text is closed by its own mark, which keeps the list "a", "b" apart from the single
        // text "ab".
        out += name + '\3';
        for (const auto &t : texts)
          out += t + '\1';
        out += '\2';
      }
  for (const auto &[key, values] : registry_values_)
    for (const auto &[name, value] : values)
      {
        std::string &out = flat[key];
        out += name + '\4' + std::to_string (value.type) + '\1';
        out.append (value.data.begin (), value.data.end ());
        // Raw data may hold the marks themselves, so its size is added to the string as well.
        out += '\2' + std::to_string (value.data.size ()) + '\2';
      }
  return flat;
}

// before must be a result of registry_values taken ahead of the change. This method changes
// notifies_ without locking, and reg_notify guards that list with mu_, so the caller has to hold
// mu_.
void
MachineState::notify_registry_changes (const std::map<std::string, std::string> &before)
{
  if (notifies_.empty ())
    return;
  auto after = registry_values ();
  std::vector<std::string> changed;
  // This loop finds keys that were altered or have vanished, the next one keys that are new, so no
  // key is listed twice.
  for (const auto &[key, value] : before)
    {
      auto it = after.find (key);
      if (it == after.end () || it->second != value)
        changed.push_back (key);
    }
  for (const auto &[key, value] : after)
    if (before.count (key) == 0)
      changed.push_back (key);
  if (changed.empty ())
    return;
  // A registration is good for one change: it is removed once its event has been signalled, and
  // the watcher must register again to hear of the next. One whose key handle has been closed is
  // dropped without a signal.
  std::erase_if (notifies_, [&] (const RegistryNotify &n) {
    auto kt = keys_.find (n.key);
    if (kt == keys_.end ())
      return true;
    const std::string &path = kt->second;
    bool hit = false;
    // The backslash is part of the compared prefix: a subtree watch on A\B is hit by A\B\C but not
    // by A\BC. Without subtree only the key itself counts.
    for (const auto &key : changed)
      hit = hit || key == path || (n.subtree && key.compare (0, path.size () + 1, path + "\\") == 0);
    if (!hit)
      return false;
    signal_if_event (n.event);
    return true;
  });
  // Waiters are woken once, after the whole list has been gone through, so they find every event
  // of this change already signalled.
  notify_all_waiters ();
}

LSTATUS
MachineState::reg_query_wide (HKEY hkey, const std::string &name, LPDWORD type, BYTE *data, LPDWORD size)
{
  std::lock_guard lock (mu_);
  DWORD fault;
  // A planned fault comes before the handle is looked up, so it is returned even for a handle that
  // is not open.
  if (faulted_call ("RegQueryValueExW", &fault))
    return static_cast<LSTATUS> (fault);
  auto it = keys_.find (reinterpret_cast<uintptr_t> (hkey));
  if (it == keys_.end ())
    return ERROR_INVALID_HANDLE;
  std::vector<uint8_t> value;
  DWORD value_type = 0;
  auto lt = registry_lists_.find (it->second);
  auto st = registry_.find (it->second);
  auto vt = registry_values_.find (it->second);
  // The same name may stand in more than one store: a typed value hides a list, and a list hides a
  // plain text. The name is looked up in lower case each time, so the caller's spelling does not
  // matter.
  if (vt != registry_values_.end () && vt->second.count (lower (name)) > 0)
    {
      const RegistryValue &v = vt->second.at (lower (name));
      value_type = v.type;
      value = v.data;
    }
  else if (lt != registry_lists_.end () && lt->second.count (lower (name)) > 0)
    {
      value_type = REG_MULTI_SZ;
      // Each text brings its own terminator and the list is closed by one more. "a" and "b" give
      // 61 00 00 00 62 00 00 00 00 00, ten bytes; an empty list is just the closing two.
      for (const auto &text : lt->second.at (lower (name)))
        append_utf16 (value, text);
      value.push_back (0);
      value.push_back (0);
    }
  else if (st != registry_.end () && st->second.count (lower (name)) > 0)
    {
      value_type = REG_SZ;
      append_utf16 (value, st->second.at (lower (name)));
    }
  else
    return ERROR_FILE_NOT_FOUND;
  // The type is written before the data is copied, so the caller has it whatever the copy returns.
  if (type != nullptr)
    *type = value_type;
  return copy_registry_value (value, data, size);
}

LSTATUS
MachineState::reg_notify (HKEY hkey, bool subtree, HANDLE event, bool asynchronous)
{
  std::lock_guard lock (mu_);
  DWORD fault;
  if (faulted_call ("RegNotifyChangeKeyValue", &fault))
    return static_cast<LSTATUS> (fault);
  auto h = reinterpret_cast<uintptr_t> (hkey);
  /* Only the asynchronous form: a synchronous wait could not be ended. */
  if (keys_.count (h) == 0 || !asynchronous
      || find_handle (reinterpret_cast<uintptr_t> (event), HandleKind::kEvent) == nullptr)
    return ERROR_INVALID_PARAMETER;
  // The handle is stored, not the key's path. That is how notify_registry_changes can tell that
  // the key has been closed. Registering twice makes two entries.
  notifies_.push_back ({ h, reinterpret_cast<uintptr_t> (event), subtree });
  return ERROR_SUCCESS;
}

/* ---- Events ------------------------------------------------------------- */

BOOL
MachineState::set_event (HANDLE event, DWORD *error)
{
  std::lock_guard lock (mu_);
  HandleInfo *ev = find_handle (reinterpret_cast<uintptr_t> (event), HandleKind::kEvent);
  if (ev == nullptr)
    {
      *error = ERROR_INVALID_HANDLE;
      return FALSE;
    }
  // The event stays signalled until a wait takes it. Every waiter is woken, but each looks again
  // under mu_, so only one of them gets an auto-reset event.
  ev->signalled = true;
  notify_all_waiters ();
  return TRUE;
}

// Returns WAIT_OBJECT_0 plus the lowest index that is signalled. The events are looked at before
// any waiting, so a slice of 0 is a plain poll.
DWORD
MachineState::wait_for_events (const HANDLE *events, DWORD count, guint slice_ms, DWORD *error)
{
  std::unique_lock lock (mu_);
  // The deadline is fixed once. Wake-ups meant for other waiters send the loop round again but do
  // not lengthen the slice.
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (slice_ms);
  /* The events stay listed while this waits, on every way out. */
  struct Waited {
    // The object is declared after lock, so it is destroyed before it, and the entries are removed
    // while mu_ is still held.
    std::unordered_multiset<uintptr_t> &set;
    const HANDLE *events;
    DWORD count;
    ~Waited ()
    {
      // Exactly one entry goes for each handle. Erasing by value would also remove the entries of
      // other threads that wait on the same event, or of a handle listed twice.
      for (DWORD i = 0; i < count; i++)
        set.erase (set.find (reinterpret_cast<uintptr_t> (events[i])));
    }
  } waited{ multi_waited_, events, count };
  for (DWORD i = 0; i < count; i++)
    multi_waited_.insert (reinterpret_cast<uintptr_t> (events[i]));
  while (true)
    {
      for (DWORD i = 0; i < count; i++)
        {
          // The handles are looked up afresh on every round because the wait gives up mu_, and
          // another thread may close one meanwhile. The wait then fails instead of using a stale
          // pointer.
          HandleInfo *ev = find_handle (reinterpret_cast<uintptr_t> (events[i]), HandleKind::kEvent);
          if (ev == nullptr)
            {
              *error = ERROR_INVALID_HANDLE;
              return WAIT_FAILED;
            }
          if (ev->signalled)
            {
              // Only the event that is returned is consumed. Others that are signalled too keep
              // their state for a later wait.
              if (ev->auto_reset)
                ev->signalled = false;
              return WAIT_OBJECT_0 + i;
            }
        }
      // An event signalled just as the time runs out is not lost: it stays signalled, and the next
      // call finds it in its first round.
      if (events_cv_.wait_until (lock, deadline) == std::cv_status::timeout)
        return WAIT_TIMEOUT;
    }
}

/* ---- Processes and tokens ----------------------------------------------- */

HANDLE
MachineState::open_process (DWORD pid, DWORD *error)
{
  std::lock_guard lock (mu_);
  if (faulted_call ("OpenProcess", error))
    return nullptr;
  // The uid is read once, when the process is opened, and kept with the handle, so later queries
  // do not change if the process ends or its pid is used again. A pid without a process gives
  // ERROR_INVALID_PARAMETER.
  auto uid = process_uid (pid);
  if (!uid)
    {
      *error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
  HandleInfo info;
  info.kind = HandleKind::kProcess;
  info.path = "process " + std::to_string (pid);
  info.pid = pid;
  info.uid = *uid;
  uintptr_t h = new_handle_value ();
  handles_[h] = info;
  return reinterpret_cast<HANDLE> (h);
}

HANDLE
MachineState::open_process_token (HANDLE process, DWORD *error)
{
  std::lock_guard lock (mu_);
  if (faulted_call ("OpenProcessToken", error))
    return nullptr;
  const HandleInfo *process_info = find_handle (reinterpret_cast<uintptr_t> (process), HandleKind::kProcess);
  if (process_info == nullptr)
    {
      *error = ERROR_INVALID_HANDLE;
      return nullptr;
    }
  // The token starts as a copy of the process entry and so carries its pid and uid. Closing the
  // process handle afterwards does not affect it. The copy is taken before the handle table grows
  // below, and process_info is not used after that.
  HandleInfo info = *process_info;
  info.kind = HandleKind::kToken;
  info.path = "token of process " + std::to_string (info.pid);
  uintptr_t h = new_handle_value ();
  handles_[h] = info;
  return reinterpret_cast<HANDLE> (h);
}

HANDLE
MachineState::open_account_token (unsigned uid, DWORD *error)
{
  std::lock_guard lock (mu_);
  // This answers to the same fault name as open_process_token, so a fault planned for
  // OpenProcessToken reaches both ways of getting a token.
  if (faulted_call ("OpenProcessToken", error))
    return nullptr;
  HandleInfo info;
  info.kind = HandleKind::kToken;
  info.path = "token of uid " + std::to_string (uid);
  // The uid is not checked against the accounts here. For one that no account names the token
  // still opens, and token_information is what fails.
  info.uid = uid;
  uintptr_t h = new_handle_value ();
  handles_[h] = info;
  return reinterpret_cast<HANDLE> (h);
}

// The result points into spec_.accounts and lasts only as long as that list is left alone. When
// two accounts share a uid the first one counts.
const Account *
MachineState::account_for_uid (unsigned uid) const
{
  for (const auto &account : spec_.accounts)
    if (account.uid == uid)
      return &account;
  return nullptr;
}

BOOL
MachineState::token_information (HANDLE token, int what, void *buffer, DWORD size, DWORD *returned, DWORD *error)
{
  std::lock_guard lock (mu_);
  if (faulted_call ("GetTokenInformation", error))
    return FALSE;
  const HandleInfo *token_info = find_handle (reinterpret_cast<uintptr_t> (token), HandleKind::kToken);
  if (token_info == nullptr)
    {
      *error = ERROR_INVALID_HANDLE;
      return FALSE;
    }
  const Account *account = account_for_uid (token_info->uid);
  if (account == nullptr)
    {
      *error = ERROR_NONE_MAPPED;
      return FALSE;
    }
  /* The structure, then the SIDs it points at, in one buffer. */
  std::vector<std::pair<std::vector<uint8_t>, DWORD>> sids;
  size_t header = 0;
  if (what == TokenUser)
    {
      auto sid = sid_from_text (account->sid);
      if (!sid)
        {
          *error = ERROR_NONE_MAPPED;
          return FALSE;
        }
      sids.push_back ({ *sid, 0 });
      header = sizeof (TOKEN_USER);
    }
  else if (what == TokenGroups)
    {
      constexpr DWORD kEnabled = 0x7; /* mandatory, enabled by default, enabled */
      // A group whose SID cannot be parsed is left out, whereas a bad SID for the user fails the
      // whole query.
      for (const auto &g : account->groups)
        if (auto sid = sid_from_text (g))
          sids.push_back ({ *sid, kEnabled });
      for (const auto &g : account->deny_only_groups)
        if (auto sid = sid_from_text (g))
          sids.push_back ({ *sid, SE_GROUP_USE_FOR_DENY_ONLY });
      // TOKEN_GROUPS is declared with one array element, so room for one is kept even when there
      // are no groups.
      header = offsetof (TOKEN_GROUPS, Groups) + std::max<size_t> (sids.size (), 1) * sizeof (SID_AND_ATTRIBUTES);
    }
  else
    {
      *error = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
  // The size is worked out before anything is written and is reported on success and on failure
  // alike. A caller can pass a null buffer first, allocate what is returned and ask again. For the
  // user S-1-5-18 it is sizeof (TOKEN_USER) plus 12.
  size_t need = header;
  for (const auto &[sid, attributes] : sids)
    need += sid.size ();
  *returned = static_cast<DWORD> (need);
  if (buffer == nullptr || size < need)
    {
      *error = ERROR_INSUFFICIENT_BUFFER;
      return FALSE;
    }
  auto *out = static_cast<uint8_t *> (buffer);
  memset (out, 0, need);
  size_t at = header;
  std::vector<SID_AND_ATTRIBUTES> entries;
  for (const auto &[sid, attributes] : sids)
    {
      memcpy (out + at, sid.data (), sid.size ());
      // The entries hold addresses inside the caller's own buffer, so a copy of the buffer would
      // still point into the old one. SID sizes are multiples of four, which keeps each following
      // SID aligned to four bytes.
      entries.push_back ({ out + at, attributes });
      at += sid.size ();
    }
  // TOKEN_USER consists of a single SID_AND_ATTRIBUTES, and this path has put exactly one entry in
  // the list.
  if (what == TokenUser)
    memcpy (out, entries.data (), sizeof (SID_AND_ATTRIBUTES));
  else
    {
      auto count = static_cast<DWORD> (entries.size ());
      memcpy (out, &count, sizeof count);
      // The array starts at offsetof and not right behind the count, since its pointers may need
      // padding before them. With no entries data () may be null, which memcpy must not be given.
      if (!entries.empty ())
        memcpy (out + offsetof (TOKEN_GROUPS, Groups), entries.data (), entries.size () * sizeof (SID_AND_ATTRIBUTES));
    }
  return TRUE;
}

BOOL
MachineState::lookup_account_name (const std::string &name, void *sid, DWORD *sid_size, WCHAR *domain,
                                   DWORD *domain_size, SID_NAME_USE *use, DWORD *error)
{
  std::lock_guard lock (mu_);
  count_call ("LookupAccountNameW");
  std::optional<std::string> found;
  SID_NAME_USE kind = SidTypeUser;
  // Accounts go before groups, and case is ignored in ASCII letters only. If accounts share a name
  // the last one wins; among groups it is the first.
  for (const auto &a : spec_.accounts)
    if (!a.name.empty () && g_ascii_strcasecmp (a.name.c_str (), name.c_str ()) == 0)
      found = a.sid;
  for (const auto &g : spec_.groups)
    if (!found && g_ascii_strcasecmp (g.name.c_str (), name.c_str ()) == 0)
      {
        found = g.sid;
        kind = SidTypeAlias;
      }
  // A name that is known but has a SID that cannot be parsed ends the same way as an unknown name.
  auto binary = found ? sid_from_text (*found) : std::nullopt;
  if (!binary)
    {
      *error = ERROR_NONE_MAPPED;
      return FALSE;
    }
  // The domain is the part before the backslash: "PC\anna" gives "PC".
  std::string domain_name = name.substr (0, name.find ('\\'));
  auto units = bytes::utf16_units (domain_name);
  auto need_sid = static_cast<DWORD> (binary->size ());
  auto need_domain = static_cast<DWORD> (units.size () + 1);
  // If either buffer is too small both sizes are reported, so one further call is enough. The
  // domain size then includes the terminator, 3 for "PC", while on success it is the length
  // without it, 2.
  if (sid == nullptr || *sid_size < need_sid || domain == nullptr || *domain_size < need_domain)
    {
      *sid_size = need_sid;
      *domain_size = need_domain;
      *error = ERROR_INSUFFICIENT_BUFFER;
      return FALSE;
    }
  memcpy (sid, binary->data (), binary->size ());
  *sid_size = need_sid;
  for (size_t i = 0; i < units.size (); i++)
    domain[i] = units[i];
  domain[units.size ()] = 0;
  *domain_size = need_domain - 1;
  if (use != nullptr)
    *use = kind;
  return TRUE;
}

}  // namespace kux::sim

/* ---- The Win32 stand-ins ------------------------------------------------ */

using kux::sim::current;
using kux::sim::fail_with;
using kux::sim::forward_call;
using kux::sim::last_error;
using kux::sim::MachineState;

namespace {

/* A wait wakes at least this often to see whether its machine is still the
 * installed one (a test may replace it; the old one is never signalled). */
constexpr guint kWaitSliceMs = 100;

}  // namespace

LSTATUS
RegOpenKeyExW (HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
  // Null has to be refused here, because utf8_of_wide would turn it into an empty subkey.
  if (lpSubKey == nullptr)
    return ERROR_INVALID_PARAMETER;
  std::string subkey = kux::sim::utf8_of_wide (lpSubKey);
  return current ()->state ().reg_open (hKey, subkey.c_str (), phkResult, "RegOpenKeyExW");
}

LSTATUS
RegQueryValueExW (HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, BYTE *lpData, LPDWORD lpcbData)
{
  // A null value name becomes the empty name on the way.
  return current ()->state ().reg_query_wide (hKey, kux::sim::utf8_of_wide (lpValueName), lpType, lpData, lpcbData);
}

LSTATUS
RegNotifyChangeKeyValue (HKEY hKey, BOOL bWatchSubtree, DWORD, HANDLE hEvent, BOOL fAsynchronous)
{
  return current ()->state ().reg_notify (hKey, bWatchSubtree != FALSE, hEvent, fAsynchronous != FALSE);
}

BOOL
SetEvent (HANDLE hEvent)
{
  // forward_call supplies the error pointer that the MachineState methods take as their last
  // argument.
  return forward_call (FALSE, &MachineState::set_event, hEvent);
}

DWORD
WaitForMultipleObjects (DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
  // Only waiting for any one of the events is offered; a request to wait for all of them is
  // refused.
  if (nCount == 0 || lpHandles == nullptr || bWaitAll)
    return fail_with (static_cast<DWORD> (ERROR_INVALID_PARAMETER), WAIT_FAILED);
  auto machine = current ();
  const gint64 start = g_get_monotonic_time ();
  while (true)
    {
      guint slice = kWaitSliceMs;
      // The time left is worked out from the start on every round, in milliseconds from a
      // microsecond clock. A wait of 250 ms runs in slices of about 100, 100 and 50 and ends with
      // one of 0. The clamp also covers a deadline that has already passed.
      if (dwMilliseconds != INFINITE)
        {
          gint64 left = static_cast<gint64> (dwMilliseconds) - (g_get_monotonic_time () - start) / 1000;
          slice = static_cast<guint> (std::clamp<gint64> (left, 0, kWaitSliceMs));
        }
      DWORD error = ERROR_SUCCESS;
      DWORD result = machine->state ().wait_for_events (lpHandles, nCount, slice, &error);
      if (result == WAIT_FAILED)
        return fail_with (error, WAIT_FAILED);
      if (result != WAIT_TIMEOUT)
        return result;
      // Checked after each slice, so a wait on a replaced machine ends with an error after about
      // one slice instead of running on for ever.
      if (current () != machine)
        return fail_with (static_cast<DWORD> (ERROR_INVALID_HANDLE), WAIT_FAILED);
      // Only a slice of 0 ends the wait, as that round polled the events at or after the deadline.
      // It also means that a timeout of 0 looks at the events once.
      if (dwMilliseconds != INFINITE && slice == 0)
        return WAIT_TIMEOUT;
    }
}

ULONG
GetExtendedTcpTable (PVOID pTcpTable, PDWORD pdwSize, BOOL, ULONG ulAf, TCP_TABLE_CLASS TableClass, ULONG)
{
  if (pdwSize == nullptr || (ulAf != AF_INET && ulAf != AF_INET6))
    return ERROR_INVALID_PARAMETER;
  if (TableClass != TCP_TABLE_OWNER_PID_ALL)
    return ERROR_NOT_SUPPORTED;
  {
    // The lock covers only the check for a planned fault. Reading /proc can take a while and needs
    // nothing from the machine.
    auto &state = current ()->state ();
    std::lock_guard lock (state.mu_);
    DWORD fault;
    if (state.faulted_call ("GetExtendedTcpTable", &fault))
      return fault;
  }
  const bool v6 = ulAf == AF_INET6;
  // Rows and owners are read one after the other, so a socket closed in between can appear without
  // its process.
  auto rows = kux::sim::kernel_rows (v6);
  auto owners = kux::sim::socket_owners ();
  const size_t row_size = v6 ? sizeof (MIB_TCP6ROW_OWNER_PID) : sizeof (MIB_TCPROW_OWNER_PID);
  const size_t header = v6 ? offsetof (MIB_TCP6TABLE_OWNER_PID, table) : offsetof (MIB_TCPTABLE_OWNER_PID, table);
  // Three IPv4 rows of 24 bytes behind the 4-byte count need 76 bytes; an empty table still has
  // room for one row. The table is read anew on each call and may have grown since the size was
  // asked for, so callers must be ready for ERROR_INSUFFICIENT_BUFFER more than once.
  const size_t need = header + std::max<size_t> (rows.size (), 1) * row_size;
  if (pTcpTable == nullptr || *pdwSize < need)
    {
      *pdwSize = static_cast<DWORD> (need);
      return ERROR_INSUFFICIENT_BUFFER;
    }
  auto *out = static_cast<uint8_t *> (pTcpTable);
  memset (out, 0, need);
  auto count = static_cast<DWORD> (rows.size ());
  memcpy (out, &count, sizeof count);
  for (size_t i = 0; i < rows.size (); i++)
    {
      const auto &r = rows[i];
      auto owner = owners.find (r.inode);
      // Pid 0 stands for a socket that no readable process holds, such as one in time-wait.
      DWORD pid = owner != owners.end () ? owner->second : 0;
      if (v6)
        {
          // The row is filled locally and then copied, so the caller's buffer needs no particular
          // alignment.
          MIB_TCP6ROW_OWNER_PID row{};
          memcpy (row.ucLocalAddr, r.local, 16);
          memcpy (row.ucRemoteAddr, r.remote, 16);
          // The port goes into the low 16 bits in network order: 8080, 0x1F90, is stored as 0x901F
          // on a little-endian host.
          row.dwLocalPort = g_htons (r.local_port);
          row.dwRemotePort = g_htons (r.remote_port);
          row.dwState = kux::sim::mib_state (r.state);
          row.dwOwningPid = pid;
          memcpy (out + header + i * row_size, &row, row_size);
        }
      else
        {
          MIB_TCPROW_OWNER_PID row{};
          // The bytes are already in network order, so they are copied without conversion.
          memcpy (&row.dwLocalAddr, r.local, 4);
          memcpy (&row.dwRemoteAddr, r.remote, 4);
          row.dwLocalPort = g_htons (r.local_port);
          row.dwRemotePort = g_htons (r.remote_port);
          row.dwState = kux::sim::mib_state (r.state);
          row.dwOwningPid = pid;
          memcpy (out + header + i * row_size, &row, row_size);
        }
    }
  *pdwSize = static_cast<DWORD> (need);
  return NO_ERROR;
}

HANDLE
OpenProcess (DWORD, BOOL, DWORD dwProcessId)
{
  return forward_call (static_cast<HANDLE> (nullptr), &MachineState::open_process, dwProcessId);
}

BOOL
OpenProcessToken (HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle)
{
  if (TokenHandle == nullptr)
    return fail_with (static_cast<DWORD> (ERROR_INVALID_PARAMETER), FALSE);
  *TokenHandle = forward_call (static_cast<HANDLE> (nullptr), &MachineState::open_process_token, ProcessHandle);
  // On failure the caller's handle has been overwritten with null.
  return *TokenHandle != nullptr ? TRUE : FALSE;
}

BOOL
GetTokenInformation (HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                     DWORD TokenInformationLength, PDWORD ReturnLength)
{
  // token_information writes the needed size through this pointer without testing it, so null must
  // be stopped here.
  if (ReturnLength == nullptr)
    return fail_with (static_cast<DWORD> (ERROR_INVALID_PARAMETER), FALSE);
  return forward_call (FALSE, &MachineState::token_information, TokenHandle, TokenInformationClass, TokenInformation,
                       TokenInformationLength, ReturnLength);
}

// The SID is allocated with GLib and belongs to the caller, who releases it with LocalFree. On
// failure *Sid is left as it was.
BOOL
ConvertStringSidToSidA (LPCSTR StringSid, PSID *Sid)
{
  if (StringSid == nullptr || Sid == nullptr)
    return fail_with (static_cast<DWORD> (ERROR_INVALID_PARAMETER), FALSE);
  auto binary = kux::sim::sid_from_text (StringSid);
  if (!binary)
    return fail_with (kux::sim::kErrorInvalidSid, FALSE);
  *Sid = g_memdup2 (binary->data (), binary->size ());
  return TRUE;
}

// The text is a GLib allocation as well and is released with LocalFree.
BOOL
ConvertSidToStringSidA (PSID Sid, LPSTR *StringSid)
{
  if (!kux::sim::sid_valid (Sid) || StringSid == nullptr)
    return fail_with (static_cast<DWORD> (ERROR_INVALID_PARAMETER), FALSE);
  *StringSid = g_strdup (kux::sim::sid_to_text (Sid).c_str ());
  return TRUE;
}

BOOL
LookupAccountNameW (LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid, LPWSTR ReferencedDomainName,
                    LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse)
{
  // Only the local machine can be asked, so a system name is refused. The two sizes are required,
  // while the buffers may be null when just the sizes are wanted.
  if (lpSystemName != nullptr || lpAccountName == nullptr || cbSid == nullptr || cchReferencedDomainName == nullptr)
    return fail_with (static_cast<DWORD> (ERROR_INVALID_PARAMETER), FALSE);
  return forward_call (FALSE, &MachineState::lookup_account_name, kux::sim::utf8_of_wide (lpAccountName), Sid, cbSid,
                       ReferencedDomainName, cchReferencedDomainName, peUse);
}

BOOL
EqualSid (PSID pSid1, PSID pSid2)
{
  if (!kux::sim::sid_valid (pSid1) || !kux::sim::sid_valid (pSid2))
    return fail_with (static_cast<DWORD> (ERROR_INVALID_PARAMETER), FALSE);
  size_t length = kux::sim::sid_length (pSid1);
  // FALSE is returned both for different SIDs and for invalid ones. Clearing the error lets the
  // caller tell them apart: ERROR_SUCCESS means that both were valid.
  last_error = ERROR_SUCCESS;
  // The lengths are compared first, so memcmp never runs past the end of the shorter SID.
  return length == kux::sim::sid_length (pSid2) && memcmp (pSid1, pSid2, length) == 0 ? TRUE : FALSE;
}

DWORD
GetLengthSid (PSID pSid)
{
  return kux::sim::sid_valid (pSid) ? static_cast<DWORD> (kux::sim::sid_length (pSid)) : 0;
}

HLOCAL
LocalFree (HLOCAL hMem)
{
  // This is the counterpart of the g_memdup2 and g_strdup in the SID conversions; null is
  // accepted.
  g_free (hMem);
  return nullptr;
}

HANDLE
kux_platform_open_tcp_owner_token (const KuxTcpEndpoint *owner_end, const KuxTcpEndpoint *peer_end, gchar **owner,
                                   GError **error)
{
  // Breaking one of these conditions returns null without setting error, unlike the failures
  // further down.
  g_return_val_if_fail (owner_end != nullptr && peer_end != nullptr, nullptr);
  g_return_val_if_fail (owner != nullptr && *owner == nullptr, nullptr);
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);

  auto machine = current ();
  /* A fault planned for "SOCK_DIAG_BY_FAMILY" stands for a system where the
   * netlink interface is refused (a sandbox without AF_NETLINK). */
  bool netlink_refused = false;
  {
    // The lock ends with this block: open_account_token takes mu_ itself later on, and the
    // look-ups may wait for the kernel.
    std::lock_guard lock (machine->state ().mu_);
    DWORD fault;
    netlink_refused = machine->state ().faulted_call ("SOCK_DIAG_BY_FAMILY", &fault);
  }
  unsigned uid = 0;
  using kux::sim::OwnerLookup;
  OwnerLookup found = netlink_refused ? OwnerLookup::kUnavailable
                                      : kux::sim::sock_diag_owner (*owner_end, *peer_end, &uid);
  /* ENOENT from sock_diag is also what a kernel without its TCP handler
   * says: the table tells the two apart. */
  if (found == OwnerLookup::kUnavailable || found == OwnerLookup::kNotFound)
    {
      OwnerLookup from_table = kux::sim::table_owner (*owner_end, *peer_end, &uid);
      // The table's answer replaces an earlier kNotFound only if the table could be read;
      // otherwise the kNotFound stands. After kUnavailable it is taken in any case. kFound and
      // kNotEstablished from sock_diag never get this far.
      if (from_table != OwnerLookup::kUnavailable || found == OwnerLookup::kUnavailable)
        found = from_table;
    }
  // Only kFound goes on past the switch, and it is the one result for which uid has been filled
  // in.
  switch (found)
    {
    case OwnerLookup::kFound:
      break;
    case OwnerLookup::kNotEstablished:
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                           "the other end of the connection is closing, so its account is no longer known");
      return nullptr;
    case OwnerLookup::kNotFound:
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                           "no local process owns the other end of the connection");
      return nullptr;
    case OwnerLookup::kUnavailable:
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                           "the owner of the connection cannot be looked up: neither sock_diag nor /proc/net/tcp "
                           "can be read");
      return nullptr;
    }
  DWORD open_error = ERROR_SUCCESS;
  HANDLE token = machine->state ().open_account_token (uid, &open_error);
  if (token == nullptr)
    {
      g_autofree gchar *message = g_win32_error_message (static_cast<gint> (open_error));
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "the token of uid %u cannot be opened: %s", uid, message);
      return nullptr;
    }
  *owner = g_strdup_printf ("uid %u", uid);
  // The caller owns both the token handle and the text in *owner, which is set only on success.
  return token;
}
