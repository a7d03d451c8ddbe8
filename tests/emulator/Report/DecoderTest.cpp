// `hob dump`, `flashmap dump` and `flashmap build` on good and malformed
// binaries, which the tests build byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "support/ToolRun.h"

namespace quorvel::emu {
namespace {

using test::RunTool;
using test::ToolRun;

const std::string kExamples = std::string(QUORVEL_SOURCE_DIR) + "/examples/";

// A scratch directory per test, removed afterwards.
class DecoderTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-decoder-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string WriteText(const std::string &name, const std::string &text) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

EFI_GUID Named(const char *name) { return GuidFromName(name).value(); }

std::vector<uint8_t> HobHeader(uint16_t type, uint16_t length) {
  std::vector<uint8_t> bytes(8, 0);
  bytes[0] = static_cast<uint8_t>(type);
  bytes[1] = static_cast<uint8_t>(type >> 8);
  bytes[2] = static_cast<uint8_t>(length);
  bytes[3] = static_cast<uint8_t>(length >> 8);
  return bytes;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> bytes;
  for (const auto &part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

std::vector<uint8_t> ListOf(const std::vector<HobSpec> &hobs, bool end_hob = true) {
  ScenarioSpec scenario;
  scenario.hobs = hobs;
  scenario.append_end_hob = end_hob;
  return ScenarioHobListBytes(scenario);
}

// A well-formed list is listed HOB by HOB: offsets, type names, lengths, the
// GUID of a GUID HOB with its known name, the boot mode, and an unknown type.
TEST_F(DecoderTool, HobDumpListsEveryHob) {
  const std::vector<uint8_t> bytes =
      ListOf(HobList()
                 .Handoff(0x20)
                 .Guid(Named("gPlatformInfoHobGuid"), PlatformInfoData(1, 2, 3, 4))
                 .Raw(Concat({HobHeader(0x1234, 16), std::vector<uint8_t>(8, 0)}))
                 .Raw(Concat({HobHeader(4, 24), std::vector<uint8_t>(16, 0xAB)})));
  const ToolRun run = RunTool("hob dump '" + Write("list.bin", bytes) + "'");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  for (const char *expected :
       {"0x000000  HANDOFF             0x0001     56  BootMode 0x20",
        "0x000038  GUID_EXTENSION      0x0004    280  1E2ACC41-E26A-483D-AFC7-A056C34E087B  gPlatformInfoHobGuid",
        "0x000150  UNKNOWN             0x1234     16", "0x000160  GUID_EXTENSION      0x0004     24  ABABABAB-",
        "0x000178  END_OF_HOB_LIST     0xFFFF      8", "5 HOB(s)"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
}

// Malformed lists end the walk with the offset of the bad HOB and exit code
// 2; the HOBs before it are still listed.
TEST_F(DecoderTool, HobDumpReportsMalformedLists) {
  const std::vector<uint8_t> handoff = ListOf(HobList().Handoff(0), false);
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *message;
  };
  const Case cases[] = {
      {"empty file", {}, "at offset 0x0: the list ends without an END_OF_HOB_LIST HOB"},
      {"no end HOB", handoff, "at offset 0x38: the list ends without an END_OF_HOB_LIST HOB"},
      {"length 0", Concat({handoff, HobHeader(4, 0)}), "at offset 0x38: GUID_EXTENSION HOB with HobLength 0"},
      {"length below the header", Concat({handoff, HobHeader(1, 4), HobHeader(0xFFFF, 8)}),
       "at offset 0x38: HANDOFF HOB with HobLength 4, below the 8-byte header"},
      {"runs past the file", Concat({handoff, HobHeader(4, 64), std::vector<uint8_t>(24, 0)}),
       "at offset 0x38: GUID_EXTENSION HOB with HobLength 64 runs past the end of the file (32 bytes remain)"},
      {"short GUID HOB", Concat({handoff, HobHeader(4, 16), std::vector<uint8_t>(8, 0), HobHeader(0xFFFF, 8)}),
       "at offset 0x38: GUID_EXTENSION HOB with HobLength 16, below the 24-byte GUID HOB header"},
      {"truncated header", Concat({handoff, {0xFF, 0xFF, 8}}),
       "at offset 0x38: a HOB header needs 8 bytes, only 3 remain"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool("hob dump '" + Write("list.bin", c.bytes) + "'");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.bytes.size() >= handoff.size()) {
      EXPECT_NE(run.out.find("HANDOFF"), std::string::npos) << run.out;
    }
  }
}

// --from dumps the list a scenario builds and -o writes exactly its bytes;
// unreadable files and bad scenarios are bad input.
TEST_F(DecoderTool, HobDumpFromScenario) {
  const std::string scenario = kExamples + "flash-map-boot.toml";
  const ToolRun run = RunTool("hob dump --from '" + scenario + "' -o '" + Path("out.bin") + "'");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("gFlashDeviceMapHobGuid"), std::string::npos) << run.out;
  EXPECT_EQ(ReadBinaryFile(Path("out.bin")), ScenarioHobListBytes(LoadScenarioFile(scenario)));

  const ToolRun missing = RunTool("hob dump '" + Path("absent.bin") + "'");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("cannot open the file"), std::string::npos) << missing.err;
  const ToolRun bad = RunTool("hob dump --from '" + WriteText("bad.toml", "[[hob]]\ntype = \"handof\"\n") + "'");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("bad.toml:2:"), std::string::npos) << bad.err;
}

// A good map is listed with its header, the counted and excluded entries,
// the computed addresses, and what the module's FlashMapLocateRegion finds:
// an entry repeating an earlier type and identity is that pair's second
// instance.
TEST_F(DecoderTool, FlashMapDumpListsEntries) {
  const EFI_GUID type = Named("gVariableRegionTypeGuid");
  const EFI_GUID other_id = GuidFromString("5B1FC8B2-0A38-4A4B-9A1E-6C2F7B8D9E01").value();
  const std::vector<uint8_t> map = FlashMap()
                                       .BaseAddress(0xFF000000)
                                       .Entry(type, {}, 0x1000, 0x100)
                                       .Excluded()
                                       .Entry(type, other_id, 0x2000, 0x200)
                                       .Entry(type, {}, 0x3000, 0x300)
                                       .Entry(type, {}, 0x4000, 0x400, 0x1);
  const ToolRun run = RunTool("flashmap dump '" + Write("map.bin", map) + "'");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const char *expected :
       {"Signature     \"QFDM\"", "Size          0xEC (236)", "header sum 0x00: ok", "BaseAddress   0xFF000000",
        "EFI_SUCCESS (FlashMapValidateHeader)", "4 in the map: 3 counted, 1 excluded (FlashMapGetRegionCount: 3)",
        "[0] at 0x1C, excluded", "address     0xFF001000", "gVariableRegionTypeGuid",
        "located     0xFF002000, 0x200 bytes", "located     0xFF003000, 0x300 bytes",
        "located     0xFF004000, 0x400 bytes", "attributes  0x00000001"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
  // The excluded entry is never located.
  EXPECT_EQ(run.out.find("located     0xFF001000"), std::string::npos) << run.out;
}

// Malformed maps are reported with the offset of the bad field and exit
// code 2; a map with a wrong checksum is still listed.
TEST_F(DecoderTool, FlashMapDumpReportsMalformedMaps) {
  const EFI_GUID type = Named("gVariableRegionTypeGuid");
  std::vector<uint8_t> past_the_file = FlashMap().Entry(type, {}, 0, 0x10);
  past_the_file.pop_back();
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *message;
    const char *listed;  // in the output too, or ""
  };
  const Case cases[] = {
      {"shorter than the header", std::vector<uint8_t>(27, 0), "at offset 0x0: the file has 27 bytes, fewer than the 28",
       ""},
      {"wrong signature", FlashMap().Signature("QFDX"), "at offset 0x0: signature \"QFDX\" is not \"QFDM\"",
       "EFI_NOT_FOUND"},
      {"wrong checksum", FlashMap().Entry(type, {}, 0x10, 0x20).BadChecksum(),
       "at offset 0x10: the header bytes sum to 0x01, not 0", "1 in the map: 1 counted"},
      {"entry size below an entry", FlashMap().EntrySize(51).Entry(type, {}, 0, 0x10),
       "at offset 0xC: EntrySize 51 is below the 52-byte entry", "EFI_VOLUME_CORRUPTED"},
      {"entry size 0 behind a bad checksum (the walk would not move)",
       FlashMap().EntrySize(0).Entry(type, {}, 0, 0x10).BadChecksum(), "at offset 0xC: EntrySize 0 is below the 52",
       "EFI_SECURITY_VIOLATION"},
      {"entry size 51 behind a bad checksum", FlashMap().EntrySize(51).Entry(type, {}, 0, 0x10).BadChecksum(),
       "at offset 0xC: EntrySize 51 is below the 52", ""},
      {"size past the file", past_the_file, "at offset 0x4: Size 0x50 runs past the end of the file (79 bytes)", ""},
      // The stride is refused also when the checksum fails first: a walk
      // with it would never move.
      {"entry size 0 and a wrong checksum", FlashMap().EntrySize(0).Entry(type, {}, 0, 0x10).BadChecksum(),
       "at offset 0xC: EntrySize 0 is below the 52-byte entry", "EFI_SECURITY_VIOLATION"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool("flashmap dump '" + Write("map.bin", c.bytes) + "'");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.out.find(c.listed), std::string::npos) << run.out;
  }
}

// The decoder runs the module's queries on its own copy and leaves the
// module's map globals as it found them.
TEST(FlashMapDecode, RestoresTheModuleMap) {
  std::vector<uint8_t> installed = FlashMap();
  FLASH_MAP_HEADER *const before = reinterpret_cast<FLASH_MAP_HEADER *>(installed.data());
  mFlashMap = before;
  mFlashMapBootServicesEnded = TRUE;
  const FlashMapDecode decode = DecodeFlashMap(FlashMap().Entry(Named("gVariableRegionTypeGuid"), {}, 0, 0x10));
  EXPECT_EQ(decode.counted, std::optional<uint8_t>(1));
  EXPECT_TRUE(decode.entries.at(0).located_address.has_value());
  EXPECT_EQ(mFlashMap, before);
  EXPECT_EQ(mFlashMapBootServicesEnded, TRUE);
  mFlashMap = nullptr;
  mFlashMapBootServicesEnded = FALSE;
}

// `flashmap build` writes the same bytes as the map builder, checksum
// included; bad descriptions name file, line and key.
TEST_F(DecoderTool, FlashMapBuild) {
  const ToolRun run = RunTool("flashmap build '" + kExamples + "maps/flash-map.toml' -o '" + Path("map.bin") + "'");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<uint8_t> expected = FlashMap()
                                            .BaseAddress(0x7F000000)
                                            .Entry(Named("gVariableFvRegionTypeGuid"), {}, 0, 0x10000)
                                            .Excluded()
                                            .Entry(Named("gVariableFvRegionTypeGuid"), {}, 0x10000, 0x10000)
                                            .Entry(Named("gVariableRegionTypeGuid"), {}, 0x10060, 0xFFA0);
  EXPECT_EQ(ReadBinaryFile(Path("map.bin")), expected);
  EXPECT_EQ(DecodeFlashMap(expected).header_status, EFI_SUCCESS);

  struct Case {
    const char *text;
    const char *message;
  };
  const Case cases[] = {
      {"base_address = 1\n[[entry]]\ntipe = \"x\"\n", "map.toml:3:1: entry[0].tipe: unknown key (did you mean type?)"},
      {"signature = \"QF\"\n", "map.toml:1:"},
      {"entry_size = [\n", "map.toml:"},
      {"[[entry]]\ntype = \"gVariableRegionTypGuid\"\n", "did you mean gVariableRegionTypeGuid?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const ToolRun bad =
        RunTool("flashmap build '" + WriteText("map.toml", c.text) + "' -o '" + Path("bad.bin") + "'");
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
  }
}

// Every new subcommand's help shows an example.
TEST(DecoderHelp, EverySubcommandHasAnExample) {
  for (const char *command : {"hob dump", "flashmap dump", "flashmap build"}) {
    SCOPED_TRACE(command);
    const ToolRun run = RunTool(std::string(command) + " --help");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find(std::string("quorvel-emu ") + command), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace quorvel::emu
