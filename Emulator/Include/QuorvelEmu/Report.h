// What a run leaves behind: the module's result and everything it was seen to
// do. Rendered as text for people and JSON for tools by the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace quorvel::emu {

struct MessageRecord {
  uint32_t level = 0;
  std::string text;   // formatted from the format string and argument slots
  std::string route;  // "smm" or "runtime"
};

struct AssertionRecord {
  std::string module;
  std::string file;
  uint32_t line = 0;
  std::string description;
  std::string route;
};

struct StatusCodeRecord {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t instance = 0;
  EFI_GUID caller_id{};
  EFI_GUID data_type{};
  uint16_t header_size = 0;
  uint16_t data_size = 0;  // the header's Size field
  uint64_t buffer_size = 0;   // bytes of the data buffer as allocated (header included), when known
  std::vector<uint8_t> data;  // the extended data after the header (at most Size bytes)
  std::string route;       // "smm" or "runtime"
};

struct ProtocolRecord {
  std::string database;  // "smm" or "boot"
  EFI_GUID guid{};
  std::string name;  // known name, or empty
  uint64_t handle = 0;
  uint64_t interface = 0;
  bool in_smram = false;
  bool installed_by_module = false;
  std::optional<std::vector<uint8_t>> bytes;  // when the interface size is known
};

struct PoolRecord {
  std::string name;  // "smram" or "boot"
  uint64_t allocated_bytes = 0, freed_bytes = 0, outstanding_bytes = 0;
  uint64_t allocated_blocks = 0, freed_blocks = 0, outstanding_blocks = 0;
  struct Block {
    uint64_t address = 0;
    uint64_t size = 0;
    std::string what;  // what the platform knows the block to be, e.g. "protocol interface gSmmQuorvelProtocolGuid"
  };
  std::vector<Block> outstanding;  // module allocations still held
};

struct Violation {
  std::string kind;  // e.g. "bad-free", "wrong-pool", "leak", "smm-interface-outside-smram", "bad-argument"
  std::string detail;
};

struct ServiceCallRecord {
  uint64_t sequence = 0;       // 1-based over the run
  std::string service;         // e.g. "SmmAllocatePool"
  uint64_t service_call = 0;   // 1-based count of this service
  std::string arguments;       // readable
  EFI_STATUS status = 0;
  bool injected = false;       // a fault made it fail
};

struct PlatformInfoValues {
  uint32_t info_word = 0, info_byte = 0, info_pair0 = 0, info_pair1 = 0;
};

struct ConfigTableRecord {
  EFI_GUID guid{};
  std::string name;
  uint64_t table = 0;
  std::string database = "boot";  // "boot" (system table) or "smm" (SMM system table)
};

// One image the platform started, in start order.
struct ImageRecord {
  std::string name;
  uint64_t handle = 0;
  EFI_STATUS result = 0;
};

struct RunReport {
  std::string scenario;
  EFI_STATUS result = 0;  // what the first image's entry returned
  std::vector<ImageRecord> images;
  std::vector<MessageRecord> messages;
  std::vector<AssertionRecord> assertions;
  std::vector<StatusCodeRecord> status_codes;
  std::vector<ProtocolRecord> protocols;
  std::vector<ConfigTableRecord> configuration_table;
  std::vector<PoolRecord> pools;
  std::vector<Violation> violations;
  std::vector<ServiceCallRecord> calls;
  std::optional<PlatformInfoValues> platform_info;
  uint64_t breakpoints = 0;  // CpuBreakpoint reached (after an assertion, with the breakpoint property bit)
  uint64_t dead_loops = 0;   // CpuDeadLoop reached; the platform ends the loop as a debugger would
  struct HardwareAccess {
    std::string space;  // "io", "mmio" or "pci"
    bool write = false;
    uint64_t address = 0;
    uint8_t width = 0;  // bytes
    uint64_t value = 0;
    uint64_t time = 0;  // virtual clock, in TSC ticks
  };
  std::vector<HardwareAccess> hardware;  // in order
  uint64_t clock = 0;                    // virtual clock at report time, in TSC ticks
  // The log in arrival order, as a serial console would show it: message
  // texts and "ASSERT [Module] file(line): description" lines.
  std::vector<std::string> console;
};

std::string StatusName(EFI_STATUS status);  // "EFI_NOT_FOUND", or hex when unknown
std::optional<EFI_STATUS> StatusFromName(const std::string &name);
std::string GuidToString(const EFI_GUID &guid);  // 8-4-4-4-12, upper case
std::optional<EFI_GUID> GuidFromString(const std::string &text);
std::string GuidName(const EFI_GUID &guid);  // known name such as "gPlatformInfoHobGuid", or ""
std::optional<EFI_GUID> GuidFromName(const std::string &name);
std::vector<std::string> KnownGuidNames();

}  // namespace quorvel::emu
