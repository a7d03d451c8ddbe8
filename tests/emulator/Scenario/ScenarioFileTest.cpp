// Scenario files: what each key builds, and how every kind of mistake is
// reported (file, line, column, key, hint).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

// Compares the 16 bytes of the two GUIDs. EFI_GUID is a plain C structure without an == operator,
// and its fields leave no padding between them, so equal bytes mean equal fields.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

// Parses text from memory under the file name t.toml. That name is why the expected errors in
// these tests begin with "t.toml:" and why a scenario without a name key is called "t". A mistake
// in the text comes out as a thrown ScenarioError.
ScenarioSpec Parse(const std::string &text) {
  return ParseScenarioText(text, "t.toml");
}

// Turns the thrown error into a value so that a test can look at its parts; an empty result means
// the text was parsed. Exceptions of other types pass through and fail the test that called it.
std::optional<ScenarioError> ErrorOf(const std::string &text) {
  try {
    (void)Parse(text);
  } catch (const ScenarioError &error) {
    // Returns a copy, because the caught object ends with the handler.
    return error;
  }
  return std::nullopt;
}

// Lets a byte list stand inside EXPECT_EQ. The macro would split a bare braced list at its commas,
// while the parentheses of this call hold them together.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) {
  return bytes;
}

// Reads four bytes in the byte order of the host, so on a little-endian machine 78 56 34 12 gives
// 0x12345678. There is no bounds check: the caller makes sure that offset + 4 is within the
// vector, as the platform-information test does by asserting the size first.
uint32_t U32At(const std::vector<uint8_t> &bytes, size_t offset) {
  uint32_t value = 0;
  // Copying the bytes works at any offset, while reading through a cast pointer would need an
  // aligned one.
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// An empty file is the built-in defaults: every protocol, no HOB, an end HOB.
TEST(ScenarioFile, EmptyFileIsTheModelDefaults) {
  const ScenarioSpec spec = Parse("");
  // The expected revision comes from a default-constructed spec and not from a number, so this
  // check stays right when the default changes.
  const ScenarioSpec model;
  // Without a name key the scenario is named after its file, less the extension.
  EXPECT_EQ(spec.name, "t");
  EXPECT_EQ(spec.source, "t.toml");
  EXPECT_EQ(spec.firmware_revision, model.firmware_revision);
  EXPECT_TRUE(spec.in_smm);
  EXPECT_TRUE(spec.append_end_hob);
  EXPECT_TRUE(spec.hobs.empty());
  EXPECT_TRUE(spec.protocols.smm_variable && spec.protocols.hob_list && spec.protocols.loaded_image);
  // Empty arrays count as no entries. An array that holds something other than tables, such as hob
  // = [1], is an error instead.
  EXPECT_TRUE(Parse("hob = []\nvariable = []\n").hobs.empty());
}

// The [platform] keys set the firmware around the module; revisions may be
// written as UEFI version text.
TEST(ScenarioFile, PlatformKeys) {
  const ScenarioSpec spec = Parse(R"(
name = "board"
[platform]
firmware_revision = "2.3.1"
in_smm = false
smst_available = false
image_code_type = "boot-services-code"
smram_size = 0x200000
end_hob = false
[protocols]
smm_variable = false
hob_list = false
)");
  EXPECT_EQ(spec.name, "board");
  // The major number goes into the upper 16 bits and minor * 10 + patch into the lower ones, so
  // 2.3.1 gives 3 * 10 + 1 = 31, which makes 0x2001F.
  EXPECT_EQ(spec.firmware_revision, (2u << 16) | 31u);
  EXPECT_FALSE(spec.in_smm);
  EXPECT_FALSE(spec.smst_available);
  // EfiBootServicesCode is 3 in the UEFI memory type enumeration.
  EXPECT_EQ(spec.image_code_type, 3u);
  // The size has to be a whole number of 4 KiB pages; this one is 512 pages.
  EXPECT_EQ(spec.smram_size, 0x200000u);
  EXPECT_FALSE(spec.append_end_hob);
  EXPECT_FALSE(spec.protocols.smm_variable);
  EXPECT_FALSE(spec.protocols.hob_list);
  // The [protocols] table above does not mention this protocol, so it keeps its default. Switching
  // some protocols off leaves the others alone.
  EXPECT_TRUE(spec.protocols.smm_base);

  // The text is the TOML value with its own quotes, so strings and bare integers fit in the same
  // table.
  struct RevisionCase {
    const char *text;
    uint32_t revision;
  };
  // A single minor digit counts as tens and two digits are taken as they stand: "2.7" and "2.70"
  // both give 70 (0x46), "2.8" gives 80 (0x50), and "1.10" gives 10 (0x0A), not 100. An integer is
  // used as the revision without conversion.
  const RevisionCase cases[] = {{"\"2.70\"", 0x20046},
                                {"\"2.7\"", 0x20046},
                                {"\"2.8\"", 0x20050},
                                {"0x0002001E", 0x2001E},
                                {"\"1.10\"", 0x1000A}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(std::string("[platform]\nfirmware_revision = ") + c.text).firmware_revision, c.revision);
  }
}

