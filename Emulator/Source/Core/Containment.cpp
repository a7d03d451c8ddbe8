#include "Core/Containment.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "Core/CallGate.h"
#include "Core/ServiceCall.h"

namespace quorvel::emu {
namespace {

// The return addresses of the calling thread's frames, innermost first,
// from the caller of this function on, as backtrace(3) gives them, but
// through the unwinder linked into the program: glibc's backtrace loads
// libgcc_s on first use, a library load every process would pay for.
struct FrameWalk {
  void **frames;
  int capacity;
  int count;  // -1 while on this function's own frame
};

_Unwind_Reason_Code NoteFrame(struct _Unwind_Context *context, void *data) {
  auto *walk = static_cast<FrameWalk *>(data);
  if (walk->count >= 0) {
    if (walk->count == walk->capacity) return _URC_END_OF_STACK;
    walk->frames[walk->count] = reinterpret_cast<void *>(_Unwind_GetIP(context));
  }
  ++walk->count;
  return _URC_NO_REASON;
}

__attribute__((noinline)) int Backtrace(void **frames, int capacity) {
  FrameWalk walk{frames, capacity, -1};
  _Unwind_Backtrace(&NoteFrame, &walk);
  return walk.count < 0 ? 0 : walk.count;
}

RunStopReport gRunStop;
ImageAddressNamer gImageNamer = nullptr;
uint64_t gArenaBase = 0;
uint64_t gArenaSize = 0;
// The program's own code (the host build's module code lies there, and the
// platform's), for the alarm, which may not allocate to find out.
uint64_t gProgramCodeStart = 0;
uint64_t gProgramCodeEnd = 0;
thread_local int tPlatformDepth = 0;
thread_local const char *tCurrentService = nullptr;

void WriteStderr(const std::string &line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
}

// ---- the functions of this program, from its own symbol table

struct HostSymbol {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string name;
};

uint64_t ProgramLoadBias() {
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        *static_cast<uint64_t *>(data) = info->dlpi_addr;
        return 1;  // the first entry is the program itself
      },
      &bias);
  return bias;
}

// The program's function symbols (its .symtab: the tool is not linked to
// export them), sorted by address; empty when the file cannot be read.
const std::vector<HostSymbol> &ProgramSymbols() {
  static const std::vector<HostSymbol> *symbols = [] {
    auto *all = new std::vector<HostSymbol>;
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return all;
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      close(fd);
      return all;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return all;
    const auto *bytes = static_cast<const uint8_t *>(map);
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(bytes);
    const bool sane = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_shoff < size &&
                      header->e_shentsize == sizeof(Elf64_Shdr) &&
                      (size - header->e_shoff) / sizeof(Elf64_Shdr) >= header->e_shnum;
    if (sane) {
      const auto *sections = reinterpret_cast<const Elf64_Shdr *>(bytes + header->e_shoff);
      const uint64_t bias = ProgramLoadBias();
      for (size_t i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr &table = sections[i];
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
        const Elf64_Shdr &strings = sections[table.sh_link];
        if (table.sh_offset > size || table.sh_size > size - table.sh_offset || strings.sh_offset > size ||
            strings.sh_size > size - strings.sh_offset) {
          continue;
        }
        const auto *entries = reinterpret_cast<const Elf64_Sym *>(bytes + table.sh_offset);
        const char *names = reinterpret_cast<const char *>(bytes + strings.sh_offset);
        for (size_t j = 0; j < table.sh_size / sizeof(Elf64_Sym); ++j) {
          const Elf64_Sym &symbol = entries[j];
          if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 || symbol.st_name >= strings.sh_size) {
            continue;
          }
          const char *name = names + symbol.st_name;
          all->push_back({bias + symbol.st_value, symbol.st_size,
                          std::string(name, strnlen(name, strings.sh_size - symbol.st_name))});
        }
      }
    }
    munmap(map, size);
    std::sort(all->begin(), all->end(), [](const HostSymbol &a, const HostSymbol &b) { return a.start < b.start; });
    return all;
  }();
  return *symbols;
}

std::string Demangled(const std::string &name) {
  int status = 0;
  char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string text(plain);
  std::free(plain);
  return text;
}

