// The fluent builder of PCI function descriptions.
#include <stdexcept>

#include "Devices/PciFunctionModels.h"
#include "QuorvelEmu/ScenarioBuilders.h"

namespace quorvel::emu {
namespace {

// Identification of the modelled functions; no particular part is meant.
constexpr uint16_t kModelVendorId = 0x8086;
constexpr uint16_t kPlainDeviceId = 0x7A30;
constexpr uint16_t kBridgeDeviceId = 0x7A10;
constexpr uint16_t kUartDeviceId = 0x7A20;
// Base class 06, subclass 04, interface 00: a PCI-to-PCI bridge.
constexpr uint32_t kBridgeClass = 0x060400;
constexpr uint32_t kUartClass = 0x070002;  // a 16550-compatible serial controller
// A BAR with no address assigned still tells its kind: the I/O form keeps its space indicator bit,
// the memory form is all zero.
constexpr uint32_t kEmptyIoBar = PCI_BAR_IO_SPACE;
constexpr uint32_t kEmptyMemoryBar = 0x0;

// Checks device and function before anything is built; a bus needs no check, as all 256 values of
// its type are valid. Multi-byte fields go in low byte first, so class 0x060400 is stored as 00 04
// 06 with the base class at the highest offset.
PciFunctionSpec Start(PciFunctionSpec::Kind kind, uint8_t bus, uint8_t device, uint8_t function, uint16_t device_id,
                      uint32_t class_code) {
  if (device > PCI_MAX_DEVICE || function > PCI_MAX_FUNCTION)
    throw std::invalid_argument("PCI device above 31 or function above 7");
  PciFunctionSpec spec;
  spec.kind = kind;
  spec.bus = bus;
  spec.device = device;
  spec.function = function;
  spec.config.assign(kPciConfigSpaceSize, 0);
  spec.config[PCI_VENDOR_ID_OFFSET] = static_cast<uint8_t>(kModelVendorId);
  spec.config[PCI_VENDOR_ID_OFFSET + 1] = static_cast<uint8_t>(kModelVendorId >> 8);
  spec.config[PCI_DEVICE_ID_OFFSET] = static_cast<uint8_t>(device_id);
  spec.config[PCI_DEVICE_ID_OFFSET + 1] = static_cast<uint8_t>(device_id >> 8);
  spec.config[PCI_CLASS_CODE_OFFSET] = static_cast<uint8_t>(class_code);
  spec.config[PCI_CLASS_CODE_OFFSET + 1] = static_cast<uint8_t>(class_code >> 8);
  spec.config[PCI_CLASS_CODE_OFFSET + 2] = static_cast<uint8_t>(class_code >> 16);
  return spec;
}

}  // namespace

PciFunction PciFunction::Plain(uint8_t bus, uint8_t device, uint8_t function) {
  PciFunction built;
  built.spec_ = Start(PciFunctionSpec::Kind::Plain, bus, device, function, kPlainDeviceId, 0);
  return built;
}

PciFunction PciFunction::Bridge(uint8_t bus, uint8_t device, uint8_t function) {
  PciFunction built;
  built.spec_ = Start(PciFunctionSpec::Kind::Bridge, bus, device, function, kBridgeDeviceId, kBridgeClass);
  built.spec_.config[PCI_HEADER_TYPE_OFFSET] = PCI_HEADER_TYPE_BRIDGE;
  return built;
}

// The BAR is seeded with the empty value that fits the UART's address space; a later Bar call with
// the same index replaces it, type bits included.
PciFunction PciFunction::Uart(uint8_t bus, uint8_t device, uint8_t function, const UartSpec &uart, uint8_t uart_bar) {
  if (uart_bar >= PCI_TYPE0_BAR_COUNT) throw std::invalid_argument("a function has BARs 0 to 5");
  PciFunction built;
  built.spec_ = Start(PciFunctionSpec::Kind::Uart, bus, device, function, kUartDeviceId, kUartClass);
  built.spec_.uart = uart;
  built.spec_.uart_bar = uart_bar;
  built.Bar(uart_bar, uart.mmio ? kEmptyMemoryBar : kEmptyIoBar);
  return built;
}

// The setters below all end here, so this one bound covers them. The resize guarantees that the
// index exists even if the spec's configuration space was not filled by Start.
PciFunction &PciFunction::Put8(uint16_t offset, uint8_t value) {
  if (offset >= kPciConfigSpaceSize) throw std::invalid_argument("configuration offset beyond 4 KiB");
  if (spec_.config.size() < kPciConfigSpaceSize) spec_.config.resize(kPciConfigSpaceSize, 0);
  spec_.config[offset] = value;
  return *this;
}

// The low byte goes first, which also keeps the offset arithmetic sound: 0xFFFF is refused by the
// first Put8 before offset + 1 could wrap to 0.
PciFunction &PciFunction::Put16(uint16_t offset, uint16_t value) {
  Put8(offset, static_cast<uint8_t>(value));
  return Put8(static_cast<uint16_t>(offset + 1), static_cast<uint8_t>(value >> 8));
}

PciFunction &PciFunction::Put32(uint16_t offset, uint32_t value) {
  Put16(offset, static_cast<uint16_t>(value));
  return Put16(static_cast<uint16_t>(offset + 2), static_cast<uint16_t>(value >> 16));
}

PciFunction &PciFunction::Command(uint16_t command) {
  return Put16(PCI_COMMAND_OFFSET, command);
}

// The value is stored as it stands, so the caller includes the type bits.
PciFunction &PciFunction::Bar(uint8_t index, uint32_t value) {
  if (index >= PCI_TYPE0_BAR_COUNT) throw std::invalid_argument("a function has BARs 0 to 5");
  return Put32(static_cast<uint16_t>(PCI_BAR0_OFFSET + PCI_BAR_REGISTER_SIZE * index), value);
}

// For functions made by Bridge: a type 0 header has BAR 2 at these bytes. The primary bus number
// is left unchanged.
PciFunction &PciFunction::Buses(uint8_t secondary, uint8_t subordinate) {
  Put8(PCI_BRIDGE_SECONDARY_BUS_OFFSET, secondary);
  return Put8(PCI_BRIDGE_SUBORDINATE_BUS_OFFSET, subordinate);
}

// Takes raw register values, whose upper 12 bits are address bits 31 to 20: base 0xE000 with limit
// 0xE010 spans 0xE0000000 to 0xE01FFFFF.
PciFunction &PciFunction::MemoryWindow(uint16_t base, uint16_t limit) {
  Put16(PCI_BRIDGE_MEMORY_BASE_OFFSET, base);
  return Put16(PCI_BRIDGE_MEMORY_LIMIT_OFFSET, limit);
}

// The high nibble of base and limit is address bits 15 to 12, and the upper halves give bits 31 to
// 16: 0x20 and 0x30 with zero uppers span 0x2000 to 0x3FFF.
PciFunction &PciFunction::IoWindow(uint8_t base, uint8_t limit, uint16_t base_upper, uint16_t limit_upper) {
  Put8(PCI_BRIDGE_IO_BASE_OFFSET, base);
  Put8(PCI_BRIDGE_IO_LIMIT_OFFSET, limit);
  Put16(PCI_BRIDGE_IO_BASE_UPPER_OFFSET, base_upper);
  return Put16(PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET, limit_upper);
}

// The offset is that of the register holding the power state, and no capability list entry is
// written for it. State bits outside the mask are dropped, not refused, and the rest of the 16-bit
// register becomes 0.
PciFunction &PciFunction::PowerManagement(uint16_t offset, uint8_t state) {
  if (offset == 0) throw std::invalid_argument("a power-management register at offset 0");
  spec_.pm_register = offset;
  return Put16(offset, static_cast<uint16_t>(state & PCI_POWER_STATE_MASK));
}

}  // namespace quorvel::emu
