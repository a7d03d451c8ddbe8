// The instructions the trap handler carries out itself between traps must
// leave exactly what the processor leaves. Each case runs natively on this
// processor and through StepImageCode from the same registers, flags and
// memory, over a table of edge values, and everything is compared: every
// general register, the status flags, RIP and the bytes of the data and
// stack buffers. Instructions outside the stepped set, and operands outside
// what the environment allows, must stop the stepping with nothing changed.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "QuorvelEmu/ImageStep.h"

// Runs the code at Code natively with the registers and flags of State (its
// RSP included) and stores what the code leaves there when it jumps to
// QuorvelStepTestNativeExit. RIP is not stored.
extern "C" void QuorvelStepTestRunNative(quorvel::emu::StepRegisters *state, const void *code);
extern "C" char QuorvelStepTestNativeExit[];

__asm__(R"(
    .pushsection .bss
    .balign 8
QuorvelStepTestHostRsp: .quad 0
QuorvelStepTestState:   .quad 0
QuorvelStepTestCode:    .quad 0
QuorvelStepTestRdi:     .quad 0
    .popsection
    .text
    .globl QuorvelStepTestRunNative
    .globl QuorvelStepTestNativeExit
QuorvelStepTestRunNative:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    mov %rsp, QuorvelStepTestHostRsp(%rip)
    mov %rdi, QuorvelStepTestState(%rip)
    mov %rsi, QuorvelStepTestCode(%rip)
    pushq 136(%rdi)
    popfq
    mov 0(%rdi), %rax
    mov 8(%rdi), %rcx
    mov 16(%rdi), %rdx
    mov 24(%rdi), %rbx
    mov 40(%rdi), %rbp
    mov 48(%rdi), %rsi
    mov 64(%rdi), %r8
    mov 72(%rdi), %r9
    mov 80(%rdi), %r10
    mov 88(%rdi), %r11
    mov 96(%rdi), %r12
    mov 104(%rdi), %r13
    mov 112(%rdi), %r14
    mov 120(%rdi), %r15
    mov 32(%rdi), %rsp
    mov 56(%rdi), %rdi
    jmp *QuorvelStepTestCode(%rip)
QuorvelStepTestNativeExit:
    mov %rdi, QuorvelStepTestRdi(%rip)
    mov QuorvelStepTestState(%rip), %rdi
    mov %rax, 0(%rdi)
    mov %rcx, 8(%rdi)
    mov %rdx, 16(%rdi)
    mov %rbx, 24(%rdi)
    mov %rsp, 32(%rdi)
    mov %rbp, 40(%rdi)
    mov %rsi, 48(%rdi)
    mov %r8, 64(%rdi)
    mov %r9, 72(%rdi)
    mov %r10, 80(%rdi)
    mov %r11, 88(%rdi)
    mov %r12, 96(%rdi)
    mov %r13, 104(%rdi)
    mov %r14, 112(%rdi)
    mov %r15, 120(%rdi)
    mov QuorvelStepTestHostRsp(%rip), %rsp
    pushfq
    popq 136(%rdi)
    mov QuorvelStepTestRdi(%rip), %rax
    mov %rax, 56(%rdi)
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret
)");

namespace quorvel::emu::test {
namespace {

static_assert(offsetof(StepRegisters, rip) == 128 && offsetof(StepRegisters, rflags) == 136,
              "the native harness addresses the registers by these offsets");

constexpr size_t kPage = 4096;
constexpr size_t kBuffer = 256;
constexpr uint64_t kHostFlags = 0x202;

// One code page: the instructions under test, then an absolute jump to the
// native harness's exit (jmp [rip+0] with the address after it).
class CodePage {
 public:
  CodePage() {
    void *at = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(at, MAP_FAILED);
    base_ = static_cast<uint8_t *>(at);
  }
  ~CodePage() { munmap(base_, kPage); }

  void Load(const std::vector<uint8_t> &code) {
    mprotect(base_, kPage, PROT_READ | PROT_WRITE);
    std::memset(base_, 0xCC, kPage);
    std::memcpy(base_, code.data(), code.size());
    exit_ = reinterpret_cast<uint64_t>(base_) + code.size();
    const uint8_t jump[] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(base_ + code.size(), jump, sizeof(jump));
    const uint64_t target = reinterpret_cast<uint64_t>(&QuorvelStepTestNativeExit[0]);
    std::memcpy(base_ + code.size() + sizeof(jump), &target, sizeof(target));
    mprotect(base_, kPage, PROT_READ | PROT_EXEC);
  }

  uint64_t Start() const { return reinterpret_cast<uint64_t>(base_); }
  uint64_t Exit() const { return exit_; }

 private:
  uint8_t *base_ = nullptr;
  uint64_t exit_ = 0;
};

// The memory a case may touch: a data buffer (RBX points into it) and a
// stack (RSP points into its middle); the data buffer's second half is
// read-only to the stepping, to check that a refused write stops it.
struct Memory {
  alignas(16) std::array<uint8_t, kBuffer> data{};
  alignas(16) std::array<uint8_t, kBuffer> stack{};

  void Fill(uint8_t seed) {
    for (size_t i = 0; i < kBuffer; ++i) {
      data[i] = static_cast<uint8_t>(seed + i * 7);
      stack[i] = static_cast<uint8_t>(seed ^ (i * 13));
    }
  }
  uint64_t Data() const { return reinterpret_cast<uint64_t>(data.data()); }
  uint64_t StackTop() const { return reinterpret_cast<uint64_t>(stack.data()) + kBuffer / 2; }
};

// An environment whose only memory is one stack window, as the cases with
// calls need (an empty window: none at all); the code starts at Start.
struct StackOnlyEnvironment : StepEnvironment {
  uint64_t start = 0;
  uint64_t stack_low = 0, stack_high = 0;
  bool Window(uint64_t address, size_t size, StepMemoryWindow *window) override {
    if (address < stack_low || address >= stack_high || stack_high - address < size) return false;
    *window = {stack_low, stack_high, true};
    return true;
  }
  bool MayRead(uint64_t, size_t) override { return false; }
  bool MayWrite(uint64_t, size_t) override { return false; }
};

// The code may be stepped up to the end of its page (the jump out is left
// to the processor), or up to its exit only (a case cut short there). With
// Windows the environment also answers by windows: the data buffer's
// writable half, its read-only half and the stack.
class TestEnvironment final : public StepEnvironment {
 public:
  enum class Limit { PageEnd, Exit };
  TestEnvironment(const CodePage &code, const Memory &memory, Limit limit = Limit::PageEnd, bool windows = true)
      : code_(code), memory_(memory), end_(limit == Limit::Exit ? code.Exit() : code.Start() + kPage),
        windows_(windows) {}

