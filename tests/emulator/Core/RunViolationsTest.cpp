// RunScenarioViolations, the run a fuzz target checks: the violations the
// whole report lists, in its order, without the rest of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu {
namespace {

std::vector<std::string> Texts(const std::vector<Violation> &violations) {
  std::vector<std::string> texts;
  for (const Violation &violation : violations) texts.push_back(violation.kind + ": " + violation.detail);
  return texts;
}

// Every example (none of which leaves a violation), and runs whose faults
// do: a failed SmmFreePool leaves the status-code buffer it was to free held,
// a leak the end of the run finds, after what the run itself found.
TEST(RunViolations, TheReportsViolationsWithoutTheReport) {
  std::vector<std::pair<std::string, ScenarioSpec>> runs;
  for (const auto &entry : std::filesystem::directory_iterator(std::string(QUORVEL_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() != ".toml") continue;
    ScenarioSpec scenario = LoadScenarioFile(entry.path().string());
    // The sanitizer build cannot map a board's flash below 4 GiB.
    if (FlashWindowsMappable(scenario, nullptr)) runs.push_back({entry.path().filename().string(), scenario});
  }
  size_t with_violations = 0;
  for (uint64_t call = 1; call <= 3; ++call) {
    ScenarioSpec faulted = DefaultScenario();
    faulted.faults.push_back(test::Fault("SmmFreePool", call, EFI_DEVICE_ERROR, std::nullopt, true));
    runs.push_back({"SmmFreePool fails from call " + std::to_string(call), faulted});
  }
  for (const auto &[name, scenario] : runs) {
    SCOPED_TRACE(name);
    const RunReport report = RunScenario(scenario);
    EXPECT_EQ(Texts(RunScenarioViolations(scenario, MakeHostModuleImage)), Texts(report.violations));
    if (!report.violations.empty()) ++with_violations;
  }
  EXPECT_GE(with_violations, 1u) << "no run left a violation to compare";
}

}  // namespace
}  // namespace quorvel::emu
