// The hardware accesses of image code reach the platform's buses and clock
// as the host build's do: each fixed instruction form is run by a small
// image and compared with the host instance of the same routine. Faults that
// are no trapped access stop the run with a report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <cstring>
#include <functional>

#include "emulator/Image/ImageTestSupport.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "emulator/Image/PeImageBuilder.h"
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

using x64::operator+;

constexpr uint64_t kPreset = 0x1122334455667788;
constexpr uint64_t kPciWindow = 0x80000000;
constexpr uint32_t kText = 0x1000;
constexpr uint32_t kHints = 0x2000;
constexpr uint32_t kDeadLoopOffset = 0x10;

// The processor-hint routines exactly as the kit's firmware instance lays
// them out: CpuPause at the start, CpuDeadLoop 16 bytes in.
const std::vector<uint8_t> kHintCode = [] {
  std::vector<uint8_t> code = {0xF3, 0x90, 0xC3};
  code.resize(kDeadLoopOffset, 0xCC);
  const std::vector<uint8_t> dead_loop = {0x6A, 0x00, 0x48, 0x83, 0x3C, 0x24, 0x00,
                                          0x74, 0xF9, 0x48, 0x83, 0xC4, 0x08, 0xC3};
  code.insert(code.end(), dead_loop.begin(), dead_loop.end());
  return code;
}();

// rdtsc; shl rdx, 32; or rax, rdx: AsmReadTsc's body.
const std::vector<uint8_t> kReadTsc = {0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0};

std::vector<uint8_t> MovRdx(uint64_t value) {
  return std::vector<uint8_t>{0x48, 0xBA} + x64::Imm32(static_cast<uint32_t>(value)) +
         x64::Imm32(static_cast<uint32_t>(value >> 32));
}

struct Outcome {
  uint64_t result = 0;
  RunReport report;
};

std::string WriteImage(const std::vector<uint8_t> &code, const std::vector<uint8_t> &hints = kHintCode) {
  PeImageBuilder builder;
  builder.Text(code).Hints(hints);
  return builder.WriteTo("traps");
}

// Runs the image at Path as the module of a platform.
Outcome RunImageFile(const std::string &path, const ScenarioSpec &scenario = ScenarioSpec{}) {
  Outcome outcome;
  HostPlatform platform(scenario);
  auto image = LoadPeModuleImage(path, scenario);
  outcome.result = platform.StartImage(*image);
  outcome.report = platform.Report();
  return outcome;
}

// Runs an image whose .text is Code (and whose hint section is the kit's,
// or Hints).
Outcome RunImageCode(const std::vector<uint8_t> &code, const ScenarioSpec &scenario = ScenarioSpec{},
                     const std::vector<uint8_t> &hints = kHintCode) {
  const std::string path = WriteImage(code, hints);
  Outcome outcome = RunImageFile(path, scenario);
  std::filesystem::remove(path);
  return outcome;
}

EFI_STATUS EFIAPI EmptyEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return EFI_SUCCESS;
}

// Runs Body as module code of the host build on a platform.
Outcome RunHostCode(const std::function<uint64_t()> &body, const ScenarioSpec &scenario = ScenarioSpec{}) {
  Outcome outcome;
  HostPlatform platform(scenario);
  FakeImage image(&EmptyEntry);
  platform.CallInImage(image, [&] { outcome.result = body(); });
  outcome.report = platform.Report();
  return outcome;
}

void ExpectSameHardware(const RunReport &image, const RunReport &host) {
  ASSERT_EQ(image.hardware.size(), host.hardware.size());
  for (size_t i = 0; i < image.hardware.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(image.hardware[i].space, host.hardware[i].space);
    EXPECT_EQ(image.hardware[i].write, host.hardware[i].write);
    EXPECT_EQ(image.hardware[i].address, host.hardware[i].address);
    EXPECT_EQ(image.hardware[i].width, host.hardware[i].width);
    EXPECT_EQ(image.hardware[i].value, host.hardware[i].value);
    EXPECT_EQ(image.hardware[i].time, host.hardware[i].time);
  }
  EXPECT_EQ(image.clock, host.clock);
}