  const uint8_t *Code(uint64_t address, size_t *available) override {
    if (address < code_.Start() || address >= end_) return nullptr;
    *available = end_ - address;
    return reinterpret_cast<const uint8_t *>(address);
  }
  bool Window(uint64_t address, size_t size, StepMemoryWindow *window) override {
    if (!windows_) return false;
    const uint64_t data = memory_.Data(), stack = reinterpret_cast<uint64_t>(memory_.stack.data());
    const StepMemoryWindow candidates[] = {
        {data, data + kBuffer / 2, true}, {data + kBuffer / 2, data + kBuffer, false}, {stack, stack + kBuffer, true}};
    for (const StepMemoryWindow &candidate : candidates) {
      if (address >= candidate.low && address < candidate.high && candidate.high - address >= size) {
        *window = candidate;
        return true;
      }
    }
    return false;
  }
  bool MayRead(uint64_t address, size_t size) override {
    return Inside(address, size, memory_.Data(), kBuffer) ||
           Inside(address, size, reinterpret_cast<uint64_t>(memory_.stack.data()), kBuffer);
  }
  bool MayWrite(uint64_t address, size_t size) override {
    return Inside(address, size, memory_.Data(), kBuffer / 2) ||
           Inside(address, size, reinterpret_cast<uint64_t>(memory_.stack.data()), kBuffer);
  }

 private:
  static bool Inside(uint64_t address, size_t size, uint64_t base, size_t length) {
    return address >= base && address - base <= length - size;
  }
  const CodePage &code_;
  const Memory &memory_;
  uint64_t end_;
  bool windows_;
};

constexpr uint64_t kEdgeValues[] = {
    0,          1,          0x7F,       0x80,       0xFF,       0x7FFF,           0x8000,
    0xFFFF,     0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
    ~uint64_t{0}, 0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x0000000100000001, 0x8000000080000080,
};

constexpr uint64_t kFlagInputs[] = {
    0,
    kStatusFlags,
    kFlagCarry,
    kFlagZero,
    kFlagSign,
    kFlagOverflow,
    kFlagSign | kFlagOverflow,
    kFlagCarry | kFlagZero,
    kFlagParity | kFlagAdjust,
};

StepRegisters Inputs(uint64_t rax, uint64_t rcx, uint64_t flags, const Memory &memory) {
  StepRegisters registers;
  for (int i = 0; i < 16; ++i) registers.gpr[i] = 0x1111111111111111ull * static_cast<uint64_t>(i + 1);
  registers.gpr[kStepRax] = rax;
  registers.gpr[kStepRcx] = rcx;
  registers.gpr[kStepRbx] = memory.Data();
  registers.gpr[kStepRsp] = memory.StackTop();
  registers.gpr[kStepR8] = rcx ^ 0x5A5A5A5A5A5A5A5Aull;
  registers.rflags = kHostFlags | flags;
  return registers;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
    text += ' ';
  }
  return text;
}

struct Case {
  const char *what;
  std::vector<uint8_t> code;
  bool vary_rcx = true;  // false: RCX stays 1 (an index into the buffers)
};

// Runs each case natively and stepped for every input, from the same
// registers and the same memory (the buffers are refilled in between), and
// compares.
void ExpectSameAsProcessor(const std::vector<Case> &cases) {
  CodePage page;
  Memory memory;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + Hex(c.code));
    page.Load(c.code);
    int mismatches = 0;
    for (uint64_t rax : kEdgeValues) {
      for (uint64_t rcx : kEdgeValues) {
        if (!c.vary_rcx && rcx != kEdgeValues[0]) continue;
        const uint64_t used_rcx = c.vary_rcx ? rcx : 1;
        for (uint64_t flags : kFlagInputs) {
          memory.Fill(static_cast<uint8_t>(rax ^ flags));
          StepRegisters native = Inputs(rax, used_rcx, flags, memory);
          QuorvelStepTestRunNative(&native, reinterpret_cast<const void *>(page.Start()));
          const Memory native_memory = memory;

          memory.Fill(static_cast<uint8_t>(rax ^ flags));
          StepRegisters stepped = Inputs(rax, used_rcx, flags, memory);
          stepped.rip = page.Start();
          const StepRegisters before = stepped;
          TestEnvironment environment(page, memory);
          const size_t steps = StepImageCode(stepped, environment, 64);

          bool same = steps > 0 && stepped.rip == page.Exit();
          for (int i = 0; i < 16; ++i) same = same && stepped.gpr[i] == native.gpr[i];
          same = same && (stepped.rflags & kStatusFlags) == (native.rflags & kStatusFlags);
          same = same && (stepped.rflags & ~kStatusFlags) == (before.rflags & ~kStatusFlags);
          same = same && memory.data == native_memory.data && memory.stack == native_memory.stack;
          if (!same && ++mismatches <= 3) {
            ADD_FAILURE() << std::hex << "rax=0x" << rax << " rcx=0x" << used_rcx << " flags=0x" << flags
                          << ": steps " << steps << ", rip at +0x" << (stepped.rip - page.Start()) << " (exit +0x"
                          << (page.Exit() - page.Start()) << "); native rax=0x" << native.gpr[kStepRax]
                          << " rcx=0x" << native.gpr[kStepRcx] << " rsp=0x" << native.gpr[kStepRsp]
                          << " flags=0x" << (native.rflags & kStatusFlags) << ", stepped rax=0x"
                          << stepped.gpr[kStepRax] << " rcx=0x" << stepped.gpr[kStepRcx] << " rsp=0x"
                          << stepped.gpr[kStepRsp] << " flags=0x" << (stepped.rflags & kStatusFlags);
          }
        }
      }
    }
  }
}

