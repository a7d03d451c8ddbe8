// The watch over the platform's tables: what the module changes in them is
// reported with the field's name, and the platform never writes through an
// out-pointer into its own tables.
#include <cstring>
#include <functional>

#include "Core/PlatformImpl.h"
#include "Guid/QuorvelGuids.h"
#include "Protocol/PiPcd.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "QuorvelEmu/ReportRender.h"
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

EFI_STATUS EFIAPI HookedAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID **) {
  return EFI_UNSUPPORTED;
}

// The table-header CRC32 (reflected 0xEDB88320, all-ones start and end).
uint32_t HeaderCrc32(const void *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<const uint8_t *>(data)[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

const TableChange *FindChange(const RunReport &report, const std::string &table, const std::string &field) {
  for (const TableChange &change : report.table_changes) {
    if (change.table == table && change.field == field) return &change;
  }
  return nullptr;
}

// A hooked service slot is reported with its name, its old and new value and
// when the platform saw it; a header whose CRC32 was not brought up to date
// is reported once as not matching. Hooking is an observation, not a
// violation.
// The platform's CRC32 against the bit-by-bit definition, at every length
// and alignment around its eight-byte steps, and the standard check value.
TEST(TableCrc32, MatchesTheBitwiseDefinition) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  uint8_t bytes[64 + 8];
  for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t size = 0; size + start <= sizeof(bytes); ++size) {
      ASSERT_EQ(Crc32(bytes + start, size), HeaderCrc32(bytes + start, size)) << start << " " << size;
    }
  }
}

TEST_F(PlatformTest, HookedServiceIsObserved) {
  EFI_BOOT_SERVICES *bs = BS();
  const uint64_t original = reinterpret_cast<uint64_t>(bs->AllocatePool);
  bs->AllocatePool = &HookedAllocatePool;
  EXPECT_EQ(Report().table_changes.size(), 2u) << "seen at the end of the run already";
  VOID *interface = nullptr;
  (void)Smst()->SmmLocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmVariableProtocolGuid), nullptr, &interface);
  (void)Smst()->SmmLocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmVariableProtocolGuid), nullptr, &interface);

  const RunReport report = Report();
  ASSERT_EQ(report.table_changes.size(), 2u);
  const TableChange *slot = FindChange(report, "BootServices", "AllocatePool");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->offset, offsetof(EFI_BOOT_SERVICES, AllocatePool));
  EXPECT_EQ(slot->before, original);
  EXPECT_EQ(slot->after, reinterpret_cast<uint64_t>(&HookedAllocatePool));
  EXPECT_EQ(slot->seen, "before call #1 SmmLocateProtocol");
  const TableChange *crc = FindChange(report, "BootServices", "Hdr.CRC32");
  ASSERT_NE(crc, nullptr);
  EXPECT_TRUE(crc->crc_mismatch);
  EXPECT_EQ(crc->before, bs->Hdr.CRC32);
  EXPECT_TRUE(report.violations.empty());

  const std::string text = RenderText(report, TextOptions{});
  EXPECT_NE(text.find("tables       2 changes by the module"), std::string::npos) << text;
  EXPECT_NE(text.find("BootServices.AllocatePool 0x"), std::string::npos) << text;
  EXPECT_EQ(ReportToJson(report)["table_changes"][0]["table"], "BootServices");
}

// A hook that brings the CRC32 up to date shows as the slot and the CRC32
// field changing, with no mismatch; a change to a data field of the system
// table made after the last call (its CRC32 left as it was) is seen at the
// end of the run.
TEST_F(PlatformTest, TableChangesNamedByField) {
  EFI_SMM_SYSTEM_TABLE2 *smst = Smst();
  smst->SmmAllocatePool = &HookedAllocatePool;
  smst->Hdr.CRC32 = 0;
  smst->Hdr.CRC32 = HeaderCrc32(smst, smst->Hdr.HeaderSize);
  VOID *interface = nullptr;
  (void)BS()->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, &interface);
  Platform().SystemTable()->ConOut = reinterpret_cast<VOID *>(0x1234);

  const RunReport report = Report();
  ASSERT_EQ(report.table_changes.size(), 4u);
  EXPECT_NE(FindChange(report, "SmmSystemTable", "SmmAllocatePool"), nullptr);
  const TableChange *system_crc = FindChange(report, "SystemTable", "Hdr.CRC32");
  ASSERT_NE(system_crc, nullptr);
  EXPECT_TRUE(system_crc->crc_mismatch);
  const TableChange *crc = FindChange(report, "SmmSystemTable", "Hdr.CRC32");
  ASSERT_NE(crc, nullptr);
  EXPECT_FALSE(crc->crc_mismatch);
  const TableChange *con_out = FindChange(report, "SystemTable", "ConOut");
  ASSERT_NE(con_out, nullptr);
  EXPECT_EQ(con_out->after, 0x1234u);
  EXPECT_EQ(con_out->seen, "at the end of the run");
  for (const TableChange &change : report.table_changes) EXPECT_NE(change.table, "BootServices") << change.field;
}

UINT64 EFIAPI HookedGet64(const EFI_GUID *, UINTN) {
  return 0;
}

