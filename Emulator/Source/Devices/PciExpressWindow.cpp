#include "PciExpressWindow.h"

namespace quorvel::emu {

bool PciExpressWindow::Decodes(BusSpace space, uint64_t address, uint8_t width) const {
  return space == BusSpace::Mmio && address >= kPciExpressWindowBase &&
         address + width <= kPciExpressWindowBase + kPciExpressWindowSize;
}

uint64_t PciExpressWindow::Read(BusSpace, uint64_t, uint8_t width) {
  return FloatingBus(width);
}

void PciExpressWindow::Write(BusSpace, uint64_t, uint8_t, uint64_t) {}

}  // namespace quorvel::emu
