// The instructions the trap handler carries out itself between traps. Each
// is decoded completely and every memory operand is checked with the
// environment before anything is written, so an instruction is either
// carried out whole or not at all.
//
// Status flags are never computed here: every arithmetic, logic, shift and
// multiply instruction is run on the host processor itself, on the guest's
// operands and with the guest's status flags loaded, and the flags it leaves
// are the guest's. The results, including the flags the architecture leaves
// undefined, are therefore those the processor gives the image natively.
#include "QuorvelEmu/ImageStep.h"

#include <cstring>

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

#define QUORVEL_BINARY(name)                                                 \
  switch (width) {                                                           \
    case 1:                                                                  \
      QUORVEL_HOST_OP(name "b %b[src], %b[dest]", : [src] "r"(source));    \
      break;                                                                 \
    case 2:                                                                  \
      QUORVEL_HOST_OP(name "w %w[src], %w[dest]", : [src] "r"(source));    \
      break;                                                                 \
    case 4:                                                                  \
      QUORVEL_HOST_OP(name "l %k[src], %k[dest]", : [src] "r"(source));    \
      break;                                                                 \
    default:                                                                 \
      QUORVEL_HOST_OP(name "q %q[src], %q[dest]", : [src] "r"(source));    \
      break;                                                                 \
  }

#define QUORVEL_UNARY(name)                            \
  switch (width) {                                     \
    case 1:                                            \
      QUORVEL_HOST_OP(name "b %b[dest]", : "r"(0));  \
      break;                                           \
    case 2:                                            \
      QUORVEL_HOST_OP(name "w %w[dest]", : "r"(0));  \
      break;                                           \
    case 4:                                            \
      QUORVEL_HOST_OP(name "l %k[dest]", : "r"(0));  \
      break;                                           \
    default:                                           \
      QUORVEL_HOST_OP(name "q %q[dest]", : "r"(0));  \
      break;                                           \
  }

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

