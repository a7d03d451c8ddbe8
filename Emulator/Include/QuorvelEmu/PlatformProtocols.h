// Every protocol and table the platform itself provides, one row each: the
// key that the scenario's [protocols] table and the install-protocol step
// name it by, its switch in ProtocolSet, where it goes, the GUID it goes
// there under, and whether it may appear after the entry. The scenario
// reader, the platform's set-up and its install step all read these rows;
// none spells a key again.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

// Where a platform protocol or table goes when it is present.
enum class ProtocolHome {
  BootDatabase,        // a new handle in the boot-time protocol database
  SmmDatabase,         // a new handle in the SMM protocol database (instance in SMRAM)
  ConfigurationTable,  // an entry of the system table's configuration table
  RuntimeServices,     // a slot of the runtime services table (gRT->GetVariable)
  ImageHandle,         // on each image's own handle
};

struct PlatformProtocolInfo {
  const char *key;
  bool ProtocolSet::*present;
  ProtocolHome home;
  const EFI_GUID *guid;  // nullptr for a runtime services slot
  bool may_appear_later;
};

inline constexpr PlatformProtocolInfo kSmmBaseProtocol{"smm_base", &ProtocolSet::smm_base, ProtocolHome::BootDatabase,
                                                       &gEfiSmmBase2ProtocolGuid, true};
inline constexpr PlatformProtocolInfo kSmmAccessProtocol{"smm_access", &ProtocolSet::smm_access,
                                                         ProtocolHome::BootDatabase, &gEfiSmmAccess2ProtocolGuid, true};
inline constexpr PlatformProtocolInfo kSmmStatusCodeProtocol{
    "smm_status_code", &ProtocolSet::smm_status_code, ProtocolHome::SmmDatabase, &gEfiSmmStatusCodeProtocolGuid, true};
inline constexpr PlatformProtocolInfo kRuntimeStatusCodeProtocol{
    "runtime_status_code", &ProtocolSet::runtime_status_code, ProtocolHome::BootDatabase,
    &gEfiStatusCodeRuntimeProtocolGuid, true};
inline constexpr PlatformProtocolInfo kSmmVariableProtocol{
    "smm_variable", &ProtocolSet::smm_variable, ProtocolHome::SmmDatabase, &gEfiSmmVariableProtocolGuid, true};
inline constexpr PlatformProtocolInfo kRuntimeVariableService{"runtime_variable", &ProtocolSet::runtime_variable,
                                                              ProtocolHome::RuntimeServices, nullptr, true};
// The loaded-image protocol belongs to an image from its start.
inline constexpr PlatformProtocolInfo kLoadedImageProtocol{
    "loaded_image", &ProtocolSet::loaded_image, ProtocolHome::ImageHandle, &gEfiLoadedImageProtocolGuid, false};
inline constexpr PlatformProtocolInfo kDxeServicesTable{"dxe_services_table", &ProtocolSet::dxe_services_table,
                                                        ProtocolHome::ConfigurationTable, &gEfiDxeServicesTableGuid,
                                                        true};
inline constexpr PlatformProtocolInfo kHobListTable{"hob_list", &ProtocolSet::hob_list,
                                                    ProtocolHome::ConfigurationTable, &gEfiHobListGuid, true};
// The settings protocols.
inline constexpr PlatformProtocolInfo kPcdProtocol{"pcd", &ProtocolSet::pcd, ProtocolHome::BootDatabase,
                                                   &gPcdProtocolGuid, true};
inline constexpr PlatformProtocolInfo kPiPcdProtocol{"pi_pcd", &ProtocolSet::pi_pcd, ProtocolHome::BootDatabase,
                                                     &gEfiPcdProtocolGuid, true};
inline constexpr PlatformProtocolInfo kGetPcdInfoProtocol{"get_pcd_info", &ProtocolSet::get_pcd_info,
                                                          ProtocolHome::BootDatabase, &gGetPcdInfoProtocolGuid, true};
inline constexpr PlatformProtocolInfo kPiGetPcdInfoProtocol{
    "pi_get_pcd_info", &ProtocolSet::pi_get_pcd_info, ProtocolHome::BootDatabase, &gEfiGetPcdInfoProtocolGuid, true};
inline constexpr PlatformProtocolInfo kSmmPiPcdProtocol{"smm_pi_pcd", &ProtocolSet::smm_pi_pcd,
                                                        ProtocolHome::SmmDatabase, &gEfiPcdProtocolGuid, true};

// In the order the scenario documents them; the platform installs those of
// one database in this order.
inline constexpr const PlatformProtocolInfo *kPlatformProtocols[] = {
    &kSmmBaseProtocol,       &kSmmAccessProtocol,
    &kSmmStatusCodeProtocol, &kRuntimeStatusCodeProtocol,
    &kSmmVariableProtocol,   &kRuntimeVariableService,
    &kLoadedImageProtocol,   &kDxeServicesTable,
    &kHobListTable,          &kPcdProtocol,
    &kPiPcdProtocol,         &kGetPcdInfoProtocol,
    &kPiGetPcdInfoProtocol,  &kSmmPiPcdProtocol,
};

// The row of that key, else nullptr.
constexpr const PlatformProtocolInfo *FindPlatformProtocol(std::string_view key) {
  for (const PlatformProtocolInfo *row : kPlatformProtocols) {
    if (key == row->key) return row;
  }
  return nullptr;
}

namespace protocol_rows {
// A key names one row, and a switch of ProtocolSet belongs to one key.
constexpr bool RowsAreUnique() {
  for (size_t i = 0; i < std::size(kPlatformProtocols); ++i) {
    for (size_t j = i + 1; j < std::size(kPlatformProtocols); ++j) {
      if (std::string_view(kPlatformProtocols[i]->key) == kPlatformProtocols[j]->key) return false;
      if (kPlatformProtocols[i]->present == kPlatformProtocols[j]->present) return false;
    }
  }
  return true;
}
static_assert(RowsAreUnique());
}  // namespace protocol_rows

}  // namespace quorvel::emu
