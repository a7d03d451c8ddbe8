// The two protocol databases: installs, lookups, SMM registration
// notifications, and the checks on what goes into the SMM database.
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

// Not among the protocols the platform installs itself, so a lookup finds it only after a test has
// installed it.
const EFI_GUID kTestProtocolGuid = {0x0D1E5A77, 0x2B4C, 0x4E11, {0x9A, 0x3C, 0x51, 0x6B, 0x0E, 0x7D, 0x22, 0x10}};

// One call of the notify function. The GUID is copied, while the interface and handle are kept as
// pointers, to be compared by identity with what was installed.
struct NotifyCall {
  EFI_GUID protocol;
  VOID *interface;
  EFI_HANDLE handle;
};
// Global because a notify function gets no context argument through which a test could hand it a
// place to record.
std::vector<NotifyCall> gNotifyCalls;

// Has to be declared EFIAPI, since it is called through a UEFI function pointer with that calling
// convention.
EFI_STATUS EFIAPI RecordNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  gNotifyCalls.push_back({*Protocol, Interface, Handle});
  return EFI_SUCCESS;
}

class PlatformProtocols : public PlatformTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base one has to be called by hand.
    PlatformTest::SetUp();
    // The list outlives a single test, so calls recorded by an earlier one would be counted again.
    gNotifyCalls.clear();
  }
  VOID *SmramBuffer(UINTN size) {
    VOID *buffer = nullptr;
    // An ASSERT can't be used in a function that returns a value, so a failed allocation is
    // recorded and the buffer is returned as it stands. The callers don't free these blocks, and
    // one test looks for its block among the outstanding ones.
    EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, size, &buffer), EFI_SUCCESS);
    return buffer;
  }
  // A handle that starts as null is filled in with a new one, while one already set gets the
  // protocol added to it. The cast is there because the UEFI signature takes a pointer to a
  // non-const GUID.
  EFI_STATUS SmmInstall(EFI_HANDLE *handle, const EFI_GUID &guid, VOID *interface) {
    return Smst()->SmmInstallProtocolInterface(handle, const_cast<EFI_GUID *>(&guid), EFI_NATIVE_INTERFACE, interface);
  }
};

// An SMM interface outside SMRAM is reported but installed; one in SMRAM is
// reported with its bytes, and the platform information is read from it.
TEST_F(PlatformProtocols, SmmInterfacesBelongInSmram) {
  // A local array lives on the test's own stack, so its address is outside SMRAM.
  uint32_t outside[4] = {};
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(SmmInstall(&handle, kTestProtocolGuid, outside), EFI_SUCCESS);
  auto violations = TakeViolations("smm-interface-outside-smram");
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].detail.find("outside SMRAM"), std::string::npos);
  // The lookup returns the very same pointer, so the violation did not stop the install.
  EXPECT_EQ(Locate<void>(kTestProtocolGuid, true), outside);

  auto *record = static_cast<uint32_t *>(SmramBuffer(16));
  // Four different words, so that each field read back shows which one it came from: info_word is
  // the first and info_pair1 the last, at byte 12.
  const uint32_t values[4] = {0x12345678, 0x5A, 0xCAFEF00D, 0x0BADBEEF};
  std::memcpy(record, values, sizeof(values));
  EFI_HANDLE published = nullptr;
  EXPECT_EQ(SmmInstall(&published, gSmmQuorvelProtocolGuid, record), EFI_SUCCESS);
  EXPECT_NE(published, nullptr);
  EXPECT_NE(published, handle);

  RunReport report = Report();
  const ProtocolRecord *found = nullptr;
  for (const auto &protocol : report.protocols) {
    // Both parts of the test are needed, because one GUID can be in both databases, as
    // gEfiPcdProtocolGuid is. The pointer found leads into report, which therefore has to stay
    // alive and unchanged.
    if (protocol.database == "smm" && SameGuid(protocol.guid, gSmmQuorvelProtocolGuid)) found = &protocol;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->in_smram);
  EXPECT_TRUE(found->installed_by_module);
  EXPECT_EQ(found->name, "gSmmQuorvelProtocolGuid");
  EXPECT_EQ(found->handle, reinterpret_cast<uint64_t>(published));
  ASSERT_TRUE(found->bytes.has_value());
  EXPECT_EQ(found->bytes->size(), 16u);
  ASSERT_TRUE(report.platform_info.has_value());
  EXPECT_EQ(report.platform_info->info_word, 0x12345678u);
  EXPECT_EQ(report.platform_info->info_pair1, 0x0BADBEEFu);
  // The record was never freed, so it is the first outstanding block, and it is described by the
  // protocol whose interface it holds.
  EXPECT_EQ(Pool(report, "smram").outstanding.at(0).what, "interface of gSmmQuorvelProtocolGuid");
}

