// Whole default boots: the platform built, a fresh copy of the module
// started, the scenario's steps run and the report made, as a test or a
// fuzzing loop does it once per input.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/PeImage.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

const std::string kImage = QUORVEL_IMAGE;

// Why the image benchmarks cannot run here, or empty when they can.
std::string ImageUnavailable() {
  if (kImage.empty()) return "the image build is off";
  std::string why;
  if (!ImageHostingAvailable(&why)) return "images cannot run in this build: " + why;
  return {};
}

// One default boot of the host build: a fresh module state each time.
void BM_DefaultBootHost(benchmark::State &state) {
  const ScenarioSpec scenario = DefaultScenario();
  for (auto _ : state) {
    RunReport report = RunScenario(scenario);
    benchmark::DoNotOptimize(report.result);
    if (report.result != EFI_SUCCESS || !report.violations.empty()) {
      state.SkipWithError("the default boot did not succeed cleanly");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultBootHost);

// The same boot without making the report at the end: what the report adds.
void BM_DefaultBootHostWithoutReport(benchmark::State &state) {
  const ScenarioSpec scenario = DefaultScenario();
  for (auto _ : state) {
    HostPlatform platform(scenario);
    std::unique_ptr<ModuleImage> image = MakeHostModuleImage(scenario);
    EFI_STATUS status = platform.StartImage(*image);
    platform.RunSteps();
    benchmark::DoNotOptimize(status);
    if (status != EFI_SUCCESS) {
      state.SkipWithError("the default boot did not succeed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultBootHostWithoutReport);

// The platform of the default scenario built and torn down, with nothing
// started: the part of a boot that is the host platform's fixed cost.
void BM_DefaultPlatformOnly(benchmark::State &state) {
  const ScenarioSpec scenario = DefaultScenario();
  for (auto _ : state) {
    HostPlatform platform(scenario);
    benchmark::DoNotOptimize(platform.SystemTable());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultPlatformOnly);

// One default boot of the firmware image: loaded afresh, relocated and run.
void BM_DefaultBootImage(benchmark::State &state) {
  const std::string unavailable = ImageUnavailable();
  if (!unavailable.empty()) {
    state.SkipWithError(unavailable.c_str());
    return;
  }
  const ScenarioSpec scenario = DefaultScenario();
  const ModuleImageFactory load = [](const ScenarioSpec &spec) -> std::unique_ptr<ModuleImage> {
    return LoadPeModuleImage(kImage, spec);
  };
  for (auto _ : state) {
    RunReport report = RunScenario(scenario, load);
    benchmark::DoNotOptimize(report.result);
    if (report.result != EFI_SUCCESS || !report.violations.empty()) {
      state.SkipWithError("the default boot of the image did not succeed cleanly");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultBootImage);

// A fresh copy of the image alone: file read, sections mapped, relocations
// applied, the copy unmapped again; nothing runs.
void BM_ImageReload(benchmark::State &state) {
  const std::string unavailable = ImageUnavailable();
  if (!unavailable.empty()) {
    state.SkipWithError(unavailable.c_str());
    return;
  }
  const ScenarioSpec scenario = DefaultScenario();
  for (auto _ : state) {
    std::unique_ptr<PeModuleImage> image = LoadPeModuleImage(kImage, scenario);
    benchmark::DoNotOptimize(image.get());
  }
}
BENCHMARK(BM_ImageReload);

// The same while another copy stays loaded, so the trap handlers are not
// installed and removed each time: the cost of one more copy.
void BM_ImageReloadWithCopyLoaded(benchmark::State &state) {
  const std::string unavailable = ImageUnavailable();
  if (!unavailable.empty()) {
    state.SkipWithError(unavailable.c_str());
    return;
  }
  const ScenarioSpec scenario = DefaultScenario();
  std::unique_ptr<PeModuleImage> keeper = LoadPeModuleImage(kImage, scenario);
  for (auto _ : state) {
    std::unique_ptr<PeModuleImage> image = LoadPeModuleImage(kImage, scenario);
    benchmark::DoNotOptimize(image.get());
  }
}
BENCHMARK(BM_ImageReloadWithCopyLoaded);

}  // namespace
}  // namespace quorvel::emu
