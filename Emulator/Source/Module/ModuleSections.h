// The two sections of the host build of the module: its mutable state and
// its fixed build settings. The linker brackets each with __start_/__stop_
// symbols, which the host build's table hands over; the load-time bytes of
// both are captured when it is bound, before any module code runs, so that
// every image load starts from them (Module/HostModuleBinding.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::emu {

struct SectionBounds {
  uint8_t *begin = nullptr;
  uint8_t *end = nullptr;
  size_t Size() const { return static_cast<size_t>(end - begin); }
  bool Contains(const void *address, size_t size) const {
    auto at = static_cast<const uint8_t *>(address);
    return at >= begin && at + size <= end;
  }
};

SectionBounds ModuleStateSection();
SectionBounds ModuleSettingsSection();

// One patchable fixed setting: its name as the module spells it, where the
// host build keeps it, and its stored width in bytes.
struct HostSetting {
  const char *name;
  void *address;
  size_t width;
  bool bytes = false;  // a byte array (patched from bytes), not a number
};

const std::vector<HostSetting> &HostSettings();

}  // namespace quorvel::emu
