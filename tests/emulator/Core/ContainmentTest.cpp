// Containment in the host build: module code linked into the tool is stopped
// by the watchdog with the host function it was in, and a routine the
// platform calls that breaks the calling convention stops the run, as for an
// image (the image cases are in emulator/Image/HostileImageTest.cpp).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>

#include "QuorvelEmu/ModuleHeaders.h"
#include "emulator/PlatformTestSupport.h"
#include "support/ToolRun.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu::test {
namespace {

using test::RunTool;

EFI_STATUS EFIAPI EmptyEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return EFI_SUCCESS;
}

// A notification function that returns with RBX changed, as hand-written
// code that forgot to save it would.
extern "C" __attribute__((naked, ms_abi)) void ClobberRbxNotify(EFI_EVENT, VOID *) {
  __asm__("mov $0x1234, %ebx\n ret");
}

// One that returns with the direction flag set.
extern "C" __attribute__((naked, ms_abi)) void DirectionFlagNotify(EFI_EVENT, VOID *) {
  __asm__("std\n ret");
}

__attribute__((noinline)) void SpinForever() {
  for (;;) __asm__ __volatile__("");
}

// Runs Body as module code of the host build on a platform of Scenario.
void RunAsModule(const ScenarioSpec &scenario, const std::function<void(EFI_SYSTEM_TABLE *)> &body) {
  HostPlatform platform(scenario);
  FakeImage image(&EmptyEntry);
  platform.CallInImage(image, [&] { body(platform.SystemTable()); });
}

// Module code that never calls the platform is stopped by the host-time
// alarm, named by the host function it spins in.
TEST(HostContainment, EndlessLoopStopsWithItsFunction) {
  ScenarioSpec scenario;
  scenario.watchdog.host_ms = 50;
  EXPECT_EXIT(RunAsModule(scenario, [](EFI_SYSTEM_TABLE *) { SpinForever(); }),
              ::testing::ExitedWithCode(kHostFaultExitCode),
              "stopped: watchdog: the run took more than its host-time budget of 50 ms, in host function "
              ".*SpinForever");
}

// A polling loop is stopped by the virtual clock at a hardware access, named
// by the kit routine and the module code that calls it (the sanitizer
// build keeps the kit's own helper as a frame of its own in front).
TEST(HostContainment, PollingLoopStopsOnVirtualTime) {
  ScenarioSpec scenario;
  scenario.watchdog.virtual_ms = 1;
  EXPECT_EXIT(RunAsModule(scenario,
                          [](EFI_SYSTEM_TABLE *) {
                            for (;;) (void)IoRead8(0x3FD);
                          }),
              ::testing::ExitedWithCode(kHostFaultExitCode),
              "watchdog: the run took more than its virtual-time budget of 1 ms \\(2400000 TSC ticks\\), in host "
              "function .*IoRead8");
}

// A healthy run within its budgets is not stopped: the default boot with a
// budget of 5 ms of each.
TEST(HostContainment, HealthyBootWithinItsBudgets) {
  ScenarioSpec scenario = DefaultScenario();
  scenario.watchdog.host_ms = 5000;
  scenario.watchdog.virtual_ms = 5;
  const RunReport report = RunScenario(scenario);
  EXPECT_EQ(report.result, EFI_SUCCESS);
  EXPECT_TRUE(report.violations.empty());
}

// A notification function that breaks the calling convention stops the run
// when it returns, with the routine and what it broke.
TEST(HostContainment, NotificationBreakingTheConventionStops) {
  struct Case {
    EFI_EVENT_NOTIFY notify;
    const char *breach;
  } const kCases[] = {
      {reinterpret_cast<EFI_EVENT_NOTIFY>(&ClobberRbxNotify), "returned with RBX changed"},
      {reinterpret_cast<EFI_EVENT_NOTIFY>(&DirectionFlagNotify), "returned with the direction flag set"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.breach);
    EXPECT_EXIT(RunAsModule(ScenarioSpec{},
                            [&](EFI_SYSTEM_TABLE *system) {
                              EFI_EVENT event = nullptr;
                              if (system->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, c.notify, nullptr,
                                                                    &event) != EFI_SUCCESS) {
                                return;
                              }
                              (void)system->BootServices->SignalEvent(event);
                            }),
                ::testing::ExitedWithCode(kHostFaultExitCode),
                std::string("calling-convention: the event notification host function .*Notify.* ") + c.breach);
  }
}

// --timeout sets both budgets of run and faults: 1 ms of virtual time is
// less than the default boot's calibration takes, so the boot stops there,
// with its report (JSON that parses) and exit code 3; a sweep whose healthy
// run is stopped exits with 3 too.
TEST(HostContainment, TimeoutOption) {
  const ToolRun run = RunTool("run --json --timeout 1");
  EXPECT_EQ(run.exit_code, 3) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out.substr(0, 200);
  ASSERT_FALSE(report["violations"].empty());
  EXPECT_EQ(report["violations"].back()["kind"], "watchdog");
  EXPECT_NE(run.err.find("quorvel-emu: the run was stopped: watchdog: the run took more than its"), std::string::npos)
      << run.err;
  EXPECT_EQ(RunTool("run -q --timeout 60000").exit_code, 0);
  // The trace-event file of a stopped run is written too.
  const std::filesystem::path events =
      std::filesystem::temp_directory_path() / ("quorvel-stopped-" + std::to_string(getpid()) + ".json");
  EXPECT_EQ(RunTool("run -q --timeout 1 --trace-events '" + events.string() + "'").exit_code, 3);
  EXPECT_FALSE(nlohmann::json::parse(ReadTextFile(events), nullptr, false).is_discarded());
  std::filesystem::remove(events);
  const ToolRun sweep = RunTool("faults --timeout 1");
  EXPECT_EQ(sweep.exit_code, 3);
  EXPECT_NE(sweep.err.find("stopped: watchdog"), std::string::npos) << sweep.err;
  EXPECT_EQ(RunTool("run --timeout 0").exit_code, 2);
}

// The scenario's [watchdog] table sets both budgets; a budget of 0 and an
// unknown key are refused at their place.
TEST(HostContainment, ScenarioWatchdogKeys) {
  const ScenarioSpec spec = ParseScenarioText("[watchdog]\nhost_ms = 2500\nvirtual_ms = 40\n", "w.toml");
  EXPECT_EQ(spec.watchdog.host_ms, 2500u);
  EXPECT_EQ(spec.watchdog.virtual_ms, std::optional<uint64_t>(40));
  EXPECT_FALSE(ParseScenarioText("", "w.toml").watchdog.virtual_ms.has_value());
  struct Bad {
    const char *text;
    const char *message;
  } const kBad[] = {
      {"[watchdog]\nhost_ms = 0\n", "w.toml:2:11: watchdog.host_ms: a budget of 0 ms"},
      {"[watchdog]\nvirtual_ms = 86400001\n", "w.toml:2:14: watchdog.virtual_ms: 86400001 is out of range"},
      {"[watchdog]\nhost = 5\n", "w.toml:2:1: watchdog.host: unknown key"},
  };
  for (const Bad &bad : kBad) {
    SCOPED_TRACE(bad.text);
    try {
      (void)ParseScenarioText(bad.text, "w.toml");
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError &error) {
      EXPECT_EQ(error.What().rfind(bad.message, 0), 0u) << error.What();
    }
  }
}

}  // namespace
}  // namespace quorvel::emu::test
