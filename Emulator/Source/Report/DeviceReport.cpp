// What the report shows of the hardware and of what the module shared
// through it: the UARTs' registers, the clock, the TSC frequency a
// configuration-table entry holds and the check-point list head.
#include "Core/PlatformImpl.h"
#include "Guid/QuorvelGuids.h"
#include "Memory/SafeMemory.h"

namespace quorvel::emu {
namespace {

// Entries whose table is one 64-bit value.
const EFI_GUID *const kValueTables[] = {&gTscFrequencyGuid};

void AddTableValues(RunReport &report) {
  for (ConfigTableRecord &entry : report.configuration_table) {
    for (const EFI_GUID *guid : kValueTables) {
      if (!SameGuid(entry.guid, *guid) || entry.table == 0) continue;
      uint64_t value = 0;
      if (SafeRead(entry.table, &value, sizeof(value)) == sizeof(value)) entry.value = value;
    }
  }
}

// The head as the first published check-point list protocol gives it, SMM
// database first.
std::optional<CheckPointListRecord> CheckPointList(const Platform &platform) {
  for (const ProtocolDatabase *database : {&platform.protocols.smm_db, &platform.protocols.boot_db}) {
    const ProtocolEntry *entry = database->First(gCheckPointListProtocolGuid);
    if (entry == nullptr) continue;
    CheckPointListRecord record;
    record.database = database->Name();
    record.head = reinterpret_cast<uint64_t>(entry->interface);
    record.installed_by_module = entry->by_module;
    uint64_t links[2] = {0, 0};
    if (record.head != 0 && SafeRead(record.head, links, sizeof(links)) == sizeof(links)) {
      record.forward_link = links[0];
      record.back_link = links[1];
      // A bounded walk: a module may leave a broken or endless list.
      constexpr uint64_t kMaxWalkedEntries = 4096;
      uint64_t at = record.forward_link;
      while (at != record.head) {
        uint64_t next = 0;
        if (record.entries == kMaxWalkedEntries || SafeRead(at, &next, sizeof(next)) != sizeof(next)) {
          record.complete = false;
          break;
        }
        ++record.entries;
        at = next;
      }
    }
    return record;
  }
  return std::nullopt;
}

}  // namespace

void AddDeviceState(const Platform &platform, RunReport &report) {
  const VirtualClock &clock = platform.devices.hardware.Clock();
  report.clock_mode = clock.ClockMode() == VirtualClock::Mode::Real ? "real" : "virtual";
  report.tsc_hz = clock.ClockMode() == VirtualClock::Mode::Real ? 0 : clock.TscHz();
  report.pauses = platform.devices.hardware.Pauses();
  report.tsc_reads = platform.devices.hardware.TscReads();
  report.uarts = platform.devices.models.UartRecords();
  AddTableValues(report);
  report.check_point_list = CheckPointList(platform);
}

}  // namespace quorvel::emu