// Arithmetic and logic in every operand width, the register forms and the
// immediate forms, with the flags the processor computes (AF and the
// undefined ones included).
TEST(ImageStep, ArithmeticMatchesTheProcessor) {
  ExpectSameAsProcessor({
      {"add eax, ecx", {0x01, 0xC8}},
      {"add rax, rcx", {0x48, 0x01, 0xC8}},
      {"add ax, cx", {0x66, 0x01, 0xC8}},
      {"add al, cl", {0x00, 0xC8}},
      {"add ah, ch", {0x00, 0xEC}},
      {"add ecx, eax (reg, r/m)", {0x03, 0xC8}},
      {"or rax, rcx", {0x48, 0x09, 0xC8}},
      {"adc eax, ecx", {0x11, 0xC8}},
      {"adc rax, rcx", {0x48, 0x11, 0xC8}},
      {"sbb eax, ecx", {0x19, 0xC8}},
      {"sbb al, cl", {0x18, 0xC8}},
      {"and eax, ecx", {0x21, 0xC8}},
      {"and rax, rcx", {0x48, 0x21, 0xC8}},
      {"sub eax, ecx", {0x29, 0xC8}},
      {"sub rax, rcx", {0x48, 0x29, 0xC8}},
      {"sub ax, cx", {0x66, 0x29, 0xC8}},
      {"sub al, cl", {0x28, 0xC8}},
      {"sub ecx, eax (reg, r/m)", {0x2B, 0xC8}},
      {"xor eax, ecx", {0x31, 0xC8}},
      {"xor r8d, r8d", {0x45, 0x31, 0xC0}},
      {"cmp eax, ecx", {0x39, 0xC8}},
      {"cmp rax, rcx", {0x48, 0x39, 0xC8}},
      {"cmp al, cl", {0x38, 0xC8}},
      {"add rax, r8", {0x4C, 0x01, 0xC0}},
      {"add eax, -1", {0x83, 0xC0, 0xFF}},
      {"sub rax, 1", {0x48, 0x83, 0xE8, 0x01}},
      {"and rcx, 0xFFFFFF00", {0x48, 0x81, 0xE1, 0x00, 0xFF, 0xFF, 0xFF}},
      {"cmp ecx, 0x800000", {0x81, 0xF9, 0x00, 0x00, 0x80, 0x00}},
      {"add eax, 0x12345678", {0x05, 0x78, 0x56, 0x34, 0x12}},
      {"sub rax, 0x80000000 (sign-extended)", {0x48, 0x2D, 0x00, 0x00, 0x00, 0x80}},
      {"cmp al, 0x80", {0x3C, 0x80}},
      {"xor cl, 0x0F", {0x80, 0xF1, 0x0F}},
      {"add ax, 1", {0x66, 0x83, 0xC0, 0x01}},
      {"cmp ax, 0x7FFF", {0x66, 0x3D, 0xFF, 0x7F}},
      {"test al, 1", {0xA8, 0x01}},
      {"test eax, 0x800000", {0xA9, 0x00, 0x00, 0x80, 0x00}},
      {"test ecx, 0x800000", {0xF7, 0xC1, 0x00, 0x00, 0x80, 0x00}},
      {"test rcx, rcx", {0x48, 0x85, 0xC9}},
      {"test al, al", {0x84, 0xC0}},
      {"inc eax", {0xFF, 0xC0}},
      {"dec rax", {0x48, 0xFF, 0xC8}},
      {"inc cl", {0xFE, 0xC1}},
      {"inc cx", {0x66, 0xFF, 0xC1}},
      {"neg rax", {0x48, 0xF7, 0xD8}},
      {"neg al", {0xF6, 0xD8}},
      {"not ecx", {0xF7, 0xD1}},
      {"imul rax, rcx", {0x48, 0x0F, 0xAF, 0xC1}},
      {"imul eax, ecx", {0x0F, 0xAF, 0xC1}},
      {"imul ax, cx", {0x66, 0x0F, 0xAF, 0xC1}},
      {"imul rax, rcx, 7", {0x48, 0x6B, 0xC1, 0x07}},
      {"imul eax, ecx, 0x12345678", {0x69, 0xC1, 0x78, 0x56, 0x34, 0x12}},
  });
}

// Shifts and rotates by an immediate and by one: results and flags, OF and
// AF included where the architecture leaves them undefined.
TEST(ImageStep, ShiftsMatchTheProcessor) {
  ExpectSameAsProcessor({
      {"shl rax, 32", {0x48, 0xC1, 0xE0, 0x20}},
      {"shr eax, 5", {0xC1, 0xE8, 0x05}},
      {"sar rax, 63", {0x48, 0xC1, 0xF8, 0x3F}},
      {"shl eax, 1", {0xD1, 0xE0}},
      {"sar eax, 1", {0xD1, 0xF8}},
      {"shr ecx, 1", {0xD1, 0xE9}},
      {"shl al, 7", {0xC0, 0xE0, 0x07}},
      {"shr ax, 15", {0x66, 0xC1, 0xE8, 0x0F}},
      {"rol rax, 13", {0x48, 0xC1, 0xC0, 0x0D}},
      {"ror eax, 3", {0xC1, 0xC8, 0x03}},
      {"shl eax, 33 (count masked to 1)", {0xC1, 0xE0, 0x21}},
      {"shl ax, 17 (count past the width)", {0x66, 0xC1, 0xE0, 0x11}},
  });
}

