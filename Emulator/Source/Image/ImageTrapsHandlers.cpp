// The signal handlers that carry out the trapped instructions of image code.
//
// These faults are synchronous: the kernel delivers them on the instruction
// of image code (or of the hint section) that caused them. Image code never
// holds a lock of the C library or of the platform, so the handlers may call
// into the platform's buses, which allocate and format, the same way a
// firmware service called from that instruction would.
#include <fmt/format.h>
#include <linux/audit.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <utility>

#include "Core/CallGate.h"
#include "Core/Containment.h"
#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Devices/BusDevice.h"
#include "Image/ImageCoverage.h"
#include "Image/ImageTrapsDecode.h"
#include "Image/ImageTrapsState.h"
#include "Image/PeImageFormat.h"
#include "Memory/PlatformArena.h"
#include "Memory/SafeMemory.h"
#include "QuorvelEmu/ImageStep.h"

namespace quorvel::emu {
namespace {

// The signals whose handlers are replaced while images are loaded.
constexpr int kTrapSignals[] = {SIGSEGV, SIGTRAP, SIGILL, SIGFPE, SIGBUS, SIGSYS};

constexpr uint8_t kInt3 = 0xCC;
// si_code of a SIGSYS the system-call filter raised (SYS_SECCOMP).
constexpr int kSeccompTrapCode = 1;
constexpr uint64_t kSystemCallLength = 2;
// Page-fault error-code bits the kernel passes in REG_ERR.
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;
// Bytes of the faulting instruction a report shows.
constexpr size_t kReportedInstructionBytes = 15;

// The saved general registers in the order the instruction encoding numbers
// them.
constexpr int kContextRegisters[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// After a served trap the handler carries out the instructions that follow
// itself, up to this many, before the image runs natively again.
constexpr size_t kMaxSteppedInstructions = 1 << 20;

StepRegisters LoadRegisters(const ucontext_t &context) {
  StepRegisters registers;
  for (int i = 0; i < 16; ++i) registers.gpr[i] = static_cast<uint64_t>(context.uc_mcontext.gregs[kContextRegisters[i]]);
  registers.rip = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
  registers.rflags = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_EFL]);
  return registers;
}

void StoreRegisters(const StepRegisters &registers, ucontext_t &context) {
  for (int i = 0; i < 16; ++i) context.uc_mcontext.gregs[kContextRegisters[i]] = static_cast<greg_t>(registers.gpr[i]);
  context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(registers.rip);
  context.uc_mcontext.gregs[REG_EFL] = static_cast<greg_t>(registers.rflags);
}

const TrappedImage *ImageAt(uint64_t address) {
  for (const TrappedImage *image : TrappedImages()) {
    if (image->Contains(address)) return image;
  }
  return nullptr;
}

const PeSectionLayout *SectionAt(const TrappedImage &image, uint64_t address) {
  for (const auto &section : image.sections) {
    if (address >= section.address && address - section.address < section.size) return &section;
  }
  return nullptr;
}

// The section of a loaded copy that holds Size bytes at Address whole.
const PeSectionLayout *SectionHolding(uint64_t address, size_t size) {
  const TrappedImage *image = ImageAt(address);
  if (image == nullptr) return nullptr;
  const PeSectionLayout *section = SectionAt(*image, address);
  if (section == nullptr || section->address + section->size - address < size) return nullptr;
  return section;
}

bool IsHintSection(const PeSectionLayout &section) {
  return section.name == kProcessorHintSection;
}

bool IsCodeSection(const PeSectionLayout &section) {
  return (section.characteristics & (pe::kSectionExecute | pe::kSectionCode)) != 0 && !IsHintSection(section);
}

// A write to AL, AX or EAX, as the processor does it: 8- and 16-bit writes
// keep the rest of RAX, a 32-bit write clears the upper half.
void SetAccumulator(uint64_t &rax, uint8_t width, uint64_t value) {
  switch (width) {
    case 1:
      rax = (rax & ~0xFFull) | (value & 0xFF);
      break;
    case 2:
      rax = (rax & ~0xFFFFull) | (value & 0xFFFF);
      break;
    default:
      rax = value & 0xFFFFFFFF;
      break;
  }
}

uint64_t Accumulator(uint64_t rax, uint8_t width) {
  return rax & FloatingBus(width);
}

bool InReservedRange(uint64_t address, uint8_t width) {
  for (const auto &range : ReservedMmioRanges()) {
    if (address >= range.base && address - range.base <= range.size - width) return true;
  }
  return false;
}

// The platform's buses guard themselves against module input, but nothing may
// be thrown through a signal frame.
uint64_t BusRead(Platform &platform, BusSpace space, uint64_t address, uint8_t width) {
  try {
    return platform.devices.hardware.Read(space, address, width);
  } catch (const std::exception &error) {
    platform.AddViolation("platform-error", fmt::format("trapped read at 0x{:X}: {}", address, error.what()));
  } catch (...) {
  }
  return FloatingBus(width);
}

void BusWrite(Platform &platform, BusSpace space, uint64_t address, uint8_t width, uint64_t value) {
  try {
    platform.devices.hardware.Write(space, address, width, value);
  } catch (const std::exception &error) {
    platform.AddViolation("platform-error", fmt::format("trapped write at 0x{:X}: {}", address, error.what()));
  } catch (...) {
  }
}

// A polling loop's next port read of its run (the calibration's PM timer),
// taken by the bus's armed path, which changes exactly what its full read
// would: into AL, AX or EAX, true; false, with nothing changed, for any
// other read (the bus's full read then serves it).
[[gnu::always_inline]] inline bool ArmedPortRead(Platform &platform, uint8_t width, StepRegisters &registers) {
  uint64_t value;
  if (!platform.devices.hardware.TryArmedPolledRead(registers.gpr[kStepRdx] & 0xFFFF, width, value)) return false;
  SetAccumulator(registers.gpr[kStepRax], width, value);
  return true;
}

// Carries out a fixed hardware-access form of image code that traps: in and
// out always, an MMIO form on a reserved range, rdtsc (from the platform's
// clock: the virtual one, or the host's TSC on the real clock, counted alike).
void PerformAccess(Platform &platform, const TrapInstruction &instruction, StepRegisters &registers) {
  uint64_t &rax = registers.gpr[kStepRax];
  uint64_t &rdx = registers.gpr[kStepRdx];
  switch (instruction.form) {
    case TrapForm::PortRead:
      if (!ArmedPortRead(platform, instruction.width, registers)) [[unlikely]] {
        SetAccumulator(rax, instruction.width, BusRead(platform, BusSpace::Io, rdx & 0xFFFF, instruction.width));
      }
      break;
    case TrapForm::PortWrite:
      BusWrite(platform, BusSpace::Io, rdx & 0xFFFF, instruction.width, Accumulator(rax, instruction.width));
      break;
    case TrapForm::MmioRead:
      SetAccumulator(rax, instruction.width, BusRead(platform, BusSpace::Mmio, rdx, instruction.width));
      break;
    case TrapForm::MmioWrite:
      BusWrite(platform, BusSpace::Mmio, rdx, instruction.width, Accumulator(rax, instruction.width));
      SyncMmioReservations(platform);
      break;
    default: {  // rdtsc
      uint64_t now = 0;
      try {
        now = platform.devices.hardware.ReadTsc();
      } catch (...) {
      }
      rax = now & 0xFFFFFFFF;
      rdx = now >> 32;
      break;
    }
  }
  registers.rip += instruction.length;
}

// Whether Instruction is what faulted with Info: the kit's form of an access
// that traps the way that form does.
bool IsTrappedAccess(const TrapInstruction &instruction, const siginfo_t *info, const StepRegisters &registers,
                     bool tsc_trapped) {
  switch (instruction.form) {
    case TrapForm::PortRead:
    case TrapForm::PortWrite:
      return info->si_code == SI_KERNEL;
    case TrapForm::MmioRead:
    case TrapForm::MmioWrite:
      return info->si_code != SI_KERNEL && InReservedRange(registers.gpr[kStepRdx], instruction.width);
    case TrapForm::ReadTsc:
      return tsc_trapped && info->si_code == SI_KERNEL;
    default:
      return false;
  }
}

std::string InstructionBytes(uint64_t rip);

// The stack accesses of the hint section's instructions, which run only
// here: a stack the processor could not use for them stops the run with the
// report its fault would have given, rather than faulting in the handler.
// The thread's stack and the platform's are known to be there; any other
// address is tried without a fault.
bool OnKnownStack(uint64_t address) {
  const ThreadTrapState &state = TrapState();
  return (state.stack_known && address >= state.stack_low && address < state.stack_high &&
          state.stack_high - address >= sizeof(uint64_t)) ||
         OnPlatformStack(address, sizeof(uint64_t));
}

[[noreturn]] void StopForHintStack(bool write, uint64_t address, uint64_t rip) {
  if (TrapState().tsc_trapped) ApplyTscTrap(false);
  StopForImageFault(fmt::format("{} at 0x{:X} ({}; no access there), by the instruction at 0x{:X} ({}): {}",
                                write ? "write" : "read", address, DescribeImageAddress(address), rip,
                                DescribeImageAddress(rip), InstructionBytes(rip)));
}

uint64_t ReadHintStack(uint64_t address, uint64_t rip) {
  uint64_t value = 0;
  if (OnKnownStack(address)) {
    std::memcpy(&value, reinterpret_cast<const void *>(address), sizeof(value));
  } else if (SafeRead(address, &value, sizeof(value)) != sizeof(value)) {
    StopForHintStack(false, address, rip);
  }
  return value;
}

void WriteHintStack(uint64_t address, uint64_t value, uint64_t rip) {
  if (OnKnownStack(address)) {
    std::memcpy(reinterpret_cast<void *>(address), &value, sizeof(value));
    return;
  }
  iovec local{&value, sizeof(value)};
  iovec remote{reinterpret_cast<void *>(address), sizeof(value)};
  if (process_vm_writev(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof(value))) {
    StopForHintStack(true, address, rip);
  }
}

// An instruction of the processor-hint section, which runs only here: the
// pause advances the clock, and the platform ends a dead loop at its first
// test as a debugger would, by writing the loop counter.
bool CarryOutHint(Platform &platform, const TrapInstruction &instruction, StepRegisters &registers) {
  uint64_t &rsp = registers.gpr[kStepRsp];
  switch (instruction.form) {
    case TrapForm::Pause:
      try {
        platform.devices.hardware.Pause();
      } catch (...) {
      }
      break;
    case TrapForm::DeadLoopEnter:
      WriteHintStack(rsp - sizeof(uint64_t), 0, registers.rip);
      rsp -= sizeof(uint64_t);
      break;
    case TrapForm::DeadLoopTest:
      // Until the debugger writes the counter the loop test runs again.
      if (!platform.devices.hardware.DeadLoopTurn()) return true;
      WriteHintStack(rsp, 1, registers.rip);
      break;
    case TrapForm::DeadLoopLeave:
      rsp += sizeof(uint64_t);
      break;
    case TrapForm::Return:
      registers.rip = ReadHintStack(rsp, registers.rip);
      rsp += sizeof(uint64_t);
      return true;
    default:
      return false;
  }
  registers.rip += instruction.length;
  return true;
}

enum class HintRun {
  Left,     // control left the section (the hint routine returned)
  Waiting,  // a dead-loop test the debugger has not ended yet
  Unknown,  // an instruction the host does not know, at RIP
};

// The hint section's code never runs natively: its instructions are carried
// out here from RIP up to the return out of the section.
HintRun RunHints(Platform &platform, const PeSectionLayout &section, StepRegisters &registers) {
  while (registers.rip - section.address < section.size) {
    const uint64_t at = registers.rip;
    const std::optional<TrapInstruction> hint =
        DecodeHint(reinterpret_cast<const uint8_t *>(at), section.address + section.size - at);
    if (!hint || !CarryOutHint(platform, *hint, registers)) return HintRun::Unknown;
    if (registers.rip == at) return HintRun::Waiting;
  }
  return HintRun::Left;
}

// What the handler may do when it goes on with image code itself: step the
// image's own code sections, read its sections and write its writable ones,
// use the thread's stack, and carry out the accesses that would trap.
class TrapStepEnvironment final : public StepEnvironment {
 public:
  TrapStepEnvironment(Platform &platform, bool tsc_trapped, const ThreadTrapState &state)
      : platform_(platform), tsc_trapped_(tsc_trapped), stack_low_(state.stack_low), stack_high_(state.stack_high) {}

