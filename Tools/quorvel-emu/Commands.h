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
  bool no_color = false;
  bool trace = false;        // after the outcome, the service calls and hardware accesses in order
  std::string image;         // a firmware image to run instead of the built-in module
  bool gdb = false;          // print the gdb commands for the image and stop for the debugger
  std::string gdb_commands;  // also write those commands to this file
  std::string trace_events;  // also write Chrome trace-event JSON of the run here
  std::optional<uint64_t> timeout_ms;  // the watchdog's budgets, host and virtual, instead of the scenario's
};

// Applies --timeout MS to a scenario: both budgets of the watchdog become MS.
// Under --gdb without --timeout the host-time budget is lifted: a debugger
// holding the image at a breakpoint is no runaway.
void ApplyTimeout(quorvel::emu::ScenarioSpec &scenario, const std::optional<uint64_t> &timeout_ms, bool debugger);

int RunCommand(const RunOptions &options);
// Prints a run's report as the options ask (log or JSON).
void PrintReport(const quorvel::emu::RunReport &report, const RunOptions &options);
// What a run the platform stops (fault, watchdog, breach) leaves: its report
// as the options ask, and the trace-event file when one is asked for.
std::function<void(const quorvel::emu::RunReport &)> StoppedRunOutput(const RunOptions &options,
                                                                     const quorvel::emu::ScenarioSpec &scenario);
// The image maker of `run --image`: the first copy is loaded (or refused)
// here, before any platform exists. Throws PeImageError, ImageHostingError,
// or std::invalid_argument for a scenario the image cannot run.
quorvel::emu::ModuleImageFactory PrepareImageRun(const RunOptions &options, const quorvel::emu::ScenarioSpec &scenario);
int CheckCommand(const std::string &scenario);
int StatusCommand(const std::string &value_or_name);
int ScenarioCommand(const std::string &which);
// The fault sweep over a scenario (empty: the embedded default): 0 when every
// run is sound, 1 otherwise, 2 for bad input.
int FaultsCommand(const std::string &scenario, const std::optional<uint64_t> &timeout_ms);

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