// The raw (mangled) name of the function of the program holding Address.
const HostSymbol *ProgramSymbolAt(uint64_t address) {
  const std::vector<HostSymbol> &symbols = ProgramSymbols();
  auto after = std::upper_bound(symbols.begin(), symbols.end(), address,
                                [](uint64_t at, const HostSymbol &symbol) { return at < symbol.start; });
  while (after != symbols.begin()) {
    --after;
    if (address - after->start < std::max<uint64_t>(after->size, 1)) return &*after;
    if (after->size != 0) break;
  }
  return nullptr;
}

// Whether a frame's function is the platform's own (or the C++ and C
// libraries'), not module code.
bool PlatformFunction(const std::string &demangled) {
  static const char *const kPrefixes[] = {"quorvel::", "std::", "fmt::", "__", "void std::", "backtrace"};
  for (const char *prefix : kPrefixes) {
    if (demangled.rfind(prefix, 0) == 0) return true;
  }
  // Member and template functions of the platform carry their return type first.
  return demangled.find(" quorvel::emu::") != std::string::npos;
}

// ---- the host-time alarm

// One alarm per thread that runs module code, made when it is first
// needed (and again in a child of fork, which does not inherit it).
struct Alarm {
  pid_t pid = 0;
  timer_t id{};
  int grace = 0;  // rings after the budget ran out while platform code ran
};
thread_local Alarm tAlarm;
// This process's id, kept without a system call per use (a child of fork
// learns its own in the fork handler).
pid_t gProcess = 0;

pid_t Process() {
  if (gProcess == 0) {
    gProcess = getpid();
    pthread_atfork(nullptr, nullptr, [] { gProcess = getpid(); });
  }
  return gProcess;
}
constexpr int kAlarmSignal = SIGALRM;
// After the budget ran out inside platform code, the alarm rings again this
// soon, so that module code that goes on without calling the platform is
// still stopped; the platform gets this many rings to reach a safe point.
constexpr long kGraceRingNs = 10'000'000;
constexpr int kGraceRings = 200;

uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

void ArmAlarm(uint64_t ns) {
  if (tAlarm.pid != Process()) return;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
  if (ns == 0) when.it_value.tv_nsec = 1;  // 0 would disarm it
  timer_settime(tAlarm.id, 0, &when, nullptr);
}

void DisarmAlarm() {
  if (tAlarm.pid != Process()) return;
  itimerspec never{};
  timer_settime(tAlarm.id, 0, &never, nullptr);
}

std::string HostBudgetText(const Platform &platform) {
  return fmt::format("the run took more than its host-time budget of {} ms", platform.scenario.watchdog.host_ms);
}

void OnAlarm(int, siginfo_t *, void *raw) {
  RepairToolBases();
  Platform *platform = ModuleCodePlatform();
  if (platform == nullptr || platform->images.watchdog.module_depth == 0) return;  // a ring from before the last call ended
  platform->images.watchdog.host_spent = true;
  const auto *context = static_cast<const ucontext_t *>(raw);
  const uint64_t rip = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  // Module code is the image's (in the arena) or the host build's (in the
  // program, outside platform code); anything else, a library the module
  // called included, may hold a lock the stop needs.
  const bool in_image = rip - gArenaBase < gArenaSize;
  const bool in_program = rip >= gProgramCodeStart && rip < gProgramCodeEnd;
  if (!InPlatformCode() && (in_image || in_program)) {
    // Module code runs this very instruction: it holds nothing of the
    // platform or the C library, so the run can end here.
    StopRun(platform, "watchdog", fmt::format("{}, in {}", HostBudgetText(*platform), ModuleAddressText(rip)));
  }
  if (++tAlarm.grace > kGraceRings) {
    WriteStderr("quorvel-emu: the watchdog ran out and the platform reached no safe point to stop at\n");
    _exit(kStoppedRunExitCode);
  }
  ArmAlarm(kGraceRingNs);
}

void PrepareAlarm() {
  if (tAlarm.pid == Process()) return;
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = &OnAlarm;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(kAlarmSignal, &action, nullptr);
    // Warm the unwinder now (its first walk registers the program's frame
    // tables), which a stop must not have to do.
    void *frames[1];
    (void)Backtrace(frames, 1);
    return true;
  }();
  (void)installed;
  if (gProgramCodeEnd == 0) {
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *) {
          for (size_t i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
            gProgramCodeStart = info->dlpi_addr + segment.p_vaddr;
            gProgramCodeEnd = gProgramCodeStart + segment.p_memsz;
          }
          return 1;  // the program itself only
        },
        nullptr);
  }
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = kAlarmSignal;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &event, &tAlarm.id) != 0) return;
  tAlarm.pid = Process();
}

