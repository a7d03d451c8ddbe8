#include "Module/HostModuleState.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "Memory/SafeMemory.h"
#include "Module/ModuleSections.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::emu {
namespace {

struct HostModuleGlobal {
  const char *name;
  const void *address;
  size_t width;
};

#define QUORVEL_MODULE_GLOBAL(Name)                         \
  HostModuleGlobal {                                        \
#Name, static_cast < const void *>(&Name), sizeof(Name) \
  }

std::vector<HostModuleGlobal> BuildTable() {
  std::vector<HostModuleGlobal> table = {
      QUORVEL_MODULE_GLOBAL(gImageHandle),
      QUORVEL_MODULE_GLOBAL(gST),
      QUORVEL_MODULE_GLOBAL(gBS),
      QUORVEL_MODULE_GLOBAL(gRT),
      QUORVEL_MODULE_GLOBAL(gSmst),
      QUORVEL_MODULE_GLOBAL(gDS),
      QUORVEL_MODULE_GLOBAL(mHobList),
      QUORVEL_MODULE_GLOBAL(mSmramRanges),
      QUORVEL_MODULE_GLOBAL(mSmramRangeCount),
      QUORVEL_MODULE_GLOBAL(mDebugPrintErrorLevel),
      QUORVEL_MODULE_GLOBAL(mDebugPrintErrorLevelKnown),
      QUORVEL_MODULE_GLOBAL(mDriverEntryPointStatus),
      QUORVEL_MODULE_GLOBAL(mPlatformInfo),
      QUORVEL_MODULE_GLOBAL(mSettingsProtocol),
      QUORVEL_MODULE_GLOBAL(mPiSettingsProtocol),
      QUORVEL_MODULE_GLOBAL(mSettingsInfoProtocol),
      QUORVEL_MODULE_GLOBAL(mPiSettingsInfoProtocol),
      QUORVEL_MODULE_GLOBAL(mSmmPiSettingsProtocol),
      QUORVEL_MODULE_GLOBAL(mSettingsSmst),
      QUORVEL_MODULE_GLOBAL(mSettingsAddressChangeEvent),
      QUORVEL_MODULE_GLOBAL(mFlashMap),
      QUORVEL_MODULE_GLOBAL(mFlashMapInSmm),
      QUORVEL_MODULE_GLOBAL(mFlashMapSmst),
      QUORVEL_MODULE_GLOBAL(mFlashMapExitEvent),
      QUORVEL_MODULE_GLOBAL(mFlashMapBootServicesEnded),
      QUORVEL_MODULE_GLOBAL(mVariableRegionBase),
      QUORVEL_MODULE_GLOBAL(mVariableRegionSize),
      QUORVEL_MODULE_GLOBAL(mVariableFvDataStart),
      QUORVEL_MODULE_GLOBAL(mVariableSmst),
      QUORVEL_MODULE_GLOBAL(mSmmVariable),
      QUORVEL_MODULE_GLOBAL(mSmmVariableRegistration),
      QUORVEL_MODULE_GLOBAL(mVariableRt),
      QUORVEL_MODULE_GLOBAL(mVariableExitEvent),
      QUORVEL_MODULE_GLOBAL(mVariableBootServicesEnded),
      QUORVEL_MODULE_GLOBAL(mPlatformInfoSmmBase2),
      QUORVEL_MODULE_GLOBAL(mPlatformInfoSmst),
      QUORVEL_MODULE_GLOBAL(mReportStatusCode),
      QUORVEL_MODULE_GLOBAL(mStatusCodeProtocol),
      QUORVEL_MODULE_GLOBAL(mPciExpressBase),
      QUORVEL_MODULE_GLOBAL(mTscFrequency),
      QUORVEL_MODULE_GLOBAL(mBootTimestamp),
      QUORVEL_MODULE_GLOBAL(mSampledBootTimestamp),
      QUORVEL_MODULE_GLOBAL(mCpList),
  };
  const SectionBounds section = ModuleStateSection();
  for (const auto &global : table) {
    if (global.width > sizeof(uint64_t) || !section.Contains(global.address, global.width)) {
      throw std::logic_error(std::string("module global ") + global.name + " is not a value in the state section");
    }
  }
  return table;
}

#undef QUORVEL_MODULE_GLOBAL

const std::vector<HostModuleGlobal> &HostModuleGlobals() {
  static const std::vector<HostModuleGlobal> table = BuildTable();
  return table;
}

}  // namespace

std::vector<ModuleGlobalName> ModuleGlobalNames() {
  std::vector<ModuleGlobalName> names;
  for (const auto &global : HostModuleGlobals()) names.push_back({global.name, static_cast<uint8_t>(global.width)});
  return names;
}

std::vector<ModuleStateValue> ReadHostModuleState(const std::vector<uint8_t> *saved_state) {
  const SectionBounds section = ModuleStateSection();
  std::vector<ModuleStateValue> values;
  for (const auto &global : HostModuleGlobals()) {
    const auto *live = static_cast<const uint8_t *>(global.address);
    const uint8_t *source = saved_state == nullptr ? live : saved_state->data() + (live - section.begin);
    uint64_t value = 0;
    std::memcpy(&value, source, global.width);
    values.push_back({global.name, value, static_cast<uint8_t>(global.width)});
  }
  // The boot timestamp the module shares lives where mBootTimestamp points:
  // its value is shown beside the pointer.
  // A pointer into the module's own state refers to this image's copy of it.
  for (const auto &value : std::vector<ModuleStateValue>(values)) {
    if (value.name != "mBootTimestamp" || value.value == 0) continue;
    const auto *target = reinterpret_cast<const uint8_t *>(value.value);
    if (saved_state != nullptr && section.Contains(target, sizeof(uint64_t))) {
      uint64_t stamp = 0;
      std::memcpy(&stamp, saved_state->data() + (target - section.begin), sizeof(stamp));
      values.push_back({"*mBootTimestamp", stamp, 8});
    } else if (const auto stamp = SafeReadValue<uint64_t>(value.value)) {
      values.push_back({"*mBootTimestamp", *stamp, 8});
    }
  }
  return values;
}

}  // namespace quorvel::emu
