// Assertion and message records: their layout, how long strings are cut, the
// property bits after an assertion, and the filters a message passes.
#include "QuorvelEmu/ModuleHeaders.h"
#include "module/ModuleTestSupport.h"

namespace quorvel::module_test {
namespace {

const std::string kStringFile = "Platform/Library/AsciiString.cpp";

class DebugRecordsTest : public ModuleTest {
 protected:
  // Runs Body in the image and returns the status codes it sent.
  std::vector<StatusCodeRecord> CodesOf(const std::function<void()> &Body) {
    size_t Before = Report().status_codes.size();
    InImage(Body);
    std::vector<StatusCodeRecord> Codes = Report().status_codes;
    return std::vector<StatusCodeRecord>(Codes.begin() + (std::ptrdiff_t)Before, Codes.end());
  }
};

std::string Repeat(char Character, size_t Length) {
  return std::string(Length, Character);
}

// How the module name, file name and description share the 200 bytes of an
// assertion record (the base name "QuorvelSmm" has 10 characters).
TEST_F(DebugRecordsTest, AssertionRecordFitsIn200Bytes) {
  struct FitCase {
    size_t FileLength, DescriptionLength;
    bool Tagged;
    size_t KeptFile, KeptDescription, Size;
    const char *Why;
  };
  const FitCase kCases[] = {
      {60, 20, true, 60, 20, 135, "everything fits"},
      {100, 45, true, 100, 45, 200, "tag kept at exactly 200 bytes"},
      {100, 46, false, 100, 46, 188, "one more byte drops the tag"},
      {100, 58, false, 100, 58, 200, "untagged, exactly 200 bytes"},
      {100, 59, false, 100, 58, 200, "the description is cut"},
      {150, 20, false, 150, 8, 200, "long file name, short description"},
      {158, 5, false, 158, 0, 200, "the description is cut to nothing"},
      {159, 5, false, 158, 0, 200, "the file name itself is cut"},
      {200, 20, false, 158, 0, 200, "a very long file name"},
  };
  Start(PlatformScenario());
  for (const FitCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    std::string File = Repeat('f', C.FileLength);
    std::string Description = Repeat('d', C.DescriptionLength);
    std::vector<StatusCodeRecord> Codes = CodesOf([&] { DebugAssert(File.c_str(), 77, Description.c_str()); });
    ASSERT_EQ(Codes.size(), 1u);
    const StatusCodeRecord &Code = Codes[0];
    EXPECT_EQ(Code.type, 0x90000002u);
    EXPECT_EQ(Code.value, 0x03050007u);
    EXPECT_EQ(Code.instance, 0u);
    EXPECT_TRUE(SameGuid(Code.caller_id, gEfiCallerIdGuid));
    EXPECT_TRUE(SameGuid(Code.data_type, gEfiStatusCodeSpecificDataGuid));
    EXPECT_EQ(Code.header_size, 20u);
    EXPECT_EQ(Code.data_size, C.Size);
    EXPECT_EQ(Code.buffer_size, 20u + C.Size);
    ASSERT_EQ(Code.data.size(), C.Size);

    uint32_t Line;
    std::memcpy(&Line, &Code.data[20], sizeof(Line));
    EXPECT_EQ(Line, 77u);
    std::string Tag = C.Tagged ? "[QuorvelSmm] " : "";
    std::string Expected = Tag + File.substr(0, C.KeptFile) + '\0' + Description.substr(0, C.KeptDescription) + '\0';
    EXPECT_EQ(std::string((const char *)&Code.data[40], Code.data.size() - 40), Expected);
  }
}

// The record carries the low 32 bits of the line, and the platform splits it
// into module, file, line and description.
TEST_F(DebugRecordsTest, AssertionRecordSplits) {
  Start(PlatformScenario());
  InImage([] { DebugAssert("Some/File.cpp", 0x100000000ull + 42, "x != 0"); });
  RunReport Run = Report();
  ASSERT_EQ(Run.assertions.size(), 1u);
  EXPECT_EQ(Run.assertions[0].module, "QuorvelSmm");
  EXPECT_EQ(Run.assertions[0].file, "Some/File.cpp");
  EXPECT_EQ(Run.assertions[0].line, 42u);
  EXPECT_EQ(Run.assertions[0].description, "x != 0");
  EXPECT_EQ(Run.assertions[0].route, "smm");
}

// A null file name or description is sent as an empty string; the record
// keeps its layout.
TEST_F(DebugRecordsTest, NullStringsAreSentEmpty) {
  Start(PlatformScenario());
  InImage([] {
    DebugAssert(nullptr, 7, "x != 0");
    DebugAssert("Some/File.cpp", 8, nullptr);
  });
  RunReport Run = Report();
  ASSERT_EQ(Run.assertions.size(), 2u);
  EXPECT_EQ(Run.assertions[0].module, "QuorvelSmm");
  EXPECT_EQ(Run.assertions[0].file, "");
  EXPECT_EQ(Run.assertions[0].line, 7u);
  EXPECT_EQ(Run.assertions[0].description, "x != 0");
  EXPECT_EQ(Run.assertions[1].file, "Some/File.cpp");
  EXPECT_EQ(Run.assertions[1].line, 8u);
  EXPECT_EQ(Run.assertions[1].description, "");
}

// After the record, the property bits decide between a breakpoint, a dead
// loop and going on; the breakpoint wins, and the bits apply even when error
// codes are not sent. The record is an error code: debug codes off do not
// hold it back.
TEST_F(DebugRecordsTest, PropertyBitsAfterAnAssertion) {
  struct PropertyCase {
    uint64_t PropertyMask, ReportMask;
    size_t Records;
    uint64_t Breakpoints, DeadLoops;
    const char *Why;
  };
  const PropertyCase kCases[] = {
      {0x07, 7, 1, 0, 0, "the module's settings: report and go on"},
      {0x11, 7, 1, 1, 0, "breakpoint"},
      {0x21, 7, 1, 0, 1, "dead loop"},
      {0x31, 7, 1, 1, 0, "both: the breakpoint only"},
      {0x11, 5, 0, 1, 0, "error codes off: no record, still the breakpoint"},
      {0x07, 3, 1, 0, 0, "debug codes off: the record still goes"},
  };
  for (const PropertyCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.settings["DebugPropertyMask"] = C.PropertyMask;
    Spec.settings["StatusCodeReportMask"] = C.ReportMask;
    Start(Spec);
    ASSERT_EQ(Result, EFI_SUCCESS);
    std::vector<StatusCodeRecord> Codes = CodesOf([] { DebugAssert("File.cpp", 1, "Check"); });
    RunReport Run = Report();
    EXPECT_EQ(Codes.size(), C.Records);
    EXPECT_EQ(Run.breakpoints, C.Breakpoints);
    EXPECT_EQ(Run.dead_loops, C.DeadLoops);
  }
}

// A message record holds the level, the format and the address of the first
// argument slot; the platform formats the text from them.
TEST_F(DebugRecordsTest, MessageRecordCarriesFormatAndArguments) {
  Start(PlatformScenario());
  std::vector<StatusCodeRecord> Codes =
      CodesOf([] { DEBUG((DEBUG_INFO, "%a=%d %x %lx\n", "answer", 42, 0xBEEFu, 0x123456789ull)); });
  ASSERT_EQ(Codes.size(), 1u);
  EXPECT_EQ(Codes[0].type, 3u);
  EXPECT_EQ(Codes[0].value, 0x03050000u);
  EXPECT_TRUE(SameGuid(Codes[0].data_type, gDebugInfoDataGuid));
  EXPECT_EQ(Codes[0].data_size, 32u);
  uint32_t Level;
  uint64_t BaseList;
  std::memcpy(&Level, &Codes[0].data[0], sizeof(Level));
  std::memcpy(&BaseList, &Codes[0].data[24], sizeof(BaseList));
  EXPECT_EQ(Level, 0x40u);
  EXPECT_EQ(BaseList, 0u);
  RunReport Run = Report();
  ASSERT_FALSE(Run.messages.empty());
  EXPECT_EQ(Run.messages.back().text, "answer=42 beef 123456789\n");
}

// A message passes only when its level shares a bit with the call-site mask
// and with the run-time level.
TEST_F(DebugRecordsTest, MessageLevelFilters) {
  struct LevelCase {
    UINTN Level;
    bool Sent;
    const char *Why;
  };
  const LevelCase kCases[] = {
      {DEBUG_INFO, true, "in both masks"},
      {DEBUG_ERROR, true, "in both masks"},
      {DEBUG_POOL, false, "not in the call-site mask"},
      {DEBUG_PAGE, false, "not in the call-site mask"},
      {DEBUG_CACHE | DEBUG_VERBOSE, false, "not in the call-site mask"},
      {1ull << 32, false, "above bit 31"},
      {DEBUG_WARN | DEBUG_POOL, true, "one shared bit is enough"},
  };
  ScenarioSpec Spec = PlatformScenario();
  Spec.variables = {VyrDebug(0xFFFFFFFF)};
  Start(Spec);
  for (const LevelCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    std::vector<StatusCodeRecord> Codes = CodesOf([&] { DEBUG((C.Level, "level test\n")); });
    EXPECT_EQ(Codes.size(), C.Sent ? 1u : 0u);
  }
}

// A message is a debug code: it goes while debug codes are on, whatever the
// error class says, and with debug codes off it is not even wrapped, so no
// status-code buffer is allocated for it.
TEST_F(DebugRecordsTest, MessageFollowsTheDebugClass) {
  struct ClassCase {
    uint64_t ReportMask;
    bool Sent;
    const char *Why;
  };
  const ClassCase kCases[] = {
      {7, true, "every class on"},
      {5, true, "error codes off: the message still goes"},
      {3, false, "debug codes off: no message and no buffer"},
  };
  for (const ClassCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.settings["StatusCodeReportMask"] = C.ReportMask;
    Start(Spec);
    const size_t AllocationsBefore = CountCalls(Report(), "SmmAllocatePool");
    std::vector<StatusCodeRecord> Codes = CodesOf([] { DEBUG((DEBUG_INFO, "class test\n")); });
    EXPECT_EQ(Codes.size(), C.Sent ? 1u : 0u);
    EXPECT_EQ(CountCalls(Report(), "SmmAllocatePool") - AllocationsBefore, C.Sent ? 1u : 0u);
  }
}

// With the default run-time level 0 no message passes, but a failing
// ASSERT_EFI_ERROR still reports its assertion.
TEST_F(DebugRecordsTest, DefaultLevelSendsNoMessages) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.variables.clear();
  Spec.protocols.dxe_services_table = false;
  Start(Spec);
  RunReport Run = Report();
  EXPECT_TRUE(Run.messages.empty());
  EXPECT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)"), 2u);
}

