/*
 * Routes bus accesses to a PCI function's UART, following the BAR and the bridges above it as they
 * are currently programmed.
 */
#include "Devices/PciUartDecoder.h"

namespace quorvel::emu {

bool PciUartDecoder::Decodes(BusSpace space, uint64_t address, uint8_t) const {
  if (space != function_.Space()) return false;
  const std::optional<uint64_t> base = function_.DecodedBase();
  // The lower bound is tested first because the unsigned subtraction would wrap for an address
  // below the base.
  if (!base || address < *base || address - *base >= function_.BarSize()) return false;
  return window_.Reaches(function_.Location().bus, space, address);
}

// The BAR's range beyond the UART's registers reads 0.
uint64_t PciUartDecoder::Read(BusSpace, uint64_t address, uint8_t) {
  uint8_t index = 0;
  // Dereferencing the base relies on Decodes having accepted the address under the same
  // configuration.
  if (!UartRegisterAt(address - *function_.DecodedBase(), function_.Uart().Stride(), index)) return 0;
  return function_.Uart().Read(index);
}

void PciUartDecoder::Write(BusSpace, uint64_t address, uint8_t, uint64_t value) {
  uint8_t index = 0;
  if (UartRegisterAt(address - *function_.DecodedBase(), function_.Uart().Stride(), index)) {
    function_.Uart().Write(index, static_cast<uint8_t>(value));
  }
}

}  // namespace quorvel::emu
