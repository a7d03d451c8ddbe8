// Section bounds and the load-time snapshot of the module's state and
// settings.
#include "Module/ModuleSections.h"

extern "C" {
extern uint8_t __start_quorvel_state[];
extern uint8_t __stop_quorvel_state[];
extern uint8_t __start_quorvel_settings[];
extern uint8_t __stop_quorvel_settings[];
}

namespace quorvel::emu {
namespace {

struct LoadTimeSnapshot {
  std::vector<uint8_t> state;
  std::vector<uint8_t> settings;
};

LoadTimeSnapshot Capture() {
  SectionBounds state = ModuleStateSection();
  SectionBounds settings = ModuleSettingsSection();
  return {std::vector<uint8_t>(state.begin, state.end), std::vector<uint8_t>(settings.begin, settings.end)};
}

// Taken by this translation unit's static initialiser, ahead of main and so
// ahead of any module code: module code has no global constructors, so the
// sections still hold exactly what the program was loaded with.
const LoadTimeSnapshot gLoadTime = Capture();

}  // namespace

SectionBounds ModuleStateSection() {
  return {__start_quorvel_state, __stop_quorvel_state};
}
SectionBounds ModuleSettingsSection() {
  return {__start_quorvel_settings, __stop_quorvel_settings};
}

const std::vector<uint8_t> &LoadTimeState() {
  return gLoadTime.state;
}
const std::vector<uint8_t> &LoadTimeSettings() {
  return gLoadTime.settings;
}

}  // namespace quorvel::emu
