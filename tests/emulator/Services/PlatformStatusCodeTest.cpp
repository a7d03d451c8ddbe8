// The status-code router: records with their route, decoded messages and
// assertions, and the leak check on per-call data buffers.
#include <cstring>

#include "emulator/PlatformTestSupport.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/TraceEvents.h"
#include "Protocol/StatusCode.h"

namespace quorvel::emu::test {
namespace {

// Builds status-code data buffers by hand, hands them to the emulated platform through its SMM or
// its runtime status-code protocol, and checks what the run report makes of them. In the usual
// order a test has Buffer lay out header and payload in pool memory, passes the result to
// SmmReport or RuntimeReport, gives it back with Free and then reads Report(). The reporting calls
// leave the buffer with the caller, so the free has to come before a report that should show no
// leak.
constexpr EFI_STATUS_CODE_TYPE kAssertType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr EFI_STATUS_CODE_VALUE kAssertValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
constexpr size_t kHeader = sizeof(EFI_STATUS_CODE_DATA);

class PlatformStatusCode : public PlatformTest {
 protected:
  // A per-call buffer from the SMM pool: the data header, then `data`; Size
  // is `size` when given, else the data length.
  EFI_STATUS_CODE_DATA *Buffer(const EFI_GUID &type, const std::vector<uint8_t> &data,
                               std::optional<uint16_t> size = std::nullopt) {
    VOID *buffer = nullptr;
    // Only the real payload length is allocated, whatever `size` says. With four data bytes and
    // `size` 200 the block is 24 bytes long while its header claims 200 bytes of data.
    EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, kHeader + data.size(), &buffer), EFI_SUCCESS);
    auto *header = static_cast<EFI_STATUS_CODE_DATA *>(buffer);
    header->HeaderSize = kHeader;
    header->Size = size.value_or(static_cast<uint16_t>(data.size()));
    header->Type = type;
    std::memcpy(static_cast<uint8_t *>(buffer) + kHeader, data.data(), data.size());
    return header;
  }
  EFI_STATUS SmmReport(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, EFI_STATUS_CODE_DATA *data) {
    auto *protocol = Locate<EFI_SMM_STATUS_CODE_PROTOCOL>(gEfiSmmStatusCodeProtocolGuid, true);
    return protocol->ReportStatusCode(protocol, type, value, 0, &gEfiCallerIdGuid, data);
  }
  EFI_STATUS RuntimeReport(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, EFI_STATUS_CODE_DATA *data) {
    auto *protocol = Locate<EFI_STATUS_CODE_PROTOCOL>(gEfiStatusCodeRuntimeProtocolGuid, false);
    return protocol->ReportStatusCode(type, value, 0, const_cast<EFI_GUID *>(&gEfiCallerIdGuid), data);
  }
  void Free(EFI_STATUS_CODE_DATA *data) { EXPECT_EQ(Smst()->SmmFreePool(data), EFI_SUCCESS); }
};

// Lays out the payload of an assertion record: the line number at byte 20, the text from byte 40,
// zeros in the rest of the first 40 bytes. These offsets start after the status-code header, so in
// Buffer's block the text begins at byte 60.
std::vector<uint8_t> AssertionData(uint32_t line, const std::string &text) {
  std::vector<uint8_t> data(40 + text.size(), 0);
  std::memcpy(data.data() + 20, &line, sizeof(line));
  std::copy(text.begin(), text.end(), data.begin() + 40);
  return data;
}

struct AssertionCase {
  const char *why;
  std::string text;  // from offset 40, NULs included
  std::optional<uint16_t> size;
  std::string module, file, description, console;
};

