// The protocol-database services, shared by the boot-services table and the
// SMM system table: the same rules over two databases.
#pragma once

#include "Core/ServiceCall.h"

namespace quorvel::emu {

EFI_STATUS InstallProtocolCommon(ServiceCall &call, bool smm, EFI_HANDLE *handle, const EFI_GUID *protocol,
                                 EFI_INTERFACE_TYPE interface_type, VOID *interface);
EFI_STATUS UninstallProtocolCommon(ServiceCall &call, bool smm, EFI_HANDLE handle, const EFI_GUID *protocol,
                                   VOID *interface);
EFI_STATUS HandleProtocolCommon(ServiceCall &call, bool smm, EFI_HANDLE handle, const EFI_GUID *protocol,
                                VOID **interface);
EFI_STATUS LocateHandleCommon(ServiceCall &call, bool smm, EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                              VOID *search_key, UINTN *buffer_size, EFI_HANDLE *buffer);
EFI_STATUS LocateProtocolCommon(ServiceCall &call, bool smm, const EFI_GUID *protocol, VOID *registration,
                                VOID **interface);
EFI_STATUS FreePoolCommon(ServiceCall &call, bool smm, VOID *buffer);

}  // namespace quorvel::emu
