// The fixed build settings a scenario may patch in the host build, by the
// names the module gives them (Module/HostModuleNames.inc). Each entry
// points at the module's own variable inside the settings section of the
// bound host build.
#include <string>
#include <vector>

#include "Module/HostModuleBinding.h"
#include "Module/ModuleSections.h"

namespace quorvel::emu {
namespace {

std::vector<HostSetting> BuildTable() {
  const HostModuleExports &module = HostModule();
  std::vector<HostSetting> table;
  for (size_t at = 0; at < module.setting_count; ++at) {
    const HostModuleSymbol &setting = module.settings[at];
    table.push_back({setting.name, setting.address, setting.width, setting.kind != nullptr});
  }
  return table;
}

}  // namespace

const std::vector<HostSetting> &HostSettings() {
  static const std::vector<HostSetting> table = BuildTable();
  return table;
}

}  // namespace quorvel::emu