// Virtual ticks of Ms milliseconds at the scenario's TSC rate, saturated.
uint64_t VirtualTicks(uint64_t ms, uint64_t tsc_hz) {
  const unsigned __int128 ticks = static_cast<unsigned __int128>(ms) * tsc_hz / 1000;
  return ticks > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(ticks);
}

uint64_t VirtualBudgetTicks(const Platform &platform) {
  const std::optional<uint64_t> &ms = platform.scenario.watchdog.virtual_ms;
  return ms ? VirtualTicks(*ms, platform.devices.hardware.Clock().TscHz()) : kDefaultWatchdogTicks;
}

// ---- the guarded hardware port

Platform &PortPlatform(VOID *context) {
  return *static_cast<Platform *>(context);
}

template <typename Access>
auto Guarded(VOID *context, Access access) {
  Platform &platform = PortPlatform(context);
  auto result = [&] {
    PlatformCodeScope scope;
    return access(*platform.devices.hardware.Port());
  }();
  WatchdogCheck(platform, [] { return ModuleCallerText(); });
  return result;
}

// A spent budget found after an access, from the module's calling
// convention: the check (and the stop) run here, out of the way of the
// polling path.
[[gnu::noinline]] VOID EFIAPI WatchdogAfterAccess(VOID *context) {
  WatchdogCheck(PortPlatform(context), [] { return ModuleCallerText(); });
}

// Whether WatchdogCheck could find a budget spent, tested without leaving the
// polling path (in real time the clock is the host's: always checked).
inline bool WatchdogDue(Platform &platform) {
  const WatchdogState &state = platform.images.watchdog;
  const VirtualClock &clock = platform.devices.hardware.Clock();
  return state.host_spent || clock.ClockMode() == VirtualClock::Mode::Real ||
         clock.VirtualNow() >= state.virtual_deadline;
}

// Any read, by the bus's full path. Reads go to the bus itself rather than
// through its port (the bus's port guards the same calls the same way).
[[gnu::noinline]] UINT64 EFIAPI GuardedFullRead(VOID *context, HOST_ACCESS_SPACE space, UINT64 address, UINT8 width) {
  return Guarded(context, [&](HOST_HARDWARE_PORT &) -> UINT64 {
    HardwareBus &bus = PortPlatform(context).devices.hardware;
    try {
      return bus.Read(space == HostAccessIo ? BusSpace::Io : BusSpace::Mmio, address, width);
    } catch (...) {
      return FloatingBus(width);
    }
  });
}

// A polling loop's read that the armed run does not take (a repeat, or the
// run's next read before it is armed) is served here, in the module's
// calling convention and without a call out of line, inside the
// platform-code scope and followed by the watchdog's check as every access
// is; any other read takes the full path.
[[gnu::noinline]] UINT64 EFIAPI GuardedPolledRead(VOID *context, HOST_ACCESS_SPACE space, UINT64 address, UINT8 width) {
  Platform &platform = PortPlatform(context);
  if (space == HostAccessIo) {
    UINT64 value;
    ++tPlatformDepth;
    const bool served = platform.devices.hardware.TryPolledRead(address, width, value);
    --tPlatformDepth;
    if (served) {
      if (WatchdogDue(platform)) [[unlikely]]
        WatchdogAfterAccess(context);
      return value;
    }
  }
  return GuardedFullRead(context, space, address, width);
}

// WatchdogAfterAccess for a read whose value is made: a tail call away from
// the polling path, which then needs no frame of its own.
[[gnu::noinline]] UINT64 EFIAPI WatchdogAfterRead(VOID *context, UINT64 value) {
  WatchdogAfterAccess(context);
  return value;
}

