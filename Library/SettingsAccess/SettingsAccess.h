// Reads of dynamic settings (PCD entries resolved at run time, named by a
// token-space GUID and a token number) through the firmware's settings
// protocols: the SMM instance inside SMM, the boot-time one otherwise.
#pragma once

#include "Protocol/PiPcd.h"
#include "Uefi.h"

// Boot-time instances, located at load; NULL when not found.
extern PCD_PROTOCOL *mSettingsProtocol;
extern EFI_PCD_PROTOCOL *mPiSettingsProtocol;
extern GET_PCD_INFO_PROTOCOL *mSettingsInfoProtocol;
extern EFI_GET_PCD_INFO_PROTOCOL *mPiSettingsInfoProtocol;
// The SMM instance, located on first use inside SMM.
extern EFI_PCD_PROTOCOL *mSmmPiSettingsProtocol;
// Set only when the library was constructed inside SMM.
extern EFI_SMM_SYSTEM_TABLE2 *mSettingsSmst;
// Created only outside SMM for a runtime-code image.
extern EFI_EVENT mSettingsAddressChangeEvent;

[[nodiscard]] EFI_STATUS EFIAPI SettingsAccessConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS EFIAPI SettingsAccessDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI SettingsAddressChangeNotify(EFI_EVENT Event, VOID *Context);

// The EFI_PCD_PROTOCOL instance reads go through, or NULL when there is none.
EFI_PCD_PROTOCOL *EFIAPI GetPiSettingsProtocol();
// The 64-bit value of a dynamic setting, exactly as the protocol returns it;
// 0 when no settings instance can be found.
UINT64 EFIAPI LibPcdGetEx64(const EFI_GUID *Guid, UINTN TokenNumber);
