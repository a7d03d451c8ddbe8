// Entry points of the two GetVariable services.
#pragma once

#include "Uefi/UefiSpec.h"

namespace quorvel::emu {

EFI_GET_VARIABLE RuntimeGetVariableEntry();
EFI_GET_VARIABLE SmmGetVariableEntry();

}  // namespace quorvel::emu
