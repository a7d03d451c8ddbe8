// The SMM system table (EFI_SMM_SYSTEM_TABLE2) from the public PI
// specification (volume 4). Members this module never calls keep their slot as
// an untyped pointer.
#pragma once

#include "Uefi/UefiSpec.h"

// Describes the service table through which SMM code allocates pool, publishes configuration
// tables, and installs, watches and locates protocols. The function types come first, then the
// table whose slots hold them, and the assertions pin the slots to fixed offsets. The layout is a
// binary contract with the firmware that fills the table, so slots cannot be reordered, dropped or
// resized.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);

// Declared ahead of its body because the install function type below takes a pointer to the table
// that in turn holds that function.
struct EFI_SMM_SYSTEM_TABLE2;
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(const EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                                 const EFI_GUID *Guid, VOID *Table,
                                                                 UINTN TableSize);

#pragma pack(push, 8)
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  // Four pointer slots, 32 bytes in all, stand in for the embedded I/O structure; they carry the
  // offset from 48 to 80, where SmmAllocatePool must start.
  VOID *SmmIo[4];
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  VOID *SmmAllocatePages;
  VOID *SmmFreePages;
  VOID *SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  // An array of pointers indexed by processor number, parallel to CpuSaveStateSize; valid indexes
  // run from 0 to NumberOfCpus - 1.
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  VOID *SmiManage;
  VOID *SmiHandlerRegister;
  VOID *SmiHandlerUnRegister;
};
#pragma pack(pop)
// The 4-byte revision at offset 32 is followed by 4 bytes of padding, which puts this 8-byte
// pointer at 40.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);
