// LongJump(JumpBuffer, Value): restores the context that SetJump saved in
// JumpBuffer (%rcx) and resumes there, so that SetJump returns Value (%rdx).
// Layout of the buffer: BASE_LIBRARY_JUMP_BUFFER.

#include "JumpBufferLayout.h"

#define INCSSP_MAX_ENTRIES 255

  .text
  .p2align 4
  .globl LongJump
#ifdef __ELF__
  .type LongJump, @function
#endif
LongJump:
  // Check the arguments first; the check keeps the non-volatile registers,
  // and both arguments are kept here.
  push %rcx
  push %rdx
  sub $0x28, %rsp
  call InternalAssertLongJump
  add $0x28, %rsp
  pop %rdx
  pop %rcx

#if !defined(QUORVEL_HOST_BUILD)
  // SetJump recorded a shadow-stack pointer only when shadow stacks were on:
  // pop the shadow stack back to it, at most 255 entries per instruction.
  mov JB_SSP(%rcx), %r8
  test %r8, %r8
  jz 2f
  rdsspq %r9
  sub %r9, %r8
  shr $3, %r8
  jz 2f
1:
  mov $INCSSP_MAX_ENTRIES, %r9
  cmp %r9, %r8
  cmovb %r8, %r9
  incsspq %r9
  sub %r9, %r8
  jnz 1b
2:
#endif

  mov JB_RBX(%rcx), %rbx
  mov JB_RBP(%rcx), %rbp
  mov JB_RDI(%rcx), %rdi
  mov JB_RSI(%rcx), %rsi
  mov JB_R12(%rcx), %r12
  mov JB_R13(%rcx), %r13
  mov JB_R14(%rcx), %r14
  mov JB_R15(%rcx), %r15
  ldmxcsr JB_MXCSR(%rcx)
  movdqu JB_XMM + 0x00(%rcx), %xmm6
  movdqu JB_XMM + 0x10(%rcx), %xmm7
  movdqu JB_XMM + 0x20(%rcx), %xmm8
  movdqu JB_XMM + 0x30(%rcx), %xmm9
  movdqu JB_XMM + 0x40(%rcx), %xmm10
  movdqu JB_XMM + 0x50(%rcx), %xmm11
  movdqu JB_XMM + 0x60(%rcx), %xmm12
  movdqu JB_XMM + 0x70(%rcx), %xmm13
  movdqu JB_XMM + 0x80(%rcx), %xmm14
  movdqu JB_XMM + 0x90(%rcx), %xmm15
  mov JB_RSP(%rcx), %rsp
  mov %rdx, %rax
  jmp *JB_RIP(%rcx)
#ifdef __ELF__
  .size LongJump, . - LongJump
  .section .note.GNU-stack, "", @progbits
#endif
