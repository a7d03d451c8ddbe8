// A device model on the platform's buses. The bus asks each device in turn
// whether it decodes an access; the first that does serves it.
#pragma once

#include <cstdint>

namespace quorvel::emu {

enum class BusSpace { Io, Mmio };

class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual bool Decodes(BusSpace space, uint64_t address, uint8_t width) const = 0;
  virtual uint64_t Read(BusSpace space, uint64_t address, uint8_t width) = 0;
  virtual void Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value) = 0;
  // How the access log names the access: the space ("io", "mmio", "pci", a
  // string literal) and the address within it.
  virtual const char *LogSpace(BusSpace space) const = 0;
  virtual uint64_t LogAddress(BusSpace space, uint64_t address) const = 0;
};

// All ones of an access width: what a read returns when nothing drives the bus.
constexpr uint64_t FloatingBus(uint8_t width) {
  return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
}

}  // namespace quorvel::emu
