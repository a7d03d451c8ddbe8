// Where the UART's registers are: at the fixed base, or, for a PCI UART, in
// the BAR of its PCI function behind the bridges of UartPciPath. For a PCI
// UART every bridge is checked first (bus numbers and the decode window of
// the access kind), then the UART's BAR is settled and checked against the
// last window; only then are the UART and the bridges, from the root down,
// turned on and brought to full power.
#include "Library/HardwareAccess.h"
#include "Library/PciExpressLib.h"
#include "Library/SerialPort/SerialPortLib.h"

// In this build the path holds only its end: the UART is at the fixed base.
FIXED_SETTING UART_PCI_PATH_ENTRY UartPciPath[UART_PCI_PATH_CAPACITY] = {{UART_PCI_PATH_END, 0, 0}};

namespace {

// Type-0 and type-1 configuration header registers.
constexpr UINTN PCI_COMMAND_REGISTER = 0x04;
constexpr UINTN PCI_BAR0_REGISTER = 0x10;
constexpr UINTN PCI_BAR_COUNT = 6;
constexpr UINTN PCI_BRIDGE_SECONDARY_BUS_REGISTER = 0x19;
constexpr UINTN PCI_BRIDGE_SUBORDINATE_BUS_REGISTER = 0x1A;
constexpr UINTN PCI_BRIDGE_IO_BASE_REGISTER = 0x1C;
constexpr UINTN PCI_BRIDGE_IO_LIMIT_REGISTER = 0x1D;
constexpr UINTN PCI_BRIDGE_MEMORY_BASE_REGISTER = 0x20;
constexpr UINTN PCI_BRIDGE_MEMORY_LIMIT_REGISTER = 0x22;
constexpr UINTN PCI_BRIDGE_IO_BASE_UPPER_REGISTER = 0x30;
constexpr UINTN PCI_BRIDGE_IO_LIMIT_UPPER_REGISTER = 0x32;

constexpr UINT16 PCI_COMMAND_IO_SPACE = 0x0001;
constexpr UINT16 PCI_COMMAND_MEMORY_SPACE = 0x0002;
constexpr UINT32 PCI_BAR_IO_SPACE = 0x1;
constexpr UINT32 PCI_MEMORY_BAR_MASK = 0xFFFFFFF0;
constexpr UINT32 PCI_IO_BAR_MASK = 0xFFFFFFF8;
constexpr UINT8 PCI_BRIDGE_IO_32BIT = 0x01;
constexpr UINT8 PCI_BRIDGE_IO_ADDRESS_SHIFT = 4;
constexpr UINT8 PCI_BRIDGE_IO_UPPER_SHIFT = 4;
constexpr UINT16 PCI_BRIDGE_MEMORY_MASK = 0xFFF0;
constexpr UINT16 PCI_POWER_STATE_MASK = 0x0003;
constexpr UINT16 PCI_POWER_STATE_D0_MASK = 0xFFFC;

// The window a bridge passes on, in the units of its registers: memory in
// the base/limit register scale, I/O in 4 KiB units. The start values cover
// the whole 4 GiB memory space and the 64 KiB port space.
constexpr UINT32 MEMORY_WINDOW_START_BASE = 0x0000;
constexpr UINT32 MEMORY_WINDOW_START_LIMIT = 0xFFF0;
constexpr UINT32 IO_WINDOW_START_BASE = 0x0;
constexpr UINT32 IO_WINDOW_START_LIMIT = 0xF;
constexpr UINT8 MEMORY_WINDOW_SCALE_SHIFT = 16;
constexpr UINT8 IO_WINDOW_SCALE_SHIFT = 12;

struct DECODE_WINDOW {
  UINT32 Base;
  UINT32 Limit;
};

UINTN FunctionAddress(UINT8 Bus, const UART_PCI_PATH_ENTRY &Entry) {
  return PCI_LIB_ADDRESS(Bus, Entry.Device & 0x1F, Entry.Function & 0x7, 0);
}

// A window fits when it is switched on and lies inside its parent.
BOOLEAN WindowFits(const DECODE_WINDOW &Window, const DECODE_WINDOW &Parent) {
  return Window.Limit >= Window.Base && Window.Base >= Parent.Base && Window.Base <= Parent.Limit &&
         Window.Limit <= Parent.Limit;
}

DECODE_WINDOW BridgeMemoryWindow(UINTN Bridge) {
  DECODE_WINDOW Window;
  Window.Limit = PciRead16(Bridge + PCI_BRIDGE_MEMORY_LIMIT_REGISTER) & PCI_BRIDGE_MEMORY_MASK;
  Window.Base = PciRead16(Bridge + PCI_BRIDGE_MEMORY_BASE_REGISTER) & PCI_BRIDGE_MEMORY_MASK;
  return Window;
}

// An 8-bit I/O base or limit register, widened by its upper 16 bits when
// the bridge decodes 32-bit I/O addresses.
UINT32 BridgeIoBound(UINTN Bridge, UINTN Register, UINTN UpperRegister) {
  const UINT8 Value = PciRead8(Bridge + Register);
  const UINT32 Low = (UINT32)(Value >> PCI_BRIDGE_IO_ADDRESS_SHIFT);
  if ((Value & PCI_BRIDGE_IO_32BIT) == 0) {
    return Low;
  }
  return ((UINT32)PciRead16(Bridge + UpperRegister) << PCI_BRIDGE_IO_UPPER_SHIFT) | Low;
}

DECODE_WINDOW BridgeIoWindow(UINTN Bridge) {
  DECODE_WINDOW Window;
  Window.Limit = BridgeIoBound(Bridge, PCI_BRIDGE_IO_LIMIT_REGISTER, PCI_BRIDGE_IO_LIMIT_UPPER_REGISTER);
  Window.Base = BridgeIoBound(Bridge, PCI_BRIDGE_IO_BASE_REGISTER, PCI_BRIDGE_IO_BASE_UPPER_REGISTER);
  return Window;
}

// Brings a function in a low-power state to D0; TRUE when it had to.
BOOLEAN PowerUp(UINTN Function, UINT16 PowerManagementRegister) {
  if (PowerManagementRegister == 0) {
    return FALSE;
  }
  if ((PciRead16(Function + PowerManagementRegister) & PCI_POWER_STATE_MASK) == 0) {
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
    const UINT8 SecondaryBus = PciRead8(Bridge + PCI_BRIDGE_SECONDARY_BUS_REGISTER);
    const UINT8 SubordinateBus = PciRead8(Bridge + PCI_BRIDGE_SUBORDINATE_BUS_REGISTER);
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
  const UINT32 Mask = Mmio ? PCI_MEMORY_BAR_MASK : PCI_IO_BAR_MASK;
  UINTN Bar = 0;
  BOOLEAN Found = FALSE;
  for (UINTN BarIndex = 0; BarIndex < PCI_BAR_COUNT && !Found; BarIndex++) {
    Bar = Uart + PCI_BAR0_REGISTER + BarIndex * sizeof(UINT32);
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
      Mmio ? (Base >> MEMORY_WINDOW_SCALE_SHIFT) & PCI_BRIDGE_MEMORY_MASK : Base >> IO_WINDOW_SCALE_SHIFT;
  if (BaseUnit < Parent.Base || BaseUnit > Parent.Limit) {
    return 0;
  }

  // Turn on the UART, then the bridges from the root down.
  const UINT16 Decode = Mmio ? PCI_COMMAND_MEMORY_SPACE : PCI_COMMAND_IO_SPACE;
  (VOID) PciOr16(Uart + PCI_COMMAND_REGISTER, Decode);
  if (PowerUp(Uart, UartEntry.PowerManagementRegister)) {
    // A UART coming out of a low-power state gets its FIFO set up again.
    const UINTN FifoControl = Base + UART_REGISTER_FIFO_CONTROL * Info->RegisterStride;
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
    (VOID) PciOr16(Bridge + PCI_COMMAND_REGISTER, Decode);
    (VOID) PowerUp(Bridge, UartPciPath[Index].PowerManagementRegister);
    Bus = PciRead8(Bridge + PCI_BRIDGE_SECONDARY_BUS_REGISTER);
  }
  return Base;
}