// The platform's protocol instances are watched like its tables: a hooked
// member of the SMM settings protocol is named by its protocol and member.
TEST_F(PlatformTest, HookedProtocolMemberIsObserved) {
  auto *pcd = Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid, true);
  pcd->Get64 = &HookedGet64;
  const RunReport report = Report();
  ASSERT_EQ(report.table_changes.size(), 1u);
  EXPECT_EQ(report.table_changes[0].table, "SmmPiPcdProtocol");
  EXPECT_EQ(report.table_changes[0].field, "Get64");
  EXPECT_EQ(report.table_changes[0].after, reinterpret_cast<uint64_t>(&HookedGet64));
}

// What the platform itself writes into its tables (a configuration-table
// entry, the system table's CRC32) is never taken for the module's doing.
TEST_F(PlatformTest, PlatformWritesAreNotChanges) {
  static UINT64 table = 42;
  EXPECT_EQ(BS()->InstallConfigurationTable(const_cast<EFI_GUID *>(&gTscFrequencyGuid), &table), EFI_SUCCESS);
  VOID *interface = nullptr;
  (void)BS()->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, &interface);
  EXPECT_TRUE(Report().table_changes.empty());
}

// An out-pointer aimed into one of the platform's tables is refused: the
// call answers EFI_INVALID_PARAMETER, the violation names the argument and
// the field, nothing is written and nothing is allocated.
TEST_F(PlatformTest, OutPointerIntoThePlatformsTables) {
  EFI_SYSTEM_TABLE *st = Platform().SystemTable();
  EFI_SMM_SYSTEM_TABLE2 *smst = Smst();
  auto *smm_access = Locate<EFI_SMM_ACCESS2_PROTOCOL>(gEfiSmmAccess2ProtocolGuid, false);
  auto *base = Locate<EFI_SMM_BASE2_PROTOCOL>(gEfiSmmBase2ProtocolGuid, false);
  struct Case {
    const char *why;
    std::function<EFI_STATUS()> call;
    const char *field;
  };
  const Case cases[] = {
      {"AllocatePool over SystemTable->BootServices",
       [&] { return BS()->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<VOID **>(&st->BootServices)); },
       "Buffer 0x"},
      {"SmmAllocatePool over the SMM table's own slot",
       [&] {
         return smst->SmmAllocatePool(EfiRuntimeServicesData, 8, reinterpret_cast<VOID **>(&smst->SmmAllocatePool));
       },
       "SmmSystemTable.SmmAllocatePool"},
      {"LocateProtocol over a boot-services slot",
       [&] {
         return BS()->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmAccess2ProtocolGuid), nullptr,
                                     reinterpret_cast<VOID **>(&st->BootServices->FreePool));
       },
       "BootServices.FreePool"},
      {"LocateHandle's buffer over the end of the SMM table",
       [&] {
         UINTN size = 64;
         return smst->SmmLocateHandle(AllHandles, nullptr, nullptr, &size,
                                      reinterpret_cast<EFI_HANDLE *>(&smst->SmiHandlerUnRegister));
       },
       "SmmSystemTable.SmiHandlerUnRegister"},
      {"GetSmstLocation over the system table header, one byte in",
       [&] {
         return base->GetSmstLocation(
             base, reinterpret_cast<EFI_SMM_SYSTEM_TABLE2 **>(reinterpret_cast<uint8_t *>(&st->Hdr) + 1));
       },
       "SystemTable.Hdr.Signature"},
      {"GetCapabilities's map over the runtime table",
       [&] {
         UINTN size = 4096;
         return smm_access->GetCapabilities(smm_access, &size,
                                            reinterpret_cast<EFI_SMRAM_DESCRIPTOR *>(
                                                reinterpret_cast<uint8_t *>(st->RuntimeServices) + 8));
       },
       "RuntimeServices.Hdr.Revision"},
  };
  const EFI_SYSTEM_TABLE before_st = *st;
  const EFI_BOOT_SERVICES before_bs = *st->BootServices;
  const EFI_RUNTIME_SERVICES before_rt = *st->RuntimeServices;
  const EFI_SMM_SYSTEM_TABLE2 before_smst = *smst;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.call(), EFI_INVALID_PARAMETER);
    const auto violations = TakeViolations("out-pointer-into-platform-table");
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].detail.find(c.field), std::string::npos) << violations[0].detail;
    EXPECT_NE(violations[0].detail.find("the write was not done"), std::string::npos) << violations[0].detail;
  }
  EXPECT_EQ(std::memcmp(&before_st, st, sizeof(before_st)), 0);
  EXPECT_EQ(std::memcmp(&before_bs, st->BootServices, sizeof(before_bs)), 0);
  EXPECT_EQ(std::memcmp(&before_rt, st->RuntimeServices, sizeof(before_rt)), 0);
  EXPECT_EQ(std::memcmp(&before_smst, smst, sizeof(before_smst)), 0);
  const RunReport report = Report();
  EXPECT_TRUE(report.table_changes.empty());
  for (const PoolRecord &pool : report.pools) EXPECT_EQ(pool.allocated_blocks, 0u) << pool.name;
}

}  // namespace
}  // namespace quorvel::emu::test
