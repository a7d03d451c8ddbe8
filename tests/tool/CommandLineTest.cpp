// quorvel-emu as a user runs it: exit codes, and what goes to stdout and
// stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/ToolRun.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

using test::RunTool;
using test::ToolRun;

const std::string kExamples = std::string(QUORVEL_SOURCE_DIR) + "/examples/";


// The default run succeeds, prints the log and the published record, and is
// not coloured when stdout is not a terminal.
TEST(CommandLine, DefaultRunSucceeds) {
  const ToolRun run = RunTool("run");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Quorvel Smm  Driver - Entry"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("InfoWord 0x12345678"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(run.err.empty()) << run.err;
}

// The lines most runs and sweeps are made with are read without the full
// parser; the parser, made to read the same line (an option only it takes,
// with the value the plain line means), gives the same output and exit
// code.
TEST(CommandLine, PlainRunLinesReadAsTheParserReadsThem) {
  struct Case {
    std::string plain;   // read without the parser
    std::string parsed;  // the same run, read by the parser
  };
  const std::string install_refused = kExamples + "install-refused.toml";
  const std::string two_bridges = kExamples + "pci-uart-two-bridges.toml";
  const std::vector<Case> cases = {
      {"run", "run --color auto"},
      {"run -q", "run -q --color auto"},
      {"run --quiet " + install_refused, "run --quiet --color auto " + install_refused},
      {"run " + install_refused + " -q", "run --color auto " + install_refused + " -q"},
      {"run --json " + two_bridges, "run --json --color auto " + two_bridges},
      {"run --trace -q " + two_bridges, "run --color auto --trace -q " + two_bridges},
      {"run --no-color --trace", "run --color never --trace"},
      {"run -q " + kExamples + "no-such-scenario.toml", "run -q --color auto " + kExamples + "no-such-scenario.toml"},
      {"faults " + install_refused, "faults --jobs 1 " + install_refused},
      {"faults", "faults --jobs 1"},
  };
  for (const Case &c : cases) {
    const ToolRun plain = RunTool(c.plain);
    const ToolRun parsed = RunTool(c.parsed);
    EXPECT_EQ(plain.exit_code, parsed.exit_code) << c.plain;
    EXPECT_EQ(plain.out, parsed.out) << c.plain;
    EXPECT_EQ(plain.err, parsed.err) << c.plain;
    EXPECT_FALSE(plain.out.empty() && plain.err.empty()) << c.plain << " printed nothing";
  }
}

// Exit codes follow the module's result: 0 on success (also when nothing is
// published), 1 on an error status.
TEST(CommandLine, ExitCodeFollowsTheModule) {
  struct Case {
    const char *options;
    const char *example;
    int exit_code;
  };
  const Case cases[] = {
      {"--quiet", "no-platform-info.toml", 0},
      {"--quiet", "install-refused.toml", 1},
      {"--no-color", "default.toml", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.example);
    const ToolRun run = RunTool(std::string("run ") + c.options + " '" + kExamples + c.example + "'");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
  }
}

