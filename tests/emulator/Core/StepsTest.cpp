// Scenario steps that reach the module's edges: calls of its routines with
// typed arguments and out-pointers, the unload through the loaded-image
// protocol, and steps that run during the boot at a chosen service call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "Core/PlatformImpl.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "emulator/BothBuilds.h"
#include "support/ToolRun.h"

namespace quorvel::emu {
namespace {

using test::ForEachBuild;
using test::OnExample;

// A scenario on top of one of the examples, with more tables after it, run
// with both builds.
void RunOn(const std::string &example, const std::string &tables,
           const std::function<void(const RunReport &report)> &check) {
  ForEachBuild(OnExample(example, tables), "steps.toml", check);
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

// The queries answer from the map; Instance 0 is refused before anything
// else and leaves every output as it was; after exit-boot-services they
// refuse outside SMM and go on answering inside SMM, where the module keeps
// no exit-boot-services event. The module installs no Unload handler, so
// the unload is unsupported.
TEST(Steps, FlashMapQueriesBeforeAndAfterExitBootServices) {
  struct Case {
    const char *example;
    EFI_STATUS after_exit;
  };
  for (const Case c : {Case{"default", EFI_SUCCESS}, Case{"outside-smm", EFI_UNSUPPORTED}}) {
    SCOPED_TRACE(c.example);
    RunOn(c.example, kQueries, [&](const RunReport &report) {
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
      EXPECT_EQ(*after_exit.status, c.after_exit);
      EXPECT_EQ(Output(after_exit, "Address")->written, c.after_exit == EFI_SUCCESS);

      EXPECT_EQ(report.steps[4].action, "unload");
      EXPECT_EQ(*report.steps[4].status, EFI_UNSUPPORTED);
    });
  }
}

// A map of three entries of one type with identities A, B, A.
constexpr const char *kThreeIdentities = R"(
[[hob]]
type = "flash-map"
base_address = 0x7F000000
checksum = "%s"

  [[hob.entry]]
  type = "gVariableRegionTypeGuid"
  id = "0A0A0A0A-0000-0000-0000-000000000001"
  offset = 0x1000
  size = 0x100

  [[hob.entry]]
  type = "gVariableRegionTypeGuid"
  id = "0B0B0B0B-0000-0000-0000-000000000002"
  offset = 0x2000
  size = 0x200

  [[hob.entry]]
  type = "gVariableRegionTypeGuid"
  id = "0A0A0A0A-0000-0000-0000-000000000001"
  offset = 0x3000
  size = 0x300
)";

std::string ThreeIdentities(const char *checksum) {
  char text[2048];
  std::snprintf(text, sizeof(text), kThreeIdentities, checksum);
  return text;
}

std::string CallStep(const std::string &routine, const std::string &arguments) {
  return "\n[[step]]\naction = \"call\"\nroutine = \"" + routine + "\"\narguments = { " + arguments + " }\n";
}

// Each query's answers on a healthy map and on one whose checksum is off:
// the status tells "no such region" from "the map is not to be trusted"
// from "no such instance"; a failed query writes none of its outputs, and
// the base address is the header's under a bad checksum too.
TEST(Steps, FlashMapQueryStatuses) {
  const std::string A = "RegionId = \"0A0A0A0A-0000-0000-0000-000000000001\"";
  const std::string type = "RegionType = \"gVariableRegionTypeGuid\"";
  struct Case {
    const char *why;
    std::string routine, arguments;
    EFI_STATUS good, bad_checksum;
    const char *address;  // Address written on success, else nullptr
  };
  const Case cases[] = {
      {"identity A, instance 2: the third entry", "FlashMapLocateRegion", type + ", " + A + ", Instance = 2",
       EFI_SUCCESS, EFI_NOT_FOUND, "0x7F003000"},
      {"identity A, instance 1: the first entry", "FlashMapLocateRegion", type + ", " + A + ", Instance = 1",
       EFI_SUCCESS, EFI_NOT_FOUND, "0x7F001000"},
      {"identity A, instance 3: there is none", "FlashMapLocateRegion", type + ", " + A + ", Instance = 3",
       EFI_NOT_FOUND, EFI_NOT_FOUND, nullptr},
      {"type absent", "FlashMapGetRegionByType", "RegionType = \"gVariableFvRegionTypeGuid\", Instance = 1",
       EFI_NOT_FOUND, EFI_SECURITY_VIOLATION, nullptr},
      {"instance 0", "FlashMapGetRegionByType", type + ", Instance = 0", EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER,
       nullptr},
      {"the second of the type", "FlashMapGetRegionByType", type + ", Instance = 2", EFI_SUCCESS,
       EFI_SECURITY_VIOLATION, nullptr},
      {"count", "FlashMapGetRegionCount", "", EFI_SUCCESS, EFI_SECURITY_VIOLATION, nullptr},
  };
  std::string steps;
  for (const Case &c : cases) steps += CallStep(c.routine, c.arguments);
  steps += CallStep("FlashMapGetBaseAddress", "");
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good ? "checksum right" : "checksum wrong");
    RunOn("default", ThreeIdentities(good ? "auto" : "wrong") + steps, [&](const RunReport &report) {
      ASSERT_EQ(report.steps.size(), std::size(cases) + 1);
      for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const StepRecord &step = report.steps[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(step.ran) << step.error;
        const EFI_STATUS expected = good ? c.good : c.bad_checksum;
        EXPECT_EQ(step.status, expected);
        for (const auto &output : step.outputs) {
          if (expected != EFI_SUCCESS) {
            EXPECT_FALSE(output.written) << output.name;
          }
        }
        if (expected == EFI_SUCCESS && c.address != nullptr) {
          EXPECT_EQ(Output(step, "Address")->value, c.address);
        }
        if (expected == EFI_SUCCESS && c.routine == "FlashMapGetRegionCount") {
          EXPECT_EQ(Output(step, "Count")->value, "0x3");
        }
        if (expected == EFI_SUCCESS && c.routine == "FlashMapGetRegionByType") {
          EXPECT_EQ(Output(step, "RegionOffset")->value, "0x2000");
          EXPECT_EQ(Output(step, "RegionId")->value, "0B0B0B0B-0000-0000-0000-000000000002");
        }
      }
      EXPECT_EQ(report.steps.back().value, "0x7F000000");
    });
  }
}