// The armed run of a polling loop's reads first, with as little around it
// as it needs; every other read goes on to the path above. A run is armed
// only in virtual time, so the watchdog's test leaves out the real clock.
UINT64 EFIAPI GuardedRead(VOID *context, HOST_ACCESS_SPACE space, UINT64 address, UINT8 width) {
  Platform &platform = PortPlatform(context);
  if (space == HostAccessIo) [[likely]] {
    UINT64 value;
    ++tPlatformDepth;
    const bool served = platform.devices.hardware.TryArmedPolledRead(address, width, value);
    --tPlatformDepth;
    if (served) [[likely]] {
      const WatchdogState &state = platform.images.watchdog;
      if (state.host_spent || platform.devices.hardware.Clock().VirtualNow() >= state.virtual_deadline) [[unlikely]]
        return WatchdogAfterRead(context, value);
      return value;
    }
  }
  return GuardedPolledRead(context, space, address, width);
}

VOID EFIAPI GuardedWrite(VOID *context, HOST_ACCESS_SPACE space, UINT64 address, UINT8 width, UINT64 value) {
  (void)Guarded(context, [&](HOST_HARDWARE_PORT &bus) {
    bus.Write(bus.Context, space, address, width, value);
    return 0;
  });
}

UINT64 EFIAPI GuardedReadTsc(VOID *context) {
  return Guarded(context, [&](HOST_HARDWARE_PORT &bus) { return bus.ReadTsc(bus.Context); });
}

// A pause hint only moves the clock: served as the polling read is.
VOID EFIAPI GuardedPause(VOID *context) {
  Platform &platform = PortPlatform(context);
  ++tPlatformDepth;
  platform.devices.hardware.Pause();
  --tPlatformDepth;
  if (WatchdogDue(platform)) [[unlikely]]
    WatchdogAfterAccess(context);
}

VOID EFIAPI GuardedBreakpoint(VOID *context) {
  HOST_HARDWARE_PORT &bus = *PortPlatform(context).devices.hardware.Port();
  bus.Breakpoint(bus.Context);
}

BOOLEAN EFIAPI GuardedDeadLoopTurn(VOID *context) {
  HOST_HARDWARE_PORT &bus = *PortPlatform(context).devices.hardware.Port();
  return bus.DeadLoopTurn(bus.Context);
}

}  // namespace

// ---- the end of a stopped run

void SetRunStop(RunStopReport stop) {
  gRunStop = std::move(stop);
}

const RunStopReport &RunStop() {
  return gRunStop;
}

void BeginStop() {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, kAlarmSignal);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  DisarmAlarm();
}

void StopRun(Platform *platform, const char *kind, const std::string &detail) {
  BeginStop();
  try {
    if (platform != nullptr) {
      platform->AddViolation(kind, detail);
      if (gRunStop) gRunStop(platform->Report());
    }
  } catch (...) {
    // The reason still goes out below.
  }
  WriteStderr(fmt::format("quorvel-emu: the run was stopped: {}: {}\n", kind, detail));
  _exit(kStoppedRunExitCode);
}

// ---- places in module code

void SetImageAddressNamer(ImageAddressNamer namer, uint64_t arena_base, uint64_t arena_size) {
  gImageNamer = namer;
  gArenaBase = arena_base;
  gArenaSize = arena_size;
}

std::string HostFunctionName(uint64_t address) {
  if (const HostSymbol *symbol = ProgramSymbolAt(address); symbol != nullptr) {
    return fmt::format("{}+0x{:X}", Demangled(symbol->name), address - symbol->start);
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(address), &info) != 0) {
    if (info.dli_sname != nullptr) {
      return fmt::format("{}+0x{:X}", Demangled(info.dli_sname), address - reinterpret_cast<uint64_t>(info.dli_saddr));
    }
    // No symbol (a stripped program): the offset in its file, which does
    // not change from run to run as the address does.
    if (info.dli_fname != nullptr) {
      const char *slash = std::strrchr(info.dli_fname, '/');
      return fmt::format("host code at {}+0x{:X}", slash != nullptr ? slash + 1 : info.dli_fname,
                         address - reinterpret_cast<uint64_t>(info.dli_fbase));
    }
  }
  return "host code outside every loaded file";
}

std::string ModuleAddressText(uint64_t address) {
  if (gImageNamer != nullptr) {
    std::string inside = gImageNamer(address);
    if (!inside.empty()) return inside;
  }
  return "host function " + HostFunctionName(address);
}