// Module code that faults on an address the scenario handed it stops the run
// with the report as far as it got, the fault as a violation naming the
// faulting function and its source line, the trace-event file, and exit code
// 3, instead of killing the tool without a word.
TEST(CommandLine, ModuleFaultStopsTheRunWithAReport) {
  struct Case {
    const char *why;
    std::string scenario;
    std::string fault;
  };
  std::string recovery = test::ReadTextFile(kExamples + "recovery-hob.toml");
  const std::string address = "address = 0x7F01F000";
  ASSERT_NE(recovery.find(address), std::string::npos);
  std::string past_flash = recovery;
  past_flash.replace(past_flash.find(address), address.size(), "address = 0x7F020000");
  recovery.replace(recovery.find(address), address.size(), "address = 0x12345000");
  const Case cases[] = {
      {"the recovery HOB names an address nothing is mapped at", recovery,
       "module-fault: read at 0x12345000 (nothing mapped there)"},
      {"the HOB list has no end HOB",
       "[platform]\nend_hob = false\n[[hob]]\ntype = \"handoff\"\nboot_mode = \"full-configuration\"\n",
       "bytes past the end of the HOB list, in its guard pages"},
      {"the recovery HOB names the first byte past the flash window", past_flash,
       "module-fault: read at 0x7F020000 (0x0 bytes past the end of flash window flash[0])"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // Named for this process: other checkouts' test runs share the directory.
    const std::string stem = "module-fault-" + std::to_string(getpid());
    const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / (stem + ".toml");
    std::ofstream(file) << c.scenario;
    const std::filesystem::path trace = std::filesystem::path(::testing::TempDir()) / (stem + "-trace.json");
    std::filesystem::remove(trace);
    const ToolRun run = RunTool("run --no-color --trace-events '" + trace.string() + "' '" + file.string() + "'");
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    EXPECT_NE(run.out.find("VIOLATIONS   1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.fault), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("quorvel-emu: the module faulted: "), std::string::npos) << run.err;

    // The fault sweep has no call log to sweep then: it says so and exits
    // with 3 too.
    const ToolRun sweep = RunTool("faults '" + file.string() + "'");
    EXPECT_EQ(sweep.exit_code, 3) << sweep.out << sweep.err;
    const std::string fault = c.fault.rfind("module-fault: ", 0) == 0 ? c.fault.substr(14) : c.fault;
    EXPECT_NE(sweep.out.find("healthy      the run faulted: "), std::string::npos) << sweep.out;
    EXPECT_NE(sweep.out.find(fault), std::string::npos) << sweep.out;
    EXPECT_NE(sweep.err.find("quorvel-emu: the module faulted: "), std::string::npos) << sweep.err;
    EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(by the instruction at 0x[0-9A-F]+ in \w+\(.*\) at [A-Za-z]+/.*\.(cpp|h):[0-9]+)")))
        << run.err;
    const nlohmann::json file_json = nlohmann::json::parse(test::ReadTextFile(trace), nullptr, false);
    ASSERT_TRUE(file_json.is_object() && file_json.contains("traceEvents"))
        << "the trace-event file holds the run as far as it got";
    const nlohmann::json &events = file_json["traceEvents"];
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const nlohmann::json &event) {
      return event.value("name", "") == "module-fault";
    })) << events.dump(1);
    std::filesystem::remove(file);
    std::filesystem::remove(trace);
  }
}

// --json prints one JSON document with the schema version and the result.
TEST(CommandLine, JsonReport) {
  const ToolRun run = RunTool("run --json '" + kExamples + "install-refused.toml'");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["schema_version"], kReportSchemaVersion);
  EXPECT_EQ(json["scenario"], "install-refused");
  EXPECT_EQ(json["result"]["status"], "EFI_OUT_OF_RESOURCES");
  EXPECT_TRUE(json["platform_info"].is_null());
}

