// What a DEBUG message and a failed check cost inside a started module: a
// message dropped where it is written (its level is outside the fixed print
// level), dropped by the run-time level while that level is still open (read
// from the variables again on every message) and once it is fixed, and one
// delivered; an assertion record built and delivered.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

// The default platform, where the run-time level is fixed at the entry from
// "VYRDebug" (DEBUG_INFO and DEBUG_ERROR).
ScenarioSpec FixedLevelScenario() { return DefaultScenario(); }

// The default platform without "VYRDebug": the level stays open, and every
// message that passes the fixed print level looks for the variable again.
ScenarioSpec OpenLevelScenario() {
  ScenarioSpec scenario = DefaultScenario();
  std::erase_if(scenario.variables, [](const VariableSpec &variable) { return variable.name == u"VYRDebug"; });
  return scenario;
}

// Starts a fresh module on Scenario and runs Loop as its code, after
// checking that the run-time level is in the state the benchmark is about.
void RunInStartedModule(benchmark::State &state, const ScenarioSpec &scenario, bool level_fixed,
                        const std::function<void()> &loop) {
  std::unique_ptr<ModuleImage> image = MakeHostModuleImage(scenario);
  HostPlatform platform(scenario);
  if (platform.StartImage(*image) != EFI_SUCCESS) {
    state.SkipWithError("the module's entry failed");
    return;
  }
  platform.CallInImage(*image, [&] {
    if ((mDebugPrintErrorLevelKnown != FALSE) != level_fixed) {
      state.SkipWithError("the run-time level is not in the state this benchmark measures");
      return;
    }
    loop();
  });
}

// DEBUG_POOL is outside the fixed print level: the call site drops it.
void BM_DebugDroppedAtCallSite(benchmark::State &state) {
  RunInStartedModule(state, FixedLevelScenario(), true, [&] {
    for (auto _ : state) {
      DEBUG((DEBUG_POOL, "pool %d\n", 1));
    }
  });
}
BENCHMARK(BM_DebugDroppedAtCallSite);

// DEBUG_INIT passes the fixed print level but not the run-time level (0 while
// open, DEBUG_INFO | DEBUG_ERROR once fixed).
void BM_DebugDroppedByOpenLevel(benchmark::State &state) {
  RunInStartedModule(state, OpenLevelScenario(), false, [&] {
    for (auto _ : state) {
      DEBUG((DEBUG_INIT, "init %d\n", 1));
    }
  });
}
BENCHMARK(BM_DebugDroppedByOpenLevel);

void BM_DebugDroppedByFixedLevel(benchmark::State &state) {
  RunInStartedModule(state, FixedLevelScenario(), true, [&] {
    for (auto _ : state) {
      DEBUG((DEBUG_INIT, "init %d\n", 1));
    }
  });
}
BENCHMARK(BM_DebugDroppedByFixedLevel);

// A DEBUG_INFO message goes out as a status code and is formatted by the
// platform's listener.
void BM_DebugDelivered(benchmark::State &state) {
  RunInStartedModule(state, FixedLevelScenario(), true, [&] {
    for (auto _ : state) {
      DEBUG((DEBUG_INFO, "boot step %d of %a\n", 3, "bench"));
    }
  });
}
BENCHMARK(BM_DebugDelivered);

// A failed check: the record with the module name, file, line and condition
// built and reported (no breakpoint or dead loop in the default properties).
void BM_AssertionDelivered(benchmark::State &state) {
  RunInStartedModule(state, FixedLevelScenario(), true, [&] {
    for (auto _ : state) {
      DebugAssert(__FILE__, __LINE__, "Bench != NULL");
    }
  });
}
BENCHMARK(BM_AssertionDelivered);

}  // namespace
}  // namespace quorvel::emu
