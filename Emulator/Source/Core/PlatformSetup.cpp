// Putting a scenario's hardware on the platform: the devices on the bus, the
// clock that orders the call log against the access log, and the
// configuration-table entries that modules loaded earlier in the boot left.
#include <cstring>
#include <stdexcept>

#include "Core/PlatformImpl.h"
#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::emu {

void Platform::BuildDevices() {
  devices.models = BuildPlatformDevices(devices.hardware, scenario.devices);
  devices.hardware.SetCallLog(&observation.trace.Records());
  observation.trace.SetClock([this] { return devices.hardware.Now(); });
}

// Each entry's table lives in platform-owned boot-services memory, as a cell
// an earlier module allocated would.
void Platform::PublishScenarioConfigurationTables() {
  if (scenario.configuration_table.empty()) return;
  for (const ConfigTableSpec &entry : scenario.configuration_table) {
    void *table = nullptr;
    if (entry.platform_table) {
      table = SameGuid(entry.guid, gEfiHobListGuid) ? memory.hob_list.Start() : static_cast<void *>(&tables.dxe_services);
    } else if (!entry.null_table) {
      table = memory.boot_pool.Allocate(entry.data.empty() ? 1 : entry.data.size(), false);
      if (table == nullptr) throw std::runtime_error("no boot-services memory for a configuration table");
      if (!entry.data.empty()) std::memcpy(table, entry.data.data(), entry.data.size());
    }
    tables.boot_config.push_back({entry.guid, table});
  }
  PublishConfiguration(false);
}

// A list an earlier module published: the head and each entry (a link
// followed by its bytes) in one platform-owned block per entry, linked in
// order, and the head installed as the list's protocol.
void Platform::PublishScenarioCheckPointList() {
  if (!scenario.check_point_list) return;
  const CheckPointListSpec &list = *scenario.check_point_list;
  auto allocate = [&](size_t size) -> LIST_ENTRY * {
    void *block = list.smm ? AllocateSmramInternal(size) : memory.boot_pool.Allocate(size, false);
    if (block == nullptr) throw std::runtime_error("no memory for the scenario's check-point list");
    std::memset(block, 0, size);
    return static_cast<LIST_ENTRY *>(block);
  };
  LIST_ENTRY *head = allocate(sizeof(LIST_ENTRY));
  head->ForwardLink = head;
  head->BackLink = head;
  for (const std::vector<uint8_t> &bytes : list.entries) {
    LIST_ENTRY *entry = allocate(sizeof(LIST_ENTRY) + bytes.size());
    if (!bytes.empty()) std::memcpy(entry + 1, bytes.data(), bytes.size());
    entry->ForwardLink = head;
    entry->BackLink = head->BackLink;
    head->BackLink->ForwardLink = entry;
    head->BackLink = entry;
  }
  ProtocolDatabase &database = Database(list.smm);
  InstallAndNotify(database, database.NewHandle(), gCheckPointListProtocolGuid, head, false);
}

}  // namespace quorvel::emu
