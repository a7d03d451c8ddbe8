// `hob dump`: every HOB of a binary HOB list, or of the list a scenario
// builds, with its offset, type, length and GUID name; `scenario from-hobs`:
// a dumped list back into a scenario.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::tool {
namespace {

using namespace quorvel::emu;

// The offset, type name and type number are padded to stand under the header line that
// HobDumpCommand prints. The length is decimal, and five places hold the largest 16-bit value,
// 65535. The GUID and boot mode follow only for a HOB that carries them.
void PrintHob(const HobRecord &hob) {
  std::string line = fmt::format("0x{:06X}  {:<19} 0x{:04X}  {:>5}", hob.offset, HobTypeName(hob.type), hob.type,
                                 hob.length);
  if (hob.guid) {
    const std::string name = GuidName(*hob.guid);
    line += fmt::format("  {}{}", GuidToString(*hob.guid), name.empty() ? "" : "  " + name);
  }
  if (hob.boot_mode) line += fmt::format("  BootMode 0x{:02X}", *hob.boot_mode);
  std::cout << line << '\n';
}

// A TOML basic string holding Text.
std::string TomlString(const std::string &text) {
  std::string quoted = "\"";
  for (char c : text) {
    // A bare quote would end the TOML string early and a bare backslash would start an escape, so
    // each gets a backslash before it.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

// Both inputs are read and the flash table is tried out before the HOB list is converted, and the
// output is opened last. A bad input therefore leaves an existing scenario file untouched.
int ScenarioFromHobsCommand(const FromHobsOptions &options) {
  constexpr const char *kCommand = "quorvel-emu scenario from-hobs";
  ScenarioFromHobsOptions write;
  // Only the file name is kept, so the folder of the dump does not reach the scenario writer.
  write.source = std::filesystem::path(options.hobs).filename().string();
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadBinaryFile(options.hobs);
    // The first read's bytes are dropped; it is there so that an unreadable image ends in the
    // runtime_error branch with its own message.
    if (!options.flash.empty()) {
      (void)ReadBinaryFile(options.flash);
      // The image is named relative to where the scenario goes, and read
      // back as the scenario will be, so that every check of the window
      // (size, place) holds before the file is written.
      const std::filesystem::path scenario_dir =
          (options.output.empty() ? std::filesystem::current_path()
                                  : std::filesystem::absolute(options.output).parent_path())
              .lexically_normal();
      // Relative when the image lies in the scenario's folder or below it, so
      // that the two move together; absolute otherwise.
      const std::filesystem::path image = std::filesystem::absolute(options.flash).lexically_normal();
      // From /w the image /w/img/f.bin becomes img/f.bin. From /w/s it would be ../img/f.bin,
      // which the next line replaces with the absolute path. The result is empty when no relative
      // path exists.
      std::string named = image.lexically_relative(scenario_dir).generic_string();
      if (named.empty() || named.rfind("..", 0) == 0) named = image.generic_string();
      write.flash_table = fmt::format(
          "# The board's flash image, mapped so that it ends at 4 GiB.\n[[flash]]\nfile = {}\n", TomlString(named));
      // The path passed here lies in the scenario's folder, the one the relative name was made
      // against. No from-hobs.toml is written by this.
      write.flash = ParseScenarioText(write.flash_table, (scenario_dir / "from-hobs.toml").string()).flash;
    }
  } catch (const ScenarioError &error) {
    // The message names the image given on the command line, since from-hobs.toml is a name the
    // user never typed.
    std::cerr << fmt::format("{}: {}: {}\n", kCommand, options.flash, error.message);
    return kExitBadInput;
  } catch (const std::runtime_error &error) {
    std::cerr << fmt::format("{}: {}\n", kCommand, error.what());
    return kExitBadInput;
  }
  const ScenarioFromHobs scenario = WriteScenarioFromHobs(bytes, write);
  if (scenario.error) {
    std::cerr << fmt::format("{}: {}: malformed HOB list at offset 0x{:X}: {}\n", kCommand, options.hobs,
                             scenario.error->offset, scenario.error->message);
    return kExitBadInput;
  }
  // Only the scenario text goes to stdout, without the closing "wrote" line, so the output can be
  // redirected into a file.
  if (options.output.empty()) {
    std::cout << scenario.text;
    return kExitSuccess;
  }
  std::ofstream out(options.output, std::ios::binary);
  out << scenario.text;
  // Closing flushes the buffer, so a write that fails only then still shows in the test below.
  out.close();
  if (!out) {
    std::cerr << fmt::format("{}: {}: cannot write the file\n", kCommand, options.output);
    return kExitBadInput;
  }
  std::cout << fmt::format("wrote {} HOB table(s) to {}\n", scenario.hobs, options.output);
  return kExitSuccess;
}

// The list comes from a scenario or from a file; a scenario wins when both are given. From there
// on both take the same path: saved if asked, decoded, printed.
int HobDumpCommand(const HobDumpOptions &options) {
  constexpr const char *kCommand = "quorvel-emu hob dump";
  std::vector<uint8_t> bytes;
  std::string source;
  try {
    if (!options.from_scenario.empty()) {
      bytes = ScenarioHobListBytes(LoadScenarioArgument(options.from_scenario));
      source = fmt::format("the HOB list of {}", options.from_scenario);
    } else {
      bytes = ReadBinaryFile(options.file);
      source = options.file;
    }
  } catch (const ScenarioError &error) {
    std::cerr << fmt::format("{}: {}\n", kCommand, error.What());
    return kExitBadInput;
  } catch (const std::runtime_error &error) {
    std::cerr << fmt::format("{}: {}\n", kCommand, error.what());
    return kExitBadInput;
  }
  // The raw bytes are saved before they are decoded, so a list that turns out malformed is still
  // written.
  if (!options.output.empty()) {
    std::ofstream out(options.output, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::cerr << fmt::format("{}: {}: cannot write the file\n", kCommand, options.output);
      return kExitBadInput;
    }
  }

  const HobListDecode decode = DecodeHobList(bytes);
  std::cout << fmt::format("HOB list: {} ({} bytes)\n", source, bytes.size());
  std::cout << "offset    type                type    length  GUID / fields\n";
  // The HOBs read before an error are printed first, which shows how far the list could be
  // followed.
  for (const HobRecord &hob : decode.hobs) PrintHob(hob);
  if (decode.error) {
    std::cerr << fmt::format("{}: {}: malformed HOB list at offset 0x{:X}: {}\n", kCommand, source,
                             decode.error->offset, decode.error->message);
    return kExitBadInput;
  }
  std::cout << fmt::format("{} HOB(s), the end HOB included", decode.hobs.size());
  if (decode.bytes_after_end != 0) std::cout << fmt::format("; {} byte(s) after the end HOB", decode.bytes_after_end);
  std::cout << '\n';
  return kExitSuccess;
}

}  // namespace quorvel::tool
