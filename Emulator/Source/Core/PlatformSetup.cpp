// Putting a scenario's hardware on the platform: the devices on the bus, the
// clock that orders the call log against the access log, and the
// configuration-table entries that modules loaded earlier in the boot left.
#include <cstring>

#include "Core/PlatformImpl.h"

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
    if (!entry.null_table) {
      table = memory.boot_pool.Allocate(entry.data.empty() ? 1 : entry.data.size(), false);
      if (table == nullptr) throw std::runtime_error("no boot-services memory for a configuration table");
      if (!entry.data.empty()) std::memcpy(table, entry.data.data(), entry.data.size());
    }
    tables.boot_config.push_back({entry.guid, table});
  }
  PublishConfiguration(false);
}

}  // namespace quorvel::emu
