// The call log of every served service: each IN argument by its name, and
// after " -> " what the service wrote through its OUT arguments. The JSON
// report's calls and the trace-event file carry the same text.
#include <functional>

#include "Protocol/SmmVariable.h"
#include "QuorvelEmu/FirmwareServices.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/TraceEvents.h"
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

// The log has no name for this GUID, so the cases expect its digits,
// 5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4; a GUID such as gEfiSmmBase2ProtocolGuid is expected by its
// symbol. The lookup cases count on nothing but the case itself having installed it.
const EFI_GUID kTestProtocolGuid = {0x5C1E0A2B, 0x77D1, 0x4B3E, {0x8E, 0x40, 0x1F, 0x62, 0x9A, 0x0B, 0x33, 0xC4}};
// Four bytes, a length the variable cases depend on: GetVariable offers 16 and gets "4 bytes" with
// the data 40 00 00 80, SmmGetVariable offers 2 and is told "needs 4". Changing the contents means
// changing those literals too.
const std::vector<uint8_t> kVariableData = {0x40, 0x00, 0x00, 0x80};
constexpr uint32_t kVariableAttributes = 0x3;

// The call log's form of an address (upper-case hex, no leading zeros).
std::string Hex(const void *pointer) {
  // Null has its own word in the log, so an absent context or buffer is expected as NULL and not
  // as 0x0.
  if (pointer == nullptr) return "NULL";
  // Room for "0x", the 16 digits of a 64-bit address and the terminator, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

// Does nothing when signalled; the event cases need a callable notification function, and the
// CreateEvent case also looks for its address after NotifyFunction=.
VOID EFIAPI IgnoreEvent(EFI_EVENT, VOID *) {}
EFI_STATUS EFIAPI IgnoreSmmNotify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  return EFI_SUCCESS;
}

// The case table's lambdas are not members of the fixture: they get it by reference, so whatever
// they use of it must be public. The helpers below make service calls of their own, which enter
// the same call log as the call under test.
class ServiceArguments : public PlatformTest {
 public:
  // The case table below calls the services through these.
  using PlatformTest::BS;
  using PlatformTest::Locate;
  using PlatformTest::RT;
  using PlatformTest::Smst;

 protected:
  // Gives the fixture a platform before the test body starts; the test then calls Fresh() again
  // ahead of each case, which replaces this one.
  void SetUp() override { Fresh(); }
  // A new platform for each case, so that no case sees another's installs.
  void Fresh() {
    ScenarioSpec scenario;
    // The single variable GetVariable and SmmGetVariable look up. Name and vendor GUID must stay
    // the pair those two cases pass, or the calls would not find it.
    scenario.variables.push_back({u"Level", gDebugMessageConfigGuid, kVariableAttributes, kVariableData, {}});
    BuildAfter(scenario);
  }

 public:
  // An SMRAM block, so that an SMM install of it is in order.
  VOID *SmramBlock() {
    // Stays null if the allocation fails: the EXPECT records the failure but lets the case go on
    // with a null block.
    VOID *block = nullptr;
    EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &block), EFI_SUCCESS);
    return block;
  }
  // The CreateEvent made here is logged ahead of the call the case is about. The caller owns the
  // event; only the CloseEvent case closes it again.
  EFI_EVENT Event() {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &IgnoreEvent, nullptr, &event), EFI_SUCCESS);
    return event;
  }
  // Puts the test protocol on a new handle, in the SMM database when smm is true and in the boot
  // services' one otherwise. The pointer stays installed after the calling lambda returns, which
  // is why callers pass a static object or an SMRAM block and not a local.
  EFI_HANDLE Installed(bool smm, VOID *interface) {
    // A null handle asks the install service to create one and write it back; a handle already in
    // use would get the protocol added to it.
    EFI_HANDLE handle = nullptr;
    auto *guid = const_cast<EFI_GUID *>(&kTestProtocolGuid);
    EXPECT_EQ(smm ? Smst()->SmmInstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, interface)
                  : BS()->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, interface),
              EFI_SUCCESS);
    return handle;
  }
};

// One call of a service and the fragments its log entry must hold, in order.
struct ArgumentCase {
  // A reference, so the row must outlive the table; the cases bind the services' named constants.
  // Its name is the key both for the completeness check and for finding the call in the log.
  const ServiceInfo &service;
  // The fragments can only be put together while the call is made, because they hold addresses of
  // the lambda's own locals and values the service wrote. They are returned as strings, so they
  // stay usable once those locals are gone.
  std::function<std::vector<std::string>(ServiceArguments &)> call;
};

