// The TSC timer: the frequency taken from the configuration table or
// measured against the ACPI PM timer and published, the wait rule of the
// measurement, and the boot timestamp.
#include <fmt/format.h>
#include <x86intrin.h>

#include <ctime>

#include "Host/HostHardwarePort.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "module/ModuleTestSupport.h"

namespace quorvel::module_test {
namespace {

const std::string kFrequencyFile = "Library/TscTimer/TscFrequency.cpp";
constexpr uint64_t kPciWindow = 0x80000000;
constexpr uint64_t kDecodeControl = PCI_LIB_ADDRESS(0, 31, 0, 0x44);
constexpr uint64_t kDecodeBase = PCI_LIB_ADDRESS(0, 31, 0, 0x40);
constexpr uint64_t kAcpiBase = PCI_LIB_ADDRESS(0, 31, 2, 0x40);

// Hardware that answers from a script: the PM timer's readings and the TSC's
// values in turn (the last one repeats), the two chipset registers, and a
// log of what the code under test did, in order.
struct ScriptedHardware {
  std::vector<uint32_t> TimerReadings;
  std::vector<uint64_t> TscValues = {0};
  uint8_t AcpiControl = 0x80;
  uint16_t AcpiBaseValue = 0x0501;
  size_t NextReading = 0;
  size_t NextTsc = 0;
  std::vector<std::string> Events;
  HOST_HARDWARE_PORT Port{};

  ScriptedHardware() {
    Port.Context = this;
    Port.Read = &Read;
    Port.Write = &Write;
    Port.ReadTsc = &ReadTsc;
    Port.Pause = &Pause;
  }

  // The port's routines have the module's calling convention.
  static UINT64 EFIAPI Read(VOID *Context, HOST_ACCESS_SPACE Space, UINT64 Address, UINT8) {
    auto *Self = static_cast<ScriptedHardware *>(Context);
    if (Space == HostAccessMmio && Address == kPciWindow + kDecodeControl) return Self->AcpiControl;
    if (Space == HostAccessMmio && Address == kPciWindow + kAcpiBase) return Self->AcpiBaseValue;
    if (Space == HostAccessIo) {
      Self->Events.push_back(fmt::format("timer 0x{:X}", Address));
      const size_t At = std::min(Self->NextReading++, Self->TimerReadings.size() - 1);
      return Self->TimerReadings[At];
    }
    return ~0ULL;
  }
  static VOID EFIAPI Write(VOID *Context, HOST_ACCESS_SPACE, UINT64 Address, UINT8, UINT64 Value) {
    static_cast<ScriptedHardware *>(Context)->Events.push_back(fmt::format("write 0x{:X} 0x{:X}", Address, Value));
  }
  static UINT64 EFIAPI ReadTsc(VOID *Context) {
    auto *Self = static_cast<ScriptedHardware *>(Context);
    Self->Events.push_back("tsc");
    return Self->TscValues[std::min(Self->NextTsc++, Self->TscValues.size() - 1)];
  }
  static VOID EFIAPI Pause(VOID *Context) { static_cast<ScriptedHardware *>(Context)->Events.push_back("pause"); }

