// The text and JSON renderings of a run report, on a hand-built report.
#include <gtest/gtest.h>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

// A run that published its record, with one assertion between two messages,
// a leak and a violation.
RunReport SampleReport() {
  // Every expected string in the tests below traces back to a literal here, so changing a value
  // means changing the matching expectations in both the JSON and the text tests.
  RunReport report;
  report.scenario = "sample";
  report.result = EFI_SUCCESS;
  // The first message ends with a newline and the second does not. The text log is expected to
  // close both with exactly one, so the renderer adds a newline only where the message lacks it.
  report.messages = {{0x40, "\nQuorvel Smm  Driver - Entry\n", "smm"}, {0x80000000, "\nlast words", "smm"}};
  report.assertions = {{"QuorvelSmm", "Universal/Smm/QuorvelSmm/QuorvelSmm.cpp", 77, "GuidHob != ((void *) 0)", "smm"}};
  // The console holds its own finished strings in arrival order, separate from messages and
  // assertions. Editing one of those records does not change the log, so a test that alters a
  // message must refill this list too.
  report.console = {"\nQuorvel Smm  Driver - Entry\n",
                    "ASSERT [QuorvelSmm] Universal/Smm/QuorvelSmm/QuorvelSmm.cpp(77): "
                    "GuidHob != ((void *) 0)",
                    "\nlast words"};
  // The sizes agree with each other: 20 header bytes plus 3 data bytes give the buffer size of 23.
  // The instance is left unset and is expected to render as 0x00000000.
  StatusCodeRecord code;
  code.type = 3;
  code.value = 0x03050000;
  code.caller_id = gEfiCallerIdGuid;
  code.data_type = gDebugInfoDataGuid;
  code.header_size = 20;
  code.data_size = 3;
  code.buffer_size = 23;
  code.data = {0x40, 0x00, 0xFF};
  code.route = "runtime";
  report.status_codes = {code};
  ProtocolRecord published{"smm",
                           gSmmQuorvelProtocolGuid,
                           "gSmmQuorvelProtocolGuid",
                           0x1000,
                           0xFEED0000,
                           true,
                           true,
                           std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}};
  // This GUID has no name and its interface has no known bytes; the empty string and nullopt are
  // what make the JSON drop both keys for this entry.
  EFI_GUID unknown{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  ProtocolRecord firmware{"boot", unknown, "", 0x2000, 0x7000, false, false, std::nullopt};
  report.protocols = {published, firmware};
  report.configuration_table = {{gEfiHobListGuid, "gEfiHobListGuid", 0x123000}};
  // The totals must balance: 48 bytes allocated less 32 freed leaves 16, and 3 blocks less 2
  // leaves 1. The single outstanding entry accounts for that block, at the same address as the
  // published interface.
  PoolRecord smram;
  smram.name = "smram";
  smram.allocated_bytes = 48;
  smram.freed_bytes = 32;
  smram.outstanding_bytes = 16;
  smram.allocated_blocks = 3;
  smram.freed_blocks = 2;
  smram.outstanding_blocks = 1;
  smram.outstanding = {{0xFEED0000, 16, "protocol interface gSmmQuorvelProtocolGuid"}};
  // Only the name is set, so this pool covers the case of zero counts: an empty outstanding array
  // in JSON and "nothing outstanding" in the text.
  PoolRecord boot;
  boot.name = "boot";
  report.pools = {smram, boot};
  report.violations = {{"bad-free", "FreePool(0x1234) of a block never handed out"}};
  report.calls = {{1, "SmmAllocatePool", 1, "EfiRuntimeServicesData, 16", EFI_OUT_OF_RESOURCES, true}};
  report.platform_info = PlatformInfoValues{0x12345678, 0x5A, 0xCAFEF00D, 0x0BADBEEF};
  report.breakpoints = 1;
  report.hardware = {{"io", true, 0x3F8, 1, 0x41, 12}};
  return report;
}

