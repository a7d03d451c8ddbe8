#include "Devices/PciFunctionModels.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::emu {
namespace {

// How a write treats the bits of one configuration byte: Writable bits take
// the written value, WriteOneToClear bits are cleared by a 1 and kept by a
// 0, and every other bit is read-only (reserved bits read as the function
// holds them, 0 on every header the platform builds).
struct ByteRule {
  uint8_t writable = 0;
  uint8_t write_one_to_clear = 0;
};

constexpr uint8_t kAllBits = 0xFF;
constexpr ByteRule kReadOnly{};
constexpr ByteRule kReadWrite{kAllBits, 0};

// The status registers (the header's at 0x06 and a bridge's secondary status
// at 0x1E): their low byte is read-only (reserved bits 2:0 and 6, the
// interrupt, capability, 66 MHz and fast back-to-back bits); in the high
// byte the parity, abort and system-error bits (8 and 11 to 15) are cleared
// by writing 1, and the DEVSEL timing (10:9) is read-only.
constexpr ByteRule kStatusHigh{0, 0xF9};
// Command bits 15:11 are reserved.
constexpr ByteRule kCommandHigh{0x07, 0};
// A BAR's low byte: the space indicator and type bits are read-only (I/O:
// bits 1:0; memory: bits 3:0).
constexpr ByteRule kIoBarLow{static_cast<uint8_t>(PCI_BAR_IO_ADDRESS_MASK), 0};
constexpr ByteRule kMemoryBarLow{static_cast<uint8_t>(PCI_BAR_MEMORY_ADDRESS_MASK), 0};
// The expansion ROM base: bit 0 enables decoding, bits 10:1 are reserved.
constexpr ByteRule kRomLow{0x01, 0};
constexpr ByteRule kRomSecond{0xF8, 0};
// A bridge's I/O and memory windows: the low nibble of each base and limit
// is read-only (the I/O decode width, the prefetchable window's 32/64-bit
// type, reserved for the memory window).
constexpr ByteRule kWindowLow{0xF0, 0};
// Bridge control bits 15:12 are reserved.
constexpr ByteRule kBridgeControlHigh{0x0F, 0};
constexpr uint8_t kBistCapable = 0x80;
constexpr ByteRule kBistStart{0x40, 0};
constexpr uint8_t kWindowDecodeMask = 0x0F;
constexpr uint8_t kWindowDecode32Or64Bit = 0x01;

// The power-management control/status register: power state (1:0),
// PME_En (8) and Data_Select (12:9) are read-write, PME_Status (15) is
// cleared by writing 1, No_Soft_Reset (3), Data_Scale (14:13) and the
// reserved bits are read-only.
constexpr ByteRule kPmControlLow{0x03, 0};
constexpr ByteRule kPmControlHigh{0x1F, 0x80};
// The capabilities register before it: whether D1 and D2 are supported
// (bits 9 and 10).
constexpr uint8_t kPmD1Support = 0x02;
constexpr uint8_t kPmD2Support = 0x04;
constexpr uint8_t kPowerStateD1 = 1;
constexpr uint8_t kPowerStateD2 = 2;

uint8_t Apply(const ByteRule &rule, uint8_t old_value, uint8_t new_value) {
  const uint8_t kept = old_value & static_cast<uint8_t>(~(rule.writable | rule.write_one_to_clear));
  const uint8_t written = new_value & rule.writable;
  const uint8_t not_cleared = old_value & rule.write_one_to_clear & static_cast<uint8_t>(~new_value);
  return static_cast<uint8_t>(kept | written | not_cleared);
}

ByteRule BarRule(const std::array<uint8_t, kPciConfigSpaceSize> &config, uint16_t offset) {
  const uint16_t low = static_cast<uint16_t>(offset & ~(PCI_BAR_REGISTER_SIZE - 1));
  if (offset != low) return kReadWrite;
  return (config[low] & PCI_BAR_IO_SPACE) != 0 ? kIoBarLow : kMemoryBarLow;
}

// The rule of each byte of the standard header (the first 64 bytes), by
// header layout.
ByteRule HeaderRule(const std::array<uint8_t, kPciConfigSpaceSize> &config, uint16_t offset) {
  switch (offset) {
    case PCI_COMMAND_OFFSET:
      return kReadWrite;
    case PCI_COMMAND_OFFSET + 1:
      return kCommandHigh;
    case PCI_COMMAND_OFFSET + 3:
      return kStatusHigh;
    case PCI_CACHE_LINE_SIZE_OFFSET:
    case PCI_LATENCY_TIMER_OFFSET:
    case PCI_INTERRUPT_LINE_OFFSET:
      return kReadWrite;
    case PCI_BIST_OFFSET:
      return (config[offset] & kBistCapable) != 0 ? kBistStart : kReadOnly;
    default:
      break;
  }
  const bool bridge = (config[PCI_HEADER_TYPE_OFFSET] & PCI_HEADER_TYPE_LAYOUT_MASK) == PCI_HEADER_TYPE_BRIDGE;
  if (!bridge) {
    if (offset >= PCI_BAR0_OFFSET && offset < PCI_BAR0_OFFSET + PCI_TYPE0_BAR_COUNT * PCI_BAR_REGISTER_SIZE) {
      return BarRule(config, offset);
    }
    if (offset == PCI_TYPE0_EXPANSION_ROM_OFFSET) return kRomLow;
    if (offset == PCI_TYPE0_EXPANSION_ROM_OFFSET + 1) return kRomSecond;
    if (offset == PCI_TYPE0_EXPANSION_ROM_OFFSET + 2 || offset == PCI_TYPE0_EXPANSION_ROM_OFFSET + 3) {
      return kReadWrite;
    }
    // Subsystem IDs, the capabilities pointer and every reserved byte.
    return kReadOnly;
  }
  if (offset >= PCI_BAR0_OFFSET && offset < PCI_BRIDGE_PRIMARY_BUS_OFFSET) return BarRule(config, offset);
  if (offset >= PCI_BRIDGE_PRIMARY_BUS_OFFSET && offset < PCI_BRIDGE_IO_BASE_OFFSET) return kReadWrite;
  switch (offset) {
    case PCI_BRIDGE_IO_BASE_OFFSET:
    case PCI_BRIDGE_IO_LIMIT_OFFSET:
    case PCI_BRIDGE_MEMORY_BASE_OFFSET:
    case PCI_BRIDGE_MEMORY_LIMIT_OFFSET:
    case PCI_BRIDGE_PREFETCHABLE_BASE_OFFSET:
    case PCI_BRIDGE_PREFETCHABLE_LIMIT_OFFSET:
      return kWindowLow;
    case PCI_BRIDGE_SECONDARY_STATUS_OFFSET + 1:
      return kStatusHigh;
    case PCI_BRIDGE_MEMORY_BASE_OFFSET + 1:
    case PCI_BRIDGE_MEMORY_LIMIT_OFFSET + 1:
    case PCI_BRIDGE_PREFETCHABLE_BASE_OFFSET + 1:
    case PCI_BRIDGE_PREFETCHABLE_LIMIT_OFFSET + 1:
      return kReadWrite;
    case PCI_BRIDGE_EXPANSION_ROM_OFFSET:
      return kRomLow;
    case PCI_BRIDGE_EXPANSION_ROM_OFFSET + 1:
      return kRomSecond;
    case PCI_BRIDGE_EXPANSION_ROM_OFFSET + 2:
    case PCI_BRIDGE_EXPANSION_ROM_OFFSET + 3:
    case PCI_BRIDGE_CONTROL_OFFSET:
      return kReadWrite;
    case PCI_BRIDGE_CONTROL_OFFSET + 1:
      return kBridgeControlHigh;
    default:
      break;
  }
  // The upper halves of the windows exist only for the 64-bit prefetchable
  // window and the 32-bit I/O window; otherwise they read as 0.
  const auto upper = [&](uint16_t first, uint16_t type_register) {
    return offset >= first && offset < first + 4 &&
           (config[type_register] & kWindowDecodeMask) == kWindowDecode32Or64Bit;
  };
  if (upper(PCI_BRIDGE_PREFETCHABLE_BASE_UPPER_OFFSET, PCI_BRIDGE_PREFETCHABLE_BASE_OFFSET) ||
      upper(PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER_OFFSET, PCI_BRIDGE_PREFETCHABLE_LIMIT_OFFSET)) {
    return kReadWrite;
  }
  if (offset == PCI_BRIDGE_IO_BASE_UPPER_OFFSET || offset == PCI_BRIDGE_IO_BASE_UPPER_OFFSET + 1) {
    return (config[PCI_BRIDGE_IO_BASE_OFFSET] & kWindowDecodeMask) == kWindowDecode32Or64Bit ? kReadWrite : kReadOnly;
  }
  if (offset == PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET || offset == PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET + 1) {
    return (config[PCI_BRIDGE_IO_LIMIT_OFFSET] & kWindowDecodeMask) == kWindowDecode32Or64Bit ? kReadWrite : kReadOnly;
  }
  // IDs, the secondary status's low byte, the capabilities pointer, the
  // reserved bytes, the interrupt pin.
  return kReadOnly;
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
  if (offset < PCI_STANDARD_HEADER_SIZE) return Apply(HeaderRule(config_, offset), old_value, new_value);
  if (pm_register_ != 0 && offset == pm_register_) {
    // A write of a power state the function does not support is discarded:
    // the state stays as it was.
    const uint8_t state = new_value & PCI_POWER_STATE_MASK;
    const uint8_t support = pm_register_ >= 1 ? config_[pm_register_ - 1] : 0;
    const bool unsupported = (state == kPowerStateD1 && (support & kPmD1Support) == 0) ||
                             (state == kPowerStateD2 && (support & kPmD2Support) == 0);
    if (unsupported)
      new_value = static_cast<uint8_t>((new_value & ~PCI_POWER_STATE_MASK) | (old_value & PCI_POWER_STATE_MASK));
    return Apply(kPmControlLow, old_value, new_value);
  }
  if (pm_register_ != 0 && offset == pm_register_ + 1) return Apply(kPmControlHigh, old_value, new_value);
  return new_value;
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
