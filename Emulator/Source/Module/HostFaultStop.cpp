// The end of a host-build run whose module code faulted: what lies at the
// faulting address, the report with the fault in it, and the exit. The
// module trusts addresses the platform hands it (a flash map behind the
// recovery HOB or a dynamic setting, the HOB list itself); a scenario that
// hands it a wrong one must give a readable answer, not a bare crash.
#include <fmt/format.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cstring>

#include "Core/Containment.h"
#include "Core/ServiceCall.h"
#include "Faults/FaultEnd.h"
#include "Module/HostCodeNames.h"
#include "QuorvelEmu/HostPlatform.h"

namespace quorvel::emu {
namespace {

HostFaultStop gStop;
bool gInstalled = false;
alignas(16) unsigned char gSignalStack[64 * 1024];

// The HOB list is followed by guard pages spanning more than any HOB length.
constexpr uint64_t kHobGuardSpan = 0x10000 + 0x1000;

std::string WhatLiesAt(const Platform &platform, uint64_t address, int code) {
  const uint64_t hob_start = reinterpret_cast<uint64_t>(platform.memory.hob_list.Start());
  const uint64_t hob_end = hob_start + platform.memory.hob_list.Size();
  if (hob_start != 0 && address >= hob_end && address - hob_end < kHobGuardSpan) {
    return fmt::format("0x{:X} bytes past the end of the HOB list, in its guard pages", address - hob_end);
  }
  for (const FlashMemory::Mapping &window : platform.memory.flash.Windows()) {
    const uint64_t end = window.base + window.size;
    if (address >= window.base && address < end) {
      return fmt::format("inside flash window {} at 0x{:X}+0x{:X}, which is read-only", window.key, window.base,
                         address - window.base);
    }
    if (address >= end && address - end < 0x1000) {
      return fmt::format("0x{:X} bytes past the end of flash window {}", address - end, window.key);
    }
  }
  if (platform.memory.smram.Contains(address)) return "inside SMRAM, outside every block";
  return code == SEGV_MAPERR ? "nothing mapped there" : "memory the module may not touch that way";
}

void OnFault(int signal, siginfo_t *info, void *context) {
  Platform *platform = ModuleCodePlatform();
  if (platform == nullptr || !gStop) {
    // Not the module's fault: the default action, when the instruction runs
    // again on return.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    return;
  }
  const auto *machine = static_cast<const ucontext_t *>(context);
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  const uint64_t rip = static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RIP]);
  // Bit 1 of the page-fault error code tells a write from a read.
  const bool write = (machine->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  std::string detail;
  try {
    // The instruction by its function and source line, from the program's
    // own debug information, when it has any.
    const std::string where = HostCodeName(rip);
    detail = fmt::format("{} at 0x{:X} ({}), by the instruction at 0x{:X}{}{}", write ? "write" : "read", address,
                         WhatLiesAt(*platform, address, info->si_code), rip, where.empty() ? "" : " in " + where,
                         signal == SIGBUS ? " (bus error)" : "");
  } catch (...) {
    detail = fmt::format("at 0x{:X}", address);
  }
  EndRunAfterFault(platform, "module-fault", detail, gStop, "the module", kHostFaultExitCode);
}

}  // namespace

void EndRunAfterFault(Platform *platform, const char *kind, const std::string &detail,
                      const std::function<void(const RunReport &)> &stop, const char *who, int code) {
  BeginStop();
  try {
    if (platform != nullptr) {
      platform->AddViolation(kind, detail);
      if (stop) stop(platform->Report());
    }
  } catch (...) {
    // The fault itself still goes out below.
  }
  const std::string line = fmt::format("quorvel-emu: {} faulted: {}\n", who, detail);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  _exit(code);
}

void SetHostFaultStop(HostFaultStop stop) {
  gStop = stop;
  SetRunStop(std::move(stop));
  if (gInstalled || !gStop) return;
  stack_t stack{};
  stack.ss_sp = gSignalStack;
  stack.ss_size = sizeof(gSignalStack);
  if (sigaltstack(&stack, nullptr) != 0) return;
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
  gInstalled = true;
}

}  // namespace quorvel::emu
