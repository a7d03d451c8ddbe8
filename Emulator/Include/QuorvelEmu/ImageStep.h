// Carrying out image code on a saved register context. After a trap has been
// served, the trap handler goes on with the instructions that follow, as long
// as each is one of a small set it can carry out exactly (moves, integer
// arithmetic and logic with the processor's own flag results, branches,
// calls and returns, pushes and pops), instead of returning to the image
// only to take the next trap a few instructions later. The first instruction
// outside that set, or outside what the environment allows, ends the run
// with the registers exactly as they are before it, so that the processor
// carries it out itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::emu {

// General registers in the order the instruction encoding numbers them.
enum StepRegister : uint8_t {
  kStepRax,
  kStepRcx,
  kStepRdx,
  kStepRbx,
  kStepRsp,
  kStepRbp,
  kStepRsi,
  kStepRdi,
  kStepR8,
  kStepR9,
  kStepR10,
  kStepR11,
  kStepR12,
  kStepR13,
  kStepR14,
  kStepR15,
};

constexpr uint64_t kFlagCarry = 0x1;
constexpr uint64_t kFlagParity = 0x4;
constexpr uint64_t kFlagAdjust = 0x10;
constexpr uint64_t kFlagZero = 0x40;
constexpr uint64_t kFlagSign = 0x80;
constexpr uint64_t kFlagTrap = 0x100;
constexpr uint64_t kFlagOverflow = 0x800;
// The status flags integer instructions produce.
constexpr uint64_t kStatusFlags = kFlagCarry | kFlagParity | kFlagAdjust | kFlagZero | kFlagSign | kFlagOverflow;

struct StepRegisters {
  uint64_t gpr[16] = {};
  uint64_t rip = 0;
  uint64_t rflags = 0;
};

// A range of plain memory the stepping may read, and write when Writable,
// for the rest of one StepImageCode: [Low, High).
struct StepMemoryWindow {
  uint64_t low = 0;
  uint64_t high = 0;
  bool writable = false;
};

// A port or TSC instruction as the stepping decoded it from its bytes: in
// or out with the port in DX (Width 1, 2 or 4), or rdtsc.
enum class StepAccessKind : uint8_t { PortRead, PortWrite, ReadTsc };
struct StepAccess {
  StepAccessKind kind = StepAccessKind::PortRead;
  uint8_t width = 0;   // bytes moved (in, out)
  uint8_t length = 0;  // bytes of the instruction
};

// What the stepping may touch; the caller decides.
class StepEnvironment {
 public:
  virtual ~StepEnvironment() = default;

  // The code at Address that may be stepped, and how many bytes of it follow
  // (to the end of its code section); nullptr where it may not. The answer
  // holds for the whole of the range for one StepImageCode: an address
  // inside the range given last is not asked about again. Code given here
  // is never memory MayWrite or Window allows writing (the stepping carries
  // out a trace of decoded instructions without reading their bytes again).
  virtual const uint8_t *Code(uint64_t address, size_t *available) = 0;
  // The same as Code, with the whole range around Address that Code would
  // answer alike for: [Start, End), left as they were when Address may not
  // be stepped (false). The stepping follows calls and jumps inside it.
  // (The default is the range from Address on that Code gives.)
  virtual bool CodeRange(uint64_t address, uint64_t *start, uint64_t *end) {
    size_t available = 0;
    if (Code(address, &available) == nullptr) return false;
    *start = address;
    *end = address + available;
    return true;
  }
  // Whether Size bytes at Address may be read or written as plain memory.
  virtual bool MayRead(uint64_t address, size_t size) = 0;
  virtual bool MayWrite(uint64_t address, size_t size) = 0;
  // The window around Address (Size bytes there may be read) that MayRead
  // and MayWrite would answer alike for every access inside it, so that the
  // stepping asks once per window rather than once per access; false (the
  // default) when the environment answers access by access.
  virtual bool Window(uint64_t /*address*/, size_t /*size*/, StepMemoryWindow * /*window*/) { return false; }
  // The instruction at Registers.rip that the stepping does not carry out
  // itself (one it does not know, one whose memory operand it may not
  // touch, or one where Code gave nothing): true when the environment
  // carried it out (a hardware access, a processor hint) and moved
  // Registers past it, false when the processor must, with Registers then
  // describing the state before it. The environment finds where RIP lies
  // itself.
  virtual bool CarryOut(StepRegisters &) { return false; }
  // The same for the port or TSC instruction Access at Registers.rip, in
  // the code range the environment gave last, decoded by the stepping from
  // the bytes there (unprefixed but for 0x66 on a 16-bit in or out), so
  // that the environment need not find and decode it again. The default
  // is CarryOut.
  virtual bool CarryOutAccess(StepRegisters &registers, const StepAccess & /*access*/) { return CarryOut(registers); }
  // Whether what CarryOut and CarryOutAccess carry out may write code that
  // Code gives (true, the default): the stepping then checks a trace's bytes
  // again after each of them. An environment that never does leaves the
  // check to the trace's next start or turn, which sees any other change
  // (a debugger's breakpoint) as before.
  virtual bool MayWriteCode() const { return true; }
};

// Carries out at most MaxSteps instructions from Registers.rip; returns how
// many. Registers then hold the state before the first one not carried out.
// Nothing is stepped while the trap flag is set (a debugger single-steps).
// Decoded traces of instructions (the path from an address through direct
// calls, returns and jumps, a loop back to its start included) are kept per
// thread by address, each with the bytes it was decoded from, checked each
// time it starts; a trace whose bytes changed since (a breakpoint written
// over it, another copy at the same address) is decoded again.
size_t StepImageCode(StepRegisters &registers, StepEnvironment &environment, size_t max_steps);

}  // namespace quorvel::emu
