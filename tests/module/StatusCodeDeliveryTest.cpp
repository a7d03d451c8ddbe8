// Status-code delivery: the data header, the class filter, the protocol each
// report goes to, and what happens when a buffer cannot be had or freed.
#include "QuorvelEmu/ModuleHeaders.h"
#include "module/ModuleTestSupport.h"
#include "Protocol/StatusCode.h"

namespace quorvel::module_test {
namespace {

const std::string kDeliveryFile = "Library/StatusCodeDelivery/ReportStatusCodeEx.cpp";
constexpr EFI_GUID kSomeGuid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

class StatusCodeDeliveryTest : public ModuleTest {
 protected:
  // Sends one report from inside the image; returns its status and appends
  // what the platform received to Codes.
  EFI_STATUS Send(EFI_STATUS_CODE_TYPE Type, const EFI_GUID *CallerId, const EFI_GUID *DataType, const VOID *Data,
                  UINTN Size, std::vector<StatusCodeRecord> *Codes = nullptr) {
    size_t Before = Report().status_codes.size();
    EFI_STATUS Status = EFI_SUCCESS;
    InImage([&] { Status = ReportStatusCodeEx(Type, 0x01020304, 7, CallerId, DataType, Data, Size); });
    if (Codes != nullptr) {
      std::vector<StatusCodeRecord> All = Report().status_codes;
      Codes->assign(All.begin() + (std::ptrdiff_t)Before, All.end());
    }
    return Status;
  }
};

// Only the classes that the report mask enables are sent; every other type
// is refused without reaching a protocol.
TEST_F(StatusCodeDeliveryTest, ClassFilter) {
  struct ClassCase {
    uint64_t Mask;
    EFI_STATUS_CODE_TYPE Type;
    bool Sent;
    const char *Why;
  };
  const ClassCase kCases[] = {
      {7, 0x00000001, true, "progress"},
      {7, 0x00000002, true, "error"},
      {7, 0x90000002, true, "error with severity bits"},
      {7, 0x00000003, true, "debug"},
      {7, 0x00000000, false, "class 0"},
      {7, 0x00000004, false, "class 4"},
      {7, 0x00000100, false, "low 8 bits are 0"},
      {1, 0x00000001, true, "progress only: progress"},
      {1, 0x00000002, false, "progress only: error"},
      {1, 0x00000003, false, "progress only: debug"},
      {6, 0x00000001, false, "error and debug: progress"},
  };
  UINT8 Payload[4] = {1, 2, 3, 4};
  for (const ClassCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.settings["StatusCodeReportMask"] = C.Mask;
    Start(Spec);
    std::vector<StatusCodeRecord> Codes;
    EFI_STATUS Status = Send(C.Type, nullptr, nullptr, Payload, sizeof(Payload), &Codes);
    EXPECT_EQ(Status, C.Sent ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(Codes.size(), C.Sent ? 1u : 0u);
  }
}

// The data header: size 20, the data size, and the data type; a missing
// caller id or data type is replaced by the module's and the generic one.
TEST_F(StatusCodeDeliveryTest, DataHeaderAndIdentity) {
  Start(PlatformScenario());
  UINT8 Payload[5] = {9, 8, 7, 6, 5};
  std::vector<StatusCodeRecord> Codes;
  ASSERT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload, sizeof(Payload), &Codes), EFI_SUCCESS);
  ASSERT_EQ(Codes.size(), 1u);
  EXPECT_EQ(Codes[0].value, 0x01020304u);
  EXPECT_EQ(Codes[0].instance, 7u);
  EXPECT_EQ(Codes[0].header_size, 20u);
  EXPECT_EQ(Codes[0].data_size, 5u);
  EXPECT_EQ(Codes[0].buffer_size, 25u);
  EXPECT_EQ(Codes[0].data, std::vector<uint8_t>(Payload, Payload + 5));
  EXPECT_TRUE(SameGuid(Codes[0].caller_id, gEfiCallerIdGuid));
  EXPECT_TRUE(SameGuid(Codes[0].data_type, gEfiStatusCodeSpecificDataGuid));

  ASSERT_EQ(Send(EFI_PROGRESS_CODE, &kSomeGuid, &gDebugMessageConfigGuid, Payload, sizeof(Payload), &Codes),
            EFI_SUCCESS);
  ASSERT_EQ(Codes.size(), 1u);
  EXPECT_TRUE(SameGuid(Codes[0].caller_id, kSomeGuid));
  EXPECT_TRUE(SameGuid(Codes[0].data_type, gDebugMessageConfigGuid));
}

// Extended data above 64 KiB is copied whole, while the header's Size holds
// only the low 16 bits.
TEST_F(StatusCodeDeliveryTest, LargeExtendedData) {
  Start(PlatformScenario());
  std::vector<UINT8> Payload(70000);
  for (size_t Index = 0; Index < Payload.size(); Index++) {
    Payload[Index] = (UINT8)(Index * 7);
  }
  std::vector<StatusCodeRecord> Codes;
  ASSERT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload.data(), Payload.size(), &Codes), EFI_SUCCESS);
  ASSERT_EQ(Codes.size(), 1u);
  EXPECT_EQ(Codes[0].buffer_size, 70020u);
  EXPECT_EQ(Codes[0].data_size, 70000u & 0xFFFF);
  EXPECT_EQ(Codes[0].data, std::vector<uint8_t>(Payload.begin(), Payload.begin() + (70000 & 0xFFFF)));
}