// The JSON report carries the schema version and writes every address,
// status and level as a hex string with the width of its field.
TEST(ReportJson, KeysAndHexForms) {
  const nlohmann::json json = ReportToJson(SampleReport());
  EXPECT_EQ(json["schema_version"], kReportSchemaVersion);
  EXPECT_EQ(json["scenario"], "sample");
  // Comparing the whole object also fails on an extra key. Each inner pair starts with a string,
  // so nlohmann reads the nested braces as an object, not as an array of arrays.
  EXPECT_EQ(json["result"], (nlohmann::json{{"status", "EFI_SUCCESS"}, {"value", "0x0000000000000000"}}));

  EXPECT_EQ(json["messages"][1]["level"], "0x80000000");
  EXPECT_EQ(json["messages"][0]["text"], "\nQuorvel Smm  Driver - Entry\n");
  EXPECT_EQ(json["assertions"][0]["line"], 77);
  EXPECT_EQ(json["assertions"][0]["module"], "QuorvelSmm");
  EXPECT_EQ(json["assertions"][0]["description"], "GuidHob != ((void *) 0)");

  const auto &code = json["status_codes"][0];
  EXPECT_EQ(code["type"], "0x00000003");
  EXPECT_EQ(code["value"], "0x03050000");
  EXPECT_EQ(code["instance"], "0x00000000");
  EXPECT_EQ(code["data_type"], GuidToString(gDebugInfoDataGuid));
  EXPECT_EQ(code["data_type_name"], "gDebugInfoDataGuid");
  EXPECT_EQ(code["caller_id"], GuidToString(gEfiCallerIdGuid));
  EXPECT_EQ(code["data_size"], 3);
  EXPECT_EQ(code["data"], "40 00 FF");
  EXPECT_EQ(code["route"], "runtime");

  // The size is asserted before indexing because the json is const: reading an element past the
  // end would be undefined behaviour, not a null value.
  ASSERT_EQ(json["protocols"]["smm"].size(), 1u);
  const auto &published = json["protocols"]["smm"][0];
  EXPECT_EQ(published["guid"], "7B80C8EF-1BFF-42F1-A6FB-FCE6A46AEADF");
  EXPECT_EQ(published["name"], "gSmmQuorvelProtocolGuid");
  EXPECT_EQ(published["interface"], "0x00000000FEED0000");
  EXPECT_EQ(published["handle"], "0x0000000000001000");
  EXPECT_EQ(published["in_smram"], true);
  EXPECT_EQ(published["installed_by_module"], true);
  EXPECT_EQ(published["bytes"], "78 56 34 12");
  const auto &firmware = json["protocols"]["boot"][0];
  EXPECT_FALSE(firmware.contains("name")) << "no name for an unknown GUID";
  EXPECT_FALSE(firmware.contains("bytes")) << "no bytes when the size is unknown";

  EXPECT_EQ(json["platform_info"]["info_word"], "0x12345678");
  // The byte is written with eight digits like the other values of the record, so 0x5A becomes
  // 0x0000005A.
  EXPECT_EQ(json["platform_info"]["info_byte"], "0x0000005A");
  // Two plain strings in braces make a JSON array, unlike the nested pairs used for the result
  // above.
  EXPECT_EQ(json["platform_info"]["info_pair"], (nlohmann::json{"0xCAFEF00D", "0x0BADBEEF"}));
  EXPECT_EQ(json["configuration_table"][0]["table"], "0x0000000000123000");

  const auto &pool = json["pools"]["smram"];
  // Byte totals are hex strings of 16 digits, so 16 reads as 0x10 and 48 as 0x30, while block
  // counts stay plain JSON numbers.
  EXPECT_EQ(pool["outstanding_bytes"], "0x0000000000000010");
  EXPECT_EQ(pool["allocated_bytes"], "0x0000000000000030");
  EXPECT_EQ(pool["outstanding_blocks"], 1);
  EXPECT_EQ(pool["outstanding"][0]["address"], "0x00000000FEED0000");
  EXPECT_EQ(json["pools"]["boot"]["outstanding"].size(), 0u);

  EXPECT_EQ(json["violations"][0]["kind"], "bad-free");
  EXPECT_EQ(json["calls"][0]["status"], "EFI_OUT_OF_RESOURCES");
  // An EFI error sets the top bit of the 64-bit status, so out of resources, code 9, becomes
  // 0x8000000000000009.
  EXPECT_EQ(json["calls"][0]["status_value"], "0x8000000000000009");
  EXPECT_EQ(json["calls"][0]["injected"], true);
  EXPECT_EQ(json["breakpoints"], 1);
  // The sample never sets this counter; the key must still be present with zero.
  EXPECT_EQ(json["dead_loops"], 0);
  EXPECT_EQ(json["hardware"][0]["address"], "0x00000000000003F8");
}

