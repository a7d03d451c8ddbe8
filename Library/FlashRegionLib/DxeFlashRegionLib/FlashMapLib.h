// The flash device map: the layout an earlier boot phase leaves for the
// regions of the platform's flash device, the read-only queries that find a
// region by type, identity and instance, and the library that finds the map
// at load and shares one copy of it among the modules of its environment.
#pragma once

#include "Uefi.h"

// The map starts with these four ASCII characters, no terminator.
constexpr UINT8 FLASH_MAP_SIGNATURE[] = {'Q', 'F', 'D', 'M'};
constexpr UINTN FLASH_MAP_SIGNATURE_SIZE = sizeof(FLASH_MAP_SIGNATURE);

// Attribute bit that removes an entry from counting and from every lookup.
constexpr UINT32 FLASH_MAP_ENTRY_EXCLUDED = 0x2;

#pragma pack(push, 1)
struct FLASH_MAP_HEADER {
  UINT8 Signature[4];
  UINT32 Size;         // the whole map, header and entries
  UINT32 EntryOffset;  // of the first entry, from the start of the map
  UINT32 EntrySize;    // stride from one entry to the next
  UINT8 Reserved[4];   // not interpreted; counted in the checksum
  UINT64 BaseAddress;  // added to every entry's RegionOffset
};

struct FLASH_MAP_ENTRY {
  EFI_GUID RegionType;
  EFI_GUID RegionId;  // the all-zero GUID is an ordinary identity
  UINT64 RegionOffset;
  UINT64 RegionSize;
  UINT32 Attributes;
};
#pragma pack(pop)
static_assert(sizeof(FLASH_MAP_HEADER) == 28);
static_assert(offsetof(FLASH_MAP_HEADER, Size) == 4);
static_assert(offsetof(FLASH_MAP_HEADER, EntryOffset) == 8);
static_assert(offsetof(FLASH_MAP_HEADER, EntrySize) == 12);
static_assert(offsetof(FLASH_MAP_HEADER, Reserved) == 16);
static_assert(offsetof(FLASH_MAP_HEADER, BaseAddress) == 20);
static_assert(sizeof(FLASH_MAP_ENTRY) == 52);
static_assert(offsetof(FLASH_MAP_ENTRY, RegionId) == 16);
static_assert(offsetof(FLASH_MAP_ENTRY, RegionOffset) == 32);
static_assert(offsetof(FLASH_MAP_ENTRY, RegionSize) == 40);
static_assert(offsetof(FLASH_MAP_ENTRY, Attributes) == 48);

// The shortest stride that keeps entries from overlapping.
constexpr UINT32 FLASH_MAP_MINIMUM_ENTRY_SIZE = sizeof(FLASH_MAP_ENTRY);

// The map the queries read, NULL when none was found.
extern FLASH_MAP_HEADER *mFlashMap;
// TRUE once boot services have ended (outside SMM): every query refuses.
extern BOOLEAN mFlashMapBootServicesEnded;
extern BOOLEAN mFlashMapInSmm;
extern EFI_SMM_SYSTEM_TABLE2 *mFlashMapSmst;
extern EFI_EVENT mFlashMapExitEvent;

// ---- queries

// Signature, checksum and entry stride of a map: EFI_SUCCESS; EFI_NOT_FOUND
// for no map or a wrong signature; EFI_SECURITY_VIOLATION when the header
// bytes do not sum to 0; EFI_VOLUME_CORRUPTED for an EntrySize below 52.
[[nodiscard]] EFI_STATUS EFIAPI FlashMapValidateHeader(const FLASH_MAP_HEADER *Map);

// The header's BaseAddress; 0 after the end of boot services, for no map or
// a wrong signature (the checksum is not tested).
UINT64 EFIAPI FlashMapGetBaseAddress();
[[nodiscard]] EFI_STATUS EFIAPI FlashMapGetRegionCount(UINT8 *Count);
[[nodiscard]] EFI_STATUS EFIAPI FlashMapGetRegionByType(const EFI_GUID *RegionType, UINT8 Instance, EFI_GUID *RegionId,
                                                        UINT64 *RegionOffset, UINT64 *RegionSize, UINT32 *Attributes);
[[nodiscard]] EFI_STATUS EFIAPI FlashMapLocateRegionByType(const EFI_GUID *RegionType, UINT8 Instance, UINT64 *Address,
                                                           UINT64 *Size);
UINT64 EFIAPI FlashMapGetRegionAddressByType(const EFI_GUID *RegionType, UINT8 Instance);
[[nodiscard]] EFI_STATUS EFIAPI FlashMapLocateRegion(const EFI_GUID *RegionType, const EFI_GUID *RegionId,
                                                     UINT8 Instance, UINT64 *Address, UINT64 *Size);
UINT64 EFIAPI FlashMapGetRegionAddress(const EFI_GUID *RegionType, const EFI_GUID *RegionId, UINT8 Instance);
UINT64 EFIAPI FlashMapGetRegionSize(const EFI_GUID *RegionType, const EFI_GUID *RegionId, UINT8 Instance);

// ---- acquisition and sharing

[[nodiscard]] EFI_STATUS EFIAPI FlashMapLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS EFIAPI FlashMapLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI FlashMapExitBootServicesNotify(EFI_EVENT Event, VOID *Context);
// Makes *FlashMap the copy all modules of this environment share: adopts the
// installed one, else installs a copy of *FlashMap. A missing or malformed
// map is not shared: EFI_NOT_FOUND, EFI_SECURITY_VIOLATION or
// EFI_VOLUME_CORRUPTED, with *FlashMap unchanged.
[[nodiscard]] EFI_STATUS EFIAPI FlashMapShare(FLASH_MAP_HEADER **FlashMap);