  const uint8_t *Code(uint64_t address, size_t *available) override {
    if (!Steppable(address)) return nullptr;
    *available = section_->address + section_->size - address;
    return reinterpret_cast<const uint8_t *>(address);
  }

  // The whole code section: the stepping follows calls within it.
  bool CodeRange(uint64_t address, uint64_t *start, uint64_t *end) override {
    if (!Steppable(address)) return false;
    *start = section_->address;
    *end = section_->address + section_->size;
    return true;
  }

  bool MayRead(uint64_t address, size_t size) override {
    return OnStack(address, size) || SectionHolding(address, size) != nullptr;
  }

  bool MayWrite(uint64_t address, size_t size) override {
    if (OnStack(address, size)) return true;
    const PeSectionLayout *section = SectionHolding(address, size);
    return section != nullptr && (section->characteristics & pe::kSectionWrite) != 0;
  }

  // The thread's stack, the page of the platform stack, or the section of a
  // loaded copy that holds the access: each answers alike for all of it
  // while the handler runs (no copy is unloaded meanwhile).
  bool Window(uint64_t address, size_t size, StepMemoryWindow *window) override {
    if (address >= stack_low_ && address < stack_high_ && stack_high_ - address >= size) {
      *window = {stack_low_, stack_high_, true};
      return true;
    }
    const uint64_t page = address & ~(kStackWindow - 1);
    if (address - page <= kStackWindow - size && OnPlatformStack(page, kStackWindow)) {
      *window = {page, page + kStackWindow, true};
      return true;
    }
    const PeSectionLayout *section = SectionHolding(address, size);
    if (section == nullptr) return false;
    *window = {section->address, section->address + section->size, (section->characteristics & pe::kSectionWrite) != 0};
    return true;
  }

