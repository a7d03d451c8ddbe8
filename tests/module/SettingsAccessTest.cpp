// Dynamic settings access: which settings instance a read goes through
// inside and outside SMM, how often the SMM instance is looked up, the
// virtual-address change for runtime-code images, and reads without any
// instance.
#include "module/FlashTestSupport.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::module_test {
namespace {

const EFI_GUID kTokenSpace = {0x3C9F6A21, 0x44B0, 0x4E1D, {0x8F, 0x2A, 0x61, 0x0D, 0x5E, 0x77, 0x19, 0xC4}};

emu::DynamicSettingSpec Setting(uint64_t Token, uint64_t Value) {
  emu::DynamicSettingSpec Spec;
  Spec.token_space = kTokenSpace;
  Spec.token = Token;
  Spec.value = Value;
  return Spec;
}

ScenarioSpec SettingsScenario() {
  ScenarioSpec Spec = PlatformScenario();
  Spec.dynamic_settings = {Setting(1, 0), Setting(2, 0xFFFFFFFFFFFFFFFFull), Setting(3, 0x123456789ABCDEF0ull)};
  return Spec;
}

class SettingsAccessTest : public ModuleTest {
 protected:
  // Reads tokens 1 to 3 and one that is not set, as module code.
  std::vector<UINT64> ReadAll() {
    std::vector<UINT64> Values;
    InImage([&] {
      for (UINTN Token = 1; Token <= 4; Token++) {
        Values.push_back(LibPcdGetEx64(&kTokenSpace, Token));
      }
    });
    return Values;
  }
};

const std::vector<UINT64> kStoredValues = {0, 0xFFFFFFFFFFFFFFFFull, 0x123456789ABCDEF0ull, 0};

// Inside SMM the first read locates the SMM instance and every later read
// reuses it; the boot-time instance is never called. Values come back
// unchanged, 0 and all ones included.
TEST_F(SettingsAccessTest, InsideSmmTheSmmInstanceIsLocatedOnce) {
  Start(SettingsScenario());
  const size_t LookupsBefore = CountCallsNaming(Report(), "SmmLocateProtocol", "gEfiPcdProtocolGuid");
  EXPECT_EQ(ReadAll(), kStoredValues);
  EXPECT_EQ(ReadAll(), kStoredValues);
  RunReport Run = Report();
  EXPECT_EQ(CountCallsNaming(Run, "SmmLocateProtocol", "gEfiPcdProtocolGuid") - LookupsBefore, 1u);
  EXPECT_EQ(CountCallsNaming(Run, "Get64", "(SMM instance)"), 8u);
  EXPECT_EQ(CountCallsNaming(Run, "Get64", "(boot-time instance)"), 0u);
  const emu::ProtocolRecord *SmmInstance = FindProtocol(Run, "smm", gEfiPcdProtocolGuid);
  ASSERT_NE(SmmInstance, nullptr);
  EXPECT_EQ(StateOf(Run, "mSmmPiSettingsProtocol"), SmmInstance->interface);
  EXPECT_EQ(StateOf(Run, "mSettingsSmst"), (uint64_t)Platform->SmmSystemTable());
}

// Inside SMM without an SMM instance every read looks for it again and falls
// back to the boot-time instance, which is located on demand when the
// constructor did not find it; with no instance at all a read gives 0. An
// SMM instance installed later is used from the next read on.
TEST_F(SettingsAccessTest, InsideSmmWithoutSmmInstance) {
  ScenarioSpec Spec = SettingsScenario();
  Spec.protocols.smm_pi_pcd = false;
  Spec.protocols.pi_pcd = false;
  Start(Spec);
  const size_t SmmLookups = CountCallsNaming(Report(), "SmmLocateProtocol", "gEfiPcdProtocolGuid");
  const size_t BootLookups = CountCallsNaming(Report(), "LocateProtocol", "gEfiPcdProtocolGuid");
  EXPECT_EQ(ReadAll(), (std::vector<UINT64>{0, 0, 0, 0})) << "no instance at all";
  RunReport Run = Report();
  EXPECT_EQ(CountCallsNaming(Run, "SmmLocateProtocol", "gEfiPcdProtocolGuid") - SmmLookups, 4u);
  EXPECT_EQ(CountCallsNaming(Run, "LocateProtocol", "gEfiPcdProtocolGuid") - BootLookups, 4u);
  EXPECT_EQ(CountCalls(Run, "Get64"), 0u);

  Platform->InstallPlatformProtocol("pi_pcd");
  EXPECT_EQ(ReadAll(), kStoredValues);
  EXPECT_EQ(CountCallsNaming(Report(), "Get64", "(boot-time instance)"), 4u);
  EXPECT_EQ(StateOf(Report(), "mSmmPiSettingsProtocol"), 0u);

  Platform->InstallPlatformProtocol("smm_pi_pcd");
  EXPECT_EQ(ReadAll(), kStoredValues);
  EXPECT_EQ(CountCallsNaming(Report(), "Get64", "(SMM instance)"), 4u);
}

// Outside SMM reads go to the boot-time instance located at load. Only a
// runtime-code image gets the virtual-address-change event; when it fires,
// the four boot-time pointers are converted and the SMM one is left alone.
TEST_F(SettingsAccessTest, OutsideSmmAndTheVirtualAddressChange) {
  constexpr uint64_t kOffset = 0x100000000000ull;
  struct CodeTypeCase {
    uint32_t CodeType;
    bool Event;
    const char *Why;
  };
  const CodeTypeCase kCases[] = {
      {EfiBootServicesCode, false, "boot-services code: no event"},
      {EfiRuntimeServicesCode, true, "runtime code: the event converts the pointers"},
  };
  for (const CodeTypeCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = SettingsScenario();
    Spec.in_smm = false;
    Spec.image_code_type = C.CodeType;
    Start(Spec);
    EXPECT_EQ(ReadAll(), kStoredValues);
    RunReport Run = Report();
    EXPECT_EQ(StateOf(Run, "mSettingsSmst"), 0u);
    EXPECT_EQ(CountCallsNaming(Run, "Get64", "(boot-time instance)"), 4u);
    EXPECT_EQ(StateOf(Run, "mSettingsAddressChangeEvent") != 0, C.Event);
    EXPECT_EQ(CountCallsNaming(Run, "CreateEventEx", "gEfiEventVirtualAddressChangeGuid"), C.Event ? 1u : 0u);

    const char *Pointers[] = {"mSettingsProtocol", "mPiSettingsProtocol", "mSettingsInfoProtocol",
                              "mPiSettingsInfoProtocol"};
    std::vector<uint64_t> Before;
    for (const char *Name : Pointers) {
      Before.push_back(StateOf(Run, Name));
      EXPECT_NE(Before.back(), 0u) << Name;
    }
    Platform->RunStep(Step(emu::StepSpec::Kind::VirtualAddressChange, kOffset));
    Run = Report();
    EXPECT_EQ(Run.pointer_conversions.size(), C.Event ? 4u : 0u);
    for (size_t Index = 0; Index < std::size(Pointers); Index++) {
      EXPECT_EQ(StateOf(Run, Pointers[Index]), Before[Index] + (C.Event ? kOffset : 0)) << Pointers[Index];
    }
    EXPECT_EQ(StateOf(Run, "mSmmPiSettingsProtocol"), 0u);
  }
}

// The constructor returns a failing GetSmstLocation; without the SMM system
// table reads take the boot-time path.
TEST_F(SettingsAccessTest, NoSmmSystemTableReadsTheBootTimeInstance) {
  ScenarioSpec Spec = SettingsScenario();
  Spec.smst_available = false;
  Start(Spec);
  EXPECT_EQ(StateOf(Report(), "mSettingsSmst"), 0u);
  EXPECT_EQ(ReadAll(), kStoredValues);
  EXPECT_EQ(CountCallsNaming(Report(), "Get64", "(boot-time instance)"), 4u);
}

// When the constructor's GetSmstLocation fails, the list's status assertion
// comes before the SMM table is captured: its record cannot be delivered
// and is dropped, but the property bits still act, so with the breakpoint
// bit set there is exactly one breakpoint.
TEST_F(SettingsAccessTest, FailedSmstLookupStillBreaksOnce) {
  ScenarioSpec Spec = SettingsScenario();
  Spec.settings["DebugPropertyMask"] = 0x17;
  Spec.faults.push_back(Fault("GetSmstLocation", 1, EFI_UNSUPPORTED));
  Start(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_SUCCESS);
  const auto FirstLookup = std::find_if(Run.calls.begin(), Run.calls.end(), [](const emu::ServiceCallRecord &Call) {
    return Call.service == "GetSmstLocation";
  });
  ASSERT_NE(FirstLookup, Run.calls.end());
  EXPECT_TRUE(FirstLookup->injected) << "the settings constructor's lookup is the run's first";
  EXPECT_EQ(StateOf(Run, "mSettingsSmst"), 0u);
  EXPECT_TRUE(Run.assertions.empty());
  EXPECT_EQ(MessageTexts(Run),
            (std::vector<std::string>{"\nQuorvel Smm  Driver - Entry\n", "\nQuorvel Smm  Driver - Exit\n"}));
  EXPECT_EQ(Run.breakpoints, 1u);
}

// Once the library holds the SMM table its destructor has nothing to undo:
// after a failed driver entry it returns at once, without looking at the
// loaded image or closing an event, even for a runtime-code image.
TEST_F(SettingsAccessTest, DestructorInsideSmmReturnsAtOnce) {
  ScenarioSpec Spec = SettingsScenario();
  Spec.image_code_type = EfiRuntimeServicesCode;
  Spec.faults.push_back(Fault("SmmInstallProtocolInterface", 0, EFI_ACCESS_DENIED, gSmmQuorvelProtocolGuid));
  Start(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_ACCESS_DENIED);
  EXPECT_NE(StateOf(Run, "mSettingsSmst"), 0u);
  EXPECT_EQ(StateOf(Run, "mSmramRanges"), 0u) << "the destructors ran";
  const auto Failure = std::find_if(Run.calls.begin(), Run.calls.end(), [](const emu::ServiceCallRecord &Call) {
    return Call.service == "SmmInstallProtocolInterface" && Call.injected;
  });
  ASSERT_NE(Failure, Run.calls.end());
  for (const emu::ServiceCallRecord &Call : std::vector<emu::ServiceCallRecord>(Failure, Run.calls.end())) {
    EXPECT_NE(Call.service, "HandleProtocol") << Call.arguments;
    EXPECT_NE(Call.service, "CloseEvent") << Call.arguments;
  }
}

}  // namespace
}  // namespace quorvel::module_test
