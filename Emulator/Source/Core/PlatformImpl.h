// The state of one host platform, shared by the service implementations.
// Service entry points are plain EFIAPI functions; they reach this state
// through AttachedPlatform() (ServiceCall.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/EventTable.h"
#include "Core/ProtocolDatabase.h"
#include "Core/ServiceTrace.h"
#include "Core/TableWatch.h"
#include "Core/VariableStore.h"
#include "Devices/HardwareBus.h"
#include "Devices/PlatformDevices.h"
#include "Memory/FlashMemory.h"
#include "Memory/HobListRegion.h"
#include "Memory/PlatformArena.h"
#include "Memory/Pools.h"
#include "Pi/PiSmmCis.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmVariable.h"
#include "Protocol/StatusCode.h"
#include "QuorvelEmu/FirmwareServices.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/PlatformProtocols.h"

namespace quorvel::emu {

// The DXE services table: its header and the service slots, all trapped.
struct DXE_SERVICES_TABLE_MODEL {
  EFI_TABLE_HEADER Hdr;
  VOID *Services[kDxeServicesSlots];
};

// The watchdog's account of one platform (Core/Containment.h).
struct WatchdogState {
  int module_depth = 0;          // calls into module code in progress
  uint64_t host_used_ns = 0;     // host time spent in module code by earlier calls
  uint64_t host_entered_ns = 0;  // when the outermost call in progress began
  uint64_t virtual_deadline = UINT64_MAX;  // TSC value the run may not reach
  bool host_spent = false;       // the host-time alarm rang
};

// The arrays the configuration tables point at.
using ConfigurationEntries = std::vector<EFI_CONFIGURATION_TABLE, ArenaAllocator<EFI_CONFIGURATION_TABLE>>;

class ServiceCall;
struct SettingsProtocols;
// Frees the settings protocols where their type is complete.
struct SettingsProtocolsDeleter {
  void operator()(SettingsProtocols *settings) const;
};

// Address of the module function-entry hook (LibraryTimeline.cpp).
const void *LibraryTimelineHooks();

// The platform object lives in the platform arena: the system table, the
// service tables and the protocol instances it holds have the same addresses
// on every run.
class HostPlatform::Impl : public ArenaObject {
 public:
  explicit Impl(const ScenarioSpec &scenario);
  ~Impl();
  Impl(const Impl &) = delete;
  Impl &operator=(const Impl &) = delete;

  // ---- observation
  void AddViolation(std::string kind, std::string detail);
  RunReport Report() const;
  // The same, made as the platform goes: what it observed is moved into the
  // report rather than copied, and the platform is not used again.
  RunReport TakeReport();
  // What both add to the observed part: what is read off the platform now.
  void FinishReport(RunReport &report) const;
  std::vector<Violation> Violations() const;

  // ---- calls into module code
  ModuleImage *RunningImage() const { return images.image_stack.empty() ? nullptr : images.image_stack.back(); }
  EFI_STATUS Start(ModuleImage &image);

  // ---- memory
  bool InSmram(uint64_t address) const { return memory.smram.Contains(address); }
  // Platform-owned memory inside SMRAM (not module pool).
  void *AllocateSmramInternal(uint64_t size);
  // Names a module block the platform learns the purpose of.
  void TagBlock(const void *address, const std::string &what);
  PoolBlock *FindModuleBlock(uint64_t address);
  const PoolBlock *FindModuleBlock(uint64_t address) const;

  // ---- protocols, events, configuration tables
  ProtocolDatabase &Database(bool smm) { return smm ? protocols.smm_db : protocols.boot_db; }
  // Installs an instance on a new or given handle and runs the notifications.
  void InstallAndNotify(ProtocolDatabase &database, HandleObject *handle, const EFI_GUID &guid, void *interface,
                        bool by_module);
  void SignalEventObject(EventObject *event);
  void SignalGroup(const EFI_GUID &group);
  EFI_STATUS InstallConfigurationEntry(bool smm, const EFI_GUID &guid, void *table);
  // Makes a platform protocol or table present (see HostPlatform); a key
  // that cannot appear later throws std::invalid_argument. NullInterface
  // installs a protocol of a protocol database with a NULL interface in
  // place of the platform's own.
  void InstallPlatformProtocol(const std::string &name, bool null_interface = false);
  void InstallPlatformProtocol(const PlatformProtocolInfo &row, bool null_interface = false);
  // The platform's instance of a protocol row (its interface, or its
  // configuration table), nullptr for a row without one.
  void *PlatformInstance(const PlatformProtocolInfo &row);

