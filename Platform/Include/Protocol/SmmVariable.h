// EFI_SMM_VARIABLE_PROTOCOL: the variable services as SMM drivers reach them.
#pragma once

#include "Uefi/UefiSpec.h"

struct EFI_SMM_VARIABLE_PROTOCOL {
  EFI_GET_VARIABLE SmmGetVariable;
  VOID *SmmGetNextVariableName;
  VOID *SmmSetVariable;
  VOID *SmmQueryVariableInfo;
};
static_assert(sizeof(EFI_SMM_VARIABLE_PROTOCOL) == 32);
