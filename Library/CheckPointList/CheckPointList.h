// The check-point list that all modules share: its head is the interface of
// gCheckPointListProtocolGuid, adopted when another module published it and
// published here otherwise.
#pragma once

#include "Library/BaseLib.h"
#include "Uefi.h"

// The shared list head; NULL until CpListLibConstructor has found or
// published it.
extern LIST_ENTRY *mCpList;

// The status of the lookup that found the head, of the installation that
// published it, EFI_OUT_OF_RESOURCES when no head could be allocated, or the
// GetSmstLocation error inside SMM.
[[nodiscard]] EFI_STATUS EFIAPI CpListLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
