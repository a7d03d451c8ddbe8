// Fault-free reads of this process's memory. Reads inside memory the
// platform knows to be mapped (its SMRAM, flash and HOB mappings, the
// program's own loaded segments, the running stack (the thread's or the
// platform's) above the reader) are plain copies; any other address goes through
// process_vm_readv, which reports an unreadable page as a short transfer
// instead of a signal.
#include "Memory/SafeMemory.h"

#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Memory/AddressSanitizer.h"
#include "Memory/PlatformArena.h"
#include "Memory/ReusedMappings.h"

#if QUORVEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace quorvel::emu {
namespace {

constexpr uint64_t kPageSize = 4096;
// Strings are read in pieces that never cross a page, so a string that ends
// just before an unmapped page is still read whole.
constexpr size_t kStringChunk = 256;

// This process, for process_vm_readv; a forked child looks itself up again.
pid_t gSelf = 0;

pid_t Self() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { gSelf = 0; });
    return true;
  }();
  (void)registered;
  if (gSelf == 0) gSelf = getpid();
  return gSelf;
}

size_t ReadViaKernel(uint64_t address, void *out, size_t size) {
  // One remote element per page: transfers stop at the first element that
  // faults, which gives the exact readable prefix.
  std::vector<iovec> remote;
  uint64_t at = address;
  uint64_t left = size;
  while (left > 0) {
    uint64_t in_page = kPageSize - (at % kPageSize);
    uint64_t take = left < in_page ? left : in_page;
    remote.push_back({reinterpret_cast<void *>(at), static_cast<size_t>(take)});
    at += take;
    left -= take;
  }
  size_t done = 0;
  size_t next = 0;
  while (next < remote.size()) {
    size_t count = remote.size() - next;
    if (count > IOV_MAX) count = IOV_MAX;
    size_t want = 0;
    for (size_t i = next; i < next + count; ++i) want += remote[i].iov_len;
    iovec local{static_cast<uint8_t *>(out) + done, want};
    ssize_t got = process_vm_readv(Self(), &local, 1, &remote[next], count, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) break;
    next += count;
  }
  return done;
}

bool KernelReadsWork() {
  static const bool works = [] {
    uint64_t probe = 0x5155u;
    uint64_t copy = 0;
    return ReadViaKernel(reinterpret_cast<uint64_t>(&probe), &copy, sizeof(copy)) == sizeof(copy) && copy == probe;
  }();
  return works;
}

struct Range {
  uint64_t base;
  uint64_t size;
  bool Holds(uint64_t address, size_t bytes) const {
    return address >= base && bytes <= size && address - base <= size - bytes;
  }
};

// The readable loaded segments of the program itself (its code, constants
// and data, the module's among them in the host build); they stay mapped for
// the life of the process. Shared objects are left out: they can go.
const std::vector<Range> &ProgramSegments() {
  static const std::vector<Range> segments = [] {
    std::vector<Range> found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
          auto *out = static_cast<std::vector<Range> *>(data);
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &header = info->dlpi_phdr[i];
            if (header.p_type != PT_LOAD || (header.p_flags & PF_R) == 0) continue;
            out->push_back({info->dlpi_addr + header.p_vaddr, header.p_memsz});
          }
          return 1;  // the first object is the program
        },
        &found);
    return found;
  }();
  return segments;
}

// The readable segments of shared objects that stay loaded for the life of
// the process (the host module object: the module's own strings and GUIDs
// are the commonest pointers it hands over). Appended to, never shrunk.
constexpr size_t kMaxPermanentSegments = 16;
Range gPermanentSegments[kMaxPermanentSegments] = {};
std::atomic<size_t> gPermanentSegmentCount{0};

// The running thread's stack: from the reader's own frame to its top it is
// mapped, being in use.
bool OnOwnStack(uint64_t address, size_t size) {
  const uint64_t frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  if (OnPlatformStack(frame, 1)) {
    return address >= frame && address < kPlatformStackLimit && kPlatformStackLimit - address >= size;
  }
  // Found on first use off the platform stack: the thread's stack bounds
  // come from /proc/self/maps for the main thread, which a run on the
  // platform stack never needs to read.
  thread_local Range stack = [] {
    Range found{0, 0};
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      void *low = nullptr;
      size_t bytes = 0;
      if (pthread_attr_getstack(&attributes, &low, &bytes) == 0) found = {reinterpret_cast<uint64_t>(low), bytes};
      pthread_attr_destroy(&attributes);
    }
    return found;
  }();
  if (!stack.Holds(frame, 1)) return false;  // running on a stack of its own making
  return Range{frame, stack.base + stack.size - frame}.Holds(address, size);
}

