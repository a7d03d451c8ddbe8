// Fault injection at the one interception point, and the call log it keeps.
#include <stdexcept>

#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

class PlatformFaults : public PlatformTest {
 protected:
  void WithFaults(std::vector<FaultSpec> faults) {
    ScenarioSpec scenario;
    scenario.faults = std::move(faults);
    Build(scenario);
  }
  EFI_STATUS Locate(const EFI_GUID &guid, VOID **interface) {
    return BS()->LocateProtocol(const_cast<EFI_GUID *>(&guid), nullptr, interface);
  }
  std::vector<const ServiceCallRecord *> Calls(const RunReport &report, const std::string &service) {
    std::vector<const ServiceCallRecord *> calls;
    for (const auto &call : report.calls) {
      if (call.service == service) calls.push_back(&call);
    }
    return calls;
  }
};

// Call N fails with the given status and does none of the service's work;
// the calls before and after it succeed; the log shows which was injected.
TEST_F(PlatformFaults, FailsTheNthCall) {
  WithFaults({Fault("SmmAllocatePool", 2, EFI_OUT_OF_RESOURCES)});
  VOID *sentinel = reinterpret_cast<VOID *>(0x5A5A);
  VOID *buffers[3] = {sentinel, sentinel, sentinel};
  const EFI_STATUS expected[3] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &buffers[i]), expected[i]) << i;
  }
  EXPECT_EQ(buffers[1], sentinel);
  RunReport report = Report();
  EXPECT_EQ(Pool(report, "smram").allocated_blocks, 2u);
  auto calls = Calls(report, "SmmAllocatePool");
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i]->service_call, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(calls[i]->status, expected[i]);
    EXPECT_EQ(calls[i]->injected, i == 1);
    EXPECT_NE(calls[i]->arguments.find("Size=16"), std::string::npos) << calls[i]->arguments;
  }
  EXPECT_LT(calls[0]->sequence, calls[1]->sequence);
}

// Call 0 with a GUID fails every call naming that GUID and no other; a
// failed lookup clears the out-pointer.
TEST_F(PlatformFaults, EveryCallForOneGuid) {
  WithFaults({Fault("LocateProtocol", 0, EFI_DEVICE_ERROR, gEfiSmmAccess2ProtocolGuid)});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    VOID *interface = reinterpret_cast<VOID *>(0x1);
    EXPECT_EQ(Locate(gEfiSmmAccess2ProtocolGuid, &interface), EFI_DEVICE_ERROR);
    EXPECT_EQ(interface, nullptr);
    EXPECT_EQ(Locate(gEfiSmmBase2ProtocolGuid, &interface), EFI_SUCCESS);
    EXPECT_NE(interface, nullptr);
  }
  RunReport report = Report();
  auto calls = Calls(report, "LocateProtocol");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_NE(calls[0]->arguments.find("gEfiSmmAccess2ProtocolGuid"), std::string::npos) << calls[0]->arguments;
  EXPECT_TRUE(calls[2]->injected);
  EXPECT_FALSE(calls[3]->injected);
}

// With a GUID, call N counts only the calls naming that GUID; and_later makes
// the N-th and every later counted call fail.
TEST_F(PlatformFaults, CountingAndLaterCalls) {
  struct Step {
    const EFI_GUID *guid;
    EFI_STATUS status;
  };
  struct FaultCase {
    const char *why;
    FaultSpec fault;
    std::vector<Step> steps;
  };
  const EFI_GUID &access = gEfiSmmAccess2ProtocolGuid;
  const EFI_GUID &base = gEfiSmmBase2ProtocolGuid;
  const FaultCase cases[] = {
      {"second call naming the GUID",
       Fault("LocateProtocol", 2, EFI_ABORTED, access),
       {{&access, EFI_SUCCESS}, {&base, EFI_SUCCESS}, {&access, EFI_ABORTED}, {&access, EFI_SUCCESS}}},
      {"second call and later",
       Fault("LocateProtocol", 2, EFI_ABORTED, std::nullopt, true),
       {{&access, EFI_SUCCESS}, {&base, EFI_ABORTED}, {&access, EFI_ABORTED}, {&base, EFI_ABORTED}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    WithFaults({c.fault});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      VOID *interface = nullptr;
      EXPECT_EQ(Locate(*c.steps[i].guid, &interface), c.steps[i].status) << "step " << i;
    }
  }
}

// A fault naming no service is bad scenario input.
TEST(PlatformFaultsInput, UnknownServiceIsRefused) {
  ScenarioSpec scenario;
  scenario.faults.push_back(Fault("SmmAlocatePool", 1, EFI_OUT_OF_RESOURCES));
  EXPECT_THROW(HostPlatform platform(scenario), std::invalid_argument);
  const std::vector<std::string> names = ServiceNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "RuntimeReportStatusCode"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Get64"), names.end());
}

}  // namespace
}  // namespace quorvel::emu::test
