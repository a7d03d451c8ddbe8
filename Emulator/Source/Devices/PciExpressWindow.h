// The PCI Express configuration window: 256 MiB of MMIO at 0x80000000, one
// 4 KiB configuration space per bus/device/function. Functions the scenario
// places answer from their models; every other address reads all ones (no
// function there) and drops writes. Configuration accesses reach a function
// by its address alone; memory and I/O reach a function on a bus other than
// 0 only through the bridges above it. The log names the configuration
// address.
#pragma once

#include <map>
#include <memory>

#include "Devices/BusDevice.h"
#include "Devices/PciFunctionModels.h"

namespace quorvel::emu {

constexpr uint64_t kPciExpressWindowBase = 0x80000000;
constexpr uint64_t kPciExpressWindowSize = 0x10000000;

class PciExpressWindow final : public BusDevice {
 public:
  // Throws std::invalid_argument when a function already sits there.
  PciFunctionModel &AddFunction(std::unique_ptr<PciFunctionModel> function);
  PciFunctionModel *Function(const PciLocation &location) const;

  // Whether memory or I/O at Address reaches a function on Bus: every bridge
  // from bus 0 down to it passes the access on.
  bool Reaches(uint8_t bus, BusSpace space, uint64_t address) const;

  bool Decodes(BusSpace space, uint64_t address, uint8_t width) const override;
  uint64_t Read(BusSpace space, uint64_t address, uint8_t width) override;
  void Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value) override;
  const char *LogSpace(BusSpace) const override { return "pci"; }
  uint64_t LogAddress(BusSpace, uint64_t address) const override { return address - kPciExpressWindowBase; }

 private:
  PciFunctionModel *At(uint64_t address, uint16_t &offset) const;

  std::map<uint32_t, std::unique_ptr<PciFunctionModel>> functions_;
};

}  // namespace quorvel::emu
