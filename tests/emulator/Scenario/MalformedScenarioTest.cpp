// Malformed scenario files as a user meets them: `quorvel-emu check` on each
// exits with 2, prints nothing on stdout and one error on stderr that starts
// with the file, line and column of the mistake and says what is wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/ToolRun.h"

namespace quorvel::emu {
namespace {

using test::RunTool;
using test::ToolRun;

// One row of the table. The last two members have default values, so a row about a single file
// gives just the first three. Rows are filled by position, which means a new member belongs at the
// end with a default of its own, or the existing rows would put their strings in the wrong
// members.
struct MalformedCase {
  // Goes into the trace of the loop below, so a failed check tells which row it came from.
  const char *why;
  // Written unchanged to case.toml, so lines and columns in the expected error count from its
  // first character, starting at 1. For "name =" the missing value is reported at column 7, just
  // past the six characters of the line.
  std::string text;
  // "line:column: key: message" as the error gives it after the file name;
  // {dir} stands for the directory the files are in.
  std::string error;
  // Other files next to it (for includes), by name.
  std::map<std::string, std::string> others = {};
  // The file the error names, when it is not the checked one.
  std::string error_file = "";
};

// Builds the rows, some of them by joining the fragments below with a few extra lines. The
// expected error is compared as a prefix, so a row may stop before the end of the real message, as
// the include cycle row does after "include cycle: ".
std::vector<MalformedCase> Cases() {
  const std::string variable = "[[variable]]\nname = \"V\"\nguid = \"gEfiGenericVariableGuid\"\n";
  // Also three lines, describing a window of 0x1000 bytes. One flash map entry takes 52 bytes, so
  // the map at entry offset 0x10000 needs 65536 + 52 = 65588 bytes and runs past this window.
  const std::string flash = "[[flash]]\nbase = 0x7F000000\nsize = 0x1000\n";
  // The hint for a word that is not a pair of hex digits. The rows with 24 and 26 digits expect
  // the other hint, about putting a space between the bytes, and so they do not use this text.
  const std::string too_hex = "(write each byte as two hex digits, apart: \"40 00 00 80\")";
  // The hint for text that is meant as a GUID but has the wrong shape: an open brace, a digit that
  // is not hex, or one group too many. An unknown GUID name gets a suggestion of a near name
  // instead.
  const std::string guid_form = "(write 8-4-4-4-12 hex digits, e.g. 1E2ACC41-E26A-483D-AFC7-A056C34E087B)";
  // A mistake in a string value is placed at its opening quote, but a bad hex byte at the byte
  // itself. In data = "0g" the quote is in column 8 and the error is at column 9. A word of more
  // than 24 characters is cut to 24 and gets "...", which is why the lengths 26 and 24 are both
  // tried.
  return {
      // TOML syntax.
      {"unterminated string", "name = \"board\n", "1:14: a string without its closing quote on its line"},
      {"a key given twice", "[platform]\nin_smm = true\nin_smm = false\n",
       "3:1: platform.in_smm: defined twice (first defined at line 2)"},
      {"a table given twice", "[platform]\nin_smm = true\n[platform]\nend_hob = false\n",
       "3:2: platform: table defined twice (first defined at line 1)"},
      {"a key in an inline table twice",
       "[[hob]]\ntype = \"raw\"\nsize = 8\nvalues = [{ offset = 1, offset = 2, u8 = 1 }]\n",
       "4:25: offset: defined twice (first defined earlier on this line, at column 13)"},
      {"unclosed table header", "[platform\nin_smm = true\n",
       "1:10: expected ']' to close the table header, found the end of the line"},
      {"no value", "name =\n", "1:7: expected a value, found the end of the line"},
      {"integer beyond 64 bits", "[platform]\nsmram_size = 99999999999999999999\n",
       "2:14: 99999999999999999999 is beyond the 64-bit range of integers"},
      // Wrong types.
      {"name as a number", "name = 5\n", "1:8: name: expected a string, found an integer"},
      {"a number as a word", variable + "u32 = \"one\"\n",
       "4:7: variable[0].u32: \"one\" is not a number (write an integer, or a string such as \"0x800000000000000E\")"},
      {"a rate as a boolean", "[clock]\ntsc_hz = true\n",
       "2:10: clock.tsc_hz: expected an unsigned integer (TSC rate), found a boolean"},
      {"a GUID as a number", "[[hob]]\ntype = \"guid\"\nguid = 7\n",
       "3:8: hob[0].guid: expected a GUID name or GUID text, found an integer"},
      {"map entries as one table", "[[hob]]\ntype = \"flash-map\"\nentry = { type = \"gVariableRegionTypeGuid\" }\n",
       "3:9: hob[0].entry: expected an array of tables, found a table (write each entry under [[hob[0].entry]])"},
      // Unknown keys.
      {"unknown section", "[chipsett]\npresent = false\n", "1:2: chipsett: unknown key (did you mean chipset?)"},
      {"unknown clock key", "[clock]\ntsc_hertz = 1\n",
       "2:1: clock.tsc_hertz: unknown key (expected one of: mode, tsc_hz, pm_timer_start, tsc_start, tsc, "
       "pm_timer_upper, pm_timer_script)"},
      {"unknown flash key", flash + "fil = 0\n", "4:1: flash[0].fil: unknown key (did you mean fill?)"},
      {"unknown map entry key",
       "[[hob]]\ntype = \"flash-map\"\n[[hob.entry]]\ntype = \"gVariableRegionTypeGuid\"\nexclude = true\n",
       "5:1: hob[0].entry[0].exclude: unknown key (did you mean excluded?)"},
      // Numbers out of range.
      {"PM timer count beyond 24 bits", "[clock]\npm_timer_start = 0x1000000\n",
       "2:18: clock.pm_timer_start: 0x1000000 is out of range (24-bit count holds 0 to 0xFFFFFF)"},
      {"TSC rate of 0", "[clock]\ntsc_hz = 0\n", "2:10: clock.tsc_hz: a TSC rate of 0"},
      {"u8 variable of 256", variable + "u8 = 256\n", "4:6: variable[0].u8: 256 is out of range (u8 holds 0 to 0xFF)"},
      {"boot mode beyond 32 bits", "[[hob]]\ntype = \"handoff\"\nboot_mode = 0x100000000\n",
       "3:13: hob[0].boot_mode: 0x100000000 is out of range (u32 holds 0 to 0xFFFFFFFF)"},
      {"EntrySize beyond 32 bits", "[[hob]]\ntype = \"flash-map\"\nentry_size = 0x100000000\n",
       "3:14: hob[0].entry_size: 0x100000000 is out of range (u32 holds 0 to 0xFFFFFFFF)"},
      // Bad hex.
      {"variable data", variable + "data = \"0g\"\n",
       "4:9: variable[0].data: byte 0: \"0g\" is not a hex byte " + too_hex},
      {"flash bytes, three digits", flash + "[[flash.data]]\nat = 0\ndata = \"AA BBB\"\n",
       "6:12: flash[0].data[0].data: byte 1: \"BBB\" is not a hex byte " + too_hex},
      {"typed bytes", "[[hob]]\ntype = \"raw\"\nsize = 8\nvalues = [{ offset = 0, bytes = \"X1\" }]\n",
       "4:34: hob[0].values[0].bytes: byte 0: \"X1\" is not a hex byte " + too_hex},
      {"a long run of digits is shown by its first 24", variable + "data = \"00 " + std::string(26, 'A') + "\"\n",
       "4:12: variable[0].data: byte 1: \"" + std::string(24, 'A') +
           "...\" is not a hex byte (put a space between the bytes"},
      {"a word of 24 digits is shown whole", variable + "data = \"" + std::string(24, 'A') + "\"\n",
       "4:9: variable[0].data: byte 0: \"" + std::string(24, 'A') +
           "\" is not a hex byte (put a space between the bytes"},
      // Bad GUIDs.
      {"unclosed brace", "[[hob]]\ntype = \"guid\"\nguid = \"{1E2ACC41-E26A-483D-AFC7-A056C34E087B\"\n",
       "3:8: hob[0].guid: \"{1E2ACC41-E26A-483D-AFC7-A056C34E087B\" is not a GUID " + guid_form},
      {"a digit that is not hex",
       "[[variable]]\nname = \"V\"\nguid = \"ZE2ACC41-E26A-483D-AFC7-A056C34E087B\"\nu8 = 1\n",
       "3:8: variable[0].guid: \"ZE2ACC41-E26A-483D-AFC7-A056C34E087B\" is not a GUID " + guid_form},
      {"a group too many",
       "[[hob]]\ntype = \"flash-map\"\n[[hob.entry]]\ntype = \"D9DDACA2-0816-48F3-ADED-6B71656B248A-00\"\n",
       "4:8: hob[0].entry[0].type: \"D9DDACA2-0816-48F3-ADED-6B71656B248A-00\" is not a GUID " + guid_form},
      {"unknown GUID name in a fault",
       "[[fault]]\nservice = \"SmmLocateProtocol\"\ncall = 1\nguid = \"gSmmVariableProtocolGuid\"\nstatus = "
       "\"EFI_NOT_FOUND\"\n",
       "4:8: fault[0].guid: unknown GUID name \"gSmmVariableProtocolGuid\" (did you mean "
       "gEfiSmmVariableProtocolGuid?)"},
      // Duplicate entries.
      {"a variable twice", variable + "u8 = 1\n" + variable + "u8 = 2\n",
       "6:8: variable[1].name: this variable is defined twice (first defined at line 1)"},
      {"a configuration-table entry twice",
       "[[configuration_table]]\nguid = \"gTscFrequencyGuid\"\nu64 = 1\n[[configuration_table]]\nguid = "
       "\"gTscFrequencyGuid\"\nu64 = 2\n",
       "5:8: configuration_table[1].guid: this configuration-table entry is defined twice (first defined at line 1; "
       "write duplicate = true for a second entry on purpose)"},
      {"a flash window at address 0, which the host never maps", "[[flash]]\nbase = 0\nsize = 0x1000\n",
       "2:8: flash[0].base: 0x0 lies in the first 64 KiB, which the host never maps"},
      {"a flash window just below 64 KiB", "[[flash]]\nbase = 0xF000\nsize = 0x1000\n",
       "2:8: flash[0].base: 0xF000 lies in the first 64 KiB"},
      {"overlapping flash windows",
       "[[flash]]\nbase = 0x7F000000\nsize = 0x2000\n[[flash]]\nbase = 0x7F001000\nsize = 0x1000\n",
       "5:8: flash[1].base: overlaps flash[0] at 0x7F000000 (flash[0] was given at line 1)"},
      // Bad includes.
      {"missing file", "include = \"nowhere.toml\"\n",
       "1:11: include: cannot read the included file {dir}/nowhere.toml (the path is relative to the including "
       "file)"},
      {"a directory", "include = \".\"\n", "1:11: include: cannot read the included file {dir}/."},
      {"a list of files", "include = [\"a.toml\", \"b.toml\"]\n",
       "1:11: include: expected a file name (a string) (include = \"base.toml\")"},
      {"a cycle through another file",
       "include = \"other.toml\"\n",
       "2:11: include: include cycle: ",
       {{"other.toml", "\ninclude = \"case.toml\"\n"}},
       "other.toml"},
      {"an error inside the included file",
       "include = \"base.toml\"\n",
       "3:1: platform.in_smm: defined twice (first defined at line 2)",
       {{"base.toml", "[platform]\nin_smm = true\nin_smm = false\n"}},
       "base.toml"},
      // Oversize values.
      {"raw HOB beyond a HOB length", "[[hob]]\ntype = \"raw\"\nsize = 65536\n",
       "3:8: hob[0].size: 65536 bytes are more than a HOB length holds (65535)"},
      {"flash map beyond a HOB length",
       "[[hob]]\ntype = \"flash-map\"\nentry_offset = 65500\n[[hob.entry]]\ntype = \"gVariableRegionTypeGuid\"\n",
       "1:1: hob[0]: 65552 data bytes make a HOB of 65576 bytes, more than a HOB length holds (65535)"},
      {"flash window beyond 64 MiB", "[[flash]]\nbase = 0x7F000000\nsize = 0x8000000\n",
       "3:8: flash[0].size: 0x8000000 is out of range (flash window size (at most 64 MiB) holds 0 to 0x4000000)"},
      {"flash map past its window",
       flash + "[[flash.map]]\nat = 0\nentry_offset = 0x10000\n"
               "[[flash.map.entry]]\ntype = \"gVariableRegionTypeGuid\"\n",
       "5:6: flash[0].map[0].at: 65588 byte(s) at 0x0 end past the 0x1000-byte window"},
      {"SMRAM beyond 1 GiB", "[platform]\nsmram_size = 0x80000000\n",
       "2:14: platform.smram_size: 0x80000000 is out of range (SMRAM size holds 0 to 0x40000000)"},
      {"variable of 4 GiB", variable + "size = 0x100000000\n",
       "4:8: variable[0].size: 0x100000000 is out of range (size holds 0 to 0x100000)"},
  };
}

// Every malformed file is bad input: exit code 2, nothing on stdout, and the
// error names the file, line and column first, then what is wrong.
TEST(MalformedScenario, CheckNamesThePlaceAndExitsWithTwo) {
  // The process id keeps test processes running at the same time out of each other's files. The
  // same path later goes into the expected errors, in place of {dir} and in front of the position.
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-malformed-" + std::to_string(::getpid()));
  // The checks in the loop are all EXPECT, so a row that fails does not keep the later rows from
  // running.
  for (const MalformedCase &c : Cases()) {
    SCOPED_TRACE(c.why);
    // Each row starts with an empty directory, so a base.toml or other.toml from an earlier row
    // cannot satisfy an include by accident. Removing a directory that does not exist is no error,
    // which covers the first row.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The name matters: in the cycle row other.toml includes "case.toml", so with another name
    // here there would be a missing file instead of a cycle.
    const std::string path = (dir / "case.toml").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the file.
    std::ofstream(path) << c.text;
    // Companion files go next to case.toml because include paths are relative to the including
    // file. The map is empty for rows without companions.
    for (const auto &[name, text] : c.others) {
      std::ofstream(dir / name) << text;
    }
    const ToolRun run = RunTool("check '" + path + "'");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    // An error inside an included file is expected under that file's full path, not under the
    // short name the include line gives.
    const std::string named = c.error_file.empty() ? path : (dir / c.error_file).string();
    std::string error = c.error;
    // Replaces the first {dir} only, 5 being the length of that marker. A row that needs the
    // directory twice would need a loop here.
    if (const size_t at = error.find("{dir}"); at != std::string::npos) {
      error.replace(at, 5, dir.string());
    }
    const std::string expected = named + ":" + error;
    // The comparison covers the start of the output, so anything after the expected text is
    // ignored. If the output is shorter, substr returns what there is, and the check fails with a
    // mismatch instead of throwing.
    EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
    // The first newline has to be the last character, which rules out a second line and a missing
    // line end. On empty output both sides are the largest size_t and compare equal; the prefix
    // check above is the one that fails then.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
  // Reached even when rows failed, since EXPECT does not leave the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::emu
