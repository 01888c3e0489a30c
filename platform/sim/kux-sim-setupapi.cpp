/* The simulated SetupAPI: device information sets, interfaces, properties
 * and the class installer. */
#include "platform/sim/kux-sim-state.h"

namespace kux::sim {

// Lists nodes depth first, each parent before its children and siblings in stored order. The root
// is walked but not listed, so a machine with nothing below it yields an empty list. An unknown id
// ends its branch without an error. The caller holds mu_.
void
MachineState::collect_nodes (DEVINST id, std::vector<DEVINST> &out)
{
  auto it = nodes_.find (id);
  if (it == nodes_.end ())
    return;
  if (id != root_)
    out.push_back (id);
  for (DEVINST child : it->second.children)
    collect_nodes (child, out);
}

// The set is a snapshot: later changes of the topology do not add or remove members, which is why
// find_member checks the node again. DIGCF_DEVICEINTERFACE is tested first and wins over
// DIGCF_ALLCLASSES. A GUID given with neither flag, or an interface GUID other than the two below,
// yields a valid but empty set.
HDEVINFO
MachineState::get_class_devs (const GUID *guid, DWORD flags, DWORD *error)
{
  std::lock_guard lock (mu_);
  if (faulted_call ("SetupDiGetClassDevsA", error))
    return INVALID_HANDLE_VALUE;
  DeviceInfoSet set;
  if (flags & DIGCF_DEVICEINTERFACE)
    {
      if (guid == nullptr)
        {
          *error = ERROR_INVALID_PARAMETER;
          return INVALID_HANDLE_VALUE;
        }
      set.interfaces = true;
      if (same_guid (*guid, kGuidDevinterfaceUsbHostController))
        {
          // The loop needs the index because hc_nodes_ is keyed by the controller's position in
          // the layout. Controllers without an interface path are left out.
          for (size_t i = 0; i < spec_.host_controllers.size (); i++)
            if (spec_.host_controllers[i].interface_path)
              set.members.push_back (
                  { hc_nodes_[i], *spec_.host_controllers[i].interface_path, *guid, std::nullopt, 0 });
        }
      else if (same_guid (*guid, kGuidDevinterfaceUsbHub))
        {
          for (auto &[hub, node] : hub_order_)
            set.members.push_back ({ node, "\\\\?\\" + hub->name, *guid, std::nullopt, 0 });
        }
    }
  else if (flags & DIGCF_ALLCLASSES)
    {
      // These members carry an empty path, the mark by which enum_device_interfaces skips them.
      std::vector<DEVINST> all;
      collect_nodes (root_, all);
      for (DEVINST id : all)
        set.members.push_back ({ id, "", {}, std::nullopt, 0 });
    }
  else if (guid == nullptr)
    {
      *error = ERROR_INVALID_PARAMETER;
      return INVALID_HANDLE_VALUE;
    }
  uintptr_t h = new_handle_value ();
  // The set lives until destroy_set erases it, and open_device_info_sets counts it until then.
  sets_[h] = std::move (set);
  *error = ERROR_SUCCESS;
  return reinterpret_cast<HDEVINFO> (h);
}

DeviceInfoSet *
MachineState::find_set (HDEVINFO set, DWORD *error)
{
  auto it = sets_.find (reinterpret_cast<uintptr_t> (set));
  if (it == sets_.end ())
    {
      *error = ERROR_INVALID_HANDLE;
      return nullptr;
    }
  return &it->second;
}

// Matches on DevInst alone and ignores the other fields the caller passes back. The pointer
// returned points into the set, so it may be used only under the lock.
SetMember *
MachineState::find_member (DeviceInfoSet &set, const SP_DEVINFO_DATA *data, DWORD *error)
{
  if (data == nullptr || data->cbSize != sizeof (SP_DEVINFO_DATA))
    {
      *error = kErrorInvalidUserBuffer;
      return nullptr;
    }
  for (auto &m : set.members)
    if (m.devinst == data->DevInst)
      {
        // A set can outlive its nodes. A device that has since gone gives ERROR_NO_SUCH_DEVINST,
        // while one that was not in the set gives ERROR_INVALID_PARAMETER. Callers then index
        // nodes_ directly, which would insert an empty node without this check.
        if (nodes_.count (m.devinst) == 0)
          {
            *error = ERROR_NO_SUCH_DEVINST;
            return nullptr;
          }
        return &m;
      }
  *error = ERROR_INVALID_PARAMETER;
  return nullptr;
}

SetMember *
MachineState::find_set_member (HDEVINFO hset, const SP_DEVINFO_DATA *info, DWORD *error)
{
  DeviceInfoSet *set = find_set (hset, error);
  return set != nullptr ? find_member (*set, info, error) : nullptr;
}

// The index counts only members that have a path and match the GUID (a null GUID matches any), and
// each call scans from the start.
BOOL
MachineState::enum_device_interfaces (HDEVINFO hset, const GUID *guid, DWORD index, SP_DEVICE_INTERFACE_DATA *data,
                                      DWORD *error)
{
  std::lock_guard lock (mu_);
  count_call ("SetupDiEnumDeviceInterfaces");
  DeviceInfoSet *set = find_set (hset, error);
  if (set == nullptr)
    return FALSE;
  if (data == nullptr || data->cbSize != sizeof (SP_DEVICE_INTERFACE_DATA))
    {
      *error = kErrorInvalidUserBuffer;
      return FALSE;
    }
  size_t seen = 0;
  for (size_t i = 0; i < set->members.size (); i++)
    {
      auto &m = set->members[i];
      if (m.path.empty () || (guid != nullptr && !same_guid (*guid, m.interface_guid)))
        continue;
      // With three members of which the first and third match, index 1 passes over i = 0 (seen
      // becomes 1) and stops at i = 2, so Reserved becomes 3.
      if (seen++ == index)
        {
          data->InterfaceClassGuid = m.interface_guid;
          data->Flags = kSpintActive;
          // This is the position in the whole set plus one, not the caller's index. Zero thus
          // remains free to mean that no enumeration filled the structure in, and
          // get_interface_detail refuses it.
          data->Reserved = i + 1;
          return TRUE;
        }
    }
  *error = ERROR_NO_MORE_ITEMS;
  return FALSE;
}

// Serves the usual pair of calls: one without a buffer to learn the size, one to fetch the path.
// All checks come before the copy, so a failing call leaves both the path and the info structure
// untouched.
BOOL
MachineState::get_interface_detail (HDEVINFO hset, const SP_DEVICE_INTERFACE_DATA *data,
                                    SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD size, DWORD *required,
                                    SP_DEVINFO_DATA *info, DWORD *error)
{
  std::lock_guard lock (mu_);
  count_call ("SetupDiGetDeviceInterfaceDetailA");
  DeviceInfoSet *set = find_set (hset, error);
  if (set == nullptr)
    return FALSE;
  // Reserved counts from one, so a value equal to the member count is still valid: with 3 members,
  // 3 names the last and 4 is refused.
  if (data == nullptr || data->Reserved == 0 || data->Reserved > set->members.size ())
    {
      *error = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
  const SetMember &m = set->members[data->Reserved - 1];
  // Counts the bytes before DevicePath, the path and its terminator. If DevicePath starts at
  // offset 4, a path of 20 characters needs 4 + 20 + 1 = 25 bytes.
  DWORD need = static_cast<DWORD> (offsetof (SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + m.path.size () + 1);
  // Stored ahead of the buffer checks, because the caller needs the size most when the call fails
  // for lack of room.
  if (required != nullptr)
    *required = need;
  // No buffer and size 0 is the size query; no buffer with a nonzero size is a caller's mistake
  // and gets a different error.
  if (detail == nullptr)
    {
      *error = size == 0 ? ERROR_INSUFFICIENT_BUFFER : kErrorInvalidUserBuffer;
      return FALSE;
    }
  // cbSize holds the fixed size of the structure, not that of the buffer, which arrives in @size.
  if (detail->cbSize != sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A))
    {
      *error = kErrorInvalidUserBuffer;
      return FALSE;
    }
  if (size < need)
    {
      *error = ERROR_INSUFFICIENT_BUFFER;
      return FALSE;
    }
  if (info != nullptr && info->cbSize != sizeof (SP_DEVINFO_DATA))
    {
      *error = kErrorInvalidUserBuffer;
      return FALSE;
    }
  memcpy (detail->DevicePath, m.path.c_str (), m.path.size () + 1);
  if (info != nullptr)
    {
      info->ClassGuid = kGuidUsbClass;
      info->DevInst = m.devinst;
      info->Reserved = data->Reserved;
    }
  return TRUE;
}

// Knows the driver key and the description only. Any other property fails with the same error as
// an empty value, so a caller cannot tell the two apart.
BOOL
MachineState::get_registry_property (HDEVINFO hset, const SP_DEVINFO_DATA *info, DWORD property, DWORD *type,
                                     BYTE *buffer, DWORD size, DWORD *required, DWORD *error)
{
  std::lock_guard lock (mu_);
  if (faulted_call ("SetupDiGetDeviceRegistryPropertyA", error))
    return FALSE;
  SetMember *m = find_set_member (hset, info, error);
  if (m == nullptr)
    return FALSE;
  const Node &node = nodes_[m->devinst];
  const std::string *value = property == SPDRP_DRIVER       ? &node.driver_key
                             : property == SPDRP_DEVICEDESC ? &node.description
                                                            : nullptr;
  if (value == nullptr || value->empty ())
    {
      *error = kErrorInvalidData;
      return FALSE;
    }
  // The terminator counts too: a description of 7 characters needs 8 bytes. The size and type are
  // also stored when the buffer turns out to be missing or short.
  DWORD need = static_cast<DWORD> (value->size () + 1);
  if (required != nullptr)
    *required = need;
  if (type != nullptr)
    *type = REG_SZ;
  if (buffer == nullptr || size < need)
    {
      *error = ERROR_INSUFFICIENT_BUFFER;
      return FALSE;
    }
  memcpy (buffer, value->c_str (), need);
  return TRUE;
}

// Erasing removes nothing for an unknown handle, so destroying a set twice gives
// ERROR_INVALID_HANDLE the second time. Property changes stored in its members go with it.
DWORD
MachineState::destroy_set (HDEVINFO hset)
{
  std::lock_guard lock (mu_);
  count_call ("SetupDiDestroyDeviceInfoList");
  return sets_.erase (reinterpret_cast<uintptr_t> (hset)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Unlike enum_device_interfaces, this takes the index as the position in the set, without
// filtering. Callers count up from 0 until ERROR_NO_MORE_ITEMS.
BOOL
MachineState::enum_device_info (HDEVINFO hset, DWORD index, SP_DEVINFO_DATA *data, DWORD *error)
{
  std::lock_guard lock (mu_);
  count_call ("SetupDiEnumDeviceInfo");
  DeviceInfoSet *set = find_set (hset, error);
  if (set == nullptr)
    return FALSE;
  if (data == nullptr || data->cbSize != sizeof (SP_DEVINFO_DATA))
    {
      *error = kErrorInvalidUserBuffer;
      return FALSE;
    }
  if (index >= set->members.size ())
    {
      *error = ERROR_NO_MORE_ITEMS;
      return FALSE;
    }
  data->ClassGuid = kGuidUsbClass;
  data->DevInst = set->members[index].devinst;
  data->Reserved = index + 1;
  return TRUE;
}

// Only stores the wanted change in the set's member; the device changes state when
// call_class_installer runs with DIF_PROPERTYCHANGE. Null parameters drop a stored change.
BOOL
MachineState::set_class_install_params (HDEVINFO hset, const SP_DEVINFO_DATA *info,
                                        const SP_CLASSINSTALL_HEADER *params, DWORD size, DWORD *error)
{
  std::lock_guard lock (mu_);
  if (faulted_call ("SetupDiSetClassInstallParamsA", error))
    return FALSE;
  SetMember *m = find_set_member (hset, info, error);
  if (m == nullptr)
    return FALSE;
  if (params == nullptr)
    {
      m->propchange.reset ();
      return TRUE;
    }
  if (params->cbSize != sizeof (SP_CLASSINSTALL_HEADER))
    {
      *error = kErrorInvalidUserBuffer;
      return FALSE;
    }
  // The header's cbSize covers the header alone, so @size must prove that the full structure is
  // there before the cast below reads past the header.
  if (params->InstallFunction != DIF_PROPERTYCHANGE || size < sizeof (SP_PROPCHANGE_PARAMS))
    {
      *error = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
  auto *pc = reinterpret_cast<const SP_PROPCHANGE_PARAMS *> (params);
  m->propchange = std::array<DWORD, 3>{ pc->StateChange, pc->Scope, pc->HwProfile };
  return TRUE;
}

// Carries out the change stored by set_class_install_params, and fails if there is none. The
// stored change is kept afterwards, so a second call repeats it. Other functions succeed without
// any effect.
BOOL
MachineState::call_class_installer (DI_FUNCTION function, HDEVINFO hset, const SP_DEVINFO_DATA *info, DWORD *error)
{
  std::lock_guard lock (mu_);
  if (faulted_call ("SetupDiCallClassInstaller", error))
    return FALSE;
  SetMember *m = find_set_member (hset, info, error);
  if (m == nullptr)
    return FALSE;
  if (function != DIF_PROPERTYCHANGE)
    return TRUE;
  if (!m->propchange)
    {
      *error = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
  auto [change, scope, profile] = *m->propchange;
  (void) profile;
  /* Starting and stopping apply to a configuration, not globally. */
  if ((change == DICS_START || change == DICS_STOP) && scope != DICS_FLAG_CONFIGSPECIFIC)
    {
      *error = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
  // The DICS_ values run without gaps from DICS_ENABLE (1) to DICS_STOP (5). DICS_PROPCHANGE (3)
  // passes this check but matches neither branch below, so it is recorded without enabling or
  // disabling anything.
  if (change < DICS_ENABLE || change > DICS_STOP)
    {
      *error = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
  Node &node = nodes_[m->devinst];
  if (change == DICS_ENABLE || change == DICS_START)
    disabled_.erase (m->devinst);
  else if (change == DICS_DISABLE || change == DICS_STOP)
    disabled_.insert (m->devinst);
  // Only the two restart flags pass from the node to the member, where get_device_install_params
  // reads them. Until a change has run, the member reports 0.
  m->install_flags = node.install_flags & (DI_NEEDRESTART | DI_NEEDREBOOT);
  // Recorded even if the device was already in the wanted state; calls refused above leave no
  // entry.
  state_changes_.push_back ({ StateChange::Via::kSetupApi, node.driver_key, change, scope });
  return TRUE;
}

BOOL
MachineState::get_device_install_params (HDEVINFO hset, const SP_DEVINFO_DATA *info, SP_DEVINSTALL_PARAMS_A *params,
                                         DWORD *error)
{
  std::lock_guard lock (mu_);
  count_call ("SetupDiGetDeviceInstallParamsA");
  SetMember *m = find_set_member (hset, info, error);
  if (m == nullptr)
    return FALSE;
  if (params == nullptr || params->cbSize != sizeof (SP_DEVINSTALL_PARAMS_A))
    {
      *error = kErrorInvalidUserBuffer;
      return FALSE;
    }
  // Saved first because the memset clears cbSize along with the rest.
  DWORD size = params->cbSize;
  memset (params, 0, sizeof (*params));
  params->cbSize = size;
  params->Flags = m->install_flags;
  return TRUE;
}

}  // namespace kux::sim
