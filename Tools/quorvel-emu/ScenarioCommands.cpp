// `run`, `check` and `scenario`: the subcommands that read a scenario.
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "Commands.h"
#include "QuorvelEmu/HostModule.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/PeImage.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "QuorvelEmu/TraceEvents.h"

namespace quorvel::tool {
namespace {

// What messages call a scenario read from standard input.
constexpr const char *kStdinSource = "<stdin>";

using namespace quorvel::emu;

// --color=always and never decide alone; auto colours a terminal only, and
// never when NO_COLOR is set (to anything but "") or the terminal is dumb.
bool UseColor(const std::string &mode) {
  if (mode == "always") return true;
  if (mode == "never") return false;
  const char *no_color = std::getenv("NO_COLOR");
  const char *term = std::getenv("TERM");
  if (no_color != nullptr && *no_color != '\0') return false;
  if (term != nullptr && std::string(term) == "dumb") return false;
  return isatty(fileno(stdout)) == 1;
}

// False (with the reason on stderr) when Path cannot be created or written;
// checked before the run, so that bad output paths are bad input.
bool Writable(const std::string &path, const char *what) {
  std::ofstream out(path, std::ios::app);
  if (out) return true;
  std::cerr << "quorvel-emu run: " << path << ": cannot write the " << what << ": " << std::strerror(errno) << '\n';
  return false;
}

// The run as trace-event JSON in Path; false (with the reason on stderr)
// when the file cannot be written.
bool WriteTraceEvents(const RunReport &report, const ScenarioSpec &scenario, const std::string &path) {
  std::ofstream out(path);
  out << TraceEventsJson(report, PmTimerPort(scenario)).dump(1) << '\n';
  out.close();
  if (!out) {
    std::cerr << "quorvel-emu run: " << path << ": cannot write the trace-event file\n";
    return false;
  }
  return true;
}

}  // namespace

void ApplyTimeout(ScenarioSpec &scenario, const std::optional<uint64_t> &timeout_ms, bool debugger) {
  if (timeout_ms) {
    scenario.watchdog.host_ms = *timeout_ms;
    scenario.watchdog.virtual_ms = *timeout_ms;
  } else if (debugger) {
    scenario.watchdog.host_ms = kLongestTimeoutMs;
  }
}


ScenarioSpec LoadScenarioArgument(const std::string &path) {
  if (path.empty()) return DefaultScenario();
  if (path != "-") return LoadScenarioFile(path);
  std::ostringstream text;
  text << std::cin.rdbuf();
  return ParseScenarioText(text.str(), kStdinSource);
}

bool FinishRun(const RunReport &report, const RunOptions &options, const ScenarioSpec &scenario) {
  if (options.json) {
    std::cout << ReportToJson(report).dump(2) << '\n';
  } else {
    std::cout << RenderText(report, TextOptions{UseColor(options.color), options.quiet, options.trace});
  }
  std::cout.flush();
  return options.trace_events.empty() || WriteTraceEvents(report, scenario, options.trace_events);
}

int RunCommand(const RunOptions &options) {
  ScenarioSpec scenario;
  try {
    scenario = LoadScenarioArgument(options.scenario);
  } catch (const ScenarioError &error) {
    std::cerr << error.What() << '\n';
    return kExitBadInput;
  }
  ApplyTimeout(scenario, options.timeout_ms, options.gdb);
  if (!options.trace_events.empty() && !Writable(options.trace_events, "trace-event file")) return kExitBadInput;
  if (!options.gdb_commands.empty() && !Writable(options.gdb_commands, "gdb commands")) return kExitBadInput;
  try {
    if (options.image.empty()) {
      // By reference: the stop can only come while the run below goes, and
      // is taken back before this function returns.
      SetHostFaultStop([&options, &scenario](const RunReport &report) { (void)FinishRun(report, options, scenario); });
    }
    struct DropStop {
      bool image;
      ~DropStop() {
        SetHostFaultStop(nullptr);
        if (image) SetImageFaultStop(nullptr);
      }
    } drop_stop{!options.image.empty()};
    if (!EnableCoverageFor(options.lcov, options.drcov)) return kExitInternalError;
    const RunReport report =
        options.image.empty() ? RunScenario(scenario) : RunScenario(scenario, PrepareImageRun(options, scenario));
    if (!FinishRun(report, options, scenario)) return kExitBadInput;
    if (!WriteCoverage(options.lcov, options.drcov)) return kExitBadInput;
    return EFI_ERROR(report.result) ? kExitModuleError : kExitSuccess;
  } catch (const PeImageError &error) {
    std::cerr << error.what() << '\n';
    return kExitBadInput;
  } catch (const ImageHostingError &error) {
    std::cerr << "quorvel-emu: cannot run " << options.image << ": " << error.what() << '\n';
    return kExitBadInput;
  } catch (const std::invalid_argument &error) {
    // The platform refuses what the file could not check alone, such as a
    // setting value wider than the setting.
    std::cerr << scenario.source << ": " << error.what() << '\n';
    return kExitBadInput;
  } catch (const HostModuleError &) {
    throw;  // the tool's own set-up, reported by main
  } catch (const std::exception &error) {
    std::cerr << "quorvel-emu: internal error: " << error.what() << '\n';
    return kExitInternalError;
  }
}

int CheckCommand(const std::string &path) {
  try {
    const ScenarioSpec scenario = LoadScenarioArgument(path);
    // Building the module image applies the setting overrides, which checks
    // each value against the width of its setting.
    (void)MakeHostModuleImage(scenario);
    // Building the platform maps its flash windows and SMRAM as `run` does,
    // so that a file `run` would refuse is refused here too.
    { const HostPlatform platform(scenario); }
    std::cout << "ok\n";
    return kExitSuccess;
  } catch (const ScenarioError &error) {
    std::cerr << error.What() << '\n';
    return kExitBadInput;
  } catch (const std::invalid_argument &error) {
    std::cerr << path << ": " << error.what() << '\n';
    return kExitBadInput;
  }
}

int ScenarioCommand(const std::string &which) {
  // Only the embedded default exists today; the command line restricts
  // `which` to it.
  (void)which;
  std::cout << DefaultScenarioText();
  return kExitSuccess;
}

}  // namespace quorvel::tool
