// The end of a run that cannot go on after a fault of module code, for the
// fault handlers of both builds (an image's traps, the host build's guard).
#pragma once

#include <functional>
#include <string>

#include "Core/PlatformImpl.h"

namespace quorvel::emu {

// Called from a signal handler: records the fault as a Kind violation of
// Platform (when there is one), hands the report to Stop (when set), prints
// "quorvel-emu: <Who> faulted: <Detail>" on stderr and exits with Code.
[[noreturn]] void EndRunAfterFault(Platform *platform, const char *kind, const std::string &detail,
                                   const std::function<void(const RunReport &)> &stop, const char *who, int code);

}  // namespace quorvel::emu
