// The flash parts of scenario files: the flash-map and recovery HOBs, flash
// windows and their contents, dynamic settings and steps, and how their
// mistakes are reported.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

// Checks how scenario text and files turn into a ScenarioSpec: HOB bytes, flash windows, dynamic
// settings and steps, and the wording and place of the errors. Texts that name no image go
// straight through the parser under the name t.toml, while the image tests write real files into a
// scratch folder and load them from there, because image paths are resolved against a file on
// disk. Expected map bytes come from the FlashMap builder or are read back at fixed offsets. The
// error tests compare message text, so a changed message, line or column in the parser shows up
// here.
ScenarioSpec Parse(const std::string &text) {
  return ParseScenarioText(text, "t.toml");
}

// Gives the message of a refused text and an empty string for one that parses. Because the
// expected messages are not empty, a mistake that is wrongly accepted fails the comparison instead
// of passing quietly. Other exception types are not caught and end the test.
std::string ErrorText(const std::string &text) {
  try {
    (void)Parse(text);
  } catch (const ScenarioError &error) {
    return error.What();
  }
  return "";
}

// Adds the 28 header bytes modulo 256, so a balanced header gives 0. Entry bytes stay out of the
// sum, and a map shorter than 28 bytes is summed only as far as it goes.
uint8_t HeaderSum(const std::vector<uint8_t> &map) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 28 && i < map.size(); ++i) sum = static_cast<uint8_t>(sum + map[i]);
  return sum;
}

// Copies width bytes into the low end of a zeroed 64-bit value, so narrower fields come back
// zero-extended. This gives the little-endian reading only on a little-endian host. The width may
// be at most 8 and offset + width must lie inside bytes; neither is checked, so callers assert
// sizes or know them from the text.
uint64_t LittleEndianAt(const std::vector<uint8_t> &bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, width);
  return value;
}

