// The platform's own memory outside SMRAM: its tables and protocol
// instances, handles, events, registrations, configuration-table arrays and
// the boot-services pool. It comes from one range at a fixed address, handed
// out in order and never reused while a platform lives, so that every
// address the module or a report sees is the same on every run, whatever
// the host's address-space layout.
//
// When the range cannot be had (another mapping holds it, or it is full),
// memory comes from the host heap instead: the run is still correct, only
// its addresses no longer repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>

namespace quorvel::emu {

// Below SMRAM (0x7B000000): the images, the HOB list region, the platform
// stack and this arena, in that order upwards.
constexpr uint64_t kImageAreaBase = 0x70000000;
constexpr uint64_t kImageAreaLimit = 0x74000000;
constexpr uint64_t kHobRegionBase = 0x74000000;
constexpr uint64_t kHobRegionLimit = 0x75F00000;
constexpr uint64_t kPlatformStackBase = 0x75F00000;  // a guard page, then the stack
constexpr uint64_t kPlatformStackLimit = 0x76800000;
constexpr uint64_t kPlatformArenaBase = 0x76800000;
constexpr uint64_t kPlatformArenaLimit = 0x7B000000;

// `size` bytes aligned to 16 (nullptr only when the host is out of memory).
// Under AddressSanitizer the 16 bytes after each block are poisoned, as a
// heap block's redzone would be.
void *ArenaAllocate(size_t size);
void ArenaFree(void *at);
bool InPlatformArena(uint64_t address);

// A base for platform objects whose address the module sees.
struct ArenaObject {
  static void *operator new(size_t size) {
    void *at = ArenaAllocate(size);
    if (at == nullptr) throw std::bad_alloc();
    return at;
  }
  static void operator delete(void *at) { ArenaFree(at); }
};

template <typename T>
struct ArenaAllocator {
  using value_type = T;
  ArenaAllocator() = default;
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U> &) {}
  T *allocate(size_t count) {
    void *at = ArenaAllocate(count * sizeof(T));
    if (at == nullptr) throw std::bad_alloc();
    return static_cast<T *>(at);
  }
  void deallocate(T *at, size_t) { ArenaFree(at); }
  template <typename U>
  bool operator==(const ArenaAllocator<U> &) const {
    return true;
  }
};

template <typename T>
struct ArenaDelete {
  void operator()(T *object) const {
    object->~T();
    ArenaFree(object);
  }
};
template <typename T>
using ArenaPtr = std::unique_ptr<T, ArenaDelete<T>>;

template <typename T, typename... Args>
ArenaPtr<T> MakeArena(Args &&...args) {
  void *at = ArenaAllocate(sizeof(T));
  if (at == nullptr) throw std::bad_alloc();
  return ArenaPtr<T>(new (at) T(std::forward<Args>(args)...));
}

// Runs Body on the platform's stack, a range at a fixed address, so that the
// addresses of the platform's and the module's locals repeat too. Body runs
// directly when it is already on that stack or the range cannot be had. An
// exception from Body comes out of this call.
void RunOnPlatformStack(const std::function<void()> &Body);

// True when [address, address + size) lies in the platform stack, clear of
// the stack's far end (the last 64 KiB above its guard page, which code
// carried out for the image by the trap handlers never uses, so that code
// that deep meets the guard itself), while the stack is mapped.
bool OnPlatformStack(uint64_t address, size_t size);

}  // namespace quorvel::emu
