// The system table, the boot- and runtime-services tables, the SMM system
// table and the DXE services table, with their headers and checksums, and
// the configuration tables published through them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "Core/CallGate.h"
#include "Core/PlatformImpl.h"
#include "Guid/QuorvelGuids.h"
#include "Services/SettingsProtocols.h"

namespace quorvel::emu {
namespace {

// The signatures are stored as little-endian integers, so the text reads from the low byte up:
// 0x49, 0x42, 0x49, 0x20 are the "IBI " at the start of this one.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;      // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ull;     // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ull;  // "RUNTSERV"
constexpr UINT64 SMM_SYSTEM_TABLE_SIGNATURE = 0x54534D53ull;              // "SMST"
constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844ull;          // "DXE_SERV"
// The major number sits in the upper 16 bits and the minor one in the lower: 1 and 70 give
// 0x00010046.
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
  // Counts the pointers behind the header: a table of the 24-byte header and n pointers of 8 bytes
  // gives n slots. It suits tables whose members after the header are all pointer-sized services;
  // the SMM system table also holds data and is gated slot by slot instead.
  GateServiceSlots(reinterpret_cast<uint8_t *>(&table) + sizeof(EFI_TABLE_HEADER),
                   (sizeof(Table) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *));
}

// The checksum comes last because it covers the fields set before it and takes its length from
// HeaderSize. The rest of the table should be filled by then too, and a later change to it calls
// for another UpdateTableCrc.
void SetHeader(EFI_TABLE_HEADER &header, UINT64 signature, UINT32 revision, UINT32 size) {
  header.Signature = signature;
  header.Revision = revision;
  header.HeaderSize = size;
  header.Reserved = 0;
  UpdateTableCrc(&header);
}

}  // namespace

