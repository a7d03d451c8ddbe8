// The registers of a 16550-compatible UART, as the 16550 datasheet lays them
// out: eight byte-wide registers, each at base + index * stride, two of the
// indexes doubling as the divisor latch while line-control bit 7 is set.
// Shared by the module's serial-port set-up and the host platform's UART
// model; freestanding, base types only.
#pragma once

#include "Uefi/UefiBaseType.h"

// ---------------------------------------------------------------------------
// Register indexes. Index 0 and 1 select the divisor latch while the line
// control's divisor-latch bit is set; index 2 is a different register for
// reads (interrupt identification) than for writes (FIFO control).
constexpr UINT8 UART_REGISTER_RECEIVE_BUFFER = 0;      // read, divisor latch closed
constexpr UINT8 UART_REGISTER_TRANSMIT_HOLDING = 0;    // write, divisor latch closed
constexpr UINT8 UART_REGISTER_DIVISOR_LOW = 0;         // divisor latch open
constexpr UINT8 UART_REGISTER_INTERRUPT_ENABLE = 1;    // divisor latch closed
constexpr UINT8 UART_REGISTER_DIVISOR_HIGH = 1;        // divisor latch open
constexpr UINT8 UART_REGISTER_INTERRUPT_IDENTITY = 2;  // read
constexpr UINT8 UART_REGISTER_FIFO_CONTROL = 2;        // write
constexpr UINT8 UART_REGISTER_LINE_CONTROL = 3;
constexpr UINT8 UART_REGISTER_MODEM_CONTROL = 4;
constexpr UINT8 UART_REGISTER_LINE_STATUS = 5;
constexpr UINT8 UART_REGISTER_MODEM_STATUS = 6;
constexpr UINT8 UART_REGISTER_SCRATCH = 7;
constexpr UINT8 UART_REGISTER_COUNT = 8;

// ---------------------------------------------------------------------------
// Interrupt enable: received data, transmit holding register empty, receiver
// line status, modem status. The upper four bits are not implemented.
constexpr UINT8 UART_INTERRUPT_ENABLE_MASK = 0x0F;

// Interrupt identification: bit 0 clear while an interrupt is pending; bits
// 7-6 set while the FIFOs are enabled.
constexpr UINT8 UART_INTERRUPT_IDENTITY_NONE_PENDING = 0x01;
constexpr UINT8 UART_INTERRUPT_IDENTITY_FIFOS_ENABLED = 0xC0;

// FIFO control. The two reset bits clear themselves once the FIFO is reset;
// bit 5 selects the 64-byte FIFO of the 16750 and its successors.
constexpr UINT8 UART_FIFO_CONTROL_ENABLE = 0x01;
constexpr UINT8 UART_FIFO_CONTROL_RESET_RECEIVE = 0x02;
constexpr UINT8 UART_FIFO_CONTROL_RESET_TRANSMIT = 0x04;
constexpr UINT8 UART_FIFO_CONTROL_64_BYTE = 0x20;

// Line control: bits 1-0 the word length (5 to 8 data bits), bit 2 the stop
// bits, bits 5-3 parity enable, even and stick parity, bit 6 break, bit 7 the
// divisor-latch access.
constexpr UINT8 UART_LINE_CONTROL_DATA_BITS_MASK = 0x03;
constexpr UINT8 UART_LINE_CONTROL_STOP_BITS_SHIFT = 2;
constexpr UINT8 UART_LINE_CONTROL_STOP_BITS_MASK = 0x01;
constexpr UINT8 UART_LINE_CONTROL_PARITY_SHIFT = 3;
constexpr UINT8 UART_LINE_CONTROL_PARITY_MASK = 0x07;
constexpr UINT8 UART_LINE_CONTROL_BREAK = 0x40;
constexpr UINT8 UART_LINE_CONTROL_DIVISOR_LATCH = 0x80;
// The frame format: word length, stop bits and parity.
constexpr UINT8 UART_LINE_CONTROL_FORMAT_MASK = 0x3F;

// Modem control: DTR, RTS, OUT1, OUT2 and loopback; bits 7-5 read 0.
constexpr UINT8 UART_MODEM_CONTROL_MASK = 0x1F;

// Line status.
constexpr UINT8 UART_LINE_STATUS_DATA_READY = 0x01;
constexpr UINT8 UART_LINE_STATUS_TRANSMIT_HOLDING_EMPTY = 0x20;
constexpr UINT8 UART_LINE_STATUS_TRANSMITTER_EMPTY = 0x40;
// Nothing left to send: holding register and shift register both empty.
constexpr UINT8 UART_LINE_STATUS_IDLE = UART_LINE_STATUS_TRANSMIT_HOLDING_EMPTY | UART_LINE_STATUS_TRANSMITTER_EMPTY;

// ---------------------------------------------------------------------------
// Divisor latch: the 16-bit divisor of the input clock, low byte at index 0,
// high byte at index 1. The UART samples each bit 16 times, so the bit rate
// is clock / (16 * divisor).
constexpr UINT32 UART_CLOCKS_PER_BIT = 16;
constexpr UINT32 UART_DIVISOR_HIGH_SHIFT = 8;
constexpr UINT32 UART_DIVISOR_BYTE_MASK = 0xFF;

// ---------------------------------------------------------------------------
// The register an access at Index selects, by its datasheet name ("LCR",
// "DLL", ...): what an access log calls it. An index beyond the eight
// registers has no name ("").
constexpr const CHAR8 *UartRegisterName(UINT8 Index, BOOLEAN Write, BOOLEAN DivisorLatchOpen) {
  switch (Index) {
    case UART_REGISTER_RECEIVE_BUFFER:
      return DivisorLatchOpen ? "DLL" : Write ? "THR" : "RBR";
    case UART_REGISTER_INTERRUPT_ENABLE:
      return DivisorLatchOpen ? "DLM" : "IER";
    case UART_REGISTER_FIFO_CONTROL:
      return Write ? "FCR" : "IIR";
    case UART_REGISTER_LINE_CONTROL:
      return "LCR";
    case UART_REGISTER_MODEM_CONTROL:
      return "MCR";
    case UART_REGISTER_LINE_STATUS:
      return "LSR";
    case UART_REGISTER_MODEM_STATUS:
      return "MSR";
    case UART_REGISTER_SCRATCH:
      return "SCR";
    default:
      return "";
  }
}