// A failing ASSERT_EFI_ERROR sends its status message only while messages
// are on in the property bits and DEBUG_ERROR is in the call-site mask; its
// assertion is reported either way. (No DXE services table: the constructor
// and the list each assert EFI_NOT_FOUND.)
TEST_F(DebugRecordsTest, AssertEfiErrorMessageFollowsTheMasks) {
  struct MaskCase {
    uint64_t PropertyMask, FixedLevel;
    size_t Messages;
    const char *Why;
  };
  const MaskCase kCases[] = {
      {0x07, 0xFF9FFFCF, 2, "messages on, DEBUG_ERROR in the mask"},
      {0x05, 0xFF9FFFCF, 0, "messages off"},
      {0x07, 0x7F9FFFCF, 0, "DEBUG_ERROR not in the call-site mask"},
  };
  for (const MaskCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.protocols.dxe_services_table = false;
    Spec.settings["DebugPropertyMask"] = C.PropertyMask;
    Spec.settings["FixedDebugPrintLevel"] = C.FixedLevel;
    Start(Spec);
    RunReport Run = Report();
    EXPECT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)"), 2u);
    const std::vector<std::string> Texts = MessageTexts(Run);
    EXPECT_EQ((size_t)std::count(Texts.begin(), Texts.end(), "\nASSERT_EFI_ERROR (Status = EFI_NOT_FOUND)\n"),
              C.Messages);
  }
}

