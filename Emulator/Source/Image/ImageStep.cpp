// The instructions the trap handler carries out itself between traps. Each
// is decoded completely and every memory operand is checked with the
// environment before anything is written, so an instruction is either
// carried out whole or not at all.
//
// Status flags are never computed here: every arithmetic, logic, shift and
// multiply instruction is run on the host processor itself, on the guest's
// operands and with every guest status flag it can read loaded, and the
// flags it leaves are the guest's. The results, including the flags the
// architecture leaves undefined, are therefore those the processor gives the
// image natively.
//
// Instructions are decoded once into a form that holds nothing of the
// registers and kept in traces by the address they start at (TraceCache),
// each instruction with the handler for its form, so that a polling loop
// the handler carries out is decoded on its first turn only and runs as one
// trace after that.
#include "QuorvelEmu/ImageStep.h"

#include <cpuid.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace quorvel::emu {
namespace {

constexpr size_t kLongestInstruction = 15;
constexpr uint8_t kPrefixOperandSize = 0x66;
constexpr uint8_t kPrefixRep = 0xF3;
constexpr uint8_t kEscape = 0x0F;
// Segment overrides that 64-bit mode ignores (CS, DS, ES, SS); CS and DS
// also serve as branch hints.
constexpr bool IsIgnoredPrefix(uint8_t byte) {
  return byte == 0x2E || byte == 0x3E || byte == 0x26 || byte == 0x36;
}
constexpr uint8_t kRexFirst = 0x40;
constexpr uint8_t kRexLast = 0x4F;
constexpr uint8_t kModRegister = 3;
constexpr uint8_t kRmSib = 4;
constexpr uint8_t kRmRipRelative = 5;
constexpr uint8_t kSibNoIndex = 4;
constexpr uint8_t kSibNoBase = 5;
// The flags loaded with the guest's status flags: bit 1 is always set, IF
// cannot change in a user process.
constexpr uint64_t kHostFlags = 0x202;

enum class Alu { Add, Or, Adc, Sbb, And, Sub, Xor, Cmp, Test, Inc, Dec, Neg, Not, Rol, Ror, Shl, Shr, Sar, Imul };

// Runs Insn with the status flags Flags loaded and returns the flags it
// leaves. The red zone below RSP belongs to the compiled code around it.
#define QUORVEL_HOST_OP(insn, ...)                                                                           \
  __asm__ volatile("lea -128(%%rsp), %%rsp\n\tpushq %[flags]\n\tpopfq\n\t" insn                              \
                   "\n\tpushfq\n\tpopq %[flags]\n\tlea 128(%%rsp), %%rsp"                                     \
                   : [dest] "+r"(dest), [flags] "+r"(flags)__VA_ARGS__                                       \
                   : "cc")

// The four widths of an instruction of one or two operands, each carried
// out through the asm wrapper Op (QUORVEL_HOST_OP or QUORVEL_HOST_LOW).
#define QUORVEL_BINARY_WIDTHS(op, name)                     \
  switch (width) {                                          \
    case 1:                                                 \
      op(name "b %b[src], %b[dest]", : [src] "r"(source));  \
      break;                                                \
    case 2:                                                 \
      op(name "w %w[src], %w[dest]", : [src] "r"(source));  \
      break;                                                \
    case 4:                                                 \
      op(name "l %k[src], %k[dest]", : [src] "r"(source));  \
      break;                                                \
    default:                                                \
      op(name "q %q[src], %q[dest]", : [src] "r"(source));  \
      break;                                                \
  }

#define QUORVEL_UNARY_WIDTHS(op, name)  \
  switch (width) {                      \
    case 1:                             \
      op(name "b %b[dest]", : "r"(0));  \
      break;                            \
    case 2:                             \
      op(name "w %w[dest]", : "r"(0));  \
      break;                            \
    case 4:                             \
      op(name "l %k[dest]", : "r"(0));  \
      break;                            \
    default:                            \
      op(name "q %q[dest]", : "r"(0));  \
      break;                            \
  }

#define QUORVEL_BINARY(name) QUORVEL_BINARY_WIDTHS(QUORVEL_HOST_OP, name)
#define QUORVEL_UNARY(name) QUORVEL_UNARY_WIDTHS(QUORVEL_HOST_OP, name)

#define QUORVEL_SHIFT(name)                                                 \
  switch (width) {                                                          \
    case 1:                                                                 \
      QUORVEL_HOST_OP(name "b %%cl, %b[dest]", : [src] "c"(source));      \
      break;                                                                \
    case 2:                                                                 \
      QUORVEL_HOST_OP(name "w %%cl, %w[dest]", : [src] "c"(source));      \
      break;                                                                \
    case 4:                                                                 \
      QUORVEL_HOST_OP(name "l %%cl, %k[dest]", : [src] "c"(source));      \
      break;                                                                \
    default:                                                                \
      QUORVEL_HOST_OP(name "q %%cl, %q[dest]", : [src] "c"(source));      \
      break;                                                                \
  }

// Dest op= Source at Width bytes on the host processor, with every status
// flag of the guest loaded (popfq); Flags in and out are the guest's RFLAGS,
// of which only the status flags change.
[[gnu::always_inline]] inline uint64_t FullHostAlu(Alu op, int width, uint64_t dest, uint64_t source, uint64_t &guest_flags) {
  uint64_t flags = (guest_flags & kStatusFlags) | kHostFlags;
  switch (op) {
    case Alu::Add:
      QUORVEL_BINARY("add");
      break;
    case Alu::Or:
      QUORVEL_BINARY("or");
      break;
    case Alu::Adc:
      QUORVEL_BINARY("adc");
      break;
    case Alu::Sbb:
      QUORVEL_BINARY("sbb");
      break;
    case Alu::And:
    case Alu::Test:
      QUORVEL_BINARY("and");
      break;
    case Alu::Sub:
    case Alu::Cmp:
      QUORVEL_BINARY("sub");
      break;
    case Alu::Xor:
      QUORVEL_BINARY("xor");
      break;
    case Alu::Inc:
      QUORVEL_UNARY("inc");
      break;
    case Alu::Dec:
      QUORVEL_UNARY("dec");
      break;
    case Alu::Neg:
      QUORVEL_UNARY("neg");
      break;
    case Alu::Not:
      QUORVEL_UNARY("not");
      break;
    case Alu::Rol:
      QUORVEL_SHIFT("rol");
      break;
    case Alu::Ror:
      QUORVEL_SHIFT("ror");
      break;
    case Alu::Shl:
      QUORVEL_SHIFT("shl");
      break;
    case Alu::Shr:
      QUORVEL_SHIFT("shr");
      break;
    case Alu::Sar:
      QUORVEL_SHIFT("sar");
      break;
    case Alu::Imul:
      // Two-operand multiply; there is no byte form.
      switch (width) {
        case 2:
          QUORVEL_HOST_OP("imulw %w[src], %w[dest]", : [src] "r"(source));
          break;
        case 4:
          QUORVEL_HOST_OP("imull %k[src], %k[dest]", : [src] "r"(source));
          break;
        default:
          QUORVEL_HOST_OP("imulq %q[src], %q[dest]", : [src] "r"(source));
          break;
      }
      break;
  }
  guest_flags = (guest_flags & ~kStatusFlags) | (flags & kStatusFlags);
  return dest;
}

#undef QUORVEL_SHIFT
#undef QUORVEL_UNARY
#undef QUORVEL_BINARY
#undef QUORVEL_HOST_OP

// The same with SF, ZF, AF, PF and CF loaded by sahf and the results read
// by lahf and seto, which costs a fraction of popfq and pushfq: for the
// instructions it serves (Alu::Add to Alu::Neg but Not) OF is never an
// input, nor left unchanged, nor undefined, so the one status flag sahf
// cannot load does not matter; every other input flag is loaded as the
// guest has it.
#define QUORVEL_HOST_LOW(insn, ...)                                                                  \
  __asm__ volatile("sahf\n\t" insn "\n\tlahf\n\tseto %%al"                                          \
                   : [dest] "+r"(dest), [ax] "+a"(ax)__VA_ARGS__                                    \
                   : "cc")

#define QUORVEL_LOW_BINARY(name) QUORVEL_BINARY_WIDTHS(QUORVEL_HOST_LOW, name)
#define QUORVEL_LOW_UNARY(name) QUORVEL_UNARY_WIDTHS(QUORVEL_HOST_LOW, name)

constexpr uint64_t kLahfFlags = kFlagSign | kFlagZero | kFlagAdjust | kFlagParity | kFlagCarry;

[[gnu::always_inline]] inline uint64_t LowHostAlu(Alu op, int width, uint64_t dest, uint64_t source, uint64_t &guest_flags) {
  uint64_t ax = (guest_flags & kLahfFlags) << 8;
  switch (op) {
    case Alu::Add:
      QUORVEL_LOW_BINARY("add");
      break;
    case Alu::Or:
      QUORVEL_LOW_BINARY("or");
      break;
    case Alu::Adc:
      QUORVEL_LOW_BINARY("adc");
      break;
    case Alu::Sbb:
      QUORVEL_LOW_BINARY("sbb");
      break;
    case Alu::And:
    case Alu::Test:
      QUORVEL_LOW_BINARY("and");
      break;
    case Alu::Sub:
    case Alu::Cmp:
      QUORVEL_LOW_BINARY("sub");
      break;
    case Alu::Xor:
      QUORVEL_LOW_BINARY("xor");
      break;
    case Alu::Inc:
      QUORVEL_LOW_UNARY("inc");
      break;
    case Alu::Dec:
      QUORVEL_LOW_UNARY("dec");
      break;
    default:  // Alu::Neg
      QUORVEL_LOW_UNARY("neg");
      break;
  }
  const uint64_t flags = ((ax >> 8) & kLahfFlags) | ((ax & 1) != 0 ? kFlagOverflow : 0);
  guest_flags = (guest_flags & ~kStatusFlags) | flags;
  return dest;
}

#undef QUORVEL_LOW_UNARY
#undef QUORVEL_LOW_BINARY
#undef QUORVEL_HOST_LOW
#undef QUORVEL_UNARY_WIDTHS
#undef QUORVEL_BINARY_WIDTHS

// lahf and sahf in 64-bit mode (CPUID 0x80000001, ECX bit 0): every x86-64
// processor but the earliest ones.
bool HostHasLahf() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & 1) != 0;
}
const bool kHostHasLahf = HostHasLahf();

