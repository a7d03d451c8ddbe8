// Book-keeping shared by both pools: the blocks handed out, which of them the
// module owns (platform-internal memory is kept apart from the module's
// statistics), what the platform knows each block to be, and the addresses
// freed since, so a second free can be told from a wild one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "QuorvelEmu/Report.h"

namespace quorvel::emu {

struct PoolBlock {
  uint64_t address = 0;
  uint64_t size = 0;
  bool module = true;        // handed to module code through a service
  std::string what;          // e.g. "interface of gSmmQuorvelProtocolGuid"
  bool status_code = false;  // passed to a status-code report as its data buffer
};

class PoolLedger {
 public:
  explicit PoolLedger(std::string name) : name_(std::move(name)) {}

  const std::string &Name() const { return name_; }

  void Add(uint64_t address, uint64_t size, bool module);
  // Removes the block that starts at address and returns it; nullopt when no
  // block starts there.
  std::optional<PoolBlock> Remove(uint64_t address);

  PoolBlock *Find(uint64_t address);  // the block starting at address
  const PoolBlock *Find(uint64_t address) const;
  // The block that contains address, if any.
  const PoolBlock *Containing(uint64_t address) const;
  bool WasFreed(uint64_t address) const { return freed_.count(address) != 0; }

  const std::map<uint64_t, PoolBlock> &Blocks() const { return blocks_; }
  PoolRecord Record() const;

 private:
  std::string name_;
  std::map<uint64_t, PoolBlock> blocks_;
  std::set<uint64_t> freed_;
  uint64_t allocated_bytes_ = 0, freed_bytes_ = 0;
  uint64_t allocated_blocks_ = 0, freed_blocks_ = 0;
};

}  // namespace quorvel::emu
