// The 16550-compatible serial console: where its registers are (at a fixed
// base, or behind PCI bridges) and how it is brought to the configured baud
// rate and line settings. Nothing here writes characters.
#pragma once

#include "IndustryStandard/Uart16550.h"
#include "Uefi.h"

// ---------------------------------------------------------------------------
// Fixed build settings.
extern FIXED_SETTING_DECL UINT8 UartUseMmio;
extern FIXED_SETTING_DECL UINT64 UartRegisterBase;
extern FIXED_SETTING_DECL UINT32 UartBaudRate;
extern FIXED_SETTING_DECL UINT8 UartLineControl;
extern FIXED_SETTING_DECL UINT8 UartFifoControl;
extern FIXED_SETTING_DECL UINT32 UartClockRate;
extern FIXED_SETTING_DECL UINT32 UartFifoSize;
extern FIXED_SETTING_DECL UINT32 UartRegisterStride;
// What the platform's record and preparation hooks answer.
extern FIXED_SETTING_DECL EFI_STATUS UartRegisterInfoHookStatus;
extern FIXED_SETTING_DECL EFI_STATUS UartLineSettingsHookStatus;
extern FIXED_SETTING_DECL EFI_STATUS UartPlatformHookStatus;

// One step of the PCI path to a PCI UART: every entry before the last is a
// PCI-to-PCI bridge, from the root down; the last is the UART.
#pragma pack(push, 1)
struct UART_PCI_PATH_ENTRY {
  UINT8 Device;                    // low 5 bits used; 0xFF ends the path
  UINT8 Function;                  // low 3 bits used
  UINT16 PowerManagementRegister;  // power-management control/status offset; 0: none
};
#pragma pack(pop)
static_assert(sizeof(UART_PCI_PATH_ENTRY) == 4);
static_assert(offsetof(UART_PCI_PATH_ENTRY, PowerManagementRegister) == 2);

constexpr UINT8 UART_PCI_PATH_END = 0xFF;
// Room for six bridges, the UART and the end entry.
constexpr UINTN UART_PCI_PATH_CAPACITY = 8;
extern FIXED_SETTING_DECL UART_PCI_PATH_ENTRY UartPciPath[UART_PCI_PATH_CAPACITY];

// ---------------------------------------------------------------------------
// The two records offered to the platform hooks.
constexpr UINTN UART_DEVICE_PATH_BUFFER_SIZE = 60;

#pragma pack(push, 1)
struct UART_REGISTER_INFO {
  UINT32 Size;
  UINT64 RegisterBase;
  UINT8 RegisterStride;
  UINT8 UseMmio;
  UINT16 Reserved1;
  UINT32 ClockRate;
  UINT16 Reserved2;
  UINT16 FifoSize;
  UINT64 DevicePath;
  UINT32 DevicePathBufferSize;
};

struct UART_LINE_SETTINGS {
  UINT32 Size;
  UINT64 BaudRate;
  UINT32 Parity;
  UINT32 StopBits;
  UINT8 DataBits;
  UINT8 Reserved1;
  UINT16 Reserved2;
  UINT64 Reserved3;
  UINT32 Reserved4;
  UINT64 DevicePath;
  UINT32 DevicePathBufferSize;
};
#pragma pack(pop)
static_assert(sizeof(UART_REGISTER_INFO) == 36);
static_assert(offsetof(UART_REGISTER_INFO, RegisterBase) == 4);
static_assert(offsetof(UART_REGISTER_INFO, RegisterStride) == 12);
static_assert(offsetof(UART_REGISTER_INFO, UseMmio) == 13);
static_assert(offsetof(UART_REGISTER_INFO, ClockRate) == 16);
static_assert(offsetof(UART_REGISTER_INFO, Reserved2) == 20);
static_assert(offsetof(UART_REGISTER_INFO, FifoSize) == 22);
static_assert(offsetof(UART_REGISTER_INFO, DevicePath) == 24);
static_assert(offsetof(UART_REGISTER_INFO, DevicePathBufferSize) == 32);
static_assert(sizeof(UART_LINE_SETTINGS) == 48);
static_assert(offsetof(UART_LINE_SETTINGS, BaudRate) == 4);
static_assert(offsetof(UART_LINE_SETTINGS, Parity) == 12);
static_assert(offsetof(UART_LINE_SETTINGS, StopBits) == 16);
static_assert(offsetof(UART_LINE_SETTINGS, DataBits) == 20);
static_assert(offsetof(UART_LINE_SETTINGS, Reserved1) == 21);
static_assert(offsetof(UART_LINE_SETTINGS, Reserved3) == 24);
static_assert(offsetof(UART_LINE_SETTINGS, Reserved4) == 32);
static_assert(offsetof(UART_LINE_SETTINGS, DevicePath) == 36);
static_assert(offsetof(UART_LINE_SETTINGS, DevicePathBufferSize) == 44);

// The device-path templates copied into the records' buffers.
constexpr UINTN UART_IO_DEVICE_PATH_SIZE = 16;
constexpr UINTN UART_MMIO_DEVICE_PATH_SIZE = 32;
extern const UINT8 gUartIoDevicePathTemplate[UART_IO_DEVICE_PATH_SIZE];
extern const UINT8 gUartMmioDevicePathTemplate[UART_MMIO_DEVICE_PATH_SIZE];

// ---------------------------------------------------------------------------
// FIFO enable and 64-byte FIFO: the only FIFO-control bits that reach the UART.
constexpr UINT8 UART_FIFO_CONTROL_MASK = UART_FIFO_CONTROL_ENABLE | UART_FIFO_CONTROL_64_BYTE;

// An idle transmitter shows within a few characters' time; after this many
// line-status reads the UART counts as stuck.
constexpr UINT32 UART_IDLE_WAIT_READ_LIMIT = 0x100000;

// ---------------------------------------------------------------------------
// Routines.

// The UART's register base, or 0 when no usable UART was found.
UINTN EFIAPI GetUartRegisterBase(const UART_REGISTER_INFO *Info);

// Fill the record from the fixed settings, then offer it to its hook:
// EFI_SUCCESS when the hook lets the set-up go on, EFI_ABORTED when it stops it.
[[nodiscard]] EFI_STATUS EFIAPI BuildUartRegisterInfo(UART_REGISTER_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI BuildUartLineSettings(UART_LINE_SETTINGS *Settings);

// Platform hooks. EFI_UNSUPPORTED or EFI_MEDIA_CHANGED from a record hook lets
// the set-up go on with the record as the hook left it.
[[nodiscard]] EFI_STATUS EFIAPI UartRegisterInfoHook(UART_REGISTER_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI UartLineSettingsHook(UART_LINE_SETTINGS *Settings);
[[nodiscard]] EFI_STATUS EFIAPI UartPlatformHook();

// The baud-rate divisor in 32-bit arithmetic, rounded to the nearest (a
// remainder of half a step goes up). 16 * BaudRate, taken in 32 bits, must
// not be 0.
UINT32 EFIAPI UartDivisor(UINT32 ClockRate, UINT32 BaudRate);

// Programs the UART: EFI_SUCCESS when it runs (or already ran) with the
// wanted settings; EFI_ABORTED when a record hook stopped the set-up; the
// platform hook's error; EFI_INVALID_PARAMETER for a baud rate no divisor
// can be computed for; EFI_DEVICE_ERROR when no UART was found; EFI_TIMEOUT
// when the transmitter never went idle.
[[nodiscard]] EFI_STATUS EFIAPI SerialPortInitialize();
