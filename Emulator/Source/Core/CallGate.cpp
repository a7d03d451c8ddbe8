/*
 * Carries control between the platform and module code in both directions, and checks the
 * processor state at each crossing. On the way in, CallModuleRoutine prepares a frame, the
 * assembly gate saves, calls, records and restores, and Kept and then Breaches judge what was
 * recorded. On the way out, GateServiceSlots swaps service pointers for stubs, whose common part
 * compares the state with the quorvel_tool_ values, repairs it and leaves bits for
 * TakeServiceBreach. Frames are linked through quorvel_gate_frame, so calls may nest, but they
 * must return in reverse order.
 */
#include "Core/CallGate.h"

#include <fmt/format.h>
#include <sys/auxv.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Core/Containment.h"
#include "Core/ServiceCall.h"

namespace quorvel::emu {

// What the gate keeps of one call: the platform's state at the call
// (expected) and module code's at its return (actual). The assembly below
// uses these offsets.
struct alignas(16) CallGateFrame {
  // The enclosing call's frame, or null for the outermost one. The gate writes it back to
  // quorvel_gate_frame on return.
  CallGateFrame *previous;
  // Stored as the registers stand at the call instruction, so the RDI entry is the address of this
  // frame and the RSI entry that of the function. kSavedNames follows the same order.
  uint64_t expected[9];  // RSP, RBX, RBP, RDI, RSI, R12, R13, R14, R15
  uint32_t expected_mxcsr;
  uint16_t expected_fcw;
  uint16_t pad0;
  uint64_t expected_fs;
  uint64_t expected_gs;
  // Fills bytes 104 to 111, so that the XMM area starts at 112, a multiple of 16.
  uint64_t pad1;
  uint8_t expected_xmm[10][16];  // XMM6..XMM15
  // What the registers held on return, stored before the gate puts anything back.
  uint64_t actual[9];
  uint32_t actual_mxcsr;
  uint16_t actual_fcw;
  uint16_t pad2;
  uint64_t actual_fs;
  uint64_t actual_gs;
  // Pushed only after RSP is restored, since the routine's own RSP may be unusable; the moves and
  // stores before that leave the flags alone.
  uint64_t actual_flags;
  uint64_t result;
  uint8_t actual_xmm[10][16];
  // Must be set before the gate runs: the instructions that read and write the bases fault where
  // user mode may not use them.
  uint64_t check_bases;  // non-zero: read and put back the FS and GS bases
};
// The assembly names these offsets as plain numbers, so a field that moves must be changed both
// here and in each instruction that uses it.
static_assert(offsetof(CallGateFrame, expected) == 8);
static_assert(offsetof(CallGateFrame, expected_mxcsr) == 80);
static_assert(offsetof(CallGateFrame, expected_fcw) == 84);
static_assert(offsetof(CallGateFrame, expected_fs) == 88);
static_assert(offsetof(CallGateFrame, expected_gs) == 96);
static_assert(offsetof(CallGateFrame, expected_xmm) == 112);
static_assert(offsetof(CallGateFrame, actual) == 272);
static_assert(offsetof(CallGateFrame, actual_mxcsr) == 344);
static_assert(offsetof(CallGateFrame, actual_fcw) == 348);
static_assert(offsetof(CallGateFrame, actual_fs) == 352);
static_assert(offsetof(CallGateFrame, actual_gs) == 360);
static_assert(offsetof(CallGateFrame, actual_flags) == 368);
static_assert(offsetof(CallGateFrame, result) == 376);
static_assert(offsetof(CallGateFrame, actual_xmm) == 384);
static_assert(offsetof(CallGateFrame, check_bases) == 544);

}  // namespace quorvel::emu

