// The QuorvelSmm driver: its image entry frame and the platform-information
// publisher.
#pragma once

#include "Library/BaseLib.h"
#include "Uefi.h"

// Lowest acceptable firmware revision; 0 switches the check off.
extern FIXED_SETTING_DECL UINT32 _gUefiDriverRevision;
// Number of unload handlers; 0 installs none.
extern FIXED_SETTING_DECL UINT8 _gDriverUnloadImageCount;
// The module's base name, the tag of every assertion record.
extern const CHAR8 gEfiCallerBaseName[];

extern "C" {
// The image entry point, called once by the SMM dispatcher.
EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI _DriverUnloadHandler(EFI_HANDLE ImageHandle);
}

VOID EFIAPI ProcessLibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS EFIAPI ProcessModuleEntryPointList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[noreturn]] VOID EFIAPI ExitDriver(EFI_STATUS Status);
VOID EFIAPI ProcessLibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS EFIAPI ProcessModuleUnloadList(EFI_HANDLE ImageHandle);

extern EFI_STATUS mDriverEntryPointStatus;
extern BASE_LIBRARY_JUMP_BUFFER mJumpContext;

// The driver entry: publishes the platform-information record.
[[nodiscard]] EFI_STATUS EFIAPI QuorvelSmmEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#pragma pack(push, 1)
struct PLATFORM_INFO_RECORD {
  UINT32 InfoWord;
  UINT32 InfoByte;
  UINT32 InfoPair[2];
};
#pragma pack(pop)
static_assert(sizeof(PLATFORM_INFO_RECORD) == 16);
static_assert(offsetof(PLATFORM_INFO_RECORD, InfoByte) == 4);
static_assert(offsetof(PLATFORM_INFO_RECORD, InfoPair) == 8);

struct EFI_SMM_BASE2_PROTOCOL;
extern EFI_SMM_BASE2_PROTOCOL *mPlatformInfoSmmBase2;
extern EFI_SMM_SYSTEM_TABLE2 *mPlatformInfoSmst;
extern PLATFORM_INFO_RECORD *mPlatformInfo;
