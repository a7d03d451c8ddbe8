// SetJump(JumpBuffer): saves the non-volatile context of the UEFI x64 calling
// convention in JumpBuffer (%rcx) and returns 0. LongJump later resumes here
// with its Value in %rax. Layout of the buffer: BASE_LIBRARY_JUMP_BUFFER.

#include "JumpBufferLayout.h"

#define CR4_CET_BIT 23

  .text
  .p2align 4
  .globl SetJump
#ifdef __ELF__
  .type SetJump, @function
#endif
SetJump:
  // Check the buffer first. The check follows the same convention, so it
  // keeps every register saved below; only JumpBuffer needs keeping. It
  // returns the shadow-stack property mask in %rax.
  push %rcx
  sub $0x20, %rsp
  call InternalAssertJumpBuffer
  add $0x20, %rsp
  pop %rcx

  mov %rbx, JB_RBX(%rcx)
  lea 8(%rsp), %rdx  // the caller's stack once SetJump has returned
  mov %rdx, JB_RSP(%rcx)
  mov %rbp, JB_RBP(%rcx)
  mov %rdi, JB_RDI(%rcx)
  mov %rsi, JB_RSI(%rcx)
  mov %r12, JB_R12(%rcx)
  mov %r13, JB_R13(%rcx)
  mov %r14, JB_R14(%rcx)
  mov %r15, JB_R15(%rcx)
  mov (%rsp), %rdx  // the return address
  mov %rdx, JB_RIP(%rcx)
  movq $0, JB_MXCSR(%rcx)
  stmxcsr JB_MXCSR(%rcx)
  movdqu %xmm6, JB_XMM + 0x00(%rcx)
  movdqu %xmm7, JB_XMM + 0x10(%rcx)
  movdqu %xmm8, JB_XMM + 0x20(%rcx)
  movdqu %xmm9, JB_XMM + 0x30(%rcx)
  movdqu %xmm10, JB_XMM + 0x40(%rcx)
  movdqu %xmm11, JB_XMM + 0x50(%rcx)
  movdqu %xmm12, JB_XMM + 0x60(%rcx)
  movdqu %xmm13, JB_XMM + 0x70(%rcx)
  movdqu %xmm14, JB_XMM + 0x80(%rcx)
  movdqu %xmm15, JB_XMM + 0x90(%rcx)

  // The shadow-stack slot stays 0 unless shadow stacks are requested and the
  // processor has them switched on. A host process cannot read CR4 and runs
  // without a module-managed shadow stack, so the host build leaves it at 0.
  movq $0, JB_SSP(%rcx)
#if !defined(QUORVEL_HOST_BUILD)
  test %rax, %rax
  jz 1f
  mov %cr4, %rax
  bt $CR4_CET_BIT, %rax
  jnc 1f
  rdsspq %rax
  add $8, %rax  // as it will be once SetJump has returned
  mov %rax, JB_SSP(%rcx)
1:
#endif

  xor %eax, %eax
  ret
#ifdef __ELF__
  .size SetJump, . - SetJump
  .section .note.GNU-stack, "", @progbits
#endif
