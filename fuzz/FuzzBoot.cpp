// fuzz-boot: a whole boot of the module on a platform decoded from the input
// (BootInput.h): HOB list, variables, flash window and map address, devices,
// protocols present and steps after the entry. A crash, a sanitizer report,
// an exception out of the platform or any violation in the run's report is a
// finding; a violation stops the run with a trap so libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>

#include "BootInput.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/Report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace quorvel;
  const emu::ScenarioSpec scenario = fuzz::DecodeBootInput(data, size);
  const emu::RunReport report = emu::RunScenario(scenario);
  if (!report.violations.empty()) {
    for (const auto &violation : report.violations) {
      std::fprintf(stderr, "fuzz-boot: violation %s: %s\n", violation.kind.c_str(), violation.detail.c_str());
    }
    __builtin_trap();
  }
  return 0;
}
