// The platform description a run starts from. A scenario file (TOML) is parsed
// into this model; tests build it directly with the fluent builders below.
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
};

// The healthy platform that `quorvel-emu run` uses without a file; parsed
// from the embedded copy of examples/default.toml.
ScenarioSpec DefaultScenario();
const char *DefaultScenarioText();

// Bad scenario input: names the file, line, column and key, with a hint.
struct ScenarioError {
  SourceLocation where;
  std::string key;      // dotted key path, e.g. "hobs[1].guid"
  std::string message;  // what is wrong
  std::string hint;     // e.g. "did you mean gPlatformInfoHobGuid?"; may be empty
  std::string What() const;  // "file:line:column: key: message (hint)"
};

// Name hints shared by the scenario reader and the command line: "did you
// mean X?" for the candidate nearest to Word (case, '-' and '_' ignored), or
// "" when none is near; and every status name that StatusName gives.
std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates);
std::vector<std::string> KnownStatusNames();

// Parse a scenario; throws ScenarioError on any bad input.
ScenarioSpec ParseScenarioText(const std::string &text, const std::string &file_name);
ScenarioSpec LoadScenarioFile(const std::string &path);

// Fluent builders for tests.
class HobList {
 public:
  HobList &Handoff(uint32_t boot_mode);
  HobList &Guid(const EFI_GUID &name, std::vector<uint8_t> data);
  HobList &GuidWithLength(const EFI_GUID &name, std::vector<uint8_t> data, uint16_t length);
  HobList &Raw(std::vector<uint8_t> bytes);
  std::vector<HobSpec> Build() const { return hobs_; }
  operator std::vector<HobSpec>() const { return hobs_; }

 private:
  std::vector<HobSpec> hobs_;
};

// A PCI function built register by register. Each kind starts with its
// identification and header type; a UART function starts with an empty BAR
// of its UART's kind.
class PciFunction {
 public:
  static PciFunction Plain(uint8_t bus, uint8_t device, uint8_t function);
  static PciFunction Bridge(uint8_t bus, uint8_t device, uint8_t function);
  static PciFunction Uart(uint8_t bus, uint8_t device, uint8_t function, const UartSpec &uart = {},
                          uint8_t uart_bar = 0);
  PciFunction &Put8(uint16_t offset, uint8_t value);
  PciFunction &Put16(uint16_t offset, uint16_t value);
  PciFunction &Put32(uint16_t offset, uint32_t value);
  PciFunction &Command(uint16_t command);
  PciFunction &Bar(uint8_t index, uint32_t value);
  // Bridge registers: bus numbers (0x19, 0x1A), memory base and limit
  // (0x20, 0x22), I/O base and limit (0x1C, 0x1D) with their upper halves
  // (0x30, 0x32), each as the register holds it.
  PciFunction &Buses(uint8_t secondary, uint8_t subordinate);
  PciFunction &MemoryWindow(uint16_t base, uint16_t limit);
  PciFunction &IoWindow(uint8_t base, uint8_t limit, uint16_t base_upper = 0, uint16_t limit_upper = 0);
  // A power-management control/status register at Offset in power state
  // State (0 = D0 ... 3 = D3).
  PciFunction &PowerManagement(uint16_t offset, uint8_t state);
  PciFunctionSpec Build() const { return spec_; }
  operator PciFunctionSpec() const { return spec_; }

 private:
  PciFunctionSpec spec_;
};

// 252 bytes of platform-information HOB data with the four values in place,
// at these offsets.
std::vector<uint8_t> PlatformInfoData(uint32_t info_word, uint8_t info_byte, uint32_t pair0, uint32_t pair1);
constexpr size_t kPlatformInfoDataSize = 252;
constexpr size_t kPlatformInfoWordOffset = 100;
constexpr size_t kPlatformInfoByteOffset = 104;
constexpr size_t kPlatformInfoPairOffset = 244;

// A flash device map built field by field. Build() gives its bytes: the
// 28-byte header, then one entry every EntrySize bytes from EntryOffset
// (padding zero). Size is the number of bytes built and the checksum byte
// (header byte 16) makes the header bytes sum to 0, unless either is forced.
class FlashMap {
 public:
  FlashMap &BaseAddress(uint64_t base_address);
  FlashMap &Entry(const EFI_GUID &type, const EFI_GUID &id, uint64_t region_offset, uint64_t region_size,
                  uint32_t attributes = 0);
  // Sets the excluded attribute bit (0x2) of the last entry.
  FlashMap &Excluded();
  FlashMap &EntryOffset(uint32_t entry_offset);
  FlashMap &EntrySize(uint32_t entry_size);
  FlashMap &Size(uint32_t size);
  FlashMap &Checksum(uint8_t checksum_byte);
  // A checksum byte one off the right one.
  FlashMap &BadChecksum();
  // The first four bytes, in place of "QFDM".
  FlashMap &Signature(const std::string &four_characters);
  std::vector<uint8_t> Build() const;
  // How many bytes Build() gives.
  uint64_t BuiltSize() const;
  operator std::vector<uint8_t>() const { return Build(); }

 private:
  struct EntryFields {
    EFI_GUID type{};
    EFI_GUID id{};
    uint64_t region_offset = 0;
    uint64_t region_size = 0;
    uint32_t attributes = 0;
  };
  std::string signature_ = "QFDM";
  uint64_t base_address_ = 0;
  uint32_t entry_offset_ = 28;
  uint32_t entry_size_ = 52;
  std::optional<uint32_t> size_;
  std::optional<uint8_t> checksum_;
  bool bad_checksum_ = false;
  std::vector<EntryFields> entries_;
};

// The bytes of an EFI_FIRMWARE_VOLUME_HEADER (72 bytes: the fixed part and a
// block map of one entry and its terminator) whose HeaderLength field holds
// header_length, for a volume of fv_length bytes.
std::vector<uint8_t> FirmwareVolumeHeader(uint16_t header_length, uint64_t fv_length);

// A flash window at a fixed address, erased (0xFF) unless another fill is
// given; Put writes bytes at an offset from its base.
class FlashWindow {
 public:
  FlashWindow(uint64_t base, uint64_t size, uint8_t fill = 0xFF);
  FlashWindow &Put(uint64_t at, const std::vector<uint8_t> &bytes);
  FlashWindow &FirmwareVolume(uint64_t at, uint16_t header_length, uint64_t fv_length);
  FlashWindowSpec Build() const { return spec_; }
  operator FlashWindowSpec() const { return spec_; }

 private:
  FlashWindowSpec spec_;
};

}  // namespace quorvel::emu