  bool CarryOut(StepRegisters &registers) override {
    if (registers.rip == pause_routine_ && IsPauseRoutine(registers.rip) &&
        OnPauseStack(registers.gpr[kStepRsp])) [[likely]] {
      return RunPauseRoutine(registers);
    }
    return CarryOutFound(registers);
  }

 private:
  // CarryOut for anything but the pause routine on a stack it used before:
  // its section found, then an access or the hint section's instructions.
  [[gnu::noinline]] bool CarryOutFound(StepRegisters &registers) {
    if (!Locate(registers.rip) || !code_) return false;
    // A polling loop the handler carries out is stopped here once a budget
    // is spent: between two instructions, with nothing of the platform half
    // done.
    WatchdogCheck(platform_, [&] { return "in " + DescribeImageAddress(registers.rip); });
    if (hint_) {
      if (section_->address + section_->size - registers.rip >= kPauseRoutine && IsPauseRoutine(registers.rip)) {
        pause_routine_ = registers.rip;
        pause_section_ = section_;
      }
      return RunHints(platform_, *section_, registers) == HintRun::Left;
    }
    const uint64_t rip = registers.rip;
    const std::optional<TrapInstruction> access =
        DecodeAccess(reinterpret_cast<const uint8_t *>(rip), section_->address + section_->size - rip);
    if (!access) return false;
    switch (access->form) {
      case TrapForm::MmioRead:
      case TrapForm::MmioWrite:
        // Anywhere but a reserved range the form is a plain memory access,
        // which the processor carries out.
        if (!InReservedRange(registers.gpr[kStepRdx], access->width)) return false;
        break;
      case TrapForm::ReadTsc:
        // Without the trap (no image run in progress) the processor reads
        // the TSC itself.
        if (!tsc_trapped_) return false;
        break;
      default:
        break;
    }
    PerformAccess(platform_, *access, registers);
    return true;
  }

