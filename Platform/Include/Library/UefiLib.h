// Configuration-table lookup.
#pragma once

#include "Uefi.h"

// Table pointer of the first configuration-table entry whose vendor GUID is
// TableGuid: EFI_SUCCESS, or EFI_NOT_FOUND with *Table set to NULL.
[[nodiscard]] EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);