// A null format is reported, and the message still goes out with a null
// format address.
TEST_F(DebugRecordsTest, NullFormatIsReported) {
  Start(PlatformScenario());
  std::vector<StatusCodeRecord> Codes = CodesOf([] { DebugPrint(DEBUG_INFO, nullptr); });
  RunReport Run = Report();
  ASSERT_EQ(Run.assertions.size(), 1u);
  EXPECT_EQ(Run.assertions[0].file, "Library/Diagnostics/DebugPrint.cpp");
  EXPECT_EQ(Run.assertions[0].line, 112u);
  EXPECT_EQ(Run.assertions[0].description, "Format != ((void *) 0)");
  ASSERT_EQ(Codes.size(), 2u);
  EXPECT_EQ(Codes[1].type, 3u);
  uint64_t Format;
  std::memcpy(&Format, &Codes[1].data[8], sizeof(Format));
  EXPECT_EQ(Format, 0u);
}

// The string size counts to the NUL; every character past the length bound
// raises a check, and the true size is still returned.
TEST_F(DebugRecordsTest, AsciiStrSizeBound) {
  struct SizeCase {
    size_t Length, Checks;
    const char *Why;
  };
  const SizeCase kCases[] = {
      {0, 0, "empty"},
      {41, 0, "bound plus one characters"},
      {42, 1, "one character over"},
      {44, 3, "every further character raises one"},
  };
  // The bound stays above the strings that the assertion record itself
  // measures, so each raised check reports once.
  ScenarioSpec Spec = PlatformScenario();
  Spec.settings["MaximumAsciiStringLength"] = 40;
  Start(Spec);
  for (const SizeCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    std::string Text = Repeat('a', C.Length);
    size_t Before = CountAssertions(Report(), "((BOOLEAN)(0==1))", kStringFile);
    InImage([&] { EXPECT_EQ(AsciiStrSize(Text.c_str()), C.Length + 1); });
    RunReport Run = Report();
    EXPECT_EQ(CountAssertions(Run, "((BOOLEAN)(0==1))", kStringFile) - Before, C.Checks);
    if (C.Checks != 0) {
      EXPECT_EQ(Run.assertions.back().line, 1086u);
    }
  }
  InImage([] { (void)AsciiStrSize(nullptr); });
  RunReport Run = Report();
  ASSERT_FALSE(Run.assertions.empty());
  EXPECT_EQ(Run.assertions.back().description, "String != ((void *) 0)");
  EXPECT_EQ(Run.assertions.back().line, 1078u);
}

// The enable tests read the fixed property bits and the call-site mask.
TEST_F(DebugRecordsTest, EnableTests) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.settings["DebugPropertyMask"] = 0x02;
  Spec.settings["FixedDebugPrintLevel"] = 0x80000000;
  Start(Spec);
  InImage([] {
    EXPECT_FALSE(DebugAssertEnabled());
    EXPECT_TRUE(DebugPrintEnabled());
    EXPECT_TRUE(DebugPrintLevelEnabled(DEBUG_ERROR));
    EXPECT_FALSE(DebugPrintLevelEnabled(DEBUG_INFO));
  });
}

}  // namespace
}  // namespace quorvel::module_test