// Inlined with a constant operation and width (the kept forms of the
// commonest instructions), it is the one host instruction between the flag
// load and store.
[[gnu::always_inline]] inline uint64_t InlineHostAlu(Alu op, int width, uint64_t dest, uint64_t source,
                                                     uint64_t &guest_flags) {
  if (op == Alu::Not) return ~dest;  // no flags change
  if (op <= Alu::Neg && kHostHasLahf) return LowHostAlu(op, width, dest, source, guest_flags);
  return FullHostAlu(op, width, dest, source, guest_flags);
}

[[gnu::noinline]] uint64_t HostAlu(Alu op, int width, uint64_t dest, uint64_t source, uint64_t &guest_flags) {
  return InlineHostAlu(op, width, dest, source, guest_flags);
}


constexpr uint64_t kMasks[9] = {0, 0xFF, 0xFFFF, 0, 0xFFFFFFFF, 0, 0, 0, ~uint64_t{0}};

uint64_t Mask(int width) {
  return kMasks[width];
}

uint64_t SignExtend(uint64_t value, int width) {
  if (width == 8) return value;
  const uint64_t sign = uint64_t{1} << (8 * width - 1);
  value &= Mask(width);
  return (value ^ sign) - sign;
}

// Condition code Cc (the low nibble of jcc/setcc) on the status flags.
constexpr bool ConditionOf(uint8_t cc, bool cf, bool pf, bool zf, bool sf, bool of) {
  bool taken = false;
  switch (cc >> 1) {
    case 0:
      taken = of;
      break;
    case 1:
      taken = cf;
      break;
    case 2:
      taken = zf;
      break;
    case 3:
      taken = cf || zf;
      break;
    case 4:
      taken = sf;
      break;
    case 5:
      taken = pf;
      break;
    case 6:
      taken = sf != of;
      break;
    default:
      taken = zf || sf != of;
      break;
  }
  return (cc & 1) != 0 ? !taken : taken;
}

// The five flags a condition reads, packed: CF, PF, ZF, SF, OF from bit 0.
constexpr unsigned PackedConditionFlags(uint64_t flags) {
  return static_cast<unsigned>((flags & kFlagCarry) | ((flags & kFlagParity) >> 1) | ((flags & kFlagZero) >> 4) |
                               ((flags & kFlagSign) >> 4) | ((flags & kFlagOverflow) >> 7));
}

// For each condition code, bit N: whether it holds for packed flags N.
struct ConditionTable {
  uint32_t holds[16] = {};
  constexpr ConditionTable() {
    for (uint8_t cc = 0; cc < 16; ++cc) {
      for (unsigned packed = 0; packed < 32; ++packed) {
        if (ConditionOf(cc, (packed & 1) != 0, (packed & 2) != 0, (packed & 4) != 0, (packed & 8) != 0,
                        (packed & 16) != 0)) {
          holds[cc] |= uint32_t{1} << packed;
        }
      }
    }
  }
};
constexpr ConditionTable kConditions;
static_assert(PackedConditionFlags(kFlagCarry | kFlagParity | kFlagZero | kFlagSign | kFlagOverflow) == 31);

bool Condition(uint8_t cc, uint64_t flags) {
  return ((kConditions.holds[cc] >> PackedConditionFlags(flags)) & 1) != 0;
}

// What an instruction does, decoded once from its bytes alone (nothing of
// the registers or memory), so that it may be kept and carried out again.
enum class Form : uint8_t {
  Unknown,      // not one the stepping carries out: left to the environment
  Environment,  // in, out, rdtsc: never carried out here, only offered to the environment
  Nop,          // nop forms and pause
  Alu,          // op r/m, source (the reg field's register or the immediate)
  AluToReg,     // op reg, r/m
  Shift,        // shift or rotate r/m by the immediate
  ImulImm,      // reg = r/m * immediate
  ImulReg,      // reg = reg * r/m
  MovToRm,      // r/m = reg
  MovFromRm,    // reg = r/m
  MovImmToRm,   // r/m = immediate
  MovImmToReg,  // reg = immediate (B0..BF)
  Movsxd,       // reg64 = sign-extended r/m32
  Movx,         // movzx, movsx
  Lea,
  Setcc,
  Cmovcc,
  Jcc,
  Jmp,
  Call,
  Ret,
  PushReg,
  PopReg,
  PushImm,
};

constexpr uint8_t kNoRegister = 0xFF;

struct Instruction {
  uint64_t immediate = 0;     // immediates and branch displacements, sign-extended
  int64_t displacement = 0;   // of the memory operand
  Form form = Form::Unknown;
  Alu alu = Alu::Add;
  uint8_t length = 0;
  uint8_t width = 0;          // operand width in bytes
  uint8_t from = 0;           // movx: source width
  bool sign = false;          // movx: movsx
  bool source_reg = false;    // Alu: the source is the reg field's register
  bool rex = false;           // a REX prefix: byte registers 4..7 are SPL..DIL, not AH..BH
  uint8_t reg = 0;            // the reg field (with REX.R), or the opcode's register
  uint8_t cc = 0;             // condition code
  // The r/m operand.
  bool memory = false;
  bool rip_relative = false;
  uint8_t rm = 0;             // its register, when not memory
  uint8_t base = kNoRegister;
  uint8_t index = kNoRegister;
  uint8_t scale = 0;
};

// Decodes the instruction at Code (Available bytes readable there, at most
// the longest instruction); Form::Unknown for anything the stepping leaves
// to the environment or the processor, or that is cut short.
class Decoder {
 public:
  Decoder(const uint8_t *code, size_t available)
      : code_(code), available_(available < kLongestInstruction ? available : kLongestInstruction) {}

  Instruction Decode() {
    Instruction insn = DecodeForm();
    if (!ok_) return Instruction{};
    insn.length = static_cast<uint8_t>(at_);
    return insn;
  }

 private:
  uint8_t Fetch() {
    if (at_ >= available_) {
      ok_ = false;
      return 0;
    }
    return code_[at_++];
  }

  // A little-endian immediate of Bytes bytes, sign-extended.
  uint64_t FetchSigned(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint64_t{Fetch()} << (8 * i);
    return SignExtend(value, bytes);
  }

  uint8_t OperandWidth() const { return rex_w_ ? 8 : operand16_ ? 2 : 4; }
  // Iz: 16 bits with the operand-size prefix, else 32 (sign-extended to 64).
  int ImmediateWidth() const { return OperandWidth() == 2 ? 2 : 4; }

  void DecodeModRm(Instruction &insn) {
    const uint8_t modrm = Fetch();
    const uint8_t mod = modrm >> 6;
    insn.reg = ((modrm >> 3) & 7) | (rex_r_ ? 8 : 0);
    if (mod == kModRegister) {
      insn.rm = (modrm & 7) | (rex_b_ ? 8 : 0);
      return;
    }
    insn.memory = true;
    const uint8_t rm = modrm & 7;
    int64_t displacement = 0;
    if (rm == kRmSib) {
      const uint8_t sib = Fetch();
      const uint8_t index = ((sib >> 3) & 7) | (rex_x_ ? 8 : 0);
      const uint8_t base = (sib & 7) | (rex_b_ ? 8 : 0);
      insn.scale = sib >> 6;
      if (index != kSibNoIndex) insn.index = index;
      if ((base & 7) == kSibNoBase && mod == 0) {
        displacement += static_cast<int64_t>(FetchSigned(4));
      } else {
        insn.base = base;
      }
    } else if (rm == kRmRipRelative && mod == 0) {
      insn.rip_relative = true;
      displacement = static_cast<int64_t>(FetchSigned(4));
    } else {
      insn.base = rm | (rex_b_ ? 8 : 0);
    }
    if (mod == 1) displacement += static_cast<int64_t>(FetchSigned(1));
    if (mod == 2) displacement += static_cast<int64_t>(FetchSigned(4));
    insn.displacement = displacement;
  }

  static Instruction Make(Form form, uint8_t width) {
    Instruction insn;
    insn.form = form;
    insn.width = width;
    return insn;
  }

  Instruction Unknown() {
    ok_ = false;
    return Instruction{};
  }

  Instruction DecodeForm() {
    // Prefixes, then at most one REX right before the opcode.
    uint8_t byte = Fetch();
    bool rep = false;
    for (;;) {
      if (byte == kPrefixOperandSize) {
        operand16_ = true;
      } else if (byte == kPrefixRep) {
        rep = true;
      } else if (!IsIgnoredPrefix(byte)) {
        break;
      }
      byte = Fetch();
    }
    bool rex = false;
    if (byte >= kRexFirst && byte <= kRexLast) {
      rex = true;
      rex_w_ = (byte & 8) != 0;
      rex_r_ = (byte & 4) != 0;
      rex_x_ = (byte & 2) != 0;
      rex_b_ = (byte & 1) != 0;
      byte = Fetch();
    }
    if (!ok_) return Unknown();
    Instruction insn = DecodeOpcode(byte, rep, rex);
    insn.rex = rex;
    return insn;
  }

