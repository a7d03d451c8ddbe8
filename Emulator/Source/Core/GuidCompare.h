// Byte-wise equality of two GUIDs, for the platform's tables and databases.
#pragma once

#include "Uefi/UefiBaseType.h"

namespace quorvel::emu {

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);

}  // namespace quorvel::emu
