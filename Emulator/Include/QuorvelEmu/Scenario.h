// The scenario schema: the platform description a run starts from, as plain
// records. A scenario file (TOML) is read into it (ScenarioFile.h); code
// builds it directly, with the fluent builders of ScenarioBuilders.h where
// the bytes have a shape of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace quorvel::emu {

// Where a value came from in a scenario file, for error messages and reports.
struct SourceLocation {
  std::string file;
  int line = 0;
  int column = 0;
};

struct HobSpec {
  enum class Kind {
    Handoff,  // hand-off information table (56 bytes) with BootMode
    Guid,     // GUID-extension HOB: 24-byte header, then Data
    Raw,      // the bytes exactly as given, header included
  };
  Kind kind = Kind::Guid;
  EFI_GUID guid{};
  uint32_t boot_mode = 0;
  std::vector<uint8_t> data;  // Guid: the HOB data; Raw: the whole HOB
  // Guid: HobLength is 24 + data size rounded up to 8 (padding zero-filled)
  // unless length is given, which is then written as is (data is padded or
  // cut to fit when it is at least 24).
  std::optional<uint16_t> length;
  SourceLocation where;
};

struct VariableSpec {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0x7;  // non-volatile, boot-services and runtime access
  std::vector<uint8_t> data;
  SourceLocation where;
};

// Which firmware protocols and tables exist when the module is dispatched.
struct ProtocolSet {
  bool smm_base = true;             // EFI_SMM_BASE2_PROTOCOL in the boot database
  bool smm_access = true;           // EFI_SMM_ACCESS2_PROTOCOL in the boot database
  bool smm_status_code = true;      // in the SMM database
  bool runtime_status_code = true;  // in the boot database
  bool smm_variable = true;         // in the SMM database
  bool runtime_variable = true;     // gRT->GetVariable is set
  bool loaded_image = true;         // on the image handle
  bool dxe_services_table = true;   // configuration-table entry
  bool hob_list = true;             // configuration-table entry
  bool pcd = true;                  // PCD_PROTOCOL in the boot database
  bool pi_pcd = true;               // EFI_PCD_PROTOCOL in the boot database
  bool get_pcd_info = true;         // GET_PCD_INFO_PROTOCOL in the boot database
  bool pi_get_pcd_info = true;      // EFI_GET_PCD_INFO_PROTOCOL in the boot database
  bool smm_pi_pcd = true;           // EFI_PCD_PROTOCOL in the SMM database (in SMRAM)
};

// A window of flash memory, mapped read-only at its fixed address for the
// whole run: what the module reads at a flash map's BaseAddress +
// RegionOffset, or at the address a recovery HOB or dynamic setting gives.
struct FlashWindowSpec {
  uint64_t base = 0;           // whole 4 KiB pages
  std::vector<uint8_t> bytes;  // the contents, whole 4 KiB pages
  std::string key;             // where the scenario gave it, e.g. "flash[0]"
  SourceLocation where;
};

// One entry of the settings protocols' store of dynamic settings.
struct DynamicSettingSpec {
  EFI_GUID token_space{};
  uint64_t token = 0;
  uint64_t value = 0;
  SourceLocation where;
};

// Something that happens after the first image's entry has returned; the
// steps run in order.
// One argument value of a call step.
struct StepValueSpec {
  enum class Kind { Null, Number, Text, Guid, Bytes, List };
  Kind kind = Kind::Null;
  uint64_t number = 0;
  std::string text;
  EFI_GUID guid{};
  std::vector<uint8_t> bytes;
  std::vector<StepValueSpec> list;  // Values: numbers and texts
};

struct StepArgumentSpec {
  std::string name;  // the parameter's name, as ModuleRoutines.h gives it
  StepValueSpec value;
};

// A step that runs during the boot rather than after it: when call `call`
// (1-based) of `service` is made, before it is served; with `guid`, only the
// calls whose GUID argument is that GUID count.
struct StepTriggerSpec {
  std::string service;
  uint64_t call = 1;
  std::optional<EFI_GUID> guid;
};

