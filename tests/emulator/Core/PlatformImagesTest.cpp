// Host images of the module: each load starts from the load-time state, keeps
// its own module globals, and carries the scenario's fixed-setting patches.
#include <cstdlib>
#include <stdexcept>

#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

EFI_BOOT_SERVICES *const kLoadTimeBootServices = nullptr;

// A module global written as code of one image is that image's alone, also
// when the images' code nests; outside every image the load-time value is
// back.
TEST_F(PlatformTest, ImagesKeepTheirOwnModuleState) {
  std::unique_ptr<ModuleImage> first = MakeHostModuleImage(ScenarioSpec{});
  std::unique_ptr<ModuleImage> second = MakeHostModuleImage(ScenarioSpec{});
  auto *marker = reinterpret_cast<EFI_BOOT_SERVICES *>(0x1000);
  auto *other = reinterpret_cast<EFI_BOOT_SERVICES *>(0x2000);

  Platform().CallInImage(*first, [&] { gBS = marker; });
  EXPECT_EQ(gBS, kLoadTimeBootServices);
  Platform().CallInImage(*second, [&] { EXPECT_EQ(gBS, kLoadTimeBootServices); });
  Platform().CallInImage(*first, [&] {
    EXPECT_EQ(gBS, marker);
    Platform().CallInImage(*second, [&] {
      EXPECT_EQ(gBS, kLoadTimeBootServices);
      gBS = other;
      Platform().CallInImage(*first, [&] { EXPECT_EQ(gBS, marker); });
      EXPECT_EQ(gBS, other);
    });
    EXPECT_EQ(gBS, marker);
  });
  Platform().CallInImage(*second, [&] { EXPECT_EQ(gBS, other); });
  EXPECT_EQ(gBS, kLoadTimeBootServices);
}

// Scenario settings patch the image's copy of a fixed setting by name; other
// images keep the build's value; an unknown name or a value too wide for the
// setting is refused.
TEST_F(PlatformTest, FixedSettingsPerImage) {
  const UINT8 built = DebugPropertyMask;
  ScenarioSpec patched;
  patched.settings["DebugPropertyMask"] = 0x33;
  std::unique_ptr<ModuleImage> image = MakeHostModuleImage(patched);
  std::unique_ptr<ModuleImage> plain = MakeHostModuleImage(ScenarioSpec{});
  Platform().CallInImage(*image, [&] { EXPECT_EQ(DebugPropertyMask, 0x33); });
  Platform().CallInImage(*plain, [&] { EXPECT_EQ(DebugPropertyMask, built); });
  EXPECT_EQ(DebugPropertyMask, built);

  ScenarioSpec unknown;
  unknown.settings["DebugPropertyMsk"] = 1;
  EXPECT_THROW(MakeHostModuleImage(unknown), std::invalid_argument);
  ScenarioSpec too_wide;
  too_wide.settings["DebugPropertyMask"] = 0x100;
  EXPECT_THROW(MakeHostModuleImage(too_wide), std::invalid_argument);
  ScenarioSpec widest;
  widest.settings["PciExpressBaseAddress"] = ~0ull;
  EXPECT_NO_THROW(MakeHostModuleImage(widest));

  const std::vector<std::string> names = HostSettingNames();
  for (const char *name : {"DebugPropertyMask", "FixedDebugPrintLevel", "MaximumAsciiStringLength",
                           "PcdControlFlowEnforcementPropertyMask", "StatusCodeReportMask", "DefaultDebugPrintLevel",
                           "_gUefiDriverRevision", "_gDriverUnloadImageCount", "PciExpressBaseAddress"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

// Two images started on one platform run their constructors from the
// load-time state each; the tables they captured are this platform's.
TEST_F(PlatformTest, SecondImageStartsFresh) {
  std::unique_ptr<ModuleImage> first = MakeHostModuleImage(ScenarioSpec{});
  std::unique_ptr<ModuleImage> second = MakeHostModuleImage(ScenarioSpec{});
  Platform().CallInImage(*second, [&] { EXPECT_EQ(gSmst, nullptr); });
  (void)Platform().StartImage(*first);
  Platform().CallInImage(*first, [&] { EXPECT_EQ(gSmst, Smst()); });
  Platform().CallInImage(*second, [&] { EXPECT_EQ(gSmst, nullptr); });
  (void)Platform().StartImage(*second);
  Platform().CallInImage(*second, [&] { EXPECT_EQ(gBS, BS()); });
  EXPECT_EQ(Report().images.size(), 2u);
}

// RunScenario builds the platform, starts one image and reports: with the
// platform-information HOB the record is published in SMRAM and the run is
// clean.
TEST(PlatformRun, RunScenarioPublishes) {
  ScenarioSpec scenario;
  scenario.hobs = HobList().Handoff(0).Guid(gPlatformInfoHobGuid, PlatformInfoData(0x11223344, 0xFF, 7, 8));
  RunReport report = RunScenario(scenario);
  EXPECT_EQ(report.result, EFI_SUCCESS) << StatusName(report.result);
  ASSERT_TRUE(report.platform_info.has_value());
  EXPECT_EQ(report.platform_info->info_word, 0x11223344u);
  EXPECT_EQ(report.platform_info->info_byte, 0xFFu);
  EXPECT_EQ(report.platform_info->info_pair0, 7u);
  EXPECT_EQ(report.platform_info->info_pair1, 8u);
  for (const auto &violation : report.violations) ADD_FAILURE() << violation.kind << ": " << violation.detail;
}

// A platform held in a static object goes at exit, after the thread's
// thread-locals; its destructor must still find the platform registry (the
// sanitizer build reports the use after free this once was).
TEST(PlatformRunDeathTest, StaticPlatformGoesCleanlyAtExit) {
  EXPECT_EXIT(
      {
        static HostPlatform platform{ScenarioSpec{}};
        (void)platform.SystemTable();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::emu::test
