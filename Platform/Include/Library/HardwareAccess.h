// The seam between module code and hardware: port I/O, memory-mapped I/O,
// the time-stamp counter and the processor hints. The image links the
// instance that executes the instructions; the host build links the one that
// calls into the host platform's buses and clock.
#pragma once

#include "Uefi.h"

UINT8 EFIAPI IoRead8(UINTN Port);
UINT16 EFIAPI IoRead16(UINTN Port);
UINT32 EFIAPI IoRead32(UINTN Port);
UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value);
UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value);
UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value);

UINT8 EFIAPI MmioRead8(UINTN Address);
UINT16 EFIAPI MmioRead16(UINTN Address);
UINT32 EFIAPI MmioRead32(UINTN Address);
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value);
UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value);
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value);

UINT64 EFIAPI AsmReadTsc();
VOID EFIAPI CpuPause();
// Raises a processor breakpoint; returns when the debugger resumes.
VOID EFIAPI CpuBreakpoint();
// Spins until a debugger changes the loop counter.
VOID EFIAPI CpuDeadLoop();
