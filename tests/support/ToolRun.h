// Runs a command line the way a user's shell would and collects what it
// printed, for tests of the quorvel-emu command line.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::emu::test {

struct ToolRun {
  int exit_code = -1;
  std::string out, err;
};

inline std::string ReadTextFile(const std::filesystem::path &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs Command (shell words) with no standard input.
inline ToolRun RunCommandLine(const std::string &command) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-tool-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string line = command + " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "' </dev/null";
  const int status = std::system(line.c_str());
  ToolRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadTextFile(dir / "out");
  run.err = ReadTextFile(dir / "err");
  std::filesystem::remove_all(dir);
  return run;
}

// Runs quorvel-emu with Arguments (shell words).
inline ToolRun RunTool(const std::string &arguments) {
  return RunCommandLine(std::string("'") + QUORVEL_EMU_BINARY + "' " + arguments);
}

// The value the report's module_state gives Name, as its text prints it
// ("mTscFrequency   0x000000008F1FB5A0"), or "" when it lists no such line.
inline std::string ReportedGlobal(const std::string &report, const std::string &name) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, value;
    if (words >> first >> value && first == name && value.rfind("0x", 0) == 0) return value;
  }
  return "";
}

// The hex digits gdb printed for each `print/x` (`$N = 0x...`), in the
// order asked.
inline std::vector<std::string> PrintedValues(const std::string &out) {
  std::vector<std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("$", 0) != 0) continue;
    const size_t at = line.find(" = 0x");
    if (at != std::string::npos) values.push_back(line.substr(at + 5));
  }
  return values;
}

// Whether gdb's hex digits and the report's 0x... text are one number.
inline bool SameValue(const std::string &printed, const std::string &reported) {
  return !printed.empty() && reported.size() > 2 &&
         std::stoull(printed, nullptr, 16) == std::stoull(reported.substr(2), nullptr, 16);
}

}  // namespace quorvel::emu::test