// In each case the call under test must be the last one of its service, since the test reads the
// newest log entry of that name. Calls of other services before or after it, such as an install or
// a free, do not disturb the lookup.
std::vector<ArgumentCase> AllCases() {
  auto *test_guid = const_cast<EFI_GUID *>(&kTestProtocolGuid);
  return {
      {kAllocatePool,
       [](ServiceArguments &t) -> std::vector<std::string> {
         VOID *buffer = nullptr;
         EXPECT_EQ(t.BS()->AllocatePool(EfiBootServicesData, 24, &buffer), EFI_SUCCESS);
         const std::string in = "PoolType=EfiBootServicesData Size=24 Buffer=" + Hex(&buffer);
         // FreePool gets the pointer by value, so buffer still holds the allocated address when
         // the "-> " fragment is built from it below.
         EXPECT_EQ(t.BS()->FreePool(buffer), EFI_SUCCESS);
         return {in, "-> " + Hex(buffer)};
       }},
      {kFreePool,
       [](ServiceArguments &t) -> std::vector<std::string> {
         VOID *buffer = nullptr;
         EXPECT_EQ(t.BS()->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
         EXPECT_EQ(t.BS()->FreePool(buffer), EFI_SUCCESS);
         // The service has no OUT argument, so no "-> " fragment is expected.
         return {"Buffer=" + Hex(buffer)};
       }},
      {kCreateEvent,
       [](ServiceArguments &t) -> std::vector<std::string> {
         EFI_EVENT event = nullptr;
         // Gives NotifyContext a real address to show; the CreateEventEx case below passes null
         // and covers the NULL form.
         int context = 0;
         EXPECT_EQ(t.BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &IgnoreEvent, &context, &event), EFI_SUCCESS);
         // The type is expected in hex and the task priority level in decimal: EVT_NOTIFY_SIGNAL
         // is 0x200 and TPL_CALLBACK is 8. Event= shows where the handle is to be written, the
         // part after the arrow the handle itself.
         return {"Type=0x200 NotifyTpl=8 NotifyFunction=" + Hex(reinterpret_cast<void *>(&IgnoreEvent)) +
                     " NotifyContext=" + Hex(&context) + " Event=" + Hex(&event),
                 "-> " + Hex(event)};
       }},
      {kCreateEventEx,
       [](ServiceArguments &t) -> std::vector<std::string> {
         EFI_EVENT event = nullptr;
         EXPECT_EQ(t.BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &IgnoreEvent, nullptr,
                                         &gEfiEventExitBootServicesGuid, &event),
                   EFI_SUCCESS);
         return {"Type=0x200 NotifyTpl=16",
                 "NotifyContext=NULL EventGroup=gEfiEventExitBootServicesGuid Event=" + Hex(&event),
                 "-> " + Hex(event)};
       }},
      {kSignalEvent,
       [](ServiceArguments &t) -> std::vector<std::string> {
         EFI_EVENT event = t.Event();
         EXPECT_EQ(t.BS()->SignalEvent(event), EFI_SUCCESS);
         return {"Event=" + Hex(event)};
       }},
      {kCloseEvent,
       [](ServiceArguments &t) -> std::vector<std::string> {
         EFI_EVENT event = t.Event();
         EXPECT_EQ(t.BS()->CloseEvent(event), EFI_SUCCESS);
         return {"Event=" + Hex(event)};
       }},
      {kInstallProtocolInterface,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         // Static because the platform still holds this pointer after the lambda has returned,
         // when the report is taken.
         static int interface = 0;
         EFI_HANDLE handle = nullptr;
         EXPECT_EQ(t.BS()->InstallProtocolInterface(&handle, test_guid, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
         // The handle before the call (none yet) and the one written.
         return {
             "Handle=NULL Protocol=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 InterfaceType=0 Interface=" + Hex(&interface),
             "-> Handle=" + Hex(handle)};
       }},
      {kUninstallProtocolInterface,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         static int interface = 0;
         EFI_HANDLE handle = t.Installed(false, &interface);
         // Uninstalling must name the same interface pointer that was installed; with another one
         // the service does not find the pair to remove.
         EXPECT_EQ(t.BS()->UninstallProtocolInterface(handle, test_guid, &interface), EFI_SUCCESS);
         return {"Handle=" + Hex(handle) +
                 " Protocol=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 Interface=" + Hex(&interface)};
       }},
      {kHandleProtocol,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         static int interface = 0;
         EFI_HANDLE handle = t.Installed(false, &interface);
         VOID *found = nullptr;
         EXPECT_EQ(t.BS()->HandleProtocol(handle, test_guid, &found), EFI_SUCCESS);
         // Interface= is the address of the out-pointer, while the value after the arrow is what
         // was stored there, which must be the very object installed above.
         return {"Handle=" + Hex(handle) + " Protocol=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 Interface=" + Hex(&found),
                 "-> " + Hex(&interface)};
       }},
      {kRegisterProtocolNotify,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         EFI_EVENT event = t.Event();
         VOID *registration = nullptr;
         EXPECT_EQ(t.BS()->RegisterProtocolNotify(test_guid, event, &registration), EFI_SUCCESS);
         return {"Event=" + Hex(event) + " Registration=" + Hex(&registration), "-> " + Hex(registration)};
       }},
      {kLocateHandle,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         static int interface = 0;
         EFI_HANDLE handle = t.Installed(false, &interface);
         EFI_HANDLE found[2] = {};
         // Two 8-byte handles make the BufferSize=16 of the entry. Only one handle has the
         // protocol, so the service writes back 8.
         UINTN size = sizeof(found);
         EXPECT_EQ(t.BS()->LocateHandle(ByProtocol, test_guid, nullptr, &size, found), EFI_SUCCESS);
         // BufferSize is both input and output: the entry must keep the 16 it had before the call
         // beside the 8 written by it, hence the literals and not the variable size.
         return {"SearchType=2 Protocol=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 SearchKey=NULL BufferSize=16 Buffer=" +
                     Hex(found),
                 "-> 1 handle(s) " + Hex(handle) + ", BufferSize=8"};
       }},
      {kInstallConfigurationTable,
       [](ServiceArguments &t) -> std::vector<std::string> {
         static int table = 0;
         EXPECT_EQ(t.BS()->InstallConfigurationTable(const_cast<EFI_GUID *>(&kTestProtocolGuid), &table), EFI_SUCCESS);
         return {"Guid=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 Table=" + Hex(&table)};
       }},
      {kLocateProtocol,
       [](ServiceArguments &t) -> std::vector<std::string> {
         VOID *found = nullptr;
         // Nothing is installed by the case: the platform itself publishes this protocol, and the
         // expected address is whatever the lookup returned.
         EXPECT_EQ(t.BS()->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, &found),
                   EFI_SUCCESS);
         return {"Protocol=gEfiSmmBase2ProtocolGuid Registration=NULL Interface=" + Hex(&found), "-> " + Hex(found)};
       }},
      {kConvertPointer,
       [](ServiceArguments &t) -> std::vector<std::string> {
         static int target = 0;
         VOID *pointer = &target;
         EXPECT_EQ(t.RT()->ConvertPointer(0, &pointer), EFI_SUCCESS);
         // Address is read and written through, so the entry holds the pointer from before the
         // call in brackets and the one after it behind the arrow. The first is taken from target
         // because pointer may have been changed by then.
         return {"DebugDisposition=0 Address=" + Hex(&pointer) + " (*Address=" + Hex(&target) + ")",
                 "-> " + Hex(pointer)};
       }},
      {kGetVariable,
       [](ServiceArguments &t) -> std::vector<std::string> {
         UINT32 attributes = 0;
         // More than the 4 bytes the variable has, so the call succeeds; the log must still say
         // DataSize=16, the size on entry, although size itself reads 4 afterwards.
         UINTN size = 16;
         uint8_t data[16] = {};
         EXPECT_EQ(t.RT()->GetVariable(const_cast<CHAR16 *>(u"Level"), const_cast<EFI_GUID *>(&gDebugMessageConfigGuid),
                                       &attributes, &size, data),
                   EFI_SUCCESS);
         return {"VariableName=\"Level\" VendorGuid=gDebugMessageConfigGuid Attributes=" + Hex(&attributes) +
                     " DataSize=16 Data=" + Hex(data),
                 "-> 4 bytes, attributes 0x3, Data=40 00 00 80"};
       }},
      {kSmmInstallConfigurationTable,
       [](ServiceArguments &t) -> std::vector<std::string> {
         static int table = 0;
         EFI_SMM_SYSTEM_TABLE2 *smst = t.Smst();
         EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &kTestProtocolGuid, &table, sizeof(table)), EFI_SUCCESS);
         // TableSize=4 is sizeof(int), the size of the static table above.
         return {"SystemTable=" + Hex(smst) + " Guid=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 Table=" + Hex(&table) +
                 " TableSize=4"};
       }},
      {kSmmAllocatePool,
       [](ServiceArguments &t) -> std::vector<std::string> {
         VOID *buffer = nullptr;
         // SMM pool is asked for with a runtime memory type; the boot services data type of the
         // AllocatePool case is not one that SMM pool hands out.
         EXPECT_EQ(t.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 40, &buffer), EFI_SUCCESS);
         const std::string in = "PoolType=EfiRuntimeServicesData Size=40 Buffer=" + Hex(&buffer);
         EXPECT_EQ(t.Smst()->SmmFreePool(buffer), EFI_SUCCESS);
         return {in, "-> " + Hex(buffer)};
       }},
      {kSmmFreePool,
       [](ServiceArguments &t) -> std::vector<std::string> {
         VOID *buffer = t.SmramBlock();
         EXPECT_EQ(t.Smst()->SmmFreePool(buffer), EFI_SUCCESS);
         return {"Buffer=" + Hex(buffer)};
       }},
      {kSmmInstallProtocolInterface,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         VOID *interface = t.SmramBlock();
         EFI_HANDLE handle = nullptr;
         EXPECT_EQ(t.Smst()->SmmInstallProtocolInterface(&handle, test_guid, EFI_NATIVE_INTERFACE, interface),
                   EFI_SUCCESS);
         return {
             "Handle=NULL Protocol=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 InterfaceType=0 Interface=" + Hex(interface),
             "-> Handle=" + Hex(handle)};
       }},
      {kSmmUninstallProtocolInterface,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         VOID *interface = t.SmramBlock();
         EFI_HANDLE handle = t.Installed(true, interface);
         EXPECT_EQ(t.Smst()->SmmUninstallProtocolInterface(handle, test_guid, interface), EFI_SUCCESS);
         return {"Handle=" + Hex(handle) +
                 " Protocol=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 Interface=" + Hex(interface)};
       }},
      {kSmmHandleProtocol,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         EFI_HANDLE handle = t.Installed(true, t.SmramBlock());
         // Asked for a protocol the handle lacks: EFI_UNSUPPORTED, and NULL written.
         VOID *found = &found;
         EXPECT_EQ(t.Smst()->SmmHandleProtocol(handle, const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), &found),
                   EFI_UNSUPPORTED);
         // found started as its own address, so null here shows that the service wrote it and did
         // not merely leave it alone.
         EXPECT_EQ(found, nullptr);
         (void)test_guid;
         return {"Handle=" + Hex(handle) + " Protocol=gEfiSmmBase2ProtocolGuid Interface=" + Hex(&found), "-> NULL"};
       }},
      {kSmmRegisterProtocolNotify,
       [](ServiceArguments &t) -> std::vector<std::string> {
         // Must start as null, because the expected text includes *Registration=NULL. The value is
         // logged as an input since this service reads it when Function is null, to remove an
         // earlier registration.
         VOID *registration = nullptr;
         EXPECT_EQ(t.Smst()->SmmRegisterProtocolNotify(&kTestProtocolGuid, &IgnoreSmmNotify, &registration),
                   EFI_SUCCESS);
         return {"Protocol=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 Function=" +
                     Hex(reinterpret_cast<void *>(&IgnoreSmmNotify)) + " Registration=" + Hex(&registration) +
                     " *Registration=NULL",
                 "-> " + Hex(registration)};
       }},
      {kSmmLocateHandle,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         (void)t.Installed(true, t.SmramBlock());
         // A size of 0 with no buffer is the usual way to ask how much room is needed: the call
         // fails with EFI_BUFFER_TOO_SMALL and writes 8, one handle's size. The entry must show
         // that written size even though the call failed.
         UINTN size = 0;
         EXPECT_EQ(t.Smst()->SmmLocateHandle(ByProtocol, test_guid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
         return {"SearchType=2 Protocol=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 SearchKey=NULL BufferSize=0 Buffer=NULL",
                 "-> BufferSize=8"};
       }},
      {kSmmLocateProtocol,
       [test_guid](ServiceArguments &t) -> std::vector<std::string> {
         // Starts as its own address, a value that is not null, so the "-> NULL" in the entry can
         // only come from a write. The protocol is not installed on this fresh platform, hence
         // EFI_NOT_FOUND.
         VOID *found = &found;
         EXPECT_EQ(t.Smst()->SmmLocateProtocol(test_guid, nullptr, &found), EFI_NOT_FOUND);
         return {"Protocol=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 Registration=NULL Interface=" + Hex(&found), "-> NULL"};
       }},
      {kInSmm,
       [](ServiceArguments &t) -> std::vector<std::string> {
         auto *base = t.Locate<EFI_SMM_BASE2_PROTOCOL>(gEfiSmmBase2ProtocolGuid, false);
         // Starts as FALSE, the opposite of what is expected, so that TRUE has to come from the
         // call.
         BOOLEAN in_smram = FALSE;
         EXPECT_EQ(base->InSmm(base, &in_smram), EFI_SUCCESS);
         return {"This=" + Hex(base) + " InSmram=" + Hex(&in_smram), "-> TRUE"};
       }},
      {kGetSmstLocation,
       [](ServiceArguments &t) -> std::vector<std::string> {
         auto *base = t.Locate<EFI_SMM_BASE2_PROTOCOL>(gEfiSmmBase2ProtocolGuid, false);
         EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
         EXPECT_EQ(base->GetSmstLocation(base, &smst), EFI_SUCCESS);
         return {"This=" + Hex(base) + " Smst=" + Hex(&smst), "-> " + Hex(smst)};
       }},
      {kGetCapabilities,
       [](ServiceArguments &t) -> std::vector<std::string> {
         auto *access = t.Locate<EFI_SMM_ACCESS2_PROTOCOL>(gEfiSmmAccess2ProtocolGuid, false);
         EFI_SMRAM_DESCRIPTOR map[2] = {};
         // Room for two 32-byte descriptors, logged as 64; the platform reports one region, so 32
         // comes back and only SmramMap[0] is listed.
         UINTN size = sizeof(map);
         EXPECT_EQ(access->GetCapabilities(access, &size, map), EFI_SUCCESS);
         // With three full 16-digit values the text is 141 characters long, so it fits with its
         // terminator and is not cut short.
         char written[160];
         // The region's addresses and size are the platform's choice, so they are taken from the
         // descriptor just returned; the map size and the region state are fixed expectations.
         std::snprintf(written, sizeof(written),
                       "-> SmramMapSize=32 SmramMap[0]={PhysicalStart=0x%llX CpuStart=0x%llX PhysicalSize=0x%llX "
                       "RegionState=0xA}",
                       static_cast<unsigned long long>(map[0].PhysicalStart),
                       static_cast<unsigned long long>(map[0].CpuStart),
                       static_cast<unsigned long long>(map[0].PhysicalSize));
         return {"This=" + Hex(access) + " SmramMapSize=64 SmramMap=" + Hex(map), written};
       }},
      {kSmmGetVariable,
       [](ServiceArguments &t) -> std::vector<std::string> {
         auto *variable = t.Locate<EFI_SMM_VARIABLE_PROTOCOL>(gEfiSmmVariableProtocolGuid, true);
         // Less than the variable's 4 bytes, so the call fails and reports the size it needs.
         // Attributes and Data are null here to cover their NULL form.
         UINTN size = 2;
         EXPECT_EQ(variable->SmmGetVariable(const_cast<CHAR16 *>(u"Level"),
                                            const_cast<EFI_GUID *>(&gDebugMessageConfigGuid), nullptr, &size, nullptr),
                   EFI_BUFFER_TOO_SMALL);
         return {"VariableName=\"Level\" VendorGuid=gDebugMessageConfigGuid Attributes=NULL DataSize=2 Data=NULL",
                 "-> needs 4"};
       }},
      {kRuntimeReportStatusCode,
       [](ServiceArguments &t) -> std::vector<std::string> {
         auto *status_code = t.Locate<EFI_STATUS_CODE_PROTOCOL>(gEfiStatusCodeRuntimeProtocolGuid, false);
         EXPECT_EQ(
             status_code->ReportStatusCode(0x2, 0x3051000, 7, const_cast<EFI_GUID *>(&kTestProtocolGuid), nullptr),
             EFI_SUCCESS);
         // Type and Value are expected in hex, Instance in decimal. This protocol's function takes
         // no This pointer, unlike the SMM one in the next case.
         return {"Type=0x2 Value=0x3051000 Instance=7 CallerId=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 Data=NULL"};
       }},
      {kReportStatusCode,
       [](ServiceArguments &t) -> std::vector<std::string> {
         auto *status_code = t.Locate<EFI_SMM_STATUS_CODE_PROTOCOL>(gEfiSmmStatusCodeProtocolGuid, true);
         EXPECT_EQ(status_code->ReportStatusCode(status_code, 0x1, 0x10, 0, nullptr, nullptr), EFI_SUCCESS);
         return {"This=" + Hex(status_code) + " Type=0x1 Value=0x10 Instance=0 CallerId=NULL Data=NULL"};
       }},
      {kGet64,
       [](ServiceArguments &t) -> std::vector<std::string> {
         auto *pcd = t.Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid, true);
         (void)pcd->Get64(&kTestProtocolGuid, 0x77);
         // The token has no value on this platform, which the log tells apart from a setting that
         // really is 0 by "not set". The suffix marks which of the PCD protocol's instances took
         // the call.
         return {"Guid=5C1E0A2B-77D1-4B3E-8E40-1F629A0B33C4 TokenNumber=0x77 (SMM instance)", "-> not set, 0"};
       }},
  };
}

