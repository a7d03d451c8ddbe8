// The UEFI variables of a scenario, read by the runtime GetVariable and the
// SMM variable protocol alike.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

struct StoredVariable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

class VariableStore {
 public:
  explicit VariableStore(const std::vector<VariableSpec> &variables);

  const StoredVariable *Find(const std::u16string &name, const EFI_GUID &guid) const;

 private:
  using Key = std::pair<std::u16string, std::string>;  // name, GUID bytes
  static Key MakeKey(const std::u16string &name, const EFI_GUID &guid);
  std::map<Key, StoredVariable> variables_;
};

}  // namespace quorvel::emu