// The platform's own protocols are in place as the scenario says, and are
// not counted as the module's.
TEST_F(PlatformProtocols, PlatformProtocolsAtStart) {
  RunReport report = Report();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto &protocol : report.protocols) {
    EXPECT_FALSE(protocol.installed_by_module) << protocol.name;
    // Comparing the two flags checks both directions: SMM interfaces lie in SMRAM and boot ones do
    // not.
    EXPECT_EQ(protocol.in_smram, protocol.database == "smm") << protocol.name;
    seen.emplace_back(protocol.database, protocol.name);
  }
  // Vectors compare in order, so a change in the order of installation fails this as much as a
  // missing protocol does. The PCD GUID is listed twice, once for each database.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"boot", "gEfiSmmBase2ProtocolGuid"},          {"boot", "gEfiSmmAccess2ProtocolGuid"},
      {"boot", "gEfiStatusCodeRuntimeProtocolGuid"}, {"boot", "gPcdProtocolGuid"},
      {"boot", "gEfiPcdProtocolGuid"},               {"boot", "gGetPcdInfoProtocolGuid"},
      {"boot", "gEfiGetPcdInfoProtocolGuid"},        {"smm", "gEfiSmmStatusCodeProtocolGuid"},
      {"smm", "gEfiSmmVariableProtocolGuid"},        {"smm", "gEfiPcdProtocolGuid"},
  };
  EXPECT_EQ(seen, expected);
  // These two entries are the base for the counts of 3 and 4 in the configuration table tests
  // below.
  EXPECT_EQ(report.configuration_table.size(), 2u);
}

// A notify function runs after each later install of its protocol (not for
// one already there); a NULL function cancels the registration, and a second
// cancel finds nothing.
TEST_F(PlatformProtocols, SmmNotifyFiresAndCancels) {
  // Installed before the registration, so that the empty list checked below proves that
  // registering does not report protocols already present.
  EFI_HANDLE early = nullptr;
  ASSERT_EQ(SmmInstall(&early, kTestProtocolGuid, SmramBuffer(8)), EFI_SUCCESS);
  VOID *registration = nullptr;
  ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(&kTestProtocolGuid, &RecordNotify, &registration), EFI_SUCCESS);
  ASSERT_NE(registration, nullptr);
  EXPECT_TRUE(gNotifyCalls.empty());

  VOID *interface = SmramBuffer(8);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(SmmInstall(&handle, gSmmQuorvelProtocolGuid, SmramBuffer(16)), EFI_SUCCESS);
  EXPECT_TRUE(gNotifyCalls.empty()) << "another GUID";
  // The handle was made by the install of the other GUID, so this adds a second protocol to it.
  // The notification must carry this handle and this interface, not the ones from the early
  // install.
  ASSERT_EQ(SmmInstall(&handle, kTestProtocolGuid, interface), EFI_SUCCESS);
  ASSERT_EQ(gNotifyCalls.size(), 1u);
  EXPECT_TRUE(SameGuid(gNotifyCalls[0].protocol, kTestProtocolGuid));
  EXPECT_EQ(gNotifyCalls[0].interface, interface);
  EXPECT_EQ(gNotifyCalls[0].handle, handle);

  // The cancel goes by the registration value handed out above, so the same variable must be
  // passed back.
  EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&kTestProtocolGuid, nullptr, &registration), EFI_SUCCESS);
  EFI_HANDLE later = nullptr;
  ASSERT_EQ(SmmInstall(&later, kTestProtocolGuid, SmramBuffer(8)), EFI_SUCCESS);
  EXPECT_EQ(gNotifyCalls.size(), 1u);
  EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&kTestProtocolGuid, nullptr, &registration), EFI_NOT_FOUND);
  EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&kTestProtocolGuid, &RecordNotify, nullptr), EFI_INVALID_PARAMETER);
  // Only the null registration pointer counts as a bad argument; cancelling twice gives
  // EFI_NOT_FOUND without a violation.
  EXPECT_EQ(TakeViolations("bad-argument").size(), 1u);
}

