#include "Devices/Uart16550.h"

namespace quorvel::emu {
namespace {

constexpr uint8_t kUartIerMask = 0x0F;
constexpr uint8_t kUartMcrMask = 0x1F;
constexpr uint8_t kUartFcrEnable = 0x01;
constexpr uint8_t kUartFcrResetBits = 0x06;  // clear themselves once the FIFOs are reset
constexpr uint8_t kUartIirNoInterrupt = 0x01;
constexpr uint8_t kUartIirFifosEnabled = 0xC0;
constexpr uint8_t kUartLsrBusy = 0x00;

}  // namespace

Uart16550::Uart16550(const UartSpec &spec, const VirtualClock &clock)
    : clock_(clock),
      mmio_(spec.mmio),
      stride_(spec.stride == 0 ? 1 : spec.stride),
      busy_reads_left_(spec.busy_reads),
      line_status_(spec.line_status),
      divisor_(spec.divisor),
      line_control_(spec.line_control),
      fifo_control_(static_cast<uint8_t>(spec.fifo_control & ~kUartFcrResetBits)),
      modem_control_(static_cast<uint8_t>(spec.modem_control & kUartMcrMask)),
      interrupt_enable_(static_cast<uint8_t>(spec.interrupt_enable & kUartIerMask)),
      scratch_(spec.scratch) {}

void Uart16550::Note(bool write, uint8_t index, const char *name, uint8_t value) {
  if (!write && !accesses_.empty()) {
    UartRecord::Access &last = accesses_.back();
    if (!last.write && last.index == index && last.value == value && last.name == name) {
      ++last.repeat;
      return;
    }
  }
  accesses_.push_back({write, index, name, value, clock_.Now(), 1});
}

uint8_t Uart16550::Read(uint8_t index) {
  const bool latch = (line_control_ & kUartLcrDivisorLatch) != 0;
  uint8_t value = 0;
  const char *name = "";
  switch (index) {
    case kUartRbrThrDll:
      // Nothing is ever received.
      name = latch ? "DLL" : "RBR";
      value = latch ? static_cast<uint8_t>(divisor_) : 0;
      break;
    case kUartIerDlm:
      name = latch ? "DLM" : "IER";
      value = latch ? static_cast<uint8_t>(divisor_ >> 8) : interrupt_enable_;
      break;
    case kUartIirFcr:
      name = "IIR";
      value = static_cast<uint8_t>(kUartIirNoInterrupt | ((fifo_control_ & kUartFcrEnable) ? kUartIirFifosEnabled : 0));
      break;
    case kUartLcr:
      name = "LCR";
      value = line_control_;
      break;
    case kUartMcr:
      name = "MCR";
      value = modem_control_;
      break;
    case kUartLsr:
      name = "LSR";
      if (line_status_read_ < line_status_.size()) {
        value = line_status_[line_status_read_++];
      } else if (busy_reads_left_ == kUartBusyForever) {
        value = kUartLsrBusy;
      } else if (busy_reads_left_ > 0) {
        --busy_reads_left_;
        value = kUartLsrBusy;
      } else {
        value = kUartLsrIdle;
      }
      break;
    case kUartMsr:
      name = "MSR";
      value = 0;
      break;
    default:
      name = "SCR";
      value = scratch_;
      break;
  }
  Note(false, index, name, value);
  return value;
}

void Uart16550::Write(uint8_t index, uint8_t value) {
  const bool latch = (line_control_ & kUartLcrDivisorLatch) != 0;
  const char *name = "";
  switch (index) {
    case kUartRbrThrDll:
      if (latch) {
        name = "DLL";
        divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
      } else {
        name = "THR";
        transmitted_.push_back(value);
      }
      break;
    case kUartIerDlm:
      if (latch) {
        name = "DLM";
        divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
      } else {
        name = "IER";
        interrupt_enable_ = static_cast<uint8_t>(value & kUartIerMask);
      }
      break;
    case kUartIirFcr:
      name = "FCR";
      fifo_control_ = static_cast<uint8_t>(value & ~kUartFcrResetBits);
      break;
    case kUartLcr:
      name = "LCR";
      line_control_ = value;
      break;
    case kUartMcr:
      name = "MCR";
      modem_control_ = static_cast<uint8_t>(value & kUartMcrMask);
      break;
    case kUartLsr:
      name = "LSR";  // a factory-test register; writes change nothing
      break;
    case kUartMsr:
      name = "MSR";
      break;
    default:
      name = "SCR";
      scratch_ = value;
      break;
  }
  Note(true, index, name, value);
}

UartRecord Uart16550::Record() const {
  UartRecord record;
  record.space = mmio_ ? "mmio" : "io";
  record.stride = stride_;
  record.divisor = divisor_;
  record.line_control = line_control_;
  record.fifo_control = fifo_control_;
  record.modem_control = modem_control_;
  record.interrupt_enable = interrupt_enable_;
  record.scratch = scratch_;
  record.transmitted = transmitted_;
  record.accesses = accesses_;
  return record;
}

bool UartRegisterAt(uint64_t offset, uint8_t stride, uint8_t &index) {
  if (offset % stride != 0 || offset / stride >= kUartRegisterCount) return false;
  index = static_cast<uint8_t>(offset / stride);
  return true;
}

bool FixedUartDevice::Decodes(BusSpace space, uint64_t address, uint8_t) const {
  const BusSpace own = uart_.Mmio() ? BusSpace::Mmio : BusSpace::Io;
  return space == own && address >= base_ && address - base_ < uint64_t{kUartRegisterCount} * uart_.Stride();
}

// Only the register's own byte answers; the bytes between registers of a
// wide stride read 0.
uint64_t FixedUartDevice::Read(BusSpace, uint64_t address, uint8_t) {
  uint8_t index = 0;
  if (!UartRegisterAt(address - base_, uart_.Stride(), index)) return 0;
  return uart_.Read(index);
}

void FixedUartDevice::Write(BusSpace, uint64_t address, uint8_t, uint64_t value) {
  uint8_t index = 0;
  if (UartRegisterAt(address - base_, uart_.Stride(), index)) uart_.Write(index, static_cast<uint8_t>(value));
}

UartRecord FixedUartDevice::Record() const {
  UartRecord record = uart_.Record();
  record.location = "fixed";
  record.base = base_;
  return record;
}

}  // namespace quorvel::emu
