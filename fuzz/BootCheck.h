// The check fuzz-boot and fuzz-image make of each run: its violations, taken
// without the rest of the report, and every kFullReportEvery inputs the whole
// report as well, whose violations must be the same ones. The report's own
// code so stays under the sanitizers, and the short path stays checked
// against it; any violation stops the run with a trap so libFuzzer keeps the
// input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/Report.h"

namespace quorvel::fuzz {

constexpr uint64_t kFullReportEvery = 64;

inline bool SameViolations(const std::vector<emu::Violation> &a, const std::vector<emu::Violation> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].detail != b[i].detail) return false;
  }
  return true;
}

inline void CheckBoot(const char *target, const emu::ScenarioSpec &scenario, const emu::ModuleImageFactory &make_image) {
  static uint64_t inputs = 0;
  const std::vector<emu::Violation> violations = emu::RunScenarioViolations(scenario, make_image);
  if (++inputs % kFullReportEvery == 0) {
    const emu::RunReport report = emu::RunScenario(scenario, make_image);
    if (!SameViolations(report.violations, violations)) {
      std::fprintf(stderr, "%s: the report lists %zu violations where the run's check found %zu\n", target,
                   report.violations.size(), violations.size());
      __builtin_trap();
    }
  }
  if (violations.empty()) return;
  for (const auto &violation : violations) {
    std::fprintf(stderr, "%s: violation %s: %s\n", target, violation.kind.c_str(), violation.detail.c_str());
  }
  __builtin_trap();
}

}  // namespace quorvel::fuzz
