// The platform's flash memory, its settings protocols with their store, the
// pointer conversion of the virtual-address change, and late protocols.
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "Protocol/PiPcd.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

StepSpec MakeStep(StepSpec::Kind kind, uint64_t offset = 0, std::string protocol = "", bool null_interface = false) {
  StepSpec step;
  step.kind = kind;
  step.offset = offset;
  step.protocol = std::move(protocol);
  step.null_interface = null_interface;
  return step;
}


constexpr uint64_t kFlashBase = 0x7F000000;
constexpr uint64_t kFlashSize = 0x2000;
constexpr UINTN kToken = 0x30000017;

// The permissions /proc/self/maps gives the mapping that starts at Address.
std::string MappingPermissions(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const std::string start = fmt::format("{:x}-", address);
  while (std::getline(maps, line)) {
    if (line.rfind(start, 0) == 0) {
      std::istringstream fields(line);
      std::string range, permissions;
      fields >> range >> permissions;
      return permissions;
    }
  }
  return "";
}

ScenarioSpec WithSetting() {
  ScenarioSpec scenario;
  scenario.dynamic_settings.push_back({gFlashMapTokenSpaceGuid, kToken, 0x7F001000, {}});
  return scenario;
}

ScenarioSpec WithFlash() {
  ScenarioSpec scenario = WithSetting();
  scenario.flash.push_back(FlashWindow(kFlashBase, kFlashSize).Put(0x10, {0xDE, 0xAD}));
  return scenario;
}

class FlashPlatform : public PlatformTest {
 protected:
  void SetUp() override { Build(WithFlash()); }
};

// A flash window is mapped at its own address, read-only, with its contents;
// when the platform goes the process keeps the range for the next platform
// and gives it back on request.
TEST_F(FlashPlatform, WindowIsMappedReadOnlyAtItsAddress) {
  const auto *flash = reinterpret_cast<const uint8_t *>(kFlashBase);
  EXPECT_EQ(flash[0], 0xFFu);
  EXPECT_EQ(flash[0x10], 0xDEu);
  EXPECT_EQ(flash[0x11], 0xADu);
  EXPECT_EQ(flash[kFlashSize - 1], 0xFFu);
  EXPECT_EQ(MappingPermissions(kFlashBase).substr(0, 3), "r--");
  Build(ScenarioSpec{});
  ReleaseIdlePlatformMemory();
  EXPECT_EQ(MappingPermissions(kFlashBase), "");
}

// A window left by a platform that went is reused by the next platform that
// places one there: it holds the new contents, the same, different or of
// another size, and stays read-only.
TEST_F(FlashPlatform, ReusedWindowHoldsTheNewContents) {
  const auto *flash = reinterpret_cast<const uint8_t *>(kFlashBase);
  struct Case {
    uint64_t size;
    uint8_t first, second;
    const char *why;
  } const kCases[] = {
      {kFlashSize, 0xDE, 0xAD, "the same contents"},
      {kFlashSize, 0x12, 0x34, "other contents"},
      {2 * kFlashSize, 0x56, 0x78, "a larger window"},
      {kFlashSize, 0xDE, 0xAD, "back to the first"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.why);
    ScenarioSpec scenario = WithSetting();
    scenario.flash.push_back(FlashWindow(kFlashBase, c.size).Put(0x10, {c.first, c.second}));
    BuildAfter(scenario);
    EXPECT_EQ(flash[0], 0xFFu);
    EXPECT_EQ(flash[0x10], c.first);
    EXPECT_EQ(flash[0x11], c.second);
    EXPECT_EQ(flash[c.size - 1], 0xFFu);
    EXPECT_EQ(MappingPermissions(kFlashBase).substr(0, 3), "r--");
  }
}

// The page right after a window faults, also when a platform that went left
// a window of its own there.
TEST_F(FlashPlatform, ReadPastTheWindowFaultsWithAnIdleNeighbour) {
  ScenarioSpec neighbour;
  neighbour.flash.push_back(FlashWindow(kFlashBase + kFlashSize, kFlashSize));
  BuildAfter(neighbour);
  BuildAfter(WithFlash());
  EXPECT_EQ(MappingPermissions(kFlashBase + kFlashSize), "");
  const auto *past = reinterpret_cast<const volatile uint8_t *>(kFlashBase + kFlashSize);
  EXPECT_DEATH((void)*past, "");
}

