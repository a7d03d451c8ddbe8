// The serial-port hooks a scenario takes over ([[serial_hook]]). The hooks
// are the platform's part of the module's serial-port set-up: each receives
// a record the set-up built (or nothing) and answers a status. While module
// code of such a platform runs, the first byte of each taken-over hook in
// the running image is a breakpoint; the trap goes on at the platform's hook
// below (through the service gate, like any call of the module into the
// platform), which logs the call with the record it received, changes the
// record as the scenario says, and returns to the hook's caller with the
// scenario's answer. The same code serves the host build (its breakpoint
// lands in this program's own handler) and the image (in the image's trap
// handler).
#include "QuorvelEmu/SerialPortHooks.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Core/CallGate.h"
#include "Core/Containment.h"
#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Library/SerialPort/SerialPortLib.h"
#include "Memory/SafeMemory.h"

namespace quorvel::emu {
namespace {

// The rows' fields are the module's records.
constexpr bool FieldsMatch() {
  constexpr size_t info[] = {
      offsetof(UART_REGISTER_INFO, Size),           offsetof(UART_REGISTER_INFO, RegisterBase),
      offsetof(UART_REGISTER_INFO, RegisterStride), offsetof(UART_REGISTER_INFO, UseMmio),
      offsetof(UART_REGISTER_INFO, Reserved1),      offsetof(UART_REGISTER_INFO, ClockRate),
      offsetof(UART_REGISTER_INFO, Reserved2),      offsetof(UART_REGISTER_INFO, FifoSize),
      offsetof(UART_REGISTER_INFO, DevicePath),     offsetof(UART_REGISTER_INFO, DevicePathBufferSize)};
  constexpr size_t line[] = {offsetof(UART_LINE_SETTINGS, Size),
                             offsetof(UART_LINE_SETTINGS, BaudRate),
                             offsetof(UART_LINE_SETTINGS, Parity),
                             offsetof(UART_LINE_SETTINGS, StopBits),
                             offsetof(UART_LINE_SETTINGS, DataBits),
                             offsetof(UART_LINE_SETTINGS, Reserved1),
                             offsetof(UART_LINE_SETTINGS, Reserved2),
                             offsetof(UART_LINE_SETTINGS, Reserved3),
                             offsetof(UART_LINE_SETTINGS, Reserved4),
                             offsetof(UART_LINE_SETTINGS, DevicePath),
                             offsetof(UART_LINE_SETTINGS, DevicePathBufferSize)};
  if (std::size(info) != std::size(kUartRegisterInfoFields) || std::size(line) != std::size(kUartLineSettingsFields)) {
    return false;
  }
  for (size_t i = 0; i < std::size(info); ++i) {
    if (kUartRegisterInfoFields[i].offset != info[i]) return false;
  }
  for (size_t i = 0; i < std::size(line); ++i) {
    if (kUartLineSettingsFields[i].offset != line[i]) return false;
  }
  return kSerialPortHooks[0].record_size == sizeof(UART_REGISTER_INFO) &&
         kSerialPortHooks[1].record_size == sizeof(UART_LINE_SETTINGS);
}
static_assert(FieldsMatch());

constexpr uint8_t kInt3 = 0xCC;

const SerialHookSpec *TakenOver(const Platform &platform, const char *hook) {
  for (const SerialHookSpec &spec : platform.scenario.serial_hooks) {
    if (spec.hook == hook) return &spec;
  }
  return nullptr;
}

// What the hook answers when the scenario does not say: the fixed setting
// as this run has it.
EFI_STATUS DefaultAnswer(const Platform &platform, const SerialPortHookInfo &hook) {
  const auto setting = platform.scenario.settings.find(hook.status_setting);
  return setting != platform.scenario.settings.end() ? setting->second : hook.build_answer;
}

uint64_t FieldValue(const std::vector<uint8_t> &record, const HookRecordField &field) {
  uint64_t value = 0;
  for (size_t i = 0; i < field.width; ++i) value |= uint64_t{record[field.offset + i]} << (8 * i);
  return value;
}

std::string FieldText(const std::vector<uint8_t> &record, const HookRecordField &field) {
  const uint64_t value = FieldValue(record, field);
  return field.address ? FormatText(FMT_COMPILE("{}=0x{:X}"), field.name, value)
                       : FormatText(FMT_COMPILE("{}={}"), field.name, value);
}

// The record's fields the builder wrote, or those that differ from Before.
std::string FieldsText(const SerialPortHookInfo &hook, const std::vector<uint8_t> &record,
                       const std::vector<uint8_t> *before) {
  std::string text;
  for (const HookRecordField &field : hook.fields) {
    const bool show = before == nullptr ? field.written : FieldValue(record, field) != FieldValue(*before, field);
    if (!show) continue;
    if (!text.empty()) text += ' ';
    text += FieldText(record, field);
  }
  return text;
}

void Apply(const SerialHookEditSpec &edit, std::vector<uint8_t> &record) {
  switch (edit.kind) {
    case SerialHookEditSpec::Kind::Set:
      for (size_t i = 0; i < edit.width; ++i) record[edit.offset + i] = static_cast<uint8_t>(edit.value >> (8 * i));
      break;
    case SerialHookEditSpec::Kind::Replace:
      std::copy(edit.bytes.begin(), edit.bytes.end(), record.begin() + static_cast<ptrdiff_t>(edit.offset));
      break;
    case SerialHookEditSpec::Kind::Drop: {
      const auto at = record.begin() + static_cast<ptrdiff_t>(edit.offset);
      record.erase(at, at + static_cast<ptrdiff_t>(edit.count));
      record.resize(record.size() + edit.count, 0);
      break;
    }
    case SerialHookEditSpec::Kind::Cut: {
      std::fill(record.begin() + static_cast<ptrdiff_t>(edit.offset), record.end(), 0);
      const uint32_t size = static_cast<uint32_t>(edit.offset);
      std::memcpy(record.data(), &size, sizeof(size));
      break;
    }
  }
}

EFI_STATUS RunHook(const SerialPortHookInfo &hook, void *record) {
  Platform *platform = AttachedPlatform();
  if (platform == nullptr) return hook.build_answer;
  const SerialHookSpec *spec = TakenOver(*platform, hook.name);
  if (spec == nullptr) return DefaultAnswer(*platform, hook);
  return ServeTrap(hook.name, [&](ServiceCall &call) -> EFI_STATUS {
    const EFI_STATUS answer = spec->status.value_or(DefaultAnswer(*platform, hook));
    if (hook.argument == nullptr) return answer;
    std::vector<uint8_t> before(hook.record_size);
    const bool readable = record != nullptr &&
                          SafeRead(reinterpret_cast<uint64_t>(record), before.data(), before.size()) == before.size();
    call.arguments = FormatText(FMT_COMPILE("{}={}"), hook.argument, PointerText(record));
    if (!readable) {
      call.Violation("bad-argument", FormatText(FMT_COMPILE("{} {} is not a readable {}-byte record"), hook.argument,
                                                PointerText(record), hook.record_size));
      return answer;
    }
    call.arguments += " {" + FieldsText(hook, before, nullptr) + "}";
    if (call.injected) return *call.injected;
    std::vector<uint8_t> after = before;
    for (const SerialHookEditSpec &edit : spec->edits) Apply(edit, after);
    if (after == before) {
      call.arguments += " -> record unchanged";
    } else if (call.OutPointerAllowed(record, after.size(), hook.argument)) {
      std::memcpy(record, after.data(), after.size());
      call.arguments += " -> {" + FieldsText(hook, after, &before) + "}";
    }
    return answer;
  });
}

EFI_STATUS EFIAPI PlatformUartRegisterInfoHook(UART_REGISTER_INFO *Info) {
  return RunHook(kSerialPortHooks[0], Info);
}
EFI_STATUS EFIAPI PlatformUartLineSettingsHook(UART_LINE_SETTINGS *Settings) {
  return RunHook(kSerialPortHooks[1], Settings);
}
EFI_STATUS EFIAPI PlatformUartPlatformHook() {
  return RunHook(kSerialPortHooks[2], nullptr);
}

// The platform's hooks as module code reaches them: through the service
// gate, in the order of kSerialPortHooks.
void *const *GatedHooks() {
  static void *hooks[] = {reinterpret_cast<void *>(&PlatformUartRegisterInfoHook),
                          reinterpret_cast<void *>(&PlatformUartLineSettingsHook),
                          reinterpret_cast<void *>(&PlatformUartPlatformHook)};
  static_assert(std::size(hooks) == std::size(kSerialPortHooks));
  static const bool gated = [] {
    GateServiceSlots(hooks, std::size(hooks));
    return true;
  }();
  (void)gated;
  return hooks;
}

// A breakpoint in place of a hook's first byte, while a platform that takes
// the hook over runs module code.
struct HookPatch {
  const Platform *owner;
  uint8_t *at;
  uint8_t original;
  const void *target;
};
std::vector<HookPatch> gPatches;
std::vector<std::pair<const Platform *, int>> gDepths;

bool WriteCodeByte(uint8_t *at, uint8_t value) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void *low = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(at) & ~(page - 1));
  // Executable throughout: the page may hold code that runs meanwhile.
  if (mprotect(low, page, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return false;
  *at = value;
  mprotect(low, page, PROT_READ | PROT_EXEC);
  return true;
}

// The host build's breakpoints land here; any other trap goes where it went
// before.
struct sigaction gPreviousTrap {};

void OnHookTrap(int signal, siginfo_t *info, void *raw) {
  auto &context = *static_cast<ucontext_t *>(raw);
  const uint64_t at = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]) - 1;
  if (const void *target = SerialPortHookTarget(at); target != nullptr) {
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uint64_t>(target));
    return;
  }
  ChainToPreviousHandler(gPreviousTrap, signal, info, raw);
}

