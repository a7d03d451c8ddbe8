#include "Memory/Pools.h"

#include <cstdlib>
#include <cstring>

#include "Memory/AddressSanitizer.h"
#include "Memory/PlatformArena.h"
#include "Memory/ReusedMappings.h"

#if QUORVEL_ASAN
#include <sanitizer/asan_interface.h>
#define QUORVEL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QUORVEL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QUORVEL_POISON(address, size) ((void)(address), (void)(size))
#define QUORVEL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace quorvel::emu {
namespace {

constexpr uint64_t kPageSize = 4096;
// Where SMRAM goes when that address range is free: below 2 GiB, like a
// TSEG under the PCI window, and clear of the sanitizer's shadow memory.
constexpr uint64_t kPreferredSmramBase = 0x7B000000;
constexpr uint64_t kPreferredSmramLimit = 0x7F000000;

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

SmramRegion::SmramRegion(uint64_t size) : size_(size) {
  mapped_ = RoundUp(size, kPageSize);
  // The mapping reads the freed-pool pattern throughout. The process keeps
  // it when the platform goes (ReusedMappings.h), so a platform after the
  // first neither maps nor fills its SMRAM.
  const bool fits = kPreferredSmramBase + mapped_ <= kPreferredSmramLimit;
  base_ = AcquireSmramMapping(fits ? kPreferredSmramBase : 0, mapped_);
}

SmramRegion::~SmramRegion() {
  QUORVEL_UNPOISON(base_, mapped_);
  ReleaseSmramMapping(base_, mapped_, handed_out_);
}

SmramPool::SmramPool(SmramRegion &region) : region_(region) {
  QUORVEL_POISON(reinterpret_cast<void *>(region_.Base()), region_.Size());
}

SmramPool::~SmramPool() {
  QUORVEL_UNPOISON(reinterpret_cast<void *>(region_.Base()), region_.Size());
}

void *SmramPool::Allocate(uint64_t size, bool module) {
  // More than the region never fits; near 2^64 the rounding below would wrap.
  if (size > region_.Size()) return nullptr;
  uint64_t need = RoundUp(size == 0 ? 1 : size, kPoolAlignment);
  uint64_t limit = region_.Base() + region_.Size();
  uint64_t cursor = region_.Base();
  for (const auto &[address, block] : ledger_.Blocks()) {
    if (cursor + need + kSmramBlockGap <= address) break;
    cursor = address + RoundUp(block.size == 0 ? 1 : block.size, kPoolAlignment) + kSmramBlockGap;
  }
  if (need > limit || cursor > limit - need) return nullptr;
  void *at = reinterpret_cast<void *>(cursor);
  // The gap after the block too: an overrun writes there.
  region_.NoteHandedOut(cursor + need + kSmramBlockGap);
  QUORVEL_UNPOISON(at, size);
  std::memset(at, kFreshPoolByte, size);
  ledger_.Add(cursor, size, module);
  return at;
}

std::optional<PoolBlock> SmramPool::Free(uint64_t address) {
  auto block = ledger_.Remove(address);
  if (block) {
    void *at = reinterpret_cast<void *>(address);
    std::memset(at, kFreedPoolByte, block->size);
    QUORVEL_POISON(at, RoundUp(block->size == 0 ? 1 : block->size, kPoolAlignment));
  }
  return block;
}

BootPool::~BootPool() {
  for (const auto &[address, block] : ledger_.Blocks()) ArenaFree(reinterpret_cast<void *>(address));
  for (const auto &[at, size] : freed_) {
    QUORVEL_UNPOISON(at, size == 0 ? 1 : size);
    ArenaFree(at);
  }
}

void *BootPool::Allocate(uint64_t size, bool module) {
  // From the platform arena, in order, so that the blocks' addresses repeat
  // from run to run; AddressSanitizer's poison starts right after the block.
  void *at = ArenaAllocate(size);
  if (at == nullptr) return nullptr;
  std::memset(at, kFreshPoolByte, size);
  ledger_.Add(reinterpret_cast<uint64_t>(at), size, module);
  return at;
}

std::optional<PoolBlock> BootPool::Free(uint64_t address) {
  auto block = ledger_.Remove(address);
  if (block) {
    void *at = reinterpret_cast<void *>(address);
    std::memset(at, kFreedPoolByte, block->size);
    QUORVEL_POISON(at, block->size == 0 ? 1 : block->size);
    freed_.emplace_back(at, block->size);
  }
  return block;
}

}  // namespace quorvel::emu
