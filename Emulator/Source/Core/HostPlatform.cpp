// The host platform: construction from a scenario, image start, calls into
// images, notifications, configuration tables and the public interface.
#include "QuorvelEmu/HostPlatform.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "Core/CallGate.h"
#include "Core/Containment.h"
#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Guid/QuorvelGuids.h"
#include "Memory/ReusedMappings.h"
#include "QuorvelEmu/PlatformProtocols.h"

namespace quorvel::emu {
namespace {

// Room for the platform's own SMM tables and protocol instances.
constexpr uint64_t kMinimumSmramSize = 4096;
constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

// Evaluated as an argument of the memory member's constructor, so a size that is too small throws
// before any SMRAM is set up: 4095 is refused, 4096 passes.
uint64_t CheckedSmramSize(const ScenarioSpec &scenario) {
  if (scenario.smram_size < kMinimumSmramSize) {
    throw std::invalid_argument(
        fmt::format("smram_size {} is below the {} bytes the platform needs", scenario.smram_size, kMinimumSmramSize));
  }
  return scenario.smram_size;
}

// The data type that goes with an image's code type.
EFI_MEMORY_TYPE DataTypeFor(uint32_t code_type) {
  switch (code_type) {
    case EfiLoaderCode:
      return EfiLoaderData;
    case EfiBootServicesCode:
      return EfiBootServicesData;
    case EfiRuntimeServicesCode:
      return EfiRuntimeServicesData;
    // Any other type, a data type for instance, is used for the image's data unchanged.
    default:
      return static_cast<EFI_MEMORY_TYPE>(code_type);
  }
}

// The platform's own copy of the scenario, without the flash windows'
// contents: those are in the windows' mappings (FlashMemory, built from the
// caller's scenario), and copying them would cost a boot as much as the
// rest of the scenario together. Each window keeps its place, key and
// source location. Taking every member apart by name here makes a member
// added to ScenarioSpec fail to compile until it is copied too.
ScenarioSpec PlatformScenario(const ScenarioSpec &described) {
  const auto &[name, source, firmware_revision, in_smm, smst_available, image_code_type, smram_size, hobs,
               append_end_hob, variables, protocols, faults, settings, setting_bytes, devices, configuration_table,
               flash, dynamic_settings, steps, null_members, check_point_list, watchdog, serial_hooks] = described;
  std::vector<FlashWindowSpec> windows;
  windows.reserve(flash.size());
  for (const FlashWindowSpec &window : flash) windows.push_back({window.base, {}, window.key, window.where});
  // The values go in by position, in the order ScenarioSpec declares its members; two neighbours
  // of compatible types could be swapped here without a compile error.
  return ScenarioSpec{name,
                      source,
                      firmware_revision,
                      in_smm,
                      smst_available,
                      image_code_type,
                      smram_size,
                      hobs,
                      append_end_hob,
                      variables,
                      protocols,
                      faults,
                      settings,
                      setting_bytes,
                      devices,
                      configuration_table,
                      std::move(windows),
                      dynamic_settings,
                      steps,
                      null_members,
                      check_point_list,
                      watchdog,
                      serial_hooks};
}

}  // namespace

// The memory, observation and protocols members are built from the caller's scenario, not from the
// trimmed copy, which has lost the flash contents. The callback given to devices captures this and
// writes into observation, so it may run only once observation exists.
Platform::Impl(const ScenarioSpec &described)
    : library_timeline(LibraryTimelineHooks()),
      scenario(PlatformScenario(described)),
      observation(described),
      memory(described, CheckedSmramSize(described)),
      devices([this](const std::string &kind, const std::string &detail) { AddViolation(kind, detail); }),
      protocols(described) {
  BuildDevices();
  FillPlatformProtocols(*this);
  FillSettingsProtocols(*this);
  BuildSystemTables();
  PublishScenarioConfigurationTables();
  InstallInitialProtocols();
  PublishScenarioCheckPointList();
  PrepareSteps();
  WatchTables();
  WatchdogStart(*this);
  // Registration comes last: if an earlier step throws, the destructor does not run, and nothing
  // would take the platform off the register again.
  RegisterLivePlatform(this);
}

Platform::~Impl() {
  // The body runs before any member is destroyed, so the register does not hold a platform that is
  // already half gone.
  UnregisterLivePlatform(this);
}

// Appends in the order of discovery without looking for duplicates, so a violation found twice is
// listed twice.
void Platform::AddViolation(std::string kind, std::string detail) {
  observation.report.violations.push_back({std::move(kind), std::move(detail)});
}

// Does not return null: a pool that cannot serve the request throws, so callers can fill the table
// straight away.
void *Platform::AllocateSmramInternal(uint64_t size) {
  void *at = memory.smram_pool.Allocate(size, false);
  if (at == nullptr) throw std::runtime_error("SMRAM is too small for the platform's own tables");
  return at;
}

// Looks in the SMRAM pool first, then in the boot pool. A block whose module flag is clear counts
// as not found, which keeps the platform's own allocations out of the result.
PoolBlock *Platform::FindModuleBlock(uint64_t address) {
  if (PoolBlock *block = memory.smram_pool.Ledger().Find(address); block != nullptr && block->module) return block;
  if (PoolBlock *block = memory.boot_pool.Ledger().Find(address); block != nullptr && block->module) return block;
  return nullptr;
}

const PoolBlock *Platform::FindModuleBlock(uint64_t address) const {
  // Shares the search of the overload above, which therefore has to stay free of side effects.
  return const_cast<Platform *>(this)->FindModuleBlock(address);
}

// An address outside the module's blocks, such as a table of the platform itself, is ignored
// silently. An empty text clears an earlier tag.
void Platform::TagBlock(const void *address, const std::string &what) {
  if (PoolBlock *block = FindModuleBlock(reinterpret_cast<uint64_t>(address)); block != nullptr) block->what = what;
}

// The registrations returned by Add are fixed before the first notification runs. Module code
// called from the loop may cancel some of them, so a cancelled Registration has to stay allocated
// and merely be flagged, or the pointers held here would dangle.
void Platform::InstallAndNotify(ProtocolDatabase &database, HandleObject *handle, const EFI_GUID &guid, void *interface,
                                bool by_module) {
  std::vector<Registration *> registrations = database.Add(handle, guid, interface, by_module);
  for (Registration *registration : registrations) {
    // An earlier notification may have cancelled a later one.
    if (registration->cancelled) continue;
    // The routine runs in the scope of the image that registered it, which need not be the image
    // installing the protocol. It gets the address of the GUID stored in the registration, not of
    // the caller's guid argument.
    if (registration->function != nullptr) {
      ModuleCallScope scope(*this, registration->owner);
      (void)CallModuleRoutine(
          *this,
          [&] {
            return "the protocol notification " + ModuleAddressText(reinterpret_cast<uint64_t>(registration->function));
          },
          reinterpret_cast<const void *>(registration->function), reinterpret_cast<uint64_t>(&registration->guid),
          reinterpret_cast<uint64_t>(interface), reinterpret_cast<uint64_t>(ToHandle(handle)));
    } else if (EventObject *event = protocols.events.Find(registration->event); event != nullptr && !event->closed) {
      // This takes the ordinary signal path, so an event that belongs to a group notifies the
      // group's other open members too.
      SignalEventObject(event);
    }
  }
}

namespace {

void Notify(Platform &platform, EventObject *event) {
  // The list of targets was made before the first routine ran, so an earlier one may have closed
  // this event since. SignalTargets also returns an event without a group even when it is closed.
  if (event->closed) return;
  // Set before the call, so the routine already finds its event signalled. An event without
  // EVT_NOTIFY_SIGNAL or without a routine gets the flag and nothing more.
  event->signalled = true;
  if ((event->type & EVT_NOTIFY_SIGNAL) != 0 && event->notify != nullptr) {
    ModuleCallScope scope(platform, event->owner);
    (void)CallModuleRoutine(
        platform,
        [&] { return "the event notification " + ModuleAddressText(reinterpret_cast<uint64_t>(event->notify)); },
        reinterpret_cast<const void *>(event->notify), reinterpret_cast<uint64_t>(ToEvent(event)),
        reinterpret_cast<uint64_t>(event->context));
  }
}

}  // namespace

void Platform::SignalEventObject(EventObject *event) {
  // The targets are collected once, so an event that a routine adds to the group during this
  // signal is not notified by it.
  for (EventObject *target : protocols.events.SignalTargets(event)) Notify(*this, target);
}

void Platform::SignalGroup(const EFI_GUID &group) {
  for (EventObject *member : protocols.events.GroupMembers(group)) Notify(*this, member);
  // Set after the loop, so that the group's routines still run before boot services count as
  // ended. SignalEventObject does not set this flag.
  if (SameGuid(group, gEfiEventExitBootServicesGuid)) tables.boot_services_ended = true;
}

// A null table removes the entry, a known GUID has its table replaced in place, and a new GUID is
// appended. Removing a GUID that is not listed returns EFI_NOT_FOUND before anything is changed or
// published.
EFI_STATUS Platform::InstallConfigurationEntry(bool smm, const EFI_GUID &guid, void *table) {
  ConfigurationEntries &entries = smm ? tables.smm_config : tables.boot_config;
  auto at = std::find_if(entries.begin(), entries.end(),
                         [&](const EFI_CONFIGURATION_TABLE &entry) { return SameGuid(entry.VendorGuid, guid); });
  std::string name = GuidArgumentText(&guid);
  if (table == nullptr) {
    if (at == entries.end()) return EFI_NOT_FOUND;
    // The tag is cleared first because erase invalidates the iterator that leads to the old table.
    TagBlock(at->VendorTable, "");
    entries.erase(at);
  } else if (at != entries.end()) {
    TagBlock(at->VendorTable, "");
    at->VendorTable = table;
  } else {
    entries.push_back({guid, table});
  }
  // Tagging follows the clearing above, so installing the same table again under its GUID leaves
  // it tagged rather than blank.
  if (table != nullptr) TagBlock(table, "configuration table " + name);
  PublishConfiguration(smm);
  return EFI_SUCCESS;
}

void Platform::InstallInitialProtocols() {
  for (const PlatformProtocolInfo *row : kPlatformProtocols) {
    const bool in_database = row->home == ProtocolHome::BootDatabase || row->home == ProtocolHome::SmmDatabase;
    // The present field is a pointer to member, so each row selects its own switch in
    // scenario.protocols. Rows with another home are passed over here even when their switch is
    // on.
    if (in_database && scenario.protocols.*row->present) InstallPlatformProtocol(*row);
  }
}

void *Platform::PlatformInstance(const PlatformProtocolInfo &row) {
  // Built anew on each call, so the pointers among these values are read as they are now and not
  // as they were at construction.
  const std::pair<const PlatformProtocolInfo *, void *> own[] = {
      {&kSmmBaseProtocol, &protocols.smm_base},
      {&kSmmAccessProtocol, &protocols.smm_access},
      {&kRuntimeStatusCodeProtocol, &protocols.runtime_status_code},
      {&kSmmStatusCodeProtocol, protocols.smm_status_code},
      {&kSmmVariableProtocol, protocols.smm_variable},
      {&kHobListTable, memory.hob_list.Start()},
      {&kDxeServicesTable, &tables.dxe_services},
  };
  for (const auto &[known, instance] : own) {
    // Rows are matched by address, so callers have to pass the declared row itself; a copy with
    // equal contents would fall through to the settings protocols.
    if (known == &row) return instance;
  }
  return SettingsProtocolInstance(*this, row);
}

void Platform::InstallPlatformProtocol(const std::string &name, bool null_interface) {
  const PlatformProtocolInfo *row = FindPlatformProtocol(name);
  // An unknown name and a known one that may not appear later end in the same exception.
  if (row == nullptr || !row->may_appear_later) {
    throw std::invalid_argument(fmt::format("'{}' is not a platform protocol or table that can appear later", name));
  }
  InstallPlatformProtocol(*row, null_interface);
}

// The row's home decides where the item goes. Leaving out the interface makes sense only for the
// two databases, so asking for it elsewhere throws before any table is touched.
void Platform::InstallPlatformProtocol(const PlatformProtocolInfo &row, bool null_interface) {
  const bool in_database = row.home == ProtocolHome::BootDatabase || row.home == ProtocolHome::SmmDatabase;
  if (null_interface && !in_database) {
    throw std::invalid_argument(fmt::format("'{}' has no interface in a protocol database to leave out", row.key));
  }
  switch (row.home) {
    case ProtocolHome::BootDatabase:
    case ProtocolHome::SmmDatabase: {
      void *interface = null_interface ? nullptr : PlatformInstance(row);
      ProtocolDatabase &database = Database(row.home == ProtocolHome::SmmDatabase);
      for (const auto &entry : database.Entries()) {
        // A repeat is recognised by GUID and interface together, and then neither a handle is made
        // nor a notification sent. After an installation with a null interface, one with the real
        // instance still goes through, because the pointers differ.
        if (SameGuid(entry.guid, *row.guid) && entry.interface == interface) return;
      }
      InstallAndNotify(database, database.NewHandle(), *row.guid, interface, false);
      return;
    }
    case ProtocolHome::RuntimeServices:
      // The order matters: the checksum covers the table's contents, so it follows the work on the
      // slot, and the watch is armed last because updating the checksum writes to the table as
      // well.
      tables.runtime_services.GetVariable = RuntimeGetVariableEntry();
      GateServiceSlots(&tables.runtime_services.GetVariable, 1);
      UpdateTableCrc(&tables.runtime_services.Hdr);
      observation.table_watch.Arm();  // the platform's own write, not the module's
      return;
    case ProtocolHome::ConfigurationTable:
      for (const auto &entry : tables.boot_config) {
        // Unlike InstallConfigurationEntry, this leaves an entry already listed under the GUID as
        // it is, whichever table it points to.
        if (SameGuid(entry.VendorGuid, *row.guid)) return;
      }
      tables.boot_config.push_back({*row.guid, PlatformInstance(row)});
      PublishConfiguration(false);
      return;
    case ProtocolHome::ImageHandle:
      // Leaves the switch for the throw below; a protocol on an image's own handle is installed by
      // Start.
      break;
  }
  throw std::invalid_argument(fmt::format("'{}' is not a platform protocol or table that can appear later", row.key));
}

// Gives the image a handle, installs its loaded image protocol if the scenario has one, runs the
// entry and records the outcome. An image without an entry point throws before any state changes.
EFI_STATUS Platform::Start(ModuleImage &image) {
  EFI_IMAGE_ENTRY_POINT entry = image.Entry();
  if (entry == nullptr) throw std::logic_error("image " + image.Name() + " has no entry point");
  HandleObject *handle = protocols.boot_db.NewHandle();
  // Both lists grow together, so an image and its handle share an index. They are filled before
  // the entry runs, so the image already counts as started while its own code executes.
  images.started.push_back(&image);
  images.started_handles.push_back(handle);
  if (scenario.protocols.loaded_image) {
    auto loaded = MakeArena<EFI_LOADED_IMAGE_PROTOCOL>();
    loaded->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded->SystemTable = &tables.system_table;
    // The host image has no load address of its own; its entry stands in.
    loaded->ImageBase = reinterpret_cast<void *>(entry);
    loaded->ImageCodeType = static_cast<EFI_MEMORY_TYPE>(scenario.image_code_type);
    loaded->ImageDataType = DataTypeFor(scenario.image_code_type);
    loaded->Unload = nullptr;
    // Notifications registered by images started earlier can run here, before this image's entry.
    InstallAndNotify(protocols.boot_db, handle, gEfiLoadedImageProtocolGuid, loaded.get(), false);
    // The database has only the raw address, so the list takes ownership and keeps the object
    // alive after this block.
    protocols.loaded_images.push_back(std::move(loaded));
  }
  EFI_STATUS result;
  const uint64_t entry_start = devices.hardware.Now();
  {
    // The inner block closes the module call before the end of the span is read and the result is
    // recorded.
    ModuleCallScope scope(*this, &image);
    // With null_members.image_handle set, the entry receives a null handle while the database and
    // the record keep the real one.
    result = CallModuleRoutine(
        *this, [&] { return "the entry of " + image.Name() + " (" + ModuleAddressText(reinterpret_cast<uint64_t>(entry)) + ")"; },
        reinterpret_cast<const void *>(entry), reinterpret_cast<uint64_t>(scenario.null_members.image_handle ? nullptr : ToHandle(handle)),
        reinterpret_cast<uint64_t>(&tables.system_table));
  }
  observation.report.spans.push_back({"entry", image.Name(), entry_start, devices.hardware.Now()});
  images.records.push_back({image.Name(), reinterpret_cast<uint64_t>(handle), result, {}});
  // An index rather than a pointer, since later additions may move the records; the first image
  // started gets 0. Starting the same image again points it at the newer record, and the older one
  // stays in the list.
  images.image_records[&image] = images.records.size() - 1;
  NoteModuleState(&image);
  return result;
}

// ---------------------------------------------------------------------------

HostPlatform::HostPlatform(const ScenarioSpec &scenario) : impl_(std::make_unique<Impl>(scenario)) {}

// Defined here because destroying impl_ needs the complete Impl, which PlatformImpl.h provides.
HostPlatform::~HostPlatform() = default;

EFI_STATUS HostPlatform::StartImage(ModuleImage &image) {
  return impl_->Start(image);
}

void HostPlatform::CallInImage(ModuleImage &image, const std::function<void()> &Body) {
  // Body is called directly and not through CallModuleRoutine. The scope ends when Body returns or
  // throws.
  ModuleCallScope scope(*impl_, &image);
  Body();
}

RunReport HostPlatform::Report() const {
  return impl_->Report();
}

RunReport HostPlatform::TakeReport() {
  return impl_->TakeReport();
}

std::vector<Violation> HostPlatform::Violations() const {
  return impl_->Violations();
}

EFI_SYSTEM_TABLE *HostPlatform::SystemTable() {
  // The table is part of the platform, so the pointer is valid only while this object lives.
  return &impl_->tables.system_table;
}

EFI_SMM_SYSTEM_TABLE2 *HostPlatform::SmmSystemTable() {
  return impl_->tables.smst;
}

void HostPlatform::SignalEventGroup(const EFI_GUID &group) {
  impl_->SignalGroup(group);
}

void HostPlatform::InstallPlatformProtocol(const std::string &name) {
  impl_->InstallPlatformProtocol(name);
}

void ReleaseIdlePlatformMemory() {
  ReleaseIdleMappings();
}

RunReport RunScenario(const ScenarioSpec &scenario) {
  return RunScenario(scenario, MakeHostModuleImage);
}

RunReport RunScenario(const ScenarioSpec &scenario, const ModuleImageFactory &make_image) {
  // On the platform stack, so that the module's locals (whose addresses it
  // passes to services and puts in status codes) sit where they did on the
  // last run.
  RunReport report;
  RunOnPlatformStack([&] {
    HostPlatform platform(scenario);
    // Set before StartImage and RunSteps, so the factory is in place before any module code runs.
    platform.SetImageFactory(make_image);
    std::unique_ptr<ModuleImage> image = make_image(scenario);
    (void)platform.StartImage(*image);
    // The steps run even if the entry returned an error; Start has put that status in the image's
    // record.
    platform.RunSteps();
    // Taken while platform and image both exist: at the end of the block the image is destroyed
    // first, then the platform, and the result outlives them in the outer variable.
    report = platform.TakeReport();
  });
  return report;
}

// The run RunScenario makes, up to its report.
std::vector<Violation> RunScenarioViolations(const ScenarioSpec &scenario, const ModuleImageFactory &make_image) {
  std::vector<Violation> violations;
  // This sequence has to stay in step with RunScenario, or the two could disagree about the
  // violations of the same scenario.
  RunOnPlatformStack([&] {
    HostPlatform platform(scenario);
    platform.SetImageFactory(make_image);
    std::unique_ptr<ModuleImage> image = make_image(scenario);
    (void)platform.StartImage(*image);
    platform.RunSteps();
    violations = platform.Violations();
  });
  return violations;
}

}  // namespace quorvel::emu