// A dynamic setting read twice gives its value both times, each read one
// Get64 call of the SMM instance; the performance counter and its
// properties answer from the TSC.
TEST(Steps, SettingReadTwiceAndThePerformanceCounter) {
  const std::string read = CallStep("LibPcdGetEx64", "Guid = \"gFlashMapTokenSpaceGuid\", TokenNumber = 0x7777");
  RunOn("default",
        "[[dynamic_setting]]\ntoken_space = \"gFlashMapTokenSpaceGuid\"\ntoken = 0x7777\nvalue = 0x1122334455\n" +
            read + read + CallStep("GetPerformanceCounter", "") +
            CallStep("GetPerformanceCounterProperties", "StartValue = 1, EndValue = 1"),
        [&](const RunReport &report) {
          ASSERT_EQ(report.steps.size(), 4u);
          for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i + 1);
            EXPECT_EQ(report.steps[i].value, "0x1122334455");
            std::vector<const ServiceCallRecord *> reads;
            for (uint64_t sequence : report.steps[i].calls) {
              const ServiceCallRecord &call = report.calls.at(sequence - 1);
              if (call.service == "Get64") reads.push_back(&call);
            }
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_NE(reads[0]->arguments.find("(SMM instance) -> 0x1122334455"), std::string::npos)
                << reads[0]->arguments;
          }
          EXPECT_TRUE(report.steps[2].ran) << report.steps[2].error;
          EXPECT_NE(report.steps[2].value, "0x0");
          const StepRecord &properties = report.steps[3];
          EXPECT_TRUE(properties.ran) << properties.error;
          EXPECT_TRUE(Output(properties, "StartValue")->written);
          EXPECT_EQ(Output(properties, "StartValue")->value, "0x0");
          EXPECT_TRUE(Output(properties, "EndValue")->written);
          EXPECT_EQ(Output(properties, "EndValue")->value, "0xFFFFFFFFFFFFFFFF");
        });
}

