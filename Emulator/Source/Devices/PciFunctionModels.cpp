#include "Devices/PciFunctionModels.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::emu {
namespace {

// Identification bytes no write changes: vendor and device ID, revision and
// class code, header type.
bool ReadOnlyByte(uint16_t offset) {
  return offset < PCI_COMMAND_OFFSET || (offset >= PCI_REVISION_ID_OFFSET && offset < PCI_CLASS_CODE_OFFSET + 3) ||
         offset == PCI_HEADER_TYPE_OFFSET;
}

// The low bits of a BAR that say what it is and take no address.
constexpr uint32_t kPciIoBarTypeBits = ~PCI_BAR_IO_ADDRESS_MASK;
constexpr uint32_t kPciMemoryBarTypeBits = ~PCI_BAR_MEMORY_ADDRESS_MASK;
constexpr uint64_t kPciIoBarMinimumSize = 8;
constexpr uint64_t kPciMemoryBarSize = 0x1000;
constexpr uint64_t kBridgeIoGranule = PCI_BRIDGE_IO_GRANULARITY - 1;
constexpr uint64_t kBridgeMemoryGranule = PCI_BRIDGE_MEMORY_GRANULARITY - 1;

uint64_t PowerOfTwoAtLeast(uint64_t value) {
  uint64_t size = 1;
  while (size < value) size <<= 1;
  return size;
}

}  // namespace

std::string PciLocation::Text() const {
  return fmt::format("{}:{}.{}", bus, device, function);
}

PciFunctionModel::PciFunctionModel(PciLocation location, const std::vector<uint8_t> &config, uint16_t pm_register)
    : location_(location), pm_register_(pm_register) {
  std::copy_n(config.begin(), std::min(config.size(), config_.size()), config_.begin());
}

uint32_t PciFunctionModel::Config32(uint16_t offset) const {
  return static_cast<uint32_t>(ReadConfig(offset, 4));
}

uint64_t PciFunctionModel::ReadConfig(uint16_t offset, uint8_t width) const {
  uint64_t value = 0;
  for (uint8_t i = 0; i < width && offset + i < kPciConfigSpaceSize; ++i) {
    value |= uint64_t{config_[offset + i]} << (8 * i);
  }
  return value;
}

void PciFunctionModel::WriteConfig(uint16_t offset, uint8_t width, uint64_t value) {
  for (uint8_t i = 0; i < width && offset + i < kPciConfigSpaceSize; ++i) {
    const uint16_t at = static_cast<uint16_t>(offset + i);
    config_[at] = Written(at, config_[at], static_cast<uint8_t>(value >> (8 * i)));
  }
}

uint8_t PciFunctionModel::Written(uint16_t offset, uint8_t old_value, uint8_t new_value) const {
  return ReadOnlyByte(offset) ? old_value : new_value;
}

bool PciFunctionModel::PoweredUp() const {
  return pm_register_ == 0 || (Config16(pm_register_) & PCI_POWER_STATE_MASK) == PCI_POWER_STATE_D0;
}

PciBridgeModel::PciBridgeModel(PciLocation location, const std::vector<uint8_t> &config, uint16_t pm_register)
    : PciFunctionModel(location, config, pm_register) {}

