/*
 * Places the bytes of each flash window at its fixed address in this process, where plain pointers
 * can read them. The constructor maps and fills the windows in order and records them in
 * mappings_, the list that Release unmaps. If one window fails, it throws and keeps none.
 */
#include "FlashMemory.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorvel::emu {
namespace {

std::string WindowName(const FlashWindowSpec &window) {
  std::string name = window.key.empty() ? std::string("flash window") : window.key;
  // The place is added only when both file and line are known, giving for example "key (file:12)".
  if (!window.where.file.empty() && window.where.line > 0) {
    name = fmt::format("{} ({}:{})", name, window.where.file, window.where.line);
  }
  return name;
}

}  // namespace

FlashMemory::FlashMemory(const std::vector<FlashWindowSpec> &windows) {
  for (const FlashWindowSpec &window : windows) {
    const uint64_t size = window.bytes.size();
    void *wanted = reinterpret_cast<void *>(window.base);
    void *at = mmap(wanted, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != MAP_FAILED && at != wanted) {
      // A kernel without MAP_FIXED_NOREPLACE took the address as a hint only.
      munmap(at, size);
      at = MAP_FAILED;
      // Gives older kernels the same error, and so the same hint in the message, as a refused
      // MAP_FIXED_NOREPLACE.
      errno = EEXIST;
    }
    if (at == MAP_FAILED) {
      // Saved first, because munmap in Release can overwrite errno.
      const int error = errno;
      // A constructor that throws gets no destructor call, so the windows mapped earlier must be
      // unmapped here.
      Release();
      throw std::invalid_argument(
          fmt::format("{}: cannot map flash at 0x{:X}-0x{:X}: {}{}", WindowName(window), window.base,
                      window.base + size - 1, std::strerror(error),
                      error == EEXIST ? " (the range is already in use in this process; place flash below 0x7FFF0000, "
                                        "clear of SMRAM at 0x7B000000-0x7EFFFFFF and of any other platform's flash)"
                                      : ""));
    }
    std::memcpy(at, window.bytes.data(), size);
    mprotect(at, size, PROT_READ);
    mappings_.push_back({window.base, size});
  }
}

FlashMemory::~FlashMemory() {
  Release();
}

void FlashMemory::Release() {
  for (const Mapping &mapping : mappings_) munmap(reinterpret_cast<void *>(mapping.base), mapping.size);
  mappings_.clear();
}

}  // namespace quorvel::emu
