// The time-stamp counter as the module's performance counter: its frequency,
// measured once per boot against the ACPI power-management timer and shared
// through the configuration table, and the boot timestamp.
#pragma once

#include "Uefi.h"

// ACPI I/O base programmed when the measurement finds ACPI I/O decoding off.
extern FIXED_SETTING_DECL UINT16 AcpiIoBaseDefault;

// TSC ticks per second; 0 until TscFrequencyConstructor has run, and 0 when
// the frequency could not be learnt.
extern UINT64 mTscFrequency;
// Where the boot timestamp lives: the boot-timestamp HOB's data (when it
// holds at least 8 bytes), or the module's own sample.
extern UINT64 *mBootTimestamp;
// The sampled boot timestamp when no HOB recorded one.
extern UINT64 mSampledBootTimestamp;

// The ACPI chipset registers the measurement uses (PCI 0:31:0 and 0:31:2).
constexpr UINTN ACPI_CHIPSET_BUS = 0;
constexpr UINTN ACPI_CHIPSET_DEVICE = 31;
constexpr UINTN ACPI_DECODE_FUNCTION = 0;
constexpr UINTN ACPI_BASE_FUNCTION = 2;
constexpr UINTN ACPI_BASE_REGISTER = 0x40;
constexpr UINTN ACPI_CONTROL_REGISTER = 0x44;
constexpr UINT8 ACPI_CONTROL_DECODE_ENABLE = 0x80;
constexpr UINT16 ACPI_BASE_ADDRESS_MASK = 0xFFFC;
// The power-management timer's offset in the ACPI I/O block, and its rate.
constexpr UINT16 ACPI_PM_TIMER_OFFSET = 8;
constexpr UINT64 ACPI_PM_TIMER_FREQUENCY = 3579545;

// The measurement waits until the timer has moved this many ticks past its
// start reading: bit 23 of (start + 3579 - current) turns on at 3580 ticks,
// also across the wrap of the 24-bit count. 3580 ticks count as one
// millisecond, so the TSC ticks in between times 1000 are ticks per second.
constexpr UINT32 TSC_CALIBRATION_WAIT_TICKS = 3579;
constexpr UINT32 ACPI_PM_TIMER_WAIT_DONE_BIT = 0x00800000;
constexpr UINT64 TSC_CALIBRATION_PERIODS_PER_SECOND = 1000;
// A working timer needs some thousands of reads for the wait (a port read
// takes 0.3 to 1 microseconds); after this many the timer counts as stopped
// and the frequency as unknown.
constexpr UINT32 TSC_CALIBRATION_TIMER_READ_LIMIT = 0x40000;

// Counter samples taken for the boot timestamp when no HOB recorded it.
constexpr UINTN BOOT_TIMESTAMP_SAMPLES = 10;

// Always EFI_SUCCESS; neither argument is used.
[[nodiscard]] EFI_STATUS EFIAPI TscFrequencyConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS EFIAPI BootTimestampConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The current TSC.
UINT64 EFIAPI GetPerformanceCounter();
// Writes 0 through StartValue and all ones through EndValue, each when it is
// not NULL, and returns the TSC frequency.
UINT64 EFIAPI GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue);
// TSC ticks per second, measured against the ACPI power-management timer;
// 0 when the timer does not move.
UINT64 EFIAPI CalibrateTscFrequency();
