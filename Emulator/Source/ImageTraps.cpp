// The process-wide trap set-up and the per-thread record of what runs:
// image code or platform code. The signal handlers themselves are in
// ImageTrapsHandlers.cpp.
#include "ImageTraps.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ImageTrapsState.h"
#include "PlatformImpl.h"
#include "ServiceCall.h"

namespace quorvel::emu {
namespace {

// The handlers run on a stack of their own: a fault may come from image code
// whose stack is spent, and a fault report renders the whole run report.
constexpr size_t kAlternateStackSize = 256 * 1024;

struct TrapSession {
  std::weak_ptr<ImageTraps> owner;
  std::vector<MmioRange> reserved;
  PreviousHandlers previous;
  stack_t previous_stack{};
  void *stack = nullptr;
};

TrapSession gSession;
std::vector<const TrappedImage *> gTrappedImages;

thread_local ThreadTrapState tState;

void SetTscTrap(bool trapped) {
  if (tState.tsc_trapped == trapped) return;
  ApplyTscTrap(trapped);
  tState.tsc_trapped = trapped;
}

void Sync() {
  SetTscTrap(tState.image_code && TscReadsUseVirtualClock());
}

}  // namespace

ThreadTrapState &TrapState() {
  return tState;
}

const std::vector<const TrappedImage *> &TrappedImages() {
  return gTrappedImages;
}

const std::vector<MmioRange> &ReservedMmioRanges() {
  return gSession.reserved;
}

const PreviousHandlers &PreviousSignalHandlers() {
  return gSession.previous;
}

void ApplyTscTrap(bool trapped) {
  (void)prctl(PR_SET_TSC, trapped ? PR_TSC_SIGSEGV : PR_TSC_ENABLE, 0, 0, 0);
}

bool ImageHostingAvailable(std::string *why) {
#if defined(__SANITIZE_ADDRESS__)
  if (why != nullptr) {
    *why =
        "this is the sanitizer build: AddressSanitizer handles SIGSEGV itself and keeps its shadow memory at the "
        "addresses from 0x7FFF8000 up, where the PCI Express window lies, so image code cannot be trapped here; run "
        "images with the host build";
  }
  return false;
#else
  int state = 0;
  if (prctl(PR_GET_TSC, &state, 0, 0, 0) != 0) {
    if (why != nullptr) *why = "this kernel cannot make TSC reads trap (prctl PR_GET_TSC failed)";
    return false;
  }
  return true;
#endif
}

std::shared_ptr<ImageTraps> ImageTraps::Acquire(const std::vector<MmioRange> &ranges) {
  std::string why;
  if (!ImageHostingAvailable(&why)) throw ImageHostingError(why);
  std::shared_ptr<ImageTraps> traps = gSession.owner.lock();
  if (traps == nullptr) {
    traps = std::shared_ptr<ImageTraps>(new ImageTraps());
    traps->Install();
    gSession.owner = traps;
  }
  for (const auto &range : ranges) traps->Reserve(range);
  return traps;
}

void ImageTraps::Install() {
  gSession.stack = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gSession.stack == MAP_FAILED) {
    gSession.stack = nullptr;
    throw ImageHostingError("no memory for the trap handlers' stack");
  }
  stack_t stack{};
  stack.ss_sp = gSession.stack;
  stack.ss_size = kAlternateStackSize;
  sigaltstack(&stack, &gSession.previous_stack);
  InstallTrapHandlers(gSession.previous);
}

void ImageTraps::Reserve(const MmioRange &range) {
  const std::string error = ReserveMmioRange(range);
  if (!error.empty()) throw ImageHostingError(error);
}

std::string ReserveMmioRange(const MmioRange &range) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t first = range.base / page * page;
  const uint64_t end = (range.base + range.size + page - 1) / page * page;
  // The end of the reservation that holds At, or 0 when none does.
  const auto reserved_end = [](uint64_t at) -> uint64_t {
    for (const MmioRange &r : gSession.reserved) {
      if (at >= r.base && at - r.base < r.size) return r.base + r.size;
    }
    return 0;
  };
  // The first reservation above At (Limit when there is none before it).
  const auto next_reserved = [](uint64_t at, uint64_t limit) {
    for (const MmioRange &r : gSession.reserved) {
      if (r.base > at && r.base < limit) limit = r.base;
    }
    return limit;
  };
  // Reservation by reservation, so that a range that shares pages with one
  // reserved before takes only the pages it adds. Reservations are whole
  // pages and never overlap, so whole reservations and the gaps between them
  // are stepped over at once rather than page by page.
  for (uint64_t at = first; at < end;) {
    if (const uint64_t skip_to = reserved_end(at); skip_to != 0) {
      at = skip_to;
      continue;
    }
    const uint64_t run = next_reserved(at, end);
    void *want = reinterpret_cast<void *>(at);
    void *got =
        mmap(want, run - at, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want) {
      const int error = errno;
      if (got != MAP_FAILED) munmap(got, run - at);
      const std::string why = got != MAP_FAILED
                                  ? "the kernel put the mapping elsewhere (MAP_FIXED_NOREPLACE needs Linux 4.17)"
                              : error == EEXIST ? "this process already maps memory there"
                                                : std::strerror(error);
      return fmt::format("{} (0x{:X}..0x{:X}) cannot be reserved for trapping image accesses: {}", range.name,
                         range.base, range.base + range.size - 1, why);
    }
    gSession.reserved.push_back({range.name, at, run - at});
    at = run;
  }
  return "";
}

ImageTraps::~ImageTraps() {
  RestoreTrapHandlers(gSession.previous);
  SetTscTrap(false);
  for (const auto &range : gSession.reserved) munmap(reinterpret_cast<void *>(range.base), range.size);
  gSession.reserved.clear();
  sigaltstack(&gSession.previous_stack, nullptr);
  if (gSession.stack != nullptr) munmap(gSession.stack, kAlternateStackSize);
  gSession.stack = nullptr;
}

void ImageTraps::Add(const TrappedImage *image) {
  gTrappedImages.push_back(image);
}

void ImageTraps::Remove(const TrappedImage *image) {
  gTrappedImages.erase(std::remove(gTrappedImages.begin(), gTrappedImages.end(), image), gTrappedImages.end());
}

void EnterImageCode() {
  tState.resume.push_back(tState.image_code);
  tState.image_code = true;
  if (++tState.image_depth == 1) {
    if (Platform *platform = AttachedPlatform(); platform != nullptr) SyncMmioReservations(*platform);
  }
  Sync();
}

void LeaveImageCode() {
  if (!tState.resume.empty()) {
    tState.image_code = tState.resume.back();
    tState.resume.pop_back();
  }
  if (tState.image_depth > 0) --tState.image_depth;
  Sync();
}

PlatformCodeScope::PlatformCodeScope() : image_code_(tState.image_code) {
  if (!image_code_) return;
  tState.image_code = false;
  Sync();
}

PlatformCodeScope::~PlatformCodeScope() {
  if (!image_code_) return;
  tState.image_code = true;
  Sync();
}

}  // namespace quorvel::emu
