// Shared pieces of the flash map, settings and variable tests: a platform
// with flash memory and a flash device map, and reading module globals out of
// a report.
#pragma once

#include <stdexcept>
#include <string>

#include "QuorvelEmu/ScenarioBuilders.h"
#include "module/ModuleTestSupport.h"

namespace quorvel::module_test {

// Where the tests' flash lies: below the sanitizer's shadow memory and clear
// of SMRAM.
constexpr uint64_t kFlashBase = 0x7F000000;
constexpr uint64_t kFlashSize = 0x20000;
// The variable volume at the start of flash, its header length, and the
// variable store inside it.
constexpr uint64_t kFvHeaderLength = 0x48;
constexpr uint64_t kVariableOffset = 0x48;
constexpr uint64_t kVariableSize = 0x1FFB8;
// Where a map placed in flash lies (for recovery boots).
constexpr uint64_t kMapInFlashOffset = 0x1F000;
constexpr uint64_t kFlashMapToken = 0x30000017;

// The map of the tests' flash: the variable volume and the variable store.
inline emu::FlashMap TestFlashMap() {
  return emu::FlashMap()
      .BaseAddress(kFlashBase)
      .Entry(gVariableFvRegionTypeGuid, {}, 0, kFlashSize)
      .Entry(gVariableRegionTypeGuid, {}, kVariableOffset, kVariableSize);
}

// Flash with the volume header, and Map (when given) at kMapInFlashOffset.
inline emu::FlashWindowSpec TestFlash(const std::vector<uint8_t> &Map = {}) {
  emu::FlashWindow Window(kFlashBase, kFlashSize);
  Window.FirmwareVolume(0, kFvHeaderLength, kFlashSize);
  if (!Map.empty()) {
    Window.Put(kMapInFlashOffset, Map);
  }
  return Window;
}

// The module-test platform with the tests' flash and its map in the map HOB.
inline ScenarioSpec FlashScenario() {
  ScenarioSpec Spec;
  Spec.name = "flash-test";
  Spec.hobs = HobList()
                  .Handoff(0)
                  .Guid(gPlatformInfoHobGuid, emu::PlatformInfoData(0x12345678, 0x5A, 0xCAFEF00D, 0x0BADBEEF))
                  .Guid(gFlashDeviceMapHobGuid, TestFlashMap());
  Spec.variables.push_back(VyrDebug(kInfoAndError));
  Spec.flash.push_back(TestFlash());
  return Spec;
}

inline emu::StepSpec Step(emu::StepSpec::Kind Kind, uint64_t Offset = 0, const std::string &Protocol = "") {
  emu::StepSpec Spec;
  Spec.kind = Kind;
  Spec.offset = Offset;
  Spec.protocol = Protocol;
  return Spec;
}

// A module global of the Index-th started image, as the report shows it.
inline uint64_t StateOf(const RunReport &Report, const std::string &Name, size_t Index = 0) {
  if (Index >= Report.images.size()) {
    throw std::out_of_range("no image " + std::to_string(Index));
  }
  for (const emu::ModuleStateValue &Value : Report.images[Index].module_state) {
    if (Value.name == Name) {
      return Value.value;
    }
  }
  throw std::out_of_range("no module global " + Name);
}

inline size_t CountProtocols(const RunReport &Report, const EFI_GUID &Guid) {
  return (size_t)std::count_if(Report.protocols.begin(), Report.protocols.end(),
                               [&](const emu::ProtocolRecord &Protocol) { return SameGuid(Protocol.guid, Guid); });
}

// Tests whose platforms map flash at a fixed address drop the old platform
// before the next one maps the same range.
class FlashModuleTest : public ModuleTest {
 protected:
  void StartFresh(const ScenarioSpec &Spec) {
    ExpectNoViolations();
    Platform.reset();
    Image.reset();
    Start(Spec);
  }
};

}  // namespace quorvel::module_test
