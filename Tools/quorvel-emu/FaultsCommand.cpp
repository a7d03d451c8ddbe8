// `faults`: the fault sweep over one scenario, printed as a table with one
// row for each service call of the healthy run.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "QuorvelEmu/HostModule.h"
#include "QuorvelEmu/FaultSweep.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/PeImage.h"
#include "QuorvelEmu/ScenarioFile.h"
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
  if (sweep.shard.count > 1) {
    std::cout << fmt::format("shard        {}/{}: the calls N with (N - 1) mod {} = {}\n", sweep.shard.index + 1,
                             sweep.shard.count, sweep.shard.count, sweep.shard.index);
  }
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

// The shard a job runs: --shard K/N (K from 1), else GTEST_SHARD_INDEX (from
// 0) of GTEST_TOTAL_SHARDS, else the whole sweep. False, with the reason on
// stderr, for a malformed or impossible shard.
bool ChooseShard(const std::string &option, SweepShard &shard) {
  auto number = [](const std::string &text, uint64_t &out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    out = std::stoull(text);
    return true;
  };
  if (!option.empty()) {
    const size_t slash = option.find('/');
    uint64_t k = 0, n = 0;
    if (slash == std::string::npos || !number(option.substr(0, slash), k) || !number(option.substr(slash + 1), n) ||
        k == 0 || n == 0 || k > n) {
      std::cerr << "quorvel-emu faults: --shard " << option << ": expected K/N with 1 <= K <= N, e.g. --shard 2/4\n";
      return false;
    }
    shard = SweepShard{k - 1, n};
    return true;
  }
  const char *total = std::getenv("GTEST_TOTAL_SHARDS");
  const char *index = std::getenv("GTEST_SHARD_INDEX");
  if (total == nullptr && index == nullptr) return true;
  uint64_t n = 0, i = 0;
  if (total == nullptr || index == nullptr || !number(total, n) || !number(index, i) || n == 0 || i >= n) {
    std::cerr << "quorvel-emu faults: GTEST_TOTAL_SHARDS=" << (total ? total : "(unset)")
              << " GTEST_SHARD_INDEX=" << (index ? index : "(unset)")
              << ": expected both, with 0 <= GTEST_SHARD_INDEX < GTEST_TOTAL_SHARDS\n";
    return false;
  }
  shard = SweepShard{i, n};
  return true;
}

}  // namespace

int FaultsCommand(const FaultsOptions &options) {
  SweepShard shard;
  if (!ChooseShard(options.shard, shard)) return kExitBadInput;
  ScenarioSpec scenario;
  try {
    scenario = LoadScenarioArgument(options.scenario);
  } catch (const ScenarioError &error) {
    std::cerr << error.What() << '\n';
    return kExitBadInput;
  }
  ApplyTimeout(scenario, options.timeout_ms, false);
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
    ModuleImageFactory make_image;
    if (!options.image.empty()) {
      if (!EnableCoverageFor(options.lcov, options.drcov)) return kExitInternalError;
      // Refused files and settings stop the sweep before it starts.
      (void)LoadPeModuleImage(options.image, scenario);
      const std::string image = options.image;
      make_image = [image](const ScenarioSpec &run) -> std::unique_ptr<ModuleImage> {
        return LoadPeModuleImage(image, run);
      };
    }
    const FaultSweepResult sweep = RunFaultSweep(scenario, shard, make_image, options.jobs);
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
  } catch (const HostModuleError &) {
    throw;  // the tool's own set-up, reported by main
  } catch (const std::exception &error) {
    std::cerr << "quorvel-emu: internal error: " << error.what() << '\n';
    return kExitInternalError;
  }
}

}  // namespace quorvel::tool
