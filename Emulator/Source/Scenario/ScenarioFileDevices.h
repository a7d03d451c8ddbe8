// Readers of a scenario's hardware: the clock, the chipset, the fixed UART,
// the PCI functions, configuration-table entries left by earlier modules,
// and byte-array build settings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {

void ReadClock(const TableReader &clock, ClockSpec &spec);
void ReadChipset(const TableReader &chipset, ChipsetSpec &spec);
// [uart]: the fixed UART, or none with present = false.
void ReadFixedUart(const TableReader &uart, DeviceSpec &devices);
// The 16550 keys of [uart] or of a PCI UART's `uart` table; only a fixed
// UART has a `base`.
UartSpec ReadUart(const TableReader &uart, bool fixed);
PciFunctionSpec ReadPciFunction(const TableReader &pci);
// One [[pci]] table into Devices.pci: refused where an earlier function or
// the chipset model sits.
void ReadPciEntry(const TableReader &pci, DeviceSpec &devices);
ConfigTableSpec ReadConfigurationTable(const TableReader &entry);
// [system_table]: what the module is handed that is NULL.
void ReadNullMembers(const TableReader &members, NullMembersSpec &spec);
// [check_point_list]: a list an earlier module published.
CheckPointListSpec ReadCheckPointList(const TableReader &list);
// A byte-array setting: hex bytes, or for UartPciPath an array of
// { device, function, pm_register } tables (the end entry is added).
std::vector<uint8_t> ReadSettingBytes(const SourceFile &file, const TomlNode &node, const KeyName &key,
                                      const std::string &name);

}  // namespace quorvel::emu::scenario_file
