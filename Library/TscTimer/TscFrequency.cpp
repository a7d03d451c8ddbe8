// The TSC frequency: taken from the configuration-table entry that a module
// loaded earlier in this boot published, or measured once and published in
// that entry for the modules loaded later.
#include "Guid/QuorvelGuids.h"
#include "Library/DebugLib.h"
#include "Library/ServiceTables.h"
#include "Library/TscTimer/TscTimer.h"
#include "Library/UefiLib.h"

MODULE_STATE UINT64 mTscFrequency = 0;

EFI_STATUS EFIAPI TscFrequencyConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  UINT64 *TscFrequency = nullptr;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gTscFrequencyGuid, (VOID **)&TscFrequency);
  if (!EFI_ERROR(Status)) {
    ASSERT(TscFrequency != NULL);
  } else {
    // The first module of the boot measures. Without a cell to publish in
    // there is nothing to share, and the frequency stays unknown.
    TscFrequency = nullptr;
    Status =
        gBS != NULL ? gBS->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&TscFrequency) : EFI_NOT_READY;
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
      TscFrequency = nullptr;
    }
    if (TscFrequency != NULL) {
      *TscFrequency = CalibrateTscFrequency();
      // A failed install leaves the value in use here all the same.
      (VOID) gBS->InstallConfigurationTable(const_cast<EFI_GUID *>(&gTscFrequencyGuid), TscFrequency);
    }
  }
  if (TscFrequency != NULL) {
    mTscFrequency = *TscFrequency;
  }
  return EFI_SUCCESS;
}

UINT64 EFIAPI GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue) {
  if (StartValue != NULL) {
    *StartValue = 0;
  }
  if (EndValue != NULL) {
    *EndValue = ~0ULL;
  }
  return mTscFrequency;
}
