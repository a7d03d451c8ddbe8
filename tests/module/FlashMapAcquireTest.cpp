// Finding and sharing the flash device map at load: the map HOB, the two
// recovery sources, the copy in SMRAM or boot-services pool, adoption of a
// copy another image shared, and what a malformed or missing map leaves.
#include <fmt/format.h>

#include "FlashTestSupport.h"
#include "Library/FlashRegionLib/DxeFlashRegionLib/FlashMapLib.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"

namespace quorvel::module_test {
namespace {

const std::string kAcquireFile = "Library/FlashRegionLib/DxeFlashRegionLib/FlashMapAcquire.cpp";
const std::string kShareFile = "Library/FlashRegionLib/DxeFlashRegionLib/FlashMapShare.cpp";
const std::string kUnconditional = "((BOOLEAN)(0==1))";
const EFI_GUID kZeroGuid{};

emu::DynamicSettingSpec MapAddressSetting(uint64_t Address) {
  emu::DynamicSettingSpec Setting;
  Setting.token_space = gFlashMapTokenSpaceGuid;
  Setting.token = kFlashMapToken;
  Setting.value = Address;
  return Setting;
}

// The map HOB's data, as the module sees it.
const VOID *MapHobData() {
  const VOID *Hob = GetFirstGuidHob(&gFlashDeviceMapHobGuid);
  return Hob == NULL ? nullptr : GET_GUID_HOB_DATA(Hob);
}

class FlashMapAcquireTest : public FlashModuleTest {};

// With a map HOB the map is its data: copied into SMRAM, the copy exactly
// Size bytes, installed in the SMM database and read from then on. The boot
// mode, the recovery HOB and the dynamic setting are not looked at, and no
// exit-boot-services event exists inside SMM.
TEST_F(FlashMapAcquireTest, MapHobIsCopiedIntoSmramAndShared) {
  ScenarioSpec Spec = FlashScenario();
  Spec.hobs[0].boot_mode = BOOT_IN_RECOVERY_MODE;
  Spec.hobs.push_back(
      HobList().Guid(gRecoveryFlashDeviceMapHobGuid, LittleEndian(kFlashBase + kMapInFlashOffset, 8)).Build()[0]);
  Spec.dynamic_settings.push_back(MapAddressSetting(kFlashBase + kMapInFlashOffset));
  StartFresh(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_SUCCESS);
  EXPECT_TRUE(Run.assertions.empty());

  const std::vector<uint8_t> Map = TestFlashMap();
  const emu::ProtocolRecord *Shared = FindProtocol(Run, "smm", gFlashDeviceMapProtocolGuid);
  ASSERT_NE(Shared, nullptr);
  EXPECT_TRUE(Shared->installed_by_module);
  EXPECT_TRUE(Shared->in_smram);
  ASSERT_TRUE(Shared->bytes.has_value());
  EXPECT_EQ(*Shared->bytes, Map) << "exactly Size bytes, the HOB's map";
  EXPECT_EQ(StateOf(Run, "mFlashMap"), Shared->interface);
  EXPECT_EQ(StateOf(Run, "mFlashMapInSmm"), 1u);
  EXPECT_EQ(StateOf(Run, "mFlashMapExitEvent"), 0u);
  EXPECT_EQ(CountCalls(Run, "Get64"), 0u);
  EXPECT_EQ(CountCallsNaming(Run, "CreateEventEx", "gEfiEventExitBootServicesGuid"), 0u);
}

// A second image on the same platform adopts the copy the first one shared:
// same map pointer, no allocation or install of its own, even though its map
// HOB is there.
TEST_F(FlashMapAcquireTest, SecondImageAdoptsTheSharedCopy) {
  ScenarioSpec Spec = FlashScenario();
  Spec.steps.push_back(Step(emu::StepSpec::Kind::LoadImage));
  StartFresh(Spec);
  Platform->RunSteps();
  RunReport Run = Report();
  ASSERT_EQ(Run.images.size(), 2u);
  EXPECT_EQ(Run.images[1].result, EFI_SUCCESS);
  EXPECT_EQ(StateOf(Run, "mFlashMap", 1), StateOf(Run, "mFlashMap", 0));
  EXPECT_EQ(CountProtocols(Run, gFlashDeviceMapProtocolGuid), 1u);
  const std::string CopySize = "Size=" + std::to_string(TestFlashMap().Build().size());
  EXPECT_EQ(CountCallsNaming(Run, "SmmAllocatePool", CopySize), 1u);
  EXPECT_EQ(CountCallsNaming(Run, "SmmLocateProtocol", "gFlashDeviceMapProtocolGuid"), 2u);
}

// In recovery mode without a map HOB the map's address comes from the
// recovery HOB when there is one, else from the dynamic setting; an address
// of 0 (or a recovery HOB too short to hold one) means no map: nothing is
// read, allocated or shared.
TEST_F(FlashMapAcquireTest, RecoverySources) {
  // Two maps in flash, told apart by their base address.
  constexpr uint64_t kOtherMapOffset = 0x1E000;
  const std::vector<uint8_t> HobMap = emu::FlashMap().BaseAddress(0x11110000).Entry(gVariableRegionTypeGuid, {}, 0, 1);
  const std::vector<uint8_t> SettingMap =
      emu::FlashMap().BaseAddress(0x22220000).Entry(gVariableRegionTypeGuid, {}, 0, 1);
  struct RecoveryCase {
    std::optional<std::vector<uint8_t>> RecoveryHobData;
    std::optional<uint64_t> Setting;
    uint64_t BaseAddress;  // of the map in use; 0 for none
    size_t SettingReads;
    const char *Why;
  };
  const uint64_t HobMapAddress = kFlashBase + kMapInFlashOffset;
  const uint64_t SettingMapAddress = kFlashBase + kOtherMapOffset;
  const RecoveryCase kCases[] = {
      {LittleEndian(HobMapAddress, 8), SettingMapAddress, 0x11110000, 0, "the recovery HOB comes first"},
      {std::nullopt, SettingMapAddress, 0x22220000, 1, "no recovery HOB: the dynamic setting"},
      {std::nullopt, std::nullopt, 0, 1, "the setting is not set and reads as 0"},
      {LittleEndian(0, 8), SettingMapAddress, 0, 0, "the recovery HOB holds 0"},
      {LittleEndian(HobMapAddress, 4), SettingMapAddress, 0, 0, "a recovery HOB too short for an address"},
  };
  for (const RecoveryCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = FlashScenario();
    Spec.hobs =
        HobList().Handoff(BOOT_IN_RECOVERY_MODE).Guid(gPlatformInfoHobGuid, emu::PlatformInfoData(1, 2, 3, 4)).Build();
    if (C.RecoveryHobData) {
      const uint16_t Length = (uint16_t)(sizeof(EFI_HOB_GUID_TYPE) + C.RecoveryHobData->size());
      Spec.hobs.push_back(
          HobList().GuidWithLength(gRecoveryFlashDeviceMapHobGuid, *C.RecoveryHobData, Length).Build()[0]);
    }
    if (C.Setting) {
      Spec.dynamic_settings.push_back(MapAddressSetting(*C.Setting));
    }
    emu::FlashWindow Flash(kFlashBase, kFlashSize);
    Flash.Put(kMapInFlashOffset, HobMap).Put(kOtherMapOffset, SettingMap);
    Spec.flash = {Flash};
    StartFresh(Spec);
    RunReport Run = Report();
    EXPECT_EQ(Result, EFI_SUCCESS);
    EXPECT_EQ(CountCalls(Run, "Get64"), C.SettingReads);
    EXPECT_EQ(CountProtocols(Run, gFlashDeviceMapProtocolGuid), C.BaseAddress == 0 ? 0u : 1u);
    InImage([&] { EXPECT_EQ(FlashMapGetBaseAddress(), C.BaseAddress); });
    if (C.BaseAddress == 0) {
      EXPECT_EQ(StateOf(Run, "mFlashMap"), 0u);
      EXPECT_EQ(StateOf(Run, "mVariableRegionBase"), 0u);
    }
  }
}

// A normal boot without a map HOB is reported with the unconditional check
// and EFI_NOT_FOUND, and nothing else happens: no map, no event (even
// outside SMM), no protocol.
TEST_F(FlashMapAcquireTest, NormalBootWithoutMapHob) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.hobs.pop_back();
  Spec.in_smm = false;
  StartFresh(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_SUCCESS);
  EXPECT_EQ(CountAssertions(Run, kUnconditional, kAcquireFile), 1u);
  const auto Check = std::find_if(Run.assertions.begin(), Run.assertions.end(),
                                  [](const AssertionRecord &A) { return A.file == kAcquireFile; });
  ASSERT_NE(Check, Run.assertions.end());
  EXPECT_EQ(Check->line, 571u);
  const std::vector<std::string> Texts = MessageTexts(Run);
  EXPECT_NE(std::find(Texts.begin(), Texts.end(), "\nASSERT_EFI_ERROR (Status = EFI_NOT_FOUND)\n"), Texts.end());
  EXPECT_EQ(StateOf(Run, "mFlashMap"), 0u);
  EXPECT_EQ(StateOf(Run, "mFlashMapExitEvent"), 0u);
  EXPECT_EQ(CountProtocols(Run, gFlashDeviceMapProtocolGuid), 0u);
}

// A map the module cannot trust is not shared. One whose HOB is too short for
// it is not used at all (nothing past the HOB is read); one with a bad
// header in a whole HOB is still what the queries see, and they refuse it.
TEST_F(FlashMapAcquireTest, MalformedMapsAreNotShared) {
  struct MalformedCase {
    std::vector<uint8_t> Data;
    std::optional<uint16_t> HobLength;
    bool UsedInPlace;
    EFI_STATUS CountStatus;
    const char *Why;
  };
  const std::vector<uint8_t> Good = TestFlashMap();
  const MalformedCase kCases[] = {
      {TestFlashMap().Size(500), std::nullopt, false, EFI_NOT_FOUND, "Size larger than the HOB's data"},
      {Good, (uint16_t)(24 + 27), false, EFI_NOT_FOUND, "HOB data shorter than the header"},
      {TestFlashMap().BadChecksum(), std::nullopt, true, EFI_SECURITY_VIOLATION, "bad checksum"},
      {TestFlashMap().Signature("QFDX"), std::nullopt, true, EFI_NOT_FOUND, "wrong signature"},
      {TestFlashMap().Size(27), std::nullopt, true, EFI_SUCCESS, "Size below the header, checksum right"},
      {TestFlashMap().EntrySize(51), std::nullopt, true, EFI_VOLUME_CORRUPTED, "EntrySize below an entry"},
  };
  for (const MalformedCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = FlashScenario();
    Spec.hobs.pop_back();
    Spec.hobs.push_back(C.HobLength ? HobList().GuidWithLength(gFlashDeviceMapHobGuid, C.Data, *C.HobLength).Build()[0]
                                    : HobList().Guid(gFlashDeviceMapHobGuid, C.Data).Build()[0]);
    StartFresh(Spec);
    EXPECT_EQ(Result, EFI_SUCCESS);
    EXPECT_EQ(CountProtocols(Report(), gFlashDeviceMapProtocolGuid), 0u);
    InImage([&] {
      EXPECT_EQ((const VOID *)mFlashMap, C.UsedInPlace ? MapHobData() : nullptr);
      UINT8 Count = 0;
      EXPECT_EQ(FlashMapGetRegionCount(&Count), C.CountStatus);
    });
  }
}

// A failed allocation of the copy is reported under line 516 and the module
// reads the map in its HOB; a refused install leaves the module reading its
// own, unshared copy.
TEST_F(FlashMapAcquireTest, SharingFailures) {
  // The copy's allocation in a healthy run.
  StartFresh(FlashScenario());
  const std::string CopySize = "Size=" + std::to_string(TestFlashMap().Build().size());
  uint64_t CopyCall = 0;
  for (const emu::ServiceCallRecord &Call : Report().calls) {
    if (Call.service == "SmmAllocatePool" && Call.arguments.find(CopySize) != std::string::npos) {
      CopyCall = Call.service_call;
    }
  }
  ASSERT_NE(CopyCall, 0u);

  ScenarioSpec Spec = FlashScenario();
  Spec.faults.push_back(Fault("SmmAllocatePool", CopyCall, EFI_OUT_OF_RESOURCES));
  StartFresh(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_SUCCESS);
  ASSERT_EQ(CountAssertions(Run, kUnconditional, kShareFile), 1u);
  EXPECT_EQ(Run.assertions.size(), 1u) << "the constructor itself succeeds";
  EXPECT_EQ(Run.assertions[0].line, 516u);
  EXPECT_EQ(CountProtocols(Run, gFlashDeviceMapProtocolGuid), 0u);
  InImage([] { EXPECT_EQ((const VOID *)mFlashMap, MapHobData()); });

  Spec = FlashScenario();
  Spec.faults.push_back(Fault("SmmInstallProtocolInterface", 0, EFI_OUT_OF_RESOURCES, gFlashDeviceMapProtocolGuid));
  StartFresh(Spec);
  Run = Report();
  EXPECT_EQ(Result, EFI_SUCCESS);
  EXPECT_TRUE(Run.assertions.empty());
  EXPECT_EQ(CountProtocols(Run, gFlashDeviceMapProtocolGuid), 0u);
  InImage([] {
    EXPECT_NE((const VOID *)mFlashMap, MapHobData());
    EXPECT_TRUE(BufferInSmram(mFlashMap));
    EXPECT_EQ(FlashMapGetRegionAddress(&gVariableRegionTypeGuid, &kZeroGuid, 1), kFlashBase + kVariableOffset);
  });
}

// Without the SMM system table inside SMM the constructor returns that
// failure and the map in the HOB stays unshared.
TEST_F(FlashMapAcquireTest, NoSmmSystemTableLeavesTheMapUnshared) {
  ScenarioSpec Spec = FlashScenario();
  Spec.smst_available = false;
  StartFresh(Spec);
  RunReport Run = Report();
  EXPECT_EQ(StateOf(Run, "mFlashMapInSmm"), 1u);
  EXPECT_EQ(StateOf(Run, "mFlashMapSmst"), 0u);
  EXPECT_EQ(CountProtocols(Run, gFlashDeviceMapProtocolGuid), 0u);
  InImage([] { EXPECT_EQ((const VOID *)mFlashMap, MapHobData()); });
}

// Outside SMM the copy lives in boot-services pool and the boot database,
// and an exit-boot-services event at TPL_NOTIFY ends the queries: it closes
// itself, and every query refuses from then on.
TEST_F(FlashMapAcquireTest, OutsideSmmTheQueriesEndWithBootServices) {
  ScenarioSpec Spec = FlashScenario();
  Spec.in_smm = false;
  Spec.image_code_type = EfiBootServicesCode;
  StartFresh(Spec);
  RunReport Run = Report();
  const emu::ProtocolRecord *Shared = FindProtocol(Run, "boot", gFlashDeviceMapProtocolGuid);
  ASSERT_NE(Shared, nullptr);
  EXPECT_FALSE(Shared->in_smram);
  EXPECT_EQ(StateOf(Run, "mFlashMap"), Shared->interface);
  EXPECT_EQ(std::count_if(Run.calls.begin(), Run.calls.end(),
                          [](const emu::ServiceCallRecord &Call) {
                            return Call.service == "CreateEventEx" &&
                                   Call.arguments.find("NotifyTpl=16 ") != std::string::npos &&
                                   Call.arguments.find("gEfiEventExitBootServicesGuid") != std::string::npos;
                          }),
            1);
  const uint64_t Event = StateOf(Run, "mFlashMapExitEvent");
  ASSERT_NE(Event, 0u);
  InImage([] {
    UINT8 Count = 0;
    EXPECT_EQ(FlashMapGetRegionCount(&Count), EFI_SUCCESS);
    EXPECT_EQ(Count, 2u);
  });

  Platform->RunStep(Step(emu::StepSpec::Kind::ExitBootServices));
  Run = Report();
  EXPECT_EQ(StateOf(Run, "mFlashMapBootServicesEnded"), 1u);
  EXPECT_EQ(CountCallsNaming(Run, "CloseEvent", fmt::format("Event=0x{:X}", Event)), 1u);
  InImage([] {
    UINT8 Count = 0;
    EXPECT_EQ(FlashMapGetRegionCount(&Count), EFI_UNSUPPORTED);
    EXPECT_EQ(FlashMapGetBaseAddress(), 0u);
  });
}

}  // namespace
}  // namespace quorvel::module_test
