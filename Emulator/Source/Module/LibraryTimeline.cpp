// Spans of the module's library constructors, destructors and driver entry,
// for the timeline of a host-build run. Module code in the host build is
// compiled with -finstrument-functions; these hooks see every module routine
// begin and end and keep a span for the routines of the constructor and
// destructor lists and for the driver entry, timed by the virtual clock.
// The image carries no such instrumentation, so its runs have only the spans
// the platform sees itself (entry and steps).
#include <algorithm>
#include <vector>

#include "Core/Containment.h"
#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Module/HostModuleBinding.h"

namespace quorvel::emu {
namespace {

struct TimedRoutine {
  const void *address;
  const char *kind;
  const char *name;
};

// The routines the timeline times, with the host build's addresses once it
// is bound (Module/HostModuleNames.inc lists them).
constexpr size_t kTimedCount = 0
#define QUORVEL_TIMED_ROUTINE(Kind, Name) +1
#include "Module/HostModuleNames.inc"
    ;
TimedRoutine gTimedRoutines[kTimedCount] = {};

// Every module routine passes through the entry hook (the calibration loop
// some 4,000 times a boot), nearly all of them untimed: a bit per hash of
// the address turns almost all of them away with one test.
constexpr unsigned kFilterBitsLog2 = 12;
constexpr size_t kFilterBits = size_t{1} << kFilterBitsLog2;
constexpr uint64_t kFilterHashFactor = 0x9E3779B97F4A7C15;  // 2^64 divided by the golden ratio

size_t FilterBit(const void *address) {
  return static_cast<size_t>((reinterpret_cast<uint64_t>(address) * kFilterHashFactor) >> (64 - kFilterBitsLog2));
}

// Empty (every routine turned away) until the host build is bound; filled
// before any of its code runs.
struct TimedRoutineFilter {
  uint64_t words[kFilterBits / 64];
  void Add(const void *address) {
    const size_t bit = FilterBit(address);
    words[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  bool MayHold(const void *address) const {
    const size_t bit = FilterBit(address);
    return (words[bit / 64] >> (bit % 64) & 1) != 0;
  }
};
TimedRoutineFilter gFilter = {};

const TimedRoutine *FindTimedRoutine(const void *address) {
  for (const auto &routine : gTimedRoutines) {
    if (routine.address == address) return &routine;
  }
  return nullptr;
}

// Spans opened and not yet closed: the routine and the index of its span in
// the platform's report. None of these routines is left by a long jump.
struct OpenSpan {
  const void *address;
  Platform *platform;
  size_t index;
};
thread_local std::vector<OpenSpan> tOpenSpans;
// The routine of the innermost open span, nullptr when none is open: the
// exit hook's one test for every other routine.
thread_local const void *tInnermost = nullptr;

// The hooks' work for a routine that may be timed, kept out of line so the
// test that turns the others away costs no more than itself.
__attribute__((noinline)) void EnterTimed(void *function) {
  const TimedRoutine *routine = FindTimedRoutine(function);
  if (routine == nullptr) return;
  Platform *platform = AttachedPlatform();
  if (platform == nullptr) return;
  const uint64_t now = platform->devices.hardware.Now();
  platform->observation.report.spans.push_back({routine->kind, routine->name, now, now});
  tOpenSpans.push_back({function, platform, platform->observation.report.spans.size() - 1});
  tInnermost = function;
}

__attribute__((noinline)) void ExitTimed() {
  const OpenSpan open = tOpenSpans.back();
  tOpenSpans.pop_back();
  tInnermost = tOpenSpans.empty() ? nullptr : tOpenSpans.back().address;
  if (open.platform != AttachedPlatform() || open.index >= open.platform->observation.report.spans.size()) return;
  open.platform->observation.report.spans[open.index].end = open.platform->devices.hardware.Now();
}

}  // namespace

void BindLibraryTimeline(const HostModuleExports &exports) {
  for (size_t at = 0; at < exports.timed_count && at < kTimedCount; ++at) {
    gTimedRoutines[at] = {exports.timed[at].address, exports.timed[at].kind, exports.timed[at].name};
    gFilter.Add(exports.timed[at].address);
  }
}

}  // namespace quorvel::emu

using quorvel::emu::Platform;

extern "C" void __cyg_profile_func_enter(void *function, void *call_site) __attribute__((no_instrument_function));

const void *quorvel::emu::LibraryTimelineHooks() { return reinterpret_cast<const void *>(&__cyg_profile_func_enter); }

extern "C" {

void __cyg_profile_func_enter(void *function, void *call_site) __attribute__((no_instrument_function));
void __cyg_profile_func_exit(void *function, void *call_site) __attribute__((no_instrument_function));

void __cyg_profile_func_enter(void *function, void *) {
  using namespace quorvel::emu;
  if (gFilter.MayHold(function)) {
    PlatformCodeScope in_platform;
    EnterTimed(function);
  }
}

void __cyg_profile_func_exit(void *function, void *) {
  using namespace quorvel::emu;
  if (function != nullptr && function == tInnermost) {
    PlatformCodeScope in_platform;
    ExitTimed();
  }
}

}  // extern "C"
