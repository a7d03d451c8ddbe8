// `faults`: the fault sweep over one scenario, printed as a table with one
// row for each service call of the healthy run.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "QuorvelEmu/FaultSweep.h"
#include "QuorvelEmu/PeImage.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::tool {
namespace {

using namespace quorvel::emu;

// The run's result, "UNSOUND EFI_NOT_FOUND" for an unsound run, or
// "did-not-complete".
std::string Outcome(const FaultRun &run) {
  std::string text = run.completed ? StatusName(run.result) : "did-not-complete";
  return run.Sound() ? text : "UNSOUND " + text;
}

void PrintSweep(const FaultSweepResult &sweep, const std::string &source) {
  std::cout << fmt::format("scenario     {} ({})\n", sweep.scenario, source);
  std::cout << fmt::format("healthy      {}\n", StatusName(sweep.healthy.result));
  std::cout << fmt::format("calls        K = {}\n", sweep.Calls());
  std::cout << fmt::format("runs         {}\n\n", sweep.runs.size());
  std::cout << fmt::format("{:>4}  {:<30} {:>4}  {:<22} {:<26} {:<26}\n", "N", "service", "#", "injected", "alone",
                           "and later");
  for (size_t i = 0; i + 1 < sweep.runs.size(); i += 2) {
    const FaultRun &alone = sweep.runs[i];
    const FaultRun &later = sweep.runs[i + 1];
    std::cout << fmt::format("{:>4}  {:<30} {:>4}  {:<22} {:<26} {:<26}\n", alone.sequence, alone.service,
                             alone.service_call, StatusName(alone.injected), Outcome(alone), Outcome(later));
  }
  size_t unsound = 0;
  for (const auto &problem : sweep.healthy_problems) {
    std::cout << fmt::format("\nFAIL scenario {}: healthy run: {}", sweep.scenario, problem);
  }
  for (const auto &run : sweep.runs) {
    if (run.Sound()) continue;
    ++unsound;
    for (const auto &problem : run.problems) std::cout << fmt::format("\nFAIL scenario {}: {}", sweep.scenario, problem);
  }
  if (unsound != 0 || !sweep.healthy_problems.empty()) std::cout << '\n';
  std::cout << fmt::format("\n{} of {} runs sound{}\n", sweep.runs.size() - unsound, sweep.runs.size(),
                           sweep.healthy_problems.empty() ? "" : "; the healthy run is not");
  const auto degraded = std::count_if(sweep.runs.begin(), sweep.runs.end(),
                                      [](const FaultRun &run) { return run.Sound() && !run.tolerated.empty(); });
  if (degraded != 0) {
    std::cout << fmt::format(
        "{} of them left a status-code buffer held because its free was made to fail; the leak is the\n"
        "fault's own doing, so it is shown but not counted\n",
        degraded);
  }
}

}  // namespace

int FaultsCommand(const FaultsOptions &options) {
  ScenarioSpec scenario;
  try {
    scenario = options.scenario.empty() ? DefaultScenario() : LoadScenarioFile(options.scenario);
  } catch (const ScenarioError &error) {
    std::cerr << error.What() << '\n';
    return kExitBadInput;
  }
  try {
    ModuleImageFactory make_image;
    if (!options.image.empty()) {
      EnableCoverageFor(options.lcov, options.drcov);
      // Refused files and settings stop the sweep before it starts.
      (void)LoadPeModuleImage(options.image, scenario);
      const std::string image = options.image;
      make_image = [image](const ScenarioSpec &run) -> std::unique_ptr<ModuleImage> {
        return LoadPeModuleImage(image, run);
      };
    }
    const FaultSweepResult sweep = RunFaultSweep(scenario, make_image);
    PrintSweep(sweep, scenario.source);
    std::cout.flush();
    if (!WriteCoverage(options.lcov, options.drcov)) return kExitBadInput;
    return sweep.Sound() ? kExitSuccess : kExitModuleError;
  } catch (const PeImageError &error) {
    std::cerr << error.what() << '\n';
    return kExitBadInput;
  } catch (const ImageHostingError &error) {
    std::cerr << "quorvel-emu: cannot run " << options.image << ": " << error.what() << '\n';
    return kExitBadInput;
  } catch (const std::invalid_argument &error) {
    std::cerr << scenario.source << ": " << error.what() << '\n';
    return kExitBadInput;
  } catch (const std::exception &error) {
    std::cerr << "quorvel-emu: internal error: " << error.what() << '\n';
    return kExitInternalError;
  }
}

}  // namespace quorvel::tool
