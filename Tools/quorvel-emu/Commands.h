// The subcommands of quorvel-emu, each returning the process exit code.
#pragma once

#include <string>

#include "QuorvelEmu/HostPlatform.h"

namespace quorvel::tool {

// Exit codes: the module's result decides 0 or 1; bad input is 2. A failure
// of the platform itself (a bug, not the user's input) is 3.
constexpr int kExitSuccess = 0;
constexpr int kExitModuleError = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitInternalError = 3;

struct RunOptions {
  std::string scenario;  // empty: the embedded default
  bool json = false;
  bool quiet = false;
  bool no_color = false;
  bool trace = false;        // after the outcome, the service calls and hardware accesses in order
  std::string image;         // a firmware image to run instead of the built-in module
  bool gdb = false;          // print the gdb commands for the image and stop for the debugger
  std::string gdb_commands;  // also write those commands to this file
  std::string trace_events;  // also write Chrome trace-event JSON of the run here
  std::string lcov;          // with image: write the image's line coverage (lcov tracefile) here
  std::string drcov;         // with image: write the image's block coverage (drcov) here
};

// Coverage of image runs: switched on before the first load when either
// file is asked for, and written after the runs (also when an image fault
// ends the process). Returns false, with the message printed, when a file
// cannot be written.
void EnableCoverageFor(const std::string &lcov, const std::string &drcov);
bool WriteCoverage(const std::string &lcov, const std::string &drcov);

int RunCommand(const RunOptions &options);
// Prints a run's report as the options ask (log or JSON).
void PrintReport(const quorvel::emu::RunReport &report, const RunOptions &options);
// The image maker of `run --image`: the first copy is loaded (or refused)
// here, before any platform exists. Throws PeImageError, ImageHostingError,
// or std::invalid_argument for a scenario the image cannot run.
quorvel::emu::ModuleImageFactory PrepareImageRun(const RunOptions &options, const quorvel::emu::ScenarioSpec &scenario);
int CheckCommand(const std::string &scenario);
int StatusCommand(const std::string &value_or_name);
int ScenarioCommand(const std::string &which);
// The fault sweep over a scenario (empty: the embedded default): 0 when every
// run is sound, 1 otherwise, 2 for bad input. With an image, every run runs
// the image, and its coverage over the whole sweep can be written.
struct FaultsOptions {
  std::string scenario;
  std::string image;
  std::string lcov;
  std::string drcov;
};
int FaultsCommand(const FaultsOptions &options);

// Decoders of binaries a platform hands over (HobCommands.cpp, FlashMapCommands.cpp).
struct HobDumpOptions {
  std::string file;           // a binary HOB list
  std::string from_scenario;  // or the list this scenario builds
  std::string output;         // also write the list's bytes here
};
int HobDumpCommand(const HobDumpOptions &options);
int FlashMapDumpCommand(const std::string &file);
int FlashMapBuildCommand(const std::string &description, const std::string &output);

}  // namespace quorvel::tool