// A run that published nothing has a null platform_info and empty lists,
// never missing keys.
TEST(ReportJson, EmptyReportKeepsEveryKey) {
  RunReport report;
  report.result = EFI_NOT_FOUND;
  const nlohmann::json json = ReportToJson(report);
  EXPECT_TRUE(json["platform_info"].is_null());
  EXPECT_EQ(json["result"]["status"], "EFI_NOT_FOUND");
  EXPECT_EQ(json["result"]["value"], "0x800000000000000E");
  for (const char *key : {"messages", "assertions", "status_codes", "configuration_table", "violations", "calls"}) {
    SCOPED_TRACE(key);
    // The key is asserted before it is read, because operator[] on a const json with an absent key
    // is undefined behaviour.
    ASSERT_TRUE(json.contains(key));
    EXPECT_TRUE(json[key].is_array());
  }
  EXPECT_TRUE(json["protocols"]["smm"].is_array());
  EXPECT_TRUE(json["protocols"]["boot"].is_array());
}

// Bytes from the module that are not UTF-8 never stop the JSON report: each
// text is made valid and its raw bytes are kept beside it; the text log
// shows them, and control characters, as escapes.
TEST(ReportJson, TextFromTheModuleIsAlwaysValid) {
  RunReport report = SampleReport();
  // A hex escape in a C++ literal swallows every hex digit after it. It ends here because 'r' is
  // not one; a letter from a to f in that place would change the byte.
  report.scenario = "scen\xFFrio";
  report.messages[0].text = "\x1b[2Jvalue \xC0\n";
  report.assertions[0].file = "Bad\xFE.cpp";
  report.console = {report.messages[0].text, "ASSERT [QuorvelSmm] Bad\xFE.cpp(77): GuidHob != ((void *) 0)"};
  report.images = {{"image\xFF\x1b.efi", 0x1000, EFI_SUCCESS, {}}};
  const nlohmann::json json = ReportToJson(report);
  // By default dump() throws on a string that is not valid UTF-8, so getting through this round
  // trip already proves that every text was repaired.
  const nlohmann::json parsed = nlohmann::json::parse(json.dump());
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing in for the single
  // byte FF. The raw bytes beside it still show that FF.
  EXPECT_EQ(parsed["scenario"], "scen\xEF\xBF\xBDrio");
  EXPECT_EQ(parsed["scenario_bytes"], "73 63 65 6E FF 72 69 6F");
  // Only C0 is replaced. The escape character 1B is valid UTF-8, so it stays in the JSON text and
  // is neutralised only in the text log.
  EXPECT_EQ(parsed["messages"][0]["text"], "\x1b[2Jvalue \xEF\xBF\xBD\n");
  EXPECT_EQ(parsed["messages"][0]["text_bytes"], "1B 5B 32 4A 76 61 6C 75 65 20 C0 0A");
  EXPECT_EQ(parsed["assertions"][0]["file_bytes"], "42 61 64 FE 2E 63 70 70");
  EXPECT_EQ(parsed["images"][0]["name"], "image\xEF\xBF\xBD\x1b.efi");

  report.calls[0].arguments = "VariableName=\"\x1b]0;title\x07\"";
  // The third option turns on the trace, which prints the call arguments set above. Colour is off,
  // so an escape character found in the output could come only from the report's own strings.
  const std::string text = RenderText(report, TextOptions{false, false, true});
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_NE(text.find("SmmAllocatePool(VariableName=\"\\x1B]0;title\\x07\")"), std::string::npos) << text;
  // The doubled backslashes stand for a visible backslash, x and two upper-case hex digits. The
  // message's newline is expected to remain a real line break.
  for (const char *shown : {"\\x1B[2Jvalue \\xC0\n", "ASSERT [QuorvelSmm] Bad\\xFE.cpp(77)",
                            "scenario \"scen\\xFFrio\"", "image\\xFF\\x1B.efi EFI_SUCCESS"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n--- in ---\n" << text;
  }
}

// The log shows messages with their own newlines and each assertion on a
// line of its own, in arrival order, then the outcome.
// The report a platform hands over as it goes (what it observed moved, not
// copied) is the one it makes while it stays, rendered every way.
TEST(ReportJson, TakenReportIsTheReportMade) {
  const ScenarioSpec scenario = DefaultScenario();
  // Declared before the platform, the image is destroyed after it and so outlives it.
  std::unique_ptr<ModuleImage> image = MakeHostModuleImage(scenario);
  HostPlatform platform(scenario);
  ASSERT_EQ(platform.StartImage(*image), EFI_SUCCESS);
  platform.RunSteps();
  // The order matters: TakeReport moves the observations out of the platform, so the copy to
  // compare with must be made first.
  const RunReport made = platform.Report();
  const RunReport taken = platform.TakeReport();
  // Without these checks two reports that both lost their calls or images would still compare
  // equal.
  ASSERT_FALSE(made.calls.empty());
  ASSERT_FALSE(made.images.empty());
  EXPECT_EQ(ReportToJson(taken), ReportToJson(made));
  EXPECT_EQ(RenderText(taken, TextOptions{false, false, true}), RenderText(made, TextOptions{false, false, true}));
}

TEST(ReportText, ConsoleInArrivalOrderThenOutcome) {
  const std::string text = RenderText(SampleReport(), TextOptions{});
  const std::string log =
      "\nQuorvel Smm  Driver - Entry\n"
      "ASSERT [QuorvelSmm] Universal/Smm/QuorvelSmm/QuorvelSmm.cpp(77): GuidHob != ((void *) 0)\n"
      "\nlast words\n";
  // The comparison is anchored at the start, so nothing may be printed before the first message.
  EXPECT_EQ(text.substr(0, log.size()), log);
  const size_t outcome = text.find("== outcome of scenario \"sample\" ==");
  ASSERT_NE(outcome, std::string::npos);
  EXPECT_GT(outcome, log.size() - 1);
  // Each line is searched for on its own, so the order of the outcome lines is not fixed by this
  // test.
  for (const char *line : {"result       EFI_SUCCESS (0x0000000000000000)",
                           "published    InfoWord 0x12345678  InfoByte 0x0000005A  InfoPair 0xCAFEF00D 0x0BADBEEF",
                           "installed    gSmmQuorvelProtocolGuid (smm database) interface 0x00000000FEED0000",
                           "pool smram   16 bytes in 1 block outstanding", "protocol interface gSmmQuorvelProtocolGuid",
                           "pool boot    nothing outstanding", "VIOLATIONS   1",
                           "  ! bad-free: FreePool(0x1234) of a block never handed out", "breakpoints  1 reached"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
  }
  EXPECT_EQ(text.find("dead loops"), std::string::npos) << "none reached, none shown";
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour unless asked";
}

// Quiet leaves out the log; colour marks the assertion and the violation.
TEST(ReportText, QuietAndColour) {
  RunReport report = SampleReport();
  const std::string quiet = RenderText(report, TextOptions{false, true});
  EXPECT_EQ(quiet.find("Driver - Entry"), std::string::npos);
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // starts-with check.
  EXPECT_EQ(quiet.rfind("== outcome", 0), 0u);

  const std::string coloured = RenderText(report, TextOptions{true, false});
  // 1;31 selects bold red. The sequence must directly precede the text, and for the violation it
  // comes before the indentation.
  EXPECT_NE(coloured.find("\x1b[1;31mASSERT [QuorvelSmm]"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[1;31m  ! bad-free"), std::string::npos);

  // An empty optional is how a run that published no record is represented; the text then says so
  // instead of leaving the line out.
  report.platform_info.reset();
  report.result = EFI_OUT_OF_RESOURCES;
  const std::string failed = RenderText(report, TextOptions{false, true});
  EXPECT_NE(failed.find("published    not published"), std::string::npos);
  EXPECT_NE(failed.find("result       EFI_OUT_OF_RESOURCES (0x8000000000000009)"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::emu
