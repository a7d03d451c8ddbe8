// Argument checks of SetJump and LongJump. The assembly routines call these
// before they touch the context, so that a bad jump buffer is reported like
// any other failed check.
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"

FIXED_SETTING UINT32 PcdControlFlowEnforcementPropertyMask = 0;

extern "C" {

// Checks the buffer and returns the shadow-stack property mask, so that
// SetJump knows whether to record the shadow-stack pointer.
UINTN EFIAPI InternalAssertJumpBuffer(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer) {
  ASSERT(JumpBuffer != NULL);
  ASSERT(((UINTN)JumpBuffer & (8 - 1)) == 0);
  return PcdControlFlowEnforcementPropertyMask;
}

VOID EFIAPI InternalAssertLongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value) {
  (VOID) InternalAssertJumpBuffer(JumpBuffer);
  ASSERT(Value != 0);
}

}  // extern "C"

#include "X64/JumpBufferLayout.h"

static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rbx) == JB_RBX);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rsp) == JB_RSP);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rbp) == JB_RBP);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rdi) == JB_RDI);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rsi) == JB_RSI);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, R12) == JB_R12);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, R13) == JB_R13);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, R14) == JB_R14);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, R15) == JB_R15);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rip) == JB_RIP);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, MxCsr) == JB_MXCSR);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, XmmBuffer) == JB_XMM);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Ssp) == JB_SSP);
