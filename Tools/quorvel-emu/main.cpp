// quorvel-emu: runs QuorvelSmm on the host platform against a scenario and
// shows what it did. The command line only; each subcommand lives in its own
// file.
#include <CLI/CLI.hpp>

#include "Commands.h"

int main(int argc, char **argv) {
  using namespace quorvel::tool;

  CLI::App app{"Run the QuorvelSmm SMM driver on a modelled PI firmware platform.", "quorvel-emu"};
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  quorvel-emu run                              run on the embedded default platform\n"
      "  quorvel-emu run examples/no-platform-info.toml\n"
      "  quorvel-emu run --image QuorvelSmm.efi       run the firmware image as it ships\n"
      "  quorvel-emu check my-platform.toml           validate a scenario\n"
      "  quorvel-emu status EFI_NOT_FOUND             0x800000000000000E\n"
      "\n"
      "Exit codes: 0 the module returned success, 1 it returned an error,\n"
      "2 bad input (the message names file, line, column and key), 3 a firmware\n"
      "image faulted outside a trapped access, or the platform failed.");

  RunOptions run_options;
  CLI::App *run = app.add_subcommand("run", "Run the module against a scenario and print its log and outcome.");
  run->add_option("scenario", run_options.scenario, "Scenario file (TOML); the embedded default when left out");
  CLI::Option *json = run->add_flag("--json", run_options.json, "Print the JSON report instead of the log");
  CLI::Option *quiet = run->add_flag("-q,--quiet", run_options.quiet, "Print the outcome only, not the log");
  run->add_flag("--no-color", run_options.no_color, "Never colour the log (it is coloured only on a terminal)");
  json->excludes(quiet);
  CLI::Option *trace = run->add_flag(
      "--trace", run_options.trace,
      "After the outcome, print every service call and hardware access in order, with the virtual time");
  trace->excludes(json);
  CLI::Option *image = run->add_option(
      "--image", run_options.image,
      "Run this firmware image (QuorvelSmm.efi, PE32+) unmodified instead of the module built into the tool")
      ->type_name("PATH");
  run->add_flag("--gdb", run_options.gdb,
                "With --image: print the gdb commands that load the image's symbols where it was loaded, and stop "
                "for the debugger before its entry")
      ->needs(image);
  run->add_option("--gdb-commands", run_options.gdb_commands, "With --image: --gdb, and write the commands to FILE too")
      ->type_name("FILE")
      ->needs(image);
  run->footer(
      "Examples:\n"
      "  quorvel-emu run\n"
      "  quorvel-emu run examples/install-refused.toml\n"
      "  quorvel-emu run --json examples/default.toml > report.json\n"
      "  quorvel-emu run --trace -q examples/pci-uart-two-bridges.toml\n"
      "  quorvel-emu run --image build/host/firmware/QuorvelSmm.efi examples/default.toml\n"
      "  gdb --args quorvel-emu run --image build/host/firmware/QuorvelSmmDebug.efi --gdb\n"
      "\n"
      "Exit codes: 0 the module returned success, 1 it returned an error status, 2 bad input (also an image the\n"
      "loader refuses), 3 the image faulted outside a trapped access, or the platform failed.");

  std::string check_scenario;
  CLI::App *check = app.add_subcommand("check", "Validate a scenario file without running it; prints \"ok\".");
  check->add_option("scenario", check_scenario, "Scenario file (TOML)")->required();
  check->footer(
      "Example:\n"
      "  quorvel-emu check examples/debug-message-config.toml\n"
      "\n"
      "Exit codes: 0 the scenario is valid, 2 it is not (the error names file, line, column and key).");

  std::string status_text;
  CLI::App *status = app.add_subcommand("status", "Show the name of an EFI_STATUS value, or the value of a name.");
  status->add_option("status", status_text, "A value (0x800000000000000E, 14) or a name (EFI_NOT_FOUND, not_found)")
      ->required();
  status->footer(
      "Examples:\n"
      "  quorvel-emu status 0x800000000000000E        EFI_NOT_FOUND\n"
      "  quorvel-emu status EFI_OUT_OF_RESOURCES      0x8000000000000009");

  std::string which_scenario;
  CLI::App *scenario = app.add_subcommand("scenario", "Print a built-in scenario to start your own from.");
  scenario->add_option("which", which_scenario, "Which scenario: default")
      ->required()
      ->check(CLI::IsMember({"default"}));
  scenario->footer(
      "Example:\n"
      "  quorvel-emu scenario default > my-platform.toml");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // Help and version requests end with 0; every other parse error is bad
    // input.
    return app.exit(error) == 0 ? kExitSuccess : kExitBadInput;
  }

  if (!run_options.gdb_commands.empty()) run_options.gdb = true;
  if (*run) return RunCommand(run_options);
  if (*check) return CheckCommand(check_scenario);
  if (*status) return StatusCommand(status_text);
  return ScenarioCommand(which_scenario);
}
