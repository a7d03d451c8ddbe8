// The system table, the boot- and runtime-services tables, the SMM system
// table and the DXE services table, with their headers and checksums, and
// the configuration tables published through them.
#include <array>
#include <cstring>

#include "Core/PlatformImpl.h"
#include "Guid/QuorvelGuids.h"
#include "Services/SettingsProtocols.h"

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
  SetHeader(boot_services.Hdr, EFI_BOOT_SERVICES_SIGNATURE, revision, sizeof(boot_services));

  FillRuntimeServices(runtime_services, scenario.protocols.runtime_variable);
  SetHeader(runtime_services.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, revision, sizeof(runtime_services));

  smst = static_cast<EFI_SMM_SYSTEM_TABLE2 *>(AllocateSmramInternal(sizeof(EFI_SMM_SYSTEM_TABLE2)));
  std::memset(smst, 0, sizeof(*smst));
  FillSmmServices(*smst);
  smst->SmmFirmwareVendor = const_cast<CHAR16 *>(kFirmwareVendor);
  smst->SmmFirmwareRevision = kFirmwareRevision;
  smst->CurrentlyExecutingCpu = 0;
  smst->NumberOfCpus = 1;
  cpu_save_state_size[0] = kCpuSaveStateSize;
  smst->CpuSaveStateSize = cpu_save_state_size;
  smst->CpuSaveState = cpu_save_state;
  SetHeader(smst->Hdr, SMM_SYSTEM_TABLE_SIGNATURE, kSmmSystemTableRevision, sizeof(EFI_SMM_SYSTEM_TABLE2));

  FillTraps(TrapTable::DxeServices, &dxe_services);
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

#define QUORVEL_FIELD(Type, Member) \
  TableWatch::Field { offsetof(Type, Member), sizeof(Type::Member), #Member }

void Platform::WatchTables() {
  table_watch.Watch("SystemTable", &system_table, sizeof(system_table), true,
                    {QUORVEL_FIELD(EFI_SYSTEM_TABLE, FirmwareVendor), QUORVEL_FIELD(EFI_SYSTEM_TABLE, FirmwareRevision),
                     QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConsoleInHandle), QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConIn),
                     QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConsoleOutHandle), QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConOut),
                     QUORVEL_FIELD(EFI_SYSTEM_TABLE, StandardErrorHandle), QUORVEL_FIELD(EFI_SYSTEM_TABLE, StdErr),
                     QUORVEL_FIELD(EFI_SYSTEM_TABLE, RuntimeServices), QUORVEL_FIELD(EFI_SYSTEM_TABLE, BootServices),
                     QUORVEL_FIELD(EFI_SYSTEM_TABLE, NumberOfTableEntries),
                     QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConfigurationTable)});
  table_watch.Watch("BootServices", &boot_services, sizeof(boot_services), true, TrapFields(TrapTable::BootServices));
  table_watch.Watch("RuntimeServices", &runtime_services, sizeof(runtime_services), true,
                    TrapFields(TrapTable::RuntimeServices));
  std::vector<TableWatch::Field> smm_fields = TrapFields(TrapTable::SmmServices);
  for (TableWatch::Field field : {QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor),
                                  QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision),
                                  QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu),
                                  QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus),
                                  QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize),
                                  QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, CpuSaveState),
                                  QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries),
                                  QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable)}) {
    smm_fields.push_back(field);
  }
  table_watch.Watch("SmmSystemTable", smst, sizeof(*smst), true, smm_fields);
  table_watch.Watch("DxeServices", &dxe_services, sizeof(dxe_services), true, TrapFields(TrapTable::DxeServices));
  table_watch.Watch("SmmBase2", &smm_base, sizeof(smm_base), false,
                    {QUORVEL_FIELD(EFI_SMM_BASE2_PROTOCOL, InSmm), QUORVEL_FIELD(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation)});
  std::vector<TableWatch::Field> access_fields = TrapFields(TrapTable::SmmAccess2);
  access_fields.push_back(QUORVEL_FIELD(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities));
  access_fields.push_back(QUORVEL_FIELD(EFI_SMM_ACCESS2_PROTOCOL, LockState));
  access_fields.push_back(QUORVEL_FIELD(EFI_SMM_ACCESS2_PROTOCOL, OpenState));
  table_watch.Watch("SmmAccess2", &smm_access, sizeof(smm_access), false, access_fields);
  table_watch.Watch("StatusCodeRuntime", &runtime_status_code, sizeof(runtime_status_code), false,
                    {QUORVEL_FIELD(EFI_STATUS_CODE_PROTOCOL, ReportStatusCode)});
  if (smm_status_code != nullptr) {
    table_watch.Watch("SmmStatusCode", smm_status_code, sizeof(*smm_status_code), false,
                      {QUORVEL_FIELD(EFI_SMM_STATUS_CODE_PROTOCOL, ReportStatusCode)});
  }
  if (smm_variable != nullptr) {
    std::vector<TableWatch::Field> variable_fields = TrapFields(TrapTable::SmmVariable);
    variable_fields.push_back(QUORVEL_FIELD(EFI_SMM_VARIABLE_PROTOCOL, SmmGetVariable));
    table_watch.Watch("SmmVariable", smm_variable, sizeof(*smm_variable), false, variable_fields);
  }
  WatchSettingsProtocols(*this);
}

#undef QUORVEL_FIELD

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
  // The platform's own write, not the module's.
  table_watch.Arm();
}

}  // namespace quorvel::emu
