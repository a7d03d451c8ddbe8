// The byte patterns of the trapped instructions. The port and MMIO forms are
// what the kit's firmware instance compiles to: the port in DX, the address
// in RDX, the value in AL/AX/EAX (0x66 is the operand-size prefix).
#include "Image/ImageTrapsDecode.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace quorvel::emu {
namespace {

struct Pattern {
  std::vector<uint8_t> bytes;
  TrapForm form;
  uint8_t width;
};

const std::vector<Pattern> kAccessForms = {
    {{0xEC}, TrapForm::PortRead, 1},
    {{0x66, 0xED}, TrapForm::PortRead, 2},
    {{0xED}, TrapForm::PortRead, 4},
    {{0xEE}, TrapForm::PortWrite, 1},
    {{0x66, 0xEF}, TrapForm::PortWrite, 2},
    {{0xEF}, TrapForm::PortWrite, 4},
    {{0x8A, 0x02}, TrapForm::MmioRead, 1},
    {{0x66, 0x8B, 0x02}, TrapForm::MmioRead, 2},
    {{0x8B, 0x02}, TrapForm::MmioRead, 4},
    {{0x88, 0x02}, TrapForm::MmioWrite, 1},
    {{0x66, 0x89, 0x02}, TrapForm::MmioWrite, 2},
    {{0x89, 0x02}, TrapForm::MmioWrite, 4},
    {{0x0F, 0x31}, TrapForm::ReadTsc, 0},
};

const std::vector<Pattern> kHintForms = {
    {{0xF3, 0x90}, TrapForm::Pause, 0},
    {{0x6A, 0x00}, TrapForm::DeadLoopEnter, 0},
    {{0x48, 0x83, 0x3C, 0x24, 0x00, 0x74, 0xF9}, TrapForm::DeadLoopTest, 0},
    {{0x48, 0x83, 0xC4, 0x08}, TrapForm::DeadLoopLeave, 0},
    {{0xC3}, TrapForm::Return, 0},
};

const std::vector<Pattern> kTscForms = {
    {{0x0F, 0x31}, TrapForm::ReadTsc, 0},
    {{0x0F, 0x01, 0xF9}, TrapForm::ReadTscAux, 0},
};

std::optional<TrapInstruction> Match(const std::vector<Pattern> &patterns, const uint8_t *code, size_t available) {
  if (available == 0) return std::nullopt;
  for (const auto &pattern : patterns) {
    // The first byte rules out most patterns (this runs for every
    // instruction the handlers step).
    if (pattern.bytes[0] != code[0]) continue;
    if (pattern.bytes.size() <= available && std::memcmp(code, pattern.bytes.data(), pattern.bytes.size()) == 0) {
      return TrapInstruction{pattern.form, pattern.width, static_cast<uint8_t>(pattern.bytes.size())};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<TrapInstruction> DecodeAccess(const uint8_t *code, size_t available) {
  if (available == 0) return std::nullopt;
  // The bytes an access form can start with; the handlers ask about every
  // instruction they step, and most are none.
  const uint8_t second = available > 1 ? code[1] : 0;
  switch (code[0]) {
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
      return Match(kAccessForms, code, available);
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B:
      // Only [rdx]; every other operand is a plain move.
      if (second != 0x02) return std::nullopt;
      return Match(kAccessForms, code, available);
    case 0x66:
      if (second != 0xED && second != 0xEF && second != 0x89 && second != 0x8B) return std::nullopt;
      return Match(kAccessForms, code, available);
    case 0x0F:
      if (second != 0x31) return std::nullopt;
      return Match(kAccessForms, code, available);
    default:
      return std::nullopt;
  }
}

std::optional<TrapInstruction> DecodeHint(const uint8_t *code, size_t available) {
  return Match(kHintForms, code, available);
}

std::optional<TrapInstruction> DecodeTscRead(const uint8_t *code, size_t available) {
  return Match(kTscForms, code, available);
}

}  // namespace quorvel::emu
