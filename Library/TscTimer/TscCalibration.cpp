// Measuring the TSC frequency: the TSC ticks that pass while the ACPI
// power-management timer moves 3580 ticks (about one millisecond).
#include "Library/DebugLib.h"
#include "Library/HardwareAccess.h"
#include "Library/PciExpressLib.h"
#include "Library/TscTimer/TscTimer.h"

FIXED_SETTING UINT16 AcpiIoBaseDefault = 0x0500;

namespace {

// Makes sure the chipset decodes the ACPI I/O block; a platform that left it
// off gets the default base first.
VOID EnableAcpiDecoding() {
  const UINTN Control =
      PCI_LIB_ADDRESS(ACPI_CHIPSET_BUS, ACPI_CHIPSET_DEVICE, ACPI_DECODE_FUNCTION, ACPI_CONTROL_REGISTER);
  if ((PciRead8(Control) & ACPI_CONTROL_DECODE_ENABLE) != 0) {
    return;
  }
  (VOID) PciWrite16(PCI_LIB_ADDRESS(ACPI_CHIPSET_BUS, ACPI_CHIPSET_DEVICE, ACPI_DECODE_FUNCTION, ACPI_BASE_REGISTER),
                    AcpiIoBaseDefault);
  (VOID) PciOr8(Control, ACPI_CONTROL_DECODE_ENABLE);
}

// The timer's port from the ACPI base the chipset actually uses. Ports are
// 16 bits wide, so the sum is too.
UINT16 PmTimerPort() {
  UINT16 AcpiBase =
      PciRead16(PCI_LIB_ADDRESS(ACPI_CHIPSET_BUS, ACPI_CHIPSET_DEVICE, ACPI_BASE_FUNCTION, ACPI_BASE_REGISTER));
  return (UINT16)((AcpiBase & ACPI_BASE_ADDRESS_MASK) + ACPI_PM_TIMER_OFFSET);
}

}  // namespace

UINT64 EFIAPI CalibrateTscFrequency() {
  EnableAcpiDecoding();
  const UINT16 TimerPort = PmTimerPort();

  const UINT32 StartReading = IoRead32(TimerPort);
  const UINT64 StartCount = AsmReadTsc();

  // The first reading follows the start count without a pause. The 32-bit
  // difference tests the 24-bit count, so a wrap in between does not matter.
  UINT32 Reads = 0;
  for (;;) {
    const UINT32 CurrentReading = IoRead32(TimerPort);
    if (((StartReading + TSC_CALIBRATION_WAIT_TICKS - CurrentReading) & ACPI_PM_TIMER_WAIT_DONE_BIT) != 0) {
      break;
    }
    Reads++;
    if (Reads >= TSC_CALIBRATION_TIMER_READ_LIMIT) {
      DEBUG((DEBUG_ERROR, "TSC calibration: ACPI PM timer at port 0x%x stopped; TSC frequency unknown\n",
             (UINT32)TimerPort));
      return 0;
    }
    CpuPause();
  }

  const UINT64 EndCount = AsmReadTsc();
  return (EndCount - StartCount) * TSC_CALIBRATION_PERIODS_PER_SECOND;
}
