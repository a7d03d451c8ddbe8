// Binding the host build of the module: the copy linked into this program
// when there is one, else the host module object, found beside the program
// (a build folder) or where the install rules put it, and loaded the first
// time a host-build run needs it. Either way its table is checked row for
// row against the names this program was built with.
#include "Module/HostModuleBinding.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "Host/HostHardwarePort.h"
#include "Memory/SafeMemory.h"
#include "QuorvelEmu/HostModule.h"
#include "QuorvelEmu/HostPlatform.h"

// The hardware port the host build's hardware-access routines go through:
// the platform's, set around each call into module code. It lives in the
// program (and is exported to the host module object, as are the timeline's
// function-entry hooks), so that the platform and the module share one.
HOST_HARDWARE_PORT *gHostHardwarePort = nullptr;

// Defined only when the module is linked into this program.
extern "C" const quorvel::emu::HostModuleExports *QuorvelHostModuleExports() __attribute__((weak));

namespace quorvel::emu {
namespace {

// The rows of HostModuleNames.inc as this program knows them, built on
// first use (static data of other files may ask for them).
struct NameTables {
  std::vector<HostModuleName> globals = {
#define QUORVEL_MODULE_GLOBAL(Name) {#Name, sizeof(Name), nullptr},
#include "Module/HostModuleNames.inc"
  };
  std::vector<HostModuleName> settings = {
#define QUORVEL_FIXED_SETTING(Name) {#Name, sizeof(Name), nullptr},
#define QUORVEL_FIXED_BYTE_SETTING(Name) {#Name, sizeof(Name), "bytes"},
#include "Module/HostModuleNames.inc"
  };
  std::vector<HostModuleName> routines = {
#define QUORVEL_STEP_ROUTINE(Name) {#Name, 0, nullptr},
#include "Module/HostModuleNames.inc"
  };
  std::vector<HostModuleName> timed = {
#define QUORVEL_TIMED_ROUTINE(Kind, Name) {#Name, 0, Kind},
#include "Module/HostModuleNames.inc"
  };
};

const NameTables &Names() {
  static const NameTables tables;
  return tables;
}

struct Binding {
  const HostModuleExports *exports = nullptr;
  std::string path;
  std::vector<uint8_t> load_state;
  std::vector<uint8_t> load_settings;
};

std::mutex gLock;
Binding gBinding;

bool SameKind(const char *a, const char *b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// The first row where the object's table and this program's list differ, or "".
std::string CompareRows(const char *what, const std::vector<HostModuleName> &expected, const HostModuleSymbol *rows,
                        size_t count) {
  for (size_t at = 0; at < expected.size() || at < count; ++at) {
    if (at >= count) return fmt::format("it has no {} {}", what, expected[at].name);
    if (at >= expected.size()) return fmt::format("it has a {} {} this tool does not know", what, rows[at].name);
    const HostModuleName &want = expected[at];
    const HostModuleSymbol &have = rows[at];
    if (have.name == nullptr || std::strcmp(have.name, want.name) != 0) {
      return fmt::format("its {} #{} is {}, not {}", what, at + 1, have.name == nullptr ? "unnamed" : have.name,
                         want.name);
    }
    if (have.width != want.width || !SameKind(have.kind, want.kind)) {
      return fmt::format("its {} {} is {} bytes{}, not {}{}", what, want.name, have.width,
                         have.kind != nullptr ? fmt::format(" ({})", have.kind) : "", want.width,
                         want.kind != nullptr ? fmt::format(" ({})", want.kind) : "");
    }
    if (have.address == nullptr) return fmt::format("its {} {} has no address", what, want.name);
  }
  return "";
}

std::string CheckExports(const HostModuleExports &exports) {
  if (exports.version != kHostModuleExportsVersion || exports.size != sizeof(HostModuleExports)) {
    return fmt::format("its table has layout {} ({} bytes); this tool reads layout {} ({} bytes)", exports.version,
                       exports.size, kHostModuleExportsVersion, sizeof(HostModuleExports));
  }
  if (exports.entry == nullptr || exports.state_begin == nullptr || exports.state_end < exports.state_begin ||
      exports.settings_begin == nullptr || exports.settings_end < exports.settings_begin) {
    return "its entry point or section bounds are missing";
  }
  const NameTables &names = Names();
  for (const std::string &mismatch :
       {CompareRows("global", names.globals, exports.globals, exports.global_count),
        CompareRows("fixed setting", names.settings, exports.settings, exports.setting_count),
        CompareRows("routine", names.routines, exports.routines, exports.routine_count),
        CompareRows("timed routine", names.timed, exports.timed, exports.timed_count)}) {
    if (!mismatch.empty()) return mismatch;
  }
  for (size_t at = 0; at < exports.global_count; ++at) {
    const HostModuleSymbol &global = exports.globals[at];
    const auto *address = static_cast<const uint8_t *>(global.address);
    if (global.width > sizeof(uint64_t) || address < exports.state_begin ||
        address + global.width > exports.state_end) {
      return fmt::format("its global {} is not a value in the state section", global.name);
    }
  }
  for (size_t at = 0; at < exports.setting_count; ++at) {
    const HostModuleSymbol &setting = exports.settings[at];
    const auto *address = static_cast<const uint8_t *>(setting.address);
    if (address < exports.settings_begin || address + setting.width > exports.settings_end) {
      return fmt::format("its fixed setting {} lies outside the settings section", setting.name);
    }
  }
  return "";
}

std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program.parent_path();
}

// Beside the program (a build folder), then where the install rules put the
// object relative to the installed program.
std::vector<std::filesystem::path> Candidates() {
  const std::filesystem::path folder = ProgramFolder();
  std::vector<std::filesystem::path> candidates = {folder / kHostModuleFileName};
#if defined(QUORVEL_HOST_MODULE_INSTALL_DIR)
  candidates.push_back((folder / QUORVEL_HOST_MODULE_INSTALL_DIR / kHostModuleFileName).lexically_normal());
#endif
  return candidates;
}

const HostModuleExports *LoadObject(std::string &path) {
  const std::vector<std::filesystem::path> candidates = Candidates();
  std::error_code error;
  for (const std::filesystem::path &candidate : candidates) {
    if (std::filesystem::exists(candidate, error)) {
      path = candidate.string();
      break;
    }
  }
  if (path.empty()) {
    std::string tried;
    for (const auto &candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate.string();
    throw HostModuleError(fmt::format(
        "the host build of the module ({}) is missing: tried {}; reinstall quorvel-emu, or run the firmware image "
        "with --image",
        kHostModuleFileName, tried));
  }
  // Never closed: module code and data stay where the platform saw them.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = dlerror();
    throw HostModuleError(
        fmt::format("{}: cannot load the host build of the module: {}", path, why != nullptr ? why : "unknown error"));
  }
  using ExportsFunction = const HostModuleExports *(*)();
  auto function = reinterpret_cast<ExportsFunction>(dlsym(handle, "QuorvelHostModuleExports"));
  if (function == nullptr) {
    throw HostModuleError(fmt::format("{}: not a host build of QuorvelSmm (it has no QuorvelHostModuleExports)", path));
  }
  const HostModuleExports *exports = function();
  // Never closed, so its strings and GUIDs, which module code hands to
  // services, are read as plain copies.
  NotePermanentObject(reinterpret_cast<const void *>(function));
  return exports;
}

const Binding &Bind() {
  std::lock_guard<std::mutex> guard(gLock);
  if (gBinding.exports != nullptr) return gBinding;
  std::string path;
  const HostModuleExports *exports = QuorvelHostModuleExports != nullptr ? QuorvelHostModuleExports() : LoadObject(path);
  if (const std::string mismatch = CheckExports(*exports); !mismatch.empty()) {
    throw HostModuleError(fmt::format("{}: built from other module sources than this quorvel-emu: {}",
                                      path.empty() ? "the linked-in host build" : path, mismatch));
  }
  // No module code has run yet: the sections hold their load-time bytes.
  gBinding.load_state.assign(exports->state_begin, exports->state_end);
  gBinding.load_settings.assign(exports->settings_begin, exports->settings_end);
  gBinding.path = path;
  BindLibraryTimeline(*exports);
  gBinding.exports = exports;
  return gBinding;
}

// A program with the module linked in binds it before main, ahead of any
// module code: the module has no global constructors of its own.
[[maybe_unused]] const bool kLinkedInBound = QuorvelHostModuleExports != nullptr && Bind().exports != nullptr;

const void *FindRow(const HostModuleSymbol *rows, size_t count, std::string_view name) {
  for (size_t at = 0; at < count; ++at) {
    if (name == rows[at].name) return rows[at].address;
  }
  return nullptr;
}

}  // namespace

const HostModuleExports &HostModule() {
  return *Bind().exports;
}

const std::vector<uint8_t> &LoadTimeState() {
  return Bind().load_state;
}
const std::vector<uint8_t> &LoadTimeSettings() {
  return Bind().load_settings;
}

const std::vector<HostModuleName> &ExpectedGlobals() {
  return Names().globals;
}
const std::vector<HostModuleName> &ExpectedSettings() {
  return Names().settings;
}

const void *HostModuleRoutine(std::string_view name) {
  const HostModuleExports &exports = HostModule();
  return FindRow(exports.routines, exports.routine_count, name);
}

void *HostModuleGlobal(std::string_view name) {
  const HostModuleExports &exports = HostModule();
  return const_cast<void *>(FindRow(exports.globals, exports.global_count, name));
}

bool HostModuleBound() {
  std::lock_guard<std::mutex> guard(gLock);
  return gBinding.exports != nullptr;
}

std::string HostModulePath() {
  std::lock_guard<std::mutex> guard(gLock);
  return gBinding.path;
}

void ResetHostModuleCoverage() {
  if (HostModuleBound() && HostModule().coverage_reset != nullptr) HostModule().coverage_reset();
}

void DumpHostModuleCoverage() {
  if (HostModuleBound() && HostModule().coverage_dump != nullptr) HostModule().coverage_dump();
}

std::vector<ModuleGlobalName> ModuleGlobalNames() {
  std::vector<ModuleGlobalName> names;
  for (const HostModuleName &global : ExpectedGlobals()) names.push_back({global.name, static_cast<uint8_t>(global.width)});
  return names;
}

std::vector<std::string> HostSettingNames() {
  std::vector<std::string> names;
  for (const HostModuleName &setting : ExpectedSettings()) names.emplace_back(setting.name);
  return names;
}

std::vector<std::string> HostByteSettingNames() {
  std::vector<std::string> names;
  for (const HostModuleName &setting : ExpectedSettings()) {
    if (setting.kind != nullptr) names.emplace_back(setting.name);
  }
  return names;
}

}  // namespace quorvel::emu