// The default platform's JSON report shows the whole main road: the record's
// four values, its protocol in the SMM database inside SMRAM, the entry and
// exit messages at DEBUG_INFO, no violation, and nothing left in SMRAM that
// the platform cannot name (the record and the SMRAM map among it).
TEST(CommandLine, DefaultRunReportShowsTheMainRoad) {
  const ToolRun run = RunTool("run --json");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["result"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(json["platform_info"]["info_word"], "0x12345678");
  EXPECT_EQ(json["platform_info"]["info_byte"], "0x0000005A");
  EXPECT_EQ(json["platform_info"]["info_pair"], nlohmann::json::array({"0xCAFEF00D", "0x0BADBEEF"}));
  const auto &smm = json["protocols"]["smm"];
  auto record = std::find_if(smm.begin(), smm.end(), [](const auto &p) { return p["name"] == "gSmmQuorvelProtocolGuid"; });
  ASSERT_NE(record, smm.end());
  EXPECT_TRUE((*record)["in_smram"].get<bool>());
  EXPECT_TRUE((*record)["installed_by_module"].get<bool>());
  EXPECT_EQ((*record)["bytes"], "78 56 34 12 5A 00 00 00 0D F0 FE CA EF BE AD 0B");
  ASSERT_EQ(json["messages"].size(), 2u);
  EXPECT_EQ(json["messages"][0]["level"], "0x00000040");
  EXPECT_EQ(json["messages"][0]["text"], "\nQuorvel Smm  Driver - Entry\n");
  EXPECT_EQ(json["messages"][1]["level"], "0x00000040");
  EXPECT_EQ(json["messages"][1]["text"], "\nQuorvel Smm  Driver - Exit\n");
  EXPECT_TRUE(json["violations"].empty()) << json["violations"].dump();
  std::vector<std::string> held;
  for (const auto &block : json["pools"]["smram"]["outstanding"]) held.push_back(block["what"]);
  EXPECT_EQ(std::count(held.begin(), held.end(), "interface of gSmmQuorvelProtocolGuid"), 1);
  EXPECT_EQ(std::count(held.begin(), held.end(), "SMRAM map (GetCapabilities buffer)"), 1);
  EXPECT_EQ(std::count(held.begin(), held.end(), ""), 0) << json["pools"]["smram"].dump();
}

// A run shows which fixed build settings its scenario patched, and none when
// the build's own values apply.
TEST(CommandLine, ReportNamesPatchedSettings) {
  const ToolRun patched = RunTool("run --json '" + kExamples + "pci-uart-two-bridges.toml'");
  ASSERT_EQ(patched.exit_code, 0) << patched.err;
  const auto json = nlohmann::json::parse(patched.out);
  EXPECT_EQ(json["patched_settings"]["UartRegisterBase"], "0x2000");
  EXPECT_EQ(json["patched_settings"]["UartPciPath"].get<std::string>().substr(0, 11), "1C 00 40 00");
  const ToolRun plain = RunTool("run --json");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(nlohmann::json::parse(plain.out)["patched_settings"].empty());
  const ToolRun text = RunTool("run --quiet '" + kExamples + "pci-uart-two-bridges.toml'");
  EXPECT_NE(text.out.find("UartRegisterBase = 0x2000 (patched by the scenario)"), std::string::npos) << text.out;
}

// Bad input exits with 2 and prints the scenario error on stderr; the
// command-line parser's own errors are bad input too.
TEST(CommandLine, BadInputExitsWithTwo) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-cli-bad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string bad = (dir / "bad.toml").string();
  std::ofstream(bad) << "[[hob]]\ntype = \"guid\"\nguid = \"gPlatformInfoGuid\"\n";
  // A setting value wider than the setting passes the file reader and is
  // refused by the platform.
  const std::string wide = (dir / "wide.toml").string();
  std::ofstream(wide) << "[settings]\nDebugPropertyMask = 0x1FF\n";

  // A flash window over the platform's SMRAM passes the file reader and
  // is refused when the platform maps it, by `check` as by `run`.
  const std::string over_smram = (dir / "over-smram.toml").string();
  std::ofstream(over_smram) << "[[flash]]\nbase = 0x7B000000\nsize = 0x1000\n";

  struct Case {
    std::string arguments;
    std::string err;
  };
  const Case cases[] = {
      {"run '" + bad + "'", bad + ":3:8: hob[0].guid: unknown GUID name \"gPlatformInfoGuid\" (did you mean "
                                  "gPlatformInfoHobGuid?)\n"},
      {"check '" + bad + "'", bad + ":3:8: hob[0].guid:"},
      {"run '" + (dir / "missing.toml").string() + "'", "missing.toml: cannot read the scenario"},
      {"check '" + wide + "'", wide + ": "},
      {"run '" + wide + "'", "DebugPropertyMask"},
      {"check '" + over_smram + "'", "cannot map flash at 0x7B000000-0x7B000FFF"},
      {"run '" + over_smram + "'", "cannot map flash at 0x7B000000-0x7B000FFF"},
      {"run --frobnicate", "frobnicate"},
      {"", "subcommand"},
      {"run --json --quiet", "excludes"},
      {"scenario other", "other"},
      {"status EFI_NOT_FUND", "unknown status name \"EFI_NOT_FUND\" (did you mean EFI_NOT_FOUND?)"},
      {"bogus", "unknown subcommand 'bogus'\n"},
      {"rnu", "unknown subcommand 'rnu'; did you mean 'run'?"},
      {"hob dmp", "quorvel-emu hob: unknown subcommand 'dmp'; did you mean 'dump'?"},
      {"help nope", "unknown subcommand 'nope'"},
      {"run --color=sometimes", "sometimes not in {auto,always,never}"},
      {"faults --shard 0/4", "--shard 0/4: expected K/N with 1 <= K <= N"},
      {"faults --shard 5/4", "--shard 5/4: expected K/N"},
      {"faults --shard two", "--shard two: expected K/N"},
      {"help help", "unknown subcommand 'help'"},
      {"run --trace-events /nonexistent-dir/trace.json", "/nonexistent-dir/trace.json: cannot write the trace-event"},
      {"run --image x.efi --gdb-commands /nonexistent-dir/gdb.txt", "/nonexistent-dir/gdb.txt: cannot write the gdb"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = RunTool(c.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  std::filesystem::remove_all(dir);
}

// check prints "ok" for a valid file.
TEST(CommandLine, CheckAcceptsAGoodFile) {
  const ToolRun run = RunTool("check '" + kExamples + "debug-message-config.toml'");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
}

// status converts both ways; names need neither upper case nor the prefix.
TEST(CommandLine, StatusBothWays) {
  struct Case {
    const char *argument;
    const char *out;
  };
  const Case cases[] = {
      {"0x800000000000000E", "EFI_NOT_FOUND\n"},
      {"0", "EFI_SUCCESS\n"},
      {"EFI_OUT_OF_RESOURCES", "0x8000000000000009\n"},
      {"not_found", "0x800000000000000E\n"},
      {"0x8000000000000099", "0x8000000000000099 (an error status with no name)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument);
    const ToolRun run = RunTool(std::string("status ") + c.argument);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// `scenario default` prints the embedded default, which is a valid scenario.
TEST(CommandLine, ScenarioDefaultPrintsTheEmbeddedFile) {
  const ToolRun run = RunTool("scenario default");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, DefaultScenarioText());
}

// Every subcommand has help with an example, and asking for it succeeds;
// `help SUBCOMMAND` prints the same text as `SUBCOMMAND --help` (the first
// sets up every subcommand, the second only the one named).
TEST(CommandLine, HelpForEverySubcommand) {
  for (const char *subcommand : {"", "run", "check", "status", "scenario", "scenario default", "scenario from-hobs",
                                 "faults", "hob", "hob dump", "flashmap", "flashmap dump", "flashmap find",
                                 "flashmap build"}) {
    SCOPED_TRACE(subcommand);
    const ToolRun run = RunTool(std::string(subcommand) + " --help");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("quorvel-emu "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Example"), std::string::npos) << run.out;
    const ToolRun help = RunTool(std::string("help ") + subcommand);
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out, run.out);
  }
}

// --version names the project version, the checkout, the report schema
// version, and the image built with the tool.
TEST(CommandLine, VersionNamesBuildAndSchema) {
  const ToolRun run = RunTool("--version");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.rfind("quorvel-emu 0.", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("report schema_version " + std::to_string(kReportSchemaVersion) + "\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("QuorvelSmm.efi built with this tool: "), std::string::npos) << run.out;
}

// "-" reads the scenario from standard input, and an include in it is found
// from the working directory; errors name the input "<stdin>".
TEST(CommandLine, ScenarioFromStandardInput) {
  struct Case {
    std::string command;
    int exit_code;
    std::string out, err;
  };
  const std::string tool = std::string("'") + QUORVEL_EMU_BINARY + "'";
  const Case cases[] = {
      {"cat '" + kExamples + "default.toml' | " + tool + " run -q -", 0, "result       EFI_SUCCESS", ""},
      {"cd '" + kExamples + "' && printf 'include = \"install-refused.toml\"\\n' | " + tool + " run -q -", 1,
       "EFI_OUT_OF_RESOURCES", ""},
      {"printf 'name = 3\\n' | " + tool + " check -", 2, "", "<stdin>:1:"},
      {"cat '" + kExamples + "default.toml' | " + tool + " check -", 0, "ok\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    const ToolRun run = test::RunCommandLine("(" + c.command + ")");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

// Colour: --color decides alone; auto colours only a terminal, and not when
// NO_COLOR is set or TERM is dumb. (script(1) gives the run a terminal.)
TEST(CommandLine, ColourFollowsTheConventions) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  struct Case {
    const char *environment, *arguments;
    bool terminal, coloured;
  };
  const Case cases[] = {
      {"TERM=xterm", "", true, true},
      {"TERM=dumb", "", true, false},
      {"TERM=xterm NO_COLOR=1", "", true, false},
      {"TERM=xterm NO_COLOR=", "", true, true},
      {"TERM=xterm", "--no-color", true, false},
      {"TERM=xterm", "--color=never", true, false},
      {"TERM=xterm", "", false, false},
      {"TERM=dumb NO_COLOR=1", "--color=always", false, true},
  };
  for (const auto &c : cases) {
    const std::string run_line = std::string("env ") + c.environment + " '" + QUORVEL_EMU_BINARY + "' run " +
                                 c.arguments + " '" + kExamples + "default.toml'";
    const std::string command = c.terminal ? "script -qec \"" + run_line + "\" /dev/null" : run_line;
    SCOPED_TRACE(command);
    const ToolRun run = test::RunCommandLine(command);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("EFI_SUCCESS"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b') != std::string::npos, c.coloured);
  }
}

}  // namespace
}  // namespace quorvel::emu
