// Setting up access to the settings protocols at load: the boot-time
// instances are located, the SMM system table is kept inside SMM, and a
// runtime-code image outside SMM has its protocol pointers converted when the
// firmware switches to virtual addressing.
#include "Guid/QuorvelGuids.h"
#include "Library/ServiceTables.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SmmBase2.h"
#include "SettingsAccess.h"

MODULE_STATE PCD_PROTOCOL *mSettingsProtocol = nullptr;
MODULE_STATE EFI_PCD_PROTOCOL *mPiSettingsProtocol = nullptr;
MODULE_STATE GET_PCD_INFO_PROTOCOL *mSettingsInfoProtocol = nullptr;
MODULE_STATE EFI_GET_PCD_INFO_PROTOCOL *mPiSettingsInfoProtocol = nullptr;
MODULE_STATE EFI_PCD_PROTOCOL *mSmmPiSettingsProtocol = nullptr;
MODULE_STATE EFI_SMM_SYSTEM_TABLE2 *mSettingsSmst = nullptr;
MODULE_STATE EFI_EVENT mSettingsAddressChangeEvent = nullptr;

namespace {

// Locates a boot-time protocol into *Interface, leaving it NULL when absent.
VOID LocateInto(const EFI_GUID *Guid, VOID **Interface) {
  *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID *>(Guid), nullptr, Interface))) {
    *Interface = nullptr;
  }
}

// TRUE when the image's loaded-image protocol says it is runtime code.
BOOLEAN ImageIsRuntimeCode(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, const_cast<EFI_GUID *>(&gEfiLoadedImageProtocolGuid), (VOID **)&LoadedImage);
  return !EFI_ERROR(Status) && LoadedImage != NULL && LoadedImage->ImageCodeType == EfiRuntimeServicesCode;
}

}  // namespace

EFI_STATUS EFIAPI SettingsAccessConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  if (gBS == NULL) {
    return EFI_NOT_READY;
  }
  LocateInto(&gPcdProtocolGuid, (VOID **)&mSettingsProtocol);
  LocateInto(&gEfiPcdProtocolGuid, (VOID **)&mPiSettingsProtocol);
  LocateInto(&gGetPcdInfoProtocolGuid, (VOID **)&mSettingsInfoProtocol);
  LocateInto(&gEfiGetPcdInfoProtocolGuid, (VOID **)&mPiSettingsInfoProtocol);

  // A failed lookup of the SMM base protocol counts as outside SMM.
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  BOOLEAN InSmm = FALSE;
  EFI_STATUS Status =
      gBS->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, (VOID **)&SmmBase2);
  if (!EFI_ERROR(Status) && SmmBase2 != NULL) {
    (VOID) SmmBase2->InSmm(SmmBase2, &InSmm);
  }

  if (InSmm) {
    EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
    Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
    mSettingsSmst = EFI_ERROR(Status) ? nullptr : Smst;
    return Status;
  }

  if (!ImageIsRuntimeCode(ImageHandle)) {
    return EFI_SUCCESS;
  }
  EFI_EVENT Event = nullptr;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SettingsAddressChangeNotify, nullptr,
                              &gEfiEventVirtualAddressChangeGuid, &Event);
  mSettingsAddressChangeEvent = EFI_ERROR(Status) ? nullptr : Event;
  return Status;
}

// The SMM instance, the SMM system table and the event handle are left as
// they are: none of them is used through a virtual address.
// A protocol that was never found leaves its pointer NULL; there is nothing
// to convert, and ConvertPointer refuses NULL without EFI_OPTIONAL_PTR.
static VOID ConvertSettingsPointer(VOID **Pointer) {
  if (*Pointer != NULL) {
    (VOID) gRT->ConvertPointer(0, Pointer);
  }
}

VOID EFIAPI SettingsAddressChangeNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  ConvertSettingsPointer((VOID **)&mSettingsProtocol);
  ConvertSettingsPointer((VOID **)&mPiSettingsProtocol);
  ConvertSettingsPointer((VOID **)&mSettingsInfoProtocol);
  ConvertSettingsPointer((VOID **)&mPiSettingsInfoProtocol);
}

EFI_STATUS EFIAPI SettingsAccessDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  if (mSettingsSmst != NULL || gBS == NULL) {
    return EFI_SUCCESS;
  }
  if (ImageIsRuntimeCode(ImageHandle) && mSettingsAddressChangeEvent != NULL) {
    (VOID) gBS->CloseEvent(mSettingsAddressChangeEvent);
  }
  return EFI_SUCCESS;
}
