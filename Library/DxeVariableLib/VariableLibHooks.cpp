// Platform hooks on the stored pointers of the variable library. A platform
// that relocates or protects these values would act here; this one does not.
#include "VariableLib.h"

EFI_STATUS EFIAPI VariableLibPointerHook(VOID *StoredPointer) {
  (VOID) StoredPointer;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VariableLibPointerReleaseHook(VOID *StoredPointer) {
  (VOID) StoredPointer;
  return EFI_UNSUPPORTED;
}