std::string ModuleCallerText() {
  void *frames[32];
  const int count = Backtrace(frames, 32);
  std::vector<std::string> module;
  for (int i = 1; i < count && module.size() < 3; ++i) {
    // A return address: the call lies just before it.
    const uint64_t at = reinterpret_cast<uint64_t>(frames[i]) - 1;
    if (gImageNamer != nullptr) {
      if (std::string inside = gImageNamer(at); !inside.empty()) {
        module.push_back(inside);
        break;  // image code carries no unwind tables: the walk ends here
      }
    }
    const HostSymbol *symbol = ProgramSymbolAt(at);
    if (symbol == nullptr) continue;
    const std::string name = Demangled(symbol->name);
    if (PlatformFunction(name)) {
      if (!module.empty()) break;
      continue;
    }
    module.push_back(fmt::format("host function {}+0x{:X}", name, at + 1 - symbol->start));
  }
  if (module.empty()) return "in module code (no frame of it found)";
  std::string text = "in " + module.front();
  for (size_t i = 1; i < module.size(); ++i) text += ", called from " + module[i];
  return text;
}

// ---- platform code on behalf of module code

PlatformCodeScope::PlatformCodeScope() {
  ++tPlatformDepth;
}

PlatformCodeScope::~PlatformCodeScope() {
  --tPlatformDepth;
}

bool InPlatformCode() {
  return tPlatformDepth > 0;
}

const char *CurrentService() {
  return tCurrentService;
}

CurrentServiceScope::CurrentServiceScope(const char *service) : previous_(tCurrentService) {
  tCurrentService = service;
}

CurrentServiceScope::~CurrentServiceScope() {
  tCurrentService = previous_;
}

// ---- the watchdog

void WatchdogStart(Platform &platform) {
  const VirtualClock &clock = platform.devices.hardware.Clock();
  if (clock.ClockMode() != VirtualClock::Mode::Virtual) return;
  const uint64_t ticks = VirtualBudgetTicks(platform);
  platform.images.watchdog.virtual_deadline = ticks > std::numeric_limits<uint64_t>::max() - clock.Now()
                                           ? std::numeric_limits<uint64_t>::max()
                                           : clock.Now() + ticks;
}

void WatchdogEnter(Platform &platform) {
  WatchdogState &state = platform.images.watchdog;
  if (state.module_depth++ != 0) return;
  PrepareAlarm();
  tAlarm.grace = 0;
  state.host_entered_ns = MonotonicNs();
  const uint64_t budget = platform.scenario.watchdog.host_ms * 1'000'000u;
  ArmAlarm(state.host_used_ns >= budget ? 0 : budget - state.host_used_ns);
}

void WatchdogLeave(Platform &platform) {
  WatchdogState &state = platform.images.watchdog;
  if (--state.module_depth != 0) return;
  DisarmAlarm();
  state.host_used_ns += MonotonicNs() - state.host_entered_ns;
}

std::string WatchdogSpent(const Platform &platform) {
  const WatchdogState &state = platform.images.watchdog;
  if (state.host_spent) return HostBudgetText(platform);
  if (platform.devices.hardware.Now() >= state.virtual_deadline &&
      platform.devices.hardware.Clock().ClockMode() == VirtualClock::Mode::Virtual) {
    const std::optional<uint64_t> &ms = platform.scenario.watchdog.virtual_ms;
    return ms ? fmt::format("the run took more than its virtual-time budget of {} ms ({} TSC ticks)", *ms,
                            VirtualBudgetTicks(platform))
              : fmt::format("the run took more than its virtual-time budget of {} TSC ticks", kDefaultWatchdogTicks);
  }
  return "";
}

void WatchdogStop(Platform &platform, const std::string &spent, const std::string &where) {
  StopRun(&platform, "watchdog", fmt::format("{}, {}", spent, where));
}

HOST_HARDWARE_PORT *GuardedHardwarePort(Platform &platform) {
  HOST_HARDWARE_PORT &port = platform.images.guarded_port;
  if (port.Context == nullptr) {
    port.Context = &platform;
    port.Read = &GuardedRead;
    port.Write = &GuardedWrite;
    port.ReadTsc = &GuardedReadTsc;
    port.Pause = &GuardedPause;
    port.Breakpoint = &GuardedBreakpoint;
    port.DeadLoopTurn = &GuardedDeadLoopTurn;
  }
  return &port;
}

void ChainToPreviousHandler(const struct sigaction &previous, int signal, siginfo_t *info, void *context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && (previous.sa_flags & SA_SIGINFO) == 0) {
    previous.sa_handler(signal);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

}  // namespace quorvel::emu
