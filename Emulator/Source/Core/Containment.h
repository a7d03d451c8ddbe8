// Containment of module code that misbehaves: how a run the platform must
// stop ends (the report as far as the run got, exit code 3), the watchdog
// that bounds a run in host time and in virtual time, and how a place in
// module code is named in a violation.
//
// Safe points: the run is stopped only where nothing of the platform or the
// C library is half done, which is
//   - while module code itself runs (it holds no lock of the platform or the
//     C library: it reaches them only through services and the hardware
//     seam), and
//   - at the edges of platform code that module code called: a service's
//     entry and exit, after a hardware access, after a trap is served.
// Platform code that module code called runs inside a PlatformCodeScope; a
// budget found spent in there is acted on at its next safe point.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Core/PlatformImpl.h"

namespace quorvel::emu {

// ---- the end of a stopped run

// Gets the report of a stopped run (the tool prints it). SetHostFaultStop
// and SetImageFaultStop set it too.
using RunStopReport = std::function<void(const RunReport &report)>;
void SetRunStop(RunStopReport stop);
const RunStopReport &RunStop();
constexpr int kStoppedRunExitCode = 3;

// Records Kind/Detail as a violation of Platform (when there is one), hands
// the report to the stop, prints "quorvel-emu: the run was stopped: <kind>:
// <detail>" on stderr and exits with code 3.
[[noreturn]] void StopRun(Platform *platform, const char *kind, const std::string &detail);
// The first thing a stop does, before it works out what to report: the
// watchdog's alarm can no longer ring in the middle of it.
void BeginStop();

// ---- places in module code

// Names an address inside a loaded image ("QuorvelSmm.efi .text+0x1A3"), or
// returns "" for an address in none; set by the image traps.
// Image copies all lie in [ArenaBase, ArenaBase + ArenaSize).
using ImageAddressNamer = std::string (*)(uint64_t address);
void SetImageAddressNamer(ImageAddressNamer namer, uint64_t arena_base, uint64_t arena_size);
// An address of module code: inside an image as the namer gives it, else
// the host function that holds it ("host function Foo(int)+0x12").
std::string ModuleAddressText(uint64_t address);
// The function of this program or of a library loaded with it that holds
// Address, demangled, with the offset; "host code at 0x..." when none does.
std::string HostFunctionName(uint64_t address);
// Where module code is that called into the platform now: the first frames
// of this thread's stack that are not the platform's own, innermost first
// ("in QuorvelSmm.efi .text+0x40" or "in host function IoRead8(unsigned short)+0x1b, called from ...").
std::string ModuleCallerText();

// ---- platform code on behalf of module code

class PlatformCodeScope {
 public:
  PlatformCodeScope();
  ~PlatformCodeScope();
  PlatformCodeScope(const PlatformCodeScope &) = delete;
  PlatformCodeScope &operator=(const PlatformCodeScope &) = delete;
};
bool InPlatformCode();
// The service module code called that runs now on this thread (innermost),
// or nullptr.
const char *CurrentService();
class CurrentServiceScope {
 public:
  explicit CurrentServiceScope(const char *service);
  ~CurrentServiceScope();
  CurrentServiceScope(const CurrentServiceScope &) = delete;
  CurrentServiceScope &operator=(const CurrentServiceScope &) = delete;

 private:
  const char *previous_;
};

// ---- the watchdog

// The outermost call into module code of Platform begins or ends: host time
// is counted (and the host-time alarm armed) only in between.
void WatchdogEnter(Platform &platform);
void WatchdogLeave(Platform &platform);
// Sets the virtual-time deadline from the scenario's budget; at the
// platform's construction, before any access.
void WatchdogStart(Platform &platform);
// Whether a budget of Platform is spent, and which ("" when none).
std::string WatchdogSpent(const Platform &platform);
// At a safe point: stops the run with a "watchdog" violation when a budget
// is spent; Where (called only then) names the place of module code
// ("in ...").
[[noreturn]] void WatchdogStop(Platform &platform, const std::string &spent, const std::string &where);
template <typename Where>
inline void WatchdogCheck(Platform &platform, Where &&where) {
  const WatchdogState &state = platform.images.watchdog;
  if (!state.host_spent && platform.devices.hardware.Now() < state.virtual_deadline) [[likely]] {
    return;
  }
  BeginStop();
  const std::string spent = WatchdogSpent(platform);
  if (!spent.empty()) WatchdogStop(platform, spent, where());
}

// The hardware port module code of the host build calls while Platform is
// attached: the bus's own, inside a PlatformCodeScope and followed by a
// watchdog check.
HOST_HARDWARE_PORT *GuardedHardwarePort(Platform &platform);

// For a signal handler of the platform: hands a signal that is none of its
// business to the handler Previous held before it, or, if that was the
// default action, restores it and raises the signal again so that it takes
// effect as soon as the calling handler returns.
void ChainToPreviousHandler(const struct sigaction &previous, int signal, siginfo_t *info, void *context);

}  // namespace quorvel::emu
