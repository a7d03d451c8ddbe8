// The subcommands of quorvel-emu, each returning the process exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "QuorvelEmu/HostPlatform.h"

namespace quorvel::tool {

// Exit codes: the module's result decides 0 or 1; bad input is 2. A failure
// of the platform itself (a bug, not the user's input) is 3.
constexpr int kExitSuccess = 0;
constexpr int kExitModuleError = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitInternalError = 3;
// The longest --timeout: a day.
constexpr uint64_t kLongestTimeoutMs = 24ull * 3600 * 1000;

struct RunOptions {
  std::string scenario;  // empty: the embedded default
  bool json = false;
  bool quiet = false;
  std::string color = "auto";  // auto, always or never
  bool trace = false;        // after the outcome, the service calls and hardware accesses in order
  std::string image;         // a firmware image to run instead of the built-in module
  bool gdb = false;          // print the gdb commands for the image and stop for the debugger
  std::string gdb_commands;  // also write those commands to this file
  std::string trace_events;  // also write Chrome trace-event JSON of the run here
  std::optional<uint64_t> timeout_ms;  // the watchdog's budgets, host and virtual, instead of the scenario's
  std::string lcov;          // with image: write the image's line coverage (lcov tracefile) here
  std::string drcov;         // with image: write the image's block coverage (drcov) here
};

// Applies --timeout MS to a scenario: both budgets of the watchdog become MS.
// Under --gdb without --timeout the host-time budget is lifted: a debugger
// holding the image at a breakpoint is no runaway.
void ApplyTimeout(quorvel::emu::ScenarioSpec &scenario, const std::optional<uint64_t> &timeout_ms, bool debugger);

// The scenario a command line names: the embedded default for "", standard
// input for "-" (an include is then found from the working directory), else
// the file. Throws ScenarioError.
quorvel::emu::ScenarioSpec LoadScenarioArgument(const std::string &path);


// Coverage of image runs: switched on before the first load when either
// file is asked for, and written after the runs (also when an image fault
// ends the process). Each returns false, with the message printed, when
// coverage cannot be recorded (the decoder cannot be loaded) or a file
// cannot be written.
bool EnableCoverageFor(const std::string &lcov, const std::string &drcov);
bool WriteCoverage(const std::string &lcov, const std::string &drcov);

int RunCommand(const RunOptions &options);
// Prints a run's report as the options ask (log or JSON) and writes its
// trace-event file when asked; also what a stopped run (a fault) ends with.
// False (with the reason on stderr) when the trace-event file cannot be
// written.
bool FinishRun(const quorvel::emu::RunReport &report, const RunOptions &options,
               const quorvel::emu::ScenarioSpec &scenario);
// The image maker of `run --image`: the first copy is loaded (or refused)
// here, before any platform exists. Throws PeImageError, ImageHostingError,
// or std::invalid_argument for a scenario the image cannot run. The fault
// stop it sets holds Options and Scenario by reference: the caller takes it
// back (SetImageFaultStop(nullptr)) before they go.
quorvel::emu::ModuleImageFactory PrepareImageRun(const RunOptions &options, const quorvel::emu::ScenarioSpec &scenario);
int CheckCommand(const std::string &scenario);
int StatusCommand(const std::string &value_or_name);
int ScenarioCommand(const std::string &which);
// The fault sweep over a scenario (empty: the embedded default): 0 when every
// run is sound, 1 otherwise, 2 for bad input. With an image, every run runs
// the image, and its coverage over the whole sweep can be written. With a
// shard ("K/N"), or the GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX variables,
// only that shard's calls. With jobs above 1, that many parts of the sweep
// run side by side.
struct FaultsOptions {
  std::string scenario;
  std::string image;
  std::string lcov;
  std::string drcov;
  std::optional<uint64_t> timeout_ms;
  std::string shard;
  uint64_t jobs = 1;
};
int FaultsCommand(const FaultsOptions &options);

// Decoders of binaries a platform hands over (HobCommands.cpp, FlashMapCommands.cpp).
struct HobDumpOptions {
  std::string file;           // a binary HOB list
  std::string from_scenario;  // or the list this scenario builds
  std::string output;         // also write the list's bytes here
};
int HobDumpCommand(const HobDumpOptions &options);
// The version text: project version, `git describe`, report schema version,
// and the build id of the image built with the tool.
std::string VersionText();
// `scenario from-hobs` (HobCommands.cpp).
struct FromHobsOptions {
  std::string hobs;    // a binary HOB list
  std::string output;  // empty: stdout
  std::string flash;   // a flash image the scenario maps, or empty
};
int ScenarioFromHobsCommand(const FromHobsOptions &options);
// `flashmap dump`: a map file, or the map at an offset of a flash image.
int FlashMapDumpCommand(const std::string &file, const std::optional<uint64_t> &at);
// `flashmap find`: the maps and volumes of a flash image placed at Base
// (default: ending at 4 GiB).
int FlashMapFindCommand(const std::string &file, const std::optional<uint64_t> &base);
int FlashMapBuildCommand(const std::string &description, const std::string &output);

}  // namespace quorvel::tool
