// The state of one host platform, shared by the service implementations.
// Service entry points are plain EFIAPI functions; they reach this state
// through AttachedPlatform() (ServiceCall.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/EventTable.h"
#include "Core/ProtocolDatabase.h"
#include "Core/ServiceTrace.h"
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
#include "QuorvelEmu/HostPlatform.h"

namespace quorvel::emu {

// The DXE services table: its header and the service slots, all trapped.
constexpr size_t kDxeServicesSlots = 18;
struct DXE_SERVICES_TABLE_MODEL {
  EFI_TABLE_HEADER Hdr;
  VOID *Services[kDxeServicesSlots];
};

// Which service table a service belongs to; boot services are the ones that
// end with exit-boot-services.
enum class ServiceTable { Boot, Runtime, Smm, Protocol };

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

  // ---- calls into module code
  ModuleImage *RunningImage() const { return image_stack.empty() ? nullptr : image_stack.back(); }
  EFI_STATUS Start(ModuleImage &image);

  // ---- memory
  bool InSmram(uint64_t address) const { return smram.Contains(address); }
  // Platform-owned memory inside SMRAM (not module pool).
  void *AllocateSmramInternal(uint64_t size);
  // Names a module block the platform learns the purpose of.
  void TagBlock(const void *address, const std::string &what);
  PoolBlock *FindModuleBlock(uint64_t address);
  const PoolBlock *FindModuleBlock(uint64_t address) const;

  // ---- protocols, events, configuration tables
  ProtocolDatabase &Database(bool smm) { return smm ? smm_db : boot_db; }
  // Installs an instance on a new or given handle and runs the notifications.
  void InstallAndNotify(ProtocolDatabase &database, HandleObject *handle, const EFI_GUID &guid, void *interface,
                        bool by_module);
  void SignalEventObject(EventObject *event);
  void SignalGroup(const EFI_GUID &group);
  EFI_STATUS InstallConfigurationEntry(bool smm, const EFI_GUID &guid, void *table);
  void InstallPlatformProtocol(const std::string &name);

  // ---- status codes
  EFI_STATUS RouteStatusCode(ServiceCall &call, const char *route, EFI_STATUS_CODE_TYPE type,
                             EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller_id,
                             const EFI_STATUS_CODE_DATA *data);

  // The function-entry hooks that time the module's constructor and
  // destructor lists live in an archive member nothing else refers to; this
  // reference keeps the linker from taking the C library's empty ones.
  const void *library_timeline;
  ScenarioSpec scenario;
  ServiceTrace trace;
  SmramRegion smram;
  SmramPool smram_pool;
  BootPool boot_pool;
  HardwareBus hardware;
  PlatformDevices devices;
  HobListRegion hob_list;
  VariableStore variables;
  FlashMemory flash;

  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot_services{};
  EFI_RUNTIME_SERVICES runtime_services{};
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;  // in SMRAM
  ConfigurationEntries boot_config;
  ConfigurationEntries smm_config;

  ProtocolDatabase boot_db{"boot"};
  ProtocolDatabase smm_db{"smm"};
  EventTable events;
  bool boot_services_ended = false;

  // Platform-owned protocol instances; the SMM ones live in SMRAM.
  EFI_SMM_BASE2_PROTOCOL smm_base{};
  EFI_SMM_ACCESS2_PROTOCOL smm_access{};
  EFI_STATUS_CODE_PROTOCOL runtime_status_code{};
  EFI_SMM_STATUS_CODE_PROTOCOL *smm_status_code = nullptr;
  EFI_SMM_VARIABLE_PROTOCOL *smm_variable = nullptr;
  DXE_SERVICES_TABLE_MODEL dxe_services{};
  std::vector<ArenaPtr<EFI_LOADED_IMAGE_PROTOCOL>> loaded_images;
  UINTN cpu_save_state_size[1] = {0};
  VOID *cpu_save_state[1] = {nullptr};
  std::unique_ptr<SettingsProtocols, SettingsProtocolsDeleter> settings_protocols;
  // What ConvertPointer adds to a pointer during the virtual-address change.
  uint64_t virtual_address_offset = 0;

  std::vector<ModuleImage *> image_stack;  // innermost last
  std::vector<ImageRecord> images;
  // Each started image's record in `images`, for keeping its module state
  // current; the image itself is only used while its code runs.
  std::map<const ModuleImage *, size_t> image_records;
  // Images that steps loaded; they live as long as the platform.
  std::vector<std::unique_ptr<ModuleImage>> step_images;
  ModuleImageFactory make_step_image = MakeHostModuleImage;
  // Refreshes the module state of a started image's record (after each call
  // into its code).
  void NoteModuleState(ModuleImage *image);
  void RunStep(const StepSpec &step);

  // What was observed; Report() adds the parts computed at report time.
  RunReport observed;

 private:
  void BuildSystemTables();
  // The scenario's devices on the bus, and the configuration-table entries
  // it says earlier modules published.
  void BuildDevices();
  void PublishScenarioConfigurationTables();
  void PublishConfiguration(bool smm);
  void InstallInitialProtocols();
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
// The settings (PCD) protocols: built, installed at dispatch as the
// scenario asks, and installed later by name (false for a name that is not
// one of them).
void FillSettingsProtocols(Platform &platform);
void InstallInitialSettingsProtocols(Platform &platform);
bool InstallSettingsProtocol(Platform &platform, const std::string &name);

enum class TrapTable { BootServices, RuntimeServices, SmmServices, DxeServices, SmmAccess2, SmmVariable };
void FillTraps(TrapTable table, void *base);

// The devices' state, the check-point list head and the values of known
// configuration-table entries, read into the report.
void AddDeviceState(const Platform &platform, RunReport &report);

uint32_t Crc32(const void *data, size_t size);
void UpdateTableCrc(EFI_TABLE_HEADER *header);

// Readable forms of service arguments.
std::string GuidArgumentText(const EFI_GUID *guid);
std::string PointerText(const void *pointer);
std::string MemoryTypeText(uint32_t type);

}  // namespace quorvel::emu
