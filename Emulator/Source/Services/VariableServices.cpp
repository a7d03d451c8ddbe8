// GetVariable, as the runtime services and the SMM variable protocol offer
// it: one store, the standard size rules.

#include <fmt/format.h>

#include <cstring>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Memory/SafeMemory.h"

namespace quorvel::emu {
namespace {

// Answers GetVariable calls from the platform's variable store. Two entry points with the firmware
// calling convention differ only in the service constant they hand to Serve; both run the same
// body on the ServiceCall it supplies. That body logs the arguments, gives an injected status
// precedence, checks the pointers, and only then looks the variable up and writes the results. The
// entry functions have internal linkage, so other sources obtain their addresses through the two
// getters at the end.
constexpr size_t kMaxVariableNameChars = 1024;
// The call log shows this many of the data bytes a call wrote; a longer
// variable's bytes are in the scenario that set it.
constexpr size_t kLoggedDataBytes = 64;

// Bytes 01 and AB become "01 AB"; a 65-byte variable shows its first 64 bytes followed by " ...",
// while exactly 64 bytes get no ellipsis.
std::string DataBytesText(const std::vector<uint8_t> &data) {
  std::string text;
  for (size_t i = 0; i < data.size() && i < kLoggedDataBytes; ++i) {
    text += FormatText(FMT_COMPILE("{}{:02X}"), i == 0 ? "" : " ", data[i]);
  }
  if (data.size() > kLoggedDataBytes) text += " ...";
  return text;
}

EFI_STATUS GetVariableCommon(ServiceCall &call, CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                             UINTN *DataSize, VOID *Data) {
  std::optional<std::u16string> name;
  if (VariableName != nullptr) name = SafeReadUcs2(reinterpret_cast<uint64_t>(VariableName), kMaxVariableNameChars);
  if (VariableName == nullptr || !name) {
    call.Append(FMT_COMPILE("VariableName={}"), PointerArg{VariableName});
  } else {
    call.Append(FMT_COMPILE("VariableName=\"{}\""), Ucs2ToUtf8(*name));
  }
  call.Append(FMT_COMPILE(" VendorGuid={} Attributes={} DataSize="), call.GuidArgument(VendorGuid),
              PointerArg{Attributes});
  if (DataSize == nullptr) {
    call.Append(FMT_COMPILE("NULL"));
  } else {
    call.Append(FMT_COMPILE("{}"), *DataSize);
  }
  call.Append(FMT_COMPILE(" Data={}"), PointerArg{Data});
  // Placed after the logging, so a forced status still appears with its arguments, and before the
  // checks and output writes, so the caller's buffers stay untouched.
  if (call.injected) return *call.injected;
  if (!name) return call.BadArgument("VariableName is NULL or unreadable");
  auto guid = call.Guid(VendorGuid);
  if (!guid) return call.BadArgument("VendorGuid is NULL or unreadable");
  if (DataSize == nullptr) return call.BadArgument("DataSize is NULL");
  if (!call.OutPointerAllowed(DataSize, sizeof(*DataSize), "DataSize")) return EFI_INVALID_PARAMETER;
  if (Attributes != nullptr && !call.OutPointerAllowed(Attributes, sizeof(*Attributes), "Attributes")) {
    return EFI_INVALID_PARAMETER;
  }

  const StoredVariable *variable = call.platform.protocols.variables.Find(*name, *guid);
  if (variable == nullptr) return EFI_NOT_FOUND;
  UINTN needed = variable->data.size();
  // With 8 stored bytes, a call passing 4 gets 8 back in DataSize and EFI_BUFFER_TOO_SMALL; Data
  // and Attributes are not written.
  if (*DataSize < needed) {
    *DataSize = needed;
    call.Append(FMT_COMPILE(" -> needs {}"), needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested only after the size comparison, so the usual size query with a NULL Data and a DataSize
  // of 0 gets the needed size instead of an error. An empty variable needs no buffer at all.
  if (Data == nullptr && needed != 0) return call.BadArgument("Data is NULL with a large enough DataSize");
  // Covers the bytes about to be copied, not the possibly larger size the caller announced.
  if (needed != 0 && !call.OutPointerAllowed(Data, needed, "Data")) return EFI_INVALID_PARAMETER;
  if (needed != 0) std::memcpy(Data, variable->data.data(), needed);
  *DataSize = needed;
  if (Attributes != nullptr) *Attributes = variable->attributes;
  call.Append(FMT_COMPILE(" -> {} bytes"), needed);
  if (Attributes != nullptr) call.Append(FMT_COMPILE(", attributes 0x{:X}"), variable->attributes);
  if (needed != 0) call.arguments += ", Data=" + DataBytesText(variable->data);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RuntimeGetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                                     VOID *Data) {
  return Serve(kGetVariable, VendorGuid, [&](ServiceCall &call) {
    return GetVariableCommon(call, VariableName, VendorGuid, Attributes, DataSize, Data);
  });
}

EFI_STATUS EFIAPI SmmGetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                                 VOID *Data) {
  return Serve(kSmmGetVariable, VendorGuid, [&](ServiceCall &call) {
    return GetVariableCommon(call, VariableName, VendorGuid, Attributes, DataSize, Data);
  });
}

}  // namespace

EFI_GET_VARIABLE RuntimeGetVariableEntry() {
  return &RuntimeGetVariable;
}
EFI_GET_VARIABLE SmmGetVariableEntry() {
  return &SmmGetVariable;
}

}  // namespace quorvel::emu
