// The two pools the platform hands memory out of.
//
// SMRAM: one mapped range, carved first-fit into blocks aligned to 16 bytes
// with a 16-byte gap after each block, so that a neighbour's overrun lands
// in no-man's land (poisoned under AddressSanitizer). Platform-owned SMM
// memory (the SMM system table, SMM protocol interfaces) comes from here too.
//
// Boot services: blocks of the platform arena (PlatformArena.h), tracked. Fresh blocks of both pools are
// filled with kFreshPoolByte, so module code that relies on zeroed pool
// memory shows up.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Memory/PoolBytes.h"
#include "Memory/PoolLedger.h"

namespace quorvel::emu {

constexpr uint64_t kPoolAlignment = 16;
constexpr uint64_t kSmramBlockGap = 16;

// The SMRAM range, preferably at a fixed address so that runs repeat exactly.
class SmramRegion {
 public:
  explicit SmramRegion(uint64_t size);
  ~SmramRegion();
  SmramRegion(const SmramRegion &) = delete;
  SmramRegion &operator=(const SmramRegion &) = delete;

  uint64_t Base() const { return reinterpret_cast<uint64_t>(base_); }
  uint64_t Size() const { return size_; }
  bool Contains(uint64_t address) const { return address >= Base() && address < Base() + size_; }
  // The pool has handed out (and so written) bytes up to address; the
  // mapping is restored by rewriting up to there (ReusedMappings.h).
  void NoteHandedOut(uint64_t address) {
    if (address - Base() > handed_out_) handed_out_ = address - Base();
  }

 private:
  uint8_t *base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapped_ = 0;
  uint64_t handed_out_ = 0;  // bytes from the base
};

class SmramPool {
 public:
  explicit SmramPool(SmramRegion &region);
  ~SmramPool();

  // nullptr when no gap is large enough.
  void *Allocate(uint64_t size, bool module);
  // Frees the block starting at address; nullopt when none starts there.
  std::optional<PoolBlock> Free(uint64_t address);

  PoolLedger &Ledger() { return ledger_; }
  const PoolLedger &Ledger() const { return ledger_; }

 private:
  SmramRegion &region_;
  PoolLedger ledger_{"smram"};
};

class BootPool {
 public:
  BootPool() = default;
  ~BootPool();
  BootPool(const BootPool &) = delete;
  BootPool &operator=(const BootPool &) = delete;

  void *Allocate(uint64_t size, bool module);
  // A freed block is filled with kFreedPoolByte (and poisoned under
  // AddressSanitizer) and held until the pool goes, so that a use after the
  // free reads the pattern and its address is never handed out again.
  std::optional<PoolBlock> Free(uint64_t address);

  PoolLedger &Ledger() { return ledger_; }
  const PoolLedger &Ledger() const { return ledger_; }

 private:
  PoolLedger ledger_{"boot"};
  std::vector<std::pair<void *, uint64_t>> freed_;  // address and size
};

}  // namespace quorvel::emu
