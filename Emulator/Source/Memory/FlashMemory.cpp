#include "Memory/FlashMemory.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Memory/ReusedMappings.h"

namespace quorvel::emu {
namespace {

std::string WindowName(const FlashWindowSpec &window) {
  std::string name = window.key.empty() ? std::string("flash window") : window.key;
  if (!window.where.file.empty() && window.where.line > 0) {
    name = fmt::format("{} ({}:{})", name, window.where.file, window.where.line);
  }
  return name;
}

}  // namespace

FlashMemory::FlashMemory(const std::vector<FlashWindowSpec> &windows) {
  for (const FlashWindowSpec &window : windows) {
    const uint64_t size = window.bytes.size();
    // The process keeps the window when the platform goes (ReusedMappings.h);
    // it is copied again only when the next platform's contents differ.
    void *at = AcquireFlashMapping(window.base, window.bytes.data(), size);
    if (at == nullptr) {
      const int error = errno;
      Release();
      throw std::invalid_argument(
          fmt::format("{}: cannot map flash at 0x{:X}-0x{:X}: {}{}", WindowName(window), window.base,
                      window.base + size - 1, std::strerror(error),
                      error == EEXIST ? " (the range is already in use in this process; place flash below 0x7FFF0000, "
                                        "clear of the platform's own memory at 0x70000000-0x7EFFFFFF (images, "
                                        "HOB list, platform stack and arena, SMRAM) and of any other platform's flash)"
                                      : ""));
    }
    mappings_.push_back({window.base, size});
  }
}

FlashMemory::~FlashMemory() {
  Release();
}

void FlashMemory::Release() {
  for (const Mapping &mapping : mappings_) ReleaseFlashMapping(mapping.base, mapping.size);
  mappings_.clear();
}

}  // namespace quorvel::emu
