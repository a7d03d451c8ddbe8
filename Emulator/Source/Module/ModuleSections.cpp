// Section bounds of the bound host build of the module.
#include "Module/ModuleSections.h"

#include "Module/HostModuleBinding.h"

namespace quorvel::emu {

SectionBounds ModuleStateSection() {
  const HostModuleExports &module = HostModule();
  return {module.state_begin, module.state_end};
}
SectionBounds ModuleSettingsSection() {
  const HostModuleExports &module = HostModule();
  return {module.settings_begin, module.settings_end};
}

}  // namespace quorvel::emu
