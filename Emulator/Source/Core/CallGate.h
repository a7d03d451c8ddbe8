// The gate every call of the platform into module code goes through (an
// image's entry, event notification functions, protocol notifications).
// Module code is called with the UEFI x64 calling convention; when it
// returns, the gate checks that it kept it, and puts the platform's state
// back whatever module code did:
//   - the direction flag is clear;
//   - RBX, RBP, RDI, RSI, R12-R15 and XMM6-XMM15 hold what they held;
//   - RSP is back where it was;
//   - the MXCSR control bits and the x87 control word are unchanged;
//   - the FS and GS bases are unchanged (checked where the processor lets
//     user code change them, FSGSBASE).
// A breach stops the run with a "calling-convention" violation naming the
// routine and what it broke (exit code 3): the platform's own state is whole
// again, but module code that breaks the convention cannot be trusted with
// the rest of the run.
//
// Calls into module code are made by one thread at a time: the gate finds
// its frame through a process-wide link, because nothing module code hands
// back (registers, stack, thread pointer) can be trusted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Core/PlatformImpl.h"

namespace quorvel::emu {

// Calls Function (an EFIAPI routine of up to four arguments) through the
// gate and returns what it returns. Routine names it for a breach: "the
// entry of QuorvelSmm", computed only then.
uint64_t CallModuleRoutine(Platform &platform, const std::function<std::string()> &routine, const void *function,
                           uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0);

// Whether module code can change the FS and GS bases itself (the processor
// and kernel allow FSGSBASE in user mode), so that the gate checks them.
bool FsGsBaseChecked();

// For signal handlers and entries into the platform from module code: while
// a call into module code is in progress, puts back the FS and GS bases the
// platform had at the call if module code changed them. Returns "" or what
// was changed ("the FS base"); call it before anything that uses
// thread-local storage.
const char *RepairToolBases();

// Calls of module code into the platform: every service slot the platform
// hands out points at a stub of the service gate, which checks at each call
// what module code must keep there (the direction flag clear, the FS and
// GS bases, the MXCSR control bits and the x87 control word as the platform
// left them, the stack aligned) and puts back what it changed before the
// service runs. Replaces each non-null slot of the Count 8-byte slots at
// Base by its stub (the same service always gets the same stub).
void GateServiceSlots(void *base, size_t count);
constexpr uint32_t kServiceBreachDirection = 1;
constexpr uint32_t kServiceBreachFs = 2;
constexpr uint32_t kServiceBreachGs = 4;
constexpr uint32_t kServiceBreachMxcsr = 8;
constexpr uint32_t kServiceBreachFcw = 16;
constexpr uint32_t kServiceBreachAlignment = 32;
// What the service gate found at the last call into the platform, as text
// ("the direction flag set"), and clears it; "" when nothing.
std::string TakeServiceBreach();
extern "C" uint32_t quorvel_service_breach;
inline bool ServiceBreachPending() {
  return quorvel_service_breach != 0;
}

}  // namespace quorvel::emu
