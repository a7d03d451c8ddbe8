// Host instance of the hardware-access routines: every access goes through
// the port that the host platform attaches while module code runs. Without a
// port the routines behave like an empty bus: port reads float high, writes
// are lost, MMIO is plain memory and the time-stamp counter stands still.
#include "Host/HostHardwarePort.h"
#include "Library/HardwareAccess.h"

// gHostHardwarePort is platform glue, not module state: the host platform
// defines it and sets it around each call into an image, so no image keeps a
// copy of it, and a host module object loaded into the tool reads the tool's.

namespace {

constexpr UINT8 WIDTH_8 = 1;
constexpr UINT8 WIDTH_16 = 2;
constexpr UINT8 WIDTH_32 = 4;

// A read from a port nobody answers returns all ones, as on a real bus.
constexpr UINT64 FLOATING_BUS = ~0ULL;

UINT64 PortRead(UINTN Port, UINT8 Width) {
  HOST_HARDWARE_PORT *HostPort = gHostHardwarePort;
  if (HostPort == nullptr || HostPort->Read == nullptr) {
    return FLOATING_BUS;
  }
  const UINT64 Value = HostPort->Read(HostPort->Context, HostAccessIo, Port, Width);
  // Not a tail call: the routine's own frame stays on the stack, where the
  // platform names the module code that made the access.
  __asm__ volatile("");
  return Value;
}

VOID PortWrite(UINTN Port, UINT8 Width, UINT64 Value) {
  HOST_HARDWARE_PORT *HostPort = gHostHardwarePort;
  if (HostPort != nullptr && HostPort->Write != nullptr) {
    HostPort->Write(HostPort->Context, HostAccessIo, Port, Width, Value);
  }
}

template <typename T>
T MemoryRead(UINTN Address) {
  HOST_HARDWARE_PORT *HostPort = gHostHardwarePort;
  if (HostPort == nullptr || HostPort->Read == nullptr) {
    return *(volatile T *)Address;
  }
  return (T)HostPort->Read(HostPort->Context, HostAccessMmio, Address, sizeof(T));
}

template <typename T>
T MemoryWrite(UINTN Address, T Value) {
  HOST_HARDWARE_PORT *HostPort = gHostHardwarePort;
  if (HostPort == nullptr || HostPort->Write == nullptr) {
    *(volatile T *)Address = Value;
  } else {
    HostPort->Write(HostPort->Context, HostAccessMmio, Address, sizeof(T), Value);
  }
  return Value;
}

}  // namespace

UINT8 EFIAPI IoRead8(UINTN Port) {
  return (UINT8)PortRead(Port, WIDTH_8);
}
UINT16 EFIAPI IoRead16(UINTN Port) {
  return (UINT16)PortRead(Port, WIDTH_16);
}
UINT32 EFIAPI IoRead32(UINTN Port) {
  return (UINT32)PortRead(Port, WIDTH_32);
}

UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) {
  PortWrite(Port, WIDTH_8, Value);
  return Value;
}

UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) {
  PortWrite(Port, WIDTH_16, Value);
  return Value;
}

UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value) {
  PortWrite(Port, WIDTH_32, Value);
  return Value;
}

UINT8 EFIAPI MmioRead8(UINTN Address) {
  return MemoryRead<UINT8>(Address);
}
UINT16 EFIAPI MmioRead16(UINTN Address) {
  return MemoryRead<UINT16>(Address);
}
UINT32 EFIAPI MmioRead32(UINTN Address) {
  return MemoryRead<UINT32>(Address);
}
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) {
  return MemoryWrite<UINT8>(Address, Value);
}
UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value) {
  return MemoryWrite<UINT16>(Address, Value);
}
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value) {
  return MemoryWrite<UINT32>(Address, Value);
}

UINT64 EFIAPI AsmReadTsc() {
  HOST_HARDWARE_PORT *HostPort = gHostHardwarePort;
  if (HostPort == nullptr || HostPort->ReadTsc == nullptr) {
    return 0;
  }
  return HostPort->ReadTsc(HostPort->Context);
}

VOID EFIAPI CpuPause() {
  HOST_HARDWARE_PORT *HostPort = gHostHardwarePort;
  if (HostPort != nullptr && HostPort->Pause != nullptr) {
    HostPort->Pause(HostPort->Context);
    __asm__ volatile("");  // not a tail call, as in PortRead
  }
}

// Without a platform there is no debugger to resume the process, so the
// breakpoint is only raised through the port.
VOID EFIAPI CpuBreakpoint() {
  HOST_HARDWARE_PORT *HostPort = gHostHardwarePort;
  if (HostPort != nullptr && HostPort->Breakpoint != nullptr) {
    HostPort->Breakpoint(HostPort->Context);
  }
}

// Spins on a local counter that only a debugger changes. With a platform
// attached, the platform plays the debugger and may end the loop on any turn.
VOID EFIAPI CpuDeadLoop() {
  volatile UINTN Index = 0;
  while (Index == 0) {
    HOST_HARDWARE_PORT *HostPort = gHostHardwarePort;
    if (HostPort != nullptr && HostPort->DeadLoopTurn != nullptr && HostPort->DeadLoopTurn(HostPort->Context)) {
      Index = 1;
    }
  }
}
