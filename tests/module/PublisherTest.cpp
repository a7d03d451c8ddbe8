// The platform-information publisher: what it copies out of the HOB, what it
// installs, and what it leaves behind on each failure.
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "module/ModuleTestSupport.h"

namespace quorvel::module_test {
namespace {

const std::string kPublisherFile = "Universal/Smm/QuorvelSmm/PlatformInfoPublisher.cpp";
const std::string kEntryMessage = "\nQuorvel Smm  Driver - Entry\n";
const std::string kExitMessage = "\nQuorvel Smm  Driver - Exit\n";
const std::string kNotFoundMessage = "\n Error:Platform Info Not found, Did not published gSmmQuorvelProtocolGuid\n";
const std::string kTooShortMessage =
    "\n Error:Platform Info HOB too short, Did not published gSmmQuorvelProtocolGuid\n";

// 252 bytes of HOB data where every byte outside the four values is 0xEE, so
// that a value read from the wrong offset shows.
std::vector<uint8_t> NoisyPlatformInfo(uint32_t Word, uint8_t Byte, uint32_t Pair0, uint32_t Pair1) {
  std::vector<uint8_t> Data(252, 0xEE);
  auto Put = [&](size_t Offset, uint32_t Value) { std::memcpy(&Data[Offset], &Value, sizeof(Value)); };
  Put(100, Word);
  Data[104] = Byte;
  Put(244, Pair0);
  Put(248, Pair1);
  return Data;
}

// The flash device map HOB follows the given HOBs, as in every healthy list.
ScenarioSpec WithHobs(const std::vector<emu::HobSpec> &Hobs) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.hobs = Hobs;
  Spec.hobs.push_back(MinimalFlashMapHob());
  return Spec;
}

class PublisherTest : public ModuleTest {};

// A well-formed HOB is published: the entry and exit messages at DEBUG_INFO,
// and a 16-byte SMRAM record with the four values in the SMM database.
TEST_F(PublisherTest, PublishesTheFourValues) {
  Start(WithHobs(
      HobList().Handoff(0).Guid(gPlatformInfoHobGuid, NoisyPlatformInfo(0x12345678, 0xFF, 0xCAFEF00D, 0x0BADBEEF))));
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_SUCCESS);
  EXPECT_EQ(MessageTexts(Run), (std::vector<std::string>{kEntryMessage, kExitMessage}));
  for (const MessageRecord &Message : Run.messages) {
    EXPECT_EQ(Message.level, 0x40u);
  }
  EXPECT_TRUE(Run.assertions.empty());

  ASSERT_TRUE(Run.platform_info.has_value());
  EXPECT_EQ(Run.platform_info->info_word, 0x12345678u);
  EXPECT_EQ(Run.platform_info->info_byte, 0x000000FFu) << "zero-extended, bytes 105 to 107 not copied";
  EXPECT_EQ(Run.platform_info->info_pair0, 0xCAFEF00Du);
  EXPECT_EQ(Run.platform_info->info_pair1, 0x0BADBEEFu);

  const emu::ProtocolRecord *Protocol = FindProtocol(Run, "smm", gSmmQuorvelProtocolGuid);
  ASSERT_NE(Protocol, nullptr);
  EXPECT_TRUE(Protocol->in_smram);
  EXPECT_TRUE(Protocol->installed_by_module);
  InImage([&] {
    EXPECT_EQ((uint64_t)(UINTN)mPlatformInfo, Protocol->interface);
    VOID *Interface = nullptr;
    ASSERT_EQ(gSmst->SmmLocateProtocol(const_cast<EFI_GUID *>(&gSmmQuorvelProtocolGuid), nullptr, &Interface),
              EFI_SUCCESS);
    const auto *Record = (const PLATFORM_INFO_RECORD *)Interface;
    EXPECT_EQ(Record->InfoWord, 0x12345678u);
    EXPECT_EQ(Record->InfoPair[1], 0x0BADBEEFu);
  });
}

// Which HOB the values come from, and which HOBs are not used.
TEST_F(PublisherTest, ChoosesTheFirstUsableHob) {
  std::vector<uint8_t> TooShortGuidHob = {0x04, 0x00, 0x10, 0x00, 0,    0,    0,    0,
                                          0x41, 0xCC, 0x2A, 0x1E, 0x6A, 0xE2, 0x3D, 0x48};
  std::vector<uint8_t> Other(252, 0x11);
  struct HobCase {
    std::vector<emu::HobSpec> Hobs;
    uint32_t Word;
    const char *Why;
  };
  const HobCase kCases[] = {
      {HobList()
           .Handoff(0)
           .Guid(gPlatformInfoHobGuid, NoisyPlatformInfo(1, 0, 0, 0))
           .Guid(gPlatformInfoHobGuid, NoisyPlatformInfo(2, 0, 0, 0)),
       1, "two platform HOBs: the first in list order wins"},
      {HobList().Handoff(0).Guid(gDebugInfoDataGuid, Other).Guid(gPlatformInfoHobGuid, NoisyPlatformInfo(3, 0, 0, 0)),
       3, "a HOB of another name is passed over"},
      {HobList().Handoff(0).Raw(TooShortGuidHob).Guid(gPlatformInfoHobGuid, NoisyPlatformInfo(4, 0, 0, 0)), 4,
       "a GUID HOB too short for its name is passed over"},
      {HobList().Handoff(0).GuidWithLength(gPlatformInfoHobGuid, NoisyPlatformInfo(5, 0, 0, 0), 24 + 252), 5,
       "exactly 252 data bytes are enough"},
  };
  for (const HobCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    Start(WithHobs(C.Hobs));
    RunReport Run = Report();
    EXPECT_EQ(Result, EFI_SUCCESS);
    ASSERT_TRUE(Run.platform_info.has_value());
    EXPECT_EQ(Run.platform_info->info_word, C.Word);
  }
}