  Instruction DecodeOpcode(uint8_t byte, bool rep, bool rex) {
    if (rep) {
      // pause: a plain hint in image code (only the hint section's counts).
      if (byte != 0x90 || rex) return Unknown();
      return Make(Form::Nop, 0);
    }
    if (byte == kEscape) return DecodeEscaped(Fetch());
    const uint8_t width = OperandWidth();
    // Branches, calls, returns, pushes and pops with a 16-bit operand size
    // are left to the processor.
    if (operand16_ && ((byte >= 0x50 && byte <= 0x7F) || byte == 0xC3 || byte == 0xE8 || byte == 0xE9 || byte == 0xEB)) {
      return Unknown();
    }

    // add, or, adc, sbb, and, sub, xor, cmp in their six forms.
    if (byte < 0x40 && (byte & 7) < 6) {
      static constexpr Alu kOps[8] = {Alu::Add, Alu::Or, Alu::Adc, Alu::Sbb, Alu::And, Alu::Sub, Alu::Xor, Alu::Cmp};
      const uint8_t w = (byte & 1) != 0 ? width : 1;
      if ((byte & 7) < 4) {
        const bool to_reg = (byte & 2) != 0;
        Instruction insn = Make(to_reg ? Form::AluToReg : Form::Alu, w);
        insn.alu = kOps[byte >> 3];
        DecodeModRm(insn);
        insn.source_reg = !to_reg;
        return insn;
      }
      Instruction insn = Make(Form::Alu, w);
      insn.alu = kOps[byte >> 3];
      insn.immediate = FetchSigned(w == 1 ? 1 : ImmediateWidth());
      insn.rm = kStepRax;
      return insn;
    }
    if (byte >= 0x50 && byte <= 0x5F) {
      Instruction insn = Make(byte < 0x58 ? Form::PushReg : Form::PopReg, 8);
      insn.reg = (byte & 7) | (rex_b_ ? 8 : 0);
      return insn;
    }
    if (byte >= 0x70 && byte <= 0x7F) {
      Instruction insn = Make(Form::Jcc, 0);
      insn.cc = byte & 0xF;
      insn.immediate = FetchSigned(1);
      return insn;
    }
    if (byte >= 0xB0 && byte <= 0xBF) {
      const uint8_t w = byte < 0xB8 ? 1 : width;
      Instruction insn = Make(Form::MovImmToReg, w);
      insn.reg = (byte & 7) | (rex_b_ ? 8 : 0);
      uint64_t value = 0;
      for (int i = 0; i < w; ++i) value |= uint64_t{Fetch()} << (8 * i);
      insn.immediate = value;
      return insn;
    }
    switch (byte) {
      case 0x63: {  // movsxd r64, r/m32
        if (!rex_w_) return Unknown();
        Instruction insn = Make(Form::Movsxd, 8);
        DecodeModRm(insn);
        return insn;
      }
      case 0x68:
      case 0x6A: {  // push imm32 / imm8, sign-extended
        Instruction insn = Make(Form::PushImm, 8);
        insn.immediate = FetchSigned(byte == 0x68 ? 4 : 1);
        return insn;
      }
      case 0x69:
      case 0x6B: {  // imul reg, r/m, imm
        Instruction insn = Make(Form::ImulImm, width);
        DecodeModRm(insn);
        insn.immediate = FetchSigned(byte == 0x69 ? ImmediateWidth() : 1);
        return insn;
      }
      case 0x80:
      case 0x81:
      case 0x83: {
        static constexpr Alu kOps[8] = {Alu::Add, Alu::Or, Alu::Adc, Alu::Sbb, Alu::And, Alu::Sub, Alu::Xor, Alu::Cmp};
        Instruction insn = Make(Form::Alu, byte == 0x80 ? 1 : width);
        DecodeModRm(insn);
        insn.alu = kOps[insn.reg & 7];
        insn.immediate = FetchSigned(byte == 0x81 ? ImmediateWidth() : 1);
        return insn;
      }
      case 0x84:
      case 0x85: {
        Instruction insn = Make(Form::Alu, byte == 0x84 ? 1 : width);
        insn.alu = Alu::Test;
        DecodeModRm(insn);
        insn.source_reg = true;
        return insn;
      }
      case 0x88:
      case 0x89: {  // mov r/m, reg
        Instruction insn = Make(Form::MovToRm, byte == 0x88 ? 1 : width);
        DecodeModRm(insn);
        return insn;
      }
      case 0x8A:
      case 0x8B: {  // mov reg, r/m
        Instruction insn = Make(Form::MovFromRm, byte == 0x8A ? 1 : width);
        DecodeModRm(insn);
        return insn;
      }
      case 0x8D: {  // lea: the address only, nothing read
        Instruction insn = Make(Form::Lea, width);
        DecodeModRm(insn);
        if (!insn.memory) return Unknown();
        return insn;
      }
      case 0x90:  // nop (with REX.B it is xchg r8, rax)
        if (rex_b_) return Unknown();
        return Make(Form::Nop, 0);
      case 0xA8:
      case 0xA9: {
        const uint8_t w = byte == 0xA8 ? 1 : width;
        Instruction insn = Make(Form::Alu, w);
        insn.alu = Alu::Test;
        insn.immediate = FetchSigned(w == 1 ? 1 : ImmediateWidth());
        insn.rm = kStepRax;
        return insn;
      }
      case 0xC0:
      case 0xC1:
      case 0xD0:
      case 0xD1: {
        // Shifts and rotates by an immediate or by one. A count that masks
        // to 0 changes nothing but may still clear the upper half of a
        // 32-bit register; the compiler never emits it, so it is left to
        // the processor.
        static constexpr Alu kShifts[8] = {Alu::Rol, Alu::Ror, Alu::Add, Alu::Add,
                                           Alu::Shl, Alu::Shr, Alu::Add, Alu::Sar};
        const uint8_t w = (byte & 1) != 0 ? width : 1;
        Instruction insn = Make(Form::Shift, w);
        DecodeModRm(insn);
        insn.immediate = byte <= 0xC1 ? Fetch() : 1;
        const uint8_t kind = insn.reg & 7;
        if (kind == 2 || kind == 3 || kind == 6) return Unknown();  // rcl, rcr and the sal alias
        if ((insn.immediate & (w == 8 ? 0x3F : 0x1F)) == 0) return Unknown();
        insn.alu = kShifts[kind];
        return insn;
      }
      case 0xC3:
        return Make(Form::Ret, 8);
      case 0xEC:
      case 0xED:
      case 0xEE:
      case 0xEF:  // in and out with the port in DX
        return Make(Form::Environment, 0);
      case 0xC6:
      case 0xC7: {  // mov r/m, imm
        const uint8_t w = byte == 0xC6 ? 1 : width;
        Instruction insn = Make(Form::MovImmToRm, w);
        DecodeModRm(insn);
        if ((insn.reg & 7) != 0) return Unknown();
        insn.immediate = FetchSigned(w == 1 ? 1 : ImmediateWidth());
        return insn;
      }
      case 0xE8: {  // call rel32
        Instruction insn = Make(Form::Call, 8);
        insn.immediate = FetchSigned(4);
        return insn;
      }
      case 0xE9:
      case 0xEB: {
        Instruction insn = Make(Form::Jmp, 0);
        insn.immediate = FetchSigned(byte == 0xE9 ? 4 : 1);
        return insn;
      }
      case 0xF6:
      case 0xF7: {
        const uint8_t w = byte == 0xF6 ? 1 : width;
        Instruction insn = Make(Form::Alu, w);
        DecodeModRm(insn);
        switch (insn.reg & 7) {
          case 0:
            insn.alu = Alu::Test;
            insn.immediate = FetchSigned(w == 1 ? 1 : ImmediateWidth());
            return insn;
          case 2:
            insn.alu = Alu::Not;
            return insn;
          case 3:
            insn.alu = Alu::Neg;
            return insn;
          default:
            return Unknown();
        }
      }
      case 0xFE:
      case 0xFF: {
        Instruction insn = Make(Form::Alu, byte == 0xFE ? 1 : width);
        DecodeModRm(insn);
        switch (insn.reg & 7) {
          case 0:
            insn.alu = Alu::Inc;
            return insn;
          case 1:
            insn.alu = Alu::Dec;
            return insn;
          default:
            return Unknown();  // indirect calls and jumps leave the image's own code
        }
      }
      default:
        return Unknown();
    }
  }

  Instruction DecodeEscaped(uint8_t byte) {
    if (!ok_) return Unknown();
    const uint8_t width = OperandWidth();
    if (byte >= 0x80 && byte <= 0x8F) {  // jcc rel32
      if (operand16_) return Unknown();
      Instruction insn = Make(Form::Jcc, 0);
      insn.cc = byte & 0xF;
      insn.immediate = FetchSigned(4);
      return insn;
    }
    if (byte >= 0x90 && byte <= 0x9F) {  // setcc r/m8
      Instruction insn = Make(Form::Setcc, 1);
      insn.cc = byte & 0xF;
      DecodeModRm(insn);
      return insn;
    }
    if (byte >= 0x40 && byte <= 0x4F) {  // cmovcc: a 32-bit form clears the upper half either way
      Instruction insn = Make(Form::Cmovcc, width);
      insn.cc = byte & 0xF;
      DecodeModRm(insn);
      return insn;
    }
    switch (byte) {
      case 0x31:  // rdtsc
        return Make(Form::Environment, 0);
      case 0x1F: {  // nop r/m: the operand is not accessed
        Instruction insn = Make(Form::Nop, 0);
        DecodeModRm(insn);
        if ((insn.reg & 7) != 0) return Unknown();
        return Make(Form::Nop, 0);
      }
      case 0xAF: {  // imul reg, r/m
        Instruction insn = Make(Form::ImulReg, width);
        DecodeModRm(insn);
        return insn;
      }
      case 0xB6:
      case 0xB7:
      case 0xBE:
      case 0xBF: {  // movzx / movsx
        Instruction insn = Make(Form::Movx, width);
        insn.from = (byte & 1) != 0 ? 2 : 1;
        insn.sign = byte >= 0xBE;
        DecodeModRm(insn);
        return insn;
      }
      default:
        return Unknown();
    }
  }