// Dest op= Source at Width bytes on the host processor; Flags in and out are
// the guest's RFLAGS, of which only the status flags change.
uint64_t HostAlu(Alu op, int width, uint64_t dest, uint64_t source, uint64_t &guest_flags) {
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

uint64_t Mask(int width) {
  return width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
}

uint64_t SignExtend(uint64_t value, int width) {
  if (width == 8) return value;
  const uint64_t sign = uint64_t{1} << (8 * width - 1);
  value &= Mask(width);
  return (value ^ sign) - sign;
}

// Condition code Cc (the low nibble of jcc/setcc) on Flags.
bool Condition(uint8_t cc, uint64_t flags) {
  const bool cf = (flags & kFlagCarry) != 0, zf = (flags & kFlagZero) != 0;
  const bool sf = (flags & kFlagSign) != 0, of = (flags & kFlagOverflow) != 0, pf = (flags & kFlagParity) != 0;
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

// The r/m operand of a ModRM byte.
struct Operand {
  bool memory = false;
  int reg = 0;
  uint64_t address = 0;  // before the RIP-relative part is added
  bool rip_relative = false;
};

// The code range the environment gave last: addresses inside it are not
// asked about again within one StepImageCode.
struct CodeRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

class Stepper {
 public:
  Stepper(StepRegisters &registers, StepEnvironment &environment) : r_(registers), env_(environment) {}

  // Carries out the instruction at RIP; false (and nothing changed) when it
  // is not one that may be stepped.
  bool Step(CodeRange &known) {
    const uint64_t rip = r_.rip;
    if (rip - known.start >= known.end - known.start) {
      size_t available = 0;
      known = {};
      if (env_.Code(rip, &available) != nullptr) known = {rip, rip + available};
    }
    if (known.end != known.start) {
      const uint64_t available = known.end - rip;
      code_ = reinterpret_cast<const uint8_t *>(rip);
      available_ = available < kLongestInstruction ? available : kLongestInstruction;
      if (Decode() && fetch_ok_) return true;
    }
    // Nothing has changed; the environment may still carry it out (Code
    // was asked about this RIP last, or about the range it lies in).
    return env_.CarryOut(r_);
  }

 private:
  uint8_t Fetch() {
    if (at_ >= available_) {
      fetch_ok_ = false;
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

  int OperandWidth() const { return rex_w_ ? 8 : operand16_ ? 2 : 4; }
  // Iz: 16 bits with the operand-size prefix, else 32 (sign-extended to 64).
  int ImmediateWidth() const { return OperandWidth() == 2 ? 2 : 4; }

  uint64_t GetReg(int index, int width) const {
    if (width == 1 && !rex_ && index >= 4 && index < 8) return (r_.gpr[index - 4] >> 8) & 0xFF;
    return r_.gpr[index] & Mask(width);
  }

  // A register write as the processor does it: 8- and 16-bit writes keep
  // the rest, a 32-bit write clears the upper half.
  void SetReg(int index, int width, uint64_t value) {
    if (width == 1 && !rex_ && index >= 4 && index < 8) {
      uint64_t &full = r_.gpr[index - 4];
      full = (full & ~uint64_t{0xFF00}) | ((value & 0xFF) << 8);
      return;
    }
    uint64_t &full = r_.gpr[index];
    full = width >= 4 ? value & Mask(width) : (full & ~Mask(width)) | (value & Mask(width));
  }

  void DecodeModRm() {
    const uint8_t modrm = Fetch();
    const uint8_t mod = modrm >> 6;
    reg_ = ((modrm >> 3) & 7) | (rex_r_ ? 8 : 0);
    rm_ = Operand{};
    if (mod == kModRegister) {
      rm_.reg = (modrm & 7) | (rex_b_ ? 8 : 0);
      return;
    }
    rm_.memory = true;
    const uint8_t rm = modrm & 7;
    uint64_t address = 0;
    if (rm == kRmSib) {
      const uint8_t sib = Fetch();
      const uint8_t scale = sib >> 6;
      const uint8_t index = ((sib >> 3) & 7) | (rex_x_ ? 8 : 0);
      const uint8_t base = (sib & 7) | (rex_b_ ? 8 : 0);
      if (index != kSibNoIndex) address += r_.gpr[index] << scale;
      if ((base & 7) == kSibNoBase && mod == 0) {
        address += FetchSigned(4);
      } else {
        address += r_.gpr[base];
      }
    } else if (rm == kRmRipRelative && mod == 0) {
      rm_.rip_relative = true;
      address = FetchSigned(4);
    } else {
      address = r_.gpr[rm | (rex_b_ ? 8 : 0)];
    }
    if (mod == 1) address += FetchSigned(1);
    if (mod == 2) address += FetchSigned(4);
    rm_.address = address;
  }

  // The address of the memory operand once the instruction's length is
  // known (RIP-relative operands count from the next instruction).
  uint64_t Address() const { return rm_.rip_relative ? r_.rip + at_ + rm_.address : rm_.address; }

  bool ReadRm(int width, uint64_t &value) {
    if (!rm_.memory) {
      value = GetReg(rm_.reg, width);
      return true;
    }
    const uint64_t address = Address();
    if (!env_.MayRead(address, static_cast<size_t>(width))) return false;
    value = 0;
    std::memcpy(&value, reinterpret_cast<const void *>(address), static_cast<size_t>(width));
    return true;
  }

  bool CanWriteRm(int width) const {
    return !rm_.memory || env_.MayWrite(Address(), static_cast<size_t>(width));
  }

  void WriteRm(int width, uint64_t value) {
    if (!rm_.memory) {
      SetReg(rm_.reg, width, value);
      return;
    }
    std::memcpy(reinterpret_cast<void *>(Address()), &value, static_cast<size_t>(width));
  }

  bool Push(uint64_t value) {
    const uint64_t at = r_.gpr[kStepRsp] - sizeof(uint64_t);
    if (!env_.MayWrite(at, sizeof(uint64_t))) return false;
    std::memcpy(reinterpret_cast<void *>(at), &value, sizeof(value));
    r_.gpr[kStepRsp] = at;
    return true;
  }

  bool Pop(uint64_t &value) {
    const uint64_t at = r_.gpr[kStepRsp];
    if (!env_.MayRead(at, sizeof(uint64_t))) return false;
    std::memcpy(&value, reinterpret_cast<const void *>(at), sizeof(value));
    r_.gpr[kStepRsp] = at + sizeof(uint64_t);
    return true;
  }

  void Next() { r_.rip += at_; }

  // op r/m, Source (or op reg, r/m when ToReg); Cmp and Test write nothing.
  bool Arithmetic(Alu op, int width, bool to_reg, uint64_t source) {
    if (!fetch_ok_) return false;
    uint64_t dest = 0;
    if (to_reg) {
      uint64_t value = 0;
      if (!ReadRm(width, value)) return false;
      dest = GetReg(reg_, width);
      source = value;
    } else if (!ReadRm(width, dest)) {
      return false;
    }
    const bool writes = op != Alu::Cmp && op != Alu::Test;
    if (writes && !to_reg && !CanWriteRm(width)) return false;
    const uint64_t result = HostAlu(op, width, dest, source & Mask(width), r_.rflags);
    if (writes) {
      if (to_reg) {
        SetReg(reg_, width, result);
      } else {
        WriteRm(width, result);
      }
    }
    Next();
    return true;
  }

  // Shifts and rotates by an immediate or by one. A count that masks to 0
  // changes nothing but may still clear the upper half of a 32-bit
  // register; the compiler never emits it, so it is left to the processor.
  bool Shift(int width, uint8_t count) {
    static constexpr Alu kShifts[8] = {Alu::Rol, Alu::Ror, Alu::Add, Alu::Add, Alu::Shl, Alu::Shr, Alu::Add, Alu::Sar};
    const uint8_t kind = reg_ & 7;
    if (kind == 2 || kind == 3 || kind == 6) return false;  // rcl, rcr and the sal alias
    const uint8_t masked = count & (width == 8 ? 0x3F : 0x1F);
    if (masked == 0 || !fetch_ok_) return false;
    uint64_t dest = 0;
    if (!ReadRm(width, dest) || !CanWriteRm(width)) return false;
    WriteRm(width, HostAlu(kShifts[kind], width, dest, count, r_.rflags));
    Next();
    return true;
  }

  bool Decode() {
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
    if (byte >= kRexFirst && byte <= kRexLast) {
      rex_ = true;
      rex_w_ = (byte & 8) != 0;
      rex_r_ = (byte & 4) != 0;
      rex_x_ = (byte & 2) != 0;
      rex_b_ = (byte & 1) != 0;
      byte = Fetch();
    }
    if (!fetch_ok_) return false;
    if (rep) {
      // pause: a plain hint in image code (only the hint section's counts).
      if (byte != 0x90 || rex_) return false;
      Next();
      return true;
    }
    if (byte == kEscape) return DecodeEscaped(Fetch());
    const int width = OperandWidth();
    // Branches, calls, returns, pushes and pops with a 16-bit operand size
    // are left to the processor.
    if (operand16_ && ((byte >= 0x50 && byte <= 0x7F) || byte == 0xC3 || byte == 0xE8 || byte == 0xE9 || byte == 0xEB)) {
      return false;
    }

    // add, or, adc, sbb, and, sub, xor, cmp in their six forms.
    if (byte < 0x40 && (byte & 7) < 6) {
      static constexpr Alu kOps[8] = {Alu::Add, Alu::Or, Alu::Adc, Alu::Sbb, Alu::And, Alu::Sub, Alu::Xor, Alu::Cmp};
      const Alu op = kOps[byte >> 3];
      switch (byte & 7) {
        case 0:
        case 1:
        case 2:
        case 3: {
          const int w = (byte & 1) != 0 ? width : 1;
          DecodeModRm();
          const bool to_reg = (byte & 2) != 0;
          return Arithmetic(op, w, to_reg, to_reg ? 0 : GetReg(reg_, w));
        }
        default: {
          const int w = (byte & 1) != 0 ? width : 1;
          const uint64_t immediate = FetchSigned(w == 1 ? 1 : ImmediateWidth());
          rm_ = Operand{};
          rm_.reg = kStepRax;
          return Arithmetic(op, w, false, immediate);
        }
      }
    }
    if (byte >= 0x50 && byte <= 0x5F) {
      const int reg = (byte & 7) | (rex_b_ ? 8 : 0);
      if (byte < 0x58) {
        if (!Push(r_.gpr[reg])) return false;
        Next();
        return true;
      }
      uint64_t value = 0;
      if (!Pop(value)) return false;
      r_.gpr[reg] = value;
      Next();
      return true;
    }
    if (byte >= 0x70 && byte <= 0x7F) {
      const uint64_t displacement = FetchSigned(1);
      if (!fetch_ok_) return false;
      Next();
      if (Condition(byte & 0xF, r_.rflags)) r_.rip += displacement;
      return true;
    }
    if (byte >= 0xB0 && byte <= 0xBF) {
      const int reg = (byte & 7) | (rex_b_ ? 8 : 0);
      const int w = byte < 0xB8 ? 1 : width;
      uint64_t value = 0;
      for (int i = 0; i < w; ++i) value |= uint64_t{Fetch()} << (8 * i);
      if (!fetch_ok_) return false;
      SetReg(reg, w, value);
      Next();
      return true;
    }
    switch (byte) {
      case 0x63: {  // movsxd r64, r/m32
        if (!rex_w_) return false;
        DecodeModRm();
        uint64_t value = 0;
        if (!fetch_ok_ || !ReadRm(4, value)) return false;
        SetReg(reg_, 8, SignExtend(value, 4));
        Next();
        return true;
      }
      case 0x68:
      case 0x6A: {  // push imm32 / imm8, sign-extended
        const uint64_t value = FetchSigned(byte == 0x68 ? 4 : 1);
        if (!fetch_ok_ || !Push(value)) return false;
        Next();
        return true;
      }
      case 0x69:
      case 0x6B: {  // imul reg, r/m, imm
        DecodeModRm();
        const uint64_t immediate = FetchSigned(byte == 0x69 ? ImmediateWidth() : 1);
        uint64_t value = 0;
        if (!fetch_ok_ || !ReadRm(width, value)) return false;
        SetReg(reg_, width, HostAlu(Alu::Imul, width, value, immediate & Mask(width), r_.rflags));
        Next();
        return true;
      }
      case 0x80:
      case 0x81:
      case 0x83: {
        static constexpr Alu kOps[8] = {Alu::Add, Alu::Or, Alu::Adc, Alu::Sbb, Alu::And, Alu::Sub, Alu::Xor, Alu::Cmp};
        const int w = byte == 0x80 ? 1 : width;
        DecodeModRm();
        const uint64_t immediate = FetchSigned(byte == 0x81 ? ImmediateWidth() : 1);
        return Arithmetic(kOps[reg_ & 7], w, false, immediate);
      }
      case 0x84:
      case 0x85: {
        const int w = byte == 0x84 ? 1 : width;
        DecodeModRm();
        return Arithmetic(Alu::Test, w, false, GetReg(reg_, w));
      }
      case 0x88:
      case 0x89: {  // mov r/m, reg
        const int w = byte == 0x88 ? 1 : width;
        DecodeModRm();
        if (!fetch_ok_ || !CanWriteRm(w)) return false;
        WriteRm(w, GetReg(reg_, w));
        Next();
        return true;
      }
      case 0x8A:
      case 0x8B: {  // mov reg, r/m
        const int w = byte == 0x8A ? 1 : width;
        DecodeModRm();
        uint64_t value = 0;
        if (!fetch_ok_ || !ReadRm(w, value)) return false;
        SetReg(reg_, w, value);
        Next();
        return true;
      }
      case 0x8D: {  // lea: the address only, nothing read
        DecodeModRm();
        if (!fetch_ok_ || !rm_.memory) return false;
        SetReg(reg_, width, Address());
        Next();
        return true;
      }
      case 0x90:  // nop (with REX.B it is xchg r8, rax)
        if (rex_b_) return false;
        Next();
        return true;
      case 0xA8:
      case 0xA9: {
        const int w = byte == 0xA8 ? 1 : width;
        const uint64_t immediate = FetchSigned(w == 1 ? 1 : ImmediateWidth());
        rm_ = Operand{};
        rm_.reg = kStepRax;
        return Arithmetic(Alu::Test, w, false, immediate);
      }
      case 0xC0:
      case 0xC1: {
        DecodeModRm();
        const uint8_t count = Fetch();
        return Shift(byte == 0xC0 ? 1 : width, count);
      }
      case 0xD0:
      case 0xD1:
        DecodeModRm();
        return Shift(byte == 0xD0 ? 1 : width, 1);
      case 0xC3: {
        uint64_t target = 0;
        if (!Pop(target)) return false;
        r_.rip = target;
        return true;
      }
      case 0xC6:
      case 0xC7: {  // mov r/m, imm
        const int w = byte == 0xC6 ? 1 : width;
        DecodeModRm();
        if ((reg_ & 7) != 0) return false;
        const uint64_t immediate = FetchSigned(w == 1 ? 1 : ImmediateWidth());
        if (!fetch_ok_ || !CanWriteRm(w)) return false;
        WriteRm(w, immediate);
        Next();
        return true;
      }
      case 0xE8: {  // call rel32
        const uint64_t displacement = FetchSigned(4);
        if (!fetch_ok_) return false;
        const uint64_t next = r_.rip + at_;
        if (!Push(next)) return false;
        r_.rip = next + displacement;
        return true;
      }
      case 0xE9:
      case 0xEB: {
        const uint64_t displacement = FetchSigned(byte == 0xE9 ? 4 : 1);
        if (!fetch_ok_) return false;
        Next();
        r_.rip += displacement;
        return true;
      }
      case 0xF6:
      case 0xF7: {
        const int w = byte == 0xF6 ? 1 : width;
        DecodeModRm();
        switch (reg_ & 7) {
          case 0:
            return Arithmetic(Alu::Test, w, false, FetchSigned(w == 1 ? 1 : ImmediateWidth()));
          case 2:
            return Arithmetic(Alu::Not, w, false, 0);
          case 3:
            return Arithmetic(Alu::Neg, w, false, 0);
          default:
            return false;
        }
      }
      case 0xFE:
      case 0xFF: {
        const int w = byte == 0xFE ? 1 : width;
        DecodeModRm();
        switch (reg_ & 7) {
          case 0:
            return Arithmetic(Alu::Inc, w, false, 0);
          case 1:
            return Arithmetic(Alu::Dec, w, false, 0);
          default:
            return false;  // indirect calls and jumps leave the image's own code
        }
      }
      default:
        return false;
    }
  }

  bool DecodeEscaped(uint8_t byte) {
    if (!fetch_ok_) return false;
    const int width = OperandWidth();
    if (byte >= 0x80 && byte <= 0x8F) {  // jcc rel32
      if (operand16_) return false;
      const uint64_t displacement = FetchSigned(4);
      if (!fetch_ok_) return false;
      Next();
      if (Condition(byte & 0xF, r_.rflags)) r_.rip += displacement;
      return true;
    }
    if (byte >= 0x90 && byte <= 0x9F) {  // setcc r/m8
      DecodeModRm();
      if (!fetch_ok_ || !CanWriteRm(1)) return false;
      WriteRm(1, Condition(byte & 0xF, r_.rflags) ? 1 : 0);
      Next();
      return true;
    }
    if (byte >= 0x40 && byte <= 0x4F) {  // cmovcc: a 32-bit form clears the upper half either way
      DecodeModRm();
      uint64_t value = 0;
      if (!fetch_ok_ || !ReadRm(width, value)) return false;
      SetReg(reg_, width, Condition(byte & 0xF, r_.rflags) ? value : GetReg(reg_, width));
      Next();
      return true;
    }
    switch (byte) {
      case 0x1F:  // nop r/m: the operand is not accessed
        DecodeModRm();
        if (!fetch_ok_ || (reg_ & 7) != 0) return false;
        Next();
        return true;
      case 0xAF: {  // imul reg, r/m
        DecodeModRm();
        uint64_t value = 0;
        if (!fetch_ok_ || width == 1 || !ReadRm(width, value)) return false;
        SetReg(reg_, width, HostAlu(Alu::Imul, width, GetReg(reg_, width), value, r_.rflags));
        Next();
        return true;
      }
      case 0xB6:
      case 0xB7:
      case 0xBE:
      case 0xBF: {  // movzx / movsx
        const int from = (byte & 1) != 0 ? 2 : 1;
        DecodeModRm();
        uint64_t value = 0;
        if (!fetch_ok_ || !ReadRm(from, value)) return false;
        SetReg(reg_, width, byte >= 0xBE ? SignExtend(value, from) : value);
        Next();
        return true;
      }
      default:
        return false;
    }
  }

  StepRegisters &r_;
  StepEnvironment &env_;
  const uint8_t *code_ = nullptr;
  size_t available_ = 0;
  size_t at_ = 0;
  bool fetch_ok_ = true;
  bool operand16_ = false;
  bool rex_ = false, rex_w_ = false, rex_r_ = false, rex_x_ = false, rex_b_ = false;
  int reg_ = 0;
  Operand rm_;
};

}  // namespace

size_t StepImageCode(StepRegisters &registers, StepEnvironment &environment, size_t max_steps) {
  size_t steps = 0;
  CodeRange known;
  while (steps < max_steps && (registers.rflags & kFlagTrap) == 0) {
    Stepper stepper(registers, environment);
    if (!stepper.Step(known)) break;
    ++steps;
  }
  return steps;
}

}  // namespace quorvel::emu
