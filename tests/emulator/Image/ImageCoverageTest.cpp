// Coverage of the shipped image (`run --image --lcov/--drcov`, `faults
// --image`): the blocks that ran, mapped to the source lines of the
// companion's DWARF, and the drcov file's blocks inside the image's code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ToolRun.h"
#include "emulator/Image/ImageTestSupport.h"

namespace quorvel::emu::test {
namespace {

const std::string kSourceDir = QUORVEL_SOURCE_DIR;
const std::string kPublisher = "Universal/Smm/QuorvelSmm/PlatformInfoPublisher.cpp";

std::string TempPath(const std::string &name) {
  return (std::filesystem::temp_directory_path() / ("quorvel-coverage-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

// The first line of File (relative to the checkout) that holds Text.
uint32_t LineOf(const std::string &file, const std::string &text) {
  std::istringstream lines(ReadTextFile(kSourceDir + "/" + file));
  std::string line;
  for (uint32_t number = 1; std::getline(lines, line); ++number) {
    if (line.find(text) != std::string::npos) return number;
  }
  ADD_FAILURE() << "no \"" << text << "\" in " << file;
  return 0;
}

// The DA records of one source file in an lcov tracefile: line -> count.
std::map<uint32_t, int> LineCounts(const std::string &tracefile, const std::string &source) {
  std::map<uint32_t, int> counts;
  std::istringstream lines(ReadTextFile(tracefile));
  std::string line;
  bool in_file = false;
  while (std::getline(lines, line)) {
    if (line.rfind("SF:", 0) == 0) in_file = line.substr(3) == source;
    if (in_file && line.rfind("DA:", 0) == 0) {
      const size_t comma = line.find(',');
      counts[static_cast<uint32_t>(std::stoul(line.substr(3, comma - 3)))] = std::stoi(line.substr(comma + 1));
    }
  }
  return counts;
}

// Whether any of Lines (from Line and the next few, for a statement that
// spans lines or whose code the compiler gives the next line) is hit.
int CountNear(const std::map<uint32_t, int> &counts, uint32_t line) {
  for (uint32_t at = line; at < line + 2; ++at) {
    auto found = counts.find(at);
    if (found != counts.end()) return found->second;
  }
  return -1;  // no code on those lines
}

struct PublisherLines {
  uint32_t success = LineOf(kPublisher, "SmmInstallProtocolInterface(&Handle");
  uint32_t missing_hob = LineOf(kPublisher, "Platform Info Not found");
  uint32_t no_smst = LineOf(kPublisher, "    mPlatformInfoSmst = nullptr;");
};

// The default platform runs the publisher's success path and not the path
// of a missing platform-information HOB; the platform without that HOB runs
// the error path, and not the install.
TEST(ImageCoverage, LinesFollowThePathTheRunTook) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  const PublisherLines lines;
  struct Case {
    const char *why;
    std::string scenario;
    int success, missing_hob;
  };
  const Case cases[] = {
      {"the default platform", "", 1, 0},
      {"no platform-information HOB", kSourceDir + "/examples/no-platform-info.toml", 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string lcov = TempPath("run.info");
    const ToolRun run = RunTool("run -q --image '" + kShippedImage + "' --lcov '" + lcov + "' " +
                                (c.scenario.empty() ? "" : "'" + c.scenario + "'"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::map<uint32_t, int> counts = LineCounts(lcov, kPublisher);
    ASSERT_FALSE(counts.empty()) << ReadTextFile(lcov).substr(0, 2000);
    EXPECT_EQ(CountNear(counts, lines.success), c.success) << "line " << lines.success;
    EXPECT_EQ(CountNear(counts, lines.missing_hob), c.missing_hob) << "line " << lines.missing_hob;
    std::filesystem::remove(lcov);
  }
}

// The .text section of a PE file: its RVA and size, from the section table.
std::pair<uint32_t, uint32_t> TextSection(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t header = 0;
  uint16_t sections = 0, optional_size = 0;
  std::memcpy(&header, bytes.data() + 0x3C, 4);
  std::memcpy(&sections, bytes.data() + header + 6, 2);
  std::memcpy(&optional_size, bytes.data() + header + 20, 2);
  for (uint16_t i = 0; i < sections; ++i) {
    const char *section = bytes.data() + header + 24 + optional_size + 40 * i;
    if (std::string(section, strnlen(section, 8)) != ".text") continue;
    uint32_t virtual_size = 0, rva = 0;
    std::memcpy(&virtual_size, section + 8, 4);
    std::memcpy(&rva, section + 12, 4);
    return {rva, virtual_size};
  }
  ADD_FAILURE() << "no .text in " << path;
  return {0, 0};
}

// The drcov file names the image in its module table, and every block it
// lists lies inside the image's .text.
TEST(ImageCoverage, DrcovBlocksLieInText) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  const std::string drcov = TempPath("run.drcov");
  const ToolRun run = RunTool("run -q --image '" + kShippedImage + "' --drcov '" + drcov + "'");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::ifstream in(drcov, std::ios::binary);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "DRCOV VERSION: 2");
  std::getline(in, line);
  EXPECT_EQ(line, "DRCOV FLAVOR: drcov");
  std::getline(in, line);
  EXPECT_EQ(line, "Module Table: version 2, count 1");
  std::getline(in, line);
  EXPECT_EQ(line, "Columns: id, base, end, entry, checksum, timestamp, path");
  std::getline(in, line);
  EXPECT_NE(line.find(", " + std::filesystem::absolute(kShippedImage).lexically_normal().string()), std::string::npos)
      << line;
  std::getline(in, line);
  size_t count = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "BB Table: %zu bbs", &count), 1) << line;
  EXPECT_GT(count, 0u);
  const auto [text, text_size] = TextSection(kShippedImage);
  for (size_t i = 0; i < count; ++i) {
    uint32_t start = 0;
    uint16_t size = 0, module = 0;
    in.read(reinterpret_cast<char *>(&start), 4);
    in.read(reinterpret_cast<char *>(&size), 2);
    in.read(reinterpret_cast<char *>(&module), 2);
    ASSERT_TRUE(in) << "block " << i << " of " << count;
    EXPECT_EQ(module, 0);
    EXPECT_GT(size, 0);
    EXPECT_TRUE(start >= text && start + size <= text + text_size)
        << "block at 0x" << std::hex << start << " (" << std::dec << size << " bytes)";
  }
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << "bytes past the table";
  std::filesystem::remove(drcov);
}

// The breakpoints change nothing the run shows: the same result, messages,
// breakpoint count (none of them is the module's),
// service calls and hardware accesses at the same virtual times, on a
// platform whose boot polls the UART and the timer.
TEST(ImageCoverage, RecordingLeavesTheRunAsItIs) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  const std::string drcov = TempPath("same.drcov");
  const std::string scenario = kSourceDir + "/examples/flash-map-boot.toml";
  const ToolRun plain = RunTool("run --json --image '" + kShippedImage + "' '" + scenario + "'");
  const ToolRun covered =
      RunTool("run --json --image '" + kShippedImage + "' --drcov '" + drcov + "' '" + scenario + "'");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_EQ(covered.exit_code, 0) << covered.err;
  const nlohmann::json a = nlohmann::json::parse(plain.out), b = nlohmann::json::parse(covered.out);
  for (const char *key : {"result", "messages", "hardware", "clock", "breakpoints", "violations"}) {
    EXPECT_EQ(a.at(key), b.at(key)) << key;
  }
  ASSERT_EQ(a.at("calls").size(), b.at("calls").size());
  for (size_t i = 0; i < a.at("calls").size(); ++i) {
    EXPECT_EQ(a["calls"][i].at("service"), b["calls"][i].at("service")) << "call " << i;
    EXPECT_EQ(a["calls"][i].at("status"), b["calls"][i].at("status")) << "call " << i;
    EXPECT_EQ(a["calls"][i].at("time"), b["calls"][i].at("time")) << "call " << i;
  }
  std::filesystem::remove(drcov);
}

// The fault sweep's coverage adds up over its runs, which run in child
// processes: the publisher's error path after a failed GetSmstLocation is
// covered by the sweep and not by the healthy run alone.
TEST(ImageCoverage, FaultSweepMergesItsRuns) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  const PublisherLines lines;
  const std::string single = TempPath("single.info");
  const std::string sweep = TempPath("sweep.info");
  ASSERT_EQ(RunTool("run -q --image '" + kShippedImage + "' --lcov '" + single + "'").exit_code, 0);
  const ToolRun faults = RunTool("faults --image '" + kShippedImage + "' --lcov '" + sweep + "'");
  ASSERT_EQ(faults.exit_code, 0) << faults.out << faults.err;
  EXPECT_EQ(CountNear(LineCounts(single, kPublisher), lines.no_smst), 0);
  EXPECT_EQ(CountNear(LineCounts(sweep, kPublisher), lines.no_smst), 1);
  std::filesystem::remove(single);
  std::filesystem::remove(sweep);
}

}  // namespace
}  // namespace quorvel::emu::test
