// The image entry point of the driver and its unload handler: the frame that
// brings the libraries up, runs the driver entry and, when the driver fails,
// takes the libraries down again.
#include "Guid/QuorvelGuids.h"
#include "Library/DebugLib.h"
#include "Library/ServiceTables.h"
#include "Protocol/LoadedImage.h"
#include "QuorvelSmm.h"

FIXED_SETTING UINT32 _gUefiDriverRevision = 0;
FIXED_SETTING UINT8 _gDriverUnloadImageCount = 0;

const CHAR8 gEfiCallerBaseName[] = "QuorvelSmm";

EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (_gUefiDriverRevision != 0) {
    // Firmware older than the driver needs gets nothing done at all.
    if (SystemTable == NULL || SystemTable->Hdr.Revision < _gUefiDriverRevision) {
      return EFI_INCOMPATIBLE_VERSION;
    }
  }

  ProcessLibraryConstructorList(ImageHandle, SystemTable);

  if (_gDriverUnloadImageCount != 0 && gBS != NULL) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    EFI_STATUS Status =
        gBS->HandleProtocol(ImageHandle, const_cast<EFI_GUID *>(&gEfiLoadedImageProtocolGuid), (VOID **)&LoadedImage);
    ASSERT_EFI_ERROR(Status);
    if (!EFI_ERROR(Status) && LoadedImage != NULL) {
      LoadedImage->Unload = _DriverUnloadHandler;
    }
  }

  EFI_STATUS Status = ProcessModuleEntryPointList(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    ProcessLibraryDestructorList(ImageHandle, SystemTable);
  }
  return Status;
}

EFI_STATUS EFIAPI ProcessModuleUnloadList(EFI_HANDLE ImageHandle) {
  // The driver has no unload routine of its own.
  (VOID) ImageHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI _DriverUnloadHandler(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = ProcessModuleUnloadList(ImageHandle);
  if (!EFI_ERROR(Status)) {
    ProcessLibraryDestructorList(ImageHandle, gST);
  }
  return Status;
}
