// quorvel-emu: runs QuorvelSmm on the host platform against a scenario and
// shows what it did. The command line only; each subcommand lives in its own
// file.
#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "ProcessHeap.h"
#include "QuorvelEmu/HostModule.h"

namespace {

// An offset or address given as 0x... hex or decimal digits.
std::optional<uint64_t> ParseAddress(const std::string &text) {
  // At least one character must follow the 0x for base 16 to be chosen. "0x" alone is therefore
  // read as decimal and refused at the 'x', and "010" is decimal 10, since base 8 is not used.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Sixteen hex digits fill 64 bits exactly, so hex input cannot overflow past this check. Twenty
  // is the length of the largest 64-bit decimal number, but 99999999999999999999 has twenty digits
  // too and is left for the ERANGE test below.
  if (digits.empty() || digits.size() > (hex ? 16u : 20u)) return std::nullopt;
  // std::strtoull skips leading blanks, accepts a sign and stops quietly at the first bad
  // character: "-1" would wrap to the largest value and "12z" would give 12. Requiring digits
  // throughout rules out all three.
  for (char c : digits) {
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) {
      return std::nullopt;
    }
  }
  // std::strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE from
  // an earlier call would make a good number look too large.
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}


using namespace quorvel::tool;

// The subcommands of the tool, as they are added below.
constexpr const char *kSubcommands[] = {"run", "check", "status", "scenario", "hob", "flashmap", "faults", "help"};

