// The settings (PCD) protocols the platform provides, each optional: the
// boot-time PCD_PROTOCOL, EFI_PCD_PROTOCOL, GET_PCD_INFO_PROTOCOL and
// EFI_GET_PCD_INFO_PROTOCOL, and the SMM instance of EFI_PCD_PROTOCOL (in
// SMRAM). Both EFI_PCD_PROTOCOL instances answer Get64 from one store of
// dynamic settings, (token space, token number) -> 64-bit value; every other
// member traps as an unexpected service.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Memory/PlatformArena.h"
#include "Protocol/PiPcd.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/PlatformProtocols.h"

namespace quorvel::emu {

class SettingsStore {
 public:
  explicit SettingsStore(const std::vector<DynamicSettingSpec> &settings);
  std::optional<uint64_t> Find(const EFI_GUID &token_space, uint64_t token) const;

 private:
  using Key = std::pair<std::string, uint64_t>;  // GUID bytes, token number
  std::map<Key, uint64_t> values_;
};

// Slots of the settings protocols the module only locates and converts.
constexpr size_t kPcdProtocolSlots = 31;
constexpr size_t kGetPcdInfoProtocolSlots = 3;
constexpr size_t kEfiGetPcdInfoProtocolSlots = 2;

struct SettingsProtocols : ArenaObject {
  explicit SettingsProtocols(const std::vector<DynamicSettingSpec> &settings) : store(settings) {}
  SettingsStore store;
  EFI_PCD_PROTOCOL boot_pi_pcd{};
  EFI_PCD_PROTOCOL *smm_pi_pcd = nullptr;  // in SMRAM
  std::array<void *, kPcdProtocolSlots> pcd{};
  std::array<void *, kGetPcdInfoProtocolSlots> get_pcd_info{};
  std::array<void *, kEfiGetPcdInfoProtocolSlots> pi_get_pcd_info{};
};

// Builds the instances (the SMM one in SMRAM) of the platform's settings
// protocols; nothing is installed yet.
void FillSettingsProtocols(HostPlatform::Impl &platform);
// The instance of a settings protocol row (QuorvelEmu/PlatformProtocols.h),
// which the platform installs like its other protocols; nullptr for a row
// that is not a settings protocol.
void *SettingsProtocolInstance(HostPlatform::Impl &platform, const PlatformProtocolInfo &row);
// Puts the instances under the platform's table watch.
void WatchSettingsProtocols(HostPlatform::Impl &platform);

}  // namespace quorvel::emu
