// PCI function models behind the PCI Express window: a plain configuration
// space, a PCI-to-PCI bridge that passes memory and I/O on to its secondary
// bus, a function whose BAR carries a 16550 UART, and the chipset functions
// that place the ACPI I/O block.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Devices/BusDevice.h"
#include "Devices/Uart16550.h"
#include "IndustryStandard/PciBridge.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

constexpr size_t kPciConfigSpaceSize = PCI_EXPRESS_CONFIG_SPACE_SIZE;

struct PciLocation {
  uint8_t bus = 0, device = 0, function = 0;
  std::string Text() const;  // "2:0.0"
  uint32_t Key() const { return (uint32_t{bus} << 8) | (uint32_t{device} << 3) | function; }
};

class PciFunctionModel {
 public:
  PciFunctionModel(PciLocation location, const std::vector<uint8_t> &config, uint16_t pm_register);
  virtual ~PciFunctionModel() = default;

  uint64_t ReadConfig(uint16_t offset, uint8_t width) const;
  void WriteConfig(uint16_t offset, uint8_t width, uint64_t value);

  const PciLocation &Location() const { return location_; }
  uint16_t Command() const { return Config16(PCI_COMMAND_OFFSET); }
  // D0 unless the function has a power-management register saying otherwise.
  bool PoweredUp() const;
  uint8_t Config8(uint16_t offset) const { return config_[offset]; }
  uint16_t Config16(uint16_t offset) const {
    if (size_t{offset} + 1 >= kPciConfigSpaceSize) return static_cast<uint16_t>(ReadConfig(offset, 2));
    return static_cast<uint16_t>(config_[offset] | config_[offset + 1] << 8);
  }
  uint32_t Config32(uint16_t offset) const;
  virtual bool IsBridge() const { return false; }

 protected:
  // What a write leaves in one byte; read-only bytes keep their value.
  virtual uint8_t Written(uint16_t offset, uint8_t old_value, uint8_t new_value) const;

  PciLocation location_;
  std::array<uint8_t, kPciConfigSpaceSize> config_{};
  uint16_t pm_register_;
};

class PciBridgeModel final : public PciFunctionModel {
 public:
  PciBridgeModel(PciLocation location, const std::vector<uint8_t> &config, uint16_t pm_register);
  bool IsBridge() const override { return true; }
  uint8_t SecondaryBus() const { return Config8(PCI_BRIDGE_SECONDARY_BUS_OFFSET); }
  // Whether an access in Space at Address goes on to the secondary bus:
  // decoding of that space on, full power, and the address in the window.
  bool Forwards(BusSpace space, uint64_t address) const;
};

// A UART function: the 16550 decodes through BAR `uart_bar`, sized to hold
// its registers, while the command register enables that space.
class PciUartModel final : public PciFunctionModel {
 public:
  PciUartModel(const PciFunctionSpec &spec, const VirtualClock &clock);
  BusSpace Space() const { return uart_.Mmio() ? BusSpace::Mmio : BusSpace::Io; }
  // Where the registers decode now; nullopt while the BAR is empty or the
  // space is off.
  std::optional<uint64_t> DecodedBase() const;
  uint64_t BarSize() const { return bar_size_; }
  Uart16550 &Uart() { return uart_; }
  UartRecord Record() const;

 protected:
  uint8_t Written(uint16_t offset, uint8_t old_value, uint8_t new_value) const override;

 private:
  uint8_t bar_;
  uint64_t bar_size_;
  Uart16550 uart_;
};

}  // namespace quorvel::emu