  size_t Count(const std::string &Event) const { return (size_t)std::count(Events.begin(), Events.end(), Event); }
};

class TscTimerTest : public ModuleTest {
 protected:
  // Runs Body as module code of the started image with Hardware in place of
  // the platform's buses.
  void WithHardware(ScriptedHardware &Hardware, const std::function<void()> &Body) {
    InImage([&] {
      HOST_HARDWARE_PORT *Saved = gHostHardwarePort;
      gHostHardwarePort = &Hardware.Port;
      Body();
      gHostHardwarePort = Saved;
    });
  }
};

ScenarioSpec WithTscEntry(std::optional<uint64_t> Frequency) {
  ScenarioSpec Spec = PlatformScenario();
  emu::ConfigTableSpec Entry;
  Entry.guid = gTscFrequencyGuid;
  Entry.null_table = !Frequency.has_value();
  if (Frequency) Entry.data = LittleEndian(*Frequency, 8);
  Spec.configuration_table.push_back(Entry);
  return Spec;
}

std::optional<uint64_t> PublishedFrequency(const RunReport &Run) {
  for (const emu::ConfigTableRecord &Entry : Run.configuration_table) {
    if (SameGuid(Entry.guid, gTscFrequencyGuid)) return Entry.value;
  }
  return std::nullopt;
}

// A published entry is adopted as it is: no PCI access, no port access, no
// allocation, and mTscFrequency is the published value. An entry whose table
// pointer is NULL is reported, and nothing is read through it.
TEST_F(TscTimerTest, PublishedEntryIsAdopted) {
  struct EntryCase {
    std::optional<uint64_t> Published;
    uint64_t Frequency;
    size_t NullAssertions;
    const char *Why;
  };
  const EntryCase kCases[] = {
      {1800000000, 1800000000, 0, "entry with a value"},
      {std::nullopt, 0, 1, "entry with a NULL table"},
  };
  for (const EntryCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    Start(WithTscEntry(C.Published));
    InImage([&] { EXPECT_EQ(mTscFrequency, C.Frequency); });
    const size_t Accesses = Report().hardware.size();
    const size_t Allocations = CountCalls(Report(), "AllocatePool");
    InImage([&] {
      mTscFrequency = 0;
      EXPECT_EQ(TscFrequencyConstructor(gImageHandle, gST), EFI_SUCCESS);
      EXPECT_EQ(mTscFrequency, C.Frequency);
    });
    RunReport Run = Report();
    EXPECT_EQ(Run.hardware.size(), Accesses);
    EXPECT_EQ(CountCalls(Run, "AllocatePool"), Allocations);
    EXPECT_EQ(CountCallsNaming(Run, "InstallConfigurationTable", "gTscFrequencyGuid"), 0u);
    EXPECT_EQ(CountAssertions(Run, "TscFrequency != ((void *) 0)", kFrequencyFile), 2 * C.NullAssertions);
  }
}

// Without an entry the module measures with ACPI decoding already on: the
// decode bit is read, the base comes from 0:31:2, and no PCI register is
// written; the frequency is published in an 8-byte boot-services cell and
// lies within 0.1% of the virtual TSC rate at every rate.
TEST_F(TscTimerTest, MeasuresAndPublishes) {
  for (uint64_t Rate : {1000000000ull, 2400000000ull, 3700000000ull}) {
    SCOPED_TRACE(Rate);
    ScenarioSpec Spec = PlatformScenario();
    Spec.devices.clock.tsc_hz = Rate;
    Start(Spec);
    RunReport Run = Report();
    ASSERT_TRUE(PublishedFrequency(Run).has_value());
    const uint64_t Frequency = *PublishedFrequency(Run);
    EXPECT_NEAR((double)Frequency, (double)Rate, Rate * 0.001);
    InImage([&] { EXPECT_EQ(mTscFrequency, Frequency); });
    EXPECT_TRUE(Run.assertions.empty());

    std::vector<RunReport::HardwareAccess> Pci;
    for (const auto &Access : Run.hardware) {
      if (Access.space == "pci" && (Access.address >> 15) == 31) Pci.push_back(Access);
    }
    ASSERT_EQ(Pci.size(), 2u);
    EXPECT_EQ(Pci[0].address, kDecodeControl);
    EXPECT_EQ(Pci[0].width, 1);
    EXPECT_EQ(Pci[1].address, kAcpiBase);
    EXPECT_EQ(Pci[1].width, 2);
    EXPECT_FALSE(Pci[0].write || Pci[1].write);
    EXPECT_EQ(Run.tsc_reads, 2u + 1u) << "start, end, and one boot-timestamp sample";
  }
}

// With ACPI decoding off the default base goes into 0:31:0 register 0x40
// before bit 7 of register 0x44 is set; the timer port still comes from
// 0:31:2, here 0x0808.
TEST_F(TscTimerTest, DecodingOffIsSwitchedOn) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.devices.chipset.acpi_decode = false;
  Spec.devices.chipset.acpi_base = 0x0801;
  Start(Spec);
  RunReport Run = Report();
  struct Expected {
    const char *Space;
    bool Write;
    uint64_t Address;
    uint8_t Width;
    uint64_t Value;
  };
  const Expected kSequence[] = {
      {"pci", false, kDecodeControl, 1, 0x00}, {"pci", true, kDecodeBase, 2, 0x0500},
      {"pci", false, kDecodeControl, 1, 0x00}, {"pci", true, kDecodeControl, 1, 0x80},
      {"pci", false, kAcpiBase, 2, 0x0801},
  };
  auto First = std::find_if(Run.hardware.begin(), Run.hardware.end(),
                            [](const RunReport::HardwareAccess &A) { return A.space == "pci"; });
  ASSERT_GE(Run.hardware.end() - First, (std::ptrdiff_t)std::size(kSequence) + 1);
  for (size_t Index = 0; Index < std::size(kSequence); Index++) {
    SCOPED_TRACE(Index);
    const RunReport::HardwareAccess &Seen = First[(std::ptrdiff_t)Index];
    EXPECT_EQ(Seen.space, kSequence[Index].Space);
    EXPECT_EQ(Seen.write, kSequence[Index].Write);
    EXPECT_EQ(Seen.address, kSequence[Index].Address);
    EXPECT_EQ(Seen.width, kSequence[Index].Width);
    EXPECT_EQ(Seen.value, kSequence[Index].Value);
  }
  const RunReport::HardwareAccess &Timer = First[(std::ptrdiff_t)std::size(kSequence)];
  EXPECT_EQ(Timer.space, "io");
  EXPECT_EQ(Timer.address, 0x808u);
  EXPECT_EQ(Timer.width, 4);
  EXPECT_NEAR((double)*PublishedFrequency(Run), 2.4e9, 2.4e6);
}

// The wait reads the timer until it is 3580 ticks past the start reading,
// pausing between reads but not before the first, also across the wrap of
// the 24-bit count; the result is the TSC ticks in between times 1000.
TEST_F(TscTimerTest, WaitRule) {
  struct WaitCase {
    std::vector<uint32_t> Readings;  // the start reading first
    size_t Pauses;
    const char *Why;
  };
  const WaitCase kCases[] = {
      {{0xFFFF00, 0x000010, 0x000CFB, 0x000CFC}, 2, "wrap: 3579 past goes on, 3580 past ends"},
      {{0x000100, 0x000100 + 3579, 0x000100 + 3580}, 1, "no wrap: 3579 past goes on"},
      {{0x000100, 0x000100 + 3580}, 0, "already 3580 past at the first read: no pause"},
      {{0x000100, 0x000100 + 9000}, 0, "far past: no pause"},
      {{0xFFFFFF, 0x000DFB}, 0, "start at the top, 3580 past after the wrap"},
  };
  Start(PlatformScenario());
  for (const WaitCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScriptedHardware Hardware;
    Hardware.TimerReadings = C.Readings;
    Hardware.TscValues = {5000, 5000 + 2400000};
    uint64_t Frequency = 0;
    WithHardware(Hardware, [&] { Frequency = CalibrateTscFrequency(); });
    EXPECT_EQ(Frequency, 2400000000u);
    std::vector<std::string> Expected = {"timer 0x508", "tsc"};
    for (size_t Read = 1; Read < C.Readings.size(); Read++) {
      Expected.push_back("timer 0x508");
      if (Read + 1 < C.Readings.size()) Expected.push_back("pause");
    }
    Expected.push_back("tsc");
    EXPECT_EQ(Hardware.Events, Expected);
    EXPECT_EQ(Hardware.Count("pause"), C.Pauses);
  }
}

// A timer that never moves ends the wait after the read limit: an error
// message names the port, the frequency 0 is published (so no later module
// waits again), and the platform logs the stuck reads as one entry.
TEST_F(TscTimerTest, StoppedTimerGivesUp) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.devices.chipset.pm_timer_running = false;
  Spec.devices.clock.pm_timer_start = 0x1234;
  Start(Spec);
  RunReport Run = Report();
  EXPECT_EQ(PublishedFrequency(Run), std::optional<uint64_t>(0));
  InImage([] { EXPECT_EQ(mTscFrequency, 0u); });
  std::vector<std::string> Texts = MessageTexts(Run);
  EXPECT_NE(std::find(Texts.begin(), Texts.end(),
                      "TSC calibration: ACPI PM timer at port 0x508 stopped; TSC frequency unknown\n"),
            Texts.end());
  auto Timer = std::find_if(Run.hardware.begin(), Run.hardware.end(),
                            [](const RunReport::HardwareAccess &A) { return A.space == "io" && A.address == 0x508; });
  ASSERT_NE(Timer, Run.hardware.end());
  EXPECT_EQ(Timer->value, 0x1234u);
  EXPECT_EQ(Timer->repeat, 1u + TSC_CALIBRATION_TIMER_READ_LIMIT);
  EXPECT_EQ(Run.pauses, TSC_CALIBRATION_TIMER_READ_LIMIT - 1u);
}

