// GUID copy and compare: GUIDs are handled as 16 bytes of memory.
#include "Library/BaseMemoryLib.h"

EFI_GUID *EFIAPI CopyGuid(EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid) {
  return (EFI_GUID *)CopyMem(DestinationGuid, SourceGuid, sizeof(EFI_GUID));
}

BOOLEAN EFIAPI CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  return CompareMem(Guid1, Guid2, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}