  // ---- status codes
  EFI_STATUS RouteStatusCode(ServiceCall &call, const char *route, EFI_STATUS_CODE_TYPE type,
                             EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller_id,
                             const EFI_STATUS_CODE_DATA *data);

  // The function-entry hooks that time the module's constructor and
  // destructor lists live in an archive member nothing else refers to; this
  // reference keeps the linker from taking the C library's empty ones.
  const void *library_timeline;
  ScenarioSpec scenario;

  // The platform's state in named parts, each written by one subsystem and
  // built in this order.

  // What was observed: the call log (Core/ServiceTrace, through Serve) and
  // the report's records that the platform adds as the run goes (spans,
  // violations, status codes, console lines); Report() adds the parts
  // computed at report time.
  struct Observation {
    explicit Observation(const ScenarioSpec &scenario) : trace(scenario.faults) {}
    ServiceTrace trace;
    RunReport report;
    // The tables handed to the module and the platform's protocol
    // instances, as the module last saw them.
    TableWatch table_watch;
  };
  Observation observation;

  // The memory the platform hands out and maps (Memory/): SMRAM and its pool,
  // the boot-time pool, the HOB list and the flash windows.
  struct Memory {
    Memory(const ScenarioSpec &scenario, uint64_t smram_size)
        : smram(smram_size),
          smram_pool(smram),
          hob_list(scenario.hobs, scenario.append_end_hob),
          flash(scenario.flash) {}
    SmramRegion smram;
    SmramPool smram_pool;
    BootPool boot_pool;
    HobListRegion hob_list;
    FlashMemory flash;
  };
  Memory memory;

  // The hardware (Devices/, set up by Core/PlatformSetup): the bus with every
  // device model on it, and the views of the models the report needs.
  struct Devices {
    explicit Devices(HardwareBus::ViolationSink violation) : hardware(std::move(violation)) {}
    HardwareBus hardware;
    PlatformDevices models;
  };
  Devices devices;

  // The tables handed to the module (Services/SystemTables builds them; the
  // configuration-table installs, the steps and exit-boot-services update
  // them).
  struct Tables {
    EFI_SYSTEM_TABLE system_table{};
    EFI_BOOT_SERVICES boot_services{};
    EFI_RUNTIME_SERVICES runtime_services{};
    EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;  // in SMRAM
    DXE_SERVICES_TABLE_MODEL dxe_services{};
    ConfigurationEntries boot_config;
    ConfigurationEntries smm_config;
    UINTN cpu_save_state_size[1] = {0};
    VOID *cpu_save_state[1] = {nullptr};
    bool boot_services_ended = false;
    // What ConvertPointer adds to a pointer during the virtual-address change.
    uint64_t virtual_address_offset = 0;
  };
  Tables tables;

  // The protocol databases and events (Core), the platform-owned protocol
  // instances (Services/; the SMM ones live in SMRAM) and the stores behind
  // them.
  struct Protocols {
    explicit Protocols(const ScenarioSpec &scenario) : variables(scenario.variables) {}
    ProtocolDatabase boot_db{"boot"};
    ProtocolDatabase smm_db{"smm"};
    EventTable events;
    EFI_SMM_BASE2_PROTOCOL smm_base{};
    EFI_SMM_ACCESS2_PROTOCOL smm_access{};
    EFI_STATUS_CODE_PROTOCOL runtime_status_code{};
    EFI_SMM_STATUS_CODE_PROTOCOL *smm_status_code = nullptr;
    EFI_SMM_VARIABLE_PROTOCOL *smm_variable = nullptr;
    std::vector<ArenaPtr<EFI_LOADED_IMAGE_PROTOCOL>> loaded_images;
    std::unique_ptr<SettingsProtocols, SettingsProtocolsDeleter> settings_protocols;
    VariableStore variables;
  };
  Protocols protocols;