// A report without extended data carries the bare 20-byte header and raises
// no check.
TEST_F(StatusCodeDeliveryTest, NoExtendedData) {
  Start(PlatformScenario());
  std::vector<StatusCodeRecord> Codes;
  ASSERT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, nullptr, 0, &Codes), EFI_SUCCESS);
  ASSERT_EQ(Codes.size(), 1u);
  EXPECT_EQ(Codes[0].header_size, 20u);
  EXPECT_EQ(Codes[0].data_size, 0u);
  EXPECT_EQ(Codes[0].buffer_size, 20u);
  EXPECT_TRUE(Report().assertions.empty());
}

// A data size whose buffer size (header included) would wrap around is
// refused before any allocation; one byte less reaches the pool, which
// cannot hold it either.
TEST_F(StatusCodeDeliveryTest, DataSizeThatWouldWrap) {
  struct WrapCase {
    UINTN Size;
    size_t Allocations;
    const char *Why;
  };
  const WrapCase kCases[] = {
      {~(UINTN)0 - 19, 0, "header plus data wraps to 0"},
      {~(UINTN)0 - 20, 1, "largest size that does not wrap"},
  };
  UINT8 Payload[1] = {1};
  for (const WrapCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    Start(PlatformScenario());
    const size_t Before = CountCalls(Report(), "SmmAllocatePool");
    std::vector<StatusCodeRecord> Codes;
    EXPECT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload, C.Size, &Codes), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Codes.empty());
    EXPECT_EQ(CountCalls(Report(), "SmmAllocatePool") - Before, C.Allocations);
  }
}

// Inconsistent data arguments are reported; a size without data still sends
// a zero-filled data area, never stale pool contents.
TEST_F(StatusCodeDeliveryTest, InconsistentDataArguments) {
  Start(PlatformScenario());
  // Leave a dirty block of exactly the size the report will take, so that a
  // data area left unwritten would show.
  InImage([] {
    VOID *Dirty = AllocatePool(20 + 16);
    ASSERT_NE(Dirty, nullptr);
    SetMem(Dirty, 20 + 16, 0xAB);
    FreePool(Dirty);
  });
  std::vector<StatusCodeRecord> Codes;
  ASSERT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, nullptr, 16, &Codes), EFI_SUCCESS);
  RunReport Run = Report();
  ASSERT_EQ(Run.assertions.size(), 1u);
  EXPECT_EQ(Run.assertions[0].file, kDeliveryFile);
  EXPECT_EQ(Run.assertions[0].line, 443u);
  EXPECT_EQ(Run.assertions[0].description, "!((ExtendedData == ((void *) 0)) && (ExtendedDataSize != 0))");
  ASSERT_FALSE(Codes.empty());
  EXPECT_EQ(Codes.back().data, std::vector<uint8_t>(16, 0));

  UINT8 Payload[1] = {1};
  ASSERT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload, 0, &Codes), EFI_SUCCESS);
  Run = Report();
  ASSERT_EQ(Run.assertions.size(), 2u);
  EXPECT_EQ(Run.assertions[1].line, 444u);
  EXPECT_EQ(Run.assertions[1].description, "!((ExtendedData != ((void *) 0)) && (ExtendedDataSize == 0))");
  EXPECT_EQ(Codes.back().data_size, 0u);
}

// While no SMM status-code protocol is installed, reports go to the runtime
// one; once the SMM one appears, the next report finds it and keeps it.
TEST_F(StatusCodeDeliveryTest, RuntimeRouteUntilTheSmmProtocolAppears) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.protocols.smm_status_code = false;
  Start(Spec);
  RunReport Run = Report();
  ASSERT_FALSE(Run.messages.empty());
  for (const MessageRecord &Message : Run.messages) {
    EXPECT_EQ(Message.route, "runtime");
  }

  // A stand-in SMM status-code protocol, in SMRAM like every SMM interface.
  static std::vector<EFI_STATUS_CODE_TYPE> Received;
  static const EFI_SMM_STATUS_CODE_PROTOCOL *ReceivedThis;
  Received.clear();
  struct Listener {
    static EFI_STATUS EFIAPI Report(const EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE Type,
                                    EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID *, EFI_STATUS_CODE_DATA *) {
      ReceivedThis = This;
      Received.push_back(Type);
      return EFI_MEDIA_CHANGED;
    }
  };
  EFI_SMM_STATUS_CODE_PROTOCOL *Interface = nullptr;
  InImage([&] {
    EXPECT_EQ(mReportStatusCode, nullptr);
    ASSERT_EQ(gSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(*Interface), (VOID **)&Interface), EFI_SUCCESS);
    Interface->ReportStatusCode = Listener::Report;
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(gSmst->SmmInstallProtocolInterface(&Handle, const_cast<EFI_GUID *>(&gEfiSmmStatusCodeProtocolGuid),
                                                 EFI_NATIVE_INTERFACE, Interface),
              EFI_SUCCESS);
  });
  UINT8 Payload[1] = {1};
  EXPECT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload, 1), EFI_MEDIA_CHANGED) << "the protocol's status";
  EXPECT_EQ(Send(EFI_DEBUG_CODE, nullptr, nullptr, Payload, 1), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Received, (std::vector<EFI_STATUS_CODE_TYPE>{EFI_PROGRESS_CODE, EFI_DEBUG_CODE}));
  EXPECT_EQ(ReceivedThis, Interface);
  InImage([&] {
    EXPECT_EQ(mStatusCodeProtocol, Interface);
    EXPECT_EQ(mReportStatusCode, Listener::Report);
  });
}