// The innermost call in progress, and what the platform's state was at the
// outermost one (what calls into the platform must find again).
extern "C" {
// Null when no module routine is running. The service gate then skips the base, MXCSR and x87
// checks, as there is no current call whose state they could be compared with.
__attribute__((visibility("hidden"))) quorvel::emu::CallGateFrame *quorvel_gate_frame = nullptr;
__attribute__((visibility("hidden"))) uint64_t quorvel_tool_fs = 0;
__attribute__((visibility("hidden"))) uint64_t quorvel_tool_gs = 0;
// The starting values of this and the x87 word below are replaced by the live ones whenever an
// outermost call begins.
__attribute__((visibility("hidden"))) uint32_t quorvel_tool_mxcsr = 0x1F80;
__attribute__((visibility("hidden"))) uint16_t quorvel_tool_fcw = 0x037F;
// The outermost frame's check_bases as a single byte, which the service gate can test without
// following the frame.
__attribute__((visibility("hidden"))) uint8_t quorvel_check_bases = 0;
// What the service gate found wrong at the last call into the platform
// (kServiceBreach* bits), until Serve reports it.
__attribute__((visibility("hidden"))) uint32_t quorvel_service_breach = 0;
// The services behind the stubs, by stub.
__attribute__((visibility("hidden"))) const void *quorvel_service_targets[512] = {};
// Stops the run for a service called with the stack misaligned (from the
// service gate, on a realigned stack; never returns).
[[noreturn]] void quorvel_service_misaligned(uint64_t stub, const uint64_t *caller_stack);
}

// uint64_t quorvel_call_gate(CallGateFrame *frame, const void *function,
//                            uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3)
// Called with the host's convention (frame in RDI, function in RSI,
// arguments in RDX, RCX, R8, R9); calls Function with the UEFI one
// (arguments in RCX, RDX, R8, R9 and 32 bytes of shadow space).
extern "C" uint64_t quorvel_call_gate(quorvel::emu::CallGateFrame *frame, const void *function, uint64_t a0,
                                      uint64_t a1, uint64_t a2, uint64_t a3);