  const uint8_t *code_;
  size_t available_;
  size_t at_ = 0;
  bool ok_ = true;
  bool operand16_ = false;
  bool rex_w_ = false, rex_r_ = false, rex_x_ = false, rex_b_ = false;
};

// The windows of plain memory the environment gave during one StepImageCode.
// The window that held the last access is tried first, inline: a polling
// loop's pushes and pops all land in the stack's.
class MemoryWindows {
 public:
  explicit MemoryWindows(StepEnvironment &environment) : env_(environment) {}

  [[gnu::always_inline]] bool MayRead(uint64_t address, size_t size) {
    return InLast(address, size, false) || Allowed(address, size, false);
  }
  [[gnu::always_inline]] bool MayWrite(uint64_t address, size_t size) {
    return InLast(address, size, true) || Allowed(address, size, true);
  }
  // Only the window of the last access asked (false says nothing).
  [[gnu::always_inline]] bool InLast(uint64_t address, size_t size, bool write) const {
    const StepMemoryWindow &w = windows_[last_];
    return address >= w.low && address < w.high && w.high - address >= size && (!write || w.writable);
  }

 private:
  [[gnu::noinline]] bool Allowed(uint64_t address, size_t size, bool write) {
    for (size_t i = 0; i < count_; ++i) {
      const StepMemoryWindow &w = windows_[i];
      if (address >= w.low && w.high - address >= size && address < w.high) {
        last_ = i;
        return !write || w.writable;
      }
    }
    StepMemoryWindow window;
    if (env_.Window(address, size, &window) && address >= window.low && address < window.high &&
        window.high - address >= size) {
      windows_[next_] = window;
      last_ = next_;
      next_ = (next_ + 1) % kWindows;
      if (count_ < kWindows) ++count_;
      return !write || window.writable;
    }
    return write ? env_.MayWrite(address, size) : env_.MayRead(address, size);
  }

  static constexpr size_t kWindows = 4;
  StepEnvironment &env_;
  // Empty until the environment gives one: the first access goes to Allowed.
  StepMemoryWindow windows_[kWindows];
  size_t count_ = 0;
  size_t next_ = 0;
  size_t last_ = 0;
};

// Carries out decoded instructions on the registers.
class Executor {
 public:
  Executor(StepRegisters &registers, MemoryWindows &memory) : r_(registers), memory_(memory) {}

  // False, with nothing changed, when the instruction may not be carried
  // out here (its form, or a memory operand the environment does not allow).
  [[gnu::always_inline]] bool Execute(const Instruction &insn) {
    insn_ = &insn;
    const int width = insn.width;
    switch (insn.form) {
      case Form::Unknown:
      case Form::Environment:
        return false;
      case Form::Nop:
        Next();
        return true;
      case Form::Alu:
        return Arithmetic(insn.alu, width, false,
                          insn.source_reg ? GetReg(insn.reg, width) : insn.immediate);
      case Form::AluToReg:
        return Arithmetic(insn.alu, width, true, 0);
      case Form::Shift: {
        uint64_t dest = 0;
        if (!ReadRm(width, dest) || !CanWriteRm(width)) return false;
        WriteRm(width, HostAlu(insn.alu, width, dest, insn.immediate, r_.rflags));
        Next();
        return true;
      }
      case Form::ImulImm: {
        uint64_t value = 0;
        if (!ReadRm(width, value)) return false;
        SetReg(insn.reg, width, HostAlu(Alu::Imul, width, value, insn.immediate & Mask(width), r_.rflags));
        Next();
        return true;
      }
      case Form::ImulReg: {
        uint64_t value = 0;
        if (width == 1 || !ReadRm(width, value)) return false;
        SetReg(insn.reg, width, HostAlu(Alu::Imul, width, GetReg(insn.reg, width), value, r_.rflags));
        Next();
        return true;
      }
      case Form::MovToRm:
        if (!CanWriteRm(width)) return false;
        WriteRm(width, GetReg(insn.reg, width));
        Next();
        return true;
      case Form::MovFromRm: {
        uint64_t value = 0;
        if (!ReadRm(width, value)) return false;
        SetReg(insn.reg, width, value);
        Next();
        return true;
      }
      case Form::MovImmToRm:
        if (!CanWriteRm(width)) return false;
        WriteRm(width, insn.immediate);
        Next();
        return true;
      case Form::MovImmToReg:
        SetReg(insn.reg, width, insn.immediate);
        Next();
        return true;
      case Form::Movsxd: {
        uint64_t value = 0;
        if (!ReadRm(4, value)) return false;
        SetReg(insn.reg, 8, SignExtend(value, 4));
        Next();
        return true;
      }
      case Form::Movx: {
        uint64_t value = 0;
        if (!ReadRm(insn.from, value)) return false;
        SetReg(insn.reg, width, insn.sign ? SignExtend(value, insn.from) : value);
        Next();
        return true;
      }
      case Form::Lea:
        SetReg(insn.reg, width, Address());
        Next();
        return true;
      case Form::Setcc:
        if (!CanWriteRm(1)) return false;
        WriteRm(1, Condition(insn.cc, r_.rflags) ? 1 : 0);
        Next();
        return true;
      case Form::Cmovcc: {
        uint64_t value = 0;
        if (!ReadRm(width, value)) return false;
        SetReg(insn.reg, width, Condition(insn.cc, r_.rflags) ? value : GetReg(insn.reg, width));
        Next();
        return true;
      }
      case Form::Jcc:
        Next();
        if (Condition(insn.cc, r_.rflags)) r_.rip += insn.immediate;
        return true;
      case Form::Jmp:
        Next();
        r_.rip += insn.immediate;
        return true;
      case Form::Call: {
        const uint64_t next = r_.rip + insn.length;
        if (!Push(next)) return false;
        r_.rip = next + insn.immediate;
        return true;
      }
      case Form::Ret: {
        uint64_t target = 0;
        if (!Pop(target)) return false;
        r_.rip = target;
        return true;
      }
      case Form::PushReg:
        if (!Push(r_.gpr[insn.reg])) return false;
        Next();
        return true;
      case Form::PopReg: {
        uint64_t value = 0;
        if (!Pop(value)) return false;
        r_.gpr[insn.reg] = value;
        Next();
        return true;
      }
      case Form::PushImm:
        if (!Push(insn.immediate)) return false;
        Next();
        return true;
    }
    return false;
  }

 private:
  uint64_t GetReg(int index, int width) const {
    if (width == 1 && !insn_->rex && index >= 4 && index < 8) return (r_.gpr[index - 4] >> 8) & 0xFF;
    return r_.gpr[index] & Mask(width);
  }

  // A register write as the processor does it: 8- and 16-bit writes keep
  // the rest, a 32-bit write clears the upper half.
  void SetReg(int index, int width, uint64_t value) {
    if (width == 1 && !insn_->rex && index >= 4 && index < 8) {
      uint64_t &full = r_.gpr[index - 4];
      full = (full & ~uint64_t{0xFF00}) | ((value & 0xFF) << 8);
      return;
    }
    uint64_t &full = r_.gpr[index];
    full = width >= 4 ? value & Mask(width) : (full & ~Mask(width)) | (value & Mask(width));
  }

  // The address of the memory operand (RIP-relative operands count from
  // the next instruction).
  uint64_t Address() const {
    const Instruction &insn = *insn_;
    uint64_t address = static_cast<uint64_t>(insn.displacement);
    if (insn.rip_relative) return r_.rip + insn.length + address;
    if (insn.base != kNoRegister) address += r_.gpr[insn.base];
    if (insn.index != kNoRegister) address += r_.gpr[insn.index] << insn.scale;
    return address;
  }

  [[gnu::always_inline]] bool ReadRm(int width, uint64_t &value) {
    if (!insn_->memory) {
      value = GetReg(insn_->rm, width);
      return true;
    }
    const uint64_t address = Address();
    if (!memory_.MayRead(address, static_cast<size_t>(width))) return false;
    value = 0;
    std::memcpy(&value, reinterpret_cast<const void *>(address), static_cast<size_t>(width));
    return true;
  }

  bool CanWriteRm(int width) {
    return !insn_->memory || memory_.MayWrite(Address(), static_cast<size_t>(width));
  }

  void WriteRm(int width, uint64_t value) {
    if (!insn_->memory) {
      SetReg(insn_->rm, width, value);
      return;
    }
    std::memcpy(reinterpret_cast<void *>(Address()), &value, static_cast<size_t>(width));
  }

  bool Push(uint64_t value) {
    const uint64_t at = r_.gpr[kStepRsp] - sizeof(uint64_t);
    if (!memory_.MayWrite(at, sizeof(uint64_t))) return false;
    std::memcpy(reinterpret_cast<void *>(at), &value, sizeof(value));
    r_.gpr[kStepRsp] = at;
    return true;
  }

  bool Pop(uint64_t &value) {
    const uint64_t at = r_.gpr[kStepRsp];
    if (!memory_.MayRead(at, sizeof(uint64_t))) return false;
    std::memcpy(&value, reinterpret_cast<const void *>(at), sizeof(value));
    r_.gpr[kStepRsp] = at + sizeof(uint64_t);
    return true;
  }

  void Next() { r_.rip += insn_->length; }

