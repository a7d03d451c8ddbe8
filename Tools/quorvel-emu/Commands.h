// The subcommands of quorvel-emu, each returning the process exit code.
#pragma once

#include <string>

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
};

int RunCommand(const RunOptions &options);
int CheckCommand(const std::string &scenario);
int StatusCommand(const std::string &value_or_name);
int ScenarioCommand(const std::string &which);

}  // namespace quorvel::tool
