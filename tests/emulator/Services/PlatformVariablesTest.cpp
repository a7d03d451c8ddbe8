// UEFI variables through the runtime GetVariable and the SMM variable
// protocol: one store, the standard size rules.
#include <array>

#include "emulator/PlatformTestSupport.h"
#include "Protocol/SmmVariable.h"

namespace quorvel::emu::test {
namespace {

// Reads variables from a prepared store through the runtime service and the SMM protocol and
// expects the same answers from both. The fixture builds a platform holding one variable with data
// and one without, and a table of calls is then run against each service in turn. A separate test
// builds its own platform with both services switched off, then adds the runtime one while the
// platform is live.
constexpr uint32_t kAttributes = 0x3;
const std::vector<uint8_t> kLevel = {1, 2, 3, 4, 5, 6, 7, 8};

class PlatformVariables : public PlatformTest {
 protected:
  void SetUp() override {
    ScenarioSpec scenario;
    scenario.variables.push_back({u"Level", gDebugMessageConfigGuid, kAttributes, kLevel, {}});
    // Exists with no data, so a read with size 0 and no buffer succeeds instead of asking for more
    // room.
    scenario.variables.push_back({u"Empty", gDebugMessageConfigGuid, kAttributes, {}, {}});
    Build(scenario);
  }
};

// A false size_given or data_given passes NULL for that pointer. size_after is what the size
// variable must hold after the call, and bad_argument tells whether the call must also record a
// violation.
struct VariableCase {
  const char *why;
  const char16_t *name;
  const EFI_GUID *guid;
  bool size_given;
  UINTN size;
  bool data_given;
  EFI_STATUS status;
  UINTN size_after;
  bool bad_argument;
};

// Exact and larger buffers succeed; one byte short gives the needed size; a
// size query may pass no buffer; a large enough size without a buffer and
// NULL names, GUIDs or sizes are refused as bad arguments.
TEST_F(PlatformVariables, SizeRulesForBothServices) {
  const VariableCase cases[] = {
      {"exact size", u"Level", &gDebugMessageConfigGuid, true, 8, true, EFI_SUCCESS, 8, false},
      {"larger buffer", u"Level", &gDebugMessageConfigGuid, true, 16, true, EFI_SUCCESS, 8, false},
      {"one byte short", u"Level", &gDebugMessageConfigGuid, true, 7, true, EFI_BUFFER_TOO_SMALL, 8, false},
      {"size query", u"Level", &gDebugMessageConfigGuid, true, 0, false, EFI_BUFFER_TOO_SMALL, 8, false},
      {"no buffer", u"Level", &gDebugMessageConfigGuid, true, 8, false, EFI_INVALID_PARAMETER, 8, true},
      {"empty variable", u"Empty", &gDebugMessageConfigGuid, true, 0, false, EFI_SUCCESS, 0, false},
      {"absent name", u"Other", &gDebugMessageConfigGuid, true, 8, true, EFI_NOT_FOUND, 8, false},
      {"other vendor", u"Level", &gEfiGenericVariableGuid, true, 8, true, EFI_NOT_FOUND, 8, false},
      {"NULL name", nullptr, &gDebugMessageConfigGuid, true, 8, true, EFI_INVALID_PARAMETER, 8, true},
      {"NULL vendor", u"Level", nullptr, true, 8, true, EFI_INVALID_PARAMETER, 8, true},
      {"NULL size", u"Level", &gDebugMessageConfigGuid, false, 0, true, EFI_INVALID_PARAMETER, 0, true},
  };
  auto *smm_variable = Locate<EFI_SMM_VARIABLE_PROTOCOL>(gEfiSmmVariableProtocolGuid, true);
  ASSERT_NE(smm_variable, nullptr);
  // SmmGetVariable takes no protocol pointer and has GetVariable's signature, so one loop can
  // drive both.
  const std::pair<const char *, EFI_GET_VARIABLE> services[] = {{"GetVariable", RT()->GetVariable},
                                                                {"SmmGetVariable", smm_variable->SmmGetVariable}};
  for (const auto &[service, get_variable] : services) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(service) + ": " + c.why);
      std::array<uint8_t, 16> data;
      // The fill shows which bytes the service wrote. With 16 offered for the 8-byte value,
      // data[8] must still be 0xEE; after a failure data[0] must be.
      data.fill(0xEE);
      UINTN size = c.size;
      UINT32 attributes = 0;
      EFI_STATUS status = get_variable(const_cast<CHAR16 *>(c.name), const_cast<EFI_GUID *>(c.guid), &attributes,
                                       c.size_given ? &size : nullptr, c.data_given ? data.data() : nullptr);
      EXPECT_EQ(status, c.status) << StatusName(status);
      if (c.size_given) {
        EXPECT_EQ(size, c.size_after);
      }
      if (status == EFI_SUCCESS && c.size_after != 0) {
        EXPECT_TRUE(std::equal(kLevel.begin(), kLevel.end(), data.begin()));
        EXPECT_EQ(data[8], 0xEE);
        EXPECT_EQ(attributes, kAttributes);
      } else if (c.data_given) {
        EXPECT_EQ(data[0], 0xEE) << "nothing is copied on failure";
      }
      // Taking the violations in every pass keeps one case's finding out of the next one's count.
      EXPECT_EQ(TakeViolations("bad-argument").size(), c.bad_argument ? 1u : 0u);
    }
  }
}

// Without the runtime variable service the slot is NULL; without the SMM
// protocol the SMM database does not have it.
TEST(PlatformVariablesAbsent, ServicesFollowTheScenario) {
  ScenarioSpec scenario;
  scenario.protocols.runtime_variable = false;
  scenario.protocols.smm_variable = false;
  HostPlatform platform(scenario);
  EXPECT_EQ(platform.SystemTable()->RuntimeServices->GetVariable, nullptr);
  // A non-null start value shows that the failed lookup itself clears the pointer.
  VOID *interface = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(platform.SmmSystemTable()->SmmLocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmVariableProtocolGuid), nullptr,
                                                         &interface),
            EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
  // Only the runtime service is added, and its slot is read again through the system table. The
  // final check also covers the failed lookup, which must not count as a violation.
  platform.InstallPlatformProtocol("runtime_variable");
  EXPECT_NE(platform.SystemTable()->RuntimeServices->GetVariable, nullptr);
  EXPECT_TRUE(platform.Report().violations.empty());
}

}  // namespace
}  // namespace quorvel::emu::test