// CRC-32 as the UEFI tables use it (IEEE 802.3, reflected, initial and final
// value all ones), eight bytes a step: every platform checks its tables'
// CRCs at each hand-over that changed one.
uint32_t Crc32(const void *data, size_t size) {
  // Computed on the first call and kept for the process; initialization of a function-local static
  // is safe when threads arrive together.
  static const auto tables = [] {
    std::array<std::array<uint32_t, 256>, 8> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // 0xEDB88320 is the bit-reversed form of the polynomial 0x04C11DB7, which is why the bits
      // leave at the low end and the shift goes right.
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[0][i] = c;
    }
    // entries[k][b]: the CRC of byte b followed by k zero bytes.
    for (size_t k = 1; k < entries.size(); ++k) {
      for (uint32_t i = 0; i < 256; ++i) {
        // Runs one more zero byte through the CRC held in entries[k - 1][i]: its low byte picks
        // from the base table and the rest moves down by eight bits. Row k therefore needs row k -
        // 1 to be finished, which the order of the loops ensures.
        entries[k][i] = entries[0][entries[k - 1][i] & 0xFF] ^ (entries[k - 1][i] >> 8);
      }
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  auto bytes = static_cast<const uint8_t *>(data);
  for (; size >= 8; size -= 8, bytes += 8) {
    uint32_t low, high;
    // Copying avoids any demand on the alignment of data. The byte positions used below rely on
    // little-endian loads, where the low byte of low is the first byte in memory.
    std::memcpy(&low, bytes, sizeof(low));
    std::memcpy(&high, bytes + 4, sizeof(high));
    // The running CRC is 32 bits wide, so it mixes with the first four bytes of the step; the
    // other four are looked up as they are.
    low ^= crc;
    // A byte's table number is the count of bytes that follow it in this step: the first has seven
    // behind it and uses tables[7], the last has none and uses tables[0].
    crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^ tables[4][low >> 24] ^
          tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^ tables[1][(high >> 16) & 0xFF] ^
          tables[0][high >> 24];
  }
  // Takes the up to seven bytes left over. An input of 20 bytes makes two steps of eight and four
  // turns of this loop.
  for (; size > 0; --size, ++bytes) crc = tables[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
  // With size 0 neither loop runs, and all ones XORed with all ones gives 0.
  return crc ^ 0xFFFFFFFFu;
}

void UpdateTableCrc(EFI_TABLE_HEADER *header) {
  // The CRC field lies inside the bytes being summed, so it must be zero during the calculation;
  // with the old value left in, the result would depend on the previous checksum.
  header->CRC32 = 0;
  // HeaderSize must already hold the size of the whole table, as SetHeader sets it, and not the
  // size of the header struct.
  header->CRC32 = Crc32(header, header->HeaderSize);
}

// Builds the tables in place, and for each service table the order is fill, gate, header.
// Configuration entries and nulled slots follow, after which the checksums they affect are taken
// again. The closing calls to PublishConfiguration give the system table its first checksum and
// renew that of the SMM system table.
void Platform::BuildSystemTables() {
  UINT32 revision = scenario.firmware_revision;

  FillBootServices(tables.boot_services);
  // Gating follows the filling and precedes the header, because the checksum has to cover the
  // slots as the module will see them.
  GateTable(tables.boot_services);
  SetHeader(tables.boot_services.Hdr, EFI_BOOT_SERVICES_SIGNATURE, revision, sizeof(tables.boot_services));

  FillRuntimeServices(tables.runtime_services, scenario.protocols.runtime_variable);
  GateTable(tables.runtime_services);
  SetHeader(tables.runtime_services.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, revision, sizeof(tables.runtime_services));

  // This table lives in SMRAM and is reached by pointer, unlike the other tables here, which are
  // members of the platform itself.
  tables.smst = static_cast<EFI_SMM_SYSTEM_TABLE2 *>(AllocateSmramInternal(sizeof(EFI_SMM_SYSTEM_TABLE2)));
  // Clears the members that nothing below sets, so they read as zero or null instead of whatever
  // the memory held.
  std::memset(tables.smst, 0, sizeof(*tables.smst));
  FillSmmServices(*tables.smst);
  // The SMM system table mixes data and services: only its service slots.
  for (size_t offset : kSmmServiceSlots) GateServiceSlots(reinterpret_cast<uint8_t *>(tables.smst) + offset, 1);
  // SmmIo is a struct embedded in the table, so its own size gives the number of its slots.
  GateServiceSlots(&tables.smst->SmmIo, sizeof(tables.smst->SmmIo) / sizeof(void *));
  tables.smst->SmmFirmwareVendor = const_cast<CHAR16 *>(kFirmwareVendor);
  tables.smst->SmmFirmwareRevision = kFirmwareRevision;
  tables.smst->CurrentlyExecutingCpu = 0;
  // One processor, with index 0, so element 0 of the save-state size array is the one that has to
  // be set.
  tables.smst->NumberOfCpus = 1;
  tables.cpu_save_state_size[0] = kCpuSaveStateSize;
  tables.smst->CpuSaveStateSize = tables.cpu_save_state_size;
  tables.smst->CpuSaveState = tables.cpu_save_state;
  SetHeader(tables.smst->Hdr, SMM_SYSTEM_TABLE_SIGNATURE, kSmmSystemTableRevision, sizeof(EFI_SMM_SYSTEM_TABLE2));

  FillTraps(ServiceTable::Dxe, &tables.dxe_services);
  GateTable(tables.dxe_services);
  SetHeader(tables.dxe_services.Hdr, DXE_SERVICES_SIGNATURE, revision, sizeof(tables.dxe_services));

  tables.system_table.FirmwareVendor = const_cast<CHAR16 *>(kFirmwareVendor);
  tables.system_table.FirmwareRevision = kFirmwareRevision;
  // The scenario can hide a whole table from the module. The table itself is still built, so the
  // platform code that fills and watches it needs no special case.
  tables.system_table.RuntimeServices = scenario.null_members.runtime_services ? nullptr : &tables.runtime_services;
  tables.system_table.BootServices = scenario.null_members.boot_services ? nullptr : &tables.boot_services;
  // Unlike the other tables, this one does not go through SetHeader: its entry count and
  // configuration pointer are still missing, and PublishConfiguration(false) takes the checksum
  // once they are set.
  tables.system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  tables.system_table.Hdr.Revision = revision;
  tables.system_table.Hdr.HeaderSize = sizeof(tables.system_table);

  // The HOB list first, then the DXE services table, unless the scenario
  // places them among its own entries.
  auto placed = [&](const EFI_GUID &guid) {
    // An entry counts as placed when it is marked platform_table and has the GUID. A scenario
    // entry with the same GUID but without the mark does not hold back the platform's own.
    return std::any_of(scenario.configuration_table.begin(), scenario.configuration_table.end(),
                       [&](const ConfigTableSpec &entry) { return entry.platform_table && SameGuid(entry.guid, guid); });
  };
  for (const PlatformProtocolInfo *row : {&kHobListTable, &kDxeServicesTable}) {
    // row->present is a pointer to a member of scenario.protocols, so one loop can test a
    // different switch for each row.
    if (scenario.protocols.*row->present && !placed(*row->guid)) {
      tables.boot_config.push_back({*row->guid, PlatformInstance(*row)});
    }
  }
  // Slots a scenario takes away, for the module's checks of them.
  for (const std::string &name : scenario.null_members.services) {
    for (const ServiceInfo &row : kFirmwareServices) {
      // Names must match a row exactly; a name found in no row changes nothing.
      if (name != row.name) continue;
      // Rows of the boot, runtime and SMM tables resolve to an address. For any other table the
      // result is nullptr and the slot is left alone.
      void *table = row.table == ServiceTable::Boot      ? static_cast<void *>(&tables.boot_services)
                    : row.table == ServiceTable::Runtime ? static_cast<void *>(&tables.runtime_services)
                    : row.table == ServiceTable::Smm     ? static_cast<void *>(tables.smst)
                                                         : nullptr;
      // Written after the gating above, so the module finds a null member here and not a gate
      // entry.
      if (table != nullptr) *reinterpret_cast<void **>(static_cast<uint8_t *>(table) + row.offset) = nullptr;
    }
  }
  // SetHeader summed these two tables before slots were taken away, so their checksums may be out
  // of date. The SMM system table gets its new one from PublishConfiguration(true), and the DXE
  // services table cannot have changed in the loop.
  UpdateTableCrc(&tables.boot_services.Hdr);
  UpdateTableCrc(&tables.runtime_services.Hdr);
  PublishConfiguration(false);
  PublishConfiguration(true);
}

// Takes offset, size and name from one mention of the member, so the name in the watch's reports
// cannot drift from the field it covers.
#define QUORVEL_FIELD(Type, Member) \
  TableWatch::Field { offsetof(Type, Member), sizeof(Type::Member), #Member }

namespace {

// The given fields joined: a table's trap slots and its data fields.
std::vector<TableWatch::Field> Joined(const std::vector<TableWatch::Field> &slots,
                                      std::initializer_list<TableWatch::Field> more) {
  // Works on a copy, leaving the slot list passed in as it was; the data fields come after the
  // slots.
  std::vector<TableWatch::Field> fields = slots;
  fields.insert(fields.end(), more);
  return fields;
}

// The layouts of the platform's own tables, made once for the process:
// every platform watches the same.
struct WatchedLayouts {
  using Layout = TableWatch::Layout;
  // The second argument is true for the tables that start with an EFI_TABLE_HEADER and false for
  // the protocol structs further down.
  Layout system_table{sizeof(EFI_SYSTEM_TABLE), true,
                      {QUORVEL_FIELD(EFI_SYSTEM_TABLE, FirmwareVendor),
                       QUORVEL_FIELD(EFI_SYSTEM_TABLE, FirmwareRevision),
                       QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConsoleInHandle), QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConIn),
                       QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConsoleOutHandle), QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConOut),
                       QUORVEL_FIELD(EFI_SYSTEM_TABLE, StandardErrorHandle), QUORVEL_FIELD(EFI_SYSTEM_TABLE, StdErr),
                       QUORVEL_FIELD(EFI_SYSTEM_TABLE, RuntimeServices),
                       QUORVEL_FIELD(EFI_SYSTEM_TABLE, BootServices),
                       QUORVEL_FIELD(EFI_SYSTEM_TABLE, NumberOfTableEntries),
                       QUORVEL_FIELD(EFI_SYSTEM_TABLE, ConfigurationTable)}};
  Layout boot_services{sizeof(EFI_BOOT_SERVICES), true, TrapFields(ServiceTable::Boot)};
  Layout runtime_services{sizeof(EFI_RUNTIME_SERVICES), true, TrapFields(ServiceTable::Runtime)};
  // The service slots come from the trap list, and the data members have to be named by hand. A
  // data member left out of this list would have no name in the layout.
  Layout smst{sizeof(EFI_SMM_SYSTEM_TABLE2), true,
              Joined(TrapFields(ServiceTable::Smm),
                     {QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor),
                      QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision),
                      QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu),
                      QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus),
                      QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize),
                      QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, CpuSaveState),
                      QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries),
                      QUORVEL_FIELD(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable)})};
  Layout dxe_services{sizeof(DXE_SERVICES_TABLE_MODEL), true, TrapFields(ServiceTable::Dxe)};
  // Its two members are spelled out here, with no trap list to join.
  Layout smm_base{sizeof(EFI_SMM_BASE2_PROTOCOL), false,
                  {QUORVEL_FIELD(EFI_SMM_BASE2_PROTOCOL, InSmm), QUORVEL_FIELD(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation)}};
  Layout smm_access{sizeof(EFI_SMM_ACCESS2_PROTOCOL), false,
                    Joined(TrapFields(ServiceTable::SmmAccess2),
                           {QUORVEL_FIELD(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities),
                            QUORVEL_FIELD(EFI_SMM_ACCESS2_PROTOCOL, LockState),
                            QUORVEL_FIELD(EFI_SMM_ACCESS2_PROTOCOL, OpenState)})};
  Layout runtime_status_code{sizeof(EFI_STATUS_CODE_PROTOCOL), false,
                             {QUORVEL_FIELD(EFI_STATUS_CODE_PROTOCOL, ReportStatusCode)}};
  Layout smm_status_code{sizeof(EFI_SMM_STATUS_CODE_PROTOCOL), false,
                         {QUORVEL_FIELD(EFI_SMM_STATUS_CODE_PROTOCOL, ReportStatusCode)}};
  Layout smm_variable{sizeof(EFI_SMM_VARIABLE_PROTOCOL), false,
                      Joined(TrapFields(ServiceTable::SmmVariable),
                             {QUORVEL_FIELD(EFI_SMM_VARIABLE_PROTOCOL, SmmGetVariable)})};
};