// Status codes of a chosen class go out only for classes 1 to 3 (the
// module's mask is 7); a data size over 65,535 bytes is allocated and copied
// whole while the header's Size keeps its low 16 bits; an assertion of a
// chosen file, line and description is cut to the 200-byte record (a file
// name of 150 characters leaves 8 characters of description); a message of
// a level the module does not print sends nothing.
TEST(Steps, StatusCodesMessagesAndAssertionsOfAChosenShape) {
  std::string big = "AA";  // 65,540 bytes of 0xAA
  for (size_t i = 1; i < 65540; ++i) big += " AA";
  auto report_code = [](const char *type, const std::string &data) {
    return CallStep("ReportStatusCodeEx", std::string("Type = ") + type +
                                              ", Value = 0x1234, Instance = 3, CallerId = \"null\", "
                                              "ExtendedDataGuid = \"null\", ExtendedData = \"" +
                                              data + "\"");
  };
  const std::string file(150, 'f');
  const std::string steps =
      report_code("0x00", "01 02") + report_code("0x01", "01 02") + report_code("0x04", "01 02") +
      report_code("0x90000002", "01 02") + report_code("0x03", big) +
      CallStep("DebugAssert",
               "FileName = \"" + file + "\", LineNumber = 4242, Description = \"abcdefghijklmnopqrst\"") +
      CallStep("DebugPrint", "ErrorLevel = 0x00400000, Format = \"not at this level\\n\", Values = []");
  RunOn("default", steps, [&](const RunReport &report) {
    ASSERT_EQ(report.steps.size(), 7u);
    struct Expected {
      const char *why;
      EFI_STATUS status;
      uint64_t status_codes;
    };
    const Expected classes[] = {{"class 0", EFI_UNSUPPORTED, 0},
                                {"class 1", EFI_SUCCESS, 1},
                                {"class 4", EFI_UNSUPPORTED, 0},
                                {"class 2 with high bits", EFI_SUCCESS, 1},
                                {"65,540 bytes of data", EFI_SUCCESS, 1}};
    for (size_t i = 0; i < std::size(classes); ++i) {
      SCOPED_TRACE(classes[i].why);
      ASSERT_TRUE(report.steps[i].ran) << report.steps[i].error;
      EXPECT_EQ(report.steps[i].status, classes[i].status);
      EXPECT_EQ(report.steps[i].status_codes, classes[i].status_codes);
    }
    const StatusCodeRecord *large = nullptr;
    for (const auto &code : report.status_codes) {
      if (code.value == 0x1234 && code.type == 0x03) large = &code;
    }
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->data_size, 65540u & 0xFFFF);
    EXPECT_EQ(large->buffer_size, 65540u + 20);
    EXPECT_EQ(large->header_size, 20u);

    const StepRecord &assertion = report.steps[5];
    ASSERT_TRUE(assertion.ran) << assertion.error;
    ASSERT_FALSE(report.assertions.empty());
    const AssertionRecord &cut = report.assertions.back();
    EXPECT_EQ(cut.file, file);
    EXPECT_EQ(cut.line, 4242u);
    EXPECT_EQ(cut.description, "abcdefgh");

    EXPECT_TRUE(report.steps[6].ran) << report.steps[6].error;
    EXPECT_TRUE(report.steps[6].messages.empty());
    EXPECT_EQ(report.steps[6].status_codes, 0u);
  });
}

// A message raised by a step goes out through the module's diagnostics with
// its level, format and arguments; the step names what it caused.
TEST(Steps, DebugPrintWithArguments) {
  RunOn("default", R"(
[[step]]
action = "call"
routine = "DebugPrint"
arguments = { ErrorLevel = 0x80000000, Format = "x=%d s=%a\n", Values = [42, "abc"] }

[[step]]
action = "call"
routine = "LibPcdGetEx64"
arguments = { Guid = "gFlashMapTokenSpaceGuid", TokenNumber = 0x7777 }
)",
        [&](const RunReport &report) {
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
        });
}

// With no SMM status-code protocol at dispatch, the first report takes the
// runtime route; once the protocol is installed (here, when the module looks
// for it the second time) the next report goes to it.
TEST(Steps, ProtocolInstalledDuringTheBoot) {
  RunOn("default", R"(
[protocols]
smm_status_code = false

[[step]]
action = "install-protocol"
protocol = "smm_status_code"
when = { service = "SmmLocateProtocol", guid = "gEfiSmmStatusCodeProtocolGuid", call = 2 }
)",
        [&](const RunReport &report) {
          ASSERT_EQ(report.steps.size(), 1u);
          EXPECT_TRUE(report.steps[0].ran);
          EXPECT_EQ(report.steps[0].when, "SmmLocateProtocol call 2 for gEfiSmmStatusCodeProtocolGuid");
          ASSERT_EQ(report.messages.size(), 2u);
          EXPECT_EQ(report.messages[0].route, "runtime");
          EXPECT_EQ(report.messages[1].route, "smm");
        });
}