// An assertion record splits into module tag, file, line and description,
// read within the header's Size only.
TEST_F(PlatformStatusCode, AssertionRecordSplit) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, which part the file from the description. In the last
  // case 40 bytes come before the text, "[M] f.cpp" and its NUL take 10, and 4 more leave "desc"
  // without a closing NUL, so decoding has to stop at Size.
  const AssertionCase cases[] = {
      {"with the tag", "[QuorvelSmm] Universal/Smm/Foo.cpp\0GuidHob != ((void *) 0)\0"s, std::nullopt, "QuorvelSmm",
       "Universal/Smm/Foo.cpp", "GuidHob != ((void *) 0)",
       "ASSERT [QuorvelSmm] Universal/Smm/Foo.cpp(42): GuidHob != ((void *) 0)"},
      {"tag dropped", "Library/Long/Path.cpp\0!EFI_ERROR (Status)\0"s, std::nullopt, "", "Library/Long/Path.cpp",
       "!EFI_ERROR (Status)", "ASSERT Library/Long/Path.cpp(42): !EFI_ERROR (Status)"},
      {"Size cuts the description", "[M] f.cpp\0description\0"s, 40 + 10 + 4, "M", "f.cpp", "desc",
       "ASSERT [M] f.cpp(42): desc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh platform for each case keeps earlier assertions out of the report, which must hold
    // exactly one.
    Build(ScenarioSpec{});
    EFI_STATUS_CODE_DATA *data = Buffer(gEfiStatusCodeSpecificDataGuid, AssertionData(42, c.text), c.size);
    EXPECT_EQ(SmmReport(kAssertType, kAssertValue, data), EFI_SUCCESS);
    Free(data);
    RunReport report = Report();
    ASSERT_EQ(report.assertions.size(), 1u);
    EXPECT_EQ(report.assertions[0].module, c.module);
    EXPECT_EQ(report.assertions[0].file, c.file);
    EXPECT_EQ(report.assertions[0].line, 42u);
    EXPECT_EQ(report.assertions[0].description, c.description);
    EXPECT_EQ(report.assertions[0].route, "smm");
    EXPECT_EQ(report.console, std::vector<std::string>{c.console});
  }
}

// A message record is formatted from its format string and argument slots,
// whichever route it takes; the status code itself is kept with its header.
TEST_F(PlatformStatusCode, MessageRecordOnTheRuntimeRoute) {
  static const char kFormat[] = "\nvalue %a=%08x (%r)\n";
  // One 8-byte slot per argument, in format order: the string's address for %a, 0x5A for %08x,
  // which prints as 0000005a, and the status for %r, which prints as its name. The record carries
  // only the addresses of the format and the slots, so both arrays must stay alive until the
  // report call returns.
  const uint64_t slots[] = {reinterpret_cast<uint64_t>("InfoWord"), 0x5A, EFI_NOT_FOUND};
  std::vector<uint8_t> record(32, 0);
  const uint32_t level = 0x40;
  const uint64_t format = reinterpret_cast<uint64_t>(kFormat);
  const uint64_t va_list = reinterpret_cast<uint64_t>(slots);
  std::memcpy(record.data(), &level, 4);
  std::memcpy(record.data() + 8, &format, 8);
  std::memcpy(record.data() + 16, &va_list, 8);
  EFI_STATUS_CODE_DATA *data = Buffer(gDebugInfoDataGuid, record);
  EXPECT_EQ(RuntimeReport(EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_BS_DRIVER, data), EFI_SUCCESS);
  Free(data);

  RunReport report = Report();
  ASSERT_EQ(report.messages.size(), 1u);
  EXPECT_EQ(report.messages[0].text, "\nvalue InfoWord=0000005a (EFI_NOT_FOUND)\n");
  EXPECT_EQ(report.messages[0].level, 0x40u);
  EXPECT_EQ(report.messages[0].route, "runtime");
  EXPECT_EQ(report.console, std::vector<std::string>{report.messages[0].text});
  ASSERT_EQ(report.status_codes.size(), 1u);
  const StatusCodeRecord &code = report.status_codes[0];
  EXPECT_EQ(code.type, EFI_DEBUG_CODE);
  EXPECT_EQ(code.header_size, kHeader);
  EXPECT_EQ(code.data_size, 32u);
  // data_size leaves the header out and buffer_size takes it in: 32 against 20 + 32 = 52.
  EXPECT_EQ(code.buffer_size, kHeader + 32);
  EXPECT_TRUE(SameGuid(code.data_type, gDebugInfoDataGuid));
  EXPECT_TRUE(SameGuid(code.caller_id, gEfiCallerIdGuid));
  EXPECT_EQ(code.data, record);
}

