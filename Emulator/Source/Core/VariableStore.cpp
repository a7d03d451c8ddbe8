/*
 * Builds a map of variables once from the scenario's list and answers lookups by name and GUID
 * together.
 */
#include "Core/VariableStore.h"

namespace quorvel::emu {

VariableStore::VariableStore(const std::vector<VariableSpec> &variables) {
  // A later definition of the same variable replaces the earlier one.
  for (const auto &variable : variables) {
    variables_[MakeKey(variable.name, variable.guid)] = {variable.attributes, variable.data};
  }
}

VariableStore::Key VariableStore::MakeKey(const std::u16string &name, const EFI_GUID &guid) {
  // The explicit length keeps zero bytes inside the GUID from ending the string early.
  return {name, std::string(reinterpret_cast<const char *>(&guid), sizeof(guid))};
}

// The pointer leads into the store's own map; null means no such variable.
const StoredVariable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) const {
  auto at = variables_.find(MakeKey(name, guid));
  return at == variables_.end() ? nullptr : &at->second;
}

}  // namespace quorvel::emu
