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
};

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

}  // namespace quorvel::tool