 public:

  // Nothing the handler carries out writes image code: the platform's buses,
  // clock and device models hold their own state, and the MMIO ranges it
  // reserves never overlap a loaded copy. (A debugger's breakpoint is seen
  // at the next start or turn of the trace.)
  bool MayWriteCode() const override { return false; }

  // A port or TSC read in the code section the stepping runs in, as it
  // decoded it: what CarryOut does for it, without finding and decoding it
  // again.
  bool CarryOutAccess(StepRegisters &registers, const StepAccess &access) override {
    WatchdogCheck(platform_, [&] { return "in " + DescribeImageAddress(registers.rip); });
    if (access.kind == StepAccessKind::PortRead && ArmedPortRead(platform_, access.width, registers)) [[likely]] {
      registers.rip += access.length;
      return true;
    }
    if (access.kind == StepAccessKind::ReadTsc && !tsc_trapped_) return false;
    static constexpr TrapForm kForms[] = {TrapForm::PortRead, TrapForm::PortWrite, TrapForm::ReadTsc};
    PerformAccess(platform_, TrapInstruction{kForms[static_cast<size_t>(access.kind)], access.width, access.length},
                  registers);
    return true;
  }

 private:
  // The hint section's pause routine, `pause; ret`, is what a polling loop
  // calls on every turn: once found, it is carried out without finding its
  // section and decoding it again, for as long as its bytes are still
  // those (checked each time, as the stepping checks its traces) and the
  // return address lies on the stack. Anything else takes RunHints.
  static constexpr size_t kPauseRoutine = 3;
  static bool IsPauseRoutine(uint64_t address) {
    const auto *code = reinterpret_cast<const uint8_t *>(address);
    return code[0] == 0xF3 && code[1] == 0x90 && code[2] == 0xC3;
  }
  // Whether the return address at Address lies on the stack the pause
  // routine's return read last, or else on one the handler may use (then
  // kept for the next time: the thread's stack, or a page of the platform
  // stack).
  bool OnPauseStack(uint64_t address) {
    if (address >= pause_stack_low_ && address < pause_stack_high_ && pause_stack_high_ - address >= sizeof(uint64_t))
        [[likely]] {
      return true;
    }
    if (address >= stack_low_ && address < stack_high_ && stack_high_ - address >= sizeof(uint64_t)) {
      pause_stack_low_ = stack_low_;
      pause_stack_high_ = stack_high_;
      return true;
    }
    const uint64_t page = address & ~(kStackWindow - 1);
    if (address - page <= kStackWindow - sizeof(uint64_t) && OnPlatformStack(page, kStackWindow)) {
      pause_stack_low_ = page;
      pause_stack_high_ = page + kStackWindow;
      return true;
    }
    return false;
  }

