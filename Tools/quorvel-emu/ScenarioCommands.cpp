// `run`, `check` and `scenario`: the subcommands that read a scenario.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/PeImage.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/Scenario.h"
#include "QuorvelEmu/TraceEvents.h"

namespace quorvel::tool {
namespace {

using namespace quorvel::emu;

ScenarioSpec LoadScenario(const std::string &path) {
  return path.empty() ? DefaultScenario() : LoadScenarioFile(path);
}

// Colour only on a terminal, and never when the user opted out with
// --no-color or the NO_COLOR convention.
bool UseColor(bool no_color) {
  const char *no_color_env = std::getenv("NO_COLOR");
  return !no_color && (no_color_env == nullptr || *no_color_env == '\0') && isatty(fileno(stdout)) == 1;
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

void PrintReport(const RunReport &report, const RunOptions &options) {
  if (options.json) {
    std::cout << ReportToJson(report).dump(2) << '\n';
  } else {
    std::cout << RenderText(report, TextOptions{UseColor(options.no_color), options.quiet, options.trace});
  }
  std::cout.flush();
}

int RunCommand(const RunOptions &options) {
  ScenarioSpec scenario;
  try {
    scenario = LoadScenario(options.scenario);
  } catch (const ScenarioError &error) {
    std::cerr << error.What() << '\n';
    return kExitBadInput;
  }
  try {
    if (options.image.empty()) SetHostFaultStop([options](const RunReport &report) { PrintReport(report, options); });
    EnableCoverageFor(options.lcov, options.drcov);
    const RunReport report =
        options.image.empty() ? RunScenario(scenario) : RunScenario(scenario, PrepareImageRun(options, scenario));
    PrintReport(report, options);
    if (!options.trace_events.empty() && !WriteTraceEvents(report, scenario, options.trace_events)) {
      return kExitBadInput;
    }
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
  } catch (const std::exception &error) {
    std::cerr << "quorvel-emu: internal error: " << error.what() << '\n';
    return kExitInternalError;
  }
}

int CheckCommand(const std::string &path) {
  try {
    const ScenarioSpec scenario = LoadScenarioFile(path);
    // Building the module image applies the setting overrides, which checks
    // each value against the width of its setting.
    (void)MakeHostModuleImage(scenario);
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
