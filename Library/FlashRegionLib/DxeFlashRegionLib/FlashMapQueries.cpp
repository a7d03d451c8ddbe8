// The read-only queries of the flash device map. None keeps state or caches:
// each validates the map again and walks from the first entry. Outside SMM
// they stop serving once boot services have ended.
#include "FlashMapLib.h"
#include "FlashMapWalk.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"

// Answers lookups in the flash map held in memory, from raw entry data up to ready-to-use
// addresses. The region count and the lookup by type walk the entries themselves; the locate
// queries build on them and add the base address, and the outermost getters reduce every failure
// to 0. The constructor sets the map pointer and the sharing step may replace it, so a query made
// before then reports no map.
MODULE_STATE FLASH_MAP_HEADER *mFlashMap = nullptr;
// Stays FALSE inside SMM, because the constructor registers the exit notification only outside it.
MODULE_STATE BOOLEAN mFlashMapBootServicesEnded = FALSE;

namespace {

// Compares bytes, since GUIDs inside packed entries need not be aligned.
BOOLEAN SameGuidBytes(const VOID *Left, const VOID *Right) {
  return CompareMem(Left, Right, sizeof(EFI_GUID)) == 0;
}

BOOLEAN SignatureMatches(const FLASH_MAP_HEADER *Map) {
  return CompareMem(Map->Signature, FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE) == 0;
}

}  // namespace

