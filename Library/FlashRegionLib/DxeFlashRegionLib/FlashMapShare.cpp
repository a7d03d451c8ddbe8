// Sharing one copy of the flash device map among all modules of an
// environment: the first module installs a copy under
// gFlashDeviceMapProtocolGuid, every later one adopts it. The copy is never
// freed or uninstalled.
#include "FlashMapLib.h"
#include "Guid/QuorvelGuids.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/ServiceTables.h"

namespace {

// Line under which a failed allocation of the copy is reported.
constexpr UINTN FLASH_MAP_COPY_ALLOCATION_CHECK_LINE = 516;

// The services of the environment the module runs in: the SMM protocol
// database and SMRAM inside SMM, boot services outside.
struct SHARING_SERVICES {
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_ALLOCATE_POOL AllocatePool;
};

BOOLEAN ChooseServices(SHARING_SERVICES *Services) {
  if (mFlashMapInSmm) {
    if (mFlashMapSmst == NULL) {
      return FALSE;
    }
    Services->LocateProtocol = mFlashMapSmst->SmmLocateProtocol;
    Services->InstallProtocolInterface = mFlashMapSmst->SmmInstallProtocolInterface;
    Services->AllocatePool = mFlashMapSmst->SmmAllocatePool;
    return TRUE;
  }
  if (gBS == NULL) {
    return FALSE;
  }
  Services->LocateProtocol = gBS->LocateProtocol;
  Services->InstallProtocolInterface = gBS->InstallProtocolInterface;
  Services->AllocatePool = gBS->AllocatePool;
  return TRUE;
}

// A map is copied only when its header holds: the signature, the checksum,
// a Size that covers the header itself and an entry stride the walk can use.
EFI_STATUS ValidateForCopy(const FLASH_MAP_HEADER *Map) {
  EFI_STATUS Status = FlashMapValidateHeader(Map);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Map->Size < sizeof(FLASH_MAP_HEADER)) {
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI FlashMapShare(FLASH_MAP_HEADER **FlashMap) {
  SHARING_SERVICES Services;
  if (!ChooseServices(&Services)) {
    return EFI_NOT_READY;
  }

  VOID *Shared = nullptr;
  EFI_STATUS Status = Services.LocateProtocol(const_cast<EFI_GUID *>(&gFlashDeviceMapProtocolGuid), nullptr, &Shared);
  if (!EFI_ERROR(Status)) {
    *FlashMap = (FLASH_MAP_HEADER *)Shared;
    return Status;
  }

  // Nothing to share: no map was found (address 0 included), or its header
  // is malformed. The module keeps reading what it found, unshared.
  Status = ValidateForCopy(*FlashMap);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  const UINTN Size = (*FlashMap)->Size;
  VOID *Copy = nullptr;
  Status = Services.AllocatePool(EfiRuntimeServicesData, Size, &Copy);
  if (EFI_ERROR(Status)) {
    ASSERT_AT_LINE(FALSE, FLASH_MAP_COPY_ALLOCATION_CHECK_LINE);
    return Status;
  }
  CopyMem(Copy, *FlashMap, Size);
  *FlashMap = (FLASH_MAP_HEADER *)Copy;

  EFI_HANDLE Handle = nullptr;
  return Services.InstallProtocolInterface(&Handle, const_cast<EFI_GUID *>(&gFlashDeviceMapProtocolGuid),
                                           EFI_NATIVE_INTERFACE, Copy);
}
