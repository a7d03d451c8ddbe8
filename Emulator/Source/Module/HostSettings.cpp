// The fixed build settings a scenario may patch in the host build, by the
// names the module gives them. Each entry points at the module's own
// variable inside the settings section.
#include <stdexcept>
#include <string>
#include <vector>

#include "Module/ModuleSections.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::emu {
namespace {

#define QUORVEL_HOST_SETTING(Name)                    \
  HostSetting {                                       \
#Name, static_cast < void *>(&Name), sizeof(Name) \
  }

#define QUORVEL_HOST_BYTE_SETTING(Name) \
  HostSetting { #Name, static_cast<void *>(&Name), sizeof(Name), true }

std::vector<HostSetting> BuildTable() {
  std::vector<HostSetting> table = {
      QUORVEL_HOST_SETTING(DebugPropertyMask),        QUORVEL_HOST_SETTING(FixedDebugPrintLevel),
      QUORVEL_HOST_SETTING(MaximumAsciiStringLength), QUORVEL_HOST_SETTING(PcdControlFlowEnforcementPropertyMask),
      QUORVEL_HOST_SETTING(StatusCodeReportMask),     QUORVEL_HOST_SETTING(DefaultDebugPrintLevel),
      QUORVEL_HOST_SETTING(_gUefiDriverRevision),     QUORVEL_HOST_SETTING(_gDriverUnloadImageCount),
      QUORVEL_HOST_SETTING(PciExpressBaseAddress),
      QUORVEL_HOST_SETTING(AcpiIoBaseDefault),
      QUORVEL_HOST_SETTING(UartUseMmio),
      QUORVEL_HOST_SETTING(UartRegisterBase),
      QUORVEL_HOST_SETTING(UartBaudRate),
      QUORVEL_HOST_SETTING(UartLineControl),
      QUORVEL_HOST_SETTING(UartFifoControl),
      QUORVEL_HOST_SETTING(UartClockRate),
      QUORVEL_HOST_BYTE_SETTING(UartPciPath),
      QUORVEL_HOST_SETTING(UartFifoSize),
      QUORVEL_HOST_SETTING(UartRegisterStride),
      QUORVEL_HOST_SETTING(UartRegisterInfoHookStatus),
      QUORVEL_HOST_SETTING(UartLineSettingsHookStatus),
      QUORVEL_HOST_SETTING(UartPlatformHookStatus),
  };
  SectionBounds section = ModuleSettingsSection();
  for (const auto &setting : table) {
    if (!section.Contains(setting.address, setting.width)) {
      throw std::logic_error(std::string("fixed setting ") + setting.name + " lies outside the settings section");
    }
  }
  return table;
}

#undef QUORVEL_HOST_SETTING
#undef QUORVEL_HOST_BYTE_SETTING

}  // namespace

const std::vector<HostSetting> &HostSettings() {
  static const std::vector<HostSetting> table = BuildTable();
  return table;
}

}  // namespace quorvel::emu
