// What a run leaves behind: the module's result and everything it was seen to
// do. Rendered as text for people and JSON for tools by the command line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace quorvel::emu {

struct MessageRecord {
  uint32_t level = 0;
  std::string text;   // formatted from the format string and argument slots
  std::string route;  // "smm" or "runtime"
  uint64_t time = 0;  // virtual clock when reported, in TSC ticks
};

struct AssertionRecord {
  std::string module;
  std::string file;
  uint32_t line = 0;
  std::string description;
  std::string route;
  uint64_t time = 0;  // virtual clock when reported, in TSC ticks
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
  uint64_t time = 0;       // virtual clock when reported, in TSC ticks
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
  uint64_t time = 0;           // virtual clock when the call was made, in TSC ticks
};

struct PlatformInfoValues {
  uint32_t info_word = 0, info_byte = 0, info_pair0 = 0, info_pair1 = 0;
};

struct ConfigTableRecord {
  EFI_GUID guid{};
  std::string name;
  uint64_t table = 0;
  std::string database = "boot";  // "boot" (system table) or "smm" (SMM system table)
  // The 64-bit value the table points at, for entries known to hold one
  // (gTscFrequencyGuid: the TSC frequency in Hz).
  std::optional<uint64_t> value = std::nullopt;
};

// A 16550 UART model as the run left it.
struct UartRecord {
  std::string location;  // "fixed" or the PCI function, e.g. "pci 2:0.0 BAR0"
  std::string space;     // "io" or "mmio"
  uint64_t base = 0;     // where its registers decode now (0 while a PCI UART decodes nowhere)
  uint8_t stride = 1;
  uint16_t divisor = 0;
  uint8_t line_control = 0;
  uint8_t fifo_control = 0;  // as last written, the self-clearing reset bits left out
  uint8_t modem_control = 0;
  uint8_t interrupt_enable = 0;
  uint8_t scratch = 0;
  std::vector<uint8_t> transmitted;  // bytes written to the transmit register
  // Every access in order; a read that repeats the one before it exactly is
  // counted in that entry.
  struct Access {
    bool write = false;
    uint8_t index = 0;      // register index
    std::string name;       // register name as the access selects it, e.g. "LCR", "DLL", "LSR"
    uint8_t value = 0;
    uint64_t time = 0;
    uint64_t repeat = 1;
  };
  std::vector<Access> accesses;
};

// The check-point list head the module holds, as the protocol publishes it.
struct CheckPointListRecord {
  std::string database;  // "smm" or "boot"
  uint64_t head = 0;
  uint64_t forward_link = 0;
  uint64_t back_link = 0;
  bool installed_by_module = false;
  // The entries reached by following the forward links back to the head;
  // `complete` is false when the walk ended elsewhere (a broken link, or
  // more entries than the walk follows).
  uint64_t entries = 0;
  bool complete = true;
};

// A stretch of the run on the virtual clock: an image's entry, from the
// call to its return, or a step after the entry.
struct TimelineSpan {
  std::string kind;  // "entry" or "step"
  std::string name;  // the image's name, or the step's kind
  uint64_t start = 0, end = 0;  // TSC ticks
};

// One value a called routine could write through an out-pointer.
struct StepOutputRecord {
  std::string name;   // the parameter's name
  std::string value;  // readable: hex for numbers, a GUID name or text
  bool written = false;  // the routine changed the start value
};

// One scenario step, in scenario order, with what it did.
struct StepRecord {
  std::string action;   // as the scenario names it, e.g. "call"
  std::string routine;  // call steps
  uint64_t image = 0;   // call and unload steps: the image, 1-based in start order
  std::string when;     // e.g. "SmmLocateProtocol call 3"; empty for a step after the entry
  bool ran = false;     // false for a step whose trigger never came or that could not run
  std::string error;    // why a step could not run
  std::vector<std::pair<std::string, std::string>> arguments;  // readable, in parameter order
  std::optional<EFI_STATUS> status;  // routines that return a status, unload
  std::string value;                 // other results, readable; empty for none
  std::vector<StepOutputRecord> outputs;
  // What the step caused: the sequence numbers of the service calls made
  // while it ran, the messages and assertions it led to, and how many status
  // codes were reported.
  std::vector<uint64_t> calls;
  std::vector<std::string> messages;
  std::vector<std::string> assertions;
  uint64_t status_codes = 0;
  uint64_t start = 0, end = 0;  // virtual clock, TSC ticks
};