// Searches from the newest call back, so that an earlier call of the same service, made while the
// platform or the case was being set up, is not taken for the one under test. The pointer leads
// into report.calls and lasts only as long as the report.
const ServiceCallRecord *LastCallOf(const RunReport &report, const std::string &service) {
  for (auto at = report.calls.rbegin(); at != report.calls.rend(); ++at) {
    if (at->service == service) return &*at;
  }
  return nullptr;
}

// Every service the platform serves has a case, and each call's log entry
// names every argument with the value given and, after " -> ", the values
// written through its out-pointers; the three outputs carry the same text.
TEST_F(ServiceArguments, EveryServedServiceLogsItsArguments) {
  const std::vector<ArgumentCase> cases = AllCases();
  for (const ServiceInfo &row : kFirmwareServices) {
    // Rows the platform does not serve need no case.
    if (!row.Served()) continue;
    // Names are compared as text, so the match does not depend on the table and the case sharing
    // one ServiceInfo object. A missing case is an EXPECT, so one run lists every service without
    // one.
    const auto found = std::find_if(cases.begin(), cases.end(),
                                    [&](const ArgumentCase &c) { return std::string(c.service.name) == row.name; });
    EXPECT_NE(found, cases.end()) << row.name << " has no case";
  }
  for (const ArgumentCase &c : cases) {
    SCOPED_TRACE(c.service.name);
    Fresh();
    const std::vector<std::string> fragments = c.call(*this);
    // Taken after the call and before the next Fresh(), so it covers this case's platform alone.
    const RunReport report = Report();
    const ServiceCallRecord *call = LastCallOf(report, c.service.name);
    // Ends the whole test, later cases included, because the lines below read through the pointer.
    ASSERT_NE(call, nullptr);
    size_t at = 0;
    for (const std::string &fragment : fragments) {
      const size_t found = call->arguments.find(fragment, at);
      EXPECT_NE(found, std::string::npos) << "missing \"" << fragment << "\" in \"" << call->arguments << "\"";
      // The next search starts behind this match, which enforces the order: for AllocatePool, "->
      // " and the address must follow the Buffer= part. Text between two fragments is allowed.
      // After a miss the position stays, so the remaining fragments are still looked for.
      if (found != std::string::npos) at = found + fragment.size();
    }

    const nlohmann::json json = ReportToJson(report);
    const nlohmann::json trace = TraceEventsJson(report, std::nullopt);
    std::vector<std::string> traced;
    for (const auto &event : trace["traceEvents"]) {
      // Other kinds of event share the trace, some possibly without a category, so the default ""
      // passes over them; the service events are collected in file order for the comparison by
      // index below.
      if (event.value("cat", "") == "service") traced.push_back(event["args"]["arguments"].get<std::string>());
    }
    // Both counts must hold before the loop, which uses one index for the report, the JSON calls
    // and the trace texts.
    ASSERT_EQ(json["calls"].size(), report.calls.size());
    ASSERT_EQ(traced.size(), report.calls.size());
    // Compares every logged call, those made in setting up included, not just the one the case is
    // about.
    for (size_t i = 0; i < report.calls.size(); ++i) {
      EXPECT_EQ(json["calls"][i]["arguments"], report.calls[i].arguments);
      EXPECT_EQ(traced[i], report.calls[i].arguments);
    }
  }
}

}  // namespace
}  // namespace quorvel::emu::test