// Six pushes and the 40 bytes below them leave RSP a multiple of 16 at the call; 32 of the 40 are
// the shadow space. Swapping RCX and RDX is enough to convert the arguments, as R8 and R9 already
// agree. After the call the frame is found through the global, since no register can be relied on.
// The FS base goes back before C++ code runs, which may use thread-local storage. The service gate
// works in R10 and R11 only, because neither carries an argument nor has to survive a call.
asm(R"(
  .text
  .globl quorvel_call_gate
  .hidden quorvel_call_gate
  .type quorvel_call_gate, @function
  .p2align 4
quorvel_call_gate:
  push %rbp
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  mov quorvel_gate_frame(%rip), %rax
  mov %rax, 0(%rdi)
  mov %rdi, quorvel_gate_frame(%rip)
  mov %rsi, %rax
  xchg %rcx, %rdx
  sub $40, %rsp
  mov %rsp, 8(%rdi)
  mov %rbx, 16(%rdi)
  mov %rbp, 24(%rdi)
  mov %rdi, 32(%rdi)
  mov %rsi, 40(%rdi)
  mov %r12, 48(%rdi)
  mov %r13, 56(%rdi)
  mov %r14, 64(%rdi)
  mov %r15, 72(%rdi)
  stmxcsr 80(%rdi)
  fnstcw 84(%rdi)
  cmpq $0, 544(%rdi)
  je 1f
  rdfsbase %r10
  mov %r10, 88(%rdi)
  rdgsbase %r10
  mov %r10, 96(%rdi)
1:
  movdqu %xmm6, 112(%rdi)
  movdqu %xmm7, 128(%rdi)
  movdqu %xmm8, 144(%rdi)
  movdqu %xmm9, 160(%rdi)
  movdqu %xmm10, 176(%rdi)
  movdqu %xmm11, 192(%rdi)
  movdqu %xmm12, 208(%rdi)
  movdqu %xmm13, 224(%rdi)
  movdqu %xmm14, 240(%rdi)
  movdqu %xmm15, 256(%rdi)
  call *%rax
  mov quorvel_gate_frame(%rip), %r11
  mov %rsp, 272(%r11)
  mov %rbx, 280(%r11)
  mov %rbp, 288(%r11)
  mov %rdi, 296(%r11)
  mov %rsi, 304(%r11)
  mov %r12, 312(%r11)
  mov %r13, 320(%r11)
  mov %r14, 328(%r11)
  mov %r15, 336(%r11)
  stmxcsr 344(%r11)
  fnstcw 348(%r11)
  mov %rax, 376(%r11)
  movdqu %xmm6, 384(%r11)
  movdqu %xmm7, 400(%r11)
  movdqu %xmm8, 416(%r11)
  movdqu %xmm9, 432(%r11)
  movdqu %xmm10, 448(%r11)
  movdqu %xmm11, 464(%r11)
  movdqu %xmm12, 480(%r11)
  movdqu %xmm13, 496(%r11)
  movdqu %xmm14, 512(%r11)
  movdqu %xmm15, 528(%r11)
  mov 8(%r11), %rsp
  pushfq
  pop %r10
  mov %r10, 368(%r11)
  cld
  cmpq $0, 544(%r11)
  je 2f
  rdfsbase %r10
  mov %r10, 352(%r11)
  rdgsbase %r10
  mov %r10, 360(%r11)
  mov 88(%r11), %r10
  wrfsbase %r10
  mov 96(%r11), %r10
  wrgsbase %r10
2:
  ldmxcsr 80(%r11)
  fnclex
  fldcw 84(%r11)
  mov 0(%r11), %r10
  mov %r10, quorvel_gate_frame(%rip)
  mov 376(%r11), %rax
  add $40, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  pop %rbp
  ret
  .size quorvel_call_gate, .-quorvel_call_gate

  # The stubs every service slot handed to module code points at: stub N
  # calls the common part, which finds N from its return address, checks
  # and repairs what module code must keep at a call, and jumps to the
  # service, the arguments (registers and stack) untouched.
  .p2align 4
  .globl quorvel_service_stubs
  .hidden quorvel_service_stubs
quorvel_service_stubs:
  .rept 512
  call quorvel_service_common
  .byte 0xCC, 0xCC, 0xCC
  .endr
  .p2align 4
quorvel_service_common:
  pop %r11
  lea quorvel_service_stubs+5(%rip), %r10
  sub %r10, %r11
  shr $3, %r11
  pushfq
  pop %r10
  test $0x400, %r10d
  jz 1f
  cld
  orl $1, quorvel_service_breach(%rip)
1:
  cmpq $0, quorvel_gate_frame(%rip)
  je 5f
  cmpb $0, quorvel_check_bases(%rip)
  je 3f
  rdfsbase %r10
  cmp quorvel_tool_fs(%rip), %r10
  je 2f
  mov quorvel_tool_fs(%rip), %r10
  wrfsbase %r10
  orl $2, quorvel_service_breach(%rip)
2:
  rdgsbase %r10
  cmp quorvel_tool_gs(%rip), %r10
  je 3f
  mov quorvel_tool_gs(%rip), %r10
  wrgsbase %r10
  orl $4, quorvel_service_breach(%rip)
3:
  stmxcsr -8(%rsp)
  mov -8(%rsp), %r10d
  xor quorvel_tool_mxcsr(%rip), %r10d
  test $0xFFC0, %r10d
  jz 4f
  ldmxcsr quorvel_tool_mxcsr(%rip)
  orl $8, quorvel_service_breach(%rip)
4:
  fnstcw -8(%rsp)
  movzwl -8(%rsp), %r10d
  cmpw quorvel_tool_fcw(%rip), %r10w
  je 5f
  fnclex
  fldcw quorvel_tool_fcw(%rip)
  orl $16, quorvel_service_breach(%rip)
5:
  mov %rsp, %r10
  and $15, %r10
  cmp $8, %r10
  jne 6f
  lea quorvel_service_targets(%rip), %r10
  jmp *(%r10,%r11,8)
6:
  orl $32, quorvel_service_breach(%rip)
  mov %rsp, %rsi
  and $-16, %rsp
  mov %r11, %rdi
  call quorvel_service_misaligned
  ud2
  .section .note.GNU-stack,"",@progbits
  .text
)");

// Each stub is a 5-byte call and 3 filler bytes. The common part subtracts the table's address
// plus 5 from the return address and divides by 8: stub 3 starts at 24 and returns to 29, and 29 -
// 5 = 24 gives 3.
extern "C" const uint8_t quorvel_service_stubs[];