// A "flash-map" HOB is the map the builder makes from the same fields: the
// checksum balances the header unless it is forced or asked to be wrong,
// Size covers the entries unless forced, and each entry takes its fields.
TEST(FlashScenarioFile, FlashMapHobBuildsTheMap) {
  const ScenarioSpec spec = Parse(R"(
[[hob]]
type = "flash-map"
base_address = 0x7F000000
entry_size = 64
  [[hob.entry]]
  type = "gVariableFvRegionTypeGuid"
  offset = 0x10
  size = 0x20
  excluded = true
  [[hob.entry]]
  type = "gVariableRegionTypeGuid"
  id = "5B1FC8B2-0A38-4A4B-9A1E-6C2F7B8D9E01"
  offset = 0x30
  size = 0x40
  attributes = 0x5
[[hob]]
type = "flash-map"
signature = "QFDX"
size = 500
checksum = "wrong"
length = 40
[[hob]]
type = "flash-map"
checksum = 0x12
)");
  // An assertion and not an expectation, since the checks below index hobs[0] to hobs[2] and must
  // not run on a shorter list.
  ASSERT_EQ(spec.hobs.size(), 3u);
  const EFI_GUID id = {0x5B1FC8B2, 0x0A38, 0x4A4B, {0x9A, 0x1E, 0x6C, 0x2F, 0x7B, 0x8D, 0x9E, 0x01}};
  // Excluded() marks the entry added just before it, so its place in the chain matters: moved to
  // the end it would change the second entry instead of the first.
  const std::vector<uint8_t> expected = FlashMap()
                                            .BaseAddress(0x7F000000)
                                            .EntrySize(64)
                                            .Entry(gVariableFvRegionTypeGuid, {}, 0x10, 0x20)
                                            .Excluded()
                                            .Entry(gVariableRegionTypeGuid, id, 0x30, 0x40, 0x5);
  EXPECT_EQ(std::memcmp(&spec.hobs[0].guid, &gFlashDeviceMapHobGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(spec.hobs[0].data, expected);
  // The header's 28 bytes and two strides of 64 make 156 bytes; the stride counts in full for the
  // last entry too.
  EXPECT_EQ(spec.hobs[0].data.size(), 28u + 2 * 64);
  EXPECT_EQ(LittleEndianAt(spec.hobs[0].data, 4, 4), 28u + 2 * 64) << "Size covers both entries and the padding";
  EXPECT_EQ(HeaderSum(spec.hobs[0].data), 0u);
  // The attributes lie 48 bytes into an entry. The first entry starts right after the header, at
  // 28, so they are read at 76; the second starts one stride later, at 92, so they are read at
  // 140.
  EXPECT_EQ(LittleEndianAt(spec.hobs[0].data, 28 + 48, 4), 0x2u) << "excluded";
  EXPECT_EQ(LittleEndianAt(spec.hobs[0].data, 28 + 64 + 48, 4), 0x5u);

  EXPECT_EQ(std::string(spec.hobs[1].data.begin(), spec.hobs[1].data.begin() + 4), "QFDX");
  EXPECT_EQ(LittleEndianAt(spec.hobs[1].data, 4, 4), 500u) << "a forced Size is written as is";
  EXPECT_EQ(spec.hobs[1].data.size(), 28u) << "the bytes are only the ones built";
  // A balanced header sums to 0, so checksum = "wrong" shows as a sum that is off by exactly one.
  EXPECT_EQ(HeaderSum(spec.hobs[1].data), 1u);
  // The HOB's declared length is kept apart from its data: 40 here, although only 28 bytes were
  // built.
  EXPECT_EQ(spec.hobs[1].length, std::optional<uint16_t>(40));
  // Byte 16 of the header is the checksum. A number given for it is stored as it stands, with no
  // balancing.
  EXPECT_EQ(spec.hobs[2].data[16], 0x12u);
}

// A flash window is erased (or filled) flash with, in this order, volume
// headers, maps and raw bytes at their offsets; a recovery HOB holds the
// map's address.
TEST(FlashScenarioFile, FlashWindowContents) {
  const ScenarioSpec spec = Parse(R"(
[[hob]]
type = "recovery-flash-map"
address = 0x7F001000
[[flash]]
base = 0x7F000000
size = 0x2000
  [[flash.fv]]
  at = 0x100
  header_length = 0x60
  [[flash.map]]
  at = 0x1000
  base_address = 0x7F000000
    [[flash.map.entry]]
    type = "gVariableRegionTypeGuid"
    offset = 0x160
    size = 0x10
  [[flash.data]]
  at = 0x1FF0
  data = "01 02"
[[flash]]
base = 0x7F100000
size = 0x1000
fill = 0x00
)");
  ASSERT_EQ(spec.hobs.size(), 1u);
  EXPECT_EQ(std::memcmp(&spec.hobs[0].guid, &gRecoveryFlashDeviceMapHobGuid, sizeof(EFI_GUID)), 0);
  // The address 0x7F001000 as eight little-endian bytes: 00 10 00 7F, then four zero bytes for the
  // upper half.
  EXPECT_EQ(spec.hobs[0].data, (std::vector<uint8_t>{0x00, 0x10, 0x00, 0x7F, 0, 0, 0, 0}));

  ASSERT_EQ(spec.flash.size(), 2u);
  const FlashWindowSpec &window = spec.flash[0];
  EXPECT_EQ(window.base, 0x7F000000u);
  // Guards the fixed indexes below, the highest of which is 0x1FF1, and the map comparison, which
  // has no end bound of its own for the window.
  ASSERT_EQ(window.bytes.size(), 0x2000u);
  EXPECT_EQ(window.key, "flash[0]");
  // The first volume starts at 0x100, so byte 0 is touched by no contents and still shows the
  // default fill.
  EXPECT_EQ(window.bytes[0], 0xFFu) << "erased";
  // The volume header's signature sits 40 bytes in, so for a volume at 0x100 it covers 0x128 to
  // 0x12B. The header length follows at 48, which is 0x130 in the window, as a 16-bit field.
  EXPECT_EQ(std::string(window.bytes.begin() + 0x100 + 40, window.bytes.begin() + 0x100 + 44), "_FVH");
  EXPECT_EQ(LittleEndianAt(window.bytes, 0x100 + 48, 2), 0x60u);
  // With one entry of the default 52 bytes the map is 80 bytes long and covers 0x1000 to 0x104F,
  // clear of the raw bytes at 0x1FF0.
  const std::vector<uint8_t> map = FlashMap().BaseAddress(0x7F000000).Entry(gVariableRegionTypeGuid, {}, 0x160, 0x10);
  EXPECT_TRUE(std::equal(map.begin(), map.end(), window.bytes.begin() + 0x1000));
  EXPECT_EQ(window.bytes[0x1FF0], 0x01u);
  EXPECT_EQ(window.bytes[0x1FF1], 0x02u);
  EXPECT_EQ(spec.flash[1].bytes, std::vector<uint8_t>(0x1000, 0x00));
}

// Dynamic settings fill the settings protocols' store; steps keep their
// order and their arguments; a protocol's interface is the platform's own
// unless the step leaves it out.
TEST(FlashScenarioFile, DynamicSettingsAndSteps) {
  const ScenarioSpec spec = Parse(R"(
[[dynamic_setting]]
token_space = "gFlashMapTokenSpaceGuid"
token = 0x30000017
value = "0xFFFFFFFF00000000"
[[step]]
action = "exit-boot-services"
[[step]]
action = "virtual-address-change"
offset = 0x100000000000
[[step]]
action = "install-protocol"
protocol = "smm_variable"
[[step]]
action = "load-image"
[[step]]
action = "install-protocol"
protocol = "smm_status_code"
interface = "null"
[[step]]
action = "install-protocol"
protocol = "smm_base"
interface = "platform"
[protocols]
smm_pi_pcd = false
)");
  ASSERT_EQ(spec.dynamic_settings.size(), 1u);
  EXPECT_EQ(spec.dynamic_settings[0].token, 0x30000017u);
  // The value is quoted in the text because it is above the largest signed 64-bit number, which is
  // as far as TOML integers are sure to reach.
  EXPECT_EQ(spec.dynamic_settings[0].value, 0xFFFFFFFF00000000ull);
  ASSERT_EQ(spec.steps.size(), 6u);
  EXPECT_EQ(spec.steps[0].kind, StepSpec::Kind::ExitBootServices);
  EXPECT_EQ(spec.steps[1].kind, StepSpec::Kind::VirtualAddressChange);
  // The offset is 2 to the power 44, so a reader that cut it to 32 bits would give 0 here.
  EXPECT_EQ(spec.steps[1].offset, 0x100000000000ull);
  EXPECT_EQ(spec.steps[2].kind, StepSpec::Kind::InstallProtocol);
  EXPECT_EQ(spec.steps[2].protocol, "smm_variable");
  // Leaving out the interface key means the same as "platform", which step 5 spells out; only
  // "null" in step 4 sets the flag.
  EXPECT_FALSE(spec.steps[2].null_interface);
  EXPECT_EQ(spec.steps[3].kind, StepSpec::Kind::LoadImage);
  EXPECT_EQ(spec.steps[4].protocol, "smm_status_code");
  EXPECT_TRUE(spec.steps[4].null_interface);
  EXPECT_FALSE(spec.steps[5].null_interface);
  EXPECT_FALSE(spec.protocols.smm_pi_pcd);
  // Turning one protocol off leaves the others at their defaults, even pi_pcd with its similar
  // name.
  EXPECT_TRUE(spec.protocols.pi_pcd);
}

// A folder of flash images next to the scenarios that name them.
class FlashImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders. Tests
    // within one process run in turn and may share the name, since TearDown removes the folder
    // after each.
    dir_ = std::filesystem::temp_directory_path() / ("quorvel-flash-image-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An image of Size bytes whose byte i is i's low byte.
  std::string Image(const std::string &name, uint64_t size) {
    // The pattern lets a test tell from a single byte which part of the image landed there: the
    // byte at 0x1234 must be 0x34. It repeats every 256 bytes, so a shift by a multiple of 256
    // would not show.
    std::vector<char> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i);
    // The stream is a temporary, closed at the end of this statement, so the whole image is on
    // disk before a scenario that names it is loaded.
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return (dir_ / name).string();
  }
  // Goes through a real file because a relative image path needs a folder to start from. Using a
  // name again replaces the earlier text.
  ScenarioSpec ParseIn(const std::string &name, const std::string &text) {
    std::ofstream(dir_ / name) << text;
    return LoadScenarioFile((dir_ / name).string());
  }
  // Like ErrorText, but for a scenario on disk: an empty string means that the text was accepted.
  std::string ErrorIn(const std::string &name, const std::string &text) {
    try {
      (void)ParseIn(name, text);
    } catch (const ScenarioError &error) {
      return error.What();
    }
    return "";
  }

  std::filesystem::path dir_;
};

// A window with a file takes the image's bytes, its size and, like flash on a
// board, the place where it ends at 4 GiB; a larger size pads the image with
// the fill byte; volumes, maps and raw bytes still overwrite it.
TEST_F(FlashImageFiles, WindowTakesTheImage) {
  Image("board.bin", 0x4000);
  const ScenarioSpec plain = ParseIn("plain.toml", "[[flash]]\nfile = \"board.bin\"\n");
  ASSERT_EQ(plain.flash.size(), 1u);
  // A 0x4000-byte window ending at 4 GiB starts at 0xFFFFC000.
  EXPECT_EQ(plain.flash[0].base, 0x100000000u - 0x4000);
  ASSERT_EQ(plain.flash[0].bytes.size(), 0x4000u);
  EXPECT_EQ(plain.flash[0].bytes[0x1234], 0x34u);

  const ScenarioSpec placed = ParseIn("placed.toml", R"(
[[flash]]
file = "board.bin"
base = 0x7F000000
size = 0x6000
fill = 0xA5
  [[flash.data]]
  at = 0x10
  data = "EE"
)");
  ASSERT_EQ(placed.flash.size(), 1u);
  EXPECT_EQ(placed.flash[0].base, 0x7F000000u);
  ASSERT_EQ(placed.flash[0].bytes.size(), 0x6000u);
  EXPECT_EQ(placed.flash[0].bytes[0x10], 0xEEu) << "raw bytes overwrite the image";
  // The pair 0x3FFF and 0x4000 straddles the image's end: the low byte of 0x3FFF is 0xFF, while
  // from 0x4000 to 0x5FFF the window holds the fill byte. An image copied one byte short or long
  // would fail one of the two.
  EXPECT_EQ(placed.flash[0].bytes[0x3FFF], 0xFFu) << "the image's last byte";
  EXPECT_EQ(placed.flash[0].bytes[0x4000], 0xA5u) << "past the image: the fill byte";

  const ScenarioSpec sized = ParseIn("sized.toml", "[[flash]]\nfile = \"board.bin\"\nsize = 0x8000\n");
  EXPECT_EQ(sized.flash[0].base, 0x100000000u - 0x8000) << "the window, not the image, ends at 4 GiB";

  // The largest part a window holds, 64 MiB (sparse, so that it costs no disk).
  std::ofstream(dir_ / "largest.bin").close();
  // Growing the empty file sets its size without writing data. At 0x4000000 bytes the window must
  // start at 0xFC000000, the lowest base a window can get by default.
  std::filesystem::resize_file(dir_ / "largest.bin", 64ull << 20);
  const ScenarioSpec largest = ParseIn("largest.toml", "[[flash]]\nfile = \"largest.bin\"\n");
  EXPECT_EQ(largest.flash[0].base, 0xFC000000u);
  EXPECT_EQ(largest.flash[0].bytes.size(), 64u << 20);
}

// The image's path is relative to the file that names it, also when that
// file is included by another one elsewhere.
TEST_F(FlashImageFiles, PathIsRelativeToTheNamingFile) {
  // The image exists only in sub, so resolving its name against top.toml's folder would find
  // nothing and the load would fail.
  Image("sub/board.bin", 0x1000);
  std::ofstream(dir_ / "sub" / "base.toml") << "[[flash]]\nfile = \"board.bin\"\n";
  const ScenarioSpec spec = ParseIn("top.toml", "include = \"sub/base.toml\"\n");
  ASSERT_EQ(spec.flash.size(), 1u);
  EXPECT_EQ(spec.flash[0].base, 0xFFFFF000u);
}

// Bad images and windows that cannot hold them are refused at the key.
TEST_F(FlashImageFiles, BadImagesAreRefused) {
  // 0x1800 bytes is one and a half pages, so the hint must round up to 0x2000. The page.bin image
  // is a whole number of pages and therefore gets past that check to the size and overlap ones.
  Image("odd.bin", 0x1800);
  Image("page.bin", 0x2000);
  Image("empty.bin", 0);
  std::filesystem::create_directories(dir_ / "folder.bin");
  // One byte more than the largest window; sparse, so that it costs nothing.
  std::ofstream(dir_ / "huge.bin").close();
  std::filesystem::resize_file(dir_ / "huge.bin", (64ull << 20) + 1);
  // The expected error is a part of the message that may start anywhere in it, which is why the
  // folder case can leave out the file name and position. In the overlap case, 0x2000 bytes at
  // 0x8FFFF000 end at 0x90000FFF, so only the first page lies in the PCI Express window.
  struct Case {
    std::string text, error;
  } const cases[] = {
      {"[[flash]]\nfile = \"missing.bin\"\n", "s.toml:2:8: flash[0].file: cannot read the flash image " +
                                                    (dir_ / "missing.bin").string() +
                                                    ": no such file (the path is relative to the scenario file)"},
      {"[[flash]]\nfile = \"folder.bin\"\n", "flash[0].file: cannot read the flash image " +
                                                   (dir_ / "folder.bin").string() + ": not a regular file"},
      {"[[flash]]\nfile = \"empty.bin\"\n", "s.toml:2:8: flash[0].file: the flash image " +
                                                  (dir_ / "empty.bin").string() + " is empty"},
      {"[[flash]]\nfile = \"huge.bin\"\n", "s.toml:2:8: flash[0].file: the flash image " +
                                                 (dir_ / "huge.bin").string() +
                                                 " has 0x4000001 bytes, more than the largest flash window (64 MiB)"},
      {"[[flash]]\nfile = \"odd.bin\"\n",
       "s.toml:2:8: flash[0].file: the flash image has 0x1800 bytes, not a whole number of 4 KiB pages (give size = "
       "0x2000 to pad it with the fill byte)"},
      {"[[flash]]\nfile = \"page.bin\"\nsize = 0x1000\n",
       "s.toml:3:8: flash[0].size: the flash image has 0x2000 bytes, more than the 0x1000-byte window"},
      {"[[flash]]\nfile = \"\"\n", "s.toml:2:8: flash[0].file: the file name is empty"},
      {"[[flash]]\nfile = 7\n", "s.toml:2:8: flash[0].file: expected a string, found an integer"},
      {"[[flash]]\nfile = \"page.bin\"\nbase = 0x8FFFF000\n",
       "s.toml:3:8: flash[0].base: 0x8FFFF000-0x90000FFF overlaps the PCI Express window at 0x80000000-0x8FFFFFFF"},
      {"[[flash]]\nsize = 0x1000\n", "s.toml:1:1: flash[0].base: missing"},
      {"[[flash]]\nbase = 0x7F000000\n", "s.toml:1:1: flash[0].size: missing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = ErrorIn("s.toml", c.text);
    // An accepted scenario gives an empty string, in which none of the expected texts can be
    // found, so it fails as well.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Each mistake names its place and key.
TEST(FlashScenarioFile, MistakesNameTheKey) {
  struct ErrorCase {
    std::string text;
    std::string error;
  };
  // The sizes in the map cases follow from header and entries: 0x7F000000 + 52 is 0x7F000034, and
  // 28 + 2 * 0x4000000 is 0x800001C. A 28-byte map at 0xFF0 would end at 0x100C, past a
  // 0x1000-byte window. For clashes between two tables the error points at the later one and names
  // the line of the first.
  const ErrorCase cases[] = {
      {"[[flash]]\nbase = 0x7F000800\nsize = 0x1000\n",
       "t.toml:2:8: flash[0].base: 0x7F000800 is not 4 KiB aligned (flash windows cover whole pages)"},
      {"[[flash]]\nbase = 0x7F000000\nsize = 0x1800\n",
       "t.toml:3:8: flash[0].size: 0x1800 is not a whole number of 4 KiB pages"},
      {"[[flash]]\nbase = 0x7F000000\nsize = 0x2000\n[[flash]]\nbase = 0x7F001000\nsize = 0x1000\n",
       "t.toml:5:8: flash[1].base: overlaps flash[0] at 0x7F000000 (flash[0] was given at line 1)"},
      {"[[flash]]\nbase = 0x7F000000\nsize = 0x1000\n[[flash.map]]\nat = 0xFF0\n",
       "t.toml:5:6: flash[0].map[0].at: 28 byte(s) at 0xFF0 end past the 0x1000-byte window (raise the window's "
       "size or move the contents)"},
      {"[[hob]]\ntype = \"flash-map\"\nchecksum = \"bad\"\n",
       "t.toml:3:12: hob[0].checksum: \"bad\" is not a value here (give a number or one of: auto, wrong)"},
      {"[[hob]]\ntype = \"flash-map\"\nsignature = \"QFD\"\n",
       "t.toml:3:13: hob[0].signature: \"QFD\" is not four characters (e.g. signature = \"QFDX\")"},
      {"[[hob]]\ntype = \"flash-map\"\n[[hob.entry]]\noffset = 0\n", "t.toml:3:1: hob[0].entry[0].type: missing"},
      // A map no window could hold is refused before it is built: the first
      // entry alone would end past 64 MiB, or the stride spreads two apart.
      {"[[hob]]\ntype = \"flash-map\"\nentry_offset = 0x7F000000\n[[hob.entry]]\ntype = \"gVariableRegionTypeGuid\"\n",
       "t.toml:3:16: hob[0].entry_offset: the map would take 0x7F000034 bytes, more than the largest flash window "
       "(64 MiB) (lower entry_offset or entry_size)"},
      {"[[flash]]\nbase = 0x7F000000\nsize = 0x1000\n[[flash.map]]\nat = 0\nentry_size = 0x4000000\n"
       "[[flash.map.entry]]\ntype = \"gVariableRegionTypeGuid\"\n[[flash.map.entry]]\ntype = \"gVariableRegionTypeGuid\"\n",
       "t.toml:6:14: flash[0].map[0].entry_size: the map would take 0x800001C bytes"},
      {"[[hob]]\ntype = \"recovery-flash-map\"\n", "t.toml:1:1: hob[0].address: missing"},
      {"[[step]]\naction = \"exit-boot-service\"\n",
       "t.toml:2:10: step[0].action: unknown step \"exit-boot-service\" (did you mean exit-boot-services?)"},
      {"[[step]]\naction = \"install-protocol\"\nprotocol = \"loaded_image\"\n",
       "t.toml:3:12: step[0].protocol: \"loaded_image\" is not a platform protocol that can appear later"},
      {"[[step]]\naction = \"load-image\"\noffset = 1\n", "t.toml:3:1: step[0].offset: unknown key"},
      {"[[step]]\naction = \"install-protocol\"\nprotocol = \"smm_status_code\"\ninterface = \"nul\"\n",
       "t.toml:4:13: step[0].interface: \"nul\" is not an interface (did you mean null?)"},
      {"[[step]]\naction = \"install-protocol\"\nprotocol = \"hob_list\"\ninterface = \"null\"\n",
       "t.toml:4:13: step[0].interface: \"hob_list\" has no interface to leave out (interface = \"null\" applies to: "
       "smm_base, smm_access, smm_status_code, runtime_status_code, smm_variable, pcd, pi_pcd, get_pcd_info, "
       "pi_get_pcd_info, smm_pi_pcd)"},
      {"[[step]]\naction = \"load-image\"\ninterface = \"null\"\n", "t.toml:3:1: step[0].interface: unknown key"},
      {"[[dynamic_setting]]\ntoken_space = \"gFlashMapTokenSpaceGuid\"\ntoken = 1\nvalue = 2\n"
       "[[dynamic_setting]]\ntoken_space = \"gFlashMapTokenSpaceGuid\"\ntoken = 1\nvalue = 3\n",
       "t.toml:7:9: dynamic_setting[1].token: this dynamic setting is defined twice (first defined at line 1)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Compares only as much of the message as the case spells out, always from its start, so file,
    // line and column must match while a trailing hint may be left out. A shorter message, or
    // none, differs and fails.
    EXPECT_EQ(ErrorText(c.text).substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace quorvel::emu
