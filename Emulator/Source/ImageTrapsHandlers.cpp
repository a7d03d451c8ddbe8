// The signal handlers that carry out the trapped instructions of image code.
//
// These faults are synchronous: the kernel delivers them on the instruction
// of image code (or of the hint section) that caused them. Image code never
// holds a lock of the C library or of the platform, so the handlers may call
// into the platform's buses, which allocate and format, the same way a
// firmware service called from that instruction would.
#include <fmt/format.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "Devices/BusDevice.h"
#include "ImageTrapsDecode.h"
#include "ImageTrapsState.h"
#include "PlatformImpl.h"
#include "SafeMemory.h"
#include "ServiceCall.h"

namespace quorvel::emu {
namespace {

// The signals whose handlers are replaced while images are loaded.
constexpr int kTrapSignals[] = {SIGSEGV, SIGTRAP, SIGILL, SIGFPE, SIGBUS};

constexpr uint8_t kInt3 = 0xCC;
// Page-fault error-code bits the kernel passes in REG_ERR.
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;
// Bytes of the faulting instruction a report shows.
constexpr size_t kReportedInstructionBytes = 15;

struct Registers {
  explicit Registers(ucontext_t *context) : gregs(context->uc_mcontext.gregs) {}
  greg_t *gregs;
  uint64_t &Get(int index) { return reinterpret_cast<uint64_t &>(gregs[index]); }
  uint64_t &Rip() { return Get(REG_RIP); }
  uint64_t &Rsp() { return Get(REG_RSP); }
  uint64_t &Rax() { return Get(REG_RAX); }
  uint64_t &Rdx() { return Get(REG_RDX); }
  uint64_t &Rcx() { return Get(REG_RCX); }
};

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

bool IsHintSection(const PeSectionLayout &section) {
  return section.name == kProcessorHintSection;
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
    return platform.hardware.Read(space, address, width);
  } catch (const std::exception &error) {
    platform.AddViolation("platform-error", fmt::format("trapped read at 0x{:X}: {}", address, error.what()));
  } catch (...) {
  }
  return FloatingBus(width);
}

void BusWrite(Platform &platform, BusSpace space, uint64_t address, uint8_t width, uint64_t value) {
  try {
    platform.hardware.Write(space, address, width, value);
  } catch (const std::exception &error) {
    platform.AddViolation("platform-error", fmt::format("trapped write at 0x{:X}: {}", address, error.what()));
  } catch (...) {
  }
}

// A fixed hardware-access form of image code; false when the fault is not
// what that form traps with.
bool CarryOutAccess(Platform &platform, const TrapInstruction &instruction, const siginfo_t *info, Registers &registers,
                    bool tsc_trapped) {
  switch (instruction.form) {
    case TrapForm::PortRead:
    case TrapForm::PortWrite: {
      if (info->si_code != SI_KERNEL) return false;
      const uint64_t port = registers.Rdx() & 0xFFFF;
      if (instruction.form == TrapForm::PortRead) {
        SetAccumulator(registers.Rax(), instruction.width, BusRead(platform, BusSpace::Io, port, instruction.width));
      } else {
        BusWrite(platform, BusSpace::Io, port, instruction.width, Accumulator(registers.Rax(), instruction.width));
      }
      break;
    }
    case TrapForm::MmioRead:
    case TrapForm::MmioWrite: {
      const uint64_t address = registers.Rdx();
      if (info->si_code == SI_KERNEL || !InReservedRange(address, instruction.width)) return false;
      if (instruction.form == TrapForm::MmioRead) {
        SetAccumulator(registers.Rax(), instruction.width,
                       BusRead(platform, BusSpace::Mmio, address, instruction.width));
      } else {
        BusWrite(platform, BusSpace::Mmio, address, instruction.width, Accumulator(registers.Rax(), instruction.width));
        SyncMmioReservations(platform);
      }
      break;
    }
    case TrapForm::ReadTsc: {
      if (!tsc_trapped || info->si_code != SI_KERNEL) return false;
      uint64_t now = 0;
      try {
        now = platform.hardware.ReadTsc();
      } catch (...) {
      }
      registers.Rax() = now & 0xFFFFFFFF;
      registers.Rdx() = now >> 32;
      break;
    }
    default:
      return false;
  }
  registers.Rip() += instruction.length;
  return true;
}

// An instruction of the processor-hint section, which runs only here: the
// pause advances the clock, and the platform ends a dead loop at its first
// test as a debugger would, by writing the loop counter.
bool CarryOutHint(Platform &platform, const TrapInstruction &instruction, Registers &registers) {
  uint64_t *stack = reinterpret_cast<uint64_t *>(registers.Rsp());
  switch (instruction.form) {
    case TrapForm::Pause:
      try {
        platform.hardware.Pause();
      } catch (...) {
      }
      break;
    case TrapForm::DeadLoopEnter:
      registers.Rsp() -= sizeof(uint64_t);
      *reinterpret_cast<uint64_t *>(registers.Rsp()) = 0;
      break;
    case TrapForm::DeadLoopTest:
      // Until the debugger writes the counter the loop test runs again.
      if (!platform.hardware.DeadLoopTurn()) return true;
      *stack = 1;
      break;
    case TrapForm::DeadLoopLeave:
      registers.Rsp() += sizeof(uint64_t);
      break;
    case TrapForm::Return:
      registers.Rip() = *stack;
      registers.Rsp() += sizeof(uint64_t);
      return true;
    default:
      return false;
  }
  registers.Rip() += instruction.length;
  return true;
}

// A TSC read of platform code while the trap is on (the C library telling
// the time for a service): it runs natively.
bool CarryOutNativeTscRead(Registers &registers) {
  uint8_t code[kLongestTrapInstruction] = {};
  const size_t got = SafeRead(registers.Rip(), code, sizeof(code));
  const std::optional<TrapInstruction> instruction = DecodeTscRead(code, got);
  if (!instruction) return false;
  uint32_t low = 0, high = 0, aux = 0;
  if (instruction->form == TrapForm::ReadTscAux) {
    __asm__ __volatile__("rdtscp" : "=a"(low), "=d"(high), "=c"(aux));
    registers.Rcx() = aux;
  } else {
    __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
  }
  registers.Rax() = low;
  registers.Rdx() = high;
  registers.Rip() += instruction->length;
  return true;
}

bool HandleSegv(const siginfo_t *info, Registers &registers, bool tsc_trapped) {
  const uint64_t rip = registers.Rip();
  const TrappedImage *image = ImageAt(rip);
  Platform *platform = AttachedPlatform();
  if (image == nullptr) {
    return tsc_trapped && info->si_code == SI_KERNEL && CarryOutNativeTscRead(registers);
  }
  const PeSectionLayout *section = SectionAt(*image, rip);
  if (section == nullptr || platform == nullptr) return false;
  if (IsHintSection(*section)) {
    // Only the fetch fault of the hint section's own page is a hint. Its
    // code never runs natively, so one fault carries out every instruction
    // up to the return out of the section.
    if (reinterpret_cast<uint64_t>(info->si_addr) != rip) return false;
    while (SectionAt(*image, registers.Rip()) == section) {
      const uint64_t at = registers.Rip();
      const std::optional<TrapInstruction> hint =
          DecodeHint(reinterpret_cast<const uint8_t *>(at), section->address + section->size - at);
      // An instruction the host does not know: a fault of image code, but
      // only if none of the section's instructions ran yet.
      if (!hint) return at != rip;
      if (!CarryOutHint(*platform, *hint, registers)) return false;
      // A dead-loop test the debugger has not ended yet comes back as a
      // fault of its own.
      if (registers.Rip() == at) return true;
    }
    return true;
  }
  const std::optional<TrapInstruction> access =
      DecodeAccess(reinterpret_cast<const uint8_t *>(rip), section->address + section->size - rip);
  return access && CarryOutAccess(*platform, *access, info, registers, tsc_trapped);
}

bool HandleTrap(const siginfo_t *info, Registers &registers) {
  // After int3 the saved RIP is the next instruction.
  const uint64_t at = registers.Rip() - 1;
  const TrappedImage *image = ImageAt(at);
  Platform *platform = AttachedPlatform();
  if (image == nullptr || platform == nullptr || SectionAt(*image, at) == nullptr) return false;
  if (info->si_code != SI_KERNEL && info->si_code != TRAP_BRKPT) return false;
  if (*reinterpret_cast<const uint8_t *>(at) != kInt3) return false;
  platform->hardware.Breakpoint();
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

std::string DescribeFault(int signal, const siginfo_t *info, Registers &registers) {
  const uint64_t rip = registers.Rip();
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  std::string what;
  if ((signal == SIGSEGV || signal == SIGBUS) && info->si_code != SI_KERNEL) {
    const uint64_t error = registers.Get(REG_ERR);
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
    default:
      return &previous.bus;
  }
}

// A signal that is none of the image's business goes where it went before
// the traps were installed.
void Chain(int signal, siginfo_t *info, void *context) {
  const struct sigaction &previous = *Slot(PreviousSignalHandlers(), signal);
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && (previous.sa_flags & SA_SIGINFO) == 0) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: it takes effect as soon as this handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void OnTrapSignal(int signal, siginfo_t *info, void *raw) {
  Registers registers(static_cast<ucontext_t *>(raw));
  ThreadTrapState &state = TrapState();
  // The handler is platform code: its own TSC reads (the C library's clock)
  // must not fault.
  const bool tsc_trapped = state.tsc_trapped;
  if (tsc_trapped) ApplyTscTrap(false);
  bool handled = false;
  if (signal == SIGSEGV) handled = HandleSegv(info, registers, tsc_trapped);
  if (signal == SIGTRAP) handled = HandleTrap(info, registers);
  if (!handled && state.image_depth > 0 && signal != SIGTRAP) {
    StopForImageFault(DescribeFault(signal, info, registers));
  }
  if (tsc_trapped) ApplyTscTrap(true);
  if (!handled) Chain(signal, info, raw);
}

}  // namespace

void InstallTrapHandlers(PreviousHandlers &previous) {
  struct sigaction action {};
  action.sa_sigaction = &OnTrapSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kTrapSignals) sigaction(signal, &action, Slot(previous, signal));
}

void RestoreTrapHandlers(const PreviousHandlers &previous) {
  for (int signal : kTrapSignals) sigaction(signal, Slot(previous, signal), nullptr);
}

bool TscReadsUseVirtualClock() {
  const Platform *platform = AttachedPlatform();
  return platform == nullptr || platform->hardware.Clock().ClockMode() == VirtualClock::Mode::Virtual;
}

}  // namespace quorvel::emu
