// The libraries' constructors and destructors, in the order their
// dependencies need: the firmware tables first, the SMM allocations once the
// SMM system table is known, HOB users after the HOB list. A failing step is
// reported and the list goes on; it never stops the module.
#include "Library/DebugLib.h"
#include "Library/Diagnostics/DebugLevel.h"
#include "Library/DxeVariableLib/VariableLib.h"
#include "Library/FlashRegionLib/DxeFlashRegionLib/FlashMapLib.h"
#include "Library/CheckPointList/CheckPointList.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PciExpressLib.h"
#include "Library/SerialPort/SerialPortLib.h"
#include "Library/ServiceTables.h"
#include "Library/TscTimer/TscTimer.h"
#include "Library/SettingsAccess/SettingsAccess.h"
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
  RUN_LIBRARY_STEP(SettingsAccessConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(SmmServicesTableLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(SmmMemoryAllocationLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(EmptyLibraryConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(HobLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(DebugPrintErrorLevelConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(PciExpressLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(TscFrequencyConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(BootTimestampConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(CpListLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(SerialPortInitialize());
  // 14: the setting latch has no effect anything observes and is left out.
  RUN_LIBRARY_STEP(FlashMapLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(VariableLibConstructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(DxeServicesTableLibConstructor(ImageHandle, SystemTable));
}

VOID EFIAPI ProcessLibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RUN_LIBRARY_STEP(VariableLibDestructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(FlashMapLibDestructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(SmmMemoryAllocationLibDestructor(ImageHandle, SystemTable));
  RUN_LIBRARY_STEP(SettingsAccessDestructor(ImageHandle, SystemTable));
}
