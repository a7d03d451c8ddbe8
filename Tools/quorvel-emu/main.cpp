// quorvel-emu: runs QuorvelSmm on the host platform against a scenario and
// shows what it did. The command line only; each subcommand lives in its own
// file.
#include <CLI/CLI.hpp>

#include <iostream>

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
      "  quorvel-emu faults examples/default.toml     fail every service call in turn and judge each run\n"
      "  quorvel-emu status EFI_NOT_FOUND             0x800000000000000E\n"
      "  quorvel-emu hob dump --from examples/default.toml   decode the HOB list a scenario builds\n"
      "  quorvel-emu flashmap dump map.bin            validate and list a flash device map\n"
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
  run->add_option("--lcov", run_options.lcov,
                  "With --image: write the line coverage of the image's code (lcov tracefile, for genhtml) to FILE")
      ->type_name("FILE")
      ->needs(image);
  run->add_option("--drcov", run_options.drcov,
                  "With --image: write the basic blocks of the image that ran (drcov, for disassembler coverage "
                  "plugins) to FILE")
      ->type_name("FILE")
      ->needs(image);
  run->add_option("--trace-events", run_options.trace_events,
                  "Also write the run as Chrome trace-event JSON to FILE (open it at ui.perfetto.dev)")
      ->type_name("FILE");
  run->footer(
      "Examples:\n"
      "  quorvel-emu run\n"
      "  quorvel-emu run examples/install-refused.toml\n"
      "  quorvel-emu run --json examples/default.toml > report.json\n"
      "  quorvel-emu run --trace -q examples/pci-uart-two-bridges.toml\n"
      "  quorvel-emu run --trace-events run.json examples/pci-uart-two-bridges.toml\n"
      "  quorvel-emu run --image build/host/firmware/QuorvelSmm.efi examples/default.toml\n"
      "  gdb --args quorvel-emu run --image build/host/firmware/QuorvelSmmDebug.efi --gdb\n"
      "  quorvel-emu run --image build/host/firmware/QuorvelSmm.efi --lcov run.info --drcov run.drcov\n"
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

  HobDumpOptions hob_dump_options;
  CLI::App *hob = app.add_subcommand("hob", "Decode HOB lists.");
  hob->require_subcommand(1);
  CLI::App *hob_dump = hob->add_subcommand(
      "dump", "List every HOB of a binary HOB list: offset, type, length, and the GUID with its known name.");
  CLI::Option *hob_file = hob_dump->add_option("file", hob_dump_options.file, "Binary HOB list");
  CLI::Option *hob_from =
      hob_dump->add_option("--from", hob_dump_options.from_scenario, "Dump the HOB list this scenario builds instead")
          ->type_name("SCENARIO");
  hob_file->excludes(hob_from);
  hob_dump->add_option("-o,--output", hob_dump_options.output, "With --from: also write the list's bytes to FILE")
      ->type_name("FILE")
      ->needs(hob_from);
  hob_dump->footer(
      "Examples:\n"
      "  quorvel-emu hob dump hoblist.bin\n"
      "  quorvel-emu hob dump --from examples/flash-map-boot.toml -o hoblist.bin\n"
      "\n"
      "Exit codes: 0 the list is well formed, 2 it is not (a HobLength below 8 or past the file, a GUID HOB\n"
      "shorter than 24 bytes, no end HOB: the message gives the offset), or the file cannot be read.");

  std::string flashmap_file;
  std::string flashmap_description;
  std::string flashmap_output;
  CLI::App *flashmap = app.add_subcommand("flashmap", "Decode and author flash device maps.");
  flashmap->require_subcommand(1);
  CLI::App *flashmap_dump = flashmap->add_subcommand(
      "dump", "Validate a flash device map and list its header and entries, with the module's own queries.");
  flashmap_dump->add_option("file", flashmap_file, "Binary flash device map")->required();
  flashmap_dump->footer(
      "Example:\n"
      "  quorvel-emu flashmap dump map.bin\n"
      "\n"
      "Exit codes: 0 the module accepts the map, 2 it is malformed (wrong signature or checksum, EntrySize\n"
      "below 52, Size past the file) or the file cannot be read.");
  CLI::App *flashmap_build = flashmap->add_subcommand(
      "build", "Write a flash device map described in TOML (the keys of a flash-map HOB), checksum computed.");
  flashmap_build->add_option("description", flashmap_description, "Map description (TOML)")->required();
  flashmap_build->add_option("-o,--output", flashmap_output, "Where to write the map")->type_name("FILE")->required();
  flashmap_build->footer(
      "Example:\n"
      "  quorvel-emu flashmap build examples/maps/flash-map.toml -o map.bin\n"
      "\n"
      "Exit codes: 0 the map was written, 2 bad input (the message names file, line, column and key).");

  FaultsOptions faults_options;
  CLI::App *faults = app.add_subcommand(
      "faults", "Fail each firmware-service call of the boot in turn (alone, and with every later call of the same "
                "service) and check that every run stays sound.");
  faults->add_option("scenario", faults_options.scenario, "Scenario file (TOML); the embedded default when left out");
  CLI::Option *faults_image =
      faults->add_option("--image", faults_options.image, "Run every run of the sweep on this firmware image")
          ->type_name("PATH");
  faults->add_option("--lcov", faults_options.lcov,
                     "With --image: write the image's line coverage over the whole sweep (lcov) to FILE")
      ->type_name("FILE")
      ->needs(faults_image);
  faults->add_option("--drcov", faults_options.drcov,
                     "With --image: write the image's basic blocks that ran over the whole sweep (drcov) to FILE")
      ->type_name("FILE")
      ->needs(faults_image);
  faults->footer(
      "Examples:\n"
      "  quorvel-emu faults\n"
      "  quorvel-emu faults examples/flash-map-boot.toml\n"
      "  quorvel-emu faults --image build/host/firmware/QuorvelSmm.efi --lcov sweep.info\n"
      "\n"
      "Prints K (the service calls of the healthy run), the number of runs (2K) and one row per call with the\n"
      "result of each run; an unsound run is listed with its call, service and scenario.\n"
      "Exit codes: 0 every run is sound, 1 at least one is not, 2 bad input.");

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
  if (*faults) return FaultsCommand(faults_options);
  if (*hob) {
    if (hob_dump_options.file.empty() && hob_dump_options.from_scenario.empty()) {
      std::cerr << "quorvel-emu hob dump: give a FILE or --from SCENARIO\n";
      return kExitBadInput;
    }
    return HobDumpCommand(hob_dump_options);
  }
  if (*flashmap) {
    if (*flashmap_dump) return FlashMapDumpCommand(flashmap_file);
    return FlashMapBuildCommand(flashmap_description, flashmap_output);
  }
  return ScenarioCommand(which_scenario);
}
