// The host build of the module as the platform reaches it. quorvel-emu holds
// no module code of its own: for a host-build run it loads the host module
// object (QuorvelSmmHost.so, beside the tool in a build, in
// lib/quorvel-smm/ once installed) the first time something below needs it,
// so that a process that runs the firmware image holds only the image's copy
// of the module's names. A program that links the module in (the tests, the
// benchmarks, the fuzz targets) uses that copy and loads nothing.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::emu {

// The host module object is missing, cannot be loaded, or was built for
// another quorvel-emu; the message names its path and the reason.
class HostModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file name of the host module object.
constexpr const char *kHostModuleFileName = "QuorvelSmmHost.so";

// Where the host build's routine Name starts (a step routine of the
// platform's list), or nullptr for a name the list does not hold. Loads the
// host module on first use; throws HostModuleError when it cannot.
const void *HostModuleRoutine(std::string_view name);
// Where the host build keeps its module global Name (one of
// ModuleGlobalNames()), or nullptr for a name the list does not hold.
void *HostModuleGlobal(std::string_view name);

// Whether the host build is bound in this process (linked in, or loaded);
// never loads it.
bool HostModuleBound();
// The path of the loaded host module object; "" when it is linked in or not
// loaded.
std::string HostModulePath();

// The coverage counters of the host build (coverage builds; nothing
// otherwise, and nothing while it is not bound): a forked run clears the
// counts it inherited and writes its own before it ends.
void ResetHostModuleCoverage();
void DumpHostModuleCoverage();

}  // namespace quorvel::emu
