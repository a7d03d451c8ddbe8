// The trap handler's stepping alone: a polling loop of the calibration's
// shape (count down, call the pause routine, call the port-read routine,
// compare) carried out by StepImageCode on a code page of this process,
// with a port read that the environment answers at once. It is what each
// turn of the image's calibration loop costs the handler besides the bus,
// the clock and their log.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "QuorvelEmu/ImageStep.h"

namespace quorvel::emu {
namespace {

// Fourteen instructions a turn, of which the port read is the
// environment's:
// loop:  add ebp, -1        83 C5 FF
//        je done            74 1A
//        call pause         E8 rel32
//        mov rcx, rsi       48 89 F1
//        call read          E8 rel32
//        mov ecx, ebx       89 D9
//        sub ecx, eax       29 C1
//        test ecx, 0x800000 F7 C1 00 00 80 00
//        je loop            74 E2
//        nop                90 (after the last turn's test, never reached)
// done:  ud2                0F 0B
// pause: pause; ret         F3 90 C3
// read:  mov edx, ecx; in eax, dx; ret   89 CA ED C3
const std::vector<uint8_t> kLoop = {
    0x83, 0xC5, 0xFF,                    // +0
    0x74, 0x1A,                          // +3  -> +0x1F
    0xE8, 0x17, 0x00, 0x00, 0x00,        // +5  -> +0x21
    0x48, 0x89, 0xF1,                    // +10
    0xE8, 0x12, 0x00, 0x00, 0x00,        // +13 -> +0x24
    0x89, 0xD9,                          // +18
    0x29, 0xC1,                          // +20
    0xF7, 0xC1, 0x00, 0x00, 0x80, 0x00,  // +22
    0x74, 0xE2,                          // +28 -> +0
    0x90,                                // +30
    0x0F, 0x0B,                          // +31
    0xF3, 0x90, 0xC3,                    // +33
    0x89, 0xCA, 0xED, 0xC3,              // +36
};

class LoopEnvironment final : public StepEnvironment {
 public:
  LoopEnvironment(uint64_t code, size_t size, uint64_t stack, size_t stack_size)
      : code_(code), size_(size), stack_(stack), stack_size_(stack_size) {}

  const uint8_t *Code(uint64_t address, size_t *available) override {
    if (address - code_ >= size_) return nullptr;
    *available = code_ + size_ - address;
    return reinterpret_cast<const uint8_t *>(address);
  }
  bool CodeRange(uint64_t address, uint64_t *start, uint64_t *end) override {
    if (address - code_ >= size_) return false;
    *start = code_;
    *end = code_ + size_;
    return true;
  }
  bool MayRead(uint64_t address, size_t size) override { return OnStack(address, size); }
  bool MayWrite(uint64_t address, size_t size) override { return OnStack(address, size); }
  bool Window(uint64_t address, size_t size, StepMemoryWindow *window) override {
    if (!OnStack(address, size)) return false;
    *window = {stack_, stack_ + stack_size_, true};
    return true;
  }
  // As the trap handler's: the port read writes no code.
  bool MayWriteCode() const override { return false; }
  void Restart() { port_ = 0; }
  bool CarryOut(StepRegisters &registers) override {
    if (*reinterpret_cast<const uint8_t *>(registers.rip) != 0xED) return false;
    registers.gpr[kStepRax] = ++port_;  // in eax, dx
    registers.rip += 1;
    return true;
  }

 private:
  bool OnStack(uint64_t address, size_t size) const {
    return address >= stack_ && address - stack_ <= stack_size_ - size;
  }
  uint64_t code_;
  size_t size_;
  uint64_t stack_;
  size_t stack_size_;
  uint32_t port_ = 0;
};

void BM_ImageStepPollingLoop(benchmark::State &state) {
  constexpr size_t kTurns = 2048;
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    state.SkipWithError("no page for the code");
    return;
  }
  std::memcpy(page, kLoop.data(), kLoop.size());
  mprotect(page, 4096, PROT_READ);
  std::vector<uint64_t> stack(512);
  const uint64_t code = reinterpret_cast<uint64_t>(page);
  const uint64_t stack_base = reinterpret_cast<uint64_t>(stack.data());
  LoopEnvironment environment(code, 4096, stack_base, stack.size() * sizeof(uint64_t));
  size_t steps = 0;
  for (auto _ : state) {
    environment.Restart();
    StepRegisters registers;
    registers.rip = code;
    registers.rflags = 0x202;
    registers.gpr[kStepRbp] = kTurns + 1;
    registers.gpr[kStepRbx] = 0x400000;  // bit 23 of EBX - EAX stays clear: the loop runs every turn
    registers.gpr[kStepRsp] = stack_base + stack.size() * sizeof(uint64_t) - 64;
    steps = StepImageCode(registers, environment, 1 << 20);
    benchmark::DoNotOptimize(registers.gpr[kStepRax]);
    if (registers.rip != code + 31 || steps != kTurns * 14 + 2) {
      state.SkipWithError(("the loop did not run to its end: " + std::to_string(steps) + " steps, stopped at +" +
                           std::to_string(registers.rip - code))
                              .c_str());
      break;
    }
  }
  munmap(page, 4096);
  state.counters["steps"] = static_cast<double>(steps);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTurns));
}
BENCHMARK(BM_ImageStepPollingLoop);

}  // namespace
}  // namespace quorvel::emu
