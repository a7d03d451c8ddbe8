// The platform hooks the module's serial-port set-up calls, one row each:
// the name the call log and the scenario use, the record the hook receives
// and that record's fields, and what this build's hook answers. The scenario
// reader, the platform's own hooks and the call log read these rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Uefi/UefiBaseType.h"

namespace quorvel::emu {

// One field of a hook's record: its name, byte offset and width in bytes.
// A field the record's builder leaves unwritten holds whatever its stack
// held, so the call log does not show it unless a hook changed it. The log
// shows an address field in hex, every other in decimal.
struct HookRecordField {
  const char *name;
  uint8_t offset;
  uint8_t width;
  bool written = true;
  bool address = false;
};

inline constexpr HookRecordField kUartRegisterInfoFields[] = {
    {"Size", 0, 4},
    {"RegisterBase", 4, 8, true, true},
    {"RegisterStride", 12, 1},
    {"UseMmio", 13, 1},
    {"Reserved1", 14, 2, false},
    {"ClockRate", 16, 4},
    {"Reserved2", 20, 2},
    {"FifoSize", 22, 2},
    {"DevicePath", 24, 8, true, true},
    {"DevicePathBufferSize", 32, 4},
};

inline constexpr HookRecordField kUartLineSettingsFields[] = {
    {"Size", 0, 4},
    {"BaudRate", 4, 8},
    {"Parity", 12, 4},
    {"StopBits", 16, 4},
    {"DataBits", 20, 1},
    {"Reserved1", 21, 1},
    {"Reserved2", 22, 2, false},
    {"Reserved3", 24, 8},
    {"Reserved4", 32, 4},
    {"DevicePath", 36, 8, true, true},
    {"DevicePathBufferSize", 44, 4},
};

struct SerialPortHookInfo {
  const char *name;
  const char *argument;  // the record pointer's name; nullptr for a hook without a record
  size_t record_size;    // 0 for a hook without a record
  std::span<const HookRecordField> fields;
  // What this build's hook answers, and the fixed build setting that holds
  // it (the host build may patch it).
  EFI_STATUS build_answer;
  const char *status_setting;
};

inline constexpr SerialPortHookInfo kSerialPortHooks[] = {
    {"UartRegisterInfoHook", "Info", 36, kUartRegisterInfoFields, EFI_UNSUPPORTED, "UartRegisterInfoHookStatus"},
    {"UartLineSettingsHook", "Settings", 48, kUartLineSettingsFields, EFI_UNSUPPORTED, "UartLineSettingsHookStatus"},
    {"UartPlatformHook", nullptr, 0, {}, EFI_SUCCESS, "UartPlatformHookStatus"},
};

constexpr const SerialPortHookInfo *FindSerialPortHook(std::string_view name) {
  for (const SerialPortHookInfo &hook : kSerialPortHooks) {
    if (name == hook.name) return &hook;
  }
  return nullptr;
}

constexpr const HookRecordField *FindHookField(const SerialPortHookInfo &hook, std::string_view name) {
  for (const HookRecordField &field : hook.fields) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

}  // namespace quorvel::emu