// A trigger that never comes leaves its step in the report, not run, with
// the reason; a step naming an image that was never started does not run.
TEST(Steps, StepsThatCannotRun) {
  RunOn("default", R"(
[[step]]
action = "exit-boot-services"
when = { service = "SmmLocateProtocol", call = 1000 }

[[step]]
action = "call"
routine = "GetPerformanceCounter"
image = 2
)",
        [&](const RunReport &report) {
          ASSERT_EQ(report.steps.size(), 2u);
          EXPECT_FALSE(report.steps[0].ran);
          EXPECT_EQ(report.steps[0].error, "SmmLocateProtocol call 1000 was never made");
          EXPECT_FALSE(report.steps[1].ran);
          EXPECT_EQ(report.steps[1].error, "image 2 has not been started");
        });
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
  RunOn("default", R"(
[check_point_list]
database = "smm"
entries = ["01 02 03 04", ""]
)",
        [&](const RunReport &report) {
          ASSERT_TRUE(report.check_point_list.has_value());
          EXPECT_FALSE(report.check_point_list->installed_by_module);
          EXPECT_EQ(report.check_point_list->entries, 2u);
          EXPECT_TRUE(report.check_point_list->complete);
          EXPECT_EQ(StateOf(report, "mCpList"), report.check_point_list->head);
        });
}

// Configuration-table entries keep the scenario's order, the platform's own
// tables may be placed among them, and of two entries for one GUID the
// module takes the first.
TEST(PlatformEdges, ConfigurationTableOrderAndDuplicates) {
  RunOn("default", R"(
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
)",
        [&](const RunReport &report) {
          std::vector<std::string> names;
          for (const auto &entry : report.configuration_table) names.push_back(GuidName(entry.guid));
          const std::vector<std::string> expected{"gEfiDxeServicesTableGuid", "gTscFrequencyGuid", "gEfiHobListGuid",
                                                  "gTscFrequencyGuid"};
          EXPECT_EQ(names, expected);
          EXPECT_EQ(StateOf(report, "mTscFrequency"), 1000u);
        });
}

// Members the firmware hands over may be NULL on request: the module sees
// them so.
TEST(PlatformEdges, NullImageHandleAndRuntimeServices) {
  RunOn("default", R"(
[system_table]
image_handle = "null"
runtime_services = "null"
)",
        [&](const RunReport &report) {
          EXPECT_EQ(StateOf(report, "gImageHandle"), 0u);
          EXPECT_EQ(StateOf(report, "gRT"), 0u);
          EXPECT_NE(StateOf(report, "gBS"), 0u);
        });
}

// A NULL boot-services table or a NULL LocateProtocol slot: the module's
// constructors cannot report through status codes, and its entry calls
// through the missing member; the run is stopped with the fault where the
// module made it and the report as far as it got (exit code 3), on the host
// build and on the image. The tool's fault stop is what ends such a run, so
// it runs as its own process.
TEST(PlatformEdges, NullBootServicesAndLocateProtocol) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build stops at the module's access through NULL itself (UBSan), before the "
                  "platform's fault stop";
#endif
  const std::string base = OnExample("default", "[system_table]\n");
  std::vector<std::string> builds = {""};
  std::string why;
  if (!test::kShippedImage.empty() && ImageHostingAvailable(&why))
    builds.push_back("--image '" + test::kShippedImage + "' ");
  for (const char *member : {"boot_services = \"null\"\n", "null_services = [\"LocateProtocol\"]\n"}) {
    const auto path = std::filesystem::temp_directory_path() / ("null-member-" + std::to_string(::getpid()) + ".toml");
    {
      std::ofstream file(path);
      file << base << member;
    }
    for (const std::string &build : builds) {
      SCOPED_TRACE(std::string(member) + (build.empty() ? "host build" : "image"));
      const test::ToolRun run = test::RunTool("run --json " + build + "'" + path.string() + "'");
      EXPECT_EQ(run.exit_code, 3) << run.err;
      const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
      ASSERT_FALSE(report.is_discarded()) << run.out;
      ASSERT_EQ(report["violations"].size(), 1u) << report["violations"].dump();
      const std::string kind = report["violations"][0]["kind"];
      EXPECT_EQ(kind, build.empty() ? "module-fault" : "image-fault");
      EXPECT_EQ(report["status_codes"].size(), 0u);
      for (const auto &call : report["calls"]) EXPECT_NE(call["service"], "LocateProtocol");
    }
    std::filesystem::remove(path);
  }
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
