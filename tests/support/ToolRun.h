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

}  // namespace quorvel::emu::test