namespace quorvel::emu {
namespace {

// The same bit the service gate tests as 0x400.
constexpr uint64_t kDirectionFlag = 1u << 10;
// MXCSR bits 0-5 are exception flags a routine may leave set; the rest
// (masks, rounding, flush-to-zero, denormals-are-zero) are the caller's.
constexpr uint32_t kMxcsrControl = 0xFFC0;
constexpr const char *kSavedNames[9] = {"RSP", "RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
// The bit in AT_HWCAP2 by which the Linux kernel says that user mode may use the FSGSBASE
// instructions.
constexpr unsigned long kHwcap2FsGsBase = 1ul << 1;

// Faults as an illegal instruction where FSGSBASE is off, so callers ask FsGsBaseChecked first;
// the same holds for ReadGsBase.
uint64_t ReadFsBase() {
  uint64_t value;
  asm volatile("rdfsbase %0" : "=r"(value));
  return value;
}

uint64_t ReadGsBase() {
  uint64_t value;
  asm volatile("rdgsbase %0" : "=r"(value));
  return value;
}

// Whether module code kept everything it must (no allocation: on the path of
// every call into module code).
bool Kept(const CallGateFrame &frame) {
  // These tests must cover the same state as Breaches: a difference found here but not there would
  // stop the run with no reason in the text.
  if ((frame.actual_flags & kDirectionFlag) != 0) return false;
  if (std::memcmp(frame.actual, frame.expected, sizeof(frame.actual)) != 0) return false;
  if (std::memcmp(frame.actual_xmm, frame.expected_xmm, sizeof(frame.actual_xmm)) != 0) return false;
  // Going from 0x1F80 to 0x1FA0 changes only an exception flag; the difference 0x20 lies outside
  // the mask, so it counts as kept.
  if (((frame.actual_mxcsr ^ frame.expected_mxcsr) & kMxcsrControl) != 0) return false;
  if (frame.actual_fcw != frame.expected_fcw) return false;
  // Without check_bases the gate leaves all four base fields at zero, and they say nothing.
  return frame.check_bases == 0 || (frame.actual_fs == frame.expected_fs && frame.actual_gs == frame.expected_gs);
}

// Goes over the frame again after Kept has failed and names each difference. Changed registers are
// gathered into one item: a set direction flag with RBX and XMM6 altered gives "the direction flag
// set and RBX, XMM6 changed".
std::string Breaches(const CallGateFrame &frame) {
  std::vector<std::string> broken;
  if ((frame.actual_flags & kDirectionFlag) != 0) broken.push_back("the direction flag set");
  if (frame.actual[0] != frame.expected[0]) {
    // The unsigned difference wraps and is read back as signed: an RSP 8 lower becomes -8 and is
    // shown as "8 bytes below".
    const int64_t shift = static_cast<int64_t>(frame.actual[0] - frame.expected[0]);
    broken.push_back(
        fmt::format("RSP {} bytes {} where it was", shift < 0 ? -shift : shift, shift < 0 ? "below" : "above"));
  }
  std::vector<std::string> registers;
  // Starts at 1 because entry 0, RSP, has its own wording above.
  for (size_t i = 1; i < 9; ++i) {
    if (frame.actual[i] != frame.expected[i]) registers.push_back(kSavedNames[i]);
  }
  for (size_t i = 0; i < 10; ++i) {
    if (std::memcmp(frame.actual_xmm[i], frame.expected_xmm[i], 16) != 0) {
      // Entry 0 of the saved area is XMM6, hence the 6.
      registers.push_back(fmt::format("XMM{}", i + 6));
    }
  }
  if (!registers.empty()) {
    std::string list = registers.front();
    for (size_t i = 1; i < registers.size(); ++i) list += ", " + registers[i];
    broken.push_back(fmt::format("{} changed", list));
  }
  if ((frame.actual_mxcsr & kMxcsrControl) != (frame.expected_mxcsr & kMxcsrControl)) {
    broken.push_back(fmt::format("the MXCSR control bits changed (0x{:04X}, was 0x{:04X})",
                                 frame.actual_mxcsr & kMxcsrControl, frame.expected_mxcsr & kMxcsrControl));
  }
  if (frame.actual_fcw != frame.expected_fcw) {
    broken.push_back(
        fmt::format("the x87 control word changed (0x{:04X}, was 0x{:04X})", frame.actual_fcw, frame.expected_fcw));
  }
  if (frame.check_bases != 0 && frame.actual_fs != frame.expected_fs) broken.push_back("the FS base changed");
  if (frame.check_bases != 0 && frame.actual_gs != frame.expected_gs) broken.push_back("the GS base changed");
  if (broken.empty()) return "";
  std::string text = broken.front();
  // The last item is joined with "and", earlier ones with commas: "a, b and c".
  for (size_t i = 1; i < broken.size(); ++i) text += (i + 1 == broken.size() ? " and " : ", ") + broken[i];
  return text;
}

}  // namespace

// The kernel is asked once. CallModuleRoutine calls this before it links a frame, so the answer is
// already stored when RepairToolBases needs it with a possibly wrong FS base.
bool FsGsBaseChecked() {
  static const bool usable = (getauxval(AT_HWCAP2) & kHwcap2FsGsBase) != 0;
  return usable;
}

// Compares the live bases with those saved at the outermost call. The saved values are ordinary
// globals, reachable while the FS base is still wrong, and the result is a literal, so nothing is
// allocated.
const char *RepairToolBases() {
  if (quorvel_gate_frame == nullptr || !FsGsBaseChecked()) return "";
  const char *changed = "";
  if (ReadFsBase() != quorvel_tool_fs) {
    asm volatile("wrfsbase %0" ::"r"(quorvel_tool_fs));
    changed = "the FS base";
  }
  if (ReadGsBase() != quorvel_tool_gs) {
    asm volatile("wrgsbase %0" ::"r"(quorvel_tool_gs));
    // Both bases are repaired, but when both had changed only FS is named.
    if (*changed == '\0') changed = "the GS base";
  }
  return changed;
}

namespace {

// Has to equal the .rept count in the assembly, because a stub's number is also its index in the
// target array.
constexpr size_t kServiceStubs = sizeof(quorvel_service_targets) / sizeof(quorvel_service_targets[0]);
constexpr size_t kServiceStubSize = 8;

// Which stub serves which service: an open-addressed table keyed by the
// service's address (a platform gates some two hundred slots when it is
// built, so the lookup is on the path of every boot).
struct ServiceStubs {
  // Twice the number of stubs, so the table is at most half full and a probe for an unknown
  // service reaches an empty slot.
  static constexpr size_t kSlots = 2 * kServiceStubs;
  const void *target[kSlots] = {};
  uint16_t stub[kSlots] = {};
  // How many stubs are assigned, and so the number of the next free one.
  size_t used = 0;

