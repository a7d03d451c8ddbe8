/*
 * Maps a scenario's flash windows at their fixed addresses through the process-wide store of
 * ReusedMappings.h, and gives them back when the object goes. FlashWindowsMappable and the
 * constructor share one check for ranges this build cannot offer, so a caller can ask first
 * instead of catching the constructor's exception. Windows are acquired in order and recorded one
 * by one, which lets a failure part way give back the earlier ones.
 */
#include "Memory/FlashMemory.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Memory/AddressSanitizer.h"
#include "Memory/ReusedMappings.h"
#include "QuorvelEmu/HostPlatform.h"

namespace quorvel::emu {
namespace {

std::string WindowName(const FlashWindowSpec &window) {
  std::string name = window.key.empty() ? std::string("flash window") : window.key;
  if (!window.where.file.empty() && window.where.line > 0) {
    name = fmt::format("{} ({}:{})", name, window.where.file, window.where.line);
  }
  return name;
}

// AddressSanitizer keeps its shadow memory, and the gap between its two
// halves, from here up on x86-64; nothing else can be mapped there.
constexpr uint64_t kSanitizerShadowStart = 0x7FFF8000;
constexpr uint64_t kSanitizerShadowEnd = 0x10007FFF8000;

// Why this build cannot map Window, or "" when it can try.
std::string UnmappableReason(const FlashWindowSpec &window) {
  const uint64_t end = window.base + window.bytes.size();
  // Both ranges exclude their end: 0x8000 bytes at 0x7FFF0000 end at 0x7FFF8000 and pass, one byte
  // more is refused.
  if (QUORVEL_ASAN && window.base < kSanitizerShadowEnd && kSanitizerShadowStart < end) {
    return fmt::format("this is the sanitizer build: AddressSanitizer keeps its shadow memory at 0x{:X}-0x{:X}, so "
                       "flash cannot be mapped there; run this scenario with the host build (preset host), or place "
                       "the window below 0x{:X}",
                       kSanitizerShadowStart, kSanitizerShadowEnd - 1, kSanitizerShadowStart);
  }
  return "";
}

}  // namespace

// Reports the first unmappable window only, and leaves why untouched on success. True does not
// promise a mapping: a range already in use shows only in the constructor.
bool FlashWindowsMappable(const ScenarioSpec &scenario, std::string *why) {
  for (const FlashWindowSpec &window : scenario.flash) {
    const std::string reason = UnmappableReason(window);
    if (reason.empty()) continue;
    if (why != nullptr) *why = fmt::format("{}: {}", WindowName(window), reason);
    return false;
  }
  return true;
}

FlashMemory::FlashMemory(const std::vector<FlashWindowSpec> &windows) {
  for (const FlashWindowSpec &window : windows) {
    const uint64_t size = window.bytes.size();
    if (const std::string reason = UnmappableReason(window); !reason.empty()) {
      // The destructor does not run when a constructor throws, so the windows acquired so far are
      // released here.
      Release();
      throw std::invalid_argument(fmt::format("{}: cannot map flash at 0x{:X}-0x{:X}: {}", WindowName(window),
                                              window.base, window.base + size - 1, reason));
    }
    // The process keeps the window when the platform goes (ReusedMappings.h);
    // it is copied again only when the next platform's contents differ.
    void *at = AcquireFlashMapping(window.base, window.bytes.data(), size);
    if (at == nullptr) {
      // Saved first, because Release and the formatting may change errno.
      const int error = errno;
      Release();
      throw std::invalid_argument(
          fmt::format("{}: cannot map flash at 0x{:X}-0x{:X}: {}{}", WindowName(window), window.base,
                      window.base + size - 1, std::strerror(error),
                      error == EEXIST ? " (the range is already in use in this process; place flash clear of the "
                                        "platform's own memory at 0x70000000-0x7EFFFFFF (images, HOB list, "
                                        "platform stack and arena, SMRAM) and of any other platform's flash, e.g. "
                                        "just below 4 GiB)"
                                      : ""));
    }
    mappings_.push_back({window.base, size, window.key});
  }
}

FlashMemory::~FlashMemory() {
  Release();
}

// Clearing the list keeps a second call from releasing a window twice.
void FlashMemory::Release() {
  for (const Mapping &mapping : mappings_) ReleaseFlashMapping(mapping.base, mapping.size);
  mappings_.clear();
}

}  // namespace quorvel::emu
