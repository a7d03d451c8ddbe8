// The narrow call interface through which the host instance of the
// hardware-access routines reaches the host platform's buses and clock.
// The host platform fills it before it runs a module and clears it after.
#pragma once

#include "Uefi/UefiBaseType.h"

enum HOST_ACCESS_SPACE : UINT8 {
  HostAccessIo = 0,
  HostAccessMmio = 1,
};

// The routines use the calling convention of the module code that reaches
// them (EFIAPI): a routine that serves an access without leaving it (a
// polling loop's next read) then costs no change of convention, which would
// save and restore the registers the module's convention keeps across a
// call.
struct HOST_HARDWARE_PORT {
  VOID *Context;
  UINT64(EFIAPI *Read)(VOID *Context, HOST_ACCESS_SPACE Space, UINT64 Address, UINT8 Width);
  VOID(EFIAPI *Write)(VOID *Context, HOST_ACCESS_SPACE Space, UINT64 Address, UINT8 Width, UINT64 Value);
  UINT64(EFIAPI *ReadTsc)(VOID *Context);
  VOID(EFIAPI *Pause)(VOID *Context);
  VOID(EFIAPI *Breakpoint)(VOID *Context);
  // Called on every turn of CpuDeadLoop; TRUE ends the loop, as a debugger
  // changing the loop counter would.
  BOOLEAN(EFIAPI *DeadLoopTurn)(VOID *Context);
};

// NULL while no host platform is attached: port reads then give all ones,
// writes are dropped, MMIO goes straight to memory and the TSC reads 0.
extern HOST_HARDWARE_PORT *gHostHardwarePort;