// A failed allocation of the 8-byte cell is asserted; nothing is measured,
// nothing is published and mTscFrequency stays 0.
TEST_F(TscTimerTest, CellAllocationFailure) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.faults.push_back(Fault("AllocatePool", 0, EFI_OUT_OF_RESOURCES));
  Start(Spec);
  RunReport Run = Report();
  EXPECT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)", kFrequencyFile), 1u);
  EXPECT_FALSE(PublishedFrequency(Run).has_value());
  EXPECT_EQ(
      std::count_if(Run.hardware.begin(), Run.hardware.end(),
                    [](const RunReport::HardwareAccess &A) { return A.space == "pci" && (A.address >> 15) == 31; }),
      0);
  InImage([] { EXPECT_EQ(mTscFrequency, 0u); });
}

// A second image on the same platform adopts the first one's entry and does
// not measure again.
TEST_F(TscTimerTest, SecondImageAdopts) {
  Start(PlatformScenario());
  const uint64_t Published = PublishedFrequency(Report()).value_or(0);
  ASSERT_NE(Published, 0u);
  const size_t TimerReads = Report().hardware.size();
  std::unique_ptr<emu::ModuleImage> Second = emu::MakeHostModuleImage(PlatformScenario());
  EXPECT_EQ(Platform->StartImage(*Second), EFI_SUCCESS);
  RunReport Run = Report();
  for (size_t Index = TimerReads; Index < Run.hardware.size(); Index++) {
    EXPECT_FALSE(Run.hardware[Index].space == "pci" && (Run.hardware[Index].address >> 15) == 31);
  }
  EXPECT_EQ(CountCallsNaming(Run, "InstallConfigurationTable", "gTscFrequencyGuid"), 1u);
  Platform->CallInImage(*Second, [&] { EXPECT_EQ(mTscFrequency, Published); });
}

