#include "Memory/ReusedMappings.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Memory/PlatformArena.h"
#include "Memory/PoolBytes.h"

// SMRAM's freed-pool pattern for the default size, as read-only pages of the
// program's own file: a private view of them costs a process only the pages
// it touches, where a memory file would have to be filled (every page
// allocated) by every process that starts.
asm(".pushsection .rodata.quorvel_smram_pattern,\"a\",@progbits\n"
    ".balign 4096\n"
    "quorvel_smram_pattern:\n"
    ".fill 0x100000, 1, 0xDF\n"
    ".popsection\n");
extern "C" const uint8_t quorvel_smram_pattern[] __asm__("quorvel_smram_pattern");

namespace quorvel::emu {
namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kEmbeddedPatternSize = 0x100000;
static_assert(kFreedPoolByte == 0xDF, "the embedded SMRAM pattern above is filled with kFreedPoolByte");
// Idle flash windows kept at most; a scenario seldom has more than two.
constexpr size_t kMaxIdleFlashWindows = 8;

enum class Kind { Smram, Flash, Hob };

struct Held {
  Kind kind;
  uint64_t base;
  uint64_t readable;  // bytes from base that read without a fault
  uint64_t mapped;    // bytes mapped (the HOB region's guard included)
  bool idle;
  // An idle mapping may be handed out again: SMRAM at its preferred address.
  bool reusable;
  // SMRAM backed by the pattern file: dropping its pages restores it.
  bool file_backed;
};

// Every mapping the platforms hold or left idle, and the file that holds the
// freed-pool pattern SMRAM mappings start from.
struct Mappings {
  std::mutex lock;
  std::vector<Held> held;
  int smram_pattern = -1;
  uint64_t smram_pattern_size = 0;
  bool smram_pattern_failed = false;
  // The program's file opened for its embedded pattern pages, and where they lie in it.
  int embedded_pattern = -1;
  off_t embedded_pattern_offset = 0;
  bool embedded_pattern_failed = false;
};

// A file that holds `size` bytes of kFreedPoolByte from `offset` on.
struct PatternFile {
  int fd = -1;
  off_t offset = 0;
};

Mappings &All() {
  static Mappings *mappings = new Mappings;  // never destroyed: platforms may outlive static destruction
  return *mappings;
}

Held *FindHeld(Mappings &all, Kind kind, uint64_t base) {
  for (Held &held : all.held) {
    if (held.kind == kind && held.base == base) return &held;
  }
  return nullptr;
}

void Unmap(const Held &held) {
  munmap(reinterpret_cast<void *>(held.base), held.mapped);
}

// Unmaps the idle mappings of one kind, or of every kind.
void ReleaseIdle(Mappings &all, const Kind *only) {
  std::vector<Held> kept;
  kept.reserve(all.held.size());
  for (const Held &held : all.held) {
    if (held.idle && (only == nullptr || held.kind == *only)) {
      Unmap(held);
    } else {
      kept.push_back(held);
    }
  }
  all.held.swap(kept);
}

bool AnyIdle(const Mappings &all) {
  for (const Held &held : all.held) {
    if (held.idle) return true;
  }
  return false;
}

// A mapping at exactly `want`; MAP_FAILED with errno set when the range is
// taken. An idle mapping in the way is released and the mapping tried again.
void *MapFixed(Mappings &all, void *want, uint64_t size, int prot, int flags, int fd, off_t offset = 0) {
  for (int attempt = 0;; ++attempt) {
    void *at = mmap(want, size, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
    if (at != MAP_FAILED && at != want) {
      // A kernel without MAP_FIXED_NOREPLACE took the address as a hint only.
      munmap(at, size);
      at = MAP_FAILED;
      errno = EEXIST;
    }
    if (at != MAP_FAILED || attempt > 0 || !AnyIdle(all)) return at;
    const int error = errno;
    ReleaseIdle(all, nullptr);
    errno = error;
  }
}

// The embedded pattern pages in the program's own file, or no file when they
// cannot be found there (the program's file is not readable, or its
// segments do not hold them at a page-aligned offset).
PatternFile EmbeddedPattern(Mappings &all) {
  if (all.embedded_pattern >= 0) return {all.embedded_pattern, all.embedded_pattern_offset};
  if (all.embedded_pattern_failed) return {};
  all.embedded_pattern_failed = true;
  struct Search {
    uint64_t address;
    int64_t offset = -1;
  } search{reinterpret_cast<uint64_t>(quorvel_smram_pattern)};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *search = static_cast<Search *>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &segment = info->dlpi_phdr[i];
          const uint64_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && search->address >= start &&
              search->address + kEmbeddedPatternSize <= start + segment.p_filesz) {
            search->offset = static_cast<int64_t>(segment.p_offset + (search->address - start));
          }
        }
        return 1;  // the program itself only
      },
      &search);
  if (search.offset < 0 || search.offset % kPageSize != 0) return {};
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // The file really holds the pattern there (its first and last bytes).
  uint8_t ends[2] = {};
  if (pread(fd, &ends[0], 1, search.offset) != 1 ||
      pread(fd, &ends[1], 1, search.offset + static_cast<off_t>(kEmbeddedPatternSize) - 1) != 1 ||
      ends[0] != kFreedPoolByte || ends[1] != kFreedPoolByte) {
    close(fd);
    return {};
  }
  all.embedded_pattern = fd;
  all.embedded_pattern_offset = static_cast<off_t>(search.offset);
  all.embedded_pattern_failed = false;
  return {fd, all.embedded_pattern_offset};
}