// Lookups that find nothing clear the out-pointer; install arguments outside
// the contract are refused; an uninstalled instance is gone.
TEST_F(PlatformProtocols, LookupsAndInstallArguments) {
  // Starts as a non-null value that is never dereferenced, because with a null start the clearing
  // could not be seen.
  VOID *interface = reinterpret_cast<VOID *>(0x1);
  EXPECT_EQ(BS()->LocateProtocol(const_cast<EFI_GUID *>(&kTestProtocolGuid), nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);

  uint64_t boot_interface = 0;
  EFI_HANDLE handle = nullptr;
  auto install = [&](EFI_HANDLE *h, EFI_INTERFACE_TYPE type) {
    return BS()->InstallProtocolInterface(h, const_cast<EFI_GUID *>(&kTestProtocolGuid), type, &boot_interface);
  };
  EXPECT_EQ(install(nullptr, EFI_NATIVE_INTERFACE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(install(&handle, static_cast<EFI_INTERFACE_TYPE>(1)), EFI_INVALID_PARAMETER);
  ASSERT_EQ(install(&handle, EFI_NATIVE_INTERFACE), EFI_SUCCESS);
  EXPECT_EQ(install(&handle, EFI_NATIVE_INTERFACE), EFI_INVALID_PARAMETER) << "already on the handle";
  // The three are the null handle pointer, the interface type that isn't native, and the second
  // install on the same handle.
  EXPECT_EQ(TakeViolations("bad-argument").size(), 3u);

  EXPECT_EQ(BS()->HandleProtocol(handle, const_cast<EFI_GUID *>(&kTestProtocolGuid), &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &boot_interface);
  // The handle exists but doesn't carry this protocol, so the answer is EFI_UNSUPPORTED, not the
  // EFI_NOT_FOUND of a search through the whole database.
  EXPECT_EQ(BS()->HandleProtocol(handle, const_cast<EFI_GUID *>(&gSmmQuorvelProtocolGuid), &interface),
            EFI_UNSUPPORTED);
  EXPECT_EQ(BS()->UninstallProtocolInterface(handle, const_cast<EFI_GUID *>(&kTestProtocolGuid), &boot_interface),
            EFI_SUCCESS);
  EXPECT_EQ(BS()->LocateProtocol(const_cast<EFI_GUID *>(&kTestProtocolGuid), nullptr, &interface), EFI_NOT_FOUND);

  UINTN size = 0;
  // The usual UEFI way to ask for a size: a length of zero and no buffer return the bytes needed.
  // One handle carries the protocol, so that is the size of one EFI_HANDLE.
  EXPECT_EQ(BS()->LocateHandle(ByProtocol, const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
}

// Configuration-table entries are added, replaced and deleted; the system
// table always shows the current array, and a module block installed as a
// table is named after it.
TEST_F(PlatformProtocols, ConfigurationTable) {
  EFI_SYSTEM_TABLE *st = Platform().SystemTable();
  // Reads the count and the array through the system table on each call instead of keeping a
  // pointer to the array, which an install may replace.
  auto find = [&](const EFI_GUID &guid) -> VOID * {
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      if (SameGuid(st->ConfigurationTable[i].VendorGuid, guid)) return st->ConfigurationTable[i].VendorTable;
    }
    return nullptr;
  };
  ASSERT_NE(find(gEfiHobListGuid), nullptr);
  VOID *cell = nullptr;
  ASSERT_EQ(BS()->AllocatePool(EfiRuntimeServicesData, 8, &cell), EFI_SUCCESS);
  uint64_t other = 0;
  auto install = [&](VOID *table) {
    return BS()->InstallConfigurationTable(const_cast<EFI_GUID *>(&gTscFrequencyGuid), table);
  };
  EXPECT_EQ(install(&other), EFI_SUCCESS);
  // The same GUID again replaces the entry for other, so the count checked below is 3, the two
  // from the start and this one, and not 4.
  EXPECT_EQ(install(cell), EFI_SUCCESS);
  EXPECT_EQ(find(gTscFrequencyGuid), cell);
  EXPECT_EQ(st->NumberOfTableEntries, 3u);
  EXPECT_EQ(Pool(Report(), "boot").outstanding.at(0).what, "configuration table gTscFrequencyGuid");
  // A null table pointer deletes the entry. Doing it again finds nothing, which is EFI_NOT_FOUND
  // but no violation; the one counted below comes from the null GUID.
  EXPECT_EQ(install(nullptr), EFI_SUCCESS);
  EXPECT_EQ(find(gTscFrequencyGuid), nullptr);
  EXPECT_EQ(install(nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(BS()->InstallConfigurationTable(nullptr, cell), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeViolations("bad-argument").size(), 1u);
  // Deleting the entry did not free its block, so that is still up to the test.
  EXPECT_EQ(BS()->FreePool(cell), EFI_SUCCESS);
}

// The SMM configuration table keeps entries in installation order.
TEST_F(PlatformProtocols, SmmConfigurationTableOrder) {
  uint64_t cell = 0;
  uint64_t head = 0;
  EXPECT_EQ(Smst()->SmmInstallConfigurationTable(Smst(), &gTscFrequencyGuid, &cell, sizeof(cell)), EFI_SUCCESS);
  EXPECT_EQ(Smst()->SmmInstallConfigurationTable(Smst(), &gCheckPointListProtocolGuid, &head, sizeof(head)),
            EFI_SUCCESS);
  // Two entries after two installs show that the SMM table starts out empty. Each entry holds the
  // pointer it was given, not a copy of the data.
  ASSERT_EQ(Smst()->NumberOfTableEntries, 2u);
  EXPECT_EQ(Smst()->SmmConfigurationTable[0].VendorTable, &cell);
  EXPECT_TRUE(SameGuid(Smst()->SmmConfigurationTable[1].VendorGuid, gCheckPointListProtocolGuid));
  EXPECT_EQ(Smst()->SmmConfigurationTable[1].VendorTable, &head);
  RunReport report = Report();
  // The report joins both tables, the two boot entries first and then the two SMM ones, so index 3
  // is the second SMM entry.
  ASSERT_EQ(report.configuration_table.size(), 4u);
  EXPECT_EQ(report.configuration_table[3].database, "smm");
  EXPECT_EQ(report.configuration_table[3].name, "gCheckPointListProtocolGuid");
}

// Slots the platform does not implement answer EFI_UNSUPPORTED and name
// themselves.
TEST_F(PlatformProtocols, UnimplementedSlotsAreTrapped) {
  using Stall = EFI_STATUS(EFIAPI *)(UINTN);
  // The cast gives the slot a callable type with the UEFI calling convention. That the call
  // returns at all shows that the slot holds a function and not null.
  EXPECT_EQ(reinterpret_cast<Stall>(BS()->Stall)(10), EFI_UNSUPPORTED);
  using SmiManage = EFI_STATUS(EFIAPI *)();
  EXPECT_EQ(reinterpret_cast<SmiManage>(Smst()->SmiManage)(), EFI_UNSUPPORTED);
  auto violations = TakeViolations("unexpected-service");
  // One violation for each call, in the order of the calls, so the indexes below match them.
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_NE(violations[0].detail.find("BootServices.Stall"), std::string::npos);
  EXPECT_NE(violations[1].detail.find("SmmServices.SmiManage"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::emu::test
