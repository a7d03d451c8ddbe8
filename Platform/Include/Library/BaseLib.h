// Base routines of the kit: non-local return, doubly linked lists, ASCII
// string size and unaligned reads.
#pragma once

#include "Uefi.h"

// Non-volatile register context of the UEFI x64 calling convention plus the
// resume address and a shadow-stack slot.
struct BASE_LIBRARY_JUMP_BUFFER {
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT64 MxCsr;
  UINT8 XmmBuffer[160];  // XMM6 to XMM15
  UINT64 Ssp;
};
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rip) == 72);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, XmmBuffer) == 88);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Ssp) == 248);
static_assert(sizeof(BASE_LIBRARY_JUMP_BUFFER) == 256);

constexpr UINTN BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT = 8;

// Saves the caller's context and returns 0; returns again with the value given
// to LongJump when that restores the context. returns_twice tells the compiler
// not to keep values in registers across the call, as for setjmp.
extern "C" __attribute__((returns_twice)) UINTN EFIAPI SetJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer);
extern "C" [[noreturn]] VOID EFIAPI LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value);

struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

LIST_ENTRY *EFIAPI InitializeListHead(LIST_ENTRY *ListHead);

// Number of bytes of String up to and including its NUL.
UINTN EFIAPI AsciiStrSize(const CHAR8 *String);

UINT16 EFIAPI ReadUnaligned16(const UINT16 *Buffer);
UINT32 EFIAPI ReadUnaligned32(const UINT32 *Buffer);
UINT64 EFIAPI ReadUnaligned64(const UINT64 *Buffer);

// Bound that AsciiStrSize tests string lengths against; 0 switches it off.
extern FIXED_SETTING_DECL UINT32 MaximumAsciiStringLength;
// Shadow-stack handling in SetJump and LongJump; 0 switches it off.
extern FIXED_SETTING_DECL UINT32 PcdControlFlowEnforcementPropertyMask;