struct StepSpec {
  enum class Kind {
    ExitBootServices,      // signal the exit-boot-services event group
    VirtualAddressChange,  // signal the virtual-address change; ConvertPointer adds `offset`
    InstallProtocol,       // a platform protocol that appears now (`protocol`, a ProtocolSet name)
    LoadImage,             // start another fresh image of the module on the same platform
    Call,                  // call one of the module's routines (`routine`, `arguments`)
    Unload,                // call the image's Unload through its loaded-image protocol
  };
  Kind kind = Kind::ExitBootServices;
  uint64_t offset = 0;
  std::string protocol;
  std::string routine;
  std::vector<StepArgumentSpec> arguments;  // in the routine's parameter order
  uint64_t image = 1;                       // Call, Unload: which started image (1-based)
  std::optional<StepTriggerSpec> when;
  // InstallProtocol: the protocol is installed with a NULL interface, as a
  // broken platform might (`interface = "null"`).
  bool null_interface = false;
  SourceLocation where;
};

// The clock behind the TSC and the ACPI power-management timer.
// One event of the PM timer's script: at its `read`-th read (1-based) the
// timer's count jumps to `value`, stops where it is, or runs on.
struct PmTimerEventSpec {
  enum class Kind { Jump, Stop, Run };
  Kind kind = Kind::Jump;
  uint64_t read = 1;
  uint32_t value = 0;  // Jump: the 24-bit count the read returns
};

struct ClockSpec {
  bool real = false;             // the host's TSC and monotonic clock instead of the virtual clock
  uint64_t tsc_hz = 2400000000;  // the virtual TSC rate
  uint32_t pm_timer_start = 0;   // the 24-bit PM timer count at time 0
  uint64_t tsc_start = 0;        // the TSC at time 0 (virtual mode)
  bool tsc_running = true;       // false: every TSC read returns tsc_start
  uint8_t pm_timer_upper = 0;    // what bits 31:24 of a 32-bit PM timer read show
  std::vector<PmTimerEventSpec> pm_timer_script;  // in read order
};

// The chipset functions that place the ACPI I/O block: 0:31:0 holds the
// decode bit (register 0x44 bit 7) and a base register (0x40), 0:31:2 the
// base the block actually uses (register 0x40). The PM timer answers at that
// base (bits 0-1 cleared) + 8 while decoding is on.
struct ChipsetSpec {
  bool present = true;
  uint16_t lpc_acpi_base = 0x0501;  // 0:31:0 register 0x40
  bool acpi_decode = true;          // 0:31:0 register 0x44 bit 7
  uint16_t acpi_base = 0x0501;      // 0:31:2 register 0x40
  bool pm_timer_running = true;     // false: the timer holds its start count
};

constexpr uint64_t kUartBusyForever = UINT64_MAX;

// A 16550 UART model: where it decodes (fixed ones) and its registers at the
// start of the run.
struct UartSpec {
  bool mmio = false;     // registers in memory space rather than port space
  uint64_t base = 0x3F8; // fixed UART: its register base
  uint8_t stride = 1;    // bytes between registers
  // Line-status reads that report the transmitter busy before it shows idle;
  // kUartBusyForever: always busy.
  uint64_t busy_reads = 0;
  // When given, the line-status register's values for successive reads
  // (data ready, THRE and TEMT apart); after the last, the UART shows idle.
  std::vector<uint8_t> line_status;
  uint16_t divisor = 0;
  uint8_t line_control = 0;
  uint8_t fifo_control = 0;
  uint8_t modem_control = 0;
  uint8_t interrupt_enable = 0;
  uint8_t scratch = 0;
};

// One PCI function behind the PCI Express window, with its configuration
// space as the scenario gives it.
struct PciFunctionSpec {
  enum class Kind {
    Plain,   // configuration space only
    Bridge,  // PCI-to-PCI bridge: passes memory and I/O on to its secondary bus
    Uart,    // a 16550 UART whose registers decode through one of its BARs
  };
  Kind kind = Kind::Plain;
  uint8_t bus = 0, device = 0, function = 0;
  std::vector<uint8_t> config;  // the first bytes of configuration space (up to 4096)
  uint16_t pm_register = 0;     // power-management control/status offset; 0: none
  // Uart: the BAR its registers decode through and the 16550's own state.
  uint8_t uart_bar = 0;
  UartSpec uart;
  SourceLocation where;
};

struct DeviceSpec {
  ClockSpec clock;
  ChipsetSpec chipset;
  std::optional<UartSpec> uart = UartSpec{};  // the fixed UART; present by default
  std::vector<PciFunctionSpec> pci;
};

// A configuration-table entry the platform publishes before the module runs,
// as a module loaded earlier would have.
struct ConfigTableSpec {
  EFI_GUID guid{};
  bool null_table = false;    // the entry's table pointer is NULL
  // The platform's own table for this GUID (the HOB list, the DXE services
  // table), placed here in the order rather than after the scenario's.
  bool platform_table = false;
  // A second entry for a GUID that an earlier one has: lookups that take the
  // first match never see it.
  bool duplicate = false;
  std::vector<uint8_t> data;  // what the table pointer refers to
  SourceLocation where;
};

