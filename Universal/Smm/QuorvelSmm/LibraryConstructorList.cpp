// The libraries' constructors and destructors, in the order their
// dependencies need: the firmware tables first, the SMM allocations once the
// SMM system table is known, HOB users after the HOB list. A failing step is
// reported and the list goes on; it never stops the module.
#include "Library/DebugLib.h"
#include "Library/Diagnostics/DebugLevel.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PciExpressLib.h"
#include "Library/ServiceTables.h"
#include "QuorvelSmm.h"

// Runs one constructor or destructor call and reports a failure under the
// line of the list entry.
#define RUN_LIBRARY_STEP(Call)      \
  do {                              \
    EFI_STATUS StepStatus = (Call); \
    ASSERT_EFI_ERROR(StepStatus);   \
  } while (FALSE)

namespace {

// A library with nothing to set up still takes its place in the list.
EFI_STATUS EFIAPI EmptyLibraryConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  return EFI_SUCCESS;
}

}  // namespace

VOID EFIAPI ProcessLibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RUN_LIBRARY_STEP(UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(UefiBootServicesTableLibConstructor(ImageHandle, SystemTable));
  // 3: the dynamic-settings access constructor joins here.
  RUN_LIBRARY_STEP(SmmServicesTableLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(SmmMemoryAllocationLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(EmptyLibraryConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(HobLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(DebugPrintErrorLevelConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(PciExpressLibConstructor(ImageHandle, SystemTable));
  // 10: the TSC frequency constructor joins here.
  // 11: the boot timestamp constructor joins here.
  // 12: the check-point list constructor joins here.
  // 13: the serial port set-up joins here; it takes no arguments.
  // 14: the setting latch constructor joins here.
  // 15: the flash device map constructor joins here.
  // 16: the variable services constructor joins here.
  RUN_LIBRARY_STEP(DxeServicesTableLibConstructor(ImageHandle, SystemTable));
}

VOID EFIAPI ProcessLibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // 1: the variable services destructor joins here.
  // 2: the flash device map destructor joins here.
  RUN_LIBRARY_STEP(SmmMemoryAllocationLibDestructor(ImageHandle, SystemTable));
  // 4: the dynamic-settings access destructor joins here.
}
