// The host build's hot paths one by one: a turn of the TSC calibration's
// polling loop (a PM timer read and a pause hint, as module code makes them),
// and the report of a finished default boot.
#include <benchmark/benchmark.h>

#include <memory>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

// The PM timer's port on the default platform: the chipset's ACPI base
// (0x500) plus the timer's offset.
constexpr UINTN kPmTimerPort = 0x508;
// Turns per platform: the virtual-time watchdog ends a run after 24e9 ticks
// (10 s at 2.4 GHz), some 21 million turns, so a fresh platform takes over
// well before.
constexpr benchmark::IterationCount kTurnsPerPlatform = 200000;

// One turn of the calibration loop: IoRead32 of the timer, then CpuPause,
// as module code on a started default platform. The timer must move between
// two reads, or the platform did not decode the port to it.
void BM_PmTimerPollingTurn(benchmark::State &state) {
  const ScenarioSpec scenario = DefaultScenario();
  while (state.KeepRunningBatch(kTurnsPerPlatform)) {
    state.PauseTiming();
    auto image = MakeHostModuleImage(scenario);
    auto platform = std::make_unique<HostPlatform>(scenario);
    if (platform->StartImage(*image) != EFI_SUCCESS) {
      state.SkipWithError("the default boot did not succeed");
      break;
    }
    bool moving = true;
    state.ResumeTiming();
    platform->CallInImage(*image, [&] {
      const UINT32 first = IoRead32(kPmTimerPort);
      for (benchmark::IterationCount turn = 1; turn < kTurnsPerPlatform; ++turn) {
        benchmark::DoNotOptimize(IoRead32(kPmTimerPort));
        CpuPause();
      }
      moving = IoRead32(kPmTimerPort) != first;
    });
    state.PauseTiming();
    platform.reset();
    image.reset();
    if (!moving) {
      state.SkipWithError("the PM timer did not move: the port is not the timer's");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PmTimerPollingTurn);

// The report of a finished default boot, made again and again: the access
// log expanded, the call log and the module's state copied.
void BM_DefaultBootReport(benchmark::State &state) {
  const ScenarioSpec scenario = DefaultScenario();
  auto image = MakeHostModuleImage(scenario);
  HostPlatform platform(scenario);
  if (platform.StartImage(*image) != EFI_SUCCESS) {
    state.SkipWithError("the default boot did not succeed");
    return;
  }
  platform.RunSteps();
  for (auto _ : state) {
    RunReport report = platform.Report();
    benchmark::DoNotOptimize(report.hardware.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultBootReport);

}  // namespace
}  // namespace quorvel::emu