  // op r/m, Source (or op reg, r/m when ToReg); Cmp and Test write nothing.
  [[gnu::always_inline]] bool Arithmetic(Alu op, int width, bool to_reg, uint64_t source) {
    uint64_t dest = 0;
    if (to_reg) {
      uint64_t value = 0;
      if (!ReadRm(width, value)) return false;
      dest = GetReg(insn_->reg, width);
      source = value;
    } else if (!ReadRm(width, dest)) {
      return false;
    }
    const bool writes = op != Alu::Cmp && op != Alu::Test;
    if (writes && !to_reg && !CanWriteRm(width)) return false;
    const uint64_t result = HostAlu(op, width, dest, source & Mask(width), r_.rflags);
    if (writes) {
      if (to_reg) {
        SetReg(insn_->reg, width, result);
      } else {
        WriteRm(width, result);
      }
    }
    Next();
    return true;
  }

  StepRegisters &r_;
  MemoryWindows &memory_;
  const Instruction *insn_ = nullptr;
};

// ---- Kept traces
//
// Decoded instructions are kept as traces: the path control takes from an
// address, followed through direct calls, returns to those calls, direct
// jumps and the fall-through of conditional branches, up to kTraceOps
// instructions. Each instruction is kept as an operation with its handler
// chosen once for its form, operation, width and operand kinds, so that the
// commonest ones run as a few host instructions with no further decoding.
// A conditional branch back to the trace's start runs the trace again, so
// a polling loop runs as one trace, turn after turn; a branch that leaves
// the path, or a return to another address than the one the trace
// followed, ends it after the instruction. The port and TSC instructions
// and calls out of the code range (into the hint section) are offered to
// the environment where they stand, and the trace goes on when the
// environment carried them out and control is where the trace expects.
//
// A trace counts only while the bytes it was decoded from are still those
// bytes, which is checked each time it starts, after each instruction the
// environment carried out in it (a debugger may have stopped the process
// meanwhile), and on each turn of a loop that the environment had no part
// in since the last check: a breakpoint a debugger or the coverage writes
// into the code, or another copy loaded at the same address, is decoded
// again and never carried out as it was. The check compares the whole
// aligned 8-byte words that hold the trace's bytes, so only instructions
// whose words lie inside the code range are kept; the last few bytes of a
// section are decoded one instruction at a time, each time.

constexpr size_t kTraceOps = 24;
constexpr size_t kTraceWords = 16;
constexpr size_t kCachedTraces = 256;
// Calls a trace follows into and returns from, nested.
constexpr size_t kTraceCalls = 4;
// mov edx, ecx (89 CA): how a hardware-access routine takes its port.
constexpr uint8_t kMoveEdxEcxBytes[] = {0x89, 0xCA};
constexpr uint64_t kMoveEdxEcx = sizeof(kMoveEdxEcxBytes);

// What an operation did, for the loop that runs a trace.
enum class Flow : uint8_t {
  Next,    // carried out: the next operation of the trace is at RIP
  Resume,  // carried out by the environment: the same, once the trace's bytes are checked again
  Loop,    // carried out: RIP is the trace's start again
  Leave,   // carried out: RIP left the trace's path
  Stop,    // not carried out, nothing changed: offer it to the environment
  End,     // StepImageCode returns now
};

struct Op;

// The state of one StepImageCode that the operations share.
struct Machine {
  Machine(const StepRegisters &registers, StepEnvironment &environment, size_t max)
      : r(registers), memory(environment), executor(r, memory), env(environment), max_steps(max),
        env_writes_code(environment.MayWriteCode()) {}
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The registers while the stepping runs, given back to the caller's at
  // its end.
  StepRegisters r;
  MemoryWindows memory;
  Executor executor;
  StepEnvironment &env;
  size_t max_steps;
  // Whether the environment's instructions may write code (see
  // StepEnvironment::MayWriteCode).
  bool env_writes_code;

  bool Push(uint64_t value) {
    const uint64_t at = r.gpr[kStepRsp] - sizeof(uint64_t);
    if (!memory.MayWrite(at, sizeof(uint64_t))) return false;
    std::memcpy(reinterpret_cast<void *>(at), &value, sizeof(value));
    r.gpr[kStepRsp] = at;
    return true;
  }

  bool Pop(uint64_t &value) {
    const uint64_t at = r.gpr[kStepRsp];
    if (!memory.MayRead(at, sizeof(uint64_t))) return false;
    std::memcpy(&value, reinterpret_cast<const void *>(at), sizeof(value));
    r.gpr[kStepRsp] = at + sizeof(uint64_t);
    return true;
  }
};

// What an operation did: its Flow, and how many steps it carried out
// (counted by StepImageCode in a register, not by each operation in
// memory).
using Outcome = uint32_t;
constexpr Outcome Did(Flow flow, uint32_t steps) {
  return static_cast<uint32_t>(flow) | steps << 8;
}

// Room: the steps StepImageCode may still carry out (at least one).
using OpHandler = Outcome (*)(Machine &, const Op &, size_t room);
// The most steps one operation carries out (a call into an access routine:
// the call, the move and the access), and the most one pass through a
// trace's operations does.
constexpr size_t kOpSteps = 3;
constexpr size_t kPassSteps = kOpSteps * (kTraceOps + 1);

struct Op {
  OpHandler run = nullptr;
  StepAccess access;  // a port or TSC instruction's, for the environment
  uint64_t next = 0;  // where the trace goes on after it (a branch's fall-through, a call's return)
  uint64_t target = 0;  // a direct branch's or call's target
  uint64_t after = 0;   // an arithmetic instruction's branch after it: the branch's fall-through
  Instruction insn;
};

// A register write of 4 or 8 bytes: a 32-bit write clears the upper half.
template <int kWidth>
[[gnu::always_inline]] inline void SetWide(uint64_t &full, uint64_t value) {
  full = kWidth == 8 ? value : value & 0xFFFFFFFF;
}

template <int kWidth>
[[gnu::always_inline]] inline uint64_t GetWide(uint64_t full) {
  return kWidth == 8 ? full : full & 0xFFFFFFFF;
}

constexpr bool Writes(Alu op) {
  return op != Alu::Cmp && op != Alu::Test;
}

// An operation between registers, or a register and the immediate: the
// destination is the r/m register or the reg one, the source the immediate
// (the unary forms take none), the other register.
enum class AluSource { Immediate, Reg, Rm };
template <Alu kOp, int kWidth, bool kIntoReg, AluSource kSource>
struct AluOnRegisters {
  static Outcome Run(Machine &m, const Op &op, size_t /*room*/) {
    uint64_t &dest = m.r.gpr[kIntoReg ? op.insn.reg : op.insn.rm];
    const uint64_t source = kSource == AluSource::Immediate ? op.insn.immediate
                            : kSource == AluSource::Reg     ? m.r.gpr[op.insn.reg]
                                                            : m.r.gpr[op.insn.rm];
    const uint64_t result = InlineHostAlu(kOp, kWidth, GetWide<kWidth>(dest), GetWide<kWidth>(source), m.r.rflags);
    if constexpr (Writes(kOp)) SetWide<kWidth>(dest, result);
    m.r.rip = op.next;
    return Did(Flow::Next, 1);
  }
};
// op r, imm (and the unary forms)
template <Alu kOp, int kWidth>
using AluRegImm = AluOnRegisters<kOp, kWidth, false, AluSource::Immediate>;
// op r/m, reg with r/m a register
template <Alu kOp, int kWidth>
using AluRegReg = AluOnRegisters<kOp, kWidth, false, AluSource::Reg>;
// op reg, r/m with r/m a register
template <Alu kOp, int kWidth>
using AluToRegReg = AluOnRegisters<kOp, kWidth, true, AluSource::Rm>;

// The operations with a flag-producing host instruction of their own: Add
// to Not in the order of Alu.
constexpr size_t kKeptAluOps = static_cast<size_t>(Alu::Not) + 1;

template <template <Alu, int> class Handler, size_t... I>
constexpr std::array<OpHandler, 2 * sizeof...(I)> AluHandlers(std::index_sequence<I...>) {
  return {Handler<static_cast<Alu>(I), 4>::Run..., Handler<static_cast<Alu>(I), 8>::Run...};
}
constexpr auto kAluRegImm = AluHandlers<AluRegImm>(std::make_index_sequence<kKeptAluOps>());
constexpr auto kAluRegReg = AluHandlers<AluRegReg>(std::make_index_sequence<kKeptAluOps>());
constexpr auto kAluToRegReg = AluHandlers<AluToRegReg>(std::make_index_sequence<kKeptAluOps>());

// The memory operand's address (RIP-relative ones count from the next
// instruction, which is Op.next).
[[gnu::always_inline]] inline uint64_t OperandAddress(const Machine &m, const Op &op) {
  const Instruction &insn = op.insn;
  uint64_t address = static_cast<uint64_t>(insn.displacement);
  if (insn.rip_relative) return op.next + address;
  if (insn.base != kNoRegister) address += m.r.gpr[insn.base];
  if (insn.index != kNoRegister) address += m.r.gpr[insn.index] << insn.scale;
  return address;
}

