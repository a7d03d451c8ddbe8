// Reads of dynamic settings. Inside SMM the SMM instance of EFI_PCD_PROTOCOL
// is located on the first read and reused; until it exists, and outside SMM,
// the boot-time instance answers.
#include "Guid/QuorvelGuids.h"
#include "Library/ServiceTables.h"
#include "SettingsAccess.h"

EFI_PCD_PROTOCOL *EFIAPI GetPiSettingsProtocol() {
  if (mSettingsSmst != NULL) {
    if (mSmmPiSettingsProtocol != NULL) {
      return mSmmPiSettingsProtocol;
    }
    EFI_STATUS Status = mSettingsSmst->SmmLocateProtocol(const_cast<EFI_GUID *>(&gEfiPcdProtocolGuid), nullptr,
                                                         (VOID **)&mSmmPiSettingsProtocol);
    if (!EFI_ERROR(Status) && mSmmPiSettingsProtocol != NULL) {
      return mSmmPiSettingsProtocol;
    }
    // Searched again on the next read.
    mSmmPiSettingsProtocol = nullptr;
  }

  if (mPiSettingsProtocol != NULL) {
    return mPiSettingsProtocol;
  }
  if (gBS != NULL) {
    EFI_STATUS Status =
        gBS->LocateProtocol(const_cast<EFI_GUID *>(&gEfiPcdProtocolGuid), nullptr, (VOID **)&mPiSettingsProtocol);
    if (EFI_ERROR(Status)) {
      mPiSettingsProtocol = nullptr;
    }
  }
  return mPiSettingsProtocol;
}

UINT64 EFIAPI LibPcdGetEx64(const EFI_GUID *Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Settings = GetPiSettingsProtocol();
  if (Settings == NULL) {
    return 0;
  }
  return Settings->Get64(Guid, TokenNumber);
}
