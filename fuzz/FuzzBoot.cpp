// fuzz-boot: a whole boot of the module on a platform decoded from the input
// (BootInput.h): HOB list, variables, flash window and map address, devices,
// protocols present and steps after the entry. A crash, a sanitizer report,
// an exception out of the platform or any violation in the run's report is a
// finding; a violation stops the run with a trap so libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>

#include "BootCheck.h"
#include "BootInput.h"
#include "QuorvelEmu/HostPlatform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace quorvel;
  // Kept from input to input for its flash window's storage.
  static emu::ScenarioSpec &scenario = *new emu::ScenarioSpec;
  fuzz::DecodeBootInput(data, size, scenario);
  fuzz::CheckBoot("fuzz-boot", scenario, emu::MakeHostModuleImage);
  fuzz::ReleaseBootInput(scenario);
  return 0;
}