// A message and an assertion whose bytes are not UTF-8 reach the JSON
// report and the trace events as valid text with their raw bytes beside it.
TEST_F(PlatformStatusCode, TextThatIsNotUtf8StaysValidJson) {
  // 0xFF here and 0xC0 in the argument can't occur in UTF-8, so both the format and a substituted
  // string bring in bad bytes. The escape character is valid and must come through as it is.
  static const char kFormat[] = "\x1b[2J%a \xFF\n";
  const uint64_t slots[] = {reinterpret_cast<uint64_t>("arg\xC0")};
  std::vector<uint8_t> record(32, 0);
  const uint32_t level = 0x40;
  const uint64_t format = reinterpret_cast<uint64_t>(kFormat);
  const uint64_t va_list = reinterpret_cast<uint64_t>(slots);
  std::memcpy(record.data(), &level, 4);
  std::memcpy(record.data() + 8, &format, 8);
  std::memcpy(record.data() + 16, &va_list, 8);
  EFI_STATUS_CODE_DATA *message = Buffer(gDebugInfoDataGuid, record);
  EXPECT_EQ(SmmReport(EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_BS_DRIVER, message), EFI_SUCCESS);
  Free(message);
  using namespace std::string_literals;
  // Each of the three text fields gets its own bad bytes: 0xFE in the module, the encoded
  // surrogate ED A0 80 in the file, a lone continuation byte 0x80 in the description.
  EFI_STATUS_CODE_DATA *assertion =
      Buffer(gEfiStatusCodeSpecificDataGuid, AssertionData(9, "[M\xFE] f\xED\xA0\x80.cpp\0x \x80\0"s));
  EXPECT_EQ(SmmReport(kAssertType, kAssertValue, assertion), EFI_SUCCESS);
  Free(assertion);

  const RunReport report = Report();
  ASSERT_EQ(report.messages.size(), 1u);
  EXPECT_EQ(report.messages[0].text, "\x1b[2Jarg\xC0 \xFF\n");
  // nlohmann's dump() throws on a string that is not valid UTF-8, so the round trip itself fails
  // if a raw byte gets into a text field. In the expected text each bad byte has become one
  // U+FFFD, written EF BF BD.
  const nlohmann::json json = nlohmann::json::parse(ReportToJson(report).dump());
  EXPECT_EQ(json["messages"][0]["text"], "\x1b[2Jarg\xEF\xBF\xBD \xEF\xBF\xBD\n");
  EXPECT_EQ(json["messages"][0]["text_bytes"], "1B 5B 32 4A 61 72 67 C0 20 FF 0A");
  EXPECT_EQ(json["assertions"][0]["module_bytes"], "4D FE");
  EXPECT_EQ(json["assertions"][0]["file_bytes"], "66 ED A0 80 2E 63 70 70");
  EXPECT_EQ(json["assertions"][0]["description_bytes"], "78 20 80");
  EXPECT_FALSE(nlohmann::json::parse(TraceEventsJson(report, std::nullopt).dump()).empty());
}

// A Size beyond the buffer is read only as far as the buffer goes.
TEST_F(PlatformStatusCode, DataCopyStaysInsideTheBuffer) {
  EFI_STATUS_CODE_DATA *data = Buffer(gEfiStatusCodeSpecificDataGuid, {1, 2, 3, 4}, 200);
  EXPECT_EQ(SmmReport(EFI_PROGRESS_CODE, 0x01020304, data), EFI_SUCCESS);
  Free(data);
  RunReport report = Report();
  ASSERT_EQ(report.status_codes.size(), 1u);
  // The claimed 200 is kept as it was sent, while the copied data ends with the four bytes that
  // are there.
  EXPECT_EQ(report.status_codes[0].data_size, 200u);
  EXPECT_EQ(report.status_codes[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(report.messages.empty());
  EXPECT_TRUE(report.assertions.empty());
}

// A status-code data buffer still held when the report is made is a leak;
// once freed it is not.
TEST_F(PlatformStatusCode, UnfreedDataBufferIsALeak) {
  EFI_STATUS_CODE_DATA *data = Buffer(gEfiStatusCodeSpecificDataGuid, {9});
  EXPECT_EQ(SmmReport(EFI_PROGRESS_CODE, 1, data), EFI_SUCCESS);
  auto leaks = TakeViolations("leak");
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].detail.find("status-code data buffer"), std::string::npos);
  EXPECT_EQ(Pool(Report(), "smram").outstanding.at(0).what, "status-code data buffer");
  Free(data);
  // The checks above saw the leak and this report must not, so the finding has to follow the
  // pool's present state.
  EXPECT_TRUE(Report().violations.empty());
}

}  // namespace
}  // namespace quorvel::emu::test