// The counter's properties: 0 and all ones through the pointers given, and
// the frequency as the result whatever is given.
TEST_F(TscTimerTest, PerformanceCounterProperties) {
  Start(WithTscEntry(3000000000u));
  InImage([] {
    for (int Mask = 0; Mask < 4; Mask++) {
      SCOPED_TRACE(Mask);
      UINT64 StartValue = 7;
      UINT64 EndValue = 7;
      EXPECT_EQ(GetPerformanceCounterProperties((Mask & 1) ? &StartValue : nullptr, (Mask & 2) ? &EndValue : nullptr),
                3000000000u);
      EXPECT_EQ(StartValue, (Mask & 1) ? 0u : 7u);
      EXPECT_EQ(EndValue, (Mask & 2) ? ~0ull : 7u);
    }
  });
}

// The boot timestamp points at the HOB's data without reading the counter;
// without the HOB it is sampled into the module's own storage until a
// sample is non-zero, ten samples at most.
TEST_F(TscTimerTest, BootTimestamp) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.hobs.push_back(HobList().Guid(gBootTimestampHobGuid, LittleEndian(0x123456789, 8)).Build().front());
  Start(Spec);
  InImage([] {
    ASSERT_NE(mBootTimestamp, nullptr);
    EXPECT_EQ(*mBootTimestamp, 0x123456789u);
    EXPECT_EQ((UINT8 *)mBootTimestamp, (UINT8 *)GetFirstGuidHob(&gBootTimestampHobGuid) + 24);
  });
  EXPECT_EQ(Report().tsc_reads, 2u) << "the measurement's two reads only";

  struct SampleCase {
    std::vector<uint64_t> Counter;
    size_t Reads;
    uint64_t Timestamp;
    const char *Why;
  };
  const SampleCase kCases[] = {
      {{0x5000}, 1, 0x5000, "first sample non-zero"},
      {{0, 0, 0x77}, 3, 0x77, "zeros before a value"},
      {{0}, 10, 0, "a counter that reads 0: ten reads"},
  };
  Start(PlatformScenario());
  for (const SampleCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScriptedHardware Hardware;
    Hardware.TimerReadings = {0};
    Hardware.TscValues = C.Counter;
    WithHardware(Hardware, [] {
      mBootTimestamp = nullptr;
      EXPECT_EQ(BootTimestampConstructor(gImageHandle, gST), EFI_SUCCESS);
      EXPECT_EQ(mBootTimestamp, &mSampledBootTimestamp);
    });
    EXPECT_EQ(Hardware.Count("tsc"), C.Reads);
    InImage([&] { EXPECT_EQ(mSampledBootTimestamp, C.Timestamp); });
  }
}

