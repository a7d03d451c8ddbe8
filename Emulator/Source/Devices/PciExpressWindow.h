// The PCI Express configuration window: 256 MiB of MMIO at 0x80000000, one
// 4 KiB configuration space per bus/device/function. With no function
// models present every read gives all ones (no function there) and writes
// are dropped; the log names the configuration address.
#pragma once

#include "BusDevice.h"

namespace quorvel::emu {

constexpr uint64_t kPciExpressWindowBase = 0x80000000;
constexpr uint64_t kPciExpressWindowSize = 0x10000000;

class PciExpressWindow final : public BusDevice {
 public:
  bool Decodes(BusSpace space, uint64_t address, uint8_t width) const override;
  uint64_t Read(BusSpace space, uint64_t address, uint8_t width) override;
  void Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value) override;
  std::string LogSpace(BusSpace) const override { return "pci"; }
  uint64_t LogAddress(BusSpace, uint64_t address) const override { return address - kPciExpressWindowBase; }
};

}  // namespace quorvel::emu