// Moves, extensions and address arithmetic, including the 8-bit high
// registers and the REX forms that replace them.
TEST(ImageStep, MovesMatchTheProcessor) {
  ExpectSameAsProcessor({
      {"mov eax, ecx", {0x89, 0xC8}},
      {"mov rax, rcx", {0x48, 0x89, 0xC8}},
      {"mov al, cl", {0x88, 0xC8}},
      {"mov ah, ch", {0x88, 0xEC}},
      {"mov sil, al (REX: not dh)", {0x40, 0x88, 0xC6}},
      {"mov ax, cx", {0x66, 0x89, 0xC8}},
      {"mov ecx, eax (reg, r/m)", {0x8B, 0xC8}},
      {"mov r8, rax", {0x49, 0x89, 0xC0}},
      {"mov eax, 0x12345678", {0xB8, 0x78, 0x56, 0x34, 0x12}},
      {"mov rax, imm64", {0x48, 0xB8, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {"mov al, 0xFF", {0xB0, 0xFF}},
      {"mov ah, 0x12", {0xB4, 0x12}},
      {"mov ax, 0x1234", {0x66, 0xB8, 0x34, 0x12}},
      {"mov rax, -1 (sign-extended imm32)", {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"movzx eax, cl", {0x0F, 0xB6, 0xC1}},
      {"movzx eax, ch", {0x0F, 0xB6, 0xC5}},
      {"movzx eax, cx", {0x0F, 0xB7, 0xC1}},
      {"movsx rax, cl", {0x48, 0x0F, 0xBE, 0xC1}},
      {"movsx rax, cx", {0x48, 0x0F, 0xBF, 0xC1}},
      {"movsx eax, cl", {0x0F, 0xBE, 0xC1}},
      {"movsxd rax, ecx", {0x48, 0x63, 0xC1}},
      {"lea rax, [rax+rcx*2]", {0x48, 0x8D, 0x04, 0x48}},
      {"lea eax, [rax+rcx+0x10]", {0x8D, 0x44, 0x08, 0x10}},
      {"lea rax, [rip+0x10]", {0x48, 0x8D, 0x05, 0x10, 0x00, 0x00, 0x00}},
      {"lea rax, [rcx*8-8] (no base)", {0x48, 0x8D, 0x04, 0xCD, 0xF8, 0xFF, 0xFF, 0xFF}},
      {"sete al", {0x0F, 0x94, 0xC0}},
      {"setl cl", {0x0F, 0x9C, 0xC1}},
      {"seta ah", {0x0F, 0x97, 0xC4}},
      {"cmovl eax, ecx (a 32-bit cmov clears the upper half either way)", {0x0F, 0x4C, 0xC1}},
      {"cmove rax, rcx", {0x48, 0x0F, 0x44, 0xC1}},
      {"nop", {0x90}},
      {"xchg ax, ax", {0x66, 0x90}},
      {"pause", {0xF3, 0x90}},
      {"nop dword [rax]", {0x0F, 0x1F, 0x00}},
      {"nop dword [rax+0]", {0x0F, 0x1F, 0x40, 0x00}},
      {"cs nop word [rax+rax+0]", {0x66, 0x2E, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}},
  });
}

// Memory operands in the data buffer (RBX) and on the stack (RSP): loads,
// stores, read-modify-write arithmetic and shifts.
TEST(ImageStep, MemoryOperandsMatchTheProcessor) {
  ExpectSameAsProcessor({
      {"mov rax, [rbx]", {0x48, 0x8B, 0x03}},
      {"mov [rbx], rcx", {0x48, 0x89, 0x0B}},
      {"mov rax, [rbx+8]", {0x48, 0x8B, 0x43, 0x08}},
      {"mov eax, [rbx+rcx*4]", {0x8B, 0x04, 0x8B}, false},
      {"add [rbx], ecx", {0x01, 0x0B}},
      {"add qword [rbx], 5", {0x48, 0x83, 0x03, 0x05}},
      {"sub byte [rbx], 1", {0x80, 0x2B, 0x01}},
      {"inc dword [rbx]", {0xFF, 0x03}},
      {"neg word [rbx+2]", {0x66, 0xF7, 0x5B, 0x02}},
      {"shl qword [rbx], 4", {0x48, 0xC1, 0x23, 0x04}},
      {"movzx eax, byte [rbx+3]", {0x0F, 0xB6, 0x43, 0x03}},
      {"mov byte [rbx], 0x7F", {0xC6, 0x03, 0x7F}},
      {"mov qword [rbx+8], -2", {0x48, 0xC7, 0x43, 0x08, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"mov word [rbx], 0x1234", {0x66, 0xC7, 0x03, 0x34, 0x12}},
      {"mov [rbx+1], ah", {0x88, 0x63, 0x01}},
      {"test [rbx], rcx", {0x48, 0x85, 0x0B}},
      {"cmp rax, [rbx]", {0x48, 0x3B, 0x03}},
      {"sete byte [rbx+5]", {0x0F, 0x94, 0x43, 0x05}},
      {"mov rax, [rsp+8]", {0x48, 0x8B, 0x44, 0x24, 0x08}},
      {"mov [rsp-8], rcx", {0x48, 0x89, 0x4C, 0x24, 0xF8}},
  });
}

// Pushes, pops, calls and returns on the stack, and every branch condition
// on every flag input (the mov after the branch runs only when it is not
// taken).
TEST(ImageStep, StackAndBranchesMatchTheProcessor) {
  std::vector<Case> cases = {
      {"push rax; pop rcx", {0x50, 0x59}},
      {"push rax", {0x50}},
      {"pop rax", {0x58}},
      {"push -1", {0x6A, 0xFF}},
      {"push 0x12345678", {0x68, 0x78, 0x56, 0x34, 0x12}},
      {"push r8; pop r9", {0x41, 0x50, 0x41, 0x59}},
      {"push rsp", {0x54}},
      {"push rax; pop rsp", {0x50, 0x5C}, false},
      {"call; add; ret; jmp", {0xE8, 0x02, 0x00, 0x00, 0x00, 0xEB, 0x04, 0x83, 0xC0, 0x01, 0xC3}},
      {"jmp rel8 over a mov", {0xEB, 0x05, 0xB8, 0x01, 0x00, 0x00, 0x00}},
      {"jmp rel32 over a mov", {0xE9, 0x05, 0x00, 0x00, 0x00, 0xB8, 0x01, 0x00, 0x00, 0x00}},
      {"loop: dec ecx; jnz back (ecx 1)", {0xFF, 0xC9, 0x75, 0xFC}, false},
  };
  static const char *const kConditions[16] = {"jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja",
                                               "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg"};
  static std::vector<std::string> names;
  names.reserve(64);
  for (uint8_t cc = 0; cc < 16; ++cc) {
    names.push_back(std::string(kConditions[cc]) + " rel8");
    cases.push_back({names.back().c_str(), {static_cast<uint8_t>(0x70 + cc), 0x05, 0xB8, 0x01, 0x00, 0x00, 0x00}});
    names.push_back(std::string(kConditions[cc]) + " rel32");
    cases.push_back({names.back().c_str(),
                     {0x0F, static_cast<uint8_t>(0x80 + cc), 0x05, 0x00, 0x00, 0x00, 0xB8, 0x01, 0x00, 0x00, 0x00}});
  }
  cases.push_back({"ds je (branch hint)", {0x3E, 0x74, 0x05, 0xB8, 0x01, 0x00, 0x00, 0x00}});
  // Kept traces follow calls, returns and loops; these leave the path a
  // trace was decoded along.
  cases.push_back({"a loop of five turns with a call in it",
                   {0xB9, 0x05, 0x00, 0x00, 0x00,  // mov ecx, 5
                    0x01, 0xC8,                    // loop: add eax, ecx
                    0xE8, 0x06, 0x00, 0x00, 0x00,  // call f
                    0xFF, 0xC9,                    // dec ecx
                    0x75, 0xF5,                    // jnz loop
                    0xEB, 0x04,                    // jmp end
                    0x83, 0xF0, 0x55,              // f: xor eax, 0x55
                    0xC3},                         // ret
                   false});
  cases.push_back({"the callee moves its return address past an instruction",
                   {0xE8, 0x05, 0x00, 0x00, 0x00,        // call f
                    0x83, 0xC0, 0x01,                    // add eax, 1 (skipped)
                    0xEB, 0x07,                          // jmp end
                    0x48, 0x83, 0x04, 0x24, 0x03,        // f: add qword [rsp], 3
                    0xC3,                                // ret
                    0xCC}});
  cases.push_back({"a branch out of a trace's loop, taken on some inputs",
                   {0xB9, 0x03, 0x00, 0x00, 0x00,  // mov ecx, 3
                    0x01, 0xC8,                    // loop: add eax, ecx
                    0x78, 0x04,                    // js out
                    0xFF, 0xC9,                    // dec ecx
                    0x75, 0xF8,                    // jnz loop
                    0x83, 0xC0, 0x07},             // out: add eax, 7
                   false});
  ExpectSameAsProcessor(cases);
}

// What the stepping must leave to the processor: instructions outside its
// set, prefixes it does not model, and memory the environment does not
// allow. It stops before them with every register unchanged.
TEST(ImageStep, StopsBeforeWhatItMustNotCarryOut) {
  const Case cases[] = {
      {"div ecx", {0xF7, 0xF1}},
      {"call rax", {0xFF, 0xD0}},
      {"jmp [rax]", {0xFF, 0x20}},
      {"syscall", {0x0F, 0x05}},
      {"int3", {0xCC}},
      {"in al, 0x80", {0xE4, 0x80}},
      {"in eax, dx (left to the environment)", {0xED}},
      {"rdtsc (left to the environment)", {0x0F, 0x31}},
      {"rep movsb", {0xF3, 0xA4}},
      {"lock add [rbx], ecx", {0xF0, 0x01, 0x0B}},
      {"fs: mov rax, [rbx]", {0x64, 0x48, 0x8B, 0x03}},
      {"address-size prefix", {0x67, 0x8B, 0x03}},
      {"call with a 16-bit operand size", {0x66, 0xE8, 0x00, 0x00}},
      {"shl eax, 0 (count 0)", {0xC1, 0xE0, 0x00}},
      {"rcl eax, 1", {0xD1, 0xD0}},
      {"xchg r8, rax", {0x49, 0x90}},
      {"mov rax, [rax] (outside the allowed memory)", {0x48, 0x8B, 0x00}},
      {"mov [rbx+0x80], rcx (read-only to the stepping)", {0x48, 0x89, 0x8B, 0x80, 0x00, 0x00, 0x00}},
      {"add [rbx+0xF8], ecx (readable, not writable)", {0x01, 0x8B, 0xF8, 0x00, 0x00, 0x00}},
      {"mov eax, [rbx+0xFE] (runs past the buffer)", {0x8B, 0x83, 0xFE, 0x00, 0x00, 0x00}},
      {"mov rax, [rip+0] (the code is not data)", {0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x00}},
      {"cut short: mov eax, imm32 missing a byte", {0xB8, 0x01, 0x02, 0x03}},
  };
  CodePage page;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + Hex(c.code));
    // The cut-short case ends where the code ends.
    std::vector<uint8_t> code = c.code;
    page.Load(code);
    Memory memory;
    memory.Fill(0x40);
    const Memory original = memory;
    for (const bool windows : {true, false}) {
      SCOPED_TRACE(windows ? "memory by windows" : "memory access by access");
      StepRegisters registers = Inputs(0x1234, 0x5678, kFlagCarry, memory);
      registers.rip = page.Start();
      const StepRegisters before = registers;
      const bool cut = std::string(c.what).find("cut short") != std::string::npos;
      TestEnvironment environment(page, memory, cut ? TestEnvironment::Limit::Exit : TestEnvironment::Limit::PageEnd,
                                  windows);
      EXPECT_EQ(StepImageCode(registers, environment, 64), 0u);
      EXPECT_EQ(std::memcmp(&registers, &before, sizeof(registers)), 0);
      EXPECT_EQ(memory.data, original.data);
      EXPECT_EQ(memory.stack, original.stack);
    }
  }
}

// Decoded instructions are kept by address; code written since (a
// breakpoint over an instruction, other code loaded at the same address)
// is decoded again, never carried out as it was before.
TEST(ImageStep, CodeWrittenSinceIsDecodedAgain) {
  CodePage page;
  Memory memory;
  const auto run = [&](const std::vector<uint8_t> &code) {
    page.Load(code);
    TestEnvironment environment(page, memory);
    StepRegisters registers = Inputs(0, 0, 0, memory);
    registers.rip = page.Start();
    const size_t steps = StepImageCode(registers, environment, 64);
    return std::pair(steps, registers.gpr[kStepRax]);
  };
  const std::vector<uint8_t> incs = {0xFF, 0xC0, 0xFF, 0xC0, 0xFF, 0xC0};  // inc eax, three times
  EXPECT_EQ(run(incs), std::pair(size_t{3}, uint64_t{3}));
  EXPECT_EQ(run(incs), std::pair(size_t{3}, uint64_t{3})) << "the same code again, from what was kept";
  EXPECT_EQ(run({0xFF, 0xC0, 0xCC, 0xC0, 0xFF, 0xC0}), std::pair(size_t{1}, uint64_t{1}))
      << "a breakpoint over the second instruction stops the stepping there";
  EXPECT_EQ(run({0xFF, 0xC0, 0xFF, 0xC8, 0xFF, 0xC0}), std::pair(size_t{3}, uint64_t{1}))
      << "inc eax; dec eax; inc eax: a changed ModRM byte is a different instruction";
  EXPECT_EQ(run({0x48, 0xFF, 0xC0, 0xFF, 0xC0}), std::pair(size_t{2}, uint64_t{2}))
      << "instructions that now start elsewhere";
}

// A debugger single-stepping the image (the trap flag) sees every
// instruction: nothing is stepped for it. The step bound holds.
TEST(ImageStep, TrapFlagAndStepBound) {
  CodePage page;
  page.Load({0xFF, 0xC0, 0xFF, 0xC0, 0xFF, 0xC0});  // inc eax, three times
  Memory memory;
  TestEnvironment environment(page, memory);
  StepRegisters registers = Inputs(0, 0, 0, memory);
  registers.rip = page.Start();
  registers.rflags |= kFlagTrap;
  EXPECT_EQ(StepImageCode(registers, environment, 64), 0u);
  EXPECT_EQ(registers.rip, page.Start());
  registers.rflags &= ~kFlagTrap;
  EXPECT_EQ(StepImageCode(registers, environment, 2), 2u);
  EXPECT_EQ(registers.gpr[kStepRax], 2u);
  EXPECT_EQ(registers.rip, page.Start() + 4);
  // A bound between a count-down and the branch after it (kept as one
  // operation) stops between the two.
  page.Load({0xFF, 0xC9, 0x75, 0xFC, 0x0F, 0x0B});  // loop: dec ecx; jnz loop; ud2
  registers = Inputs(0, 5, 0, memory);
  registers.rip = page.Start();
  EXPECT_EQ(StepImageCode(registers, environment, 3), 3u);
  EXPECT_EQ(registers.rip, page.Start() + 2);
  EXPECT_EQ(registers.gpr[kStepRcx], 3u);
}

// An instruction the stepping leaves is offered to the environment, which
// may carry it out (a trapped hardware access) and let the stepping go on.
TEST(ImageStep, EnvironmentCarriesOutWhatTheSteppingLeaves) {
  struct PortEnvironment final : StepEnvironment {
    const CodePage *page = nullptr;
    int offered = 0;
    const uint8_t *Code(uint64_t address, size_t *available) override {
      if (address < page->Start() || address >= page->Exit()) return nullptr;
      *available = page->Exit() - address;
      return reinterpret_cast<const uint8_t *>(address);
    }
    bool MayRead(uint64_t, size_t) override { return false; }
    bool MayWrite(uint64_t, size_t) override { return false; }
    bool CarryOut(StepRegisters &registers) override {
      ++offered;
      if (*reinterpret_cast<const uint8_t *>(registers.rip) != 0xED) return false;
      registers.gpr[kStepRax] = 0xAB;  // in eax, dx
      registers.rip += 1;
      return true;
    }
  };
  CodePage page;
  page.Load({0xED, 0xFF, 0xC0, 0xED, 0xFF, 0xC0, 0x0F, 0x0B});  // in; inc eax; in; inc eax; ud2
  PortEnvironment environment;
  environment.page = &page;
  StepRegisters registers;
  registers.rip = page.Start();
  registers.rflags = kHostFlags;
  EXPECT_EQ(StepImageCode(registers, environment, 64), 4u);
  EXPECT_EQ(registers.gpr[kStepRax], 0xACu);
  EXPECT_EQ(registers.rip, page.Start() + 6) << "stops before ud2";
  EXPECT_EQ(environment.offered, 3) << "the two port reads and ud2";
}

// A polling loop of the calibration's shape runs as one kept trace, turn
// after turn, with the port read offered to the environment where it
// stands. Code written while the trace runs (a breakpoint a debugger puts
// into the callee the trace followed into, an instruction of the loop
// rewritten) is seen from the next instruction on; a memory operand
// refused in the middle of the trace stops it right before that
// instruction.
TEST(ImageStep, TracesSeeWhatChangesWhileTheyRun) {
  // loop:  inc ebx                  FF C3
  //        mov [rdi+rbx*8], eax     89 04 DF
  //        call read                E8 rel32
  //        dec ecx                  FF C9
  //        jne loop                 75 F0
  //        ud2                      0F 0B
  // read (+0x20): mov edx, ecx; in eax, dx; ret
  const std::vector<uint8_t> loop = {0xFF, 0xC3, 0x89, 0x04, 0xDF, 0xE8, 0x16, 0x00, 0x00, 0x00, 0xFF, 0xC9,
                                     0x75, 0xF2, 0x0F, 0x0B};
  constexpr uint64_t kRead = 0x20;
  constexpr uint64_t kIncEbx = 0x0;
  constexpr uint64_t kStore = 0x2;
  constexpr uint64_t kDecEcx = 0xA;
  constexpr uint64_t kUd2 = 0xE;
  const std::vector<uint8_t> read = {0x89, 0xCA, 0xED, 0xC3};
  // inc, mov, call, mov, in (the environment's), ret, dec, jne
  constexpr size_t kStepsATurn = 8;

  struct ChangingEnvironment final : StepEnvironment {
    uint8_t *code = nullptr;
    uint64_t stack_low = 0, stack_high = 0, data_low = 0, data_high = 0;
    bool may_write_code = true;     // what the environment says of itself
    int reads = 0;
    int handed_over = 0;            // reads handed over as decoded, as in eax, dx
    int write_at_read = 0;          // the read during which the code changes (0: never)
    uint64_t write_offset = 0;
    std::vector<uint8_t> write_bytes;
    const uint8_t *Code(uint64_t address, size_t *available) override {
      const uint64_t start = reinterpret_cast<uint64_t>(code);
      if (address - start >= kPage) return nullptr;
      *available = start + kPage - address;
      return reinterpret_cast<const uint8_t *>(address);
    }
    bool CodeRange(uint64_t address, uint64_t *start, uint64_t *end) override {
      const uint64_t base = reinterpret_cast<uint64_t>(code);
      if (address - base >= kPage) return false;
      *start = base;
      *end = base + kPage;
      return true;
    }
    bool Window(uint64_t address, size_t size, StepMemoryWindow *window) override {
      for (const StepMemoryWindow candidate : {StepMemoryWindow{stack_low, stack_high, true},
                                               StepMemoryWindow{data_low, data_high, true}}) {
        if (address >= candidate.low && address < candidate.high && candidate.high - address >= size) {
          *window = candidate;
          return true;
        }
      }
      return false;
    }
    bool MayRead(uint64_t, size_t) override { return false; }
    bool MayWrite(uint64_t, size_t) override { return false; }
    bool MayWriteCode() const override { return may_write_code; }
    bool CarryOutAccess(StepRegisters &registers, const StepAccess &access) override {
      if (access.kind == StepAccessKind::PortRead && access.width == 4 && access.length == 1) ++handed_over;
      return CarryOut(registers);
    }
    bool CarryOut(StepRegisters &registers) override {
      if (*reinterpret_cast<const uint8_t *>(registers.rip) != 0xED) return false;
      registers.gpr[kStepRax] = static_cast<uint64_t>(++reads);
      registers.rip += 1;
      if (reads == write_at_read) {
        // What a debugger does while the process runs.
        mprotect(code, kPage, PROT_READ | PROT_WRITE);
        std::memcpy(code + write_offset, write_bytes.data(), write_bytes.size());
        mprotect(code, kPage, PROT_READ | PROT_EXEC);
      }
      return true;
    }
  };

  struct Expect {
    const char *what;
    bool may_write_code;  // what the environment says of itself
    int write_at_read;  // the read during which the code changes (0: never)
    uint64_t write_offset;
    std::vector<uint8_t> write_bytes;
    uint64_t data_bytes;  // the writable data; the store of turn N writes N - 1 at 8 * (N - 1)
    uint64_t stop_at;     // RIP at the end, from the start of the code page
    int reads;
    uint64_t rbx;
    size_t steps;
    uint64_t stores;  // the turns whose stores are checked, and the slot after them left alone
  };
  constexpr uint64_t kTurns = 6;
  const Expect cases[] = {
      {"the loop runs to its end", true, 0, 0, {}, kBuffer, kUd2, 6, 6, kTurns * kStepsATurn, 6},
      {"a breakpoint over the callee's first instruction during the third read", true, 3, kRead, {0xCC}, kBuffer,
       kRead, 3, 4, 3 * kStepsATurn + 3, 4},
      {"inc ebx rewritten to inc ebp during the second read", true, 2, kIncEbx, {0xFF, 0xC5}, kBuffer, kUd2, 6, 2,
       kTurns * kStepsATurn, 0},
      {"dec ecx rewritten to xor ecx, ecx during the second read: seen in the same turn", true, 2, kDecEcx,
       {0x31, 0xC9}, kBuffer, kUd2, 2, 2, 2 * kStepsATurn, 2},
      {"the store of the fourth turn refused (outside the writable data)", true, 0, 0, {}, 8 * 3, kStore, 3, 4,
       3 * kStepsATurn + 1, 3},
      // An environment that says it writes no code gets no check after its
      // reads; a change made all the same (as by a debugger) is seen from
      // the next turn on.
      {"the same rewrite by an environment that writes no code: seen in the next turn", false, 2, kDecEcx,
       {0x31, 0xC9}, kBuffer, kUd2, 3, 3, 3 * kStepsATurn, 3},
      {"the same breakpoint by an environment that writes no code", false, 3, kRead, {0xCC}, kBuffer, kRead, 3, 4,
       3 * kStepsATurn + 3, 4},
  };
  for (const Expect &c : cases) {
    SCOPED_TRACE(c.what);
    void *at = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    uint8_t *code = static_cast<uint8_t *>(at);
    std::memset(code, 0xCC, kPage);
    std::memcpy(code, loop.data(), loop.size());
    std::memcpy(code + kRead, read.data(), read.size());
    mprotect(code, kPage, PROT_READ | PROT_EXEC);
    Memory memory;
    memory.data.fill(0xEE);
    ChangingEnvironment environment;
    environment.code = code;
    environment.stack_low = reinterpret_cast<uint64_t>(memory.stack.data());
    environment.stack_high = environment.stack_low + kBuffer;
    environment.data_low = memory.Data();
    environment.data_high = memory.Data() + c.data_bytes;
    environment.may_write_code = c.may_write_code;
    environment.write_at_read = c.write_at_read;
    environment.write_offset = c.write_offset;
    environment.write_bytes = c.write_bytes;
    StepRegisters registers;
    registers.rip = reinterpret_cast<uint64_t>(code);
    registers.rflags = kHostFlags;
    registers.gpr[kStepRcx] = kTurns;
    registers.gpr[kStepRdi] = memory.Data() - 8;  // the store of turn N (EBX = N) at data + 8 * (N - 1)
    registers.gpr[kStepRsp] = memory.StackTop();
    const size_t steps = StepImageCode(registers, environment, 1000);
    EXPECT_EQ(registers.rip - reinterpret_cast<uint64_t>(code), c.stop_at);
    EXPECT_EQ(environment.reads, c.reads);
    EXPECT_EQ(environment.handed_over, c.reads) << "every port read handed over as decoded";
    EXPECT_EQ(registers.gpr[kStepRbx], c.rbx);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(registers.gpr[kStepRsp], memory.StackTop() - (c.stop_at == kRead ? 8 : 0))
        << "stopped inside the callee, its return address pushed";
    for (uint64_t turn = 1; turn <= c.stores + 1 && c.stores != 0 && turn <= kTurns; ++turn) {
      uint32_t stored = 0;
      std::memcpy(&stored, memory.data.data() + 8 * (turn - 1), sizeof(stored));
      EXPECT_EQ(stored, turn <= c.stores ? turn - 1 : 0xEEEEEEEE) << "the store of turn " << turn;
    }
    munmap(code, kPage);
  }
}

// A call into a hardware-access routine (mov edx, ecx; in eax, dx; ret) is
// carried out with its access as one operation, and stops where stepping
// its instructions one at a time does: at a step bound after the call, the
// move or the access, before an access the environment refuses, and before
// a call whose return address may not be pushed; the same whether or not
// the environment writes code (a check of the trace after the access, or
// none).
TEST(ImageStep, AccessRoutineCallsStopWhereTheirInstructionsWould) {
  // call read; inc eax; ud2; then read (+0x10): mov edx, ecx; in eax, dx; ret
  std::vector<uint8_t> code = {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xFF, 0xC0, 0x0F, 0x0B};
  code.resize(0x10, 0xCC);
  code.insert(code.end(), {0x89, 0xCA, 0xED, 0xC3});
  struct AccessEnvironment final : StackOnlyEnvironment {
    bool refuse = false;
    bool may_write_code = true;
    int offered = 0;
    bool MayWriteCode() const override { return may_write_code; }
    const uint8_t *Code(uint64_t address, size_t *available) override {
      if (address - start >= kPage) return nullptr;
      *available = start + kPage - address;
      return reinterpret_cast<const uint8_t *>(address);
    }
    bool CarryOutAccess(StepRegisters &registers, const StepAccess &access) override {
      ++offered;
      if (refuse || access.kind != StepAccessKind::PortRead || registers.rip != start + 0x12) return false;
      registers.gpr[kStepRax] = 0xAB;
      registers.rip += access.length;
      return true;
    }
  };
  struct Expect {
    const char *what;
    size_t bound;
    bool refuse;
    bool stack;
    bool may_write_code;  // what the environment says of itself
    size_t steps;
    uint64_t stop_at;
    uint64_t rax, rdx;
    uint64_t pushed;  // bytes below the stack top
  };
  constexpr uint64_t kRax = 0x7777777777777777, kRdx = 0x5555555555555555;
  const Expect cases[] = {
      {"bound after the call", 1, false, true, true, 1, 0x10, kRax, kRdx, 8},
      {"bound after the move", 2, false, true, true, 2, 0x12, kRax, 0x123, 8},
      {"bound after the access", 3, false, true, true, 3, 0x13, 0xAB, 0x123, 8},
      {"bound after the return", 4, false, true, true, 4, 0x5, 0xAB, 0x123, 0},
      {"to the end", 100, false, true, true, 5, 0x7, 0xAC, 0x123, 0},
      {"the access refused", 100, true, true, true, 2, 0x12, kRax, 0x123, 8},
      {"no stack for the return address", 100, false, false, true, 0, 0x0, kRax, kRdx, 0},
      {"bound after the access, no code written", 3, false, true, false, 3, 0x13, 0xAB, 0x123, 8},
      {"bound after the return, no code written", 4, false, true, false, 4, 0x5, 0xAB, 0x123, 0},
      {"to the end, no code written", 100, false, true, false, 5, 0x7, 0xAC, 0x123, 0},
      {"the access refused, no code written", 100, true, true, false, 2, 0x12, kRax, 0x123, 8},
  };
  CodePage page;
  page.Load(code);
  Memory memory;
  for (const Expect &c : cases) {
    SCOPED_TRACE(c.what);
    AccessEnvironment environment;
    environment.start = page.Start();
    if (c.stack) {
      environment.stack_low = reinterpret_cast<uint64_t>(memory.stack.data());
      environment.stack_high = environment.stack_low + kBuffer;
    }
    environment.refuse = c.refuse;
    environment.may_write_code = c.may_write_code;
    StepRegisters registers;
    registers.rip = page.Start();
    registers.rflags = kHostFlags;
    registers.gpr[kStepRax] = kRax;
    registers.gpr[kStepRcx] = 0xFFFFFFFF00000123;
    registers.gpr[kStepRdx] = kRdx;
    registers.gpr[kStepRsp] = memory.StackTop();
    EXPECT_EQ(StepImageCode(registers, environment, c.bound), c.steps);
    EXPECT_EQ(registers.rip - page.Start(), c.stop_at);
    EXPECT_EQ(registers.gpr[kStepRax], c.rax);
    EXPECT_EQ(registers.gpr[kStepRdx], c.rdx);
    EXPECT_EQ(memory.StackTop() - registers.gpr[kStepRsp], c.pushed);
    if (c.pushed != 0) {
      uint64_t pushed = 0;
      std::memcpy(&pushed, reinterpret_cast<const void *>(registers.gpr[kStepRsp]), sizeof(pushed));
      EXPECT_EQ(pushed, page.Start() + 5) << "the call's return address";
    }
  }
}

// A call out of the code range (the hint section's pause routine) is
// offered to the environment where it stands, and the trace goes on when
// control comes back to the call's return address; coming back anywhere
// else ends the trace there and the stepping goes on from that address.
TEST(ImageStep, CallsOutOfTheCodeRangeGoToTheEnvironment) {
  // loop:  call hint (+0x200)   E8 rel32
  //        dec ecx              FF C9
  //        jnz loop             75 F7
  //        ud2                  0F 0B
  //        inc eax              FF C0   (+0x0B: where a skewed return lands)
  //        ud2                  0F 0B
  const std::vector<uint8_t> code = {0xE8, 0xFB, 0x01, 0x00, 0x00, 0xFF, 0xC9, 0x75, 0xF7,
                                     0x0F, 0x0B, 0xFF, 0xC0, 0x0F, 0x0B};
  constexpr uint64_t kHint = 0x200;
  struct HintEnvironment final : StackOnlyEnvironment {
    int pauses = 0;
    uint64_t skew = 0;  // added to the return address
    const uint8_t *Code(uint64_t address, size_t *available) override {
      if (address - start >= 0x100) return nullptr;  // the hint routine lies outside the code range
      *available = start + 0x100 - address;
      return reinterpret_cast<const uint8_t *>(address);
    }
    bool CarryOut(StepRegisters &registers) override {
      if (registers.rip != start + kHint) return false;
      ++pauses;  // pause; ret
      std::memcpy(&registers.rip, reinterpret_cast<const void *>(registers.gpr[kStepRsp]), 8);
      registers.rip += skew;
      registers.gpr[kStepRsp] += 8;
      return true;
    }
  };
  struct Expect {
    const char *what;
    uint64_t skew;
    int pauses;
    uint64_t stop_at;
    uint64_t rax;
    size_t steps;
  };
  const Expect cases[] = {
      {"back at the return address: the loop runs its four turns", 0, 4, 0x9, 0, 4 * 4},
      {"back six bytes further on: the stepping goes on from there", 6, 1, 0xD, 1, 2 + 1},
  };
  CodePage page;
  page.Load(code);
  Memory memory;
  for (const Expect &c : cases) {
    SCOPED_TRACE(c.what);
    HintEnvironment environment;
    environment.start = page.Start();
    environment.stack_low = reinterpret_cast<uint64_t>(memory.stack.data());
    environment.stack_high = environment.stack_low + kBuffer;
    environment.skew = c.skew;
    StepRegisters registers;
    registers.rip = page.Start();
    registers.rflags = kHostFlags;
    registers.gpr[kStepRcx] = 4;
    registers.gpr[kStepRsp] = memory.StackTop();
    EXPECT_EQ(StepImageCode(registers, environment, 1000), c.steps);
    EXPECT_EQ(environment.pauses, c.pauses);
    EXPECT_EQ(registers.rip - page.Start(), c.stop_at);
    EXPECT_EQ(registers.gpr[kStepRax], c.rax);
    EXPECT_EQ(registers.gpr[kStepRsp], memory.StackTop());
  }
}

}  // namespace
}  // namespace quorvel::emu::test
