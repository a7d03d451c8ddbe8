// The register description and the line settings, assembled from the fixed
// build settings and offered to the platform's hooks, each with a device
// path that names the UART while its hook runs.
#include "Library/BaseMemoryLib.h"
#include "Library/SerialPort/SerialPortLib.h"

FIXED_SETTING UINT8 UartUseMmio = 0;
FIXED_SETTING UINT64 UartRegisterBase = 0x3F8;
FIXED_SETTING UINT32 UartBaudRate = 115200;
FIXED_SETTING UINT8 UartLineControl = 0x03;
FIXED_SETTING UINT8 UartFifoControl = 0x07;
FIXED_SETTING UINT32 UartClockRate = 1843200;
FIXED_SETTING UINT32 UartFifoSize = 64;
FIXED_SETTING UINT32 UartRegisterStride = 1;

// An ACPI node with _HID PNP0501 (EISA 0x050141D0) and _UID 0, then the end
// node (UEFI device-path layout).
const UINT8 gUartIoDevicePathTemplate[UART_IO_DEVICE_PATH_SIZE] = {
    0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00,
};

// A hardware vendor node naming gUartMmioDevicePathGuid with eight zero data
// bytes, then the end node.
const UINT8 gUartMmioDevicePathTemplate[UART_MMIO_DEVICE_PATH_SIZE] = {
    0x01, 0x04, 0x1C, 0x00, 0xE9, 0xD4, 0x6F, 0xE7, 0x30, 0x0A, 0xA9, 0x4C, 0x95, 0x40, 0xD7, 0x99,
    0x53, 0x4C, 0xC4, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00,
};

namespace {

// The line-settings byte after DataBits; only the hook gives it meaning.
constexpr UINT8 UART_LINE_SETTINGS_RESERVED1_VALUE = 1;

// The template that matches the register access of this build.
VOID CopyDevicePath(UINT8 *Buffer) {
  ZeroMem(Buffer, UART_DEVICE_PATH_BUFFER_SIZE);
  if (UartUseMmio != 0) {
    CopyMem(Buffer, gUartMmioDevicePathTemplate, sizeof(gUartMmioDevicePathTemplate));
  } else {
    CopyMem(Buffer, gUartIoDevicePathTemplate, sizeof(gUartIoDevicePathTemplate));
  }
}

// A record hook may change the record and let the set-up go on, or stop it.
EFI_STATUS HookVerdict(EFI_STATUS HookStatus) {
  if (HookStatus == EFI_UNSUPPORTED || HookStatus == EFI_MEDIA_CHANGED) {
    return EFI_SUCCESS;
  }
  return EFI_ABORTED;
}

}  // namespace

EFI_STATUS EFIAPI BuildUartRegisterInfo(UART_REGISTER_INFO *Info) {
  UINT8 DevicePath[UART_DEVICE_PATH_BUFFER_SIZE];
  CopyDevicePath(DevicePath);
  Info->Size = sizeof(UART_REGISTER_INFO);
  Info->RegisterBase = UartRegisterBase;
  Info->RegisterStride = (UINT8)UartRegisterStride;
  Info->UseMmio = UartUseMmio != 0 ? 1 : 0;
  Info->ClockRate = UartClockRate;
  Info->Reserved2 = 0;
  Info->FifoSize = (UINT16)UartFifoSize;
  Info->DevicePath = (UINT64)(UINTN)DevicePath;
  Info->DevicePathBufferSize = UART_DEVICE_PATH_BUFFER_SIZE;
  return HookVerdict(UartRegisterInfoHook(Info));
}

EFI_STATUS EFIAPI BuildUartLineSettings(UART_LINE_SETTINGS *Settings) {
  UINT8 DevicePath[UART_DEVICE_PATH_BUFFER_SIZE];
  CopyDevicePath(DevicePath);
  Settings->Size = sizeof(UART_LINE_SETTINGS);
  Settings->BaudRate = UartBaudRate;
  Settings->Parity = (UartLineControl >> UART_LINE_CONTROL_PARITY_SHIFT) & UART_LINE_CONTROL_PARITY_MASK;
  Settings->StopBits = (UartLineControl >> UART_LINE_CONTROL_STOP_BITS_SHIFT) & UART_LINE_CONTROL_STOP_BITS_MASK;
  Settings->DataBits = UartLineControl & UART_LINE_CONTROL_DATA_BITS_MASK;
  Settings->Reserved1 = UART_LINE_SETTINGS_RESERVED1_VALUE;
  Settings->Reserved3 = 0;
  Settings->Reserved4 = 0;
  Settings->DevicePath = (UINT64)(UINTN)DevicePath;
  Settings->DevicePathBufferSize = UART_DEVICE_PATH_BUFFER_SIZE;
  return HookVerdict(UartLineSettingsHook(Settings));
}