  // What CarryOut and RunHints do for it, the return address read from a
  // stack the handler may use.
  bool RunPauseRoutine(StepRegisters &registers) {
    uint64_t &rsp = registers.gpr[kStepRsp];
    WatchdogCheck(platform_, [&] { return "in " + DescribeImageAddress(registers.rip); });
    try {
      platform_.devices.hardware.Pause();
    } catch (...) {
    }
    const uint64_t ret = registers.rip + 2;
    registers.rip = *reinterpret_cast<const uint64_t *>(rsp);
    rsp += sizeof(uint64_t);
    if (registers.rip - pause_section_->address < pause_section_->size) [[unlikely]] {
      // A return into the hint section goes on there; to the return itself,
      // it is a dead loop that waits.
      if (registers.rip == ret) return false;
      return RunHints(platform_, *pause_section_, registers) == HintRun::Left;
    }
    return true;
  }

  // Makes the section at Address the current one; whether its code may be
  // stepped (the hint section's code is never decoded as ordinary code:
  // CarryOut gets it).
  bool Steppable(uint64_t address) { return Locate(address) && code_ && !hint_; }

  // Makes the section at Address the current one; false when it lies in
  // none.
  bool Locate(uint64_t address) {
    // Stepping stays in a section or two (the code and the hint routines);
    // the kind of each is looked up once.
    if (section_ == nullptr || address - section_->address >= section_->size) {
      // (The other section, or none of the two.)
      std::swap(section_, other_.section);
      std::swap(image_, other_.image);
      std::swap(hint_, other_.hint);
      std::swap(code_, other_.code);
      if (section_ == nullptr || address - section_->address >= section_->size) {
        image_ = ImageAt(address);
        section_ = image_ != nullptr ? SectionAt(*image_, address) : nullptr;
        if (section_ == nullptr) return false;
        hint_ = IsHintSection(*section_);
        code_ = hint_ || IsCodeSection(*section_);
      }
    }
    return true;
  }

  // The thread's stack, or the platform stack the run may be on.
  bool OnStack(uint64_t address, size_t size) const {
    return (address >= stack_low_ && address < stack_high_ && stack_high_ - address >= size) ||
           OnPlatformStack(address, size);
  }

  // The platform stack is given a page at a time.
  static constexpr uint64_t kStackWindow = 4096;