  // Returns the service's stub number and assigns the next free stub on first sight, so repeated
  // services share one. Entries are never removed, which keeps stubs already handed out valid.
  size_t Find(const void *service) {
    // The low four bits are dropped because function addresses are often multiples of 16. The top
    // 10 bits of the product give a slot from 0 to 1023; services that collide move on to the next
    // slot, wrapping at the end.
    size_t at = (reinterpret_cast<uintptr_t>(service) >> 4) * 0x9E3779B97F4A7C15ull >> 54;  // 10 bits
    while (target[at] != nullptr && target[at] != service) at = (at + 1) % kSlots;
    if (target[at] == nullptr) {
      // Thrown before anything is stored, so the table stays usable: the 513th distinct service
      // fails, while known ones are still found.
      if (used == kServiceStubs) throw std::logic_error("more firmware services than service-gate stubs");
      target[at] = service;
      stub[at] = static_cast<uint16_t>(used);
      // The target is in place before the caller learns the stub's number, so a stub written to a
      // slot has somewhere to jump.
      quorvel_service_targets[used++] = service;
    }
    return stub[at];
  }
};
// The hash yields exactly 10 bits; with another size it would miss slots or run past the arrays.
static_assert(ServiceStubs::kSlots == 1024);

ServiceStubs &Stubs() {
  static auto *stubs = new ServiceStubs;  // never destroyed: tables of a static platform still point at them
  return *stubs;
}

const void *StubAddress(size_t index) {
  return quorvel_service_stubs + index * kServiceStubSize;
}

}  // namespace

void GateServiceSlots(void *base, size_t count) {
  auto *slots = static_cast<const void **>(base);
  ServiceStubs &stubs = Stubs();
  for (size_t i = 0; i < count; ++i) {
    const void *target = slots[i];
    const auto *bytes = static_cast<const uint8_t *>(target);
    // Stubs are recognised by lying in the 512 * 8 = 4096 bytes of the stub table. Skipping them
    // lets a table be gated twice; otherwise a stub would get a second stub that jumps to the
    // first.
    if (target == nullptr ||
        (bytes >= quorvel_service_stubs && bytes < quorvel_service_stubs + kServiceStubs * kServiceStubSize)) {
      continue;
    }
    const size_t index = stubs.Find(target);
    slots[i] = StubAddress(index);
  }
}

// Undoes GateServiceSlots for one value: an address 24 bytes into the stubs gives target 3.
// Anything outside the stubs, null included, comes back unchanged.
const void *GatedServiceTarget(const void *slot_value) {
  const auto *bytes = static_cast<const uint8_t *>(slot_value);
  if (bytes < quorvel_service_stubs || bytes >= quorvel_service_stubs + kServiceStubs * kServiceStubSize) {
    return slot_value;
  }
  return quorvel_service_targets[static_cast<size_t>(bytes - quorvel_service_stubs) / kServiceStubSize];
}

std::string TakeServiceBreach() {
  const uint32_t breach = quorvel_service_breach;
  if (breach == 0) return "";
  // The service gate only adds bits, so without this a breach would be reported again at later
  // calls.
  quorvel_service_breach = 0;
  std::vector<std::string> broken;
  // The bits are those the assembly sets by number, 1 to 32, and must stay in step with the
  // kServiceBreach constants.
  if ((breach & kServiceBreachDirection) != 0) broken.push_back("the direction flag set");
  if ((breach & kServiceBreachFs) != 0) broken.push_back("the FS base changed");
  if ((breach & kServiceBreachGs) != 0) broken.push_back("the GS base changed");
  if ((breach & kServiceBreachMxcsr) != 0) broken.push_back("the MXCSR control bits changed");
  if ((breach & kServiceBreachFcw) != 0) broken.push_back("the x87 control word changed");
  if ((breach & kServiceBreachAlignment) != 0) broken.push_back("the stack not aligned to 16 bytes");
  std::string text = broken.front();
  for (size_t i = 1; i < broken.size(); ++i) text += (i + 1 == broken.size() ? " and " : ", ") + broken[i];
  return text;
}

uint64_t CallModuleRoutine(Platform &platform, const std::function<std::string()> &routine, const void *function,
                           uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
  // Lives on this function's stack and is linked only while the gate runs. Zeroed, so fields the
  // gate skips have a known value.
  CallGateFrame frame{};
  frame.check_bases = FsGsBaseChecked() ? 1 : 0;
  // Only the outermost call records the platform's state. Nested calls keep those values, as the
  // service gate must go on comparing with the same ones after they return.
  if (quorvel_gate_frame == nullptr) {
    if (frame.check_bases != 0) {
      quorvel_tool_fs = ReadFsBase();
      quorvel_tool_gs = ReadGsBase();
    }
    quorvel_check_bases = static_cast<uint8_t>(frame.check_bases);
    asm volatile("stmxcsr %0" : "=m"(quorvel_tool_mxcsr));
    asm volatile("fnstcw %0" : "=m"(quorvel_tool_fcw));
  }
  const uint64_t result = quorvel_call_gate(&frame, function, a0, a1, a2, a3);
  // The gate has restored the platform's state by now, so ordinary C++ can run even after a
  // breach.
  if (!Kept(frame)) [[unlikely]] {
    // Blocks the alarm before the text is built, so the watchdog cannot interrupt the allocations;
    // StopRun then ends the process, and the result is not returned.
    BeginStop();
    StopRun(&platform, "calling-convention", fmt::format("{} returned with {}", routine(), Breaches(frame)));
  }
  return result;
}

}  // namespace quorvel::emu

// Entered from the service gate with the stub's number and the stack pointer as the module left
// it. One is taken from the return address so that the place named lies inside the call
// instruction, even when the call is the last one in its function.
extern "C" void quorvel_service_misaligned(uint64_t stub, const uint64_t *caller_stack) {
  using namespace quorvel::emu;
  // Comes first so that the alarm cannot start a second stop while this one is gathering its text.
  BeginStop();
  Platform *platform = ModuleCodePlatform();
  (void)TakeServiceBreach();
  // The service is named by its function; the caller by the return address
  // the call left on top of the stack.
  StopRun(platform, "calling-convention",
          fmt::format("{} was called with the stack not aligned to 16 bytes (the platform's code cannot run on it), "
                      "in {}",
                      HostFunctionName(reinterpret_cast<uint64_t>(quorvel_service_targets[stub])),
                      ModuleAddressText(caller_stack[0] - 1)));
}
