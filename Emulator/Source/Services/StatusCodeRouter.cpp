// The status-code router behind both status-code protocols: every report is
// recorded with its route, and message and assertion records are decoded
// into the log.
#include <fmt/format.h>

#include <algorithm>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Guid/QuorvelGuids.h"
#include "Memory/SafeMemory.h"
#include "Report/StatusCodeDecode.h"

namespace quorvel::emu {

EFI_STATUS Platform::RouteStatusCode(ServiceCall &call, const char *route, EFI_STATUS_CODE_TYPE type,
                                     EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller_id,
                                     const EFI_STATUS_CODE_DATA *data) {
  const std::optional<EFI_GUID> caller = ReadGuid(caller_id);
  call.Append(FMT_COMPILE("Type=0x{:X} Value=0x{:X} Instance={} CallerId={} Data={}"), type, value, instance,
              GuidArg{caller_id, caller}, PointerArg{data});
  if (call.injected) return *call.injected;

  StatusCodeRecord record;
  record.route = route;
  record.time = devices.hardware.Now();
  record.type = type;
  record.value = value;
  record.instance = instance;
  record.caller_id = caller.value_or(EFI_GUID{});
  if (data != nullptr) {
    uint64_t address = reinterpret_cast<uint64_t>(data);
    auto header = SafeReadValue<EFI_STATUS_CODE_DATA>(address);
    if (!header) {
      call.Violation("bad-argument", FormatText(FMT_COMPILE("Data {} is unreadable"), PointerText(data)));
    } else {
      record.header_size = header->HeaderSize;
      record.data_size = header->Size;
      record.data_type = header->Type;
      uint64_t available = header->Size;
      // A per-call buffer from a pool: the copy stays inside the block, and
      // the block is known from now on as a status-code buffer that must be
      // freed before the report is made.
      if (PoolBlock *block = FindModuleBlock(address); block != nullptr) {
        record.buffer_size = block->size;
        block->status_code = true;
        block->what = "status-code data buffer";
        uint64_t room = block->size > header->HeaderSize ? block->size - header->HeaderSize : 0;
        available = std::min(available, room);
      }
      record.data.resize(available);
      record.data.resize(SafeRead(address + header->HeaderSize, record.data.data(), available));
      call.Append(FMT_COMPILE(" ({}, {} bytes)"), GuidArg{&header->Type, header->Type}, header->Size);
    }
  }

  if (data != nullptr && SameGuid(record.data_type, gDebugInfoDataGuid)) {
    if (auto message = DecodeMessage(record.data)) {
      message->route = route;
      message->time = record.time;
      observation.report.console.push_back(message->text);
      observation.report.messages.push_back(std::move(*message));
    }
  } else if (data != nullptr && IsAssertionCode(type, value)) {
    if (auto assertion = DecodeAssertion(record.data)) {
      assertion->route = route;
      assertion->time = record.time;
      observation.report.console.push_back(AssertionConsoleLine(*assertion));
      observation.report.assertions.push_back(std::move(*assertion));
    }
  }
  observation.report.status_codes.push_back(std::move(record));
  return EFI_SUCCESS;
}

}  // namespace quorvel::emu