  Platform &platform_;
  bool tsc_trapped_;
  uint64_t stack_low_, stack_high_;
  // The section the last instruction lay in, and what it is.
  const TrappedImage *image_ = nullptr;
  const PeSectionLayout *section_ = nullptr;
  bool hint_ = false;
  bool code_ = false;
  // The pause routine found last (0: none yet), in its hint section.
  uint64_t pause_routine_ = 0;
  const PeSectionLayout *pause_section_ = nullptr;
  // The stack (or page of it) its return address was read from last.
  uint64_t pause_stack_low_ = 0, pause_stack_high_ = 0;
  // The section before it.
  struct {
    const TrappedImage *image = nullptr;
    const PeSectionLayout *section = nullptr;
    bool hint = false;
    bool code = false;
  } other_;
};

// A TSC read of platform code while the trap is on (the C library telling
// the time): it runs natively.
bool CarryOutNativeTscRead(StepRegisters &registers) {
  uint8_t code[kLongestTrapInstruction] = {};
  const size_t got = SafeRead(registers.rip, code, sizeof(code));
  const std::optional<TrapInstruction> instruction = DecodeTscRead(code, got);
  if (!instruction) return false;
  uint32_t low = 0, high = 0, aux = 0;
  // The one place the handlers read the TSC themselves, so the one place
  // they lift the trap.
  ApplyTscTrap(false);
  if (instruction->form == TrapForm::ReadTscAux) {
    __asm__ __volatile__("rdtscp" : "=a"(low), "=d"(high), "=c"(aux));
    registers.gpr[kStepRcx] = aux;
  } else {
    __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
  }
  ApplyTscTrap(true);
  registers.gpr[kStepRax] = low;
  registers.gpr[kStepRdx] = high;
  registers.rip += instruction->length;
  return true;
}

bool HandleSegv(const siginfo_t *info, StepRegisters &registers, bool tsc_trapped) {
  PlatformCodeScope in_platform;
  const uint64_t rip = registers.rip;
  const TrappedImage *image = ImageAt(rip);
  Platform *platform = AttachedPlatform();
  if (image == nullptr) {
    return tsc_trapped && info->si_code == SI_KERNEL && CarryOutNativeTscRead(registers);
  }
  const PeSectionLayout *section = SectionAt(*image, rip);
  if (section == nullptr || platform == nullptr) return false;
  if (IsHintSection(*section)) {
    // Only the fetch fault of the hint section's own page is a hint.
    if (reinterpret_cast<uint64_t>(info->si_addr) != rip) return false;
    switch (RunHints(*platform, *section, registers)) {
      case HintRun::Left:
        break;
      case HintRun::Waiting:
        // The dead-loop test comes back as a fault of its own.
        return true;
      case HintRun::Unknown:
        // A fault of image code, but only if none of the section's
        // instructions ran yet; otherwise the unknown one faults next.
        return registers.rip != rip;
    }
  } else {
    const std::optional<TrapInstruction> access =
        DecodeAccess(reinterpret_cast<const uint8_t *>(rip), section->address + section->size - rip);
    if (!access || !IsTrappedAccess(*access, info, registers, tsc_trapped)) return false;
    PerformAccess(*platform, *access, registers);
  }
  // The trap is served; the image goes on here, as far as the handler can
  // carry out its instructions exactly, which saves a signal for each trap
  // that follows soon (a polling loop is one signal, not one per turn).
  TrapStepEnvironment environment(*platform, tsc_trapped, TrapState());
  (void)StepImageCode(registers, environment, kMaxSteppedInstructions);
  WatchdogCheck(*platform, [&] { return "in " + DescribeImageAddress(registers.rip); });
  return true;
}

bool HandleTrap(const siginfo_t *info, ucontext_t &context) {
  // After int3 the saved RIP is the next instruction.
  const uint64_t at = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]) - 1;
  const TrappedImage *image = ImageAt(at);
  Platform *platform = AttachedPlatform();
  if (image == nullptr || platform == nullptr || SectionAt(*image, at) == nullptr) return false;
  if (info->si_code != SI_KERNEL && info->si_code != TRAP_BRKPT) return false;
  if (*reinterpret_cast<const uint8_t *>(at) != kInt3) return false;
  // A serial-port hook the scenario took over: the call goes on at the
  // platform's hook, which returns to the hook's caller.
  if (const void *hook = SerialPortHookTarget(at); hook != nullptr) {
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uint64_t>(hook));
    return true;
  }
  // A coverage breakpoint: its byte is back, and the block runs from its
  // start as if nothing had happened.
  if (TakeCoverageBreakpoint(at)) {
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(at);
    return true;
  }
  NoteCoverageAt(at);
  platform->devices.hardware.Breakpoint();
  return true;
}

