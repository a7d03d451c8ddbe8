// The narrow call interface through which the host instance of the
// hardware-access routines reaches the host platform's buses and clock.
// The host platform fills it before it runs a module and clears it after.
#pragma once

#include "Uefi/UefiBaseType.h"

enum HOST_ACCESS_SPACE : UINT8 {
  HostAccessIo = 0,
  HostAccessMmio = 1,
};

struct HOST_HARDWARE_PORT {
  VOID *Context;
  UINT64 (*Read)(VOID *Context, HOST_ACCESS_SPACE Space, UINT64 Address, UINT8 Width);
  VOID (*Write)(VOID *Context, HOST_ACCESS_SPACE Space, UINT64 Address, UINT8 Width, UINT64 Value);
  UINT64 (*ReadTsc)(VOID *Context);
  VOID (*Pause)(VOID *Context);
  VOID (*Breakpoint)(VOID *Context);
  // Called on every turn of CpuDeadLoop; TRUE ends the loop, as a debugger
  // changing the loop counter would.
  BOOLEAN (*DeadLoopTurn)(VOID *Context);
};

// NULL while no host platform is attached: port reads then give all ones,
// writes are dropped, MMIO goes straight to memory and the TSC reads 0.
extern HOST_HARDWARE_PORT *gHostHardwarePort;