// Edit distance, for suggesting the subcommand a mistyped name meant.
size_t EditDistance(const std::string &a, const std::string &b) {
  // One row of the edit-distance table is enough. After i rounds row[j] is the distance between
  // the first i characters of a and the first j of b. The starting row is the cost of building b's
  // prefix from nothing, which is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The entry up and to the left is overwritten as the row is updated in place, so it is carried
    // along in this variable, while above saves the next one before it is lost.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three candidates are a deletion, an insertion, and a replacement that costs nothing
      // when the characters match. Swapped letters have no step of their own and count as two
      // edits, so "rnu" is at distance 2 from "run".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown subcommand" with the closest name when one is close enough; 2.
int UnknownSubcommand(const CLI::App &parent, const std::string &name, const std::string &command) {
  std::string best;
  size_t best_distance = 0;
  // With a filter, get_subcommands goes through the subcommands that were added; without one it
  // would give those already parsed, and an unknown name is also reported before parsing has
  // begun.
  for (const CLI::App *sub : parent.get_subcommands([](const CLI::App *) { return true; })) {
    const size_t distance = EditDistance(name, sub->get_name());
    const bool prefix = sub->get_name().rfind(name, 0) == 0;
    // The first candidate is taken whatever its distance, so the initial best_distance of 0 is not
    // compared. On a tie the earlier name stays, unless the later one begins with what was typed.
    if (best.empty() || distance < best_distance || (prefix && distance == best_distance)) {
      best = sub->get_name();
      // A typed prefix is rated as at most one edit, so that an abbreviation gets past the limit
      // below. "flash" is three edits from "flashmap" and its limit is 2; rated 1, it is
      // suggested.
      best_distance = prefix ? std::min<size_t>(distance, 1) : distance;
    }
  }
  std::cerr << command << ": unknown subcommand '" << name << "'";
  // Up to two edits are accepted for short names and half the typed length for longer ones, so
  // "stauts", with six letters, may be three edits off. Beyond that a guess would mislead, and
  // only the pointer to --help is printed.
  if (!best.empty() && best_distance <= std::max<size_t>(2, name.size() / 2)) {
    std::cerr << "; did you mean '" << best << "'?";
  }
  std::cerr << "\nRun '" << command << " --help' for the subcommands.\n";
  return kExitBadInput;
}

// Looks among the direct children of parent for an exact, case-sensitive name and gives null when
// there is none. Subcommands that main chose not to add cannot be found here. The parser keeps
// ownership of the result.
CLI::App *FindSubcommand(CLI::App &parent, const std::string &name) {
  for (CLI::App *sub : parent.get_subcommands([](CLI::App *) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// The help of one (sub)command, its usage line naming the whole command.
void PrintHelp(const CLI::App &at, const std::string &command) {
  std::cout << at.get_formatter()->make_help(&at, command, CLI::AppFormatMode::Normal);
}

// `help [SUBCOMMAND...]`: the help of the tool or of the subcommand named.
int Help(CLI::App &app, const std::vector<std::string> &names) {
  // Each name goes one level down and is appended to command, so "help hob dump" prints the help
  // of dump under "quorvel-emu hob dump". With no names the loop is skipped and the tool's own
  // help is printed.
  CLI::App *at = &app;
  std::string command = "quorvel-emu";
  for (const std::string &name : names) {
    // The deeper levels exist by now because main sets up a subcommand when its name stands
    // anywhere among the arguments, including after help.
    CLI::App *sub = FindSubcommand(*at, name);
    if (sub == nullptr || sub->get_name() == "help") return UnknownSubcommand(*at, name, command);
    at = sub;
    command += " " + name;
  }
  PrintHelp(*at, command);
  return kExitSuccess;
}

// `... --help`: the help of the innermost subcommand given, as `help` prints it.
void HelpAsked(const CLI::App &app) {
  // Without a filter get_subcommands gives the subcommands parsed so far, so following the first
  // of them leads to the level at which help was asked for. This relies on parsing having started;
  // before it, the loop would stop at the tool itself.
  const CLI::App *at = &app;
  std::string command = "quorvel-emu";
  while (!at->get_subcommands().empty()) {
    at = at->get_subcommands().front();
    command += " " + at->get_name();
  }
  PrintHelp(*at, command);
}

// The command lines most runs are made with, read without setting up the
// parser (a tenth of a default run's instructions): `run` with any of -q or
// --quiet, --json, --trace and --no-color, each at most once and in the
// combinations the parser accepts, and at most one scenario file whose name
// starts with no '-' and names no subcommand. Every other line, and every
// line the parser would refuse, goes to the parser, which reads these lines
// the same way (CommandLine.PlainRunLinesReadAsTheParserReadsThem).
std::optional<RunOptions> PlainRunLine(int argc, char **argv) {
  // An empty result is not an error here. It means that the parser has to read the line, and main
  // goes on to do so. When in doubt about a word, giving the line up is the right choice.
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) return std::nullopt;
  RunOptions options;
  bool no_color = false;
  bool scenario = false;
  for (int index = 2; index < argc; ++index) {
    const std::string_view word = argv[index];
    // The pointer picks the field that this word switches on, or null when the word is no known
    // flag. Both spellings of quiet lead to the same field, so "-q --quiet" counts as a repeat.
    bool *flag = word == "-q" || word == "--quiet" ? &options.quiet
                 : word == "--json"                ? &options.json
                 : word == "--trace"               ? &options.trace
                 : word == "--no-color"            ? &no_color
                                                   : nullptr;
    if (flag != nullptr) {
      // A flag already set was given before. How repeats are treated is for the parser to decide.
      if (*flag) return std::nullopt;
      *flag = true;
      continue;
    }
    const bool subcommand = std::any_of(std::begin(kSubcommands), std::end(kSubcommands),
                                        [word](const char *name) { return word == name; });
    // The test for an empty word comes first because word[0] may not be read from an empty view.
    // The dash test covers unknown options and also a lone "-", so a scenario from standard input
    // takes the parser's route. A second file name ends here as well.
    if (word.empty() || word[0] == '-' || scenario || subcommand) return std::nullopt;
    options.scenario = word;
    scenario = true;
  }
  // These are the same exclusions the run options state with excludes below, and the two places
  // must change together. Quiet together with trace is accepted by both.
  if (options.json && (options.quiet || options.trace)) return std::nullopt;
  // The color field keeps its default unless --no-color was given, which stores the same word as
  // the parser's callback for that flag.
  if (no_color) options.color = "never";
  return options;
}

// `faults` with at most one scenario file (the same kind of word as a plain
// run line's) and no option, read without the parser likewise.
std::optional<FaultsOptions> PlainFaultsLine(int argc, char **argv) {
  // At most one word may follow the subcommand, so more than three arguments are given up before
  // any is looked at. The checks on argc also come before argv[1] is read.
  if (argc < 2 || argc > 3 || std::strcmp(argv[1], "faults") != 0) return std::nullopt;
  FaultsOptions options;
  // With no word after faults, options.scenario keeps its default, as it does when the parser
  // reads a line without a scenario.
  if (argc == 3) {
    const std::string_view word = argv[2];
    const bool subcommand = std::any_of(std::begin(kSubcommands), std::end(kSubcommands),
                                        [word](const char *name) { return word == name; });
    if (word.empty() || word[0] == '-' || subcommand) return std::nullopt;
    options.scenario = word;
  }
  return options;
}

// A run that needs the host build and cannot load it ends here: the
// installation is broken, not the input.
template <typename Command>
int Dispatch(const Command &command) {
  // Both the plain lines and the parsed ones run their command through here, so a failure to load
  // the host build gives the same message and exit code on each route. Other exceptions pass
  // through unchanged.
  try {
    return command();
  } catch (const quorvel::emu::HostModuleError &error) {
    std::cerr << "quorvel-emu: " << error.what() << '\n';
    return kExitInternalError;
  }
}

}  // namespace

// Sets up the process heap first, then tries the two plain readers, which go straight to their
// command. Other lines build the parser, have a misspelt subcommand answered by name, are parsed,
// and are then dispatched by which subcommand was parsed. The option variables are declared at
// this level because the parser keeps references to them, fills them during parse, and the
// dispatch at the end reads them.
int main(int argc, char **argv) {
  (void)SetUpProcessHeap();
  if (const std::optional<RunOptions> plain = PlainRunLine(argc, argv)) {
    return Dispatch([&plain] { return RunCommand(*plain); });
  }
  if (const std::optional<FaultsOptions> plain = PlainFaultsLine(argc, argv)) {
    return Dispatch([&plain] { return FaultsCommand(*plain); });
  }
  CLI::App app{"Run the QuorvelSmm SMM driver on a modelled PI firmware platform.", "quorvel-emu"};
  // A subcommand's options and its own subcommands are set up only when its
  // name stands among the arguments: the parser enters a subcommand only by
  // its exact name, so one not named is never parsed, nor is its help
  // shown. The subcommands themselves are all there when the arguments name
  // none of them (the tool's help, a mistyped name to suggest one for) or
  // name `help`; else only those named. A run pays for setting up `run`
  // alone.
  const auto named = [argc, argv](const char *name) {
    // Each argument counts, whatever its position or role. "help flashmap" thus brings in
    // flashmap, and so would a scenario file that happened to be called flashmap.
    for (int index = 1; index < argc; ++index) {
      if (std::strcmp(argv[index], name) == 0) return true;
    }
    return false;
  };
  // "--version" or a mistyped "rnu" names no subcommand, so all of them are added; "check my.toml"
  // adds check alone.
  const bool every_subcommand = named("help") || std::none_of(std::begin(kSubcommands), std::end(kSubcommands), named);
  const auto add_subcommand = [&](const char *name, const char *description) -> CLI::App * {
    // The list and the calls below have to agree, since the plain readers and the choice of what
    // to add both go by the list. The test precedes the decision to add, so a name left out of the
    // list is noticed on each command line that reaches the parser, not just on those that use it.
    if (std::none_of(std::begin(kSubcommands), std::end(kSubcommands),
                     [name](const char *known) { return std::strcmp(known, name) == 0; })) {
      throw std::logic_error(std::string("quorvel-emu: subcommand ") + name + " is missing from kSubcommands");
    }
    // A subcommand that is not needed is returned as null. The callers therefore go through set_up
    // and given, which both accept null, before they touch the pointer.
    return every_subcommand || named(name) ? app.add_subcommand(name, description) : nullptr;
  };
  // Added and set up are different things: when all subcommands are added for the tool's help,
  // those not named stay bare, with a name and a description but no options.
  const auto set_up = [&named](const CLI::App *sub) { return sub != nullptr && named(sub->get_name().c_str()); };
  // Has a meaning only after app.parse. A null pointer, for a subcommand left out, counts as not
  // given.
  const auto given = [](const CLI::App *sub) { return sub != nullptr && sub->parsed(); };
  // Exactly one subcommand is required. The check for unknown words further down reads this
  // minimum to tell whether a word at this level has to be a subcommand.
  app.require_subcommand(1);
  // Passing a function means the text is put together only when --version is met. The explicit
  // std::function selects that overload instead of the one for a fixed string. The parser reports
  // the request by an exception, which ends in the ParseError handler below with exit code 0.
  app.set_version_flag("--version", std::function<std::string()>(VersionText),
                       "Print the version, the report schema version and the image's build id");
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
      "  quorvel-emu flashmap find board.bin          where the maps and volumes of a flash image lie\n"
      "  quorvel-emu scenario from-hobs hobs.bin --flash board.bin -o board.toml   replay a board\n"
      "  quorvel-emu help run                         the options of one subcommand\n"
      "\n"
      "A scenario argument of '-' reads the scenario from standard input (an include is then\n"
      "found from the working directory).\n"
      "\n"
      "Exit codes: 0 the module returned success, 1 it returned an error,\n"
      "2 bad input (the message names file, line, column and key), 3 the run was\n"
      "stopped (a fault of module code, the watchdog, a calling-convention breach,\n"
      "a system call made by module code; the report goes as far as the run got),\n"
      "or the platform failed.");

  RunOptions run_options;
  CLI::App *run = add_subcommand("run", "Run the module against a scenario and print its log and outcome.");
  // When run was not named, the options are skipped and run_options keeps its defaults, which
  // nothing reads as a run because given(run) is false.
  if (set_up(run)) {
    run->add_option("scenario", run_options.scenario,
                    "Scenario file (TOML), - for standard input; the embedded default when left out");
    CLI::Option *json = run->add_flag("--json", run_options.json, "Print the JSON report instead of the log");
    CLI::Option *quiet = run->add_flag("-q,--quiet", run_options.quiet, "Print the outcome only, not the log");
    run->add_option("--color", run_options.color,
                    "Colour the log: auto (on a terminal, unless NO_COLOR is set or TERM is dumb), always, never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    // Writes to the same field as --color, so RunCommand sees one setting however it was spelt.
    run->add_flag_callback("--no-color", [&run_options] { run_options.color = "never"; }, "The same as --color=never");
    // An exclusion holds in both directions, so the order of the two flags on the line does not
    // matter. PlainRunLine repeats this rule and the one for trace.
    json->excludes(quiet);
    CLI::Option *trace = run->add_flag(
        "--trace", run_options.trace,
        "After the outcome, print every service call and hardware access in order, with the virtual time");
    trace->excludes(json);
    CLI::Option *image = run->add_option(
        "--image", run_options.image,
        "Run this firmware image (QuorvelSmm.efi, PE32+) unmodified instead of the module built into the tool")
        ->type_name("PATH");
    // needs makes the parser refuse the option when --image is absent. The same tie is put on the
    // other options that describe the image: --gdb-commands, --lcov and --drcov.
    run->add_flag("--gdb", run_options.gdb,
                  "With --image: print the gdb commands that load the image's symbols where it was loaded, and stop "
                  "for the debugger before its entry")
        ->needs(image);
    // The parser does not switch on gdb for this option. That happens after parsing, just before
    // the run is started.
    run->add_option("--gdb-commands", run_options.gdb_commands,
                    "With --image: --gdb, and write the commands to FILE too")
        ->type_name("FILE")
        ->needs(image);
    // The range begins at 1, so a timeout of 0 is refused as bad input and cannot be used to ask
    // for no limit.
    run->add_option("--timeout", run_options.timeout_ms,
                    "Stop a runaway run after MS milliseconds of host time, or of virtual time, whichever runs out "
                    "first (default: the scenario's [watchdog], else 10000 ms host and 24e9 TSC ticks)")
        ->type_name("MS")
        ->check(CLI::Range(uint64_t{1}, kLongestTimeoutMs));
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
        "loader refuses), 3 the run was stopped (module fault, watchdog, calling-convention breach, system call),\n"
        "or the platform failed.");
  }

  std::string check_scenario;
  CLI::App *check = add_subcommand("check", "Validate a scenario file without running it; prints \"ok\".");
  if (set_up(check)) {
    // Unlike run and faults, check has no default to fall back on, so a missing scenario is a
    // parse error.
    check->add_option("scenario", check_scenario, "Scenario file (TOML), - for standard input")->required();
    check->footer(
        "Example:\n"
        "  quorvel-emu check examples/debug-message-config.toml\n"
        "\n"
        "Exit codes: 0 the scenario is valid, 2 it is not (the error names file, line, column and key).");
  }

  std::string status_text;
  CLI::App *status = add_subcommand("status", "Show the name of an EFI_STATUS value, or the value of a name.");
  if (set_up(status)) {
    // Taken as plain text, since whether it is a value or a name is settled in StatusCommand,
    // which also reports malformed numbers.
    status->add_option("status", status_text, "A value (0x800000000000000E, 14) or a name (EFI_NOT_FOUND, not_found)")
        ->required();
    status->footer(
        "Examples:\n"
        "  quorvel-emu status 0x800000000000000E        EFI_NOT_FOUND\n"
        "  quorvel-emu status EFI_OUT_OF_RESOURCES      0x8000000000000009");
  }

  CLI::App *scenario = add_subcommand("scenario", "Write scenarios: the built-in default, or one from a HOB-list dump.");
  std::string which_scenario;
  // The pointers to nested subcommands live outside the block so that the dispatch can ask about
  // them. They stay null when scenario is not set up, which given reads as not given.
  CLI::App *scenario_default = nullptr;
  FromHobsOptions from_hobs_options;
  CLI::App *from_hobs = nullptr;
  if (set_up(scenario)) {
    // A word that names no subcommand is caught here, so that the error says
    // which word it was.
    scenario->require_subcommand(0, 1);
    scenario->add_option("which", which_scenario, "default or from-hobs")->check(CLI::IsMember({"default"}));
    scenario->footer(
        "Examples:\n"
        "  quorvel-emu scenario default > my-platform.toml\n"
        "  quorvel-emu scenario from-hobs hobs.bin --flash board.bin -o board.toml");
    scenario_default =
        scenario->add_subcommand("default", "Print the embedded default scenario to start your own from.");
    scenario_default->footer(
        "Example:\n"
        "  quorvel-emu scenario default > my-platform.toml");
    from_hobs = scenario->add_subcommand(
        "from-hobs", "Write a scenario whose HOB list is a dumped one, byte for byte: the HOBs the tool knows as their "
                     "typed [[hob]] tables, the rest raw, and a comment naming the memory they point at that no flash "
                     "window covers.");
    from_hobs->add_option("hobs", from_hobs_options.hobs, "Binary HOB list (a dump from a debug build)")->required();
    from_hobs->add_option("-o,--output", from_hobs_options.output, "Write the scenario to FILE instead of stdout")
        ->type_name("FILE");
    from_hobs->add_option("--flash", from_hobs_options.flash,
                          "Also map this flash image, ending at 4 GiB as on the board ([[flash]] file =, relative to "
                          "the scenario)")
        ->type_name("IMAGE");
    from_hobs->footer(
        "Examples:\n"
        "  quorvel-emu scenario from-hobs hobs.bin -o board.toml\n"
        "  quorvel-emu scenario from-hobs hobs.bin --flash board.bin -o board.toml\n"
        "  quorvel-emu hob dump --from board.toml -o again.bin   # again.bin = hobs.bin\n"
        "\n"
        "Exit codes: 0 the scenario was written, 2 bad input (a malformed HOB list: the message gives the offset;\n"
        "a flash image the scenario could not map) or a file that cannot be read or written.");
  }

  HobDumpOptions hob_dump_options;
  CLI::App *hob = add_subcommand("hob", "Decode HOB lists.");
  if (set_up(hob)) {
    // With a minimum of 1 the check for unknown words goes on to this level, so "hob dmp" is
    // answered with a suggestion of dump.
    hob->require_subcommand(1);
    CLI::App *hob_dump = hob->add_subcommand(
        "dump", "List every HOB of a binary HOB list: offset, type, length, and the GUID with its known name.");
    CLI::Option *hob_file = hob_dump->add_option("file", hob_dump_options.file, "Binary HOB list");
    CLI::Option *hob_from =
        hob_dump->add_option("--from", hob_dump_options.from_scenario, "Dump the HOB list this scenario builds instead")
            ->type_name("SCENARIO");
    // This rules out giving both sources. Giving neither is still accepted by the parser and is
    // refused in the dispatch before HobDumpCommand is called.
    hob_file->excludes(hob_from);
    // Tied to --from: copying out the bytes makes sense for a list built from a scenario, while a
    // list read from a file exists in that form already.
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
  }

  std::string flashmap_file;
  std::string flashmap_description;
  std::string flashmap_output;
  // The offset and the base address are kept as text because they may be hex or decimal.
  // ParseAddress converts them after parsing, and an empty string stands for an option not given.
  std::string flashmap_at;
  std::string flashmap_image;
  std::string flashmap_base;
  CLI::App *flashmap = add_subcommand("flashmap", "Decode and author flash device maps.");
  CLI::App *flashmap_dump = nullptr;
  CLI::App *flashmap_find = nullptr;
  if (set_up(flashmap)) {
    flashmap->require_subcommand(1);
    flashmap_dump = flashmap->add_subcommand(
        "dump", "Validate a flash device map and list its header and entries, with the module's own queries.");
    flashmap_dump->add_option("file", flashmap_file, "Binary flash device map, or a flash image with --at")->required();
    flashmap_dump->add_option("--at", flashmap_at, "Decode the map at this offset of a flash image (see flashmap find)")
        ->type_name("OFFSET");
    flashmap_dump->footer(
        "Examples:\n"
        "  quorvel-emu flashmap dump map.bin\n"
        "  quorvel-emu flashmap dump --at 0xF00000 board.bin\n"
        "\n"
        "Exit codes: 0 the module accepts the map, 2 it is malformed (wrong signature or checksum, EntrySize\n"
        "below 52, Size past the file; the message gives the offset) or the file cannot be read.");
    flashmap_find = flashmap->add_subcommand(
        "find", "List every flash device map (valid or not, with why) and every firmware-volume header in a flash "
                "image, with their offsets and their addresses on the board.");
    flashmap_find->add_option("image", flashmap_image, "Flash image (as an SPI programmer reads it, or from the build)")
        ->required();
    flashmap_find->add_option("--base", flashmap_base,
                              "The image's address on the board (default: 4 GiB minus its size, where boards decode "
                              "their flash part)")
        ->type_name("ADDRESS");
    flashmap_find->footer(
        "Example:\n"
        "  quorvel-emu flashmap find board.bin\n"
        "\n"
        "Exit codes: 0 the image was searched (whatever it holds), 2 it cannot be read, is empty, or --base is bad.");
    // This pointer can stay local. One of the three subcommands is required, so the dispatch
    // reaches build by ruling out dump and find.
    CLI::App *flashmap_build = flashmap->add_subcommand(
        "build", "Write a flash device map described in TOML (the keys of a flash-map HOB), checksum computed.");
    flashmap_build->add_option("description", flashmap_description, "Map description (TOML)")->required();
    flashmap_build->add_option("-o,--output", flashmap_output, "Where to write the map")->type_name("FILE")->required();
    flashmap_build->footer(
        "Example:\n"
        "  quorvel-emu flashmap build examples/maps/flash-map.toml -o map.bin\n"
        "\n"
        "Exit codes: 0 the map was written, 2 bad input (the message names file, line, column and key).");
  }

  FaultsOptions faults_options;
  CLI::App *faults = add_subcommand(
      "faults", "Fail each firmware-service call of the boot in turn (alone, and with every later call of the same "
                "service) and check that every run stays sound.");
  if (set_up(faults)) {
    faults->add_option("scenario", faults_options.scenario,
                       "Scenario file (TOML), - for standard input; the embedded default when left out");
    // The K/N text is handed on unparsed. In shard 2/4 the calls are 2, 6, 10 and so on: for call
    // 6, (6 - 1) mod 4 is 1, which equals 2 - 1.
    faults->add_option("--shard", faults_options.shard,
                       "Run only shard K of N (K from 1): the calls whose number N' has (N' - 1) mod N = K - 1; "
                       "without it, GTEST_SHARD_INDEX (from 0) of GTEST_TOTAL_SHARDS when set")
        ->type_name("K/N");
    // Zero parts and more than 256 are refused by the parser, before FaultsCommand is reached.
    faults->add_option("--jobs", faults_options.jobs,
                       "Run the sweep in N parts side by side, each in processes of its own (default 1); the output "
                       "is the same")
        ->type_name("N")
        ->check(CLI::Range(uint64_t{1}, uint64_t{256}));
    faults->add_option("--timeout", faults_options.timeout_ms,
                       "The watchdog's budgets for each run, host and virtual time, in milliseconds")
        ->type_name("MS")
        ->check(CLI::Range(uint64_t{1}, kLongestTimeoutMs));
    // Kept in a variable so that the two coverage options can be made to depend on it.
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
        "  quorvel-emu faults --shard 2/4 examples/default.toml   the second of four CI jobs\n"
        "  quorvel-emu faults --jobs 4 examples/default.toml      four parts side by side\n"
        "  quorvel-emu faults --image build/host/firmware/QuorvelSmm.efi --lcov sweep.info\n"
        "\n"
        "Prints K (the service calls of the healthy run), the number of runs (2K) and one row per call with the\n"
        "result of each run (with a shard, its calls only); an unsound run is listed with its call, service and\n"
        "scenario.\n"
        "Exit codes: 0 every run is sound, 1 at least one is not, 2 bad input, 3 the healthy run was stopped or the\n"
        "platform itself failed.");
  }

  std::vector<std::string> help_names;
  CLI::App *help = add_subcommand("help", "Print the help of the tool, or of the subcommand named.");
  if (set_up(help)) {
    // Bound to a vector, so it takes several words: "help hob dump" fills it with hob and dump,
    // which Help follows one level each.
    help->add_option("subcommand", help_names, "A subcommand, and a subcommand of it (hob dump)");
    help->footer(
        "Examples:\n"
        "  quorvel-emu help run\n"
        "  quorvel-emu help flashmap build");
  }

  // A word where a subcommand must stand that names none is answered here,
  // by name: the parser would only say that a subcommand is required.
  {
    CLI::App *at = &app;
    std::string command = "quorvel-emu";
    // Walks down as long as the current level demands a subcommand. It stops at the first option,
    // since telling an option's value from a subcommand is the parser's work, and at a level with
    // a minimum of 0, so the file in "run my.toml" is not mistaken for a subcommand. In "hob dmp",
    // hob is found, it demands a subcommand, and dmp is reported under "quorvel-emu hob".
    for (int index = 1; index < argc && argv[index][0] != '-' && at->get_require_subcommand_min() > 0; ++index) {
      CLI::App *sub = FindSubcommand(*at, argv[index]);
      if (sub == nullptr) return UnknownSubcommand(*at, argv[index], command);
      command += std::string(" ") + argv[index];
      at = sub;
    }
  }
  try {
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise the general
    // one would print the help in the parser's own form. In the general handler app.exit prints
    // the message, and its various nonzero codes are all turned into kExitBadInput.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    HelpAsked(app);
    return kExitSuccess;
  } catch (const CLI::ParseError &error) {
    // Help and version requests end with 0; every other parse error is bad
    // input.
    return app.exit(error) == 0 ? kExitSuccess : kExitBadInput;
  }

  // The parser has ensured that one top-level subcommand was given, so at most one of these tests
  // holds. What is left after flashmap is scenario, which is why it is not asked about by name.
  return Dispatch([&]() -> int {
    if (given(help)) return Help(app, help_names);
    // Asking for a file of commands implies --gdb. This has to come before RunCommand reads the
    // options.
    if (!run_options.gdb_commands.empty()) run_options.gdb = true;
    if (given(run)) return RunCommand(run_options);
    if (given(check)) return CheckCommand(check_scenario);
    if (given(status)) return StatusCommand(status_text);
    if (given(faults)) return FaultsCommand(faults_options);
    if (given(hob)) {
      if (hob_dump_options.file.empty() && hob_dump_options.from_scenario.empty()) {
        std::cerr << "quorvel-emu hob dump: give a FILE or --from SCENARIO\n";
        return kExitBadInput;
      }
      return HobDumpCommand(hob_dump_options);
    }
    if (given(flashmap)) {
      // Dump and find each take one optional number, --at and --base, and share its conversion and
      // error message. Build has none and skips this part.
      if (given(flashmap_dump) || given(flashmap_find)) {
        const std::string &text = given(flashmap_dump) ? flashmap_at : flashmap_base;
        // Stays empty when the option was not given, which keeps that case apart from an explicit
        // 0: "--at 0" passes on an offset of 0.
        std::optional<uint64_t> number;
        if (!text.empty()) {
          number = ParseAddress(text);
          if (!number) {
            std::cerr << fmt::format("quorvel-emu flashmap {}: {} \"{}\" is not a number (write 0xF00000 or decimal)\n",
                                     given(flashmap_dump) ? "dump" : "find", given(flashmap_dump) ? "--at" : "--base",
                                     text);
            return kExitBadInput;
          }
        }
        return given(flashmap_dump) ? FlashMapDumpCommand(flashmap_file, number)
                                    : FlashMapFindCommand(flashmap_image, number);
      }
      return FlashMapBuildCommand(flashmap_description, flashmap_output);
    }
    if (given(from_hobs)) return ScenarioFromHobsCommand(from_hobs_options);
    // Reached by a bare "scenario", which the parser lets through because it asks for no
    // subcommand at that level.
    if (!given(scenario_default) && which_scenario.empty()) {
      std::cerr << "quorvel-emu scenario: give default or from-hobs (see quorvel-emu scenario --help)\n";
      return kExitBadInput;
    }
    // The word can be fixed here: either the default subcommand was parsed, or the positional
    // passed a check that accepts "default" alone.
    return ScenarioCommand("default");
  });
}