// A 16 MiB part where a board decodes it, ending at 4 GiB, is mapped there
// with its bytes. The sanitizer build keeps its shadow memory at those
// addresses: it refuses the window and says so, before touching the range.
TEST_F(FlashPlatform, PartBelowFourGibIsMappedWhereABoardHasIt) {
  constexpr uint64_t kPartBase = 0xFF000000;
  constexpr uint64_t kPartSize = 16ull << 20;
  ScenarioSpec scenario;
  scenario.flash.push_back(FlashWindow(kPartBase, kPartSize).Put(0, {0x5F, 0x46}).Put(kPartSize - 1, {0xEA}));
  scenario.flash[0].key = "flash[0]";
  std::string why;
  if (!FlashWindowsMappable(scenario, &why)) {
    EXPECT_NE(why.find("sanitizer build"), std::string::npos) << why;
    try {
      BuildAfter(scenario);
      ADD_FAILURE() << "the sanitizer build mapped flash inside its shadow memory";
    } catch (const std::invalid_argument &error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("flash[0]: cannot map flash at 0xFF000000-0xFFFFFFFF"), std::string::npos) << text;
      EXPECT_NE(text.find("run this scenario with the host build"), std::string::npos) << text;
    }
    Build(ScenarioSpec{});
    GTEST_SKIP() << why;
  }
  BuildAfter(scenario);
  const auto *part = reinterpret_cast<const uint8_t *>(kPartBase);
  EXPECT_EQ(part[0], 0x5Fu);
  EXPECT_EQ(part[kPartSize / 2], 0xFFu);
  EXPECT_EQ(part[kPartSize - 1], 0xEAu);
  EXPECT_EQ(MappingPermissions(kPartBase).substr(0, 3), "r--");
}

// A window whose range is taken (here by a platform still alive) is refused
// with an error that names the window and the range.
TEST_F(FlashPlatform, TakenRangeIsRefusedNamingTheWindow) {
  ScenarioSpec second = WithFlash();
  second.flash[0].key = "flash[0]";
  second.flash[0].where = {"board.toml", 12, 1};
  try {
    HostPlatform other(second);
    ADD_FAILURE() << "the second platform mapped the same flash";
  } catch (const std::invalid_argument &error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("flash[0] (board.toml:12)"), std::string::npos) << text;
    EXPECT_NE(text.find("0x7F000000-0x7F001FFF"), std::string::npos) << text;
    EXPECT_NE(text.find("already in use"), std::string::npos) << text;
  }
}

// Both EFI_PCD_PROTOCOL instances answer Get64 from the one store; a setting
// that is not there reads as 0 and says so in the call log; a fault makes the
// read 0 as well. The SMM instance lies in SMRAM.
TEST_F(FlashPlatform, SettingsInstancesReadOneStore) {
  auto *boot = Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid, false);
  auto *smm = Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid, true);
  ASSERT_NE(boot, nullptr);
  ASSERT_NE(smm, nullptr);
  EXPECT_NE(boot, smm);
  EXPECT_EQ(boot->Get64(&gFlashMapTokenSpaceGuid, kToken), 0x7F001000u);
  EXPECT_EQ(smm->Get64(&gFlashMapTokenSpaceGuid, kToken), 0x7F001000u);
  EXPECT_EQ(smm->Get64(&gFlashMapTokenSpaceGuid, kToken + 1), 0u);
  EXPECT_EQ(smm->Get64(&gEfiPcdProtocolGuid, kToken), 0u) << "another token space";
  RunReport report = Report();
  ASSERT_GE(report.calls.size(), 4u);
  const ServiceCallRecord &missing = report.calls[report.calls.size() - 2];
  EXPECT_EQ(missing.service, "Get64");
  EXPECT_EQ(missing.status, EFI_NOT_FOUND);
  EXPECT_NE(missing.arguments.find("(SMM instance) -> not set, 0"), std::string::npos) << missing.arguments;
  for (const ProtocolRecord &protocol : report.protocols) {
    if (SameGuid(protocol.guid, gEfiPcdProtocolGuid)) {
      EXPECT_EQ(protocol.in_smram, protocol.database == "smm");
    }
  }

  ScenarioSpec faulty = WithSetting();
  faulty.faults.push_back(Fault("Get64", 1, EFI_DEVICE_ERROR));
  Build(faulty);
  smm = Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid, true);
  EXPECT_EQ(smm->Get64(&gFlashMapTokenSpaceGuid, kToken), 0u);
  EXPECT_TRUE(Report().calls.back().injected);
  EXPECT_EQ(smm->Get64(&gFlashMapTokenSpaceGuid, kToken), 0x7F001000u);
}