// A timestamp HOB too short to hold 8 bytes records no timestamp: the
// module samples the counter into its own storage instead of pointing past
// the HOB's data. Exactly 8 bytes are the timestamp, not read at load.
TEST_F(TscTimerTest, ShortTimestampHob) {
  struct LengthCase {
    uint16_t DataSize;
    bool FromHob;
  };
  const LengthCase kCases[] = {{0, false}, {4, false}, {7, false}, {8, true}};
  for (const LengthCase &C : kCases) {
    SCOPED_TRACE(std::to_string(C.DataSize) + " data bytes");
    ScenarioSpec Spec = PlatformScenario();
    // The length cuts the 8 bytes given to DataSize.
    const uint16_t Length = (uint16_t)(24 + C.DataSize);
    Spec.hobs.push_back(
        HobList().GuidWithLength(gBootTimestampHobGuid, LittleEndian(0x123456789, 8), Length).Build()[0]);
    Start(Spec);
    EXPECT_EQ(Result, EFI_SUCCESS);
    EXPECT_EQ(Report().tsc_reads, C.FromHob ? 2u : 3u) << "the measurement's two reads, and a sample";
    InImage([&] {
      const UINT8 *Data = (const UINT8 *)GetFirstGuidHob(&gBootTimestampHobGuid) + 24;
      if (C.FromHob) {
        EXPECT_EQ((const UINT8 *)mBootTimestamp, Data);
        EXPECT_EQ(*mBootTimestamp, 0x123456789u);
      } else {
        EXPECT_EQ(mBootTimestamp, &mSampledBootTimestamp);
        EXPECT_NE(mSampledBootTimestamp, 0u);
      }
    });
  }
}

// In real-clock mode the measurement runs against the host's TSC and
// monotonic clock. Wall-clock results vary, so the measured frequency is
// only printed next to the host's own rate, taken over 20 ms.
TEST_F(TscTimerTest, RealClockMeasuresTheHost) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.devices.clock.real = true;
  Start(Spec);
  const std::optional<uint64_t> Measured = PublishedFrequency(Report());
  ASSERT_TRUE(Measured.has_value());
  timespec Begin{}, End{};
  clock_gettime(CLOCK_MONOTONIC, &Begin);
  const uint64_t TscBegin = __rdtsc();
  timespec Wait{0, 20000000};
  nanosleep(&Wait, nullptr);
  const uint64_t TscEnd = __rdtsc();
  clock_gettime(CLOCK_MONOTONIC, &End);
  const double Seconds = (double)(End.tv_sec - Begin.tv_sec) + (double)(End.tv_nsec - Begin.tv_nsec) / 1e9;
  std::printf("TSC calibration in real-clock mode: %llu Hz measured, host %.0f Hz\n", (unsigned long long)*Measured,
              (double)(TscEnd - TscBegin) / Seconds);
}

}  // namespace
}  // namespace quorvel::module_test
