// The fault sweep: every example survives every injected service failure, and
// the checks that judge each run catch what they are there to catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "QuorvelEmu/FaultSweep.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu {
namespace {

std::vector<std::string> ExampleFiles() {
  std::vector<std::string> files;
  for (const auto &entry :
       std::filesystem::directory_iterator(std::filesystem::path(QUORVEL_SOURCE_DIR) / "examples")) {
    if (entry.path().extension() == ".toml") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FaultSweepExample : public ::testing::TestWithParam<std::string> {};

// Every call of the example's boot, failing alone and with every later call
// of its service, leaves a sound run; and the faults really bite: at least
// one run ends with a result other than the healthy one.
TEST_P(FaultSweepExample, EveryRunIsSound) {
  const ScenarioSpec scenario =
      LoadScenarioFile((std::filesystem::path(QUORVEL_SOURCE_DIR) / "examples" / GetParam()).string());
  // A board's flash just below 4 GiB lies in the sanitizer build's shadow
  // memory; that build cannot run it (the host build does).
  if (std::string why; !FlashWindowsMappable(scenario, &why)) GTEST_SKIP() << why;
  const FaultSweepResult sweep = RunFaultSweep(scenario);
  ASSERT_GT(sweep.Calls(), 0u);
  EXPECT_EQ(sweep.runs.size(), 2 * sweep.Calls());
  for (const auto &problem : sweep.healthy_problems) ADD_FAILURE() << "healthy run: " << problem;
  for (const auto &run : sweep.runs) {
    for (const auto &problem : run.problems) ADD_FAILURE() << problem;
  }
  EXPECT_TRUE(std::any_of(sweep.runs.begin(), sweep.runs.end(),
                          [&](const FaultRun &run) { return run.completed && run.result != sweep.healthy.result; }));
  EXPECT_TRUE(std::all_of(sweep.runs.begin(), sweep.runs.end(), [](const FaultRun &run) { return run.completed; }));
}

INSTANTIATE_TEST_SUITE_P(Examples, FaultSweepExample, ::testing::ValuesIn(ExampleFiles()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The injected status follows the service's contract.
TEST(FaultSweep, StatusFollowsTheContract) {
  const struct {
    const char *service;
    EFI_STATUS status;
  } cases[] = {
      {"LocateProtocol", EFI_NOT_FOUND},         {"SmmHandleProtocol", EFI_NOT_FOUND},
      {"SmmAllocatePool", EFI_OUT_OF_RESOURCES}, {"CreateEventEx", EFI_OUT_OF_RESOURCES},
      {"GetCapabilities", EFI_DEVICE_ERROR},     {"SmmGetVariable", EFI_DEVICE_ERROR},
      {"ReportStatusCode", EFI_DEVICE_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(SweepFaultStatus(c.service), c.status);
  }
}

RunReport ReportWith(std::vector<PoolRecord::Block> smram_blocks, std::vector<Violation> violations, uint64_t smram_map,
                     uint64_t flash_map) {
  RunReport report;
  PoolRecord smram;
  smram.name = "smram";
  smram.outstanding = std::move(smram_blocks);
  report.pools.push_back(smram);
  report.violations = std::move(violations);
  ImageRecord image;
  image.module_state = {{"mSmramRanges", smram_map, 8}, {"mFlashMap", flash_map, 8}};
  report.images.push_back(image);
  return report;
}

// Blocks held at the end are leaks unless the module keeps them for the life
// of the image or a fault left them; violations are problems, except the
// leak of a status-code buffer whose free the fault itself refused.
TEST(FaultSweep, HygieneTellsKeptBlocksFromLeaks) {
  const Violation misrouted{"wrong-pool", "FreePool: 0x7B000300 is a smram pool block of 52 bytes"};
  const Violation held{"leak", "status-code data buffer 0x7B000300 (52 bytes, smram pool) was not freed"};
  const struct {
    const char *why;
    RunReport report;
    std::vector<uint64_t> fault_kept;
    size_t problems;
    size_t tolerated;
  } cases[] = {
      {"untagged block", ReportWith({{0x7B000100, 16, ""}}, {}, 0x7B000000, 0), {}, 1, 0},
      {"interface and SMRAM map",
       ReportWith({{0x7B000100, 16, "interface of gSmmQuorvelProtocolGuid"}, {0x7B000000, 32, "SMRAM map (buffer)"}},
                  {}, 0x7B000000, 0),
       {},
       0,
       0},
      {"flash map copy held by the module", ReportWith({{0x7B000200, 132, ""}}, {}, 0x7B000000, 0x7B000200), {}, 0, 0},
      {"block a failed install was to publish",
       ReportWith({{0x7B000100, 16, ""}}, {}, 0x7B000000, 0),
       {0x7B000100},
       0,
       0},
      {"a violation", ReportWith({}, {{"bad-free", "SmmFreePool: 0x1"}}, 0x7B000000, 0), {}, 1, 0},
      {"a free given to the wrong pool, SMRAM map or not", ReportWith({}, {misrouted}, 0, 0), {}, 1, 0},
      {"status-code buffer whose free was made to fail",
       ReportWith({{0x7B000300, 52, "status-code data buffer"}}, {held}, 0x7B000000, 0),
       {0x7B000300},
       0,
       1},
      {"status-code buffer never freed",
       ReportWith({{0x7B000300, 52, "status-code data buffer"}}, {held}, 0x7B000000, 0),
       {},
       2,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> tolerated;
    const std::vector<std::string> problems = CheckRunHygiene(c.report, c.fault_kept, &tolerated);
    EXPECT_EQ(problems.size(), c.problems) << (problems.empty() ? "" : problems.front());
    EXPECT_EQ(tolerated.size(), c.tolerated);
  }
}

// A scenario's own faults are dropped: the healthy run is the platform
// without them.
TEST(FaultSweep, HealthyRunIgnoresTheScenariosFaults) {
  ScenarioSpec scenario = DefaultScenario();
  FaultSpec fault;
  fault.service = "SmmInstallProtocolInterface";
  fault.status = EFI_OUT_OF_RESOURCES;
  scenario.faults.push_back(fault);
  ScenarioSpec plain = DefaultScenario();
  const FaultSweepResult sweep = RunFaultSweep(scenario);
  EXPECT_EQ(sweep.healthy.result, EFI_SUCCESS);
  EXPECT_EQ(sweep.Calls(), RunScenario(plain).calls.size());
  EXPECT_TRUE(sweep.Sound());
}

// The shards of a sweep split it between jobs: together they make every run
// of the whole sweep exactly once, each with the same judgement; a shard
// that does not exist is refused.
TEST(FaultSweep, ShardsTogetherMakeTheWholeSweep) {
  const ScenarioSpec scenario = DefaultScenario();
  const FaultSweepResult whole = RunFaultSweep(scenario);
  constexpr uint64_t kShards = 3;
  std::vector<std::pair<uint64_t, bool>> seen;
  for (uint64_t index = 0; index < kShards; ++index) {
    const FaultSweepResult part = RunFaultSweep(scenario, SweepShard{index, kShards});
    EXPECT_EQ(part.Calls(), whole.Calls()) << "every shard makes the healthy run";
    for (const FaultRun &run : part.runs) {
      EXPECT_EQ((run.sequence - 1) % kShards, index);
      seen.emplace_back(run.sequence, run.and_later);
      const auto same = std::find_if(whole.runs.begin(), whole.runs.end(), [&](const FaultRun &other) {
        return other.sequence == run.sequence && other.and_later == run.and_later;
      });
      ASSERT_NE(same, whole.runs.end());
      EXPECT_EQ(run.result, same->result) << run.service << " call " << run.service_call;
      EXPECT_EQ(run.Sound(), same->Sound());
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), whole.runs.size());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "no run is made twice";
  for (const SweepShard bad : {SweepShard{0, 0}, SweepShard{3, 3}}) {
    EXPECT_THROW((void)RunFaultSweep(scenario, bad), std::invalid_argument);
  }
}

// A module for the sweep's containment: two allocations, each freed. When
// the second allocation fails it does what Trouble says: nothing, crash,
// loop for ever, or leave a mark in the process's memory and still succeed;
// a run that finds the mark returns EFI_ABORTED. In a process of its own every run of it
// is sound but those that crash.
enum class Trouble { kNone, kCrash, kLeaveMark, kLoop };
volatile Trouble gTrouble = Trouble::kNone;
bool gMarkLeft = false;

EFI_STATUS EFIAPI TroubleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *system_table) {
  if (gMarkLeft) return EFI_ABORTED;
  EFI_BOOT_SERVICES *services = system_table->BootServices;
  VOID *first = nullptr;
  if (!EFI_ERROR(services->AllocatePool(EfiBootServicesData, 16, &first))) services->FreePool(first);
  VOID *second = nullptr;
  if (EFI_ERROR(services->AllocatePool(EfiBootServicesData, 32, &second))) {
    if (gTrouble == Trouble::kCrash) __builtin_trap();
    while (gTrouble == Trouble::kLoop) {
    }
    if (gTrouble == Trouble::kLeaveMark) gMarkLeft = true;
    return EFI_SUCCESS;
  }
  services->FreePool(second);
  return EFI_SUCCESS;
}

FaultSweepResult SweepTroubleModule(Trouble trouble, size_t jobs) {
  gTrouble = trouble;
  ScenarioSpec scenario = DefaultScenario();
  scenario.watchdog.host_ms = 50;
  const FaultSweepResult sweep = RunFaultSweep(
      scenario, {}, [](const ScenarioSpec &) { return std::make_unique<test::FakeImage>(TroubleEntry, "Trouble"); },
      jobs);
  gTrouble = Trouble::kNone;
  return sweep;
}

// The second allocation fails in the runs of call 1 and later, and of call
// 3 alone and with later calls.
bool SecondAllocationFails(const FaultRun &run) {
  return run.service == "AllocatePool" && (run.service_call == 2 || run.and_later);
}

// A run that crashes, or that the watchdog stops, is reported with its
// call, and every other run is judged as if it had not happened; in one
// part or in three side by side.
TEST(FaultSweepContainment, ACrashOrAStopIsThatRunsAlone) {
  for (const auto &[trouble, outcome, jobs] : {std::tuple{Trouble::kCrash, "the run crashed (signal 4)", 1},
                                               std::tuple{Trouble::kLoop, "the run was stopped: watchdog: ", 1},
                                               std::tuple{Trouble::kCrash, "the run crashed (signal 4)", 3}}) {
    const FaultSweepResult sweep = SweepTroubleModule(trouble, jobs);
    SCOPED_TRACE(std::string(outcome) + ", jobs " + std::to_string(jobs));
    ASSERT_EQ(sweep.Calls(), 4u);
    ASSERT_EQ(sweep.runs.size(), 8u);
    for (const FaultRun &run : sweep.runs) {
      SCOPED_TRACE(run.service + " call " + std::to_string(run.service_call) + (run.and_later ? " and later" : ""));
      if (SecondAllocationFails(run)) {
        EXPECT_FALSE(run.completed);
        ASSERT_EQ(run.problems.size(), 1u);
        EXPECT_NE(run.problems[0].find(outcome), std::string::npos) << run.problems[0];
      } else {
        EXPECT_TRUE(run.completed);
        EXPECT_TRUE(run.Sound()) << run.problems.front();
        EXPECT_EQ(run.result, EFI_SUCCESS);
      }
    }
  }
}

// A run that changes the process's memory without any sign of it in its own
// report cannot change a later run: the sweep's workers find the change
// and make those runs again, each in a process of its own, so every run is
// judged as in a fresh process.
TEST(FaultSweepContainment, AMarkLeftInMemoryChangesNoLaterRun) {
  for (size_t jobs : {1, 2}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    const FaultSweepResult sweep = SweepTroubleModule(Trouble::kLeaveMark, jobs);
    ASSERT_EQ(sweep.runs.size(), 8u);
    EXPECT_FALSE(gMarkLeft) << "the mark was left in the sweep's own process";
    for (const FaultRun &run : sweep.runs) {
      SCOPED_TRACE(run.service + " call " + std::to_string(run.service_call) + (run.and_later ? " and later" : ""));
      EXPECT_TRUE(run.completed);
      EXPECT_TRUE(run.Sound()) << run.problems.front();
      EXPECT_EQ(run.result, EFI_SUCCESS);
    }
  }
}

// A sweep in parts side by side makes every run once, in the plan's order,
// with the judgement of the sweep in one part.
TEST(FaultSweep, PartsSideBySideMakeTheSameSweep) {
  const ScenarioSpec scenario = DefaultScenario();
  const FaultSweepResult whole = RunFaultSweep(scenario);
  for (size_t jobs : {2, 5, 1000}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    const FaultSweepResult parts = RunFaultSweep(scenario, {}, {}, jobs);
    ASSERT_EQ(parts.runs.size(), whole.runs.size());
    for (size_t i = 0; i < whole.runs.size(); ++i) {
      const FaultRun &a = whole.runs[i];
      const FaultRun &b = parts.runs[i];
      EXPECT_EQ(b.sequence, a.sequence);
      EXPECT_EQ(b.and_later, a.and_later);
      EXPECT_EQ(b.completed, a.completed);
      EXPECT_EQ(b.result, a.result) << a.service << " call " << a.service_call;
      EXPECT_EQ(b.problems, a.problems);
      EXPECT_EQ(b.tolerated, a.tolerated);
    }
  }
}

}  // namespace
}  // namespace quorvel::emu
