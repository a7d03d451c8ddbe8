// The process-wide trap set-up and the per-thread record of what runs:
// image code or platform code. The signal handlers themselves are in
// ImageTrapsHandlers.cpp.
#include "Image/ImageTraps.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Core/Containment.h"
#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Image/ImageTrapsState.h"
#include "Image/PeImageMap.h"
#include "Memory/AddressSanitizer.h"
#include "Memory/SafeMemory.h"

namespace quorvel::emu {
namespace {

// The handlers run on a stack of their own: a fault may come from image code
// whose stack is spent, and a fault report renders the whole run report.
constexpr size_t kAlternateStackSize = 256 * 1024;

// The set-up outlives the copies that use it: once in place it stays (the
// handlers, the alternate stack and the PCI Express window's reservation)
// until ReleaseImageTraps, so that loading the next copy costs no system
// calls for it. With no copy loaded the handlers pass every signal on to the
// handlers from before.
struct TrapSession {
  std::weak_ptr<ImageTraps> owner;
  bool installed = false;
  std::vector<MmioRange> reserved;
  PreviousHandlers previous;
  stack_t previous_stack{};
  void *stack = nullptr;
  bool system_calls_trapped = false;
};

TrapSession gSession;
std::vector<const TrappedImage *> gTrappedImages;

thread_local ThreadTrapState tState;

void SetTscTrap(bool trapped) {
  if (tState.tsc_trapped == trapped) return;
  ApplyTscTrap(trapped);
  tState.tsc_trapped = trapped;
}

// TSC reads fault for the whole of an image run: from the first call into
// image code until control is back with the platform for good, so that
// every TSC read of the image is the platform's, timed by its clock and
// counted (on the real clock the handler reads the host's TSC for it). The
// firmware services the image calls meanwhile keep the trap: none of the
// platform's code reads the TSC with the virtual clock, and any TSC read
// that still meets the trap outside the image (the C library's clock, the
// real clock's times in the logs) is carried out natively by the handler.
// One switch on and one off per run, instead of one pair around every
// service call and trap.
void Sync() {
  SetTscTrap(tState.image_depth > 0);
}

// Bytes at the far end of a thread's stack that image code carried out by
// the handlers never uses: the main thread's stack grows on demand, and the
// kernel keeps a guard gap below it that an access must not reach. Image
// code that goes that deep runs natively and meets the guard itself.
constexpr uint64_t kStackEndMargin = 2 * 1024 * 1024;

void LearnStack() {
  if (tState.stack_known) return;
  tState.stack_known = true;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void *low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0 && size > 2 * kStackEndMargin) {
    tState.stack_low = reinterpret_cast<uint64_t>(low) + kStackEndMargin;
    tState.stack_high = reinterpret_cast<uint64_t>(low) + size;
  }
  pthread_attr_destroy(&attributes);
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
#if QUORVEL_ASAN
  if (why != nullptr) {
    *why =
        "this is the sanitizer build: AddressSanitizer handles SIGSEGV itself and keeps its shadow memory at the "
        "addresses from 0x7FFF8000 up, where the PCI Express window lies, so image code cannot be trapped here; run "
        "images with the host build";
  }
  return false;
#else
  // The kernel's answer does not change; it is asked once.
  static const bool kTscTraps = [] {
    int state = 0;
    return prctl(PR_GET_TSC, &state, 0, 0, 0) == 0;
  }();
  if (!kTscTraps) {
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
  const bool fresh = !gSession.installed;
  if (traps == nullptr) {
    traps = std::shared_ptr<ImageTraps>(new ImageTraps());
    traps->Install();
    gSession.owner = traps;
  }
  try {
    for (const auto &range : ranges) traps->Reserve(range);
  } catch (...) {
    // A first load that fails leaves nothing of the traps behind.
    traps.reset();
    if (fresh) ReleaseImageTraps();
    throw;
  }
  return traps;
}

// A system call made by image code is trapped (SIGSYS) before the kernel
// carries it out, so that module code can never end the process, write the
// tool's output or change its memory map: the filter traps every system
// call whose instruction lies in the image arena, whatever its number or
// architecture (int 0x80 included). A filter cannot be taken back; it
// stays for the life of the process and its children, where nothing runs
// in the arena.
static void InstallSystemCallFilter() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  static_assert(kImageArenaBase % (1ull << 32) == 0 && kImageArenaSize <= (1ull << 32));
  constexpr uint32_t kIpLow = offsetof(seccomp_data, instruction_pointer);
  constexpr uint32_t kIpHigh = kIpLow + 4;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIpHigh),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kImageArenaBase >> 32), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIpLow),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<uint32_t>(kImageArenaSize), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
    // Images still run; a system call of theirs is then not caught.
    return;
  }
  gSession.system_calls_trapped = true;
}

void ImageTraps::Install() {
  if (gSession.installed) {
    // Kept from an earlier copy: only what someone else replaced meanwhile
    // is put back.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp != gSession.stack) {
      stack_t stack{};
      stack.ss_sp = gSession.stack;
      stack.ss_size = kAlternateStackSize;
      sigaltstack(&stack, &gSession.previous_stack);
    }
    ReinstateTrapHandlers(gSession.previous);
    return;
  }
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
  InstallSystemCallFilter();
  SetImageAddressNamer(&NameImageAddress, kImageArenaBase, kImageArenaSize);
  gSession.installed = true;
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
    gSession.reserved.push_back({range.name, at, run - at, range.kept});
    at = run;
  }
  return "";
}

// The last copy is gone: TSC reads run natively again, and the ranges of
// this platform's devices (which the next scenario may place differently)
// are given back. The rest stays for the next copy.
ImageTraps::~ImageTraps() {
  SetTscTrap(false);
  std::vector<MmioRange> kept;
  for (const auto &range : gSession.reserved) {
    if (range.kept) {
      kept.push_back(range);
    } else {
      munmap(reinterpret_cast<void *>(range.base), range.size);
    }
  }
  gSession.reserved = std::move(kept);
}

void ReleaseImageTraps() {
  if (!gSession.owner.expired() || !gSession.installed) return;
  RestoreTrapHandlers(gSession.previous);
  SetTscTrap(false);
  for (const auto &range : gSession.reserved) munmap(reinterpret_cast<void *>(range.base), range.size);
  gSession.reserved.clear();
  sigaltstack(&gSession.previous_stack, nullptr);
  if (gSession.stack != nullptr) munmap(gSession.stack, kAlternateStackSize);
  gSession.stack = nullptr;
  gSession.installed = false;
}

void ImageTraps::Add(const TrappedImage *image) {
  gTrappedImages.push_back(image);
  // A loaded copy's sections stay mapped and readable while it is loaded, so
  // the platform may read them without a fault-free probe.
  std::vector<LoadedSection> sections;
  for (const PeSectionLayout &section : image->sections) sections.push_back({section.address, section.size});
  NoteLoadedImage(image, std::move(sections));
}

void ImageTraps::Remove(const TrappedImage *image) {
  ForgetLoadedImage(image);
  gTrappedImages.erase(std::remove(gTrappedImages.begin(), gTrappedImages.end(), image), gTrappedImages.end());
}

void EnterImageCode() {
  if (++tState.image_depth == 1) {
    LearnStack();
    if (Platform *platform = AttachedPlatform(); platform != nullptr) SyncMmioReservations(*platform);
  }
  Sync();
}

void LeaveImageCode() {
  if (tState.image_depth > 0) --tState.image_depth;
  Sync();
}

}  // namespace quorvel::emu