// What a read into AL, AX or EAX leaves in RAX: 8- and 16-bit reads keep the
// rest of the register, a 32-bit read clears the upper half.
uint64_t Merged(uint64_t rax, uint8_t width, uint64_t value) {
  if (width == 4) return value & 0xFFFFFFFF;
  const uint64_t mask = width == 1 ? 0xFF : 0xFFFF;
  return (rax & ~mask) | (value & mask);
}

// Every fixed port and MMIO form reaches the same device with the same
// address, width and value as the host routine, at the same virtual time,
// and reads land in the accumulator the way the processor puts them there.
TEST(ImageTraps, PortAndMmioFormsMatchTheHostBuild) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  struct Case {
    const char *why;
    std::vector<uint8_t> instruction;
    uint64_t rdx;
    bool write;
    uint8_t width;
    std::function<uint64_t()> host;
  };
  constexpr uint64_t pci = kPciWindow + 0xF8000;  // 0:31:0, register 0
  const Case cases[] = {
      {"in al, dx", {0xEC}, 0x80, false, 1, [] { return IoRead8(0x80); }},
      {"in ax, dx", {0x66, 0xED}, 0x80, false, 2, [] { return IoRead16(0x80); }},
      {"in eax, dx", {0xED}, 0x80, false, 4, [] { return IoRead32(0x80); }},
      {"in al, dx with the upper bits of RDX set", {0xEC}, 0xABCD000000000080, false, 1, [] { return IoRead8(0x80); }},
      {"out dx, al", {0xEE}, 0x80, true, 1, [] { return IoWrite8(0x80, static_cast<UINT8>(kPreset)); }},
      {"out dx, ax", {0x66, 0xEF}, 0x80, true, 2, [] { return IoWrite16(0x80, static_cast<UINT16>(kPreset)); }},
      {"out dx, eax", {0xEF}, 0x80, true, 4, [] { return IoWrite32(0x80, static_cast<UINT32>(kPreset)); }},
      {"mov al, [rdx]", {0x8A, 0x02}, pci, false, 1, [] { return MmioRead8(pci); }},
      {"mov ax, [rdx]", {0x66, 0x8B, 0x02}, pci, false, 2, [] { return MmioRead16(pci); }},
      {"mov eax, [rdx]", {0x8B, 0x02}, pci, false, 4, [] { return MmioRead32(pci); }},
      {"mov [rdx], al",
       {0x88, 0x02},
       pci + 4,
       true,
       1,
       [] { return MmioWrite8(pci + 4, static_cast<UINT8>(kPreset)); }},
      {"mov [rdx], ax",
       {0x66, 0x89, 0x02},
       pci + 4,
       true,
       2,
       [] { return MmioWrite16(pci + 4, static_cast<UINT16>(kPreset)); }},
      {"mov [rdx], eax",
       {0x89, 0x02},
       pci + 4,
       true,
       4,
       [] { return MmioWrite32(pci + 4, static_cast<UINT32>(kPreset)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const Outcome image = RunImageCode(x64::MovRax(kPreset) + MovRdx(c.rdx) + c.instruction + x64::kRet);
    const Outcome host = RunHostCode(c.host);
    ExpectSameHardware(image.report, host.report);
    EXPECT_EQ(image.result, c.write ? kPreset : Merged(kPreset, c.width, host.result));
    EXPECT_TRUE(image.report.violations.empty()) << image.report.violations.front().detail;
  }
}

// The MMIO ranges of the scenario's UARTs trap like the PCI window: an MMIO
// fixed UART from the start, and a PCI UART's memory BAR from the moment a
// configuration write turns its memory decoding on.
TEST(ImageTraps, UartMmioRangesTrap) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  constexpr uint64_t kFixedUart = 0xFED00000;
  constexpr uint64_t kPciUart = 0xFE800000;
  constexpr uint64_t kPciUartCommand = kPciWindow + (0x1Au << 15) + 4;  // 0:26:0, command register
  constexpr uint8_t kScratch = 7;
  ScenarioSpec fixed;
  fixed.devices.uart = UartSpec{};
  fixed.devices.uart->mmio = true;
  fixed.devices.uart->base = kFixedUart;
  ScenarioSpec pci;
  PciFunctionSpec function;
  function.kind = PciFunctionSpec::Kind::Uart;
  function.device = 0x1A;
  function.config = {0x86,
                     0x80,
                     0x34,
                     0x12,
                     0,
                     0,
                     0,
                     0,
                     0,
                     0x02,
                     0x00,
                     0x07,
                     0,
                     0,
                     0,
                     0,
                     static_cast<uint8_t>(kPciUart),
                     static_cast<uint8_t>(kPciUart >> 8),
                     static_cast<uint8_t>(kPciUart >> 16),
                     static_cast<uint8_t>(kPciUart >> 24)};
  function.uart.mmio = true;
  pci.devices.pci.push_back(function);
  struct Case {
    const char *why;
    ScenarioSpec scenario;
    std::vector<uint8_t> code;
    std::function<uint64_t()> host;
  };
  // Writes 0x5A into the scratch register at Base and reads it back.
  const auto scratch = [](uint64_t base) {
    return x64::MovEax(0x5A) + MovRdx(base + kScratch) + std::vector<uint8_t>{0x88, 0x02} + x64::kXorEaxEax +
           std::vector<uint8_t>{0x8A, 0x02};
  };
  const Case cases[] = {
      {"MMIO fixed UART", fixed, scratch(kFixedUart) + x64::kRet,
       [] {
         MmioWrite8(kFixedUart + kScratch, 0x5A);
         return MmioRead8(kFixedUart + kScratch);
       }},
      {"PCI UART behind a memory BAR", pci,
       x64::MovEax(0x0002) + MovRdx(kPciUartCommand) + std::vector<uint8_t>{0x66, 0x89, 0x02} + scratch(kPciUart) +
           x64::kRet,
       [] {
         MmioWrite16(kPciUartCommand, 0x0002);
         MmioWrite8(kPciUart + kScratch, 0x5A);
         return MmioRead8(kPciUart + kScratch);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const Outcome image = RunImageCode(c.code, c.scenario);
    const Outcome host = RunHostCode(c.host, c.scenario);
    EXPECT_EQ(host.result, 0x5Au);
    EXPECT_EQ(image.result, host.result);
    ExpectSameHardware(image.report, host.report);
    EXPECT_TRUE(image.report.violations.empty()) << image.report.violations.front().detail;
  }
}

// TSC reads, the pause hint, the dead loop and the breakpoint of image code
// give what the host routines give: the same virtual time, one dead loop
// ended as a debugger would, one breakpoint counted.
TEST(ImageTraps, ClockAndProcessorHintsMatchTheHostBuild) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  struct Case {
    const char *why;
    std::vector<uint8_t> code;
    std::function<uint64_t()> host;
    std::vector<uint8_t> hints = kHintCode;
  };
  // sub rsp, 40; call <hint>; <read the TSC>; add rsp, 40; ret
  const auto calling = [](uint32_t hint) {
    return x64::kSubRsp40 + x64::Call(kText + 4, kHints + hint) + kReadTsc + x64::kAddRsp40 + x64::kRet;
  };
  // <read the TSC> (the trap after which the handler steps the rest);
  // sub rsp, 40; mov ecx, 5; loop: call <pause>; dec ecx; jne loop;
  // <read the TSC>; add rsp, 40; ret
  const std::vector<uint8_t> pause_loop = kReadTsc + x64::kSubRsp40 + std::vector<uint8_t>{0xB9, 5, 0, 0, 0} +
                                          x64::Call(kText + 18, kHints) + std::vector<uint8_t>{0xFF, 0xC9, 0x75, 0xF7} +
                                          kReadTsc + x64::kAddRsp40 + x64::kRet;
  const auto pauses = [](int count) {
    return [count] {
      (VOID) AsmReadTsc();
      for (int i = 0; i < count; ++i) CpuPause();
      return AsmReadTsc();
    };
  };
  // A pause routine that is not the kit's: two pauses, then the return.
  std::vector<uint8_t> double_pause = {0xF3, 0x90, 0xF3, 0x90, 0xC3};
  double_pause.resize(kHintCode.size(), 0xCC);
  const Case cases[] = {
      {"rdtsc", kReadTsc + x64::kRet, [] { return AsmReadTsc(); }},
      {"two TSC reads", kReadTsc + kReadTsc + x64::kRet, [] { return (VOID)AsmReadTsc(), AsmReadTsc(); }},
      {"pause", calling(0), [] { return CpuPause(), AsmReadTsc(); }},
      {"pause in a loop the handler steps", pause_loop, pauses(5)},
      {"a routine of two pauses in a loop the handler steps", pause_loop, pauses(10), double_pause},
      {"dead loop", calling(kDeadLoopOffset), [] { return CpuDeadLoop(), AsmReadTsc(); }},
      {"int3", std::vector<uint8_t>{0xCC} + kReadTsc + x64::kRet, [] { return CpuBreakpoint(), AsmReadTsc(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const Outcome image = RunImageCode(c.code, ScenarioSpec{}, c.hints);
    const Outcome host = RunHostCode(c.host);
    EXPECT_NE(host.result, 0u);
    EXPECT_EQ(image.result, host.result);
    EXPECT_EQ(image.report.clock, host.report.clock);
    EXPECT_EQ(image.report.dead_loops, host.report.dead_loops);
    EXPECT_EQ(image.report.breakpoints, host.report.breakpoints);
  }
}

// Platform code called from image code without a firmware service in
// between still reads the clock natively: the C library's clock_gettime
// (which reads the TSC) works while the image's TSC reads trap.
EFI_STATUS EFIAPI HostClockProbe() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<EFI_STATUS>(now.tv_sec) * 1000000000u + static_cast<EFI_STATUS>(now.tv_nsec);
}

TEST(ImageTraps, PlatformCodeReadsTheTscNatively) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  // sub rsp, 40; mov rax, HostClockProbe; call rax; add rsp, 40; ret
  const Outcome image = RunImageCode(x64::kSubRsp40 + x64::MovRax(reinterpret_cast<uint64_t>(&HostClockProbe)) +
                                     std::vector<uint8_t>{0xFF, 0xD0} + x64::kAddRsp40 + x64::kRet);
  EXPECT_GE(image.result, static_cast<uint64_t>(before.tv_sec) * 1000000000u);
}

// A fault that is no trapped access stops the run: exit code 3 and a report
// naming what was accessed, where the instruction lies in the image, and its
// bytes.
TEST(ImageTrapsDeathTest, UntrappedFaultsStopTheRun) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  struct Case {
    const char *why;
    std::vector<uint8_t> code;
    const char *report;  // extended regular expression
  };
  const Case cases[] = {
      {"null dereference",
       {0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0xC3},
       "read at 0x0 \\(outside the image; nothing mapped there\\), by the instruction "
       "at 0x[0-9A-F]+ \\(.*\\.efi \\.text\\+0x0\\): 48 8B 04 25 00 00 00 00 C3"},
      {"MMIO form outside every trapped range", MovRdx(0x10) + std::vector<uint8_t>{0x8A, 0x02, 0xC3},
       "read at 0x10 .*by the instruction at 0x[0-9A-F]+ \\(.*\\.efi \\.text\\+0xA\\): 8A 02 C3"},
      {"write to read-only data", std::vector<uint8_t>{0x89, 0x05} + x64::Imm32(kHints - (kText + 6)) + x64::kRet,
       "write at 0x[0-9A-F]+ \\(.*\\.efi \\.cpuhint\\+0x0; no access there\\)"},
      {"write to the headers", std::vector<uint8_t>{0x89, 0x05} + x64::Imm32(0x10 - (kText + 6)) + x64::kRet,
       "write at 0x[0-9A-F]+ \\(.*\\.efi headers\\+0x10; no access there\\)"},
      {"write between sections", std::vector<uint8_t>{0x89, 0x05} + x64::Imm32(0x1800 - (kText + 6)) + x64::kRet,
       "write at 0x[0-9A-F]+ \\(.*\\.efi, 0x7F9 bytes past the end of \\.text; no access there\\)"},
      {"port form that is not the kit's (in al, imm8)",
       {0xE4, 0x80, 0xC3},
       "general-protection fault .*\\.text\\+0x0\\): E4 80 C3"},
      {"invalid instruction", {0x0F, 0x0B}, "invalid instruction at 0x[0-9A-F]+, by the instruction .*: 0F 0B"},
      // mov rsp, 0x10; jmp <pause>: the routine's return reads a stack that is not there.
      {"the pause routine's return with no stack",
       std::vector<uint8_t>{0x48, 0xBC} + x64::Imm32(0x10) + x64::Imm32(0) + std::vector<uint8_t>{0xE9} +
           x64::Imm32(kHints - (kText + 15)),
       "read at 0x10 .*by the instruction at 0x[0-9A-F]+ \\(.*\\.efi \\.cpuhint\\+0x2\\): C3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = WriteImage(c.code);
    EXPECT_EXIT((void)RunImageFile(path), ::testing::ExitedWithCode(kImageFaultExitCode), c.report);
    std::filesystem::remove(path);
  }
}

void SentinelHandler(int) {}

// A device range that this process already maps cannot trap: the image is
// refused with a message naming the range, and nothing of the traps stays
// in place.
TEST(ImageTraps, RefusesADeviceRangeThatIsTaken) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  std::vector<uint8_t> taken(4096 * 2);
  const uint64_t page = (reinterpret_cast<uint64_t>(taken.data()) + 4095) / 4096 * 4096;
  ScenarioSpec scenario;
  scenario.devices.uart = UartSpec{};
  scenario.devices.uart->mmio = true;
  scenario.devices.uart->base = page;
  const std::string path = WriteImage(kReadTsc + x64::kRet);
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  try {
    (void)LoadPeModuleImage(path, scenario);
    ADD_FAILURE() << "loaded";
  } catch (const ImageHostingError &error) {
    EXPECT_NE(std::string(error.what()).find("the MMIO UART"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("this process already maps memory there"), std::string::npos)
        << error.what();
  }
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  std::filesystem::remove(path);
}

// Loading an image puts the trap handlers in place; when the last copy goes
// TSC reads run natively again, and ReleaseImageTraps puts the handlers from
// before back.
TEST(ImageTraps, RestoresTheSignalHandlers) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  // Whatever earlier tests left in place goes first.
  ReleaseImageTraps();
  struct sigaction sentinel {
  }, saved_segv{}, saved_trap{};
  sentinel.sa_handler = &SentinelHandler;
  sigemptyset(&sentinel.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &sentinel, &saved_segv), 0);
  ASSERT_EQ(sigaction(SIGTRAP, &sentinel, &saved_trap), 0);
  (void)RunImageCode(kReadTsc + x64::kRet);
  int tsc_after_run = 0;
  ASSERT_EQ(prctl(PR_GET_TSC, &tsc_after_run, 0, 0, 0), 0);
  EXPECT_EQ(tsc_after_run, PR_TSC_ENABLE);
  ReleaseImageTraps();
  struct sigaction now_segv {
  }, now_trap{};
  sigaction(SIGSEGV, &saved_segv, &now_segv);
  sigaction(SIGTRAP, &saved_trap, &now_trap);
  EXPECT_EQ(now_segv.sa_handler, &SentinelHandler);
  EXPECT_EQ(now_trap.sa_handler, &SentinelHandler);
  int tsc = 0;
  ASSERT_EQ(prctl(PR_GET_TSC, &tsc, 0, 0, 0), 0);
  EXPECT_EQ(tsc, PR_TSC_ENABLE);
}

}  // namespace
}  // namespace quorvel::emu::test
