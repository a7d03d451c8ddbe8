/*
 * Tracks live blocks in a map ordered by start address, with running totals for module blocks
 * only. Add and Remove update both, and Remove also remembers the addresses of freed module
 * blocks. Record reports the totals and lists the module blocks still live.
 */
#include "Memory/PoolLedger.h"

namespace quorvel::emu {

void PoolLedger::Add(uint64_t address, uint64_t size, bool module) {
  PoolBlock block;
  block.address = address;
  block.size = size;
  block.module = module;
  blocks_[address] = block;
  // An address handed out again is live, so WasFreed must stop reporting it.
  freed_.erase(address);
  if (module) {
    allocated_bytes_ += size;
    ++allocated_blocks_;
  }
}

std::optional<PoolBlock> PoolLedger::Remove(uint64_t address) {
  auto at = blocks_.find(address);
  if (at == blocks_.end()) return std::nullopt;
  PoolBlock block = at->second;
  blocks_.erase(at);
  if (block.module) {
    freed_.insert(address);
    freed_bytes_ += block.size;
    ++freed_blocks_;
  }
  return block;
}

PoolBlock *PoolLedger::Find(uint64_t address) {
  auto at = blocks_.find(address);
  return at == blocks_.end() ? nullptr : &at->second;
}

const PoolBlock *PoolLedger::Find(uint64_t address) const {
  auto at = blocks_.find(address);
  return at == blocks_.end() ? nullptr : &at->second;
}

const PoolBlock *PoolLedger::Containing(uint64_t address) const {
  // This is the first block starting after address, so the one before it is the only candidate.
  auto at = blocks_.upper_bound(address);
  if (at == blocks_.begin()) return nullptr;
  --at;
  const PoolBlock &block = at->second;
  // A zero-size block counts as one byte, so one at 0x1000 holds 0x1000 but not 0x1001.
  if (address < block.address + (block.size == 0 ? 1 : block.size)) return &block;
  return nullptr;
}

PoolRecord PoolLedger::Record() const {
  PoolRecord record;
  record.name = name_;
  record.allocated_bytes = allocated_bytes_;
  record.freed_bytes = freed_bytes_;
  record.outstanding_bytes = allocated_bytes_ - freed_bytes_;
  record.allocated_blocks = allocated_blocks_;
  record.freed_blocks = freed_blocks_;
  record.outstanding_blocks = allocated_blocks_ - freed_blocks_;
  for (const auto &[address, block] : blocks_) {
    if (block.module) record.outstanding.push_back({address, block.size, block.what});
  }
  return record;
}

}  // namespace quorvel::emu
