// Traps for every service slot the platform does not implement. A trap
// records the call and an "unexpected-service" violation naming the slot,
// and answers EFI_UNSUPPORTED; it takes no arguments, which the UEFI calling
// convention allows (the caller owns its argument area).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "QuorvelEmu/FirmwareServices.h"

namespace quorvel::emu {
namespace {

constexpr size_t kTrapCount = std::size(kFirmwareServices);

// The DXE table model holds exactly the slots the rows name.
constexpr size_t CountRows(ServiceTable table) {
  size_t count = 0;
  for (const ServiceInfo &row : kFirmwareServices) count += row.table == table ? 1 : 0;
  return count;
}
static_assert(CountRows(ServiceTable::Dxe) == kDxeServicesSlots);
static_assert(sizeof(DXE_SERVICES_TABLE_MODEL) == DxeServiceSlot(kDxeServicesSlots));

// The call log names a trapped slot with its table: "BootServices.RaiseTPL".
const std::string &TrapName(size_t index) {
  static const auto names = [] {
    std::array<std::string, kTrapCount> all;
    for (size_t i = 0; i < all.size(); ++i) {
      all[i] = fmt::format("{}.{}", TableName(kFirmwareServices[i].table), kFirmwareServices[i].name);
    }
    return all;
  }();
  return names[index];
}

EFI_STATUS OnTrap(size_t index) {
  const std::string &name = TrapName(index);
  return ServeTrap(name.c_str(), [&](ServiceCall &call) -> EFI_STATUS {
    call.Violation("unexpected-service", "not provided by the host platform");
    return EFI_UNSUPPORTED;
  });
}

template <size_t Index>
EFI_STATUS EFIAPI TrapEntry() {
  return OnTrap(Index);
}

template <size_t... Index>
constexpr std::array<TrapFunction, sizeof...(Index)> MakeTrapEntries(std::index_sequence<Index...>) {
  return {&TrapEntry<Index>...};
}

constexpr auto kTrapEntries = MakeTrapEntries(std::make_index_sequence<kTrapCount>());

}  // namespace

std::vector<TableWatch::Field> TrapFields(ServiceTable table) {
  std::vector<TableWatch::Field> fields;
  for (const ServiceInfo &row : kFirmwareServices) {
    if (row.table == table) fields.push_back({row.offset, sizeof(void *), row.name});
  }
  return fields;
}

void FillTraps(ServiceTable table, void *base) {
  // Each table's rows, found once for the process: every platform fills the
  // same tables.
  constexpr size_t kTables = [] {
    size_t tables = 0;
    for (const ServiceInfo &row : kFirmwareServices) tables = std::max(tables, static_cast<size_t>(row.table) + 1);
    return tables;
  }();
  if (static_cast<size_t>(table) >= kTables) return;  // no row names a slot of it
  static const std::array<std::vector<size_t>, kTables> *const rows = [] {
    auto *lists = new std::array<std::vector<size_t>, kTables>;  // never freed
    for (size_t i = 0; i < kTrapCount; ++i) (*lists)[static_cast<size_t>(kFirmwareServices[i].table)].push_back(i);
    return lists;
  }();
  for (const size_t i : (*rows)[static_cast<size_t>(table)]) {
    TrapFunction entry = kTrapEntries[i];
    std::memcpy(static_cast<uint8_t *>(base) + kFirmwareServices[i].offset, &entry, sizeof(entry));
  }
}

TrapFunction TrapEntryOf(const ServiceInfo &row) {
  for (size_t i = 0; i < kTrapCount; ++i) {
    const ServiceInfo &other = kFirmwareServices[i];
    if (other.table == row.table && other.offset == row.offset) return kTrapEntries[i];
  }
  return nullptr;
}

}  // namespace quorvel::emu