std::string InstructionBytes(uint64_t rip) {
  uint8_t code[kReportedInstructionBytes];
  const size_t got = SafeRead(rip, code, sizeof(code));
  if (got == 0) return "(no readable instruction there)";
  std::string text;
  for (size_t i = 0; i < got; ++i) text += fmt::format("{}{:02X}", i == 0 ? "" : " ", code[i]);
  return text;
}

// Names of the system calls an adversary's image tries first.
const char *SystemCallName(int number, bool i386) {
  struct Name {
    int number;
    const char *name;
  };
  static constexpr Name kX64[] = {{0, "read"},         {1, "write"},   {2, "open"},    {9, "mmap"},
                                  {10, "mprotect"},    {11, "munmap"}, {39, "getpid"}, {57, "fork"},
                                  {59, "execve"},      {60, "exit"},   {62, "kill"},   {158, "arch_prctl"},
                                  {231, "exit_group"}, {257, "openat"}};
  static constexpr Name kI386[] = {{1, "exit"}, {3, "read"},    {4, "write"},
                                   {5, "open"}, {11, "execve"}, {252, "exit_group"}};
  const Name *first = i386 ? std::begin(kI386) : std::begin(kX64);
  const Name *last = i386 ? std::end(kI386) : std::end(kX64);
  for (const Name *at = first; at != last; ++at) {
    if (at->number == number) return at->name;
  }
  return nullptr;
}

// A system call of image code, which the filter stopped before the kernel
// carried it out.
[[noreturn]] void StopForSystemCall(const siginfo_t *info, const ucontext_t &context) {
  const bool i386 = info->si_arch == AUDIT_ARCH_I386;
  const char *name = SystemCallName(info->si_syscall, i386);
  // The saved RIP is the instruction after the system call; syscall,
  // sysenter and int 0x80 are two bytes each.
  const uint64_t rip = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]) - kSystemCallLength;
  StopRun(AttachedPlatform(), "system-call",
          fmt::format("module code made the {}system call {}{} at {}; it never reached the kernel",
                      i386 ? "32-bit " : "", info->si_syscall, name != nullptr ? fmt::format(" ({})", name) : "",
                      DescribeImageAddress(rip)));
}

std::string DescribeFault(int signal, const siginfo_t *info, const ucontext_t &context) {
  const uint64_t rip = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  std::string what;
  if ((signal == SIGSEGV || signal == SIGBUS) && info->si_code != SI_KERNEL) {
    const uint64_t error = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_ERR]);
    const char *access = (error & kPageFaultFetch) != 0   ? "instruction fetch"
                         : (error & kPageFaultWrite) != 0 ? "write"
                                                          : "read";
    const char *why = signal == SIGBUS               ? "bus error"
                      : info->si_code == SEGV_MAPERR ? "nothing mapped there"
                                                     : "no access there";
    what = fmt::format("{} at 0x{:X} ({}; {})", access, address, DescribeImageAddress(address), why);
  } else if (signal == SIGSEGV) {
    what = "general-protection fault (a privileged instruction that is no trapped access, or a non-canonical address)";
  } else if (signal == SIGILL) {
    what = fmt::format("invalid instruction at 0x{:X}", address);
  } else if (signal == SIGFPE) {
    what = "arithmetic fault (division by zero or a quotient too large)";
  } else {
    what = fmt::format("signal {}", signal);
  }
  if (ImageAt(rip) == nullptr && CurrentService() != nullptr) {
    // Platform code faulted while it served image code: it followed an
    // address the image handed it.
    return fmt::format("{}, by the platform's code while it served {} for image code ({}): {}", what,
                       CurrentService(), HostFunctionName(rip), InstructionBytes(rip));
  }
  return fmt::format("{}, by the instruction at 0x{:X} ({}): {}", what, rip, DescribeImageAddress(rip),
                     InstructionBytes(rip));
}

// Where the handler that was in place before is kept, for each signal.
template <typename Handlers>
auto *Slot(Handlers &previous, int signal) {
  switch (signal) {
    case SIGSEGV:
      return &previous.segv;
    case SIGTRAP:
      return &previous.trap;
    case SIGILL:
      return &previous.ill;
    case SIGFPE:
      return &previous.fpe;
    case SIGSYS:
      return &previous.sys;
    default:
      return &previous.bus;
  }
}

