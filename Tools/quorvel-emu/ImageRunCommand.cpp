// `run --image`: the firmware image instead of the module built into the
// tool, and `--gdb`, which hands each loaded copy to a debugger.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Commands.h"
#include "QuorvelEmu/HostModule.h"
#include "QuorvelEmu/ImageCoverage.h"
#include "QuorvelEmu/PeImage.h"

namespace quorvel::tool {
namespace {

using namespace quorvel::emu;

constexpr auto kDebuggerPoll = std::chrono::milliseconds(100);

// Whether a debugger traces this process (TracerPid in /proc/self/status).
bool Traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(line.find(':') + 1)) != 0;
  }
  return false;
}

// Shows the commands that load the copy's symbols and waits until a
// debugger has had the chance to run them: under gdb the process stops
// with SIGTRAP; otherwise it waits for gdb to attach.
void HandToDebugger(const PeModuleImage &image, const RunOptions &options) {
  const std::string commands = GdbCommands(image.Layout());
  std::cerr << commands;
  if (!options.gdb_commands.empty()) {
    std::ofstream file(options.gdb_commands, std::ios::trunc);
    file << commands;
    if (!file) throw std::runtime_error("cannot write the gdb commands to " + options.gdb_commands);
    std::cerr << fmt::format("# (also written to {}; in gdb: source {})\n", options.gdb_commands, options.gdb_commands);
  }
  if (Traced()) {
    std::cerr << "quorvel-emu: stopped before the image's entry: load the symbols with the commands above, set your "
                 "breakpoints (break QuorvelSmmEntryPoint), then continue\n";
    std::cerr.flush();
    raise(SIGTRAP);
    return;
  }
  std::cerr << fmt::format(
      "quorvel-emu: waiting for a debugger before the image's entry: gdb -p {}, then run the commands above, set your "
      "breakpoints and continue\n",
      getpid());
  std::cerr.flush();
  while (!Traced()) std::this_thread::sleep_for(kDebuggerPoll);
}

}  // namespace

bool EnableCoverageFor(const std::string &lcov, const std::string &drcov) {
  if (lcov.empty() && drcov.empty()) return true;
  try {
    EnableImageCoverage();
    return true;
  } catch (const std::runtime_error &error) {
    std::cerr << "quorvel-emu: coverage: " << error.what() << '\n';
    return false;
  }
}

bool WriteCoverage(const std::string &lcov, const std::string &drcov) {
  try {
    if (lcov.empty() && drcov.empty()) return true;
    if (!drcov.empty()) WriteImageDrcov(drcov);
    if (!lcov.empty()) WriteImageLcov(lcov);
    for (const ImageCoverageRecord &record : ImageCoverageRecords()) {
      size_t hit = 0;
      for (const ImageBlock &block : record.blocks) hit += block.hit ? 1 : 0;
      std::cerr << fmt::format("quorvel-emu: coverage of {}: {} of {} blocks of .text ran\n", record.path, hit,
                               record.blocks.size());
    }
    return true;
  } catch (const HostModuleError &) {
    throw;  // the tool's own set-up, reported by main
  } catch (const std::exception &error) {
    std::cerr << "quorvel-emu: coverage: " << error.what() << '\n';
    return false;
  }
}

ModuleImageFactory PrepareImageRun(const RunOptions &options, const ScenarioSpec &scenario) {
  std::shared_ptr<std::unique_ptr<PeModuleImage>> first =
      std::make_shared<std::unique_ptr<PeModuleImage>>(LoadPeModuleImage(options.image, scenario));
  // By reference, as the host build's stop: a fault can only come while the
  // run goes, and RunCommand takes the stop back before options and scenario
  // go (a copy would copy the scenario's flash bytes, twice).
  SetImageFaultStop([&options, &scenario](const RunReport &report) {
    (void)FinishRun(report, options, scenario);
    (void)WriteCoverage(options.lcov, options.drcov);
  });
  return [options, first](const ScenarioSpec &run_scenario) -> std::unique_ptr<ModuleImage> {
    std::unique_ptr<PeModuleImage> image =
        *first != nullptr ? std::move(*first) : LoadPeModuleImage(options.image, run_scenario);
    if (options.gdb) HandToDebugger(*image, options);
    return image;
  };
}

}  // namespace quorvel::tool
