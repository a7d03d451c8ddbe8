// The system table, the boot- and runtime-services tables, the SMM system
// table and the DXE services table, with their headers and checksums, and
// the configuration tables published through them.
#include <array>
#include <cstddef>
#include <cstring>

#include "Core/CallGate.h"
#include "Core/PlatformImpl.h"
#include "Guid/QuorvelGuids.h"

namespace quorvel::emu {
namespace {

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;      // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ull;     // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ull;  // "RUNTSERV"
constexpr UINT64 SMM_SYSTEM_TABLE_SIGNATURE = 0x54534D53ull;              // "SMST"
constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844ull;          // "DXE_SERV"
constexpr UINT32 kSmmSystemTableRevision = (1u << 16) | 70u;              // PI 1.70
constexpr UINT32 kFirmwareRevision = 0x00010000;
constexpr UINTN kCpuSaveStateSize = 0x400;

// The vendor string of both system tables.
constexpr CHAR16 kFirmwareVendor[] = u"Quorvel Host Platform";

// The service slots of the SMM system table (SmmIo apart).
constexpr size_t kSmmServiceSlots[] = {
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister),
    offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister),
};

// Every service slot after a table's header goes through the service gate.
template <typename Table>
void GateTable(Table &table) {
  GateServiceSlots(reinterpret_cast<uint8_t *>(&table) + sizeof(EFI_TABLE_HEADER),
                   (sizeof(Table) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *));
}

void SetHeader(EFI_TABLE_HEADER &header, UINT64 signature, UINT32 revision, UINT32 size) {
  header.Signature = signature;
  header.Revision = revision;
  header.HeaderSize = size;
  header.Reserved = 0;
  UpdateTableCrc(&header);
}

}  // namespace

// CRC-32 as the UEFI tables use it (IEEE 802.3, reflected, initial and final
// value all ones).
uint32_t Crc32(const void *data, size_t size) {
  static const auto table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  auto bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void UpdateTableCrc(EFI_TABLE_HEADER *header) {
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, header->HeaderSize);
}

void Platform::BuildSystemTables() {
  UINT32 revision = scenario.firmware_revision;

  FillBootServices(boot_services);
  GateTable(boot_services);
  SetHeader(boot_services.Hdr, EFI_BOOT_SERVICES_SIGNATURE, revision, sizeof(boot_services));

  FillRuntimeServices(runtime_services, scenario.protocols.runtime_variable);
  GateTable(runtime_services);
  SetHeader(runtime_services.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, revision, sizeof(runtime_services));

  smst = static_cast<EFI_SMM_SYSTEM_TABLE2 *>(AllocateSmramInternal(sizeof(EFI_SMM_SYSTEM_TABLE2)));
  std::memset(smst, 0, sizeof(*smst));
  FillSmmServices(*smst);
  // The SMM system table mixes data and services: only its service slots.
  for (size_t offset : kSmmServiceSlots) GateServiceSlots(reinterpret_cast<uint8_t *>(smst) + offset, 1);
  GateServiceSlots(&smst->SmmIo, sizeof(smst->SmmIo) / sizeof(void *));
  smst->SmmFirmwareVendor = const_cast<CHAR16 *>(kFirmwareVendor);
  smst->SmmFirmwareRevision = kFirmwareRevision;
  smst->CurrentlyExecutingCpu = 0;
  smst->NumberOfCpus = 1;
  cpu_save_state_size[0] = kCpuSaveStateSize;
  smst->CpuSaveStateSize = cpu_save_state_size;
  smst->CpuSaveState = cpu_save_state;
  SetHeader(smst->Hdr, SMM_SYSTEM_TABLE_SIGNATURE, kSmmSystemTableRevision, sizeof(EFI_SMM_SYSTEM_TABLE2));

  FillTraps(TrapTable::DxeServices, &dxe_services);
  GateTable(dxe_services);
  SetHeader(dxe_services.Hdr, DXE_SERVICES_SIGNATURE, revision, sizeof(dxe_services));

  system_table.FirmwareVendor = const_cast<CHAR16 *>(kFirmwareVendor);
  system_table.FirmwareRevision = kFirmwareRevision;
  system_table.RuntimeServices = &runtime_services;
  system_table.BootServices = &boot_services;
  system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table.Hdr.Revision = revision;
  system_table.Hdr.HeaderSize = sizeof(system_table);

  if (scenario.protocols.hob_list) boot_config.push_back({gEfiHobListGuid, hob_list.Start()});
  if (scenario.protocols.dxe_services_table) boot_config.push_back({gEfiDxeServicesTableGuid, &dxe_services});
  PublishConfiguration(false);
  PublishConfiguration(true);
}

void Platform::PublishConfiguration(bool smm) {
  if (smm) {
    smst->NumberOfTableEntries = smm_config.size();
    smst->SmmConfigurationTable = smm_config.empty() ? nullptr : smm_config.data();
    UpdateTableCrc(&smst->Hdr);
  } else {
    system_table.NumberOfTableEntries = boot_config.size();
    system_table.ConfigurationTable = boot_config.empty() ? nullptr : boot_config.data();
    UpdateTableCrc(&system_table.Hdr);
  }
}

}  // namespace quorvel::emu