// A signal that is none of the image's business goes where it went before
// the traps were installed.
void Chain(int signal, siginfo_t *info, void *context) {
  ChainToPreviousHandler(*Slot(PreviousSignalHandlers(), signal), signal, info, context);
}

void OnTrapSignal(int signal, siginfo_t *info, void *raw) {
  ucontext_t &context = *static_cast<ucontext_t *>(raw);
  // Before any thread-local storage is touched: image code may have moved
  // the thread pointer.
  const char *moved_base = RepairToolBases();
  ThreadTrapState &state = TrapState();
  if (*moved_base != '\0' && state.image_depth > 0) {
    if (state.tsc_trapped) ApplyTscTrap(false);
    const uint64_t rip = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
    StopRun(AttachedPlatform(), "calling-convention",
            fmt::format("module code changed {} that the platform's code relies on (signal {} at {})", moved_base,
                        signal, ModuleAddressText(rip)));
  }
  // TSC reads keep faulting while the handler runs: nothing it does reads
  // the TSC (the virtual clock is a counter; the buses, the device models
  // and the hardware log never ask the host for the time). Only code that
  // is not the handlers' own, a fault report or a handler from before, gets
  // native TSC reads back.
  // On the real clock the platform's own code does read the host's TSC (the
  // hardware log's times, the image's TSC reads carried out here), so the
  // handler lifts the trap for as long as it runs.
  const bool tsc_trapped = state.tsc_trapped;
  const bool lifted = tsc_trapped && !TscReadsUseVirtualClock();
  if (lifted) ApplyTscTrap(false);
  bool handled = false;
  if (signal == SIGSEGV) {
    StepRegisters registers = LoadRegisters(context);
    handled = HandleSegv(info, registers, tsc_trapped);
    if (handled) StoreRegisters(registers, context);
  }
  if (signal == SIGTRAP) handled = HandleTrap(info, context);
  if (!handled) {
    if (tsc_trapped && !lifted) ApplyTscTrap(false);
    if (signal == SIGSYS && info->si_code == kSeccompTrapCode) StopForSystemCall(info, context);
    if (state.image_depth > 0 && signal != SIGTRAP) StopForImageFault(DescribeFault(signal, info, context));
    Chain(signal, info, raw);
  }
  // Back on only where it was lifted: a served trap on the virtual clock
  // never lifts it (each switch is a system call that writes a control
  // register).
  if (tsc_trapped && (lifted || !handled)) ApplyTscTrap(true);
}

// Every other signal waits while a trap handler runs. The watchdog's alarm
// then rings in the image code the handler returns to, which names where the
// image is, instead of in the handler; and see InstallTrapHandlers.
void TrapHandlerMask(sigset_t &mask) {
  sigfillset(&mask);
}

}  // namespace

// Every other signal waits while a trap is served: the handler runs with
// TSC reads trapped, and a handler of someone else's that ran inside it (a
// fuzzer's alarm reading the clock) would fault on its TSC read while
// SIGSEGV is blocked, which ends the process. Once the trap handler has
// returned, such a handler's TSC read meets the trap like any platform
// code's and is carried out natively.
void InstallTrapHandlers(PreviousHandlers &previous) {
  struct sigaction action {};
  action.sa_sigaction = &OnTrapSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  TrapHandlerMask(action.sa_mask);
  for (int signal : kTrapSignals) sigaction(signal, &action, Slot(previous, signal));
}

void ReinstateTrapHandlers(PreviousHandlers &previous) {
  for (int signal : kTrapSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &OnTrapSignal) continue;
    struct sigaction action {};
    action.sa_sigaction = &OnTrapSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    TrapHandlerMask(action.sa_mask);
    sigaction(signal, &action, Slot(previous, signal));
  }
}

void RestoreTrapHandlers(const PreviousHandlers &previous) {
  for (int signal : kTrapSignals) sigaction(signal, Slot(previous, signal), nullptr);
}

bool TscReadsUseVirtualClock() {
  const Platform *platform = AttachedPlatform();
  return platform == nullptr || platform->devices.hardware.Clock().ClockMode() == VirtualClock::Mode::Virtual;
}

}  // namespace quorvel::emu