// mov r/m, reg (ToRm) or mov reg, r/m, with r/m a register.
template <int kWidth, bool kToRm>
Outcome MovRegReg(Machine &m, const Op &op, size_t /*room*/) {
  if constexpr (kToRm) {
    SetWide<kWidth>(m.r.gpr[op.insn.rm], m.r.gpr[op.insn.reg]);
  } else {
    SetWide<kWidth>(m.r.gpr[op.insn.reg], m.r.gpr[op.insn.rm]);
  }
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

template <int kWidth>
Outcome MovImmReg(Machine &m, const Op &op, size_t /*room*/) {
  SetWide<kWidth>(m.r.gpr[op.insn.reg], op.insn.immediate);
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

// The handlers that touch memory check the window of the last access
// inline and leave every other case to a general path of their own, so
// that the common one needs no saved registers.
template <int kWidth>
[[gnu::noinline]] Outcome MovLoadChecked(Machine &m, const Op &op, size_t /*room*/) {
  const uint64_t address = OperandAddress(m, op);
  if (!m.memory.MayRead(address, kWidth)) return Did(Flow::Stop, 0);
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const void *>(address), kWidth);
  SetWide<kWidth>(m.r.gpr[op.insn.reg], value);
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

template <int kWidth>
Outcome MovLoad(Machine &m, const Op &op, size_t room) {
  const uint64_t address = OperandAddress(m, op);
  if (!m.memory.InLast(address, kWidth, false)) [[unlikely]] return MovLoadChecked<kWidth>(m, op, room);
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const void *>(address), kWidth);
  SetWide<kWidth>(m.r.gpr[op.insn.reg], value);
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

template <int kWidth>
[[gnu::noinline]] Outcome MovStoreChecked(Machine &m, const Op &op, size_t /*room*/) {
  const uint64_t address = OperandAddress(m, op);
  if (!m.memory.MayWrite(address, kWidth)) return Did(Flow::Stop, 0);
  const uint64_t value = m.r.gpr[op.insn.reg];
  std::memcpy(reinterpret_cast<void *>(address), &value, kWidth);
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

template <int kWidth>
Outcome MovStore(Machine &m, const Op &op, size_t room) {
  const uint64_t address = OperandAddress(m, op);
  if (!m.memory.InLast(address, kWidth, true)) [[unlikely]] return MovStoreChecked<kWidth>(m, op, room);
  const uint64_t value = m.r.gpr[op.insn.reg];
  std::memcpy(reinterpret_cast<void *>(address), &value, kWidth);
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

template <int kWidth>
Outcome Lea(Machine &m, const Op &op, size_t /*room*/) {
  SetWide<kWidth>(m.r.gpr[op.insn.reg], OperandAddress(m, op));
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

[[gnu::noinline]] Outcome PushRegChecked(Machine &m, const Op &op, size_t /*room*/) {
  if (!m.Push(m.r.gpr[op.insn.reg])) return Did(Flow::Stop, 0);
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

Outcome PushReg(Machine &m, const Op &op, size_t room) {
  const uint64_t at = m.r.gpr[kStepRsp] - sizeof(uint64_t);
  if (!m.memory.InLast(at, sizeof(uint64_t), true)) [[unlikely]] return PushRegChecked(m, op, room);
  std::memcpy(reinterpret_cast<void *>(at), &m.r.gpr[op.insn.reg], sizeof(uint64_t));
  m.r.gpr[kStepRsp] = at;
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

[[gnu::noinline]] Outcome PopRegChecked(Machine &m, const Op &op, size_t /*room*/) {
  uint64_t value = 0;
  if (!m.Pop(value)) return Did(Flow::Stop, 0);
  m.r.gpr[op.insn.reg] = value;
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

Outcome PopReg(Machine &m, const Op &op, size_t room) {
  const uint64_t at = m.r.gpr[kStepRsp];
  if (!m.memory.InLast(at, sizeof(uint64_t), false)) [[unlikely]] return PopRegChecked(m, op, room);
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const void *>(at), sizeof(value));
  m.r.gpr[kStepRsp] = at + sizeof(uint64_t);
  m.r.gpr[op.insn.reg] = value;  // (pop rsp: the value popped)
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

// Any other form, carried out by the general executor.
Outcome General(Machine &m, const Op &op, size_t /*room*/) {
  if (!m.executor.Execute(op.insn)) return Did(Flow::Stop, 0);
  return Did(Flow::Next, 1);
}

// An arithmetic instruction and the je or jne after it, as one operation
// (the commonest pair of a loop: count down or compare, then branch), each
// counted as a step; the branch is the same as ConditionalBranch's.
constexpr uint8_t kConditionZero = 4;     // je
constexpr uint8_t kConditionNotZero = 5;  // jne

template <template <Alu, int> class Kind, Alu kOp, int kWidth, Flow kTaken, uint8_t kCc>
Outcome ArithmeticBranch(Machine &m, const Op &op, size_t room) {
  (void)Kind<kOp, kWidth>::Run(m, op, room);
  if (room < 2) [[unlikely]] return Did(Flow::Next, 1);  // before the branch: StepImageCode returns
  if (((m.r.rflags & kFlagZero) != 0) == (kCc == kConditionZero)) {
    m.r.rip = op.target;
    return Did(kTaken, 2);
  }
  m.r.rip = op.after;
  return Did(Flow::Next, 2);
}

template <template <Alu, int> class Kind, Flow kTaken, uint8_t kCc, size_t... I>
constexpr std::array<OpHandler, 2 * sizeof...(I)> ArithmeticBranchHandlers(std::index_sequence<I...>) {
  return {ArithmeticBranch<Kind, static_cast<Alu>(I), 4, kTaken, kCc>...,
          ArithmeticBranch<Kind, static_cast<Alu>(I), 8, kTaken, kCc>...};
}

// For je (then jne), by kind (r/m and immediate, r/m and register,
// register and r/m), then as the arithmetic tables.
template <Flow kTaken>
constexpr std::array<std::array<std::array<OpHandler, 2 * kKeptAluOps>, 3>, 2> kArithmeticBranch = {{
    {ArithmeticBranchHandlers<AluRegImm, kTaken, kConditionZero>(std::make_index_sequence<kKeptAluOps>()),
     ArithmeticBranchHandlers<AluRegReg, kTaken, kConditionZero>(std::make_index_sequence<kKeptAluOps>()),
     ArithmeticBranchHandlers<AluToRegReg, kTaken, kConditionZero>(std::make_index_sequence<kKeptAluOps>())},
    {ArithmeticBranchHandlers<AluRegImm, kTaken, kConditionNotZero>(std::make_index_sequence<kKeptAluOps>()),
     ArithmeticBranchHandlers<AluRegReg, kTaken, kConditionNotZero>(std::make_index_sequence<kKeptAluOps>()),
     ArithmeticBranchHandlers<AluToRegReg, kTaken, kConditionNotZero>(std::make_index_sequence<kKeptAluOps>())}}};

// The kind of a kept arithmetic instruction (an index of
// kArithmeticBranch), or -1 for any other.
int ArithmeticKind(const Instruction &insn) {
  if ((insn.width != 4 && insn.width != 8) || insn.memory || static_cast<size_t>(insn.alu) >= kKeptAluOps) return -1;
  if (insn.form == Form::Alu) return insn.source_reg ? 1 : 0;
  return insn.form == Form::AluToReg ? 2 : -1;
}

// A conditional branch whose fall-through the trace follows; taken, it
// goes to the trace's start (Loop) or leaves the trace. The condition is
// the handler's own, so it reads only the flags it tests.
template <Flow kTaken, uint8_t kCc>
Outcome ConditionalBranch(Machine &m, const Op &op, size_t /*room*/) {
  const uint64_t flags = m.r.rflags;
  if (ConditionOf(kCc, (flags & kFlagCarry) != 0, (flags & kFlagParity) != 0, (flags & kFlagZero) != 0,
                  (flags & kFlagSign) != 0, (flags & kFlagOverflow) != 0)) {
    m.r.rip = op.target;
    return Did(kTaken, 1);
  }
  m.r.rip = op.next;
  return Did(Flow::Next, 1);
}

template <Flow kTaken, size_t... I>
constexpr std::array<OpHandler, sizeof...(I)> BranchHandlers(std::index_sequence<I...>) {
  return {ConditionalBranch<kTaken, static_cast<uint8_t>(I)>...};
}
constexpr auto kBranchLeaving = BranchHandlers<Flow::Leave>(std::make_index_sequence<16>());
constexpr auto kBranchLooping = BranchHandlers<Flow::Loop>(std::make_index_sequence<16>());

// A jump the trace follows to its target (Next), back to its start (Loop),
// or not at all (Leave).
template <Flow kFlow>
Outcome Jump(Machine &m, const Op &op, size_t /*room*/) {
  m.r.rip = op.target;
  return Did(kFlow, 1);
}

// A direct call the trace follows into (Next) or not (Leave).
template <Flow kFlow>
[[gnu::noinline]] Outcome CallChecked(Machine &m, const Op &op, size_t /*room*/) {
  if (!m.Push(op.next)) return Did(Flow::Stop, 0);
  m.r.rip = op.target;
  return Did(kFlow, 1);
}

template <Flow kFlow>
Outcome Call(Machine &m, const Op &op, size_t room) {
  const uint64_t at = m.r.gpr[kStepRsp] - sizeof(uint64_t);
  if (!m.memory.InLast(at, sizeof(uint64_t), true)) [[unlikely]] return CallChecked<kFlow>(m, op, room);
  std::memcpy(reinterpret_cast<void *>(at), &op.next, sizeof(uint64_t));
  m.r.gpr[kStepRsp] = at;
  m.r.rip = op.target;
  return Did(kFlow, 1);
}

// A direct call out of the code range: the environment may carry out what
// it calls (the hint section's pause routine) and come back. When it does
// not, the call's target may still be code to step, in another range.
Outcome CallOut(Machine &m, const Op &op, size_t room) {
  if (!m.Push(op.next)) return Did(Flow::Stop, 0);
  m.r.rip = op.target;
  if (room < 2) return Did(Flow::End, 1);
  if (!m.env.CarryOut(m.r)) {
    size_t available = 0;
    return Did(m.env.Code(op.target, &available) != nullptr ? Flow::Leave : Flow::End, 1);
  }
  if ((m.r.rflags & kFlagTrap) != 0) return Did(Flow::End, 2);
  return Did(m.r.rip == op.next ? Flow::Resume : Flow::Leave, 2);
}

// A return to the call the trace followed (Next) or one the trace does not
// know (Leave).
template <bool kExpected>
[[gnu::noinline]] Outcome ReturnChecked(Machine &m, const Op &op, size_t /*room*/) {
  uint64_t target = 0;
  if (!m.Pop(target)) return Did(Flow::Stop, 0);
  m.r.rip = target;
  if constexpr (kExpected) return Did(target == op.next ? Flow::Next : Flow::Leave, 1);
  return Did(Flow::Leave, 1);
}

template <bool kExpected>
Outcome Return(Machine &m, const Op &op, size_t room) {
  const uint64_t at = m.r.gpr[kStepRsp];
  if (!m.memory.InLast(at, sizeof(uint64_t), false)) [[unlikely]] return ReturnChecked<kExpected>(m, op, room);
  uint64_t target = 0;
  std::memcpy(&target, reinterpret_cast<const void *>(at), sizeof(target));
  m.r.gpr[kStepRsp] = at + sizeof(uint64_t);
  m.r.rip = target;
  if constexpr (kExpected) return Did(target == op.next ? Flow::Next : Flow::Leave, 1);
  return Did(Flow::Leave, 1);
}

// A port or TSC instruction: the environment's.
Outcome Environment(Machine &m, const Op &op, size_t /*room*/) {
  if (!m.env.CarryOut(m.r)) return Did(Flow::End, 0);
  if ((m.r.rflags & kFlagTrap) != 0) return Did(Flow::End, 1);
  return Did(m.r.rip == op.next ? Flow::Resume : Flow::Leave, 1);
}

// The same for one of the plain forms, handed over as decoded.
Outcome EnvironmentAccess(Machine &m, const Op &op, size_t /*room*/) {
  if (!m.env.CarryOutAccess(m.r, op.access)) return Did(Flow::End, 0);
  if ((m.r.rflags & kFlagTrap) != 0) return Did(Flow::End, 1);
  return Did(m.r.rip == op.next ? Flow::Resume : Flow::Leave, 1);
}

// A direct call the trace follows into a hardware-access routine that
// begins `mov edx, ecx` and then a port or TSC instruction in its plain
// form (the kit's IoRead8/16/32: the port is the routine's argument): the
// call, the move and the access as one operation, each still a step, and
// the trace goes on in the routine after the access as it would after
// EnvironmentAccess. Op.after is the call's return address, Op.target the
// routine, Op.next the instruction after the access.
Outcome CallAccess(Machine &m, const Op &op, size_t room) {
  if (!m.Push(op.after)) return Did(Flow::Stop, 0);
  m.r.rip = op.target;
  if (room < 2) [[unlikely]] return Did(Flow::Next, 1);  // StepImageCode returns: its bound
  m.r.gpr[kStepRdx] = m.r.gpr[kStepRcx] & 0xFFFFFFFF;
  m.r.rip = op.target + kMoveEdxEcx;
  if (room < 3) [[unlikely]] return Did(Flow::Next, 2);
  if (!m.env.CarryOutAccess(m.r, op.access)) return Did(Flow::End, 2);
  if ((m.r.rflags & kFlagTrap) != 0) return Did(Flow::End, 3);
  return Did(m.r.rip == op.next ? Flow::Resume : Flow::Leave, 3);
}

// The port or TSC instruction at Code in its plain form (what the
// hardware-access routines are): in or out with at most the operand-size
// prefix of a 16-bit access, or rdtsc; false for any other.
bool PlainAccess(const uint8_t *code, size_t length, StepAccess &access) {
  constexpr uint8_t kIn8 = 0xEC, kIn = 0xED, kOut8 = 0xEE, kOut = 0xEF;
  constexpr uint8_t kReadTsc = 0x31;  // after the escape byte
  const bool prefixed = length == 2 && code[0] == kPrefixOperandSize;
  const uint8_t opcode = prefixed ? code[1] : code[0];
  if (length == 2 && code[0] == kEscape && code[1] == kReadTsc) {
    access = {StepAccessKind::ReadTsc, 0, 2};
    return true;
  }
  if (length != 1 && !prefixed) return false;
  switch (opcode) {
    case kIn8:
    case kOut8:
      if (prefixed) return false;
      access = {opcode == kIn8 ? StepAccessKind::PortRead : StepAccessKind::PortWrite, 1, 1};
      return true;
    case kIn:
    case kOut:
      access = {opcode == kIn ? StepAccessKind::PortRead : StepAccessKind::PortWrite,
                static_cast<uint8_t>(prefixed ? 2 : 4), static_cast<uint8_t>(length)};
      return true;
    default:
      return false;
  }
}

// After the last instruction of a trace: StepImageCode goes on at RIP.
Outcome TraceEnd(Machine &, const Op &, size_t) {
  return Did(Flow::Leave, 0);
}

// An instruction the stepping does not know: offered to the environment by
// StepImageCode.
Outcome Unsupported(Machine &, const Op &, size_t) {
  return Did(Flow::Stop, 0);
}

// The handler for a decoded instruction that needs no knowledge of the
// trace around it.
OpHandler PlainHandler(const Instruction &insn) {
  const bool wide = insn.width == 4 || insn.width == 8;
  const size_t upper = insn.width == 8 ? kKeptAluOps : 0;
  const size_t alu = static_cast<size_t>(insn.alu);
  switch (insn.form) {
    case Form::Alu:
      if (!wide || insn.memory || alu >= kKeptAluOps) break;
      return insn.source_reg ? kAluRegReg[upper + alu] : kAluRegImm[upper + alu];
    case Form::AluToReg:
      if (!wide || insn.memory || alu >= kKeptAluOps) break;
      return kAluToRegReg[upper + alu];
    case Form::MovToRm:
    case Form::MovFromRm:
      if (!wide) break;
      if (!insn.memory) {
        if (insn.form == Form::MovToRm) return insn.width == 8 ? MovRegReg<8, true> : MovRegReg<4, true>;
        return insn.width == 8 ? MovRegReg<8, false> : MovRegReg<4, false>;
      }
      if (insn.form == Form::MovFromRm) return insn.width == 8 ? MovLoad<8> : MovLoad<4>;
      return insn.width == 8 ? MovStore<8> : MovStore<4>;
    case Form::MovImmToReg:
      if (!wide) break;
      return insn.width == 8 ? MovImmReg<8> : MovImmReg<4>;
    case Form::Lea:
      if (!wide) break;
      return insn.width == 8 ? Lea<8> : Lea<4>;
    case Form::PushReg:
      return PushReg;
    case Form::PopReg:
      return PopReg;
    case Form::Unknown:
      return Unsupported;
    default:
      break;
  }
  return General;
}

struct Trace {
  uint64_t head = 0;
  // Every word the check reads lies in [low, high).
  uint64_t low = 0, high = 0;
  uint8_t count = 0;
  uint8_t words = 0;
  // The aligned words that hold the bytes it was decoded from, whole: a
  // change to any byte of them, the trace's or a neighbour's, decodes the
  // trace again.
  struct Word {
    uint64_t address;
    uint64_t bytes;
  };
  Word word[kTraceWords] = {};
  Op ops[kTraceOps + 1];  // and TraceEnd after them
};

// Builds a trace from Head inside the code range [Start, End).
class TraceBuilder {
 public:
  TraceBuilder(Trace &trace, uint64_t start, uint64_t end) : t_(trace), start_(start), end_(end) {}

  // False when not even the first instruction can be kept (too near the
  // end of the code range).
  bool Build(uint64_t head) {
    t_ = Trace{};
    t_.head = head;
    t_.low = head;
    t_.high = head;
    uint64_t pc = head;
    uint64_t returns[kTraceCalls];
    size_t depth = 0;
    while (t_.count < kTraceOps) {
      if (pc - start_ >= end_ - start_) break;
      Instruction insn = Decoder(reinterpret_cast<const uint8_t *>(pc), static_cast<size_t>(end_ - pc)).Decode();
      // An instruction the stepping does not know may depend on every byte
      // it could have been decoded from.
      const size_t covered = insn.form == Form::Unknown ? std::min<uint64_t>(kLongestInstruction, end_ - pc)
                                                        : insn.length;
      if (!Cover(pc, covered)) break;
      const bool after_plain = fusable_;
      fusable_ = false;
      Op &op = t_.ops[t_.count++];
      op.insn = insn;
      op.next = pc + insn.length;
      if (insn.form == Form::Unknown) {
        op.run = Unsupported;
        break;
      }
      const uint64_t target = op.next + insn.immediate;
      op.target = target;
      const bool room = t_.count < kTraceOps;
      switch (insn.form) {
        case Form::Environment:
          op.run = PlainAccess(reinterpret_cast<const uint8_t *>(pc), insn.length, op.access) ? EnvironmentAccess
                                                                                             : Environment;
          pc = op.next;
          continue;
        case Form::Jcc: {
          Op *before = t_.count >= 2 ? &t_.ops[t_.count - 2] : nullptr;
          const bool zero_test = insn.cc == kConditionZero || insn.cc == kConditionNotZero;
          const int kind = before != nullptr && after_plain && zero_test ? ArithmeticKind(before->insn) : -1;
          if (kind >= 0) {
            // Into the arithmetic instruction before it.
            const size_t index = static_cast<size_t>(before->insn.alu) + (before->insn.width == 8 ? kKeptAluOps : 0);
            const size_t cc = insn.cc - kConditionZero;
            before->run = target == head ? kArithmeticBranch<Flow::Loop>[cc][kind][index]
                                         : kArithmeticBranch<Flow::Leave>[cc][kind][index];
            before->target = target;
            before->after = op.next;
            pc = op.next;
            t_.ops[--t_.count] = Op{};
            continue;
          }
          op.run = target == head ? kBranchLooping[insn.cc] : kBranchLeaving[insn.cc];
          pc = op.next;
          continue;
        }
        case Form::Jmp:
          if (target == head) {
            op.run = Jump<Flow::Loop>;
            break;
          }
          if (!room || !InRange(target)) {
            op.run = Jump<Flow::Leave>;
            break;
          }
          op.run = Jump<Flow::Next>;
          pc = target;
          continue;
        case Form::Call:
          if (!InRange(target)) {
            op.run = CallOut;
            pc = op.next;
            continue;
          }
          if (!room || depth == kTraceCalls) {
            op.run = Call<Flow::Leave>;
            break;
          }
          if (const uint64_t after = AccessRoutine(target, op.access); after != 0) {
            op.run = CallAccess;
            op.after = op.next;
            op.next = after;
            returns[depth++] = op.after;
            pc = after;
            continue;
          }
          op.run = Call<Flow::Next>;
          returns[depth++] = op.next;
          pc = target;
          continue;
        case Form::Ret:
          if (depth == 0) {
            op.run = Return<false>;
            break;
          }
          op.next = returns[--depth];
          op.run = Return<true>;
          pc = op.next;
          continue;
        default:
          op.run = PlainHandler(insn);
          pc = op.next;
          fusable_ = true;
          continue;
      }
      break;  // the trace ends after this operation
    }
    t_.ops[t_.count].run = TraceEnd;
    return t_.count != 0;
  }

 private:
  bool InRange(uint64_t address) const { return address - start_ < end_ - start_; }

  // Where a hardware-access routine at Target (`mov edx, ecx`, then a port
  // or TSC instruction in its plain form, decoded into Access) goes on after
  // its access, with its bytes added to what the check compares; 0 for any
  // other code.
  uint64_t AccessRoutine(uint64_t target, StepAccess &access) {
    if (!InRange(target) || end_ - target <= kMoveEdxEcx ||
        std::memcmp(reinterpret_cast<const void *>(target), kMoveEdxEcxBytes, kMoveEdxEcx) != 0) {
      return 0;
    }
    const uint64_t at = target + kMoveEdxEcx;
    const Instruction insn = Decoder(reinterpret_cast<const uint8_t *>(at), static_cast<size_t>(end_ - at)).Decode();
    if (insn.form != Form::Environment || !PlainAccess(reinterpret_cast<const uint8_t *>(at), insn.length, access) ||
        !Cover(target, kMoveEdxEcx + insn.length)) {
      return 0;
    }
    return at + insn.length;
  }

  // Adds Length bytes at Address to what the check compares; false when
  // they do not fit (too many words, or a word past the end of the range).
  bool Cover(uint64_t address, size_t length) {
    const uint64_t first = address & ~uint64_t{7};
    const uint64_t last = (address + length + 7) & ~uint64_t{7};
    if (first < start_ || last > end_) return false;
    size_t added = 0;
    uint64_t word_at[3];
    for (uint64_t word = first; word < last; word += 8) {
      bool have = false;
      for (size_t i = 0; i < t_.words && !have; ++i) have = t_.word[i].address == word;
      if (!have) word_at[added++] = word;
    }
    if (t_.words + added > kTraceWords) return false;
    for (size_t i = 0; i < added; ++i) {
      Trace::Word &word = t_.word[t_.words++];
      word.address = word_at[i];
      std::memcpy(&word.bytes, reinterpret_cast<const void *>(word.address), 8);
    }
    t_.low = std::min(t_.low, first);
    t_.high = std::max(t_.high, last);
    return true;
  }

  Trace &t_;
  uint64_t start_, end_;
  // Whether the operation before is a plain one the trace reached in line
  // (so that a conditional branch may join it).
  bool fusable_ = false;
};

class TraceCache {
 public:
  // The trace from RIP inside the code range [Start, End); nullptr when
  // none can be kept there.
  const Trace *At(uint64_t rip, uint64_t start, uint64_t end) {
    const size_t set = Set(rip);
    for (size_t way = 0; way < kWays; ++way) {
      const Trace &trace = traces_[set][way];
      if (trace.head == rip && trace.low >= start && trace.high <= end && Holds(trace)) [[likely]] return &trace;
    }
    // (A trace at RIP whose bytes changed is decoded again where it is.)
    size_t way = next_[set];
    for (size_t other = 0; other < kWays; ++other) {
      if (traces_[set][other].head == rip) way = other;
    }
    next_[set] = static_cast<uint8_t>((way + 1) % kWays);
    return Build(traces_[set][way], rip, start, end);
  }

  // Whether the code still holds the bytes Trace was decoded from.
  [[gnu::always_inline]] static bool Holds(const Trace &trace) {
    uint64_t differ = 0;
    for (size_t i = 0; i < trace.words; ++i) {
      uint64_t word = 0;
      std::memcpy(&word, reinterpret_cast<const void *>(trace.word[i].address), 8);
      differ |= word ^ trace.word[i].bytes;
    }
    return differ == 0;
  }

 private:
  // Two traces per set, so that two hot starts that share a set (the
  // calibration loop and the code a boot runs around it) do not push each
  // other out on every boot.
  static constexpr size_t kWays = 2;
  static constexpr size_t kSets = kCachedTraces / kWays;
  static size_t Set(uint64_t rip) { return (rip ^ (rip >> 7)) & (kSets - 1); }

  [[gnu::noinline]] const Trace *Build(Trace &trace, uint64_t rip, uint64_t start, uint64_t end) {
    if (TraceBuilder(trace, start, end).Build(rip)) return &trace;
    trace.head = 0;
    return nullptr;
  }

  Trace traces_[kSets][kWays];
  uint8_t next_[kSets] = {};  // the way a set fills next
};

// The kept traces of this thread, made on first use.
TraceCache &ThreadTraceCache() {
  thread_local std::unique_ptr<TraceCache> cache;
  if (cache == nullptr) cache = std::make_unique<TraceCache>();
  return *cache;
}

// Steps from M's RIP with the traces of Cache; returns how many were
// carried out.
size_t Step(Machine &m, TraceCache &cache) {
  const size_t max_steps = m.max_steps;
  size_t steps = 0;
  // The code range the environment gave last (addresses inside it are not
  // asked about again).
  uint64_t known_start = 0, known_end = 0;
  for (;;) {
    // No stepped instruction changes the trap flag; only the environment's
    // might.
    const uint64_t rip = m.r.rip;
    Flow flow = Flow::Stop;
    if (rip - known_start < known_end - known_start) [[likely]] {
      const Trace *trace = cache.At(rip, known_start, known_end);
      if (trace != nullptr) [[likely]] {
        // The trace's last operation is never Next (TraceEnd follows the
        // last instruction).
        const Op *op = trace->ops;
        // Whether the trace's bytes were checked since this turn began: the
        // instructions stepped since cannot have written them (code is
        // never memory the stepping may write), so a loop back to the start
        // needs no check of its own after the environment's last one.
        bool checked = true;
        const bool check_after_environment = m.env_writes_code;
        for (;;) {
          Outcome outcome;
          if (max_steps - steps > kPassSteps) [[likely]] {
            // The bound lies beyond the trace's end: its operations run
            // one after another without a look at it.
            for (;;) {
              outcome = op->run(m, *op, kPassSteps);
              steps += outcome >> 8;
              if (static_cast<Flow>(outcome & 0xFF) != Flow::Next) break;
              ++op;
            }
          } else {
            outcome = op->run(m, *op, max_steps - steps);
            steps += outcome >> 8;
          }
          flow = static_cast<Flow>(outcome & 0xFF);
          if (flow == Flow::Next && steps < max_steps) [[likely]] {
            ++op;
            continue;
          }
          if (flow == Flow::End || steps >= max_steps) return steps;
          // An environment that may write code may have written the
          // trace's: the rest of it runs only while its bytes hold, as on
          // each turn.
          if (flow == Flow::Resume) {
            if (!check_after_environment) {
              // Nothing the environment did wrote code: the next turn's
              // check, or the next trace's, sees what anything else wrote.
              checked = false;
              ++op;
              continue;
            }
            if (TraceCache::Holds(*trace)) {
              checked = true;
              ++op;
              continue;
            }
          }
          if (flow == Flow::Loop && (checked || TraceCache::Holds(*trace))) {
            checked = false;
            op = trace->ops;
            continue;
          }
          break;
        }
      } else {
        // Near the end of the range: one instruction, not kept.
        const Instruction insn =
            Decoder(reinterpret_cast<const uint8_t *>(rip), static_cast<size_t>(known_end - rip)).Decode();
        if (insn.form != Form::Unknown && insn.form != Form::Environment && m.executor.Execute(insn)) {
          if (++steps >= max_steps) return steps;
          continue;
        }
      }
      if (flow != Flow::Stop) continue;
      // Stopped before an instruction of the range: offered to the
      // environment below.
    } else {
      // (A range given before stays good: a call out of it comes back.)
      if (m.env.CodeRange(rip, &known_start, &known_end)) continue;
    }
    // Nothing has changed; the environment may still carry it out.
    if (!m.env.CarryOut(m.r)) break;
    if (++steps >= max_steps || (m.r.rflags & kFlagTrap) != 0) break;
  }
  return steps;
}

}  // namespace

size_t StepImageCode(StepRegisters &registers, StepEnvironment &environment, size_t max_steps) {
  if ((registers.rflags & kFlagTrap) != 0 || max_steps == 0) return 0;
  TraceCache &cache = ThreadTraceCache();
  Machine m(registers, environment, max_steps);
  const size_t steps = Step(m, cache);
  registers = m.r;
  return steps;
}

}  // namespace quorvel::emu