// The file of `size` bytes of kFreedPoolByte that SMRAM mappings map
// privately: the program's embedded pages when they are enough, else a
// memory file filled here; no file when the system cannot make one.
PatternFile SmramPattern(Mappings &all, uint64_t size) {
  if (size <= kEmbeddedPatternSize) {
    if (const PatternFile embedded = EmbeddedPattern(all); embedded.fd >= 0) return embedded;
  }
  if (all.smram_pattern >= 0 && all.smram_pattern_size == size) return {all.smram_pattern, 0};
  if (all.smram_pattern_failed) return {};
  if (all.smram_pattern >= 0) {
    close(all.smram_pattern);  // mappings of it stay valid
    all.smram_pattern = -1;
  }
  const int fd = memfd_create("quorvel-smram", MFD_CLOEXEC);
  if (fd < 0) {
    all.smram_pattern_failed = true;
    return {};
  }
  void *fill = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    fill = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (fill == MAP_FAILED) {
    close(fd);
    all.smram_pattern_failed = true;
    return {};
  }
  std::memset(fill, kFreedPoolByte, size);
  munmap(fill, size);
  all.smram_pattern = fd;
  all.smram_pattern_size = size;
  return {fd, 0};
}

}  // namespace

uint8_t *AcquireSmramMapping(uint64_t preferred, uint64_t size) {
  Mappings &all = All();
  std::lock_guard<std::mutex> guard(all.lock);
  if (preferred != 0) {
    if (Held *idle = FindHeld(all, Kind::Smram, preferred); idle != nullptr && idle->idle && idle->mapped == size) {
      idle->idle = false;
      return reinterpret_cast<uint8_t *>(idle->base);
    }
  }
  // A mapping of another size would sit where this one goes.
  const Kind smram = Kind::Smram;
  ReleaseIdle(all, &smram);

  // A private view of the pattern file reads the pattern without a page
  // being filled, and dropping the pages a platform wrote brings the pattern
  // back. Without the file, the pages are filled here and restored by a
  // fill when reused.
  const PatternFile pattern = SmramPattern(all, size);
  const int flags = pattern.fd >= 0 ? MAP_PRIVATE : MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
  void *at = MAP_FAILED;
  if (preferred != 0) {
    at = MapFixed(all, reinterpret_cast<void *>(preferred), size, PROT_READ | PROT_WRITE, flags, pattern.fd,
                  pattern.offset);
  }
  const bool at_preferred = at != MAP_FAILED;
  if (at == MAP_FAILED) at = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, pattern.fd, pattern.offset);
  if (at == MAP_FAILED) throw std::runtime_error("cannot map SMRAM: " + std::string(std::strerror(errno)));
  if (pattern.fd < 0) std::memset(at, kFreedPoolByte, size);
  all.held.push_back({Kind::Smram, reinterpret_cast<uint64_t>(at), size, size, false, at_preferred, pattern.fd >= 0});
  return static_cast<uint8_t *>(at);
}

void ReleaseSmramMapping(uint8_t *base, uint64_t size, uint64_t handed_out) {
  Mappings &all = All();
  std::lock_guard<std::mutex> guard(all.lock);
  Held *held = FindHeld(all, Kind::Smram, reinterpret_cast<uint64_t>(base));
  if (held == nullptr) {
    munmap(base, size);
    return;
  }
  bool keep = held->reusable;
  for (const Held &other : all.held) {
    if (other.kind == Kind::Smram && other.idle) keep = false;
  }
  if (keep) {
    if (held->file_backed) {
      // The pages the pool handed out are rewritten in place, so the next
      // platform writes them without a page fault; the kernel drops the
      // private copy of any other page, which brings the pattern back there
      // whatever was written.
      uint64_t rewrite = (handed_out + kPageSize - 1) / kPageSize * kPageSize;
      if (rewrite > size) rewrite = size;
      std::memset(base, kFreedPoolByte, rewrite);
      keep = rewrite == size || madvise(base + rewrite, size - rewrite, MADV_DONTNEED) == 0;
    } else {
      std::memset(base, kFreedPoolByte, size);
    }
  }
  if (keep) {
    held->idle = true;
    return;
  }
  Unmap(*held);
  all.held.erase(all.held.begin() + (held - all.held.data()));
}

