/*
 * Models the UART's registers as plain state that Read and Write select by index, and logs each
 * access through Note. Bit 7 of line control switches the first two indexes between data or
 * interrupt enable and the two divisor bytes, so both paths look at it before anything else.
 * FixedUartDevice puts one such UART on the bus: Decodes claims the range, and UartRegisterAt
 * turns an address into an index. Record copies the state out for the report.
 */
#include "Devices/Uart16550.h"

namespace quorvel::emu {
namespace {

// The FIFO reset bits clear themselves once the FIFOs are reset.
constexpr uint8_t kFifoResetBits = UART_FIFO_CONTROL_RESET_RECEIVE | UART_FIFO_CONTROL_RESET_TRANSMIT;
// No bit set, so a poll for an empty transmitter keeps waiting.
constexpr uint8_t kLineStatusBusy = 0x00;
constexpr uint16_t kDivisorLowByte = 0x00FF;
constexpr uint16_t kDivisorHighByte = 0xFF00;

}  // namespace

// A stride of 0 becomes 1, because UartRegisterAt divides by it. The masks match those in Write,
// so the starting state is one that register writes could also have left. The clock is held by
// reference and must outlive the UART.
Uart16550::Uart16550(const UartSpec &spec, const VirtualClock &clock)
    : clock_(clock),
      mmio_(spec.mmio),
      stride_(spec.stride == 0 ? 1 : spec.stride),
      busy_reads_left_(spec.busy_reads),
      line_status_(spec.line_status),
      divisor_(spec.divisor),
      line_control_(spec.line_control),
      fifo_control_(static_cast<uint8_t>(spec.fifo_control & ~kFifoResetBits)),
      modem_control_(static_cast<uint8_t>(spec.modem_control & UART_MODEM_CONTROL_MASK)),
      interrupt_enable_(static_cast<uint8_t>(spec.interrupt_enable & UART_INTERRUPT_ENABLE_MASK)),
      scratch_(spec.scratch) {}

// Each access is logged under the name of the register it selects with the
// divisor latch as it stands.
void Uart16550::Note(bool write, uint8_t index, uint8_t value) {
  const bool latch = (line_control_ & UART_LINE_CONTROL_DIVISOR_LATCH) != 0;
  const std::string name = UartRegisterName(index, write, latch);
  if (!write && !accesses_.empty()) {
    UartRecord::Access &last = accesses_.back();
    // Equal reads in a row fold into one entry, which keeps the time of the first; writes are
    // logged one by one. Three busy line-status reads and then an idle one give two entries, with
    // repeat 3 and 1. The name is compared too, so a divisor byte and a data read of the same
    // value stay apart.
    if (!last.write && last.index == index && last.value == value && last.name == name) {
      ++last.repeat;
      return;
    }
  }
  accesses_.push_back({write, index, name, value, clock_.Now(), 1});
}

uint8_t Uart16550::Read(uint8_t index) {
  const bool latch = (line_control_ & UART_LINE_CONTROL_DIVISOR_LATCH) != 0;
  uint8_t value = 0;
  switch (index) {
    case UART_REGISTER_RECEIVE_BUFFER:
      // Nothing is ever received.
      value = latch ? static_cast<uint8_t>(divisor_) : 0;
      break;
    case UART_REGISTER_INTERRUPT_ENABLE:
      value = latch ? static_cast<uint8_t>(divisor_ >> UART_DIVISOR_HIGH_SHIFT) : interrupt_enable_;
      break;
    case UART_REGISTER_INTERRUPT_IDENTITY:
      value = static_cast<uint8_t>(
          UART_INTERRUPT_IDENTITY_NONE_PENDING |
          ((fifo_control_ & UART_FIFO_CONTROL_ENABLE) ? UART_INTERRUPT_IDENTITY_FIFOS_ENABLED : 0));
      break;
    case UART_REGISTER_LINE_CONTROL:
      value = line_control_;
      break;
    case UART_REGISTER_MODEM_CONTROL:
      value = modem_control_;
      break;
    case UART_REGISTER_LINE_STATUS:
      // Scripted values go first, then the busy reads, then idle for good. With a script of {0x20}
      // and two busy reads, a poll sees 0x20, 0x00, 0x00 and then idle. The forever value is
      // tested before the countdown, which would otherwise use it up.
      if (line_status_read_ < line_status_.size()) {
        value = line_status_[line_status_read_++];
      } else if (busy_reads_left_ == kUartBusyForever) {
        value = kLineStatusBusy;
      } else if (busy_reads_left_ > 0) {
        --busy_reads_left_;
        value = kLineStatusBusy;
      } else {
        value = UART_LINE_STATUS_IDLE;
      }
      break;
    case UART_REGISTER_MODEM_STATUS:
      value = 0;
      break;
    default:
      value = scratch_;
      break;
  }
  // Logged after the switch, since the entry needs the value that was read.
  Note(false, index, value);
  return value;
}

void Uart16550::Write(uint8_t index, uint8_t value) {
  const bool latch = (line_control_ & UART_LINE_CONTROL_DIVISOR_LATCH) != 0;
  // Named before the write: the line-control write that opens the latch is
  // still "LCR", and so is the one that closes it.
  Note(true, index, value);
  switch (index) {
    case UART_REGISTER_TRANSMIT_HOLDING:
      if (latch) {
        // Each write replaces one half of the divisor and keeps the other. From 0x0180, a low byte
        // of 0x0C gives 0x010C, and a high byte of 0x00 then gives 0x000C.
        divisor_ = static_cast<uint16_t>((divisor_ & kDivisorHighByte) | value);
      } else {
        transmitted_.push_back(value);
      }
      break;
    case UART_REGISTER_INTERRUPT_ENABLE:
      if (latch) {
        divisor_ = static_cast<uint16_t>((divisor_ & kDivisorLowByte) | (value << UART_DIVISOR_HIGH_SHIFT));
      } else {
        interrupt_enable_ = static_cast<uint8_t>(value & UART_INTERRUPT_ENABLE_MASK);
      }
      break;
    case UART_REGISTER_FIFO_CONTROL:
      // Resetting the FIFOs leaves transmitted_ alone, so the report still has every byte sent.
      fifo_control_ = static_cast<uint8_t>(value & ~kFifoResetBits);
      break;
    case UART_REGISTER_LINE_CONTROL:
      line_control_ = value;
      break;
    case UART_REGISTER_MODEM_CONTROL:
      modem_control_ = static_cast<uint8_t>(value & UART_MODEM_CONTROL_MASK);
      break;
    case UART_REGISTER_LINE_STATUS:
      break;  // a factory-test register; writes change nothing
    case UART_REGISTER_MODEM_STATUS:
      break;
    default:
      scratch_ = value;
      break;
  }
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

// With a stride of 4, offset 8 selects register 2 and offset 6 selects none. On false, index is
// left as it was. The stride must not be 0.
bool UartRegisterAt(uint64_t offset, uint8_t stride, uint8_t &index) {
  if (offset % stride != 0 || offset / stride >= UART_REGISTER_COUNT) return false;
  index = static_cast<uint8_t>(offset / stride);
  return true;
}

bool FixedUartDevice::Decodes(BusSpace space, uint64_t address, uint8_t) const {
  const BusSpace own = uart_.Mmio() ? BusSpace::Mmio : BusSpace::Io;
  // The lower bound is tested first so that the subtraction cannot wrap. Comparing the distance,
  // rather than base plus size, also holds for a base near the top of the address space.
  return space == own && address >= base_ && address - base_ < uint64_t{UART_REGISTER_COUNT} * uart_.Stride();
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
  // Only the low byte of a wider write reaches the register. A write between registers is dropped
  // and leaves no entry in the UART's own log.
  if (UartRegisterAt(address - base_, uart_.Stride(), index)) uart_.Write(index, static_cast<uint8_t>(value));
}

UartRecord FixedUartDevice::Record() const {
  UartRecord record = uart_.Record();
  record.location = "fixed";
  record.base = base_;
  return record;
}

}  // namespace quorvel::emu
