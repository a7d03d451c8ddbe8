// Bringing the UART to the configured baud rate and line settings, unless it
// already runs with them.
#include "Library/HardwareAccess.h"
#include "Library/SerialPort/SerialPortLib.h"

namespace {

// Half a divisor step: a remainder of at least this many bit times rounds up.
constexpr UINT32 UART_CLOCKS_PER_HALF_BIT = UART_CLOCKS_PER_BIT / 2;
constexpr UINT8 UART_FIFO_CONTROL_OFF = 0x00;
constexpr UINT8 UART_MODEM_CONTROL_OFF = 0x00;

// The UART's registers as one description carries them: every access is
// 8 bits wide, through memory or through ports.
struct UART_REGISTERS {
  UINTN Base;
  UINTN Stride;
  BOOLEAN Mmio;

  UINT8 Read(UINTN Index) const {
    const UINTN Address = Base + Index * Stride;
    return Mmio ? MmioRead8(Address) : IoRead8(Address);
  }
  VOID Write(UINTN Index, UINT8 Value) const {
    const UINTN Address = Base + Index * Stride;
    if (Mmio) {
      (VOID) MmioWrite8(Address, Value);
    } else {
      (VOID) IoWrite8(Address, Value);
    }
  }
};

// TRUE when the UART already runs with these settings. The divisor latch is
// opened to read the divisor and closed again, so the test itself writes
// line control twice.
BOOLEAN AlreadySetUp(const UART_REGISTERS &Uart, UINT8 LineControl, UINT32 Divisor) {
  const BOOLEAN LineMatches = (Uart.Read(UART_REGISTER_LINE_CONTROL) & UART_LINE_CONTROL_FORMAT_MASK) == LineControl;
  Uart.Write(UART_REGISTER_LINE_CONTROL,
             (UINT8)(Uart.Read(UART_REGISTER_LINE_CONTROL) | UART_LINE_CONTROL_DIVISOR_LATCH));
  const UINT32 High = Uart.Read(UART_REGISTER_DIVISOR_HIGH);
  const UINT32 Low = Uart.Read(UART_REGISTER_DIVISOR_LOW);
  Uart.Write(UART_REGISTER_LINE_CONTROL,
             (UINT8)(Uart.Read(UART_REGISTER_LINE_CONTROL) & ~UART_LINE_CONTROL_DIVISOR_LATCH));
  const UINT32 Current = (High << UART_DIVISOR_HIGH_SHIFT) + Low;
  return LineMatches && Current == Divisor;
}

// Polls line status, without a pause, until the transmitter is idle; FALSE
// when it never is.
BOOLEAN WaitForIdleTransmitter(const UART_REGISTERS &Uart) {
  for (UINT32 Reads = 0; Reads < UART_IDLE_WAIT_READ_LIMIT; Reads++) {
    if ((Uart.Read(UART_REGISTER_LINE_STATUS) & UART_LINE_STATUS_IDLE) == UART_LINE_STATUS_IDLE) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

UINT32 EFIAPI UartDivisor(UINT32 ClockRate, UINT32 BaudRate) {
  const UINT32 Step = UART_CLOCKS_PER_BIT * BaudRate;
  UINT32 Divisor = ClockRate / Step;
  if (ClockRate % Step >= UART_CLOCKS_PER_HALF_BIT * BaudRate) {
    Divisor++;
  }
  return Divisor;
}

EFI_STATUS EFIAPI SerialPortInitialize() {
  UART_REGISTER_INFO RegisterInfo;
  UART_LINE_SETTINGS LineSettings;
  EFI_STATUS Status = BuildUartRegisterInfo(&RegisterInfo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = BuildUartLineSettings(&LineSettings);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = UartPlatformHook();
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // No divisor exists for a baud rate of 0, nor for one whose 16-fold
  // overflows 32 bits to 0; the UART stays as it is.
  const UINT32 BaudRate = (UINT32)LineSettings.BaudRate;
  if ((UINT32)(UART_CLOCKS_PER_BIT * BaudRate) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Divisor = UartDivisor(RegisterInfo.ClockRate, BaudRate);

  const UINTN Base = GetUartRegisterBase(&RegisterInfo);
  if (Base == 0) {
    return EFI_DEVICE_ERROR;
  }
  const UART_REGISTERS Uart = {Base, RegisterInfo.RegisterStride, RegisterInfo.UseMmio == 1};
  const UINT8 LineControl =
      (UINT8)(((LineSettings.Parity & UART_LINE_CONTROL_PARITY_MASK) << UART_LINE_CONTROL_PARITY_SHIFT) |
              ((LineSettings.StopBits & UART_LINE_CONTROL_STOP_BITS_MASK) << UART_LINE_CONTROL_STOP_BITS_SHIFT) |
              (LineSettings.DataBits & UART_LINE_CONTROL_DATA_BITS_MASK));

  if (AlreadySetUp(Uart, LineControl, Divisor)) {
    return EFI_SUCCESS;
  }
  if (!WaitForIdleTransmitter(Uart)) {
    return EFI_TIMEOUT;
  }
  Uart.Write(UART_REGISTER_LINE_CONTROL, UART_LINE_CONTROL_DIVISOR_LATCH);
  Uart.Write(UART_REGISTER_DIVISOR_HIGH, (UINT8)((Divisor >> UART_DIVISOR_HIGH_SHIFT) & UART_DIVISOR_BYTE_MASK));
  Uart.Write(UART_REGISTER_DIVISOR_LOW, (UINT8)(Divisor & UART_DIVISOR_BYTE_MASK));
  Uart.Write(UART_REGISTER_LINE_CONTROL, LineControl);
  Uart.Write(UART_REGISTER_FIFO_CONTROL, UART_FIFO_CONTROL_OFF);
  Uart.Write(UART_REGISTER_FIFO_CONTROL, UartFifoControl & UART_FIFO_CONTROL_MASK);
  Uart.Write(UART_REGISTER_MODEM_CONTROL, UART_MODEM_CONTROL_OFF);
  return EFI_SUCCESS;
}
