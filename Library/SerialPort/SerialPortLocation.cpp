// Where the UART's registers are: at the fixed base, or, for a PCI UART, in
// the BAR of its PCI function behind the bridges of UartPciPath. For a PCI
// UART every bridge is checked first (bus numbers and the decode window of
// the access kind), then the UART's BAR is settled and checked against the
// last window; only then are the UART and the bridges, from the root down,
// turned on and brought to full power.
#include "IndustryStandard/PciBridge.h"
#include "Library/HardwareAccess.h"
#include "Library/PciExpressLib.h"
#include "Library/SerialPort/SerialPortLib.h"

// In this build the path holds only its end: the UART is at the fixed base.
FIXED_SETTING UART_PCI_PATH_ENTRY UartPciPath[UART_PCI_PATH_CAPACITY] = {{UART_PCI_PATH_END, 0, 0}};

namespace {

// An I/O BAR's address with bit 2 cleared as well: a UART's registers take
// eight ports, so its I/O BAR is 8-aligned.
constexpr UINT32 UART_IO_BAR_MASK = 0xFFFFFFF8;
// The I/O window in 4 KiB units: a base or limit register's address bits
// 15-12 move down by four, the upper register's bits 31-16 up by four.
constexpr UINT8 PCI_BRIDGE_IO_UNIT_SHIFT = 4;
constexpr UINT16 PCI_POWER_STATE_D0_MASK = (UINT16)~PCI_POWER_STATE_MASK;

// The window a bridge passes on, in the units of its registers: memory in
// the base/limit register scale, I/O in 4 KiB units. The start values cover
// the whole 4 GiB memory space and the 64 KiB port space.
constexpr UINT32 MEMORY_WINDOW_START_BASE = 0x0000;
constexpr UINT32 MEMORY_WINDOW_START_LIMIT = 0xFFF0;
constexpr UINT32 IO_WINDOW_START_BASE = 0x0;
constexpr UINT32 IO_WINDOW_START_LIMIT = 0xF;
constexpr UINT8 MEMORY_WINDOW_SCALE_SHIFT = PCI_BRIDGE_MEMORY_ADDRESS_SHIFT;
constexpr UINT8 IO_WINDOW_SCALE_SHIFT = 12;

struct DECODE_WINDOW {
  UINT32 Base;
  UINT32 Limit;
};

UINTN FunctionAddress(UINT8 Bus, const UART_PCI_PATH_ENTRY &Entry) {
  return PCI_LIB_ADDRESS(Bus, Entry.Device & PCI_MAX_DEVICE, Entry.Function & PCI_MAX_FUNCTION, 0);
}

// A window fits when it is switched on and lies inside its parent.
BOOLEAN WindowFits(const DECODE_WINDOW &Window, const DECODE_WINDOW &Parent) {
  return Window.Limit >= Window.Base && Window.Base >= Parent.Base && Window.Base <= Parent.Limit &&
         Window.Limit <= Parent.Limit;
}

DECODE_WINDOW BridgeMemoryWindow(UINTN Bridge) {
  DECODE_WINDOW Window;
  Window.Limit = PciRead16(Bridge + PCI_BRIDGE_MEMORY_LIMIT_OFFSET) & PCI_BRIDGE_MEMORY_ADDRESS_MASK;
  Window.Base = PciRead16(Bridge + PCI_BRIDGE_MEMORY_BASE_OFFSET) & PCI_BRIDGE_MEMORY_ADDRESS_MASK;
  return Window;
}

// An 8-bit I/O base or limit register, widened by its upper 16 bits when
// the bridge decodes 32-bit I/O addresses.
UINT32 BridgeIoBound(UINTN Bridge, UINTN Register, UINTN UpperRegister) {
  const UINT8 Value = PciRead8(Bridge + Register);
  const UINT32 Low = (UINT32)(Value >> PCI_BRIDGE_IO_UNIT_SHIFT);
  if ((Value & PCI_BRIDGE_IO_DECODE_32BIT) == 0) {
    return Low;
  }
  return ((UINT32)PciRead16(Bridge + UpperRegister) << PCI_BRIDGE_IO_UNIT_SHIFT) | Low;
}

DECODE_WINDOW BridgeIoWindow(UINTN Bridge) {
  DECODE_WINDOW Window;
  Window.Limit = BridgeIoBound(Bridge, PCI_BRIDGE_IO_LIMIT_OFFSET, PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET);
  Window.Base = BridgeIoBound(Bridge, PCI_BRIDGE_IO_BASE_OFFSET, PCI_BRIDGE_IO_BASE_UPPER_OFFSET);
  return Window;
}

// Brings a function in a low-power state to D0; TRUE when it had to.
BOOLEAN PowerUp(UINTN Function, UINT16 PowerManagementRegister) {
  if (PowerManagementRegister == 0) {
    return FALSE;
  }
  if ((PciRead16(Function + PowerManagementRegister) & PCI_POWER_STATE_MASK) == PCI_POWER_STATE_D0) {
    return FALSE;
  }
  (VOID) PciAnd16(Function + PowerManagementRegister, PCI_POWER_STATE_D0_MASK);
  return TRUE;
}

}  // namespace