  // The images and the calls into their code (Core: Start, ModuleCallScope,
  // the load-image step).
  struct Images {
    std::vector<ModuleImage *> image_stack;  // innermost last
    std::vector<ImageRecord> records;
    // Each started image's index in `records`, for keeping its module state
    // current; the image itself is only used while its code runs.
    std::map<const ModuleImage *, size_t> image_records;
    // Images that steps loaded; they live as long as the platform.
    std::vector<std::unique_ptr<ModuleImage>> step_images;
    ModuleImageFactory make_step_image = MakeHostModuleImage;
    // Images in start order (the entry of the last may still be running)
    // and their handles, for steps that name an image by number.
    std::vector<ModuleImage *> started;
    std::vector<HandleObject *> started_handles;
    WatchdogState watchdog;
    // The hardware port module code of the host build reaches: the bus's,
    // guarded (Core/Containment.h).
    HOST_HARDWARE_PORT guarded_port{};
  };
  Images images;

  // The scenario's steps (Core/Steps): those that wait for a service call,
  // with the step's index and how many of the calls it waits for were made.
  struct StepTrigger {
    size_t step = 0;
    uint64_t seen = 0;
    bool done = false;
  };
  std::vector<StepTrigger> step_triggers;

  // Refreshes the module state of a started image's record (after each call
  // into its code).
  void NoteModuleState(ModuleImage *image);
  void RunStep(const StepSpec &step);
  // Records every scenario step in the report and arms the triggered ones.
  void PrepareSteps();
  // Runs the scenario steps (after the entry) that no trigger holds.
  void RunScenarioSteps();
  // Called before each service call is served: runs the steps it triggers.
  void RunTriggeredSteps(std::string_view service, const std::optional<EFI_GUID> &guid);

 private:
  void BuildSystemTables();
  // The scenario's devices on the bus, and the configuration-table entries
  // it says earlier modules published.
  void BuildDevices();
  void PublishScenarioConfigurationTables();
  void PublishScenarioCheckPointList();
  void PublishConfiguration(bool smm);
  void InstallInitialProtocols();
  void WatchTables();
};

using Platform = HostPlatform::Impl;

// Table fillers, one per service file. Every slot not implemented points at
// a trap that records an unexpected service.
void FillBootServices(EFI_BOOT_SERVICES &table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &table, bool get_variable);
void FillSmmServices(EFI_SMM_SYSTEM_TABLE2 &table);
void FillPlatformProtocols(Platform &platform);
// The two GetVariable services (the runtime one and the SMM variable
// protocol's).
EFI_GET_VARIABLE RuntimeGetVariableEntry();
EFI_GET_VARIABLE SmmGetVariableEntry();
// The settings (PCD) protocols: built, and the instance of each row
// (nullptr for a row that is not one of them).
void FillSettingsProtocols(Platform &platform);
void *SettingsProtocolInstance(Platform &platform, const PlatformProtocolInfo &row);

// Points every slot of a table that the service rows name at its trap; the
// table's filler then sets the slots it serves.
void FillTraps(ServiceTable table, void *base);
// The trap of a row's slot (what FillTraps puts there).
using TrapFunction = EFI_STATUS(EFIAPI *)();
TrapFunction TrapEntryOf(const ServiceInfo &row);
// The slots of a table that the service rows name, as fields for the table
// watch (for the layouts made once for the process).
std::vector<TableWatch::Field> TrapFields(ServiceTable table);

// The devices' state, the check-point list head and the values of known
// configuration-table entries, read into the report.
void AddDeviceState(const Platform &platform, RunReport &report);

uint32_t Crc32(const void *data, size_t size);
void UpdateTableCrc(EFI_TABLE_HEADER *header);

// The serial-port hooks a scenario takes over (Services/SerialPortHooks):
// while module code of a platform with [[serial_hook]] tables runs, each
// such hook's first instruction in the running image is a breakpoint, and
// the trap that reaches it goes on at the platform's hook instead.
void EnterSerialHookScope(Platform &platform, ModuleImage *image);
void LeaveSerialHookScope(Platform &platform);
// Where a breakpoint at Address goes on: the platform's hook, or nullptr
// when Address is no taken-over hook.
const void *SerialPortHookTarget(uint64_t address);

// Readable forms of service arguments.
std::string GuidArgumentText(const EFI_GUID *guid);
// The known name of a GUID (as GuidName gives it), or nullptr.
const char *KnownGuidName(const EFI_GUID &guid);
// The same as a view, empty for an unknown GUID.
std::string_view KnownGuidNameView(const EFI_GUID &guid);
std::string PointerText(const void *pointer);
std::string MemoryTypeText(uint32_t type);

}  // namespace quorvel::emu
