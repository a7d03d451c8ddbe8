/*
 * Maps accesses in the configuration window to PCI function models and works out whether ordinary
 * memory or I/O can get to a bus behind bridges. Reads and writes split the address into a
 * location and an offset, then hand over to the model found there. The bridge walk uses the same
 * map but reads the bridges' current registers, so configuration writes change its answers at
 * once.
 */
#include "Devices/PciExpressWindow.h"

#include <stdexcept>

namespace quorvel::emu {
namespace {

// Bridges can chain at most as deep as there are bus numbers; a scenario
// whose bridges point in a circle reaches nothing.
constexpr int kMaxBridgeDepth = 256;

}  // namespace

PciFunctionModel &PciExpressWindow::AddFunction(std::unique_ptr<PciFunctionModel> function) {
  const uint32_t key = function->Location().Key();
  if (functions_.count(key) != 0) {
    throw std::invalid_argument("two PCI functions at " + function->Location().Text());
  }
  PciFunctionModel &added = *function;
  functions_[key] = std::move(function);
  return added;
}

PciFunctionModel *PciExpressWindow::Function(const PciLocation &location) const {
  auto at = functions_.find(location.Key());
  return at == functions_.end() ? nullptr : at->second.get();
}

bool PciExpressWindow::Reaches(uint8_t bus, BusSpace space, uint64_t address) const {
  // Walks upwards from the target bus: finds the bridge whose secondary bus it is, checks that it
  // forwards the address, then continues from that bridge's own bus until bus 0.
  for (int depth = 0; depth < kMaxBridgeDepth; ++depth) {
    if (bus == 0) return true;
    const PciBridgeModel *upstream = nullptr;
    for (const auto &[key, function] : functions_) {
      if (function->IsBridge() && static_cast<const PciBridgeModel &>(*function).SecondaryBus() == bus) {
        upstream = static_cast<const PciBridgeModel *>(function.get());
        break;
      }
    }
    if (upstream == nullptr || !upstream->Forwards(space, address)) return false;
    bus = upstream->Location().bus;
  }
  return false;
}

bool PciExpressWindow::Decodes(BusSpace space, uint64_t address, uint8_t width) const {
  return space == BusSpace::Mmio && address >= kPciExpressWindowBase &&
         address + width <= kPciExpressWindowBase + kPciExpressWindowSize;
}

PciFunctionModel *PciExpressWindow::At(uint64_t address, uint16_t &offset) const {
  const uint64_t config = address - kPciExpressWindowBase;
  // Address 0x80208010 gives config 0x208010: bus 2, device 1, function 0, offset 0x10.
  const PciLocation location{static_cast<uint8_t>(config >> PCI_EXPRESS_BUS_SHIFT),
                             static_cast<uint8_t>((config >> PCI_EXPRESS_DEVICE_SHIFT) & PCI_MAX_DEVICE),
                             static_cast<uint8_t>((config >> PCI_EXPRESS_FUNCTION_SHIFT) & PCI_MAX_FUNCTION)};
  offset = static_cast<uint16_t>(config & (PCI_EXPRESS_CONFIG_SPACE_SIZE - 1));
  return Function(location);
}

uint64_t PciExpressWindow::Read(BusSpace, uint64_t address, uint8_t width) {
  uint16_t offset = 0;
  PciFunctionModel *function = At(address, offset);
  // An access crossing the end of the 4 KiB space floats as a whole: offset 0xFFE with width 4
  // gives 0x1002, above 0x1000.
  if (function == nullptr || offset + width > kPciConfigSpaceSize) return FloatingBus(width);
  return function->ReadConfig(offset, width);
}

void PciExpressWindow::Write(BusSpace, uint64_t address, uint8_t width, uint64_t value) {
  uint16_t offset = 0;
  PciFunctionModel *function = At(address, offset);
  if (function != nullptr && offset + width <= kPciConfigSpaceSize) function->WriteConfig(offset, width, value);
}

}  // namespace quorvel::emu