UINTN EFIAPI GetUartRegisterBase(const UART_REGISTER_INFO *Info) {
  if (UartPciPath[0].Device == UART_PCI_PATH_END) {
    return (UINTN)Info->RegisterBase;
  }
  // The last entry before the end is the UART; a path without an end within
  // its room describes no UART.
  UINTN EntryCount = 0;
  while (EntryCount < UART_PCI_PATH_CAPACITY && UartPciPath[EntryCount].Device != UART_PCI_PATH_END) {
    EntryCount++;
  }
  if (EntryCount == UART_PCI_PATH_CAPACITY) {
    return 0;
  }
  const UINTN BridgeCount = EntryCount - 1;
  const BOOLEAN Mmio = Info->UseMmio == 1;

  // Check every bridge, narrowing the window of this access kind only.
  UINT8 Bus = 0;
  DECODE_WINDOW Parent = Mmio ? DECODE_WINDOW{MEMORY_WINDOW_START_BASE, MEMORY_WINDOW_START_LIMIT}
                              : DECODE_WINDOW{IO_WINDOW_START_BASE, IO_WINDOW_START_LIMIT};
  for (UINTN Index = 0; Index < BridgeCount; Index++) {
    const UINTN Bridge = FunctionAddress(Bus, UartPciPath[Index]);
    const UINT8 SecondaryBus = PciRead8(Bridge + PCI_BRIDGE_SECONDARY_BUS_OFFSET);
    const UINT8 SubordinateBus = PciRead8(Bridge + PCI_BRIDGE_SUBORDINATE_BUS_OFFSET);
    if (SecondaryBus == 0 || SecondaryBus > SubordinateBus) {
      return 0;
    }
    const DECODE_WINDOW Window = Mmio ? BridgeMemoryWindow(Bridge) : BridgeIoWindow(Bridge);
    if (!WindowFits(Window, Parent)) {
      return 0;
    }
    Parent = Window;
    Bus = SecondaryBus;
  }

  // The UART's first BAR of the wanted kind.
  const UART_PCI_PATH_ENTRY &UartEntry = UartPciPath[BridgeCount];
  const UINTN Uart = FunctionAddress(Bus, UartEntry);
  const UINT32 Mask = Mmio ? PCI_BAR_MEMORY_ADDRESS_MASK : UART_IO_BAR_MASK;
  UINTN Bar = 0;
  BOOLEAN Found = FALSE;
  for (UINTN BarIndex = 0; BarIndex < PCI_TYPE0_BAR_COUNT && !Found; BarIndex++) {
    Bar = Uart + PCI_BAR0_OFFSET + BarIndex * PCI_BAR_REGISTER_SIZE;
    const BOOLEAN IoBar = (PciRead32(Bar) & PCI_BAR_IO_SPACE) != 0;
    Found = Mmio ? !IoBar : IoBar;
  }
  if (!Found) {
    return 0;
  }

  // An empty BAR receives the configured base.
  UINT32 Base = PciRead32(Bar) & Mask;
  if (Base == 0) {
    Base = (UINT32)Info->RegisterBase & Mask;
    (VOID) PciWrite32(Bar, Base);
  }
  const UINT32 BaseUnit =
      Mmio ? (Base >> MEMORY_WINDOW_SCALE_SHIFT) & PCI_BRIDGE_MEMORY_ADDRESS_MASK : Base >> IO_WINDOW_SCALE_SHIFT;
  if (BaseUnit < Parent.Base || BaseUnit > Parent.Limit) {
    return 0;
  }

  // Turn on the UART, then the bridges from the root down.
  const UINT16 Decode = Mmio ? PCI_COMMAND_MEMORY_SPACE : PCI_COMMAND_IO_SPACE;
  (VOID) PciOr16(Uart + PCI_COMMAND_OFFSET, Decode);
  if (PowerUp(Uart, UartEntry.PowerManagementRegister)) {
    // A UART coming out of a low-power state gets its FIFO set up again.
    const UINTN FifoControl = Base + (UINTN)UART_REGISTER_FIFO_CONTROL * Info->RegisterStride;
    const UINT8 FifoValue = UartFifoControl & UART_FIFO_CONTROL_MASK;
    if (Mmio) {
      (VOID) MmioWrite8(FifoControl, FifoValue);
    } else {
      (VOID) IoWrite8(FifoControl, FifoValue);
    }
  }
  Bus = 0;
  for (UINTN Index = 0; Index < BridgeCount; Index++) {
    const UINTN Bridge = FunctionAddress(Bus, UartPciPath[Index]);
    (VOID) PciOr16(Bridge + PCI_COMMAND_OFFSET, Decode);
    (VOID) PowerUp(Bridge, UartPciPath[Index].PowerManagementRegister);
    Bus = PciRead8(Bridge + PCI_BRIDGE_SECONDARY_BUS_OFFSET);
  }
  return Base;
}