// Without a usable HOB nothing is published, the zero-filled record is given
// back, and the result is still a success, so the libraries stay up.
TEST_F(PublisherTest, MissingOrShortHobPublishesNothing) {
  struct MissingCase {
    std::vector<emu::HobSpec> Hobs;
    std::string Message;
    size_t GuidHobAssertions;
    const char *Why;
  };
  const MissingCase kCases[] = {
      {HobList().Handoff(0), kNotFoundMessage, 1, "no platform HOB"},
      {HobList().Handoff(0).GuidWithLength(gPlatformInfoHobGuid, NoisyPlatformInfo(5, 0, 0, 0), 24 + 251),
       kTooShortMessage, 0, "one data byte short of the last value"},
      {HobList().Handoff(0).GuidWithLength(gPlatformInfoHobGuid, {}, 24), kTooShortMessage, 0,
       "no data at all: found, and too short"},
  };
  for (const MissingCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    Start(WithHobs(C.Hobs));
    RunReport Run = Report();
    EXPECT_EQ(Result, EFI_SUCCESS);
    EXPECT_FALSE(Run.platform_info.has_value());
    EXPECT_EQ(FindProtocol(Run, "smm", gSmmQuorvelProtocolGuid), nullptr);
    EXPECT_EQ(CountAssertions(Run, "GuidHob != ((void *) 0)", kPublisherFile), C.GuidHobAssertions);
    EXPECT_EQ(Run.assertions.size(), C.GuidHobAssertions);
    EXPECT_EQ(MessageTexts(Run), (std::vector<std::string>{kEntryMessage, C.Message}));
    EXPECT_EQ(Run.messages.back().level, 0x80000000u);
    EXPECT_EQ(OutstandingBlocks(Run, "smram"), 1u) << "only the SMRAM map, which no destructor released";
    InImage([] { EXPECT_EQ(mPlatformInfo, nullptr); });
  }
}

// A refused install gives the record back and returns the refusal, so the
// destructors run as well and nothing stays in SMRAM.
TEST_F(PublisherTest, RefusedInstallFreesTheRecord) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.faults.push_back(Fault("SmmInstallProtocolInterface", 0, EFI_OUT_OF_RESOURCES, gSmmQuorvelProtocolGuid));
  Start(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Run.platform_info.has_value());
  EXPECT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)", kPublisherFile), 1u);
  EXPECT_EQ(MessageTexts(Run),
            (std::vector<std::string>{kEntryMessage, "\nASSERT_EFI_ERROR (Status = EFI_OUT_OF_RESOURCES)\n"}));
  EXPECT_EQ(OutstandingBlocks(Run, "smram"), 0u);
  InImage([] { EXPECT_EQ(mPlatformInfo, nullptr); });
}

// A failing service call ends the publisher with that call's status before it
// allocates anything; the destructors then release the SMRAM map.
TEST_F(PublisherTest, FailingServiceEndsBeforeAllocation) {
  // The libraries look up the SMM base protocol and the SMST first; the
  // publisher's lookups are the last of each in a healthy run.
  Start(PlatformScenario());
  const uint64_t LastSmmBaseLookup = CountCallsNaming(Report(), "LocateProtocol", "gEfiSmmBase2ProtocolGuid");
  const uint64_t LastSmstQuery = CountCalls(Report(), "GetSmstLocation");
  struct ServiceCase {
    FaultSpec Injected;
    const char *Why;
  };
  const ServiceCase kCases[] = {
      {Fault("LocateProtocol", LastSmmBaseLookup, EFI_NOT_FOUND, gEfiSmmBase2ProtocolGuid),
       "SMM base protocol not found"},
      {Fault("GetSmstLocation", LastSmstQuery, EFI_UNSUPPORTED), "no SMM system table"},
  };
  for (const ServiceCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.faults.push_back(C.Injected);
    Start(Spec);
    RunReport Run = Report();
    EXPECT_EQ(Result, C.Injected.status);
    EXPECT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)", kPublisherFile), 1u);
    EXPECT_EQ(CountCallsNaming(Run, "SmmInstallProtocolInterface", "gSmmQuorvelProtocolGuid"), 0u);
    EXPECT_EQ(OutstandingBlocks(Run, "smram"), 0u);
    InImage([] { EXPECT_EQ(mPlatformInfo, nullptr); });
  }
}

// A failed record allocation is returned as it is.
TEST_F(PublisherTest, FailingRecordAllocation) {
  // Find the record's allocation in a healthy run: the last SMM pool
  // allocation before the record's install.
  Start(PlatformScenario());
  uint64_t RecordCall = 0;
  for (const emu::ServiceCallRecord &Call : Report().calls) {
    if (Call.service == "SmmInstallProtocolInterface" &&
        Call.arguments.find("gSmmQuorvelProtocolGuid") != std::string::npos) {
      break;
    }
    if (Call.service == "SmmAllocatePool") {
      RecordCall = Call.service_call;
    }
  }
  ASSERT_NE(RecordCall, 0u);

  ScenarioSpec Spec = PlatformScenario();
  Spec.faults.push_back(Fault("SmmAllocatePool", RecordCall, EFI_OUT_OF_RESOURCES));
  Start(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)", kPublisherFile), 1u);
  EXPECT_EQ(CountCallsNaming(Run, "SmmInstallProtocolInterface", "gSmmQuorvelProtocolGuid"), 0u);
  EXPECT_EQ(OutstandingBlocks(Run, "smram"), 0u);
}

}  // namespace
}  // namespace quorvel::module_test