// An idle mapping that ends where a window starts or starts where it ends
// would make a read just past the window read a dead platform's memory
// instead of faulting; it goes.
void ReleaseIdleNeighbours(Mappings &all, uint64_t base, uint64_t size) {
  for (auto at = all.held.begin(); at != all.held.end();) {
    const bool touches = at->base + at->mapped == base || at->base == base + size;
    if (at->idle && touches) {
      Unmap(*at);
      at = all.held.erase(at);
    } else {
      ++at;
    }
  }
}

void *AcquireFlashMapping(uint64_t base, const uint8_t *bytes, uint64_t size) {
  Mappings &all = All();
  std::lock_guard<std::mutex> guard(all.lock);
  ReleaseIdleNeighbours(all, base, size);
  void *at = reinterpret_cast<void *>(base);
  if (Held *idle = FindHeld(all, Kind::Flash, base); idle != nullptr && idle->idle && idle->mapped == size) {
    // The window keeps what the last platform put there; it is written again
    // only when this one's contents differ.
    if (std::memcmp(at, bytes, size) != 0) {
      if (mprotect(at, size, PROT_READ | PROT_WRITE) != 0) return nullptr;
      std::memcpy(at, bytes, size);
      mprotect(at, size, PROT_READ);
    }
    idle->idle = false;
    return at;
  }
  at = MapFixed(all, at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
  if (at == MAP_FAILED) return nullptr;
  std::memcpy(at, bytes, size);
  mprotect(at, size, PROT_READ);
  all.held.push_back({Kind::Flash, base, size, size, false, true, false});
  return at;
}

void ReleaseFlashMapping(uint64_t base, uint64_t size) {
  Mappings &all = All();
  std::lock_guard<std::mutex> guard(all.lock);
  Held *held = FindHeld(all, Kind::Flash, base);
  if (held == nullptr) {
    munmap(reinterpret_cast<void *>(base), size);
    return;
  }
  size_t idle = 0;
  for (const Held &other : all.held) {
    if (other.kind == Kind::Flash && other.idle) ++idle;
  }
  if (idle < kMaxIdleFlashWindows) {
    held->idle = true;
    return;
  }
  Unmap(*held);
  all.held.erase(all.held.begin() + (held - all.held.data()));
}

void *AcquireHobMapping(uint64_t data, uint64_t guard_size) {
  Mappings &all = All();
  std::lock_guard<std::mutex> guard(all.lock);
  for (Held &held : all.held) {
    if (held.kind == Kind::Hob && held.idle && held.readable == data && held.mapped == data + guard_size) {
      // A fresh anonymous mapping reads zeros; so does this one again.
      std::memset(reinterpret_cast<void *>(held.base), 0, data);
      held.idle = false;
      return reinterpret_cast<void *>(held.base);
    }
  }
  // A region of another size would sit where the kernel puts this one.
  const Kind hob = Kind::Hob;
  ReleaseIdle(all, &hob);
  // At a fixed address when it fits there, so that the list's address
  // repeats from run to run.
  const uint64_t mapped = data + guard_size;
  void *at = MAP_FAILED;
  if (mapped <= kHobRegionLimit - kHobRegionBase) {
    at = MapFixed(all, reinterpret_cast<void *>(kHobRegionBase), mapped, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS, -1);
  }
  if (at == MAP_FAILED) at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  if (mprotect(static_cast<uint8_t *>(at) + data, guard_size, PROT_NONE) != 0) {
    const int error = errno;
    munmap(at, mapped);
    errno = error;
    return nullptr;
  }
  all.held.push_back({Kind::Hob, reinterpret_cast<uint64_t>(at), data, mapped, false, true, false});
  return at;
}

void ReleaseHobMapping(void *mapping, uint64_t data, uint64_t guard_size) {
  Mappings &all = All();
  std::lock_guard<std::mutex> guard(all.lock);
  Held *held = FindHeld(all, Kind::Hob, reinterpret_cast<uint64_t>(mapping));
  if (held == nullptr) {
    munmap(mapping, data + guard_size);
    return;
  }
  // The region released last is kept: a fresh mapping of its size would most
  // likely land where it is.
  const Kind hob = Kind::Hob;
  ReleaseIdle(all, &hob);
  FindHeld(all, Kind::Hob, reinterpret_cast<uint64_t>(mapping))->idle = true;
}

void ReleaseIdleMappings() {
  Mappings &all = All();
  std::lock_guard<std::mutex> guard(all.lock);
  ReleaseIdle(all, nullptr);
}

bool ReadHeldMapping(uint64_t address, void *out, size_t size) {
  Mappings &all = All();
  std::lock_guard<std::mutex> guard(all.lock);
  for (const Held &held : all.held) {
    if (address >= held.base && size <= held.readable && address - held.base <= held.readable - size) {
      std::memcpy(out, reinterpret_cast<const void *>(address), size);
      return true;
    }
  }
  return false;
}

}  // namespace quorvel::emu