// The boot-time instance is a boot service: a read after exit-boot-services
// is reported. Members the platform does not provide trap.
TEST_F(FlashPlatform, SettingsMisuseIsReported) {
  auto *boot = Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid, false);
  EXPECT_EQ(boot->Set64(&gFlashMapTokenSpaceGuid, kToken, 1), EFI_UNSUPPORTED);
  const std::vector<Violation> trapped = TakeViolations("unexpected-service");
  ASSERT_EQ(trapped.size(), 1u);
  EXPECT_NE(trapped[0].detail.find("EfiPcdProtocol.Set64"), std::string::npos) << trapped[0].detail;

  Platform().RunStep(MakeStep(StepSpec::Kind::ExitBootServices));
  EXPECT_EQ(boot->Get64(&gFlashMapTokenSpaceGuid, kToken), 0x7F001000u);
  EXPECT_EQ(TakeViolations("boot-service-after-exit").size(), 1u);
}

// The virtual-address change makes ConvertPointer add the step's offset to
// every non-NULL pointer, and the report lists each conversion.
TEST_F(FlashPlatform, ConvertPointerAddsTheStepsOffset) {
  constexpr uint64_t kOffset = 0x100000000000ull;
  VOID *pointer = reinterpret_cast<VOID *>(0x1234000);
  EXPECT_EQ(RT()->ConvertPointer(0, &pointer), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(pointer), 0x1234000u) << "no change before the step";
  Platform().RunStep(MakeStep(StepSpec::Kind::VirtualAddressChange, kOffset));
  EXPECT_EQ(RT()->ConvertPointer(0, &pointer), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(pointer), 0x1234000u + kOffset);
  VOID *optional = nullptr;
  EXPECT_EQ(RT()->ConvertPointer(1, &optional), EFI_SUCCESS);
  EXPECT_EQ(optional, nullptr);
  const RunReport report = Report();
  ASSERT_EQ(report.pointer_conversions.size(), 3u);
  EXPECT_EQ(report.pointer_conversions[1].address, reinterpret_cast<uint64_t>(&pointer));
  EXPECT_EQ(report.pointer_conversions[1].before, 0x1234000u);
  EXPECT_EQ(report.pointer_conversions[1].after, 0x1234000u + kOffset);
}

// Settings protocols left out at the start can appear later, each once; a
// step that names no platform protocol, or leaves out the interface of a
// table, is refused.
TEST_F(FlashPlatform, SettingsProtocolsAppearLater) {
  ScenarioSpec scenario;
  scenario.protocols.smm_pi_pcd = false;
  Build(scenario);
  VOID *interface = nullptr;
  EXPECT_EQ(Smst()->SmmLocateProtocol(const_cast<EFI_GUID *>(&gEfiPcdProtocolGuid), nullptr, &interface),
            EFI_NOT_FOUND);
  Platform().RunStep(MakeStep(StepSpec::Kind::InstallProtocol, 0, "smm_pi_pcd"));
  Platform().InstallPlatformProtocol("smm_pi_pcd");
  EXPECT_NE(Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid, true), nullptr);
  size_t instances = 0;
  for (const ProtocolRecord &protocol : Report().protocols) {
    instances += protocol.database == "smm" && SameGuid(protocol.guid, gEfiPcdProtocolGuid);
  }
  EXPECT_EQ(instances, 1u);
  EXPECT_THROW(Platform().RunStep(MakeStep(StepSpec::Kind::InstallProtocol, 0, "pcd_protocol")),
               std::invalid_argument);
  EXPECT_THROW(Platform().RunStep(MakeStep(StepSpec::Kind::InstallProtocol, 0, "hob_list", true)),
               std::invalid_argument)
      << "a table has no interface to leave out";
}

}  // namespace
}  // namespace quorvel::emu::test
