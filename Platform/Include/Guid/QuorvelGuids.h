// Every GUID the module names: the public UEFI/PI ones and the platform's own.
// The values are defined once, in the kit.
#pragma once

#include "Uefi/UefiBaseType.h"

// Public UEFI and PI identifiers.
extern const EFI_GUID gEfiSmmBase2ProtocolGuid;
extern const EFI_GUID gEfiSmmAccess2ProtocolGuid;
extern const EFI_GUID gEfiSmmVariableProtocolGuid;
extern const EFI_GUID gEfiSmmStatusCodeProtocolGuid;
extern const EFI_GUID gEfiStatusCodeRuntimeProtocolGuid;
extern const EFI_GUID gEfiLoadedImageProtocolGuid;
extern const EFI_GUID gEfiHobListGuid;
extern const EFI_GUID gEfiDxeServicesTableGuid;
extern const EFI_GUID gEfiEventExitBootServicesGuid;
extern const EFI_GUID gEfiEventVirtualAddressChangeGuid;
extern const EFI_GUID gEfiStatusCodeSpecificDataGuid;
extern const EFI_GUID gEfiGenericVariableGuid;
extern const EFI_GUID gPcdProtocolGuid;
extern const EFI_GUID gEfiPcdProtocolGuid;
extern const EFI_GUID gGetPcdInfoProtocolGuid;
extern const EFI_GUID gEfiGetPcdInfoProtocolGuid;

// The module's own identity, the caller id of its status codes.
extern const EFI_GUID gEfiCallerIdGuid;

// Platform identifiers.
extern const EFI_GUID gPlatformInfoHobGuid;
extern const EFI_GUID gSmmQuorvelProtocolGuid;
extern const EFI_GUID gDebugInfoDataGuid;
extern const EFI_GUID gDebugMessageConfigGuid;
extern const EFI_GUID gFlashDeviceMapHobGuid;
extern const EFI_GUID gRecoveryFlashDeviceMapHobGuid;
extern const EFI_GUID gFlashMapTokenSpaceGuid;
extern const EFI_GUID gFlashDeviceMapProtocolGuid;
extern const EFI_GUID gVariableRegionTypeGuid;
extern const EFI_GUID gVariableFvRegionTypeGuid;
extern const EFI_GUID gTscFrequencyGuid;
extern const EFI_GUID gBootTimestampHobGuid;
extern const EFI_GUID gUartMmioDevicePathGuid;
extern const EFI_GUID gCheckPointListProtocolGuid;
