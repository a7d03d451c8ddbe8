// Names a code address of this program from its own debug information: the
// function and the source line, for the report of a host-build module fault.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::emu {

// "FlashMapFind(...) at Library/.../FlashMapQueries.cpp:57" (the innermost
// inlined function first, then " inlined into" its callers), or "" when
// the address lies in no loaded file, the file has no line information, or
// addr2line cannot be run.
std::string HostCodeName(uint64_t address);

}  // namespace quorvel::emu
