// Lookup in the system table's configuration table.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/ServiceTables.h"
#include "Library/UefiLib.h"

// Scans the entries gST points to and stores the first GUID match's pointer in *Table, which stays
// null on a miss.
EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  ASSERT(TableGuid != NULL);
  ASSERT(Table != NULL);
  if (TableGuid == NULL || Table == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = nullptr;
  // gST stays null until UefiBootServicesTableLibConstructor runs, so lookups before that find
  // nothing.
  if (gST == NULL || gST->ConfigurationTable == NULL) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
