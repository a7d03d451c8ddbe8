// The memory or port range of a PCI UART function: its 16550 answers there
// while its BAR holds an address, the function decodes that space at full
// power, and the bridges above it pass the access on.
#pragma once

#include "Devices/BusDevice.h"
#include "Devices/PciExpressWindow.h"
#include "Devices/PciFunctionModels.h"

namespace quorvel::emu {

class PciUartDecoder final : public BusDevice {
 public:
  PciUartDecoder(PciUartModel &function, const PciExpressWindow &window) : function_(function), window_(window) {}

  bool Decodes(BusSpace space, uint64_t address, uint8_t width) const override;
  uint64_t Read(BusSpace space, uint64_t address, uint8_t width) override;
  void Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value) override;
  const char *LogSpace(BusSpace space) const override { return space == BusSpace::Io ? "io" : "mmio"; }
  uint64_t LogAddress(BusSpace, uint64_t address) const override { return address; }

 private:
  PciUartModel &function_;
  const PciExpressWindow &window_;
};

}  // namespace quorvel::emu
