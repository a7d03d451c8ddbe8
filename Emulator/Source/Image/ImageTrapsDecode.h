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

enum class TrapForm : uint8_t {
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

// Longest instruction any of the three recognises.
constexpr size_t kLongestTrapInstruction = 7;

// The port and MMIO forms are what the kit's firmware instance compiles to:
// the port in DX, the address in RDX, the value in AL/AX/EAX (0x66 is the
// operand-size prefix). The handlers ask about every instruction they step
// that is not one of the stepped forms, so the decoders are inline, each a
// switch on the first bytes.
namespace trap_decode {

inline constexpr uint8_t kOperandSize = 0x66;
inline constexpr uint8_t kModRmRdx = 0x02;  // [rdx], register AL/AX/EAX

inline std::optional<TrapInstruction> Form(TrapForm form, uint8_t width, uint8_t length) {
  return TrapInstruction{form, width, length};
}

// in, out and the MMIO moves at Code (Prefixed: after the operand-size
// prefix, which makes them 16-bit); Left bytes readable from Code on.
inline std::optional<TrapInstruction> DecodeMove(const uint8_t *code, size_t left, bool prefixed) {
  if (left == 0) return std::nullopt;
  const uint8_t length = prefixed ? 1 : 0;
  const uint8_t wide = prefixed ? 2 : 4;
  switch (code[0]) {
    case 0xEC:
      if (prefixed) return std::nullopt;
      return Form(TrapForm::PortRead, 1, 1);
    case 0xED:
      return Form(TrapForm::PortRead, wide, length + 1);
    case 0xEE:
      if (prefixed) return std::nullopt;
      return Form(TrapForm::PortWrite, 1, 1);
    case 0xEF:
      return Form(TrapForm::PortWrite, wide, length + 1);
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B: {
      // Only [rdx]; every other operand is a plain move.
      const bool byte = (code[0] & 1) == 0;
      if (left < 2 || code[1] != kModRmRdx || (byte && prefixed)) return std::nullopt;
      const TrapForm form = code[0] >= 0x8A ? TrapForm::MmioRead : TrapForm::MmioWrite;
      return Form(form, byte ? 1 : wide, length + 2);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace trap_decode

// A fixed hardware-access form in image code (port I/O, MMIO, rdtsc).
inline std::optional<TrapInstruction> DecodeAccess(const uint8_t *code, size_t available) {
  if (available == 0) return std::nullopt;
  switch (code[0]) {
    case trap_decode::kOperandSize:
      return trap_decode::DecodeMove(code + 1, available - 1, true);
    case 0x0F:
      if (available < 2 || code[1] != 0x31) return std::nullopt;
      return trap_decode::Form(TrapForm::ReadTsc, 0, 2);
    default:
      return trap_decode::DecodeMove(code, available, false);
  }
}

// An instruction of the processor-hint section.
inline std::optional<TrapInstruction> DecodeHint(const uint8_t *code, size_t available) {
  if (available == 0) return std::nullopt;
  switch (code[0]) {
    case 0xF3:  // pause
      if (available < 2 || code[1] != 0x90) return std::nullopt;
      return trap_decode::Form(TrapForm::Pause, 0, 2);
    case 0x6A:  // push 0
      if (available < 2 || code[1] != 0x00) return std::nullopt;
      return trap_decode::Form(TrapForm::DeadLoopEnter, 0, 2);
    case 0x48: {
      // cmp qword [rsp], 0; je back to the test
      static constexpr uint8_t kTest[] = {0x48, 0x83, 0x3C, 0x24, 0x00, 0x74, 0xF9};
      // add rsp, 8
      static constexpr uint8_t kLeave[] = {0x48, 0x83, 0xC4, 0x08};
      const auto matches = [&](const uint8_t *pattern, size_t length) {
        if (available < length) return false;
        for (size_t i = 0; i < length; ++i) {
          if (code[i] != pattern[i]) return false;
        }
        return true;
      };
      if (matches(kTest, sizeof(kTest))) return trap_decode::Form(TrapForm::DeadLoopTest, 0, sizeof(kTest));
      if (matches(kLeave, sizeof(kLeave))) return trap_decode::Form(TrapForm::DeadLoopLeave, 0, sizeof(kLeave));
      return std::nullopt;
    }
    case 0xC3:
      return trap_decode::Form(TrapForm::Return, 0, 1);
    default:
      return std::nullopt;
  }
}

// rdtsc or rdtscp anywhere.
inline std::optional<TrapInstruction> DecodeTscRead(const uint8_t *code, size_t available) {
  if (available < 2 || code[0] != 0x0F) return std::nullopt;
  if (code[1] == 0x31) return trap_decode::Form(TrapForm::ReadTsc, 0, 2);
  if (available >= 3 && code[1] == 0x01 && code[2] == 0xF9) return trap_decode::Form(TrapForm::ReadTscAux, 0, 3);
  return std::nullopt;
}

}  // namespace quorvel::emu
