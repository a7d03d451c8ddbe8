// `faults`: the fault sweep over one scenario, printed as a table with one
// row for each service call of the healthy run.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "QuorvelEmu/FaultSweep.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/Scenario.h"
#include "QuorvelEmu/TextValidity.h"

namespace quorvel::tool {
namespace {

using namespace quorvel::emu;

// The run's result, "UNSOUND EFI_NOT_FOUND" for an unsound run, or
// "did-not-complete".
std::string Outcome(const FaultRun &run) {
  std::string text = run.completed ? StatusName(run.result) : "did-not-complete";
  return run.Sound() ? text : "UNSOUND " + text;
}

// Problems quote violation details, which may quote the module's own text;
// every such text is printed escaped.
void PrintSweep(const FaultSweepResult &sweep, const std::string &source) {
  const std::string scenario = VisibleText(sweep.scenario, false);
  std::cout << fmt::format("scenario     {} ({})\n", scenario, VisibleText(source, false));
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
    std::cout << fmt::format("\nFAIL scenario {}: healthy run: {}", scenario, VisibleText(problem, false));
  }
  for (const auto &run : sweep.runs) {
    if (run.Sound()) continue;
    ++unsound;
    for (const auto &problem : run.problems) {
      std::cout << fmt::format("\nFAIL scenario {}: {}", scenario, VisibleText(problem, false));
    }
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

int FaultsCommand(const std::string &scenario_path, const std::optional<uint64_t> &timeout_ms) {
  ScenarioSpec scenario;
  try {
    scenario = scenario_path.empty() ? DefaultScenario() : LoadScenarioFile(scenario_path);
  } catch (const ScenarioError &error) {
    std::cerr << error.What() << '\n';
    return kExitBadInput;
  }
  ApplyTimeout(scenario, timeout_ms, false);
  // The healthy run runs in this process. When its module code faults there
  // is no call log to sweep: the command says so, the fault handler adds
  // the fault on stderr, and the exit code is 3 as for `run`.
  SetHostFaultStop([&scenario](const RunReport &report) {
    std::string detail = "the module faulted";
    for (const Violation &violation : report.violations) {
      if (violation.kind == "module-fault") detail = violation.detail;
    }
    std::cout << fmt::format("scenario     {} ({})\n", VisibleText(scenario.name, false),
                             VisibleText(scenario.source, false))
              << fmt::format("healthy      the run faulted: {}\n", VisibleText(detail, false))
              << "no call is swept: the healthy run must complete first\n";
    std::cout.flush();
  });
  try {
    const FaultSweepResult sweep = RunFaultSweep(scenario);
    PrintSweep(sweep, scenario.source);
    std::cout.flush();
    return sweep.Sound() ? kExitSuccess : kExitModuleError;
  } catch (const std::invalid_argument &error) {
    std::cerr << scenario.source << ": " << error.what() << '\n';
    return kExitBadInput;
  } catch (const std::exception &error) {
    std::cerr << "quorvel-emu: internal error: " << error.what() << '\n';
    return kExitInternalError;
  }
}

}  // namespace quorvel::tool