bool PciBridgeModel::Forwards(BusSpace space, uint64_t address) const {
  if (!PoweredUp()) return false;
  uint64_t base = 0;
  uint64_t limit = 0;
  if (space == BusSpace::Io) {
    if ((Command() & PCI_COMMAND_IO_SPACE) == 0) return false;
    const uint8_t base_register = Config8(PCI_BRIDGE_IO_BASE_OFFSET);
    const uint8_t limit_register = Config8(PCI_BRIDGE_IO_LIMIT_OFFSET);
    base = uint64_t{static_cast<uint8_t>(base_register & PCI_BRIDGE_IO_ADDRESS_MASK)} << PCI_BRIDGE_IO_ADDRESS_SHIFT;
    limit =
        (uint64_t{static_cast<uint8_t>(limit_register & PCI_BRIDGE_IO_ADDRESS_MASK)} << PCI_BRIDGE_IO_ADDRESS_SHIFT) |
        kBridgeIoGranule;
    if ((base_register & PCI_BRIDGE_IO_DECODE_MASK) == PCI_BRIDGE_IO_DECODE_32BIT) {
      base |= uint64_t{Config16(PCI_BRIDGE_IO_BASE_UPPER_OFFSET)} << PCI_BRIDGE_IO_UPPER_SHIFT;
    }
    if ((limit_register & PCI_BRIDGE_IO_DECODE_MASK) == PCI_BRIDGE_IO_DECODE_32BIT) {
      limit |= uint64_t{Config16(PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET)} << PCI_BRIDGE_IO_UPPER_SHIFT;
    }
  } else {
    if ((Command() & PCI_COMMAND_MEMORY_SPACE) == 0) return false;
    base = uint64_t{static_cast<uint16_t>(Config16(PCI_BRIDGE_MEMORY_BASE_OFFSET) & PCI_BRIDGE_MEMORY_ADDRESS_MASK)}
           << PCI_BRIDGE_MEMORY_ADDRESS_SHIFT;
    limit = (uint64_t{static_cast<uint16_t>(Config16(PCI_BRIDGE_MEMORY_LIMIT_OFFSET) & PCI_BRIDGE_MEMORY_ADDRESS_MASK)}
             << PCI_BRIDGE_MEMORY_ADDRESS_SHIFT) |
            kBridgeMemoryGranule;
  }
  return address >= base && address <= limit;
}

PciUartModel::PciUartModel(const PciFunctionSpec &spec, const VirtualClock &clock)
    : PciFunctionModel(PciLocation{spec.bus, spec.device, spec.function}, spec.config, spec.pm_register),
      bar_(spec.uart_bar),
      bar_size_(spec.uart.mmio ? kPciMemoryBarSize
                               : PowerOfTwoAtLeast(std::max<uint64_t>(
                                     kPciIoBarMinimumSize,
                                     uint64_t{UART_REGISTER_COUNT} * (spec.uart.stride == 0 ? 1 : spec.uart.stride)))),
      uart_(spec.uart, clock) {}

// The UART's BAR holds an address aligned to its size; its type bits are
// fixed.
uint8_t PciUartModel::Written(uint16_t offset, uint8_t old_value, uint8_t new_value) const {
  const uint16_t bar = static_cast<uint16_t>(PCI_BAR0_OFFSET + PCI_BAR_REGISTER_SIZE * bar_);
  if (offset < bar || offset >= bar + PCI_BAR_REGISTER_SIZE)
    return PciFunctionModel::Written(offset, old_value, new_value);
  const uint32_t type_bits = uart_.Mmio() ? kPciMemoryBarTypeBits : kPciIoBarTypeBits;
  const uint32_t writable = static_cast<uint32_t>(~(bar_size_ - 1)) & ~type_bits;
  const uint8_t mask = static_cast<uint8_t>(writable >> (8 * (offset - bar)));
  return static_cast<uint8_t>((new_value & mask) | (old_value & ~mask));
}

std::optional<uint64_t> PciUartModel::DecodedBase() const {
  const uint16_t enable = uart_.Mmio() ? PCI_COMMAND_MEMORY_SPACE : PCI_COMMAND_IO_SPACE;
  if ((Command() & enable) == 0 || !PoweredUp()) return std::nullopt;
  const uint32_t type_bits = uart_.Mmio() ? kPciMemoryBarTypeBits : kPciIoBarTypeBits;
  const uint64_t base = Config32(static_cast<uint16_t>(PCI_BAR0_OFFSET + PCI_BAR_REGISTER_SIZE * bar_)) & ~type_bits;
  if (base == 0) return std::nullopt;
  return base;
}

UartRecord PciUartModel::Record() const {
  UartRecord record = uart_.Record();
  record.location = fmt::format("pci {} BAR{}", location_.Text(), bar_);
  record.base = DecodedBase().value_or(0);
  return record;
}

}  // namespace quorvel::emu