EFI_STATUS EFIAPI FlashMapValidateHeader(const FLASH_MAP_HEADER *Map) {
  if (Map == NULL || !SignatureMatches(Map)) {
    return EFI_NOT_FOUND;
  }
  // The 8-bit sum covers only the 28 header bytes, so a changed entry goes unnoticed. Bytes adding
  // up to 0x300 pass; 0x301 leaves 1 and fails.
  UINT8 Sum = 0;
  const UINT8 *Bytes = (const UINT8 *)Map;
  for (UINTN Index = 0; Index < sizeof(FLASH_MAP_HEADER); Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  if (Sum != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  // A shorter stride would make the walk stand still (0) or read entries
  // through each other; such a map cannot be walked and is refused.
  if (Map->EntrySize < FLASH_MAP_MINIMUM_ENTRY_SIZE) {
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

UINT64 EFIAPI FlashMapGetBaseAddress() {
  if (mFlashMapBootServicesEnded) {
    return 0;
  }
  if (mFlashMap == NULL || !SignatureMatches(mFlashMap)) {
    return 0;
  }
  return mFlashMap->BaseAddress;
}

EFI_STATUS EFIAPI FlashMapGetRegionCount(UINT8 *Count) {
  if (mFlashMapBootServicesEnded) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = FlashMapValidateHeader(mFlashMap);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Counted = 0;
  (VOID) FlashMapWalkEntries(mFlashMap, [&](const FLASH_MAP_ENTRY *Entry) {
    if (FlashMapEntryCounted(Entry)) {
      Counted = (UINT8)(Counted + 1);
    }
    // FALSE keeps the walk going to the last entry.
    return FALSE;
  });
  *Count = Counted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashMapGetRegionByType(const EFI_GUID *RegionType, UINT8 Instance, EFI_GUID *RegionId,
                                          UINT64 *RegionOffset, UINT64 *RegionSize, UINT32 *Attributes) {
  if (mFlashMapBootServicesEnded) {
    return EFI_UNSUPPORTED;
  }
  // Instances count from 1. Without this test, 0 would equal the starting counter and the walk
  // would stop at a first entry of another type.
  if (Instance == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = FlashMapValidateHeader(mFlashMap);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Counted = 0;
  const FLASH_MAP_ENTRY *Found = FlashMapWalkEntries(mFlashMap, [&](const FLASH_MAP_ENTRY *Entry) {
    if (SameGuidBytes(&Entry->RegionType, RegionType) && FlashMapEntryCounted(Entry)) {
      Counted = (UINT8)(Counted + 1);
    }
    // The counter reaches Instance only on the entry that raised it. For types A, B, A and
    // instance 2 of A it runs 1, 1, 2, and the third entry is returned.
    return Counted == Instance;
  });
  if (Found == NULL) {
    return EFI_NOT_FOUND;
  }
  CopyMem(RegionId, &Found->RegionId, sizeof(EFI_GUID));
  *RegionOffset = Found->RegionOffset;
  *RegionSize = Found->RegionSize;
  *Attributes = Found->Attributes;
  return EFI_SUCCESS;
}

// An offset of 0x20000 on a base of 0xFF000000 gives 0xFF020000. Outputs are written only on
// success.
EFI_STATUS EFIAPI FlashMapLocateRegionByType(const EFI_GUID *RegionType, UINT8 Instance, UINT64 *Address,
                                             UINT64 *Size) {
  if (mFlashMapBootServicesEnded) {
    return EFI_UNSUPPORTED;
  }
  EFI_GUID RegionId;
  UINT64 RegionOffset;
  UINT64 RegionSize;
  UINT32 Attributes;
  EFI_STATUS Status = FlashMapGetRegionByType(RegionType, Instance, &RegionId, &RegionOffset, &RegionSize, &Attributes);
  if (EFI_ERROR(Status)) {
    // Every lookup error, a bad checksum or instance 0 included, becomes EFI_NOT_FOUND; the test
    // above keeps EFI_UNSUPPORTED distinct.
    return EFI_NOT_FOUND;
  }
  // The sum wraps modulo 2^64, as unsigned arithmetic does.
  *Address = FlashMapGetBaseAddress() + RegionOffset;
  *Size = RegionSize;
  return EFI_SUCCESS;
}

UINT64 EFIAPI FlashMapGetRegionAddressByType(const EFI_GUID *RegionType, UINT8 Instance) {
  UINT64 Address;
  UINT64 Size;
  if (EFI_ERROR(FlashMapLocateRegionByType(RegionType, Instance, &Address, &Size))) {
    return 0;
  }
  return Address;
}

// Instance 0 never matches: the match counter is compared only after it has
// counted a match, so the search ends with EFI_NOT_FOUND.
EFI_STATUS EFIAPI FlashMapLocateRegion(const EFI_GUID *RegionType, const EFI_GUID *RegionId, UINT8 Instance,
                                       UINT64 *Address, UINT64 *Size) {
  if (mFlashMapBootServicesEnded) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Count = 0;
  if (EFI_ERROR(FlashMapGetRegionCount(&Count)) || Count == 0) {
    return EFI_NOT_FOUND;
  }
  UINT8 Matches = 0;
  // The index is wider than Count: with 255 regions an 8-bit index would wrap to 0 and the loop
  // would not end.
  for (UINT16 Index = 1; Index <= Count; Index++) {
    EFI_GUID FoundId;
    UINT64 RegionOffset;
    UINT64 RegionSize;
    UINT32 Attributes;
    EFI_STATUS Status =
        FlashMapGetRegionByType(RegionType, (UINT8)Index, &FoundId, &RegionOffset, &RegionSize, &Attributes);
    // Count covers all types, so this is the usual way out once the wanted type runs out: with 5
    // regions, 2 of this type, index 3 fails.
    if (EFI_ERROR(Status)) {
      return EFI_NOT_FOUND;
    }
    // Instance counts only entries sharing type and identity. For identities X, Y, X, instance 2
    // of X is the third.
    if (SameGuidBytes(&FoundId, RegionId)) {
      Matches = (UINT8)(Matches + 1);
      if (Matches == Instance) {
        *Address = FlashMapGetBaseAddress() + RegionOffset;
        *Size = RegionSize;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

UINT64 EFIAPI FlashMapGetRegionAddress(const EFI_GUID *RegionType, const EFI_GUID *RegionId, UINT8 Instance) {
  UINT64 Address;
  UINT64 Size;
  if (EFI_ERROR(FlashMapLocateRegion(RegionType, RegionId, Instance, &Address, &Size))) {
    return 0;
  }
  return Address;
}

// Runs the same full search as the address getter; 0 can mean failure or a region recorded with
// size 0.
UINT64 EFIAPI FlashMapGetRegionSize(const EFI_GUID *RegionType, const EFI_GUID *RegionId, UINT8 Instance) {
  UINT64 Address;
  UINT64 Size;
  if (EFI_ERROR(FlashMapLocateRegion(RegionType, RegionId, Instance, &Address, &Size))) {
    return 0;
  }
  return Size;
}
