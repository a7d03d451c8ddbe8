// The instructions of image code that the host platform carries out itself
// when they trap: the kit's fixed forms of a hardware access, the
// instructions of the processor-hint section, and the time-stamp reads of
// platform code that runs while TSC reads trap. Each is recognised by its
// exact bytes; anything else is no trapped access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::emu {

enum class TrapForm {
  PortRead,       // in  al/ax/eax, dx
  PortWrite,      // out dx, al/ax/eax
  MmioRead,       // mov al/ax/eax, [rdx]
  MmioWrite,      // mov [rdx], al/ax/eax
  ReadTsc,        // rdtsc
  ReadTscAux,     // rdtscp (platform code only)
  Pause,          // pause
  DeadLoopEnter,  // push 0: the loop counter
  DeadLoopTest,   // cmp qword [rsp], 0; je back to the test
  DeadLoopLeave,  // add rsp, 8
  Return,         // ret
};

struct TrapInstruction {
  TrapForm form;
  uint8_t width;   // bytes moved, for port and MMIO accesses
  uint8_t length;  // bytes of the instruction
};

// A fixed hardware-access form in image code (port I/O, MMIO, rdtsc).
std::optional<TrapInstruction> DecodeAccess(const uint8_t *code, size_t available);
// An instruction of the processor-hint section.
std::optional<TrapInstruction> DecodeHint(const uint8_t *code, size_t available);
// rdtsc or rdtscp anywhere.
std::optional<TrapInstruction> DecodeTscRead(const uint8_t *code, size_t available);

// Longest instruction any of the three recognises.
constexpr size_t kLongestTrapInstruction = 7;

}  // namespace quorvel::emu
