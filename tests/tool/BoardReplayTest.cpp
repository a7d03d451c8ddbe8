// Replaying a board as a user does: a HOB-list dump back into a scenario
// (every example's list survives the round trip), the example board's flash
// image mapped where the board has it and booted by both builds, and the
// maps and volumes found in the image.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/PeImage.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "emulator/Image/ImageTestSupport.h"
#include "support/ToolRun.h"

namespace quorvel::emu {
namespace {

using test::ReadTextFile;
using test::RunCommandLine;
using test::RunTool;
using test::ToolRun;

const std::filesystem::path kExamples = std::filesystem::path(QUORVEL_SOURCE_DIR) / "examples";
const std::string kBoardImage = (kExamples / "board" / "board.bin").string();
const std::string kBoardHobs = (kExamples / "board" / "hobs.bin").string();

class BoardReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-board-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string &name) const { return "'" + (dir_ / name).string() + "'"; }
  std::filesystem::path dir_;
};

std::string Quoted(const std::string &path) {
  return "'" + path + "'";
}

std::vector<uint8_t> Bytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t StateOf(const RunReport &report, const std::string &name) {
  for (const auto &value : report.images.at(0).module_state) {
    if (value.name == name) return value.value;
  }
  throw std::out_of_range(name);
}

// For every example, the list `hob dump --from` writes, written back as a
// scenario by `scenario from-hobs` and dumped again, is the same list.
TEST_F(BoardReplay, EveryExampleListSurvivesTheRoundTrip) {
  size_t examples = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kExamples)) {
    if (entry.path().extension() != ".toml") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++examples;
    ToolRun run = RunTool("hob dump --from " + Quoted(entry.path().string()) + " -o " + Path("a.bin"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = RunTool("scenario from-hobs " + Path("a.bin") + " -o " + Path("T.toml"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = RunTool("hob dump --from " + Path("T.toml") + " -o " + Path("b.bin"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<uint8_t> a = Bytes(dir_ / "a.bin");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, Bytes(dir_ / "b.bin"));
  }
  EXPECT_GE(examples, 4u);
}

// The example scenario is what from-hobs wrote for the board's dump and
// image, with the user's additions after it; its HOB list is the dump.
TEST_F(BoardReplay, ExampleIsWhatFromHobsWrote) {
  const ToolRun run = RunCommandLine("cd " + Quoted(kExamples.string()) + " && '" + QUORVEL_EMU_BINARY +
                                     "' scenario from-hobs board/hobs.bin --flash board/board.bin");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string example = ReadTextFile(kExamples / "board-replay.toml");
  EXPECT_EQ(example.substr(0, run.out.size()), run.out);
  EXPECT_NE(run.out.find("[[flash]]\nfile = \"board/board.bin\"\n"), std::string::npos) << run.out;
  EXPECT_EQ(ScenarioHobListBytes(LoadScenarioFile((kExamples / "board-replay.toml").string())), Bytes(kBoardHobs));
}

// --flash names the image relative to the scenario when it lies in the
// scenario's folder or below, and by its absolute path when it does not; the
// scenario maps it either way.
TEST_F(BoardReplay, FromHobsNamesTheImageSoThatTheScenarioFindsIt) {
  std::filesystem::create_directories(dir_ / "images");
  std::filesystem::create_directories(dir_ / "scenarios");
  std::ofstream(dir_ / "images" / "part.bin").close();
  std::filesystem::resize_file(dir_ / "images" / "part.bin", 0x10000);
  const std::string image = (dir_ / "images" / "part.bin").string();
  struct Case {
    std::string output, named;
  } const cases[] = {
      {"beside.toml", "file = \"images/part.bin\""},
      {"scenarios/apart.toml", "file = \"" + image + "\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    ToolRun run = RunTool("scenario from-hobs " + Quoted(kBoardHobs) + " --flash " + Quoted(image) + " -o " +
                          Path(c.output));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(ReadTextFile(dir_ / c.output).find(c.named), std::string::npos) << ReadTextFile(dir_ / c.output);
    const ScenarioSpec scenario = LoadScenarioFile((dir_ / c.output).string());
    ASSERT_EQ(scenario.flash.size(), 1u);
    EXPECT_EQ(scenario.flash[0].base, 0xFFFF0000u);
  }
}

// Bad input stops from-hobs with 2, naming the file and, for a malformed
// list, the offset.
TEST_F(BoardReplay, FromHobsRefusesBadInput) {
  std::vector<uint8_t> cut = Bytes(kBoardHobs);
  cut.resize(0x40);
  std::ofstream(dir_ / "cut.bin", std::ios::binary).write(reinterpret_cast<const char *>(cut.data()), 0x40);
  struct Case {
    std::string arguments, error;
  } const cases[] = {
      {"scenario from-hobs " + Path("cut.bin"),
       (dir_ / "cut.bin").string() + ": malformed HOB list at offset 0x38: CPU HOB with HobLength 16 runs past the "
                                     "end of the file (8 bytes remain)"},
      {"scenario from-hobs " + Path("missing.bin"), (dir_ / "missing.bin").string() + ": cannot open the file"},
      {"scenario from-hobs " + Quoted(kBoardHobs) + " --flash " + Path("missing.bin"),
       (dir_ / "missing.bin").string() + ": cannot open the file"},
      {"scenario from-hobs", "hobs is required"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = RunTool(c.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// The board boots from its 16 MiB image mapped at 0xFF000000: on a normal
// boot through the map HOB (the map copied from the image), in recovery
// through the map the recovery HOB names in the image. Either way the map is
// shared from SMRAM and the variable store and volume are the image's.
TEST_F(BoardReplay, BootsFromTheImageWhereTheBoardHasIt) {
  for (const char *example : {"board-replay", "board-recovery"}) {
    SCOPED_TRACE(example);
    const ScenarioSpec scenario = LoadScenarioFile((kExamples / (std::string(example) + ".toml")).string());
    ASSERT_EQ(scenario.flash.size(), 1u);
    EXPECT_EQ(scenario.flash[0].base, 0xFF000000u);
    EXPECT_EQ(scenario.flash[0].bytes.size(), 16u << 20);
    if (std::string why; !FlashWindowsMappable(scenario, &why)) GTEST_SKIP() << why;
    const RunReport report = RunScenario(scenario);
    EXPECT_EQ(report.result, EFI_SUCCESS);
    EXPECT_TRUE(report.assertions.empty());
    for (const auto &violation : report.violations) ADD_FAILURE() << violation.kind << ": " << violation.detail;
    bool shared = false;
    for (const auto &protocol : report.protocols) {
      if (std::memcmp(&protocol.guid, &gFlashDeviceMapProtocolGuid, sizeof(EFI_GUID)) == 0) {
        shared = protocol.in_smram && protocol.interface == StateOf(report, "mFlashMap");
      }
    }
    EXPECT_TRUE(shared) << "the map is shared from SMRAM";
    EXPECT_EQ(StateOf(report, "mVariableRegionBase"), 0xFF000048u);
    EXPECT_EQ(StateOf(report, "mVariableRegionSize"), 0x3FFB8u);
    EXPECT_EQ(StateOf(report, "mVariableFvDataStart"), 0xFF000048u);
  }
}

// Both builds read the variable volume at the image's address: with the
// image the boot succeeds, without it the module faults reading the volume's
// HeaderLength at 0xFF000030 (the host build and the image alike).
TEST_F(BoardReplay, BothBuildsReadTheVolumeAtTheImagesAddress) {
  std::string text = ReadTextFile(kExamples / "board-replay.toml");
  const std::string flash = "[[flash]]\nfile = \"board/board.bin\"\n";
  ASSERT_NE(text.find(flash), std::string::npos);
  const std::string with = (kExamples / "board-replay.toml").string();
  text.erase(text.find(flash), flash.size());
  std::ofstream(dir_ / "without.toml") << text;
  if (std::string why; !FlashWindowsMappable(LoadScenarioFile(with), &why)) GTEST_SKIP() << why;

  std::vector<std::string> builds = {""};
  std::string why_no_image;
  if (!test::kShippedImage.empty() && ImageHostingAvailable(&why_no_image)) {
    builds.push_back("--image " + Quoted(test::kShippedImage) + " ");
  }
  for (const std::string &build : builds) {
    SCOPED_TRACE(build.empty() ? "host build" : "image");
    ToolRun run = RunTool("run -q " + build + Quoted(with));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("violations   none"), std::string::npos) << run.out;
    run = RunTool("run -q " + build + Path("without.toml"));
    EXPECT_EQ(run.exit_code, 3) << run.out;
    EXPECT_NE(run.err.find("read at 0xFF000030 ("), std::string::npos) << run.err;
  }
  EXPECT_EQ(builds.size(), test::kShippedImage.empty() || !why_no_image.empty() ? 1u : 2u);
}

// `flashmap find` lists both maps of the example image, the refused one with
// why, and its four volumes, at their offsets and board addresses; `dump
// --at` decodes the map there.
TEST_F(BoardReplay, FindListsTheMapsAndVolumesOfTheImage) {
  const ToolRun run = RunTool("flashmap find " + Quoted(kBoardImage));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char *line : {
           "at 0xFF000000-0xFFFFFFFF (ending at 4 GiB, as on a board)",
           "flash device maps: 2\n",
           "  0x00F00000  0x00000000FFF00000  valid: 6 entries (6 counted), Size 0x154, BaseAddress 0xFF000000 (the "
           "image's base)\n",
           "  0x00F08000  0x00000000FFF08000  refused: the header bytes sum to 0x01, not 0: the module refuses the map\n",
           "firmware volumes: 4\n",
           "  0x00000000  0x00000000FF000000  0x00040000  0x0048  FFF12B8D-7696-4C8B-A985-2747075B4F50 (system NV data: "
           "variables)\n",
           "  0x00040000  0x00000000FF040000  0x00040000  0x0048",
           "  0x00100000  0x00000000FF100000  0x00E00000  0x0048  8C8CE578-8A3D-4F1C-9935-896185C32DD3 (firmware file "
           "system 2)\n",
           "  0x00FF0000  0x00000000FFFF0000  0x00010000  0x0048",
           "address = 0xFFF00000",
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  const ToolRun placed = RunTool("flashmap find --base 0x7E000000 " + Quoted(kBoardImage));
  EXPECT_NE(placed.out.find("  0x00F00000  0x000000007EF00000  valid: 6 entries (6 counted), Size 0x154, BaseAddress "
                            "0xFF000000; 6 counted region(s) lie outside the image\n"),
            std::string::npos)
      << placed.out;
  EXPECT_EQ(run.out.find("lie outside the image"), std::string::npos) << run.out;

  const ToolRun dump = RunTool("flashmap dump --at 0xF00000 " + Quoted(kBoardImage));
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_NE(dump.out.find("located     0xFF000048, 0x3FFB8 bytes (FlashMapLocateRegion)"), std::string::npos)
      << dump.out;
}

// Bad input names the file and the offset, with exit code 2.
TEST_F(BoardReplay, FlashImageMistakesNameFileAndOffset) {
  std::ofstream(dir_ / "empty.bin").close();
  struct Case {
    std::string arguments, error;
  } const cases[] = {
      {"flashmap dump --at 0xF08000 " + Quoted(kBoardImage),
       kBoardImage + ": malformed flash device map at offset 0xF08010 (0x10 in the map at 0xF08000): the header "
                     "bytes sum to 0x01, not 0"},
      {"flashmap dump --at 0x10 " + Quoted(kBoardImage),
       kBoardImage + ": no flash device map at offset 0x10: no \"QFDM\" signature there"},
      {"flashmap dump --at 0x1000000 " + Quoted(kBoardImage),
       kBoardImage + ": offset 0x1000000 is past the end of the image (0x1000000 bytes)"},
      {"flashmap dump --at 0xF0000G " + Quoted(kBoardImage), "--at \"0xF0000G\" is not a number"},
      {"flashmap find " + Path("empty.bin"), (dir_ / "empty.bin").string() + ": the image is empty"},
      {"flashmap find " + Path("missing.bin"), (dir_ / "missing.bin").string() + ": cannot open the file"},
      {"flashmap find --base 0xFFFFFFFFFFFFF000 " + Quoted(kBoardImage), "puts the image's end past the address space"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = RunTool(c.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quorvel::emu
