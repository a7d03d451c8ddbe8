// SetJump and LongJump: the context they save and restore, and the checks of
// their arguments.
#include "QuorvelEmu/ModuleHeaders.h"
#include "module/ModuleTestSupport.h"

namespace quorvel::module_test {
namespace {

class JumpContextTest : public ModuleTest {};

// Registers as seen right after SetJump returned the second time.
struct RESUMED_REGISTERS {
  uint64_t Rax, Rbx, Rbp, Rdi, Rsi, R12, R13, R14, R15;
  uint64_t Xmm6[2], Xmm15[2];
  uint32_t MxCsr;
};

// JumpAndCapture(Buffer, Registers): loads marker values into every register
// that the UEFI convention preserves, calls SetJump, clobbers them all and
// long-jumps back with 7, then stores what the resumed SetJump left.
extern "C" void JumpAndCapture(BASE_LIBRARY_JUMP_BUFFER *Buffer, RESUMED_REGISTERS *Registers);
asm(R"(
  .text
  .p2align 4
  .type JumpAndCapture, @function
JumpAndCapture:
  push %rbx
  push %rbp
  push %r12
  push %r13
  push %r14
  push %r15
  push %rsi
  push %rdi
  sub $0x38, %rsp
  stmxcsr 0x30(%rsp)
  movabs $0x1111111111111111, %rbx
  movabs $0x2222222222222222, %rbp
  movabs $0x3333333333333333, %rdi
  movabs $0x4444444444444444, %rsi
  movabs $0x5555555555555555, %r12
  movabs $0x6666666666666666, %r13
  movabs $0x7777777777777777, %r14
  movabs $0x8888888888888888, %r15
  movq %rbx, %xmm6
  movq %r15, %xmm15
  mov 0x30(%rsp), %eax
  or $0x2000, %eax
  mov %eax, 0x34(%rsp)
  ldmxcsr 0x34(%rsp)
  mov 0x38(%rsp), %rcx
  call SetJump
  test %rax, %rax
  jnz 1f
  xor %ebx, %ebx
  xor %ebp, %ebp
  xor %edi, %edi
  xor %esi, %esi
  xor %r12d, %r12d
  xor %r13d, %r13d
  xor %r14d, %r14d
  xor %r15d, %r15d
  pxor %xmm6, %xmm6
  pxor %xmm15, %xmm15
  ldmxcsr 0x30(%rsp)
  mov 0x38(%rsp), %rcx
  mov $7, %edx
  call LongJump
1:
  mov 0x40(%rsp), %rcx
  mov %rax, 0x00(%rcx)
  mov %rbx, 0x08(%rcx)
  mov %rbp, 0x10(%rcx)
  mov %rdi, 0x18(%rcx)
  mov %rsi, 0x20(%rcx)
  mov %r12, 0x28(%rcx)
  mov %r13, 0x30(%rcx)
  mov %r14, 0x38(%rcx)
  mov %r15, 0x40(%rcx)
  movdqu %xmm6, 0x48(%rcx)
  movdqu %xmm15, 0x58(%rcx)
  stmxcsr 0x68(%rcx)
  ldmxcsr 0x30(%rsp)
  add $0x38, %rsp
  pop %rdi
  pop %rsi
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbp
  pop %rbx
  ret
  .size JumpAndCapture, . - JumpAndCapture
)");

// Every register that the UEFI convention preserves comes back as it was
// when SetJump saved it, and SetJump returns LongJump's value.
TEST_F(JumpContextTest, LongJumpRestoresPreservedRegisters) {
  Start(PlatformScenario());
  RESUMED_REGISTERS Registers = {};
  uint32_t CallerMxCsr = 0;
  InImage([&] {
    BASE_LIBRARY_JUMP_BUFFER Buffer;
    CallerMxCsr = __builtin_ia32_stmxcsr();
    JumpAndCapture(&Buffer, &Registers);
  });
  EXPECT_EQ(Registers.Rax, 7u);
  EXPECT_EQ(Registers.Rbx, 0x1111111111111111u);
  EXPECT_EQ(Registers.Rbp, 0x2222222222222222u);
  EXPECT_EQ(Registers.Rdi, 0x3333333333333333u);
  EXPECT_EQ(Registers.Rsi, 0x4444444444444444u);
  EXPECT_EQ(Registers.R12, 0x5555555555555555u);
  EXPECT_EQ(Registers.R13, 0x6666666666666666u);
  EXPECT_EQ(Registers.R14, 0x7777777777777777u);
  EXPECT_EQ(Registers.R15, 0x8888888888888888u);
  EXPECT_EQ(Registers.Xmm6[0], 0x1111111111111111u);
  EXPECT_EQ(Registers.Xmm15[0], 0x8888888888888888u);
  EXPECT_EQ(Registers.MxCsr, CallerMxCsr | 0x2000u) << "the rounding mode SetJump saw";
}

__attribute__((noinline)) void JumpFromDepth(BASE_LIBRARY_JUMP_BUFFER *Buffer, int Depth) {
  if (Depth > 0) {
    JumpFromDepth(Buffer, Depth - 1);
  } else if (Depth == 0) {
    LongJump(Buffer, 0x5A5A);
  }
}

// LongJump resumes SetJump from a deeper frame with the given value and the
// caller's non-volatile state intact.
TEST_F(JumpContextTest, LongJumpReturnsThroughSetJump) {
  Start(PlatformScenario());
  InImage([] {
    BASE_LIBRARY_JUMP_BUFFER Buffer;
    volatile int Passes = 0;
    volatile double Kept = 1.5;
    UINTN Value = SetJump(&Buffer);
    Passes = Passes + 1;
    if (Passes == 1) {
      EXPECT_EQ(Value, 0u);
      EXPECT_EQ(Buffer.Ssp, 0u) << "no shadow stack while the property mask is 0";
      JumpFromDepth(&Buffer, 8);
    }
    EXPECT_EQ(Passes, 2);
    EXPECT_EQ(Value, 0x5A5Au);
    EXPECT_EQ(Kept, 1.5);
  });
  EXPECT_TRUE(Report().assertions.empty());
}

// SetJump and LongJump check their arguments before they touch the context.
TEST_F(JumpContextTest, JumpArgumentChecks) {
  Start(PlatformScenario());
  InImage([] {
    alignas(16) UINT8 Storage[sizeof(BASE_LIBRARY_JUMP_BUFFER) + 16];
    auto *Misaligned = (BASE_LIBRARY_JUMP_BUFFER *)(Storage + 4);
    (void)SetJump(Misaligned);

    BASE_LIBRARY_JUMP_BUFFER Buffer;
    volatile int Passes = 0;
    (void)SetJump(&Buffer);
    Passes = Passes + 1;
    if (Passes == 1) {
      LongJump(&Buffer, 0);
    }
  });
  RunReport Run = Report();
  const std::string File = "Platform/Library/JumpBufferChecks.cpp";
  EXPECT_EQ(CountAssertions(Run, "((UINTN)JumpBuffer & (8 - 1)) == 0", File), 1u);
  EXPECT_EQ(CountAssertions(Run, "Value != 0", File), 1u);
  EXPECT_EQ(CountAssertions(Run, "JumpBuffer != ((void *) 0)", File), 0u);
}

}  // namespace
}  // namespace quorvel::module_test
