// Variable service preparation: the variable regions taken from the flash
// map, the SMM variable protocol located at once or through its
// notification, the exit-boot-services event outside SMM, and what the
// destructors of a failed load close, in their order.
#include <fmt/format.h>

#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "module/FlashTestSupport.h"

namespace quorvel::module_test {
namespace {

const std::string kVariableFile = "Library/DxeVariableLib/VariableLibSetup.cpp";
const EFI_GUID kOtherId = {0x5B1FC8B2, 0x0A38, 0x4A4B, {0x9A, 0x1E, 0x6C, 0x2F, 0x7B, 0x8D, 0x9E, 0x01}};

ScenarioSpec WithMap(const std::vector<uint8_t> &Map, const emu::FlashWindowSpec &Flash) {
  ScenarioSpec Spec = FlashScenario();
  Spec.hobs.back() = HobList().Guid(gFlashDeviceMapHobGuid, Map).Build()[0];
  Spec.flash = {Flash};
  return Spec;
}

// A run whose driver entry fails, so that the destructors run.
ScenarioSpec FailingEntry(ScenarioSpec Spec) {
  Spec.faults.push_back(Fault("SmmInstallProtocolInterface", 0, EFI_ACCESS_DENIED, gSmmQuorvelProtocolGuid));
  return Spec;
}

// CloseEvent's whole argument text for Event.
std::string EventArgument(uint64_t Event) {
  return fmt::format("Event=0x{:X}", Event);
}

size_t CloseIndex(const RunReport &Report, uint64_t Event) {
  for (size_t Index = 0; Index < Report.calls.size(); Index++) {
    if (Report.calls[Index].service == "CloseEvent" && Report.calls[Index].arguments == EventArgument(Event)) {
      return Index;
    }
  }
  return Report.calls.size();
}

// Index in the call log of the first call of Service from From on whose
// arguments contain Text; the log's size when there is none.
size_t CallIndex(const RunReport &Report, const std::string &Service, const std::string &Text, size_t From = 0) {
  for (size_t Index = From; Index < Report.calls.size(); Index++) {
    if (Report.calls[Index].service == Service && Report.calls[Index].arguments.find(Text) != std::string::npos) {
      return Index;
    }
  }
  return Report.calls.size();
}

class VariableLibTest : public FlashModuleTest {};

// The variable store is the first counted region of its type with the
// all-zero identity; the volume's data starts after the header of the first
// counted volume region; a missing region leaves its values at 0 (and a
// missing volume is never read: these platforms have no flash where it would
// lie).
TEST_F(VariableLibTest, RegionsFromTheFlashMap) {
  struct RegionCase {
    std::vector<uint8_t> Map;
    emu::FlashWindowSpec Flash;
    uint64_t Base, Size, FvDataStart;
    const char *Why;
  };
  const emu::FlashWindowSpec TwoVolumes =
      emu::FlashWindow(kFlashBase, kFlashSize).FirmwareVolume(0, 0x40, 0x10000).FirmwareVolume(0x10000, 0x60, 0x10000);
  const RegionCase kCases[] = {
      {emu::FlashMap()
           .BaseAddress(kFlashBase)
           .Entry(gVariableRegionTypeGuid, kOtherId, 0x100, 0x10)
           .Entry(gVariableRegionTypeGuid, {}, 0x200, 0x20)
           .Entry(gVariableFvRegionTypeGuid, {}, 0, 0x10000),
       TwoVolumes, kFlashBase + 0x200, 0x20, kFlashBase + 0x40,
       "an identity other than zero is not the store, however early"},
      {emu::FlashMap()
           .BaseAddress(kFlashBase)
           .Entry(gVariableFvRegionTypeGuid, {}, 0, 0x10000)
           .Excluded()
           .Entry(gVariableFvRegionTypeGuid, kOtherId, 0x10000, 0x10000)
           .Entry(gVariableRegionTypeGuid, {}, 0x10060, 0x100),
       TwoVolumes, kFlashBase + 0x10060, 0x100, kFlashBase + 0x10060,
       "the excluded volume is passed over; the volume's identity does not matter"},
      {emu::FlashMap().BaseAddress(0x10000000).Entry(gVariableRegionTypeGuid, kOtherId, 0, 0x10), TwoVolumes, 0, 0, 0,
       "no store, no volume"},
  };
  for (const RegionCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    StartFresh(WithMap(C.Map, C.Flash));
    RunReport Run = Report();
    EXPECT_EQ(Result, EFI_SUCCESS);
    EXPECT_EQ(StateOf(Run, "mVariableRegionBase"), C.Base);
    EXPECT_EQ(StateOf(Run, "mVariableRegionSize"), C.Size);
    EXPECT_EQ(StateOf(Run, "mVariableFvDataStart"), C.FvDataStart);
  }
}

// Inside SMM with the SMM variable protocol installed it is taken at once
// and nothing is registered; without it a notification is registered, and
// installing the protocol later sets mSmmVariable through it.
TEST_F(VariableLibTest, SmmVariableProtocolNowOrLater) {
  StartFresh(FlashScenario());
  RunReport Run = Report();
  const emu::ProtocolRecord *Variable = FindProtocol(Run, "smm", gEfiSmmVariableProtocolGuid);
  ASSERT_NE(Variable, nullptr);
  EXPECT_EQ(StateOf(Run, "mSmmVariable"), Variable->interface);
  EXPECT_EQ(StateOf(Run, "mSmmVariableRegistration"), 0u);
  EXPECT_EQ(StateOf(Run, "mVariableSmst"), (uint64_t)Platform->SmmSystemTable());
  EXPECT_EQ(CountCallsNaming(Run, "SmmRegisterProtocolNotify", "gEfiSmmVariableProtocolGuid"), 0u);

  ScenarioSpec Spec = FlashScenario();
  Spec.protocols.smm_variable = false;
  StartFresh(Spec);
  Run = Report();
  EXPECT_EQ(Result, EFI_SUCCESS);
  EXPECT_EQ(StateOf(Run, "mSmmVariable"), 0u);
  EXPECT_NE(StateOf(Run, "mSmmVariableRegistration"), 0u);
  Platform->RunStep(Step(emu::StepSpec::Kind::InstallProtocol, 0, "smm_variable"));
  Run = Report();
  Variable = FindProtocol(Run, "smm", gEfiSmmVariableProtocolGuid);
  ASSERT_NE(Variable, nullptr);
  EXPECT_EQ(StateOf(Run, "mSmmVariable"), Variable->interface);
}

// Outside SMM the library keeps the runtime services table and, at
// TPL_CALLBACK, waits for the end of boot services: then the flag is set and
// the signalled event is closed.
TEST_F(VariableLibTest, OutsideSmmWaitsForExitBootServices) {
  ScenarioSpec Spec = FlashScenario();
  Spec.in_smm = false;
  StartFresh(Spec);
  RunReport Run = Report();
  EXPECT_EQ(StateOf(Run, "mVariableRt"), (uint64_t)Platform->SystemTable()->RuntimeServices);
  EXPECT_EQ(StateOf(Run, "mVariableSmst"), 0u);
  EXPECT_EQ(StateOf(Run, "mSmmVariable"), 0u);
  const uint64_t Event = StateOf(Run, "mVariableExitEvent");
  ASSERT_NE(Event, 0u);
  EXPECT_NE(CallIndex(Run, "CreateEventEx", "NotifyTpl=8 "), Run.calls.size());
  EXPECT_EQ(StateOf(Run, "mVariableBootServicesEnded"), 0u);

  Platform->RunStep(Step(emu::StepSpec::Kind::ExitBootServices));
  Run = Report();
  EXPECT_EQ(StateOf(Run, "mVariableBootServicesEnded"), 1u);
  EXPECT_LT(CloseIndex(Run, Event), Run.calls.size());
}

// When the driver entry fails outside SMM the destructors run in their
// order, each closing what its constructor created: the variable library's
// event, the flash map's event, the SMRAM map, the settings library's
// address-change event.
TEST_F(VariableLibTest, DestructorsOutsideSmmCloseTheirEventsInOrder) {
  ScenarioSpec Spec = FailingEntry(FlashScenario());
  Spec.in_smm = false;
  Spec.image_code_type = EfiRuntimeServicesCode;
  StartFresh(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_ACCESS_DENIED);
  const size_t Failure = CallIndex(Run, "SmmInstallProtocolInterface", "gSmmQuorvelProtocolGuid");
  const size_t Variable = CloseIndex(Run, StateOf(Run, "mVariableExitEvent"));
  const size_t Flash = CloseIndex(Run, StateOf(Run, "mFlashMapExitEvent"));
  // The SMRAM map is gone by now (mSmramRanges is NULL); its release is the
  // next SMM pool release.
  const size_t Smram = CallIndex(Run, "SmmFreePool", "Buffer=", Flash);
  const size_t Settings = CloseIndex(Run, StateOf(Run, "mSettingsAddressChangeEvent"));
  ASSERT_LT(Settings, Run.calls.size());
  EXPECT_EQ(StateOf(Run, "mSmramRanges"), 0u);
  EXPECT_LT(Failure, Variable);
  EXPECT_LT(Variable, Flash);
  EXPECT_LT(Flash, Smram);
  EXPECT_LT(Smram, Settings);
  EXPECT_EQ(CountCalls(Run, "CloseEvent"), 3u);
  EXPECT_EQ(CountCallsNaming(Run, "SmmRegisterProtocolNotify", "Function=NULL"), 0u);
}

// Inside SMM the destructors close no event; the variable library cancels
// its notification when it registered one, and nothing when it did not.
TEST_F(VariableLibTest, DestructorsInsideSmmCancelTheNotification) {
  struct SmmCase {
    bool SmmVariable;
    size_t Cancels;
    const char *Why;
  };
  const SmmCase kCases[] = {
      {true, 0, "the protocol was there: nothing registered, nothing cancelled"},
      {false, 1, "the registration is cancelled"},
  };
  for (const SmmCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = FailingEntry(FlashScenario());
    Spec.protocols.smm_variable = C.SmmVariable;
    StartFresh(Spec);
    RunReport Run = Report();
    EXPECT_EQ(Result, EFI_ACCESS_DENIED);
    EXPECT_EQ(CountCalls(Run, "CloseEvent"), 0u);
    EXPECT_EQ(CountCallsNaming(Run, "SmmRegisterProtocolNotify", "-> cancelled"), C.Cancels);
  }
}

// A CloseEvent that fails in the destructor is reported under line 446 and
// the destructor still succeeds.
TEST_F(VariableLibTest, FailingCloseInTheDestructorIsReported) {
  ScenarioSpec Spec = FailingEntry(FlashScenario());
  Spec.in_smm = false;
  Spec.image_code_type = EfiBootServicesCode;
  Spec.faults.push_back(Fault("CloseEvent", 0, EFI_INVALID_PARAMETER));
  StartFresh(Spec);
  RunReport Run = Report();
  ASSERT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)", kVariableFile), 1u);
  const auto Check = std::find_if(Run.assertions.begin(), Run.assertions.end(),
                                  [](const AssertionRecord &A) { return A.file == kVariableFile; });
  EXPECT_EQ(Check->line, 446u);
  const std::vector<std::string> Texts = MessageTexts(Run);
  EXPECT_NE(std::find(Texts.begin(), Texts.end(), "\nASSERT_EFI_ERROR (Status = EFI_INVALID_PARAMETER)\n"),
            Texts.end());
  EXPECT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)", "Universal/Smm/QuorvelSmm/LibraryConstructorList.cpp"), 0u)
      << "every destructor still returns EFI_SUCCESS";
}

}  // namespace
}  // namespace quorvel::module_test
