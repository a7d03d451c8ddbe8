// The devices of one platform, built from its scenario onto the hardware
// bus: the PCI Express window with the chipset and the scenario's PCI
// functions, the ACPI PM timer, the fixed UART and the ranges of PCI UARTs.
// The bus owns them; this keeps the views the report needs.
#pragma once

#include <vector>

#include "Devices/ChipsetAcpi.h"
#include "Devices/HardwareBus.h"
#include "Devices/PciExpressWindow.h"
#include "Devices/Uart16550.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

struct PlatformDevices {
  PciExpressWindow *window = nullptr;
  PmTimerDevice *pm_timer = nullptr;
  std::vector<FixedUartDevice *> fixed_uarts;
  std::vector<PciUartModel *> pci_uarts;

  std::vector<UartRecord> UartRecords() const;
};

// Sets the bus's clock and adds every device. Throws std::invalid_argument
// for a description the platform cannot model (two functions at one place,
// a TSC rate of 0).
PlatformDevices BuildPlatformDevices(HardwareBus &bus, const DeviceSpec &spec);

}  // namespace quorvel::emu
