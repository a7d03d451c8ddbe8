// EFI_LOADED_IMAGE_PROTOCOL (UEFI specification).
#pragma once

#include "Uefi/UefiSpec.h"

#pragma pack(push, 8)
// Lays out the record firmware keeps for a loaded image, giving its memory range, load options and
// the unload handler firmware calls to remove it.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
#pragma pack(pop)
// Both memory types are 4 bytes wide and share the slot from 80 to 88, so Unload follows without
// padding.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
