// The platform's serial-port hooks. This platform changes neither record and
// needs no preparation; what each hook answers is a build setting, so that a
// platform build can stop the set-up or let it go on.
#include "Library/SerialPort/SerialPortLib.h"

FIXED_SETTING EFI_STATUS UartRegisterInfoHookStatus = EFI_UNSUPPORTED;
FIXED_SETTING EFI_STATUS UartLineSettingsHookStatus = EFI_UNSUPPORTED;
FIXED_SETTING EFI_STATUS UartPlatformHookStatus = EFI_SUCCESS;

EFI_STATUS EFIAPI UartRegisterInfoHook(UART_REGISTER_INFO *Info) {
  (VOID) Info;
  return UartRegisterInfoHookStatus;
}

EFI_STATUS EFIAPI UartLineSettingsHook(UART_LINE_SETTINGS *Settings) {
  (VOID) Settings;
  return UartLineSettingsHookStatus;
}

EFI_STATUS EFIAPI UartPlatformHook() {
  return UartPlatformHookStatus;
}
