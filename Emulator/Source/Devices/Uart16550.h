// A 16550-compatible UART: the registers a firmware console uses, with the
// divisor latch behind line-control bit 7, FIFO, line and modem control, a
// line status whose transmitter can stay busy for a given number of reads,
// and a record of every register access.
#pragma once

#include <cstdint>
#include <string>

#include "Devices/BusDevice.h"
#include "Devices/VirtualClock.h"
#include "IndustryStandard/Uart16550.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

class Uart16550 {
 public:
  Uart16550(const UartSpec &spec, const VirtualClock &clock);

  uint8_t Read(uint8_t index);
  void Write(uint8_t index, uint8_t value);

  uint8_t Stride() const { return stride_; }
  bool Mmio() const { return mmio_; }
  // The report's view, without the location (the owner knows it).
  UartRecord Record() const;

 private:
  void Note(bool write, uint8_t index, uint8_t value);

  const VirtualClock &clock_;
  bool mmio_;
  uint8_t stride_;
  uint64_t busy_reads_left_;
  std::vector<uint8_t> line_status_;  // scripted line-status values, read in order
  size_t line_status_read_ = 0;
  uint16_t divisor_;
  uint8_t line_control_;
  uint8_t fifo_control_;
  uint8_t modem_control_;
  uint8_t interrupt_enable_;
  uint8_t scratch_;
  std::vector<uint8_t> transmitted_;
  std::vector<UartRecord::Access> accesses_;
};

// Which register an access at Offset from the base selects; false for an
// address between registers.
bool UartRegisterAt(uint64_t offset, uint8_t stride, uint8_t &index);

// A UART at a fixed base in port or memory space.
class FixedUartDevice final : public BusDevice {
 public:
  FixedUartDevice(const UartSpec &spec, const VirtualClock &clock) : uart_(spec, clock), base_(spec.base) {}

  bool Decodes(BusSpace space, uint64_t address, uint8_t width) const override;
  uint64_t Read(BusSpace space, uint64_t address, uint8_t width) override;
  void Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value) override;
  const char *LogSpace(BusSpace space) const override { return space == BusSpace::Io ? "io" : "mmio"; }
  uint64_t LogAddress(BusSpace, uint64_t address) const override { return address; }

  UartRecord Record() const;

 private:
  Uart16550 uart_;
  uint64_t base_;
};

}  // namespace quorvel::emu