// Make a firmware service fail. `call` counts the calls of `service` from 1;
// 0 means every call. With `guid` only calls naming that GUID count (and
// match). With `and_later` every call after the N-th fails too.
struct FaultSpec {
  std::string service;
  uint64_t call = 0;
  std::optional<EFI_GUID> guid;
  EFI_STATUS status = 0;
  bool and_later = false;
  SourceLocation where;
};

// What the module is handed that a scenario may take away, for the paths
// that check for it.
struct NullMembersSpec {
  bool image_handle = false;      // the entry's ImageHandle is NULL
  bool boot_services = false;     // SystemTable->BootServices is NULL
  bool runtime_services = false;  // SystemTable->RuntimeServices is NULL
  // Slots of the boot, runtime or SMM services table left NULL, by name.
  std::vector<std::string> services;
};

// A check-point list that a module loaded earlier published: its head and
// entries (each a list link followed by its bytes), in SMRAM for the SMM
// database or in boot-services memory for the boot one.
struct CheckPointListSpec {
  bool smm = true;
  std::vector<std::vector<uint8_t>> entries;
  SourceLocation where;
};

// How long a run may take before the platform stops it as a runaway
// (a `watchdog` violation, exit code 3): host time spent in module code and
// the services it calls, and virtual time on the platform's clock (not
// counted with the real clock). Without virtual_ms the virtual budget is
// kDefaultWatchdogTicks, which bounds the number of accesses whatever the
// TSC rate (each access costs the clock a fixed number of ticks). Both
// defaults lie some ten thousand times above a default boot.
constexpr uint64_t kDefaultWatchdogTicks = 24'000'000'000;  // 10 s at 2.4 GHz
struct WatchdogSpec {
  uint64_t host_ms = 10000;
  std::optional<uint64_t> virtual_ms;  // at the scenario's TSC rate
};

// A serial-port hook the platform takes over ([[serial_hook]]): every call
// of it is logged with the record it received and the one it returned, the
// edits change the record in order, and the hook answers Status (else what
// this build's hook answers).
struct SerialHookEditSpec {
  enum class Kind {
    Set,      // write Value, Width bytes little-endian, at Offset (a named field)
    Replace,  // write Bytes at Offset
    Drop,     // remove Count bytes at Offset; the later bytes move down, zeros fill the end
    Cut,      // keep the first Offset bytes, zero the rest, and make Size say Offset
  };
  Kind kind = Kind::Set;
  size_t offset = 0;
  uint64_t value = 0;
  size_t width = 0;
  std::vector<uint8_t> bytes;
  size_t count = 0;
};
struct SerialHookSpec {
  std::string hook;  // a row of QuorvelEmu/SerialPortHooks.h
  std::optional<EFI_STATUS> status;
  std::vector<SerialHookEditSpec> edits;
  SourceLocation where;
};

struct ScenarioSpec {
  std::string name = "scenario";
  std::string source;  // file name, or "<default>"

  uint32_t firmware_revision = (2u << 16) | 70u;  // UEFI 2.70
  bool in_smm = true;                             // what InSmm answers
  bool smst_available = true;                     // GetSmstLocation succeeds
  uint32_t image_code_type = 5;                   // EfiRuntimeServicesCode, an SMM driver
  uint64_t smram_size = 1ull << 20;               // one SMRAM range of this size

  std::vector<HobSpec> hobs;  // in list order; the end HOB is appended
  bool append_end_hob = true;
  std::vector<VariableSpec> variables;
  ProtocolSet protocols;
  std::vector<FaultSpec> faults;
  // Fixed build settings patched for this run (host build only), by name.
  std::map<std::string, uint64_t> settings;
  // Byte-array fixed settings (UartPciPath), by name; bytes beyond those
  // given are 0.
  std::map<std::string, std::vector<uint8_t>> setting_bytes;
  DeviceSpec devices;
  std::vector<ConfigTableSpec> configuration_table;
  std::vector<FlashWindowSpec> flash;
  std::vector<DynamicSettingSpec> dynamic_settings;
  std::vector<StepSpec> steps;
  NullMembersSpec null_members;
  std::optional<CheckPointListSpec> check_point_list;
  WatchdogSpec watchdog;
  std::vector<SerialHookSpec> serial_hooks;
};

}  // namespace quorvel::emu
