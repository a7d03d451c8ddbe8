// The host build's table of what the platform reaches in it. Built into the
// host module object and into programs that link the module in.
#include "Module/HostModuleExports.h"

#if defined(QUORVEL_COVERAGE)
extern "C" void __gcov_reset(void);
extern "C" void __gcov_dump(void);
#endif

extern "C" {
extern uint8_t __start_quorvel_state[];
extern uint8_t __stop_quorvel_state[];
extern uint8_t __start_quorvel_settings[];
extern uint8_t __stop_quorvel_settings[];
}

namespace quorvel::emu {
namespace {

// Settings are const in the firmware build; the host build patches its copy.
template <typename T>
void *Address(T &object) {
  return const_cast<void *>(static_cast<const void *>(&object));
}
template <typename F>
void *RoutineAddress(F *routine) {
  return reinterpret_cast<void *>(routine);
}

template <typename T, size_t N>
constexpr size_t Count(const T (&)[N]) {
  return N;
}

// Built on first use: an address taken through a cast is no constant, and
// a program with the module linked in may ask before its static data is set.
const HostModuleExports &Exports() {
  static const HostModuleSymbol globals[] = {
#define QUORVEL_MODULE_GLOBAL(Name) {#Name, Address(Name), sizeof(Name), nullptr},
#include "Module/HostModuleNames.inc"
  };
  static const HostModuleSymbol settings[] = {
#define QUORVEL_FIXED_SETTING(Name) {#Name, Address(Name), sizeof(Name), nullptr},
#define QUORVEL_FIXED_BYTE_SETTING(Name) {#Name, Address(Name), sizeof(Name), "bytes"},
#include "Module/HostModuleNames.inc"
  };
  static const HostModuleSymbol routines[] = {
#define QUORVEL_STEP_ROUTINE(Name) {#Name, RoutineAddress(&Name), 0, nullptr},
#include "Module/HostModuleNames.inc"
  };
  static const HostModuleSymbol timed[] = {
#define QUORVEL_TIMED_ROUTINE(Kind, Name) {#Name, RoutineAddress(&Name), 0, Kind},
#include "Module/HostModuleNames.inc"
  };
  static const HostModuleExports exports = {
      kHostModuleExportsVersion,
      sizeof(HostModuleExports),
      &_ModuleEntryPoint,
      __start_quorvel_state,
      __stop_quorvel_state,
      __start_quorvel_settings,
      __stop_quorvel_settings,
      globals,
      Count(globals),
      settings,
      Count(settings),
      routines,
      Count(routines),
      timed,
      Count(timed),
#if defined(QUORVEL_COVERAGE)
      &__gcov_reset,
      &__gcov_dump,
#else
      nullptr,
      nullptr,
#endif
  };
  return exports;
}

}  // namespace
}  // namespace quorvel::emu

extern "C" __attribute__((visibility("default"))) const quorvel::emu::HostModuleExports *QuorvelHostModuleExports() {
  return &quorvel::emu::Exports();
}
