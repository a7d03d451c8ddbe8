// The MMIO ranges where image accesses must trap: the PCI Express window,
// an MMIO fixed UART, and the memory BARs of PCI UARTs as they decode now.
#pragma once

#include <vector>

#include "Devices/PlatformDevices.h"
#include "Image/ImageTraps.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

std::vector<MmioRange> DeviceMmioRanges(const PlatformDevices &devices, const DeviceSpec &described);

// The ranges of Scenario's devices as they stand when the platform is built.
// Throws std::invalid_argument for devices the platform cannot model.
std::vector<MmioRange> ScenarioMmioRanges(const ScenarioSpec &scenario);

}  // namespace quorvel::emu
