// Scenario steps that reach the module's edges: calls of its routines with
// typed arguments and out-pointers, the unload through the loaded-image
// protocol, and steps that run during the boot at a chosen service call.
#include <gtest/gtest.h>

#include <string>

#include "QuorvelEmu/HostPlatform.h"
#include "Core/PlatformImpl.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

// A scenario on top of one of the examples, with more tables after it.
RunReport RunOn(const std::string &example, const std::string &tables) {
  const std::string text =
      "include = \"" + std::string(QUORVEL_SOURCE_DIR) + "/examples/" + example + ".toml\"\n" + tables;
  return RunScenario(ParseScenarioText(text, "steps.toml"));
}

const StepOutputRecord *Output(const StepRecord &step, const std::string &name) {
  for (const auto &output : step.outputs) {
    if (output.name == name) return &output;
  }
  return nullptr;
}

constexpr const char *kQueries = R"(
[[step]]
action = "call"
routine = "FlashMapLocateRegionByType"
arguments = { RegionType = "gVariableRegionTypeGuid", Instance = 1 }

[[step]]
action = "call"
routine = "FlashMapGetRegionByType"
arguments = { RegionType = "gVariableRegionTypeGuid", Instance = 0, RegionOffset = 0x1234 }

[[step]]
action = "exit-boot-services"

[[step]]
action = "call"
routine = "FlashMapLocateRegionByType"
arguments = { RegionType = "gVariableRegionTypeGuid", Instance = 1 }

[[step]]
action = "unload"
)";

// Outside SMM the queries answer from the map until boot services end, then
// refuse; a refused query leaves every output as it was; the module installs
// no Unload handler, so the unload is unsupported.
TEST(Steps, FlashMapQueriesBeforeAndAfterExitBootServices) {
  const RunReport report = RunOn("outside-smm", kQueries);
  ASSERT_EQ(report.steps.size(), 5u);
  for (const auto &step : report.steps) EXPECT_TRUE(step.ran) << step.action << ": " << step.error;

  const StepRecord &located = report.steps[0];
  ASSERT_TRUE(located.status.has_value());
  EXPECT_EQ(*located.status, EFI_SUCCESS);
  ASSERT_NE(Output(located, "Address"), nullptr);
  EXPECT_TRUE(Output(located, "Address")->written);
  EXPECT_EQ(Output(located, "Address")->value, "0x7F000048");
  EXPECT_EQ(Output(located, "Size")->value, "0x1FFB8");

  // Instance 0 is no instance; the given start value of an output stays.
  const StepRecord &instance_zero = report.steps[1];
  EXPECT_EQ(*instance_zero.status, EFI_INVALID_PARAMETER);
  for (const auto &output : instance_zero.outputs) EXPECT_FALSE(output.written) << output.name;
  EXPECT_EQ(Output(instance_zero, "RegionOffset")->value, "0x1234");

  const StepRecord &after_exit = report.steps[3];
  EXPECT_EQ(*after_exit.status, EFI_UNSUPPORTED);
  EXPECT_FALSE(Output(after_exit, "Address")->written);

  EXPECT_EQ(report.steps[4].action, "unload");
  EXPECT_EQ(*report.steps[4].status, EFI_UNSUPPORTED);
}

// A message raised by a step goes out through the module's diagnostics with
// its level, format and arguments; the step names what it caused.
TEST(Steps, DebugPrintWithArguments) {
  const RunReport report = RunOn("default", R"(
[[step]]
action = "call"
routine = "DebugPrint"
arguments = { ErrorLevel = 0x80000000, Format = "x=%d s=%a\n", Values = [42, "abc"] }

[[step]]
action = "call"
routine = "LibPcdGetEx64"
arguments = { Guid = "gFlashMapTokenSpaceGuid", TokenNumber = 0x7777 }
)");
  ASSERT_EQ(report.steps.size(), 2u);
  const StepRecord &print = report.steps[0];
  ASSERT_TRUE(print.ran) << print.error;
  ASSERT_EQ(print.messages.size(), 1u);
  EXPECT_EQ(print.messages[0], "x=42 s=abc\n");
  EXPECT_EQ(print.status_codes, 1u);
  EXPECT_FALSE(print.calls.empty());
  EXPECT_EQ(report.messages.back().text, "x=42 s=abc\n");
  EXPECT_EQ(report.messages.back().level, 0x80000000u);

  // A setting nobody stored reads as 0.
  EXPECT_TRUE(report.steps[1].ran) << report.steps[1].error;
  EXPECT_EQ(report.steps[1].value, "0x0");
}

// With no SMM status-code protocol at dispatch, the first report takes the
// runtime route; once the protocol is installed (here, when the module looks
// for it the second time) the next report goes to it.
TEST(Steps, ProtocolInstalledDuringTheBoot) {
  const RunReport report = RunOn("default", R"(
[protocols]
smm_status_code = false

[[step]]
action = "install-protocol"
protocol = "smm_status_code"
when = { service = "SmmLocateProtocol", guid = "gEfiSmmStatusCodeProtocolGuid", call = 2 }
)");
  ASSERT_EQ(report.steps.size(), 1u);
  EXPECT_TRUE(report.steps[0].ran);
  EXPECT_EQ(report.steps[0].when, "SmmLocateProtocol call 2 for gEfiSmmStatusCodeProtocolGuid");
  ASSERT_EQ(report.messages.size(), 2u);
  EXPECT_EQ(report.messages[0].route, "runtime");
  EXPECT_EQ(report.messages[1].route, "smm");
}