void InstallTrapHandler() {
  static bool installed = false;
  if (installed) return;
  struct sigaction action {};
  action.sa_sigaction = OnHookTrap;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGTRAP, &action, &gPreviousTrap) == 0) installed = true;
}

int &Depth(const Platform &platform) {
  for (auto &[owner, depth] : gDepths) {
    if (owner == &platform) return depth;
  }
  return gDepths.emplace_back(&platform, 0).second;
}

void Arm(Platform &platform, ModuleImage &image) {
  void *const *targets = GatedHooks();
  for (size_t i = 0; i < std::size(kSerialPortHooks); ++i) {
    const SerialPortHookInfo &hook = kSerialPortHooks[i];
    if (TakenOver(platform, hook.name) == nullptr) continue;
    auto *at = static_cast<uint8_t *>(const_cast<void *>(image.RoutineAddress(hook.name)));
    if (at == nullptr) {
      platform.AddViolation("platform-error", fmt::format("{} cannot be taken over: image {} has no routine of that "
                                                          "name that the platform can find",
                                                          hook.name, image.Name()));
      continue;
    }
    const bool armed = std::any_of(gPatches.begin(), gPatches.end(), [&](const HookPatch &p) { return p.at == at; });
    if (armed) continue;
    const uint8_t original = *at;
    InstallTrapHandler();
    if (!WriteCodeByte(at, kInt3)) {
      platform.AddViolation("platform-error",
                            FormatText(FMT_COMPILE("{} cannot be taken over: its code is not writable"), hook.name));
      continue;
    }
    gPatches.push_back({&platform, at, original, targets[i]});
  }
}

}  // namespace

void EnterSerialHookScope(Platform &platform, ModuleImage *image) {
  ++Depth(platform);
  if (image != nullptr) Arm(platform, *image);
}

void LeaveSerialHookScope(Platform &platform) {
  int &depth = Depth(platform);
  if (--depth > 0) return;
  for (auto at = gPatches.rbegin(); at != gPatches.rend(); ++at) {
    if (at->owner == &platform) (void)WriteCodeByte(at->at, at->original);
  }
  gPatches.erase(
      std::remove_if(gPatches.begin(), gPatches.end(), [&](const HookPatch &p) { return p.owner == &platform; }),
      gPatches.end());
  gDepths.erase(
      std::remove_if(gDepths.begin(), gDepths.end(), [&](const auto &entry) { return entry.first == &platform; }),
      gDepths.end());
}

const void *SerialPortHookTarget(uint64_t address) {
  for (const HookPatch &patch : gPatches) {
    if (reinterpret_cast<uint64_t>(patch.at) == address) return patch.target;
  }
  return nullptr;
}

}  // namespace quorvel::emu