// Created on first use and kept to the end of the process, so the layout references handed to
// Watch stay valid however long a platform lives.
const WatchedLayouts &Watched() {
  static const WatchedLayouts *const kept = new WatchedLayouts;  // never freed
  return *kept;
}

}  // namespace

// Needs the tables and protocol instances in place, since it hands their addresses to the watch:
// tables.smst is set in BuildSystemTables, and the settings protocols in FillSettingsProtocols.
void Platform::WatchTables() {
  const WatchedLayouts &layouts = Watched();
  TableWatch &watch = observation.table_watch;
  static_assert(sizeof(tables.system_table) == sizeof(EFI_SYSTEM_TABLE));
  static_assert(sizeof(tables.boot_services) == sizeof(EFI_BOOT_SERVICES));
  static_assert(sizeof(tables.runtime_services) == sizeof(EFI_RUNTIME_SERVICES));
  static_assert(sizeof(tables.dxe_services) == sizeof(DXE_SERVICES_TABLE_MODEL));
  // sizeof does not evaluate its operand, so this checks the type without reading through the
  // pointer.
  static_assert(sizeof(*tables.smst) == sizeof(EFI_SMM_SYSTEM_TABLE2));
  watch.Watch("SystemTable", &tables.system_table, layouts.system_table);
  watch.Watch("BootServices", &tables.boot_services, layouts.boot_services);
  watch.Watch("RuntimeServices", &tables.runtime_services, layouts.runtime_services);
  watch.Watch("SmmSystemTable", tables.smst, layouts.smst);
  watch.Watch("DxeServices", &tables.dxe_services, layouts.dxe_services);
  watch.Watch("SmmBase2", &protocols.smm_base, layouts.smm_base);
  watch.Watch("SmmAccess2", &protocols.smm_access, layouts.smm_access);
  watch.Watch("StatusCodeRuntime", &protocols.runtime_status_code, layouts.runtime_status_code);
  // The SMM instances are held by pointer and may be absent, hence the null tests; the instances
  // watched above are members of the platform and have an address in any case.
  if (protocols.smm_status_code != nullptr) watch.Watch("SmmStatusCode", protocols.smm_status_code, layouts.smm_status_code);
  if (protocols.smm_variable != nullptr) watch.Watch("SmmVariable", protocols.smm_variable, layouts.smm_variable);
  WatchSettingsProtocols(*this);
}

#undef QUORVEL_FIELD

// Has to run after a change to tables.boot_config or tables.smm_config. Growing a vector can move
// its storage, so the pointer in the table must be renewed together with the count, or the module
// would follow a stale address. True refreshes the SMM system table, false the system table.
void Platform::PublishConfiguration(bool smm) {
  if (smm) {
    tables.smst->NumberOfTableEntries = tables.smm_config.size();
    // An empty vector's data() need not be null, so the null pointer for a table without entries
    // is set explicitly.
    tables.smst->SmmConfigurationTable = tables.smm_config.empty() ? nullptr : tables.smm_config.data();
    UpdateTableCrc(&tables.smst->Hdr);
  } else {
    tables.system_table.NumberOfTableEntries = tables.boot_config.size();
    tables.system_table.ConfigurationTable = tables.boot_config.empty() ? nullptr : tables.boot_config.data();
    // The count and the pointer both lie within the summed bytes, so the checksum follows the two
    // writes.
    UpdateTableCrc(&tables.system_table.Hdr);
  }
  // The platform's own write, not the module's.
  observation.table_watch.Arm();
}

}  // namespace quorvel::emu
