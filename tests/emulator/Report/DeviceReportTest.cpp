// What a run shows of the hardware: the default platform's UART, TSC
// frequency entry and check-point list head; the text and JSON renderings;
// and the trace of calls and accesses in order.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

// The default platform: the UART at 0x3F8 with divisor 1, line control
// 0x03, FIFO control 0x01 and modem control 0; the TSC frequency published
// within 0.1% of the virtual rate; the check-point list published; a clean
// EFI_SUCCESS.
TEST(DeviceReport, DefaultRun) {
  const RunReport report = RunScenario(DefaultScenario());
  EXPECT_EQ(report.result, EFI_SUCCESS);
  EXPECT_TRUE(report.violations.empty());
  EXPECT_TRUE(report.assertions.empty());
  ASSERT_EQ(report.uarts.size(), 1u);
  const UartRecord &uart = report.uarts[0];
  EXPECT_EQ(uart.location, "fixed");
  EXPECT_EQ(uart.space, "io");
  EXPECT_EQ(uart.base, 0x3F8u);
  EXPECT_EQ(uart.divisor, 1);
  EXPECT_EQ(uart.line_control, 0x03);
  EXPECT_EQ(uart.fifo_control, 0x01);
  EXPECT_EQ(uart.modem_control, 0x00);
  std::optional<uint64_t> frequency;
  for (const ConfigTableRecord &entry : report.configuration_table) {
    if (entry.name == "gTscFrequencyGuid") frequency = entry.value;
  }
  ASSERT_TRUE(frequency.has_value());
  EXPECT_NEAR((double)*frequency, 2.4e9, 2.4e6);
  ASSERT_TRUE(report.check_point_list.has_value());
  EXPECT_EQ(report.check_point_list->database, "smm");
  EXPECT_EQ(report.check_point_list->forward_link, report.check_point_list->head);

  const std::string text = RenderText(report, TextOptions{false, true});
  EXPECT_NE(text.find("uart         fixed io 0x3F8 stride 1: divisor 1 LCR 0x03 FCR 0x01 MCR 0x00"), std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("tsc          {} Hz in gTscFrequencyGuid", *frequency)), std::string::npos);
  EXPECT_NE(text.find("check points head "), std::string::npos);
  EXPECT_EQ(text.find("== trace"), std::string::npos) << "only with the trace option";

  const nlohmann::json json = ReportToJson(report);
  EXPECT_EQ(json["uarts"][0]["divisor"], 1);
  EXPECT_EQ(json["uarts"][0]["line_control"], "0x03");
  EXPECT_EQ(json["check_point_list"]["database"], "smm");
  EXPECT_EQ(json["clock"]["tsc_hz"], 2400000000u);
}

// The trace puts each service call before the first access made after it,
// with the clock's time, and marks repeated reads with their count.
TEST(DeviceReport, TraceOrder) {
  RunReport report;
  report.calls = {{1, "LocateProtocol", 1, "Protocol=x", EFI_SUCCESS, false, 0},
                  {2, "AllocatePool", 1, "Size=8", EFI_OUT_OF_RESOURCES, true, 1200}};
  report.hardware = {{"pci", false, 0xF8044, 1, 0x80, 200, 1, 1},
                     {"io", false, 0x508, 4, 0x5, 1200, 3, 1},
                     {"io", true, 0x3FB, 1, 0x80, 2400, 1, 2}};
  const std::string trace = RenderText(report, TextOptions{false, true, true});
  const size_t first_call = trace.find("call #1 LocateProtocol(Protocol=x) -> EFI_SUCCESS");
  const size_t pci = trace.find("pci  R 1 0:31.0+0x044");
  const size_t timer = trace.find("io   R 4 0x508                  0x00000005  x3");
  const size_t second_call = trace.find("call #2 AllocatePool(Size=8) -> EFI_OUT_OF_RESOURCES (injected)");
  const size_t write = trace.find("io   W 1 0x3FB");
  ASSERT_NE(first_call, std::string::npos) << trace;
  ASSERT_NE(pci, std::string::npos) << trace;
  ASSERT_NE(timer, std::string::npos) << trace;
  ASSERT_NE(second_call, std::string::npos) << trace;
  ASSERT_NE(write, std::string::npos) << trace;
  EXPECT_LT(first_call, pci);
  EXPECT_LT(pci, timer);
  EXPECT_LT(timer, second_call);
  EXPECT_LT(second_call, write);
}

// `quorvel-emu run --trace` prints the trace after the outcome; with --json
// it is refused.
TEST(DeviceReport, TraceOption) {
  auto run = [](const std::string &arguments, std::string &out) {
    const std::string command = std::string("'") + QUORVEL_EMU_BINARY + "' " + arguments + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[4096];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) out.append(buffer, read);
    return WEXITSTATUS(pclose(pipe.release()));
  };
  std::string out;
  EXPECT_EQ(run("run --no-color -q --trace", out), 0);
  const size_t outcome = out.find("== outcome");
  const size_t trace = out.find("== trace");
  ASSERT_NE(trace, std::string::npos);
  EXPECT_LT(outcome, trace);
  EXPECT_NE(out.find("pci  R 2 0:31.2+0x040", trace), std::string::npos);
  EXPECT_NE(out.find("call #1 ", trace), std::string::npos);
  std::string refused;
  EXPECT_EQ(run("run --json --trace", refused), 2);
}

}  // namespace
}  // namespace quorvel::emu
