// Run-time debug print level: chosen from UEFI variables inside SMM, or from
// the debug-level HOB before the SMM system table is known.
#pragma once

#include "Uefi.h"

extern FIXED_SETTING_DECL UINT32 DefaultDebugPrintLevel;

extern UINT32 mDebugPrintErrorLevel;
extern BOOLEAN mDebugPrintErrorLevelKnown;

#pragma pack(push, 1)
struct DEBUG_MESSAGE_CONFIG {
  UINT8 LevelPreset;
  UINT8 Reserved1[3];
  UINT8 CustomLevelEnable;
  UINT8 Switch[17];  // bytes 5 to 21, one per level bit
  UINT8 Reserved2[2];
};
#pragma pack(pop)
static_assert(sizeof(DEBUG_MESSAGE_CONFIG) == 24);
static_assert(offsetof(DEBUG_MESSAGE_CONFIG, CustomLevelEnable) == 4);
static_assert(offsetof(DEBUG_MESSAGE_CONFIG, Switch) == 5);

UINT32 EFIAPI GetDebugPrintErrorLevel();
[[nodiscard]] EFI_STATUS EFIAPI GetDebugLevelFromVariables(UINT32 *Level);
UINT32 EFIAPI DebugMessageConfigToLevel(const DEBUG_MESSAGE_CONFIG *Config);
[[nodiscard]] EFI_STATUS EFIAPI DebugPrintErrorLevelConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
