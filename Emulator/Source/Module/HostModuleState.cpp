#include "Module/HostModuleState.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "Memory/SafeMemory.h"
#include "Module/ModuleSections.h"
#include "QuorvelEmu/HostPlatform.h"
#include "Module/HostModuleBinding.h"

namespace quorvel::emu {
namespace {

struct HostModuleGlobal {
  const char *name;
  const void *address;
  size_t width;
};

// The bound host build's globals, in the order of Module/HostModuleNames.inc;
// each was checked to be a value inside the state section when it was bound.
std::vector<HostModuleGlobal> BuildTable() {
  const HostModuleExports &module = HostModule();
  std::vector<HostModuleGlobal> table;
  for (size_t at = 0; at < module.global_count; ++at) {
    const HostModuleSymbol &global = module.globals[at];
    table.push_back({global.name, global.address, global.width});
  }
  return table;
}

const std::vector<HostModuleGlobal> &HostModuleGlobals() {
  static const std::vector<HostModuleGlobal> table = BuildTable();
  return table;
}

}  // namespace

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