// An SMM status-code protocol installed with a NULL interface has no routine
// to call: a report finds it, takes the runtime route, keeps nothing, and
// looks again next time.
TEST_F(StatusCodeDeliveryTest, SmmProtocolWithoutInterfaceTakesTheRuntimeRoute) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.protocols.smm_status_code = false;
  Start(Spec);
  emu::StepSpec Install;
  Install.kind = emu::StepSpec::Kind::InstallProtocol;
  Install.protocol = "smm_status_code";
  Install.null_interface = true;
  Platform->RunStep(Install);
  const RunReport Installing = Report();
  const emu::ProtocolRecord *Installed = FindProtocol(Installing, "smm", gEfiSmmStatusCodeProtocolGuid);
  ASSERT_NE(Installed, nullptr);
  EXPECT_EQ(Installed->interface, 0u);

  const size_t LookupsBefore = CountCallsNaming(Report(), "SmmLocateProtocol", "gEfiSmmStatusCodeProtocolGuid");
  UINT8 Payload[1] = {1};
  for (int Index = 0; Index < 2; Index++) {
    std::vector<StatusCodeRecord> Codes;
    EXPECT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload, 1, &Codes), EFI_SUCCESS);
    ASSERT_EQ(Codes.size(), 1u);
    EXPECT_EQ(Codes[0].route, "runtime");
  }
  EXPECT_EQ(CountCallsNaming(Report(), "SmmLocateProtocol", "gEfiSmmStatusCodeProtocolGuid") - LookupsBefore, 2u);
  InImage([] {
    EXPECT_EQ(mStatusCodeProtocol, nullptr);
    EXPECT_EQ(mReportStatusCode, nullptr);
  });
}

// The SMM protocol is looked up once; later reports go straight to it.
TEST_F(StatusCodeDeliveryTest, SmmProtocolIsLookedUpOnce) {
  Start(PlatformScenario());
  // A progress code asks for no print level, so any SMM lookup during these
  // reports would be the status-code protocol's.
  size_t Before = CountCalls(Report(), "SmmLocateProtocol");
  UINT8 Payload[1] = {1};
  for (int Index = 0; Index < 3; Index++) {
    EXPECT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload, 1), EFI_SUCCESS);
  }
  EXPECT_EQ(CountCalls(Report(), "SmmLocateProtocol"), Before);
  InImage([] { EXPECT_NE(mReportStatusCode, nullptr); });
}

// Without any status-code protocol, or without a buffer, nothing is sent.
TEST_F(StatusCodeDeliveryTest, NothingToDeliverWith) {
  UINT8 Payload[1] = {1};
  {
    SCOPED_TRACE("no status-code protocol at all");
    ScenarioSpec Spec = PlatformScenario();
    Spec.protocols.smm_status_code = false;
    Spec.protocols.runtime_status_code = false;
    Start(Spec);
    std::vector<StatusCodeRecord> Codes;
    EXPECT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload, 1, &Codes), EFI_UNSUPPORTED);
    EXPECT_TRUE(Codes.empty());
  }
  {
    SCOPED_TRACE("no SMM pool");
    ScenarioSpec Spec = PlatformScenario();
    Spec.faults.push_back(Fault("SmmAllocatePool", 0, EFI_OUT_OF_RESOURCES));
    Start(Spec);
    std::vector<StatusCodeRecord> Codes;
    EXPECT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload, 1, &Codes), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Codes.empty());
  }
}

// A buffer that cannot be freed is reported by the allocator, and the
// report's own status is returned all the same.
TEST_F(StatusCodeDeliveryTest, FailedFreeIsReported) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.faults.push_back(Fault("SmmFreePool", 0, EFI_INVALID_PARAMETER));
  Start(Spec);
  AllowedViolation = "leak";  // every report's buffer stays allocated
  const std::string AllocatorFile = "Platform/Library/SmmMemoryAllocation.cpp";
  size_t Before = CountAssertions(Report(), "!EFI_ERROR (Status)", AllocatorFile);
  UINT8 Payload[1] = {1};
  EXPECT_EQ(Send(EFI_PROGRESS_CODE, nullptr, nullptr, Payload, 1), EFI_SUCCESS);
  EXPECT_EQ(CountAssertions(Report(), "!EFI_ERROR (Status)", AllocatorFile), Before + 1);
}

}  // namespace
}  // namespace quorvel::module_test
