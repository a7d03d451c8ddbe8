// Finding and sharing the flash device map at load: the map HOB, the two
// recovery sources, the copy in SMRAM or boot-services pool, adoption of a
// copy another image shared, and what a malformed or missing map leaves.
#include <fmt/format.h>

#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "module/FlashTestSupport.h"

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

// The map's bytes with the UINT32 header field at Offset set to Value and the
// checksum balanced again through the first uninterpreted header byte.
std::vector<uint8_t> WithHeaderField(std::vector<uint8_t> Map, size_t Offset, uint32_t Value) {
  constexpr size_t Balance = offsetof(FLASH_MAP_HEADER, Reserved);
  std::memcpy(Map.data() + Offset, &Value, sizeof(Value));
  Map[Balance] = 0;
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < sizeof(FLASH_MAP_HEADER); Index++) {
    Sum = (uint8_t)(Sum + Map[Index]);
  }
  Map[Balance] = (uint8_t)(0x100 - Sum);
  return Map;
}

// The tests' map (volume, store) followed by Fillers counted entries of
// another type.
std::vector<uint8_t> MapWithFillers(size_t Fillers) {
  emu::FlashMap Map = TestFlashMap();
  for (size_t Index = 0; Index < Fillers; Index++) {
    Map.Entry(gPlatformInfoHobGuid, {}, 0, 0x10);
  }
  return Map;
}

// The Size field of a map's bytes.
uint32_t SizeField(const std::vector<uint8_t> &Map) {
  uint32_t Size = 0;
  std::memcpy(&Size, Map.data() + offsetof(FLASH_MAP_HEADER, Size), sizeof(Size));
  return Size;
}

// What the variable library records from the map.
struct Recorded {
  uint64_t RegionBase, RegionSize, FvDataStart;
};

// How the module holds the map after its constructor.
enum class MapUse {
  Shared,   // a copy installed in the SMM database and read from then on
  InPlace,  // read where it lies in the HOB, unshared
  Unused,   // not read at all: mFlashMap is NULL
};