// A trigger that never comes leaves its step in the report, not run, with
// the reason; a step naming an image that was never started does not run.
TEST(Steps, StepsThatCannotRun) {
  const RunReport report = RunOn("default", R"(
[[step]]
action = "exit-boot-services"
when = { service = "SmmLocateProtocol", call = 1000 }

[[step]]
action = "call"
routine = "GetPerformanceCounter"
image = 2
)");
  ASSERT_EQ(report.steps.size(), 2u);
  EXPECT_FALSE(report.steps[0].ran);
  EXPECT_EQ(report.steps[0].error, "SmmLocateProtocol call 1000 was never made");
  EXPECT_FALSE(report.steps[1].ran);
  EXPECT_EQ(report.steps[1].error, "image 2 has not been started");
}

// Bad call steps are refused with their place and a hint.
TEST(Steps, BadCallStepsAreRefused) {
  struct Case {
    const char *tables;
    const char *message;
  };
  const Case cases[] = {
      {"[[step]]\naction = \"call\"\nroutine = \"FlashMapLocateRegionByTyp\"\n",
       "steps.toml:3:11: step[0].routine: \"FlashMapLocateRegionByTyp\" is not a routine a step can call (did you "
       "mean FlashMapLocateRegionByType?)"},
      {"[[step]]\naction = \"call\"\nroutine = \"FlashMapLocateRegionByType\"\n"
       "arguments = { RegionType = \"gVariableRegionTypeGuid\", Instanse = 1 }\n",
       "steps.toml:4:55: step[0].arguments.Instanse: unknown key (did you mean Instance?)"},
      {"[[step]]\naction = \"call\"\nroutine = \"FlashMapLocateRegionByType\"\n"
       "arguments = { RegionType = \"gVariableRegionTypeGuid\", Instance = 256 }\n",
       "steps.toml:4:66: step[0].arguments.Instance"},
      {"[[step]]\naction = \"call\"\nroutine = \"FlashMapLocateRegionByType\"\narguments = { Instance = 1 }\n",
       "step[0].arguments.RegionType: missing"},
      {"[[step]]\naction = \"unload\"\nwhen = { service = \"SmmLocateProtocl\" }\n",
       "steps.toml:3:20: step[0].when.service: unknown firmware service \"SmmLocateProtocl\" (did you mean "
       "SmmLocateProtocol?)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tables);
    try {
      (void)ParseScenarioText(c.tables, "steps.toml");
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError &error) {
      EXPECT_NE(error.What().find(c.message), std::string::npos) << error.What();
    }
  }
}

uint64_t StateOf(const RunReport &report, const std::string &name) {
  for (const auto &value : report.images.at(0).module_state) {
    if (value.name == name) return value.value;
  }
  ADD_FAILURE() << name << " is not in the module state";
  return 0;
}

// A check-point list an earlier module published is adopted as it is, with
// its entries; the report walks them.
TEST(PlatformEdges, PublishedCheckPointList) {
  const RunReport report = RunOn("default", R"(
[check_point_list]
database = "smm"
entries = ["01 02 03 04", ""]
)");
  ASSERT_TRUE(report.check_point_list.has_value());
  EXPECT_FALSE(report.check_point_list->installed_by_module);
  EXPECT_EQ(report.check_point_list->entries, 2u);
  EXPECT_TRUE(report.check_point_list->complete);
  EXPECT_EQ(StateOf(report, "mCpList"), report.check_point_list->head);
}

// Configuration-table entries keep the scenario's order, the platform's own
// tables may be placed among them, and of two entries for one GUID the
// module takes the first.
TEST(PlatformEdges, ConfigurationTableOrderAndDuplicates) {
  const RunReport report = RunOn("default", R"(
[[configuration_table]]
guid = "gTscFrequencyGuid"
u64 = 1000

[[configuration_table]]
guid = "gEfiHobListGuid"
table = "platform"

[[configuration_table]]
guid = "gTscFrequencyGuid"
u64 = 2000
duplicate = true
)");
  std::vector<std::string> names;
  for (const auto &entry : report.configuration_table) names.push_back(GuidName(entry.guid));
  const std::vector<std::string> expected{"gEfiDxeServicesTableGuid", "gTscFrequencyGuid", "gEfiHobListGuid",
                                          "gTscFrequencyGuid"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(StateOf(report, "mTscFrequency"), 1000u);
}

// Members the firmware hands over may be NULL on request: the module sees
// them so.
TEST(PlatformEdges, NullImageHandleAndRuntimeServices) {
  const RunReport report = RunOn("default", R"(
[system_table]
image_handle = "null"
runtime_services = "null"
)");
  EXPECT_EQ(StateOf(report, "gImageHandle"), 0u);
  EXPECT_EQ(StateOf(report, "gRT"), 0u);
  EXPECT_NE(StateOf(report, "gBS"), 0u);
}

// A service slot taken away is NULL in the table the module is handed, and
// the table's CRC still matches.
TEST(PlatformEdges, NullServiceSlot) {
  HostPlatform platform(ParseScenarioText("[system_table]\nnull_services = [\"LocateProtocol\"]\n", "n.toml"));
  const EFI_SYSTEM_TABLE *system_table = platform.SystemTable();
  ASSERT_NE(system_table->BootServices, nullptr);
  EXPECT_EQ(system_table->BootServices->LocateProtocol, nullptr);
  EXPECT_NE(system_table->BootServices->HandleProtocol, nullptr);
  EFI_BOOT_SERVICES copy = *system_table->BootServices;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(Crc32(&copy, sizeof(copy)), system_table->BootServices->Hdr.CRC32);
}

}  // namespace
}  // namespace quorvel::emu
