#include "Memory/PlatformArena.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "Memory/AddressSanitizer.h"

#if QUORVEL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#define QUORVEL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QUORVEL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QUORVEL_POISON(address, size) ((void)(address), (void)(size))
#define QUORVEL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// Calls fn(arg) with the stack pointer at `top`, and returns on the stack it
// was called on. The frame pointer keeps the caller's stack, so debuggers and
// the unwinder walk from one stack into the other.
extern "C" void quorvel_call_on_stack(void (*fn)(void *), void *arg, void *top);
asm(R"(
  .text
  .globl quorvel_call_on_stack
  .hidden quorvel_call_on_stack
  .type quorvel_call_on_stack, @function
quorvel_call_on_stack:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  andq $-16, %rdx
  movq %rdx, %rsp
  movq %rdi, %rax
  movq %rsi, %rdi
  callq *%rax
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size quorvel_call_on_stack, .-quorvel_call_on_stack
)");

namespace quorvel::emu {
namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kAlignment = 16;
constexpr uint64_t kGap = 16;

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// A range at exactly `base`, or nullptr when it is taken.
void *MapAt(uint64_t base, uint64_t size, int protection) {
  void *want = reinterpret_cast<void *>(base);
  void *at = mmap(want, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  if (at != want) {
    // A kernel without MAP_FIXED_NOREPLACE took the address as a hint only.
    munmap(at, size);
    return nullptr;
  }
  return at;
}

struct Arena {
  std::mutex lock;
  bool tried = false;
  bool mapped = false;
  uint64_t next = kPlatformArenaBase;
  uint64_t high_water = kPlatformArenaBase;  // bytes below it were handed out since the last reset
  uint64_t live = 0;                         // blocks handed out and not freed
};

Arena &TheArena() {
  static Arena *arena = new Arena;  // never destroyed: platforms may outlive static destruction
  return *arena;
}

}  // namespace

bool InPlatformArena(uint64_t address) {
  return address >= kPlatformArenaBase && address < kPlatformArenaLimit && TheArena().mapped;
}

void *ArenaAllocate(size_t size) {
  Arena &arena = TheArena();
  {
    std::lock_guard<std::mutex> guard(arena.lock);
    if (!arena.tried) {
      arena.tried = true;
      arena.mapped = MapAt(kPlatformArenaBase, kPlatformArenaLimit - kPlatformArenaBase, PROT_READ | PROT_WRITE);
      if (arena.mapped) {
        QUORVEL_POISON(reinterpret_cast<void *>(kPlatformArenaBase), kPlatformArenaLimit - kPlatformArenaBase);
#if QUORVEL_ASAN
        // The platform objects here hold the platform's heap blocks; the leak
        // checker looks for pointers here too, so a live platform leaks
        // nothing.
        __lsan_register_root_region(reinterpret_cast<void *>(kPlatformArenaBase),
                                    kPlatformArenaLimit - kPlatformArenaBase);
#endif
      }
    }
    // A size beyond the arena never fits (and near 2^64 the rounding would
    // wrap); the heap answers it below.
    const uint64_t room = kPlatformArenaLimit - kPlatformArenaBase;
    const uint64_t need = size < room ? RoundUp(size == 0 ? 1 : size, kAlignment) + kGap : room + 1;
    if (arena.mapped && need <= kPlatformArenaLimit - arena.next) {
      void *at = reinterpret_cast<void *>(arena.next);
      arena.next += need;
      if (arena.next > arena.high_water) arena.high_water = arena.next;
      ++arena.live;
      QUORVEL_UNPOISON(at, size);
      return at;
    }
  }
  void *at = nullptr;
  if (posix_memalign(&at, kAlignment, size == 0 ? 1 : size) != 0) return nullptr;
  return at;
}

void ArenaFree(void *at) {
  if (at == nullptr) return;
  const uint64_t address = reinterpret_cast<uint64_t>(at);
  if (!InPlatformArena(address)) {
    std::free(at);
    return;
  }
  Arena &arena = TheArena();
  std::lock_guard<std::mutex> guard(arena.lock);
  // The block stays out of use; once nothing is live the next platform
  // starts again from the base, on zeros, as in a fresh process.
  if (--arena.live != 0) return;
  void *base = reinterpret_cast<void *>(kPlatformArenaBase);
  const uint64_t used = arena.high_water - kPlatformArenaBase;
  QUORVEL_UNPOISON(base, used);
  std::memset(base, 0, used);
  QUORVEL_POISON(base, used);
  arena.next = kPlatformArenaBase;
  arena.high_water = kPlatformArenaBase;
}

namespace {

struct StackCall {
  const std::function<void()> *body = nullptr;
  std::exception_ptr error;
  void *fake_stack = nullptr;
  const void *caller_bottom = nullptr;
  size_t caller_size = 0;
};

void *gStackTop = nullptr;  // set once the stack is mapped
std::once_flag gStackMapped;
// One thread at a time runs on the stack; another runs on its own.
std::atomic<bool> gStackBusy{false};
thread_local bool gOnStack = false;

void OnPlatformStack(void *argument) {
  auto *call = static_cast<StackCall *>(argument);
#if QUORVEL_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &call->caller_bottom, &call->caller_size);
#endif
  gOnStack = true;
  try {
    (*call->body)();
  } catch (...) {
    call->error = std::current_exception();
  }
  gOnStack = false;
#if QUORVEL_ASAN
  __sanitizer_start_switch_fiber(nullptr, call->caller_bottom, call->caller_size);
#endif
}

}  // namespace

bool OnPlatformStack(uint64_t address, size_t size) {
  constexpr uint64_t kFarEndMargin = 64 * 1024;
  constexpr uint64_t kLow = kPlatformStackBase + kPageSize + kFarEndMargin;
  return gStackTop != nullptr && address >= kLow && address < kPlatformStackLimit &&
         kPlatformStackLimit - address >= size;
}

void RunOnPlatformStack(const std::function<void()> &Body) {
  std::call_once(gStackMapped, [] {
    // The lowest page stays inaccessible: an overflow faults instead of
    // running into the HOB region.
    if (void *at = MapAt(kPlatformStackBase, kPlatformStackLimit - kPlatformStackBase, PROT_READ | PROT_WRITE)) {
      if (mprotect(at, kPageSize, PROT_NONE) == 0) {
        gStackTop = reinterpret_cast<void *>(kPlatformStackLimit);
      } else {
        munmap(at, kPlatformStackLimit - kPlatformStackBase);
      }
    }
  });
  if (gOnStack || gStackTop == nullptr || gStackBusy.exchange(true)) {
    Body();
    return;
  }
  StackCall call;
  call.body = &Body;
#if QUORVEL_ASAN
  __sanitizer_start_switch_fiber(&call.fake_stack, reinterpret_cast<void *>(kPlatformStackBase + kPageSize),
                                 kPlatformStackLimit - kPlatformStackBase - kPageSize);
#endif
  quorvel_call_on_stack(OnPlatformStack, &call, gStackTop);
#if QUORVEL_ASAN
  __sanitizer_finish_switch_fiber(call.fake_stack, nullptr, nullptr);
#endif
  gStackBusy = false;
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace quorvel::emu