// A plain copy when the bytes lie in memory known to be readable; false when
// the kernel has to be asked.
bool ReadKnown(uint64_t address, void *out, size_t size) {
#if QUORVEL_ASAN
  // Poisoned bytes (pool gaps, freed blocks, redzones) are read as the
  // kernel sees them, without the sanitizer's check.
  if (__asan_region_is_poisoned(reinterpret_cast<void *>(address), size) != nullptr) return false;
#endif
  for (const Range &segment : ProgramSegments()) {
    if (segment.Holds(address, size)) {
      std::memcpy(out, reinterpret_cast<const void *>(address), size);
      return true;
    }
  }
  const size_t permanent = gPermanentSegmentCount.load(std::memory_order_acquire);
  for (size_t at = 0; at < permanent; ++at) {
    if (gPermanentSegments[at].Holds(address, size)) {
      std::memcpy(out, reinterpret_cast<const void *>(address), size);
      return true;
    }
  }
  if (OnOwnStack(address, size)) {
    std::memcpy(out, reinterpret_cast<const void *>(address), size);
    return true;
  }
  return ReadHeldMapping(address, out, size);
}

}  // namespace

void NotePermanentObject(const void *inside) {
  struct Search {
    uint64_t address;
    std::vector<Range> found;
  } search{reinterpret_cast<uint64_t>(inside), {}};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *search = static_cast<Search *>(data);
        std::vector<Range> readable;
        bool holds = false;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) continue;
          const Range segment{info->dlpi_addr + header.p_vaddr, header.p_memsz};
          holds = holds || segment.Holds(search->address, 1);
          if ((header.p_flags & PF_R) != 0) readable.push_back(segment);
        }
        if (!holds) return 0;
        search->found = std::move(readable);
        return 1;
      },
      &search);
  size_t count = gPermanentSegmentCount.load(std::memory_order_relaxed);
  for (const Range &segment : search.found) {
    if (count == kMaxPermanentSegments) break;
    gPermanentSegments[count++] = segment;
  }
  gPermanentSegmentCount.store(count, std::memory_order_release);
}

size_t SafeRead(uint64_t address, void *out, size_t size) {
  if (size == 0) return 0;
  if (address == 0 || address + size < address) return 0;
  if (ReadKnown(address, out, size)) return size;
  if (KernelReadsWork()) return ReadViaKernel(address, out, size);
  // Without the system call (a sandbox that forbids it) nothing better than
  // a plain copy is possible.
  std::memcpy(out, reinterpret_cast<const void *>(address), size);
  return size;
}

std::optional<std::string> SafeReadAscii(uint64_t address, size_t max_chars) {
  std::string text;
  char chunk[kStringChunk];
  uint64_t at = address;
  while (text.size() < max_chars) {
    size_t want = kStringChunk;
    uint64_t in_page = kPageSize - (at % kPageSize);
    if (want > in_page) want = in_page;
    if (want > max_chars - text.size()) want = max_chars - text.size();
    size_t got = SafeRead(at, chunk, want);
    const void *nul = std::memchr(chunk, 0, got);
    if (nul != nullptr) {
      text.append(chunk, static_cast<const char *>(nul) - chunk);
      return text;
    }
    text.append(chunk, got);
    if (got < want) break;
    at += got;
  }
  if (text.empty() && SafeRead(address, chunk, 1) != 1) return std::nullopt;
  return text;
}

std::optional<std::u16string> SafeReadUcs2(uint64_t address, size_t max_chars) {
  // Read in pieces: a read gives its exact readable prefix, so the text ends
  // at the first unit not wholly readable, as it would unit by unit.
  constexpr size_t kUnitsPerChunk = kStringChunk / sizeof(char16_t);
  std::u16string text;
  char16_t chunk[kUnitsPerChunk];
  while (text.size() < max_chars) {
    size_t want = max_chars - text.size();
    if (want > kUnitsPerChunk) want = kUnitsPerChunk;
    const size_t got = SafeRead(address + 2 * text.size(), chunk, want * sizeof(char16_t)) / sizeof(char16_t);
    for (size_t i = 0; i < got; ++i) {
      if (chunk[i] == 0) return text;
      text.push_back(chunk[i]);
    }
    if (got < want) {
      if (text.empty()) return std::nullopt;
      break;
    }
  }
  return text;
}

void AppendUtf8(std::string &out, char16_t unit) {
  uint32_t c = unit;
  if (c >= 0xD800 && c <= 0xDFFF) {
    out.push_back('?');
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Ucs2ToUtf8(const std::u16string &text) {
  std::string out;
  for (char16_t unit : text) AppendUtf8(out, unit);
  return out;
}

namespace {

struct NotedImage {
  const void *owner;
  std::vector<LoadedSection> sections;
};
std::vector<NotedImage> gLoadedImages;

}  // namespace

void NoteLoadedImage(const void *owner, std::vector<LoadedSection> sections) {
  gLoadedImages.push_back({owner, std::move(sections)});
}

void ForgetLoadedImage(const void *owner) {
  std::erase_if(gLoadedImages, [owner](const NotedImage &image) { return image.owner == owner; });
}

bool ReadLoadedImage(uint64_t address, void *out, size_t size) {
  for (const NotedImage &image : gLoadedImages) {
    for (const LoadedSection &section : image.sections) {
      if (address >= section.address && address - section.address < section.size &&
          section.address + section.size - address >= size) {
        std::memcpy(out, reinterpret_cast<const void *>(address), size);
        return true;
      }
    }
  }
  return false;
}

}  // namespace quorvel::emu