// One image the platform started, in start order.
// One module global as a firmware engineer would inspect it.
struct ModuleStateValue {
  std::string name;  // as the module names it, e.g. "mFlashMap"
  uint64_t value = 0;
  uint8_t width = 0;  // bytes
};

struct ImageRecord {
  std::string name;
  uint64_t handle = 0;
  EFI_STATUS result = 0;
  // Its module globals after the last call into its code (empty when the
  // platform cannot see them).
  std::vector<ModuleStateValue> module_state;
};

// One ConvertPointer call: where the pointer is stored, and its value before
// and after the conversion.
struct PointerConversion {
  uint64_t address = 0;
  uint64_t before = 0;
  uint64_t after = 0;
};

// A change the module made to one of the platform's tables (the system
// table, a service table, a platform protocol), seen when control came back
// into the platform. A module may hook a service, so this is an
// observation, not a violation. For a header whose CRC32 no longer matches
// its contents, `field` is "Hdr.CRC32", `crc_mismatch` is set, `before` is
// the stored value and `after` the value the contents give.
struct TableChange {
  std::string table;  // "BootServices"
  std::string field;  // "AllocatePool", "Hdr.CRC32", "+0x1A8"
  uint64_t offset = 0;
  uint64_t before = 0;
  uint64_t after = 0;
  bool crc_mismatch = false;
  std::string seen;  // "before call #12 SmmAllocatePool", "at the end of the run"
};

struct RunReport {
  std::string scenario;
  // Fixed build settings the scenario patched for this run, by name, as hex
  // (numbers) or hex bytes (byte arrays); empty when the build's own apply.
  std::map<std::string, std::string> patched_settings;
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
    std::string_view space;  // "io", "mmio" or "pci": names that live as long as the program
    bool write = false;
    uint64_t address = 0;
    uint8_t width = 0;  // bytes
    uint64_t value = 0;
    uint64_t time = 0;  // virtual clock, in TSC ticks
    uint64_t repeat = 1;        // identical reads in a row that this entry stands for
    uint64_t calls_before = 0;  // service calls made before this access
  };
  std::vector<HardwareAccess> hardware;  // in order
  uint64_t clock = 0;                    // virtual clock at report time, in TSC ticks
  std::string clock_mode = "virtual";    // "virtual" or "real"
  uint64_t tsc_hz = 0;                   // the virtual TSC rate (virtual mode)
  uint64_t pauses = 0;                   // pause hints executed
  uint64_t tsc_reads = 0;                // TSC reads
  std::vector<UartRecord> uarts;
  std::optional<CheckPointListRecord> check_point_list;
  // The log in arrival order, as a serial console would show it: message
  // texts and "ASSERT [Module] file(line): description" lines.
  std::vector<std::string> console;
  std::vector<PointerConversion> pointer_conversions;  // in call order
  std::vector<TimelineSpan> spans;                     // in start order
  std::vector<StepRecord> steps;                       // in scenario order
  std::vector<TableChange> table_changes;              // in the order seen
};

std::string StatusName(EFI_STATUS status);  // "EFI_NOT_FOUND", or hex when unknown
std::optional<EFI_STATUS> StatusFromName(const std::string &name);
std::string GuidToString(const EFI_GUID &guid);  // 8-4-4-4-12, upper case
std::optional<EFI_GUID> GuidFromString(const std::string &text);
std::string GuidName(const EFI_GUID &guid);  // known name such as "gPlatformInfoHobGuid", or ""
std::optional<EFI_GUID> GuidFromName(std::string_view name);
std::vector<std::string> KnownGuidNames();

}  // namespace quorvel::emu