// HOBs keep their file order; the hand-off boot mode is a name or a number.
TEST(ScenarioFile, HobListInOrderWithBootModes) {
  const ScenarioSpec spec = Parse(R"(
[[hob]]
type = "handoff"
boot_mode = "recovery"
[[hob]]
type = "raw"
data = "04 00 18 00 00 00 00 00"
[[hob]]
type = "handoff"
boot_mode = 0x11
[[hob]]
type = "handoff"
)");
  // An ASSERT, because the lines below index the vector and would read past its end if an entry
  // were lost.
  ASSERT_EQ(spec.hobs.size(), 4u);
  EXPECT_EQ(spec.hobs[0].kind, HobSpec::Kind::Handoff);
  // The name "recovery" stands for boot mode 0x20; the third HOB below gives its mode as a number
  // instead.
  EXPECT_EQ(spec.hobs[0].boot_mode, 0x20u);
  EXPECT_EQ(spec.hobs[0].where.line, 2);
  EXPECT_EQ(spec.hobs[1].kind, HobSpec::Kind::Raw);
  // Raw data is kept byte for byte as it was written, with no padding added.
  EXPECT_EQ(spec.hobs[1].data, Bytes({0x04, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(spec.hobs[2].boot_mode, 0x11u);
  // Without a boot_mode key the mode is 0, which is full configuration.
  EXPECT_EQ(spec.hobs[3].boot_mode, 0u);
}

// A GUID HOB takes hex data, a zero-padding size, typed values at offsets and
// a forced length; its GUID is a known name or GUID text.
TEST(ScenarioFile, GuidHobDataSizeValuesAndLength) {
  const ScenarioSpec spec = Parse(R"(
[[hob]]
type = "guid"
guid = "gTscFrequencyGuid"
data = """
  01 02
  03 04"""
size = 40
values = [
  { offset = 4, u8 = 0xAA },
  { offset = 6, u16 = 0xBBCC },
  { offset = 8, u32 = 0x11223344 },
  { offset = 12, u64 = "0x8000000000000001" },
  { offset = 20, bytes = "DE AD" },
  { offset = 24, guid = "1E2ACC41-E26A-483D-AFC7-A056C34E087B" },
  { u16 = "0x7766", offset = "30" },
]
[[hob]]
type = "guid"
guid = "{7b80c8ef-1bff-42f1-a6fb-fce6a46aeadf}"
length = 24
)");
  ASSERT_EQ(spec.hobs.size(), 2u);
  const HobSpec &hob = spec.hobs[0];
  EXPECT_EQ(hob.kind, HobSpec::Kind::Guid);
  EXPECT_TRUE(SameGuid(hob.guid, gTscFrequencyGuid));
  // The hex text gives only 4 bytes, and size = 40 extends them with zeros. The typed values are
  // checked against these 40 bytes, so they may lie past the hex data.
  ASSERT_EQ(hob.data.size(), 40u);
  // Starts from zeros so that bytes no value touches, such as byte 5 and bytes 22 and 23, are
  // checked to be zero as well.
  std::vector<uint8_t> expected(40, 0);
  // Bytes 0 to 21. Numbers are stored with the low byte first: 0xBBCC at offset 6 becomes CC BB,
  // and the u64 at offset 12 fills bytes 12 to 19, with its 0x80 in the last of them. Values given
  // as bytes, like DE AD at 20, keep the order in which they are written.
  const uint8_t head[] = {0x01, 0x02, 0x03, 0x04, 0xAA, 0x00, 0xCC, 0xBB, 0x44, 0x33, 0x22,
                          0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xDE, 0xAD};
  std::copy(std::begin(head), std::end(head), expected.begin());
  // The GUID text at offset 24 is the value of gPlatformInfoHobGuid. Copying the structure gives
  // its memory layout, in which the first three fields are numbers in host byte order, so the
  // bytes do not run in the order of the text.
  std::memcpy(expected.data() + 24, &gPlatformInfoHobGuid, sizeof(EFI_GUID));
  // The last entry lands inside the GUID, which covers bytes 24 to 39. Entries are applied in list
  // order and the later one wins, so these two lines have to come after the copy above. That entry
  // also shows that offset may follow the value and that both numbers may be strings, in hex or in
  // decimal.
  expected[30] = 0x66;
  expected[31] = 0x77;
  EXPECT_EQ(hob.data, expected);
  // No forced length was written, and that is kept apart from a length that was given.
  EXPECT_FALSE(hob.length.has_value());

  // GUID text is also accepted in braces and in lower case.
  EXPECT_TRUE(SameGuid(spec.hobs[1].guid, gSmmQuorvelProtocolGuid));
  EXPECT_TRUE(spec.hobs[1].data.empty());
  // 24 is the GUID HOB header alone, 8 bytes of general header and 16 of GUID, which fits a HOB
  // without data. It is the smallest length allowed; 23 is refused in the table of bad inputs.
  EXPECT_EQ(spec.hobs[1].length, std::optional<uint16_t>(24));
}

// The platform-information builder writes its four fields at data offsets
// 100, 104, 244 and 248 of 252 zero bytes; values may still set other bytes
// and the size may shrink it.
TEST(ScenarioFile, PlatformInfoBuilder) {
  const ScenarioSpec spec = Parse(R"(
[[hob]]
type = "platform-info"
info_word = 0x12345678
info_byte = 0xFF
info_pair = [0xCAFEF00D, 0x0BADBEEF]
values = [{ offset = 105, bytes = "11 22 33" }]
[[hob]]
type = "platform-info"
size = 104
info_word = 1
)");
  const HobSpec &hob = spec.hobs[0];
  EXPECT_TRUE(SameGuid(hob.guid, gPlatformInfoHobGuid));
  // Stops the test when the size is wrong, because U32At below reads up to byte 251 without
  // checking.
  ASSERT_EQ(hob.data.size(), 252u);
  EXPECT_EQ(U32At(hob.data, 100), 0x12345678u);
  // The field at 104 is a single byte, 0xFF, and the values entry then fills 105 to 107 with 11 22
  // 33. Read as one number with the low byte first, that is 0x332211FF.
  EXPECT_EQ(U32At(hob.data, 104), 0x332211FFu);
  EXPECT_EQ(U32At(hob.data, 244), 0xCAFEF00Du);
  EXPECT_EQ(U32At(hob.data, 248), 0x0BADBEEFu);
  // None of the 16 bytes written above is zero, so a count of exactly 16 shows that nothing else
  // in the 252 bytes was touched.
  size_t nonzero = 0;
  for (uint8_t byte : hob.data) nonzero += byte != 0;
  EXPECT_EQ(nonzero, 4u + 4u + 4u + 4u);
  // 104 bytes just hold info_word, which ends at byte 103. Setting a field that lies past a
  // shortened size is an error, as the table of bad inputs shows for info_pair with size = 200.
  EXPECT_EQ(spec.hobs[1].data.size(), 104u);
}

// The debug-level builder is a gDebugMessageConfigGuid HOB of 8 data bytes
// (a 32-byte HOB) with the level in bytes 0 to 3; lengths 31 and 33 can be
// forced around it.
TEST(ScenarioFile, DebugLevelHob) {
  const ScenarioSpec spec = Parse(R"(
[[hob]]
type = "debug-level"
level = 0x80000040
[[hob]]
type = "debug-level"
level = 0x80000040
length = 33
)");
  EXPECT_TRUE(SameGuid(spec.hobs[0].guid, gDebugMessageConfigGuid));
  // The level is stored with its low byte first, and the other four data bytes stay zero.
  EXPECT_EQ(spec.hobs[0].data, Bytes({0x40, 0x00, 0x00, 0x80, 0, 0, 0, 0}));
  EXPECT_FALSE(spec.hobs[0].length.has_value());
  // One more than the 24 + 8 = 32 bytes the HOB really takes, so the parser accepts a forced
  // length that does not match the data.
  EXPECT_EQ(spec.hobs[1].length, std::optional<uint16_t>(33));
}

// Variables: UTF-16 names, GUID by name, attributes by name or number, and
// data as a level mask, hex or a padded size.
TEST(ScenarioFile, Variables) {
  const ScenarioSpec spec = Parse(R"(
[[variable]]
name = "VYRDebug"
guid = "gDebugMessageConfigGuid"
u64 = 0x80000040
[[variable]]
name = "EFIDebug"
guid = "gEfiGenericVariableGuid"
attributes = ["boot-service-access", "runtime-access"]
u32 = 0x00800000
[[variable]]
name = "Short"
guid = "gEfiGenericVariableGuid"
attributes = 3
data = "01 02"
size = 4
)");
  ASSERT_EQ(spec.variables.size(), 3u);
  // The name is UTF-16, hence the u prefix on the expected text.
  EXPECT_EQ(spec.variables[0].name, u"VYRDebug");
  EXPECT_TRUE(SameGuid(spec.variables[0].guid, gDebugMessageConfigGuid));
  // No attributes key was given, so the default applies: non-volatile (1), boot-service access (2)
  // and runtime access (4), together 7.
  EXPECT_EQ(spec.variables[0].attributes, 7u);
  // The key decides the size of the data: u64 gives 8 bytes here, while u32 gives 4 for the next
  // variable.
  EXPECT_EQ(spec.variables[0].data, Bytes({0x40, 0x00, 0x00, 0x80, 0, 0, 0, 0}));
  // The two names in the list are combined to 2 + 4 = 6; the default is replaced, not added to, so
  // the variable is not non-volatile.
  EXPECT_EQ(spec.variables[1].attributes, 6u);
  EXPECT_EQ(spec.variables[1].data, Bytes({0x00, 0x00, 0x80, 0x00}));
  EXPECT_EQ(spec.variables[2].attributes, 3u);
  // Two bytes of data and size = 4 give two zero bytes at the end.
  EXPECT_EQ(spec.variables[2].data, Bytes({0x01, 0x02, 0x00, 0x00}));
}

// A DEBUG_MESSAGE_CONFIG written by field: LevelPreset in byte 0,
// CustomLevelEnable in byte 4, the switches in bytes 5 to 21 in level order.
TEST(ScenarioFile, DebugMessageConfigRecord) {
  const ScenarioSpec spec = Parse(R"(
[[variable]]
name = "DebugMessageConfig"
guid = "gDebugMessageConfigGuid"
debug_message_config = { preset = "error" }
[[variable]]
name = "B"
guid = "gDebugMessageConfigGuid"
debug_message_config = { preset = 7, custom = true, init = true, info = true, verbose = true, error = true }
)");
  // The whole record is 24 bytes, and the comparison covers all of them, including those no key
  // sets.
  std::vector<uint8_t> preset(24, 0);
  // The preset name "error" is stored as 2. CustomLevelEnable stays 0, so choosing a preset does
  // not switch the custom levels on.
  preset[0] = 2;
  EXPECT_EQ(spec.variables[0].data, preset);

  std::vector<uint8_t> custom(24, 0);
  // A preset may also be a plain number, and it can be given together with custom = true.
  custom[0] = 7;
  custom[4] = 1;
  // Each switch has a fixed byte, 5 plus its place in the level order. The bytes between the ones
  // set here stay zero, so a switch that is left out is off, and a shift of the order by one would
  // show up.
  custom[5] = 1;   // init
  custom[9] = 1;   // info
  custom[20] = 1;  // verbose
  custom[21] = 1;  // error
  EXPECT_EQ(spec.variables[1].data, custom);
}

// Faults: a call number or every call, an optional GUID, a status by name or
// as a number too large for a TOML integer.
TEST(ScenarioFile, Faults) {
  const std::vector<std::string> services = ServiceNames();
  // Makes sure that the service used below is one the emulator knows, so that a renamed service
  // fails here and not as a parse error.
  ASSERT_NE(std::find(services.begin(), services.end(), "SmmInstallProtocolInterface"), services.end());
  const ScenarioSpec spec = Parse(R"(
[[fault]]
service = "SmmInstallProtocolInterface"
call = "every"
guid = "gSmmQuorvelProtocolGuid"
status = "EFI_OUT_OF_RESOURCES"
[[fault]]
service = "SmmAllocatePool"
call = 2
and_later = true
status = "0x800000000000000E"
)");
  ASSERT_EQ(spec.faults.size(), 2u);
  EXPECT_EQ(spec.faults[0].service, "SmmInstallProtocolInterface");
  // "every" is stored as call number 0. That is why a file may not write call = 0 itself: it gets
  // the error that calls count from 1.
  EXPECT_EQ(spec.faults[0].call, 0u);
  // Has to hold before the optional is dereferenced on the next line.
  ASSERT_TRUE(spec.faults[0].guid.has_value());
  EXPECT_TRUE(SameGuid(*spec.faults[0].guid, gSmmQuorvelProtocolGuid));
  EXPECT_EQ(spec.faults[0].status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(spec.faults[0].and_later);
  EXPECT_EQ(spec.faults[1].call, 2u);
  // and_later goes with a call number; together with call = "every" it is refused, as the table of
  // bad inputs shows.
  EXPECT_TRUE(spec.faults[1].and_later);
  EXPECT_FALSE(spec.faults[1].guid.has_value());
  // EFI error codes have the top bit set, and the rest here is 14, the code of EFI_NOT_FOUND. The
  // number is above the largest signed 64-bit integer, so the file has to write it as a string.
  EXPECT_EQ(spec.faults[1].status, EFI_NOT_FOUND);
}

// Settings are patched by the names the host build knows.
TEST(ScenarioFile, Settings) {
  // Takes a setting name from the build itself, so the test does not depend on a particular
  // setting.
  const std::vector<std::string> names = HostSettingNames();
  // front() on an empty vector is undefined, so the test has to stop here when there are no
  // settings.
  ASSERT_FALSE(names.empty());
  const ScenarioSpec spec = Parse("[settings]\n" + names.front() + " = 0x40\n");
  // at() throws when the setting is absent, which fails the test, where [] would not work on a
  // const map.
  EXPECT_EQ(spec.settings.at(names.front()), 0x40u);
  const auto error = ErrorOf("[settings]\nNoSuchSetting = 1\n");
  ASSERT_TRUE(error.has_value());
  // The key in the error carries its section, in the same dotted form as other keys.
  EXPECT_EQ(error->key, "settings.NoSuchSetting");
}

// One row of the large table further down, parsed as t.toml through ErrorOf. Because the expected
// text may stand anywhere in the error, a row can leave out the position or the hint when another
// row already covers it.
struct BadCase {
  const char *why;
  const char *text;
  const char *what;  // expected substring of What()
};

// Every mistake names the file, the line and column of the offending key or
// value, the dotted key, and a hint where one helps.
// A key or table header of 64 parts is read; one of 65 (or 50,000, which
// would overflow the parser's stack) is refused at the key's start, also
// inside an inline table. Dots inside strings and comments and a number's
// decimal point do not count.
TEST(ScenarioFile, KeyPartsAreBounded) {
  // Builds a dotted key of the given number of parts; parts(3) is "k0.k1.k2".
  auto parts = [](int count) {
    std::string key = "k0";
    for (int i = 1; i < count; ++i) key += ".k" + std::to_string(i);
    return key;
  };
  // Puts 200 dots each into a string, a comment, a multi-line string and a quoted table name, and
  // one more into the number 1.5. A count that took any of these runs for key separators would go
  // over 64.
  const std::string dots_in_strings = "description = \"" + std::string(200, '.') + "\"  # " + std::string(200, '.') +
                                      "\nname = \"\"\"\n" + std::string(200, '.') + "\"\"\"\n[\"" +
                                      std::string(200, '.') + "\"]\nx = 1.5\n";
  // These texts may still be refused for another reason, since k0 is no known key. The check is
  // therefore not that they parse, but that an error, if there is one, does not complain about the
  // parts.
  for (const std::string &good : {"[" + parts(64) + "]\n", parts(64) + " = 1\n", dots_in_strings}) {
    // Shows the first 40 characters only; the longest key in this test would fill the output with
    // hundreds of kilobytes.
    SCOPED_TRACE(good.substr(0, 40));
    try {
      (void)ParseScenarioText(good, "t.toml");
    } catch (const ScenarioError &error) {
      EXPECT_EQ(error.message.find("parts"), std::string::npos) << error.What();
    }
  }
  struct Case {
    std::string text;
    const char *where;
  };
  const Case cases[] = {
      {"[" + parts(65) + "]\n", "t.toml:1:2: "},
      {"\n  " + parts(65) + " = 1\n", "t.toml:2:3: "},
      {"a = { " + parts(65) + " = 1 }\n", "t.toml:1:7: "},
      {parts(50000) + " = 1\n", "t.toml:1:1: "},
      {"name = \"\"\"a \\\nb \\\" c\"\"\"\n" + parts(65) + " = 1\n", "t.toml:3:1: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      (void)ParseScenarioText(c.text, "t.toml");
      // Reached only if the call above did not throw, so a key that is accepted by mistake counts
      // as a failure.
      ADD_FAILURE() << "no error";
    } catch (const ScenarioError &error) {
      // rfind with position 0 looks for the text at the very start only, so a result of 0 means
      // that the error begins with it.
      EXPECT_EQ(error.What().rfind(std::string(c.where) + "a key of more than 64 parts", 0), 0u) << error.What();
    }
  }
}

// TOML takes characters outside ASCII in strings and comments only; the
// reader refuses them elsewhere, at their place. The first character after
// the whitespace a line-ending backslash trims is a string's like any
// other. The "é" and U+FEDA cases reached undefined behaviour in an earlier
// TOML parser.
TEST(ScenarioFile, NonAsciiOnlyInsideStringsAndComments) {
  // C3 A9 is "é" in UTF-8, and EF BB 9A is U+FEDA, which shares its first two bytes with the byte
  // order mark EF BB BF. The list covers the kinds of TOML string and comments, with the character
  // also placed first after a trimmed line end. One row writes it as an escape, so that its source
  // is plain ASCII.
  for (const std::string good : {"name = \"\xC3\xA9\"  # \xC3\xA9\n", "name = '\xC3\xA9'\n",
                                 "name = \"\"\"x\xC3\xA9\"\"\"\n", "name = \"\"\"\\\n  \\u00E9\"\"\"\n",
                                 "name = \"\"\"\\\n  \xEF\xBB\x9A\"\"\"\n",
                                 "name = '''\n\xC3\xA9'''\n", "# \xEF\xBB\x9A\n"}) {
    SCOPED_TRACE(good);
    // Unlike the test of key parts, this asks for a full parse: the texts use only the known key
    // name, or hold nothing but a comment.
    EXPECT_NO_THROW((void)ParseScenarioText(good, "t.toml"));
  }
  struct Case {
    const char *text;
    const char *what;
  };
  // The column is that of the first byte outside ASCII. In "[a" followed by "é" it is 3, and after
  // "name = 1 " it is 10. The second row starts the file with the two bytes of a byte order mark,
  // but not the third.
  const Case cases[] = {
      {"\xC3\xA9", "t.toml:1:1: a character outside ASCII outside a string or comment"},
      {"\xEF\xBB\x9A he message", "t.toml:1:1: a character outside ASCII outside a string or comment"},
      {"name = \"x\"\n[a\xC3\xA9]\n", "t.toml:2:3: a character outside ASCII outside a string or comment"},
      {"name = 1 \xC3\xA9\n", "t.toml:1:10: a character outside ASCII outside a string or comment"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)ParseScenarioText(c.text, "t.toml");
      ADD_FAILURE() << "no error";
    } catch (const ScenarioError &error) {
      EXPECT_EQ(error.What().rfind(c.what, 0), 0u) << error.What();
    }
  }
  // A flash map described on its own goes through the same check.
  try {
    (void)BuildFlashMapFromText("\xC3\xA9 = 1\n", "m.toml");
    ADD_FAILURE() << "no error";
  } catch (const ScenarioError &error) {
    // The error carries the file name given to this call, m.toml.
    EXPECT_EQ(error.What().rfind("m.toml:1:1: a character outside ASCII", 0), 0u) << error.What();
  }
}

TEST(ScenarioFile, BadInputsAreReportedPrecisely) {
  // Positions show what is blamed. An unknown key is placed at the key and a wrong value at the
  // value; a bad hex byte is placed at the byte, even on a later line of a multi-line string, and
  // a tab counts as one column. Sizes include the header and rounding: 65505 data bytes and 24 of
  // header make 65529, which rounded up to a multiple of 8 is 65536, one more than a HOB length
  // holds.
  const BadCase cases[] = {
      {"TOML syntax error", "a = = 1\n", "t.toml:1:5: "},
      {"unknown top-level key", "[[hobs]]\ntype = \"raw\"\n", "t.toml:1:3: hobs: unknown key (did you mean hob?)"},
      {"unknown key in a HOB", "[[hob]]\ntype = \"guid\"\nguid = \"gTscFrequencyGuid\"\ndatum = \"00\"\n",
       "t.toml:4:1: hob[0].datum: unknown key (did you mean data?)"},
      {"unknown key, camel case", "[[hob]]\ntype = \"platform-info\"\nInfoWord = 1\n",
       "hob[0].InfoWord: unknown key (did you mean info_word?)"},
      {"wrong type", "[platform]\nin_smm = \"yes\"\n",
       "t.toml:2:10: platform.in_smm: expected true or false, found a string"},
      {"float for an integer", "[platform]\nsmram_size = 1.5\n", "platform.smram_size: expected an unsigned integer"},
      {"bad hex byte, placed at the byte", "[[hob]]\ntype = \"raw\"\ndata = \"04 00 1G 00\"\n",
       "t.toml:3:15: hob[0].data: byte 2: \"1G\" is not a hex byte"},
      {"bad hex byte on a later line", "[[hob]]\ntype = \"raw\"\ndata = \"\"\"\n04 00\n  18 0\"\"\"\n",
       "t.toml:5:6: hob[0].data: byte 3: \"0\" is not a hex byte"},
      {"hex written as a number string", "[[hob]]\ntype = \"raw\"\ndata = \"0x40000080\"\n", "write bytes without 0x"},
      {"hex without spaces", "[[hob]]\ntype = \"raw\"\ndata = \"40000080\"\n", "put a space between the bytes"},
      {"unknown GUID name", "[[hob]]\ntype = \"guid\"\nguid = \"gPlatformInfoGuid\"\n",
       "t.toml:3:8: hob[0].guid: unknown GUID name \"gPlatformInfoGuid\" (did you mean gPlatformInfoHobGuid?)"},
      {"bad GUID text", "[[hob]]\ntype = \"guid\"\nguid = \"1E2ACC41-E26A-483D-AFC7-A056C34E087\"\n",
       "hob[0].guid: \"1E2ACC41-E26A-483D-AFC7-A056C34E087\" is not a GUID"},
      {"unknown HOB type", "[[hob]]\ntype = \"platform_info\"\n",
       "hob[0].type: unknown HOB type \"platform_info\" (did you mean platform-info?)"},
      {"missing HOB type", "[[hob]]\nguid = \"gTscFrequencyGuid\"\n", "t.toml:1:1: hob[0].type: missing"},
      {"GUID HOB without a GUID", "[[hob]]\ntype = \"guid\"\n", "hob[0].guid: missing"},
      {"HOB as a table", "[hob]\ntype = \"raw\"\n",
       "hob: expected an array of tables, found a table (write each entry under [[hob]])"},
      {"HOB list of numbers", "hob = [1]\n", "t.toml:1:7: hob: expected an array of tables, found an array"},
      {"unknown boot mode", "[[hob]]\ntype = \"handoff\"\nboot_mode = \"full_configuraton\"\n",
       "hob[0].boot_mode: unknown boot mode \"full_configuraton\" (did you mean full-configuration?)"},
      {"u8 of 300", "[[hob]]\ntype = \"raw\"\nsize = 8\nvalues = [{ offset = 0, u8 = 300 }]\n",
       "t.toml:4:30: hob[0].values[0].u8: 300 is out of range (u8 holds 0 to 0xFF)"},
      {"u8 field of 300", "[[hob]]\ntype = \"platform-info\"\ninfo_byte = 300\n",
       "hob[0].info_byte: 300 is out of range"},
      {"value past the data", "[[hob]]\ntype = \"raw\"\nsize = 8\nvalues = [{ offset = 6, u32 = 1 }]\n",
       "hob[0].values[0].u32: 4 byte(s) at offset 6 end past the 8 bytes of data (give size = 10 or more)"},
      {"field past a shortened HOB", "[[hob]]\ntype = \"platform-info\"\nsize = 200\ninfo_pair = [1, 2]\n",
       "hob[0].info_pair[0]: 4 byte(s) at offset 244 end past the 200 bytes of data"},
      {"size below the data", "[[hob]]\ntype = \"raw\"\ndata = \"00 01 02\"\nsize = 2\n",
       "hob[0].size: size 2 is smaller than the 3 bytes given"},
      {"length below the GUID HOB header", "[[hob]]\ntype = \"debug-level\"\nlevel = 1\nlength = 23\n",
       "t.toml:4:10: hob[0].length: length 23 is below the 24-byte GUID HOB header"},
      {"length beyond 16 bits", "[[hob]]\ntype = \"guid\"\nguid = \"gTscFrequencyGuid\"\nlength = 65536\n",
       "hob[0].length: 65536 is out of range"},
      {"data beyond a HOB length", "[[hob]]\ntype = \"guid\"\nguid = \"gTscFrequencyGuid\"\nsize = 65505\n",
       "hob[0].size: 65505 data bytes make a HOB of 65536 bytes"},
      {"offset missing", "[[hob]]\ntype = \"raw\"\nsize = 8\nvalues = [{ u8 = 1 }]\n",
       "hob[0].values[0].offset: missing"},
      {"a negative offset after a good entry",
       "[[hob]]\ntype = \"raw\"\nsize = 8\nvalues = [{ offset = 0, u8 = 1 }, { offset = -1, u8 = 1 }]\n",
       "t.toml:4:46: hob[0].values[1].offset: -1 is negative (offset holds 0 to 0x100000)"},
      {"a misspelt form", "[[hob]]\ntype = \"raw\"\nsize = 8\nvalues = [{ offset = 0, u61 = 1 }]\n",
       "t.toml:4:25: hob[0].values[0].u61: unknown key (did you mean u64?)"},
      {"a bad hex byte after a tab",
       "[[hob]]\ntype = \"raw\"\nsize = 8\nvalues = [{ offset = 0, bytes = \"AA\tG0\" }]\n",
       "t.toml:4:37: hob[0].values[0].bytes: byte 1: \"G0\" is not a hex byte"},
      {"two values in one entry", "[[hob]]\ntype = \"raw\"\nsize = 8\nvalues = [{ offset = 0, u8 = 1, u16 = 2 }]\n",
       "hob[0].values[0]: several values: u8, u16"},
      {"info_pair of three", "[[hob]]\ntype = \"platform-info\"\ninfo_pair = [1, 2, 3]\n",
       "hob[0].info_pair: expected two values, found 3"},
      {"negative size", "[platform]\nsmram_size = -1\n", "platform.smram_size: -1 is negative"},
      {"SMRAM not in pages", "[platform]\nsmram_size = 0x1234\n", "not a whole number of 4 KiB pages"},
      {"bad firmware revision", "[platform]\nfirmware_revision = \"2.x\"\n", "\"2.x\" is not a firmware revision"},
      {"unknown memory type", "[platform]\nimage_code_type = \"EfiRuntimeServicesCode\"\n",
       "(did you mean runtime-services-code?)"},
      {"variable without name", "[[variable]]\nguid = \"gEfiGenericVariableGuid\"\nu32 = 1\n",
       "variable[0].name: missing"},
      {"variable without data", "[[variable]]\nname = \"V\"\nguid = \"gEfiGenericVariableGuid\"\n",
       "variable[0].data: missing"},
      {"variable data twice",
       "[[variable]]\nname = \"V\"\nguid = \"gEfiGenericVariableGuid\"\nu32 = 1\ndata = \"00\"\n",
       "the data is given twice (data and u32)"},
      {"variable defined twice",
       "[[variable]]\nname = \"V\"\nguid = \"gEfiGenericVariableGuid\"\nu32 = 1\n"
       "[[variable]]\nname = \"V\"\nguid = \"gEfiGenericVariableGuid\"\nu32 = 2\n",
       "t.toml:6:8: variable[1].name: this variable is defined twice (first defined at line 1)"},
      {"unknown attribute",
       "[[variable]]\nname = \"V\"\nguid = \"gEfiGenericVariableGuid\"\nu8 = 1\nattributes = [\"nv\"]\n",
       "variable[0].attributes[0]: unknown variable attribute \"nv\""},
      {"unknown debug switch",
       "[[variable]]\nname = \"V\"\nguid = \"gDebugMessageConfigGuid\"\ndebug_message_config = { infoo = true }\n",
       "variable[0].debug_message_config.infoo: unknown key (did you mean info?)"},
      {"unknown preset",
       "[[variable]]\nname = \"V\"\nguid = \"gDebugMessageConfigGuid\"\ndebug_message_config = { preset = \"errors\" "
       "}\n",
       "unknown preset \"errors\" (did you mean error?)"},
      {"unknown status", "[[fault]]\nservice = \"SmmAllocatePool\"\ncall = 1\nstatus = \"EFI_OUT_OF_RESOURCE\"\n",
       "t.toml:4:10: fault[0].status: unknown status \"EFI_OUT_OF_RESOURCE\" (did you mean EFI_OUT_OF_RESOURCES?)"},
      {"status beyond 64 bits",
       "[[fault]]\nservice = \"SmmAllocatePool\"\ncall = 1\nstatus = \"0x1FFFFFFFFFFFFFFFF\"\n",
       "fault[0].status: 0x1FFFFFFFFFFFFFFFF is out of range"},
      {"unknown service", "[[fault]]\nservice = \"SmmInstallProtocolInterfac\"\ncall = 1\nstatus = \"EFI_NOT_FOUND\"\n",
       "fault[0].service: unknown firmware service \"SmmInstallProtocolInterfac\" (did you mean "
       "SmmInstallProtocolInterface?)"},
      {"call zero", "[[fault]]\nservice = \"SmmAllocatePool\"\ncall = 0\nstatus = \"EFI_NOT_FOUND\"\n",
       "fault[0].call: calls count from 1"},
      {"every and later", "[[fault]]\nservice = \"SmmAllocatePool\"\ncall = \"every\"\nand_later = true\nstatus = 14\n",
       "fault[0].and_later: and_later needs a call number"},
      {"success is no fault", "[[fault]]\nservice = \"SmmAllocatePool\"\ncall = 1\nstatus = \"EFI_SUCCESS\"\n",
       "fault[0].status: EFI_SUCCESS does not fail a call"},
      {"unknown protocol", "[protocols]\nsmm_varable = false\n",
       "protocols.smm_varable: unknown key (did you mean smm_variable?)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const auto error = ErrorOf(c.text);
    // Ends the whole test at the first text that parses, since the next line dereferences the
    // result. A wrong message is only an EXPECT, so the rows after it still run.
    ASSERT_TRUE(error.has_value()) << "parsed without error";
    EXPECT_NE(error->What().find(c.what), std::string::npos) << error->What();
  }
}

// What() leaves out what a location or error does not have.
TEST(ScenarioFile, ErrorTextForm) {
  // Built field by field: g++ 12 at -O3 warns, wrongly, that a nested
  // brace-initialised location may be used uninitialised.
  ScenarioError error;
  error.where.file = "a.toml";
  error.where.line = 3;
  error.where.column = 7;
  error.key = "hob[0].guid";
  error.message = "unknown";
  error.hint = "did you mean x?";
  // With all parts present the order is file, line, column, key and message, and the hint follows
  // in parentheses.
  EXPECT_EQ(error.What(), "a.toml:3:7: hob[0].guid: unknown (did you mean x?)");
  // A line of 0 means that there is no position, as real lines count from 1. The error is then
  // about the file as a whole, and What() leaves out both numbers, the empty key and the empty
  // hint along with their separators.
  error.where.line = 0;
  error.where.column = 0;
  error.key.clear();
  error.message = "cannot read the scenario: no such file";
  error.hint.clear();
  EXPECT_EQ(error.What(), "a.toml: cannot read the scenario: no such file");
}

// Files are read from disk with their path in errors; a missing file or a
// directory is bad input too.
TEST(ScenarioFile, LoadFromDisk) {
  const auto dir = std::filesystem::temp_directory_path() / "quorvel-scenario-test";
  std::filesystem::create_directories(dir);
  const auto good = dir / "board-a.toml";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(good) << "[[hob]]\ntype = \"handoff\"\n";
  const ScenarioSpec spec = LoadScenarioFile(good.string());
  // The name again comes from the file name without its extension, even though the source below
  // keeps the whole path.
  EXPECT_EQ(spec.name, "board-a");
  EXPECT_EQ(spec.source, good.string());
  // Each HOB remembers the path it was read from, so an error found after parsing can still name
  // the file.
  EXPECT_EQ(spec.hobs.at(0).where.file, good.string());

  const auto bad = dir / "bad.toml";
  std::ofstream(bad) << "\n[platform]\nin_smm = 1\n";
  try {
    (void)LoadScenarioFile(bad.string());
    ADD_FAILURE() << "loaded a bad file";
  } catch (const ScenarioError &error) {
    EXPECT_EQ(error.What(), bad.string() + ":3:10: platform.in_smm: expected true or false, found an integer");
  }
  // One path does not exist and the other exists but is a directory. Both have to end in a
  // ScenarioError, not in an empty scenario or an exception of another type.
  for (const auto &path : {(dir / "missing.toml").string(), dir.string()}) {
    SCOPED_TRACE(path);
    EXPECT_THROW((void)LoadScenarioFile(path), ScenarioError);
  }
  // Runs after the last load, because the directory itself is one of the paths tried above.
  std::filesystem::remove_all(dir);
}

// Hints pick the nearest name, ignoring case and separators, and stay quiet
// when nothing is near.
TEST(ScenarioFile, DidYouMean) {
  const std::vector<std::string> names{"EFI_NOT_FOUND", "EFI_NOT_READY", "EFI_OUT_OF_RESOURCES"};
  EXPECT_EQ(DidYouMean("efi_not_found", names), "did you mean EFI_NOT_FOUND?");
  // A name without its EFI_ prefix is still near enough to be recognised.
  EXPECT_EQ(DidYouMean("NOT_FOUND", names), "did you mean EFI_NOT_FOUND?");
  // One letter is missing. EFI_NOT_FOUND shares the beginning, but EFI_NOT_READY is nearer and is
  // the one suggested.
  EXPECT_EQ(DidYouMean("EFI_NOT_REDY", names), "did you mean EFI_NOT_READY?");
  // An empty text means no hint, and What() then prints no parentheses.
  EXPECT_EQ(DidYouMean("banana", names), "");
  const auto statuses = KnownStatusNames();
  // EFI_SUCCESS is a known name although a fault may not use it, which is why such a fault gets
  // its own message and not "unknown status".
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "EFI_SUCCESS"), statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "EFI_CRC_ERROR"), statuses.end());
}

}  // namespace
}  // namespace quorvel::emu