// Whole boots over malformed maps in the map HOB (the HOB last, right before
// the end of the list and its guard). Each case gives how the module holds
// the map, what the count query answers, and what the variable library
// records; none reads past the HOB or the flash, and none leaves a violation.
TEST_F(FlashMapAcquireTest, MalformedMapHobs) {
  struct MalformedCase {
    std::vector<uint8_t> Data;
    std::optional<uint16_t> HobLength;
    std::optional<emu::FlashWindowSpec> Flash;  // the tests' flash when not given
    MapUse Use;
    EFI_STATUS CountStatus;
    UINT8 Count;
    Recorded Variables;
    const char *Why;
  };
  const uint64_t Store = kFlashBase + kVariableOffset;
  const uint64_t FvData = kFlashBase + kFvHeaderLength;
  const Recorded All{Store, kVariableSize, FvData};
  const Recorded None{0, 0, 0};
  const Recorded VolumeOnly{0, 0, FvData};
  // The map's 132 bytes fill 136 bytes of HOB data (padded to 8).
  const size_t MapBytes = TestFlashMap().Build().size();
  const uint32_t HobData = (uint32_t)((MapBytes + 7) & ~size_t{7});
  const std::vector<uint8_t> Good = TestFlashMap();
  // A volume region that ends where the flash ends.
  const auto VolumeAtFlashEnd = [](uint64_t RegionSize) {
    return emu::FlashMap()
        .BaseAddress(kFlashBase)
        .Entry(gVariableFvRegionTypeGuid, {}, kFlashSize - RegionSize, RegionSize)
        .Entry(gVariableRegionTypeGuid, {}, kVariableOffset, 0x100)
        .Build();
  };
  const emu::FlashWindowSpec LengthAtFlashEnd =
      emu::FlashWindow(kFlashBase, kFlashSize).Put(kFlashSize - 2, {0x10, 0x00});
  const MalformedCase kCases[] = {
      {Good, std::nullopt, std::nullopt, MapUse::Shared, EFI_SUCCESS, 2, All, "well formed, EntrySize 52"},
      {TestFlashMap().Signature("QFDX"), std::nullopt, std::nullopt, MapUse::InPlace, EFI_NOT_FOUND, 0, None,
       "wrong signature"},
      {TestFlashMap().BadChecksum(), std::nullopt, std::nullopt, MapUse::InPlace, EFI_SECURITY_VIOLATION, 0, None,
       "bad checksum"},
      {TestFlashMap().Size(0), std::nullopt, std::nullopt, MapUse::InPlace, EFI_SUCCESS, 0, None,
       "Size 0, checksum right: no entry is visited, nothing to copy"},
      {TestFlashMap().Size(27), std::nullopt, std::nullopt, MapUse::InPlace, EFI_SUCCESS, 0, None,
       "Size 27, one below the header"},
      {TestFlashMap().Size(28), std::nullopt, std::nullopt, MapUse::Shared, EFI_SUCCESS, 0, None,
       "Size 28: the header alone is shared"},
      {TestFlashMap().Size(HobData), std::nullopt, std::nullopt, MapUse::Shared, EFI_SUCCESS, 2, All,
       "Size equal to the HOB's data"},
      {TestFlashMap().Size(HobData + 1), std::nullopt, std::nullopt, MapUse::Unused, EFI_NOT_FOUND, 0, None,
       "Size one byte beyond the HOB's data"},
      {TestFlashMap().Size(500), std::nullopt, std::nullopt, MapUse::Unused, EFI_NOT_FOUND, 0, None,
       "Size far beyond the HOB's data"},
      {Good, (uint16_t)(24 + 27), std::nullopt, MapUse::Unused, EFI_NOT_FOUND, 0, None,
       "HOB data shorter than the header"},
      {emu::FlashMap().BaseAddress(kFlashBase), (uint16_t)(24 + 28), std::nullopt, MapUse::Shared, EFI_SUCCESS, 0,
       None, "HOB data exactly the header, Size 28, no entries: an empty map, shared"},
      {WithHeaderField(Good, offsetof(FLASH_MAP_HEADER, EntryOffset), (uint32_t)MapBytes), std::nullopt, std::nullopt,
       MapUse::Shared, EFI_SUCCESS, 0, None, "EntryOffset equal to Size"},
      {WithHeaderField(Good, offsetof(FLASH_MAP_HEADER, EntryOffset), 0xFFFFFFF0), std::nullopt, std::nullopt,
       MapUse::Shared, EFI_SUCCESS, 0, None, "EntryOffset near 4 GiB: the walk's sum does not wrap back into the map"},
      {TestFlashMap().EntrySize(0), std::nullopt, std::nullopt, MapUse::InPlace, EFI_VOLUME_CORRUPTED, 0, None,
       "EntrySize 0"},
      {TestFlashMap().EntrySize(51), std::nullopt, std::nullopt, MapUse::InPlace, EFI_VOLUME_CORRUPTED, 0, None,
       "EntrySize 51, one below an entry"},
      {TestFlashMap().EntrySize(53), std::nullopt, std::nullopt, MapUse::Shared, EFI_SUCCESS, 2, All,
       "EntrySize 53: one byte skipped after each entry"},
      {TestFlashMap().Size(28 + 52 + 51), std::nullopt, std::nullopt, MapUse::Shared, EFI_SUCCESS, 1, VolumeOnly,
       "the store's entry crosses Size by one byte and is not visited"},
      {MapWithFillers(253), std::nullopt, std::nullopt, MapUse::Shared, EFI_SUCCESS, 255, All, "255 counted entries"},
      {MapWithFillers(254), std::nullopt, std::nullopt, MapUse::Shared, EFI_SUCCESS, 0, VolumeOnly,
       "256 counted entries: the 8-bit count is 0, so the lookup by identity finds nothing"},
      {Good,
       std::nullopt,
       emu::FlashWindow(kFlashBase, kFlashSize).FirmwareVolume(0, 0, kFlashSize),
       MapUse::Shared,
       EFI_SUCCESS,
       2,
       {Store, kVariableSize, kFlashBase},
       "the volume's HeaderLength is 0: its data starts at the region"},
      {emu::FlashMap()
           .BaseAddress(kFlashBase)
           .Entry(gVariableFvRegionTypeGuid, {}, 0, 0x100)
           .Entry(gVariableRegionTypeGuid, {}, kVariableOffset, kVariableSize),
       std::nullopt,
       emu::FlashWindow(kFlashBase, kFlashSize).FirmwareVolume(0, 0xFFFF, 0x100),
       MapUse::Shared,
       EFI_SUCCESS,
       2,
       {Store, kVariableSize, kFlashBase + 0xFFFF},
       "HeaderLength past the volume's region: recorded as it is, nothing is read there"},
      {VolumeAtFlashEnd(49),
       std::nullopt,
       LengthAtFlashEnd,
       MapUse::Shared,
       EFI_SUCCESS,
       2,
       {Store, 0x100, 0},
       "a 49-byte volume region cannot hold HeaderLength: it is not read (it would lie past the flash)"},
      {VolumeAtFlashEnd(50),
       std::nullopt,
       LengthAtFlashEnd,
       MapUse::Shared,
       EFI_SUCCESS,
       2,
       {Store, 0x100, kFlashBase + kFlashSize - 50 + 0x10},
       "a 50-byte volume region holds HeaderLength"},
      {emu::FlashMap()
           .BaseAddress(0)
           .Entry(gVariableFvRegionTypeGuid, {}, 0, 0x100)
           .Entry(gVariableRegionTypeGuid, {}, (uint32_t)Store, kVariableSize),
       std::nullopt,
       std::nullopt,
       MapUse::Shared,
       EFI_SUCCESS,
       2,
       {Store, kVariableSize, 0},
       "a volume region at address 0 counts as none: HeaderLength is not read at 0x30"},
  };
  for (const MalformedCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = FlashScenario();
    Spec.hobs.pop_back();
    Spec.hobs.push_back(C.HobLength ? HobList().GuidWithLength(gFlashDeviceMapHobGuid, C.Data, *C.HobLength).Build()[0]
                                    : HobList().Guid(gFlashDeviceMapHobGuid, C.Data).Build()[0]);
    if (C.Flash) {
      Spec.flash = {*C.Flash};
    }
    StartFresh(Spec);
    RunReport Run = Report();
    EXPECT_EQ(Result, EFI_SUCCESS);
    const emu::ProtocolRecord *Shared = FindProtocol(Run, "smm", gFlashDeviceMapProtocolGuid);
    EXPECT_EQ(Shared != nullptr, C.Use == MapUse::Shared);
    if (Shared != nullptr) {
      ASSERT_TRUE(Shared->bytes.has_value());
      EXPECT_EQ(Shared->bytes->size(), (size_t)SizeField(C.Data)) << "a copy of exactly Size bytes";
      EXPECT_EQ(StateOf(Run, "mFlashMap"), Shared->interface);
    }
    EXPECT_EQ(StateOf(Run, "mVariableRegionBase"), C.Variables.RegionBase);
    EXPECT_EQ(StateOf(Run, "mVariableRegionSize"), C.Variables.RegionSize);
    EXPECT_EQ(StateOf(Run, "mVariableFvDataStart"), C.Variables.FvDataStart);
    InImage([&] {
      if (C.Use != MapUse::Shared) {
        EXPECT_EQ((const VOID *)mFlashMap, C.Use == MapUse::InPlace ? MapHobData() : nullptr);
      }
      UINT8 Count = 0xA5;
      EXPECT_EQ(FlashMapGetRegionCount(&Count), C.CountStatus);
      if (!EFI_ERROR(C.CountStatus)) {
        EXPECT_EQ(Count, C.Count);
      }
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
