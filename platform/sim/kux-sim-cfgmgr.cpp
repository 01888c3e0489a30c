/* The simulated configuration manager (device node walk, properties,
 * enable and disable) and registry. */
#include "platform/sim/kux-sim-state.h"

namespace kux::sim {

// Answers device tree and registry calls from maps kept in memory. A device walk normally starts
// at the root that cm_locate gives and moves on through cm_relative, whose node numbers
// cm_property and cm_enable then take. Registry calls run from reg_open, which files the key's
// path under a new handle, through reg_query to reg_close. These entry points hold mu_ for their
// whole run, while key_exists and copy_registry_value take no lock of their own.
CONFIGRET
MachineState::cm_relative (const char *function, PDEVINST out, DEVINST from, int which)
{
  std::lock_guard lock (mu_);
  DWORD fault;
  // A fault set for this call wins over the argument checks, and *out stays untouched.
  if (faulted_call (function, &fault))
    return fault;
  if (out == nullptr)
    return kCrInvalidPointer;
  auto it = nodes_.find (from);
  if (it == nodes_.end ())
    return CR_INVALID_DEVNODE;
  const Node &node = it->second;
  if (which == 0)
    {
      if (node.children.empty ())
        return CR_NO_SUCH_DEVNODE;
      *out = node.children.front ();
      return CR_SUCCESS;
    }
  // Parent 0 marks the top of the tree, which has neither parent nor siblings, so both remaining
  // directions end here.
  if (node.parent == 0)
    return CR_NO_SUCH_DEVNODE;
  if (which == 2)
    {
      *out = node.parent;
      return CR_SUCCESS;
    }
  // The next sibling is the entry after this node in its parent's list: with children 4, 7 and 9,
  // asking from 7 gives 9, and asking from 9 gives CR_NO_SUCH_DEVNODE.
  const auto &siblings = nodes_[node.parent].children;
  auto pos = std::find (siblings.begin (), siblings.end (), from);
  if (pos == siblings.end () || pos + 1 == siblings.end ())
    return CR_NO_SUCH_DEVNODE;
  *out = *(pos + 1);
  return CR_SUCCESS;
}

CONFIGRET
MachineState::cm_locate (PDEVINST out, const char *id)
{
  std::lock_guard lock (mu_);
  DWORD fault;
  if (faulted_call ("CM_Locate_DevNodeA", &fault))
    return fault;
  if (out == nullptr)
    return kCrInvalidPointer;
  // Only a null or empty id resolves, to the root; no search by id is made.
  if (id != nullptr && *id != '\0')
    return CR_NO_SUCH_DEVNODE;
  *out = root_;
  return CR_SUCCESS;
}

CONFIGRET
MachineState::cm_property (DEVINST dn, ULONG property, PULONG type, PVOID buffer, PULONG length, bool wide)
{
  std::lock_guard lock (mu_);
  const char *function = wide ? "CM_Get_DevNode_Registry_PropertyW" : "CM_Get_DevNode_Registry_PropertyA";
  DWORD fault;
  if (faulted_call (function, &fault))
    return fault;
  if (length == nullptr)
    return kCrInvalidPointer;
  auto it = nodes_.find (dn);
  if (it == nodes_.end ())
    return CR_INVALID_DEVNODE;
  const std::string *value = property == CM_DRP_DRIVER       ? &it->second.driver_key
                             : property == CM_DRP_DEVICEDESC ? &it->second.description
                                                             : nullptr;
  if (value == nullptr)
    return CR_INVALID_PROPERTY;
  if (value->empty ())
    return CR_NO_SUCH_VALUE;

  /* The text with its terminator, as the variant gives it. */
  std::string text;
  if (wide)
    {
      // Each unit goes out low byte first, so "USB" takes 8 bytes here with its terminator,
      // against 4 in the ANSI branch.
      for (uint16_t unit : bytes::utf16_units (*value))
        {
          text.push_back (static_cast<char> (unit & 0xff));
          text.push_back (static_cast<char> (unit >> 8));
        }
      text.append (2, '\0');
    }
  else
    {
      // Characters that code page 1252 lacks become "?"; if the conversion fails altogether, the
      // UTF-8 text is used as it stands.
      g_autofree char *ansi = g_convert_with_fallback (value->c_str (), -1, "WINDOWS-1252", "UTF-8", "?", nullptr,
                                                       nullptr, nullptr);
      text = ansi != nullptr ? ansi : *value;
      text.push_back ('\0');
    }
  // A null buffer doubles as the size query: the caller reads the byte count from *length and
  // calls again.
  ULONG need = static_cast<ULONG> (text.size ());
  if (buffer == nullptr || *length < need)
    {
      *length = need;
      return CR_BUFFER_SMALL;
    }
  memcpy (buffer, text.data (), need);
  *length = need;
  if (type != nullptr)
    *type = REG_SZ;
  return CR_SUCCESS;
}

CONFIGRET
MachineState::cm_enable (const char *function, DEVINST dn, bool enable)
{
  std::lock_guard lock (mu_);
  DWORD fault;
  if (faulted_call (function, &fault))
    return fault;
  auto it = nodes_.find (dn);
  if (it == nodes_.end ())
    return CR_NO_SUCH_DEVNODE;
  if (enable)
    disabled_.erase (dn);
  else
    disabled_.insert (dn);
  // Recorded on every call, even when the node was already in the requested state.
  state_changes_.push_back ({ StateChange::Via::kConfigManager, it->second.driver_key,
                              static_cast<DWORD> (enable ? DICS_ENABLE : DICS_DISABLE), 0 });
  return CR_SUCCESS;
}

LSTATUS
MachineState::reg_open (HKEY parent, const char *subkey, PHKEY out, const char *function)
{
  std::lock_guard lock (mu_);
  DWORD fault;
  if (faulted_call (function, &fault))
    return static_cast<LSTATUS> (fault);
  if (parent != HKEY_LOCAL_MACHINE || subkey == nullptr || out == nullptr)
    return ERROR_INVALID_HANDLE;
  // Key paths are stored in lower case, which makes the look-up ignore case as Windows does.
  std::string key = lower (subkey);
  if (!key_exists (key))
    return ERROR_FILE_NOT_FOUND;
  uintptr_t h = new_handle_value ();
  keys_[h] = key;
  *out = reinterpret_cast<HKEY> (h);
  return ERROR_SUCCESS;
}

LSTATUS
MachineState::reg_query (HKEY hkey, const char *name, LPDWORD type, BYTE *data, LPDWORD size)
{
  std::lock_guard lock (mu_);
  count_call ("RegQueryValueExA");
  auto it = keys_.find (reinterpret_cast<uintptr_t> (hkey));
  if (it == keys_.end ())
    return ERROR_INVALID_HANDLE;
  // A key can exist only through a key below it or through the other value maps; it then opens but
  // has no entry here.
  auto kt = registry_.find (it->second);
  if (kt == registry_.end ())
    return ERROR_FILE_NOT_FOUND;
  auto vt = kt->second.find (lower (name != nullptr ? name : ""));
  if (vt == kt->second.end ())
    return ERROR_FILE_NOT_FOUND;
  // Set before the size check, so the caller learns the type even when the answer is
  // ERROR_MORE_DATA.
  if (type != nullptr)
    *type = REG_SZ;
  const std::string &text = vt->second;
  return copy_registry_value ({ reinterpret_cast<const uint8_t *> (text.c_str ()), text.size () + 1 }, data, size);
}

LSTATUS
MachineState::copy_registry_value (std::span<const uint8_t> value, BYTE *data, LPDWORD size)
{
  auto need = static_cast<DWORD> (value.size ());
  // Without a buffer this is a size query and succeeds, whereas a buffer that is too small fails;
  // both report the size needed.
  if (data == nullptr)
    {
      if (size != nullptr)
        *size = need;
      return ERROR_SUCCESS;
    }
  if (size == nullptr)
    return ERROR_INVALID_PARAMETER;
  if (*size < need)
    {
      *size = need;
      return ERROR_MORE_DATA;
    }
  memcpy (data, value.data (), need);
  *size = need;
  return ERROR_SUCCESS;
}

LSTATUS
MachineState::reg_close (HKEY hkey)
{
  std::lock_guard lock (mu_);
  count_call ("RegCloseKey");
  auto h = reinterpret_cast<uintptr_t> (hkey);
  /* Closing a key ends its notifications by signalling them. */
  std::erase_if (notifies_, [&] (const RegistryNotify &n) {
    if (n.key != h)
      return false;
    // Signalled before the entry goes, so that a thread waiting on the event wakes instead of
    // waiting on a closed key.
    signal_if_event (n.event);
    return true;
  });
  notify_all_waiters ();
  return keys_.erase (h) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

/* A key exists when values are set in it or in a key below it.  The
 * policies key exists on every system. */
bool
MachineState::key_exists (const std::string &lowered) const
{
  if (lowered == "software\\policies" || registry_.count (lowered) > 0 || registry_lists_.count (lowered) > 0
      || registry_values_.count (lowered) > 0)
    return true;
  // The trailing backslash keeps "software\foobar" from counting as a key below "software\foo".
  const std::string prefix = lowered + "\\";
  auto below = [&] (const auto &map) {
    // The maps are ordered, so if any key starts with the prefix, the first one not less than it
    // does; one look-up settles it.
    auto it = map.lower_bound (prefix);
    return it != map.end () && it->first.compare (0, prefix.size (), prefix) == 0;
  };
  return below (registry_) || below (registry_lists_) || below (registry_values_);
}

}  // namespace kux::sim
