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

namespace quorvel::emu {
namespace {

// Room for the platform's own SMM tables and protocol instances.
constexpr uint64_t kMinimumSmramSize = 4096;
constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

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
    default:
      return static_cast<EFI_MEMORY_TYPE>(code_type);
  }
}

}  // namespace

Platform::Impl(const ScenarioSpec &described)
    : library_timeline(LibraryTimelineHooks()),
      scenario(described),
      trace(described.faults),
      smram(CheckedSmramSize(described)),
      smram_pool(smram),
      hardware([this](const std::string &kind, const std::string &detail) { AddViolation(kind, detail); }),
      hob_list(described.hobs, described.append_end_hob),
      variables(described.variables),
      flash(described.flash) {
  BuildDevices();
  FillPlatformProtocols(*this);
  FillSettingsProtocols(*this);
  BuildSystemTables();
  PublishScenarioConfigurationTables();
  InstallInitialProtocols();
  WatchdogStart(*this);
  RegisterLivePlatform(this);
}

Platform::~Impl() {
  UnregisterLivePlatform(this);
}

void Platform::AddViolation(std::string kind, std::string detail) {
  observed.violations.push_back({std::move(kind), std::move(detail)});
}

void *Platform::AllocateSmramInternal(uint64_t size) {
  void *at = smram_pool.Allocate(size, false);
  if (at == nullptr) throw std::runtime_error("SMRAM is too small for the platform's own tables");
  return at;
}

PoolBlock *Platform::FindModuleBlock(uint64_t address) {
  if (PoolBlock *block = smram_pool.Ledger().Find(address); block != nullptr && block->module) return block;
  if (PoolBlock *block = boot_pool.Ledger().Find(address); block != nullptr && block->module) return block;
  return nullptr;
}

const PoolBlock *Platform::FindModuleBlock(uint64_t address) const {
  return const_cast<Platform *>(this)->FindModuleBlock(address);
}

void Platform::TagBlock(const void *address, const std::string &what) {
  if (PoolBlock *block = FindModuleBlock(reinterpret_cast<uint64_t>(address)); block != nullptr) block->what = what;
}

void Platform::InstallAndNotify(ProtocolDatabase &database, HandleObject *handle, const EFI_GUID &guid, void *interface,
                                bool by_module) {
  std::vector<Registration *> registrations = database.Add(handle, guid, interface, by_module);
  for (Registration *registration : registrations) {
    // An earlier notification may have cancelled a later one.
    if (registration->cancelled) continue;
    if (registration->function != nullptr) {
      ModuleCallScope scope(*this, registration->owner);
      (void)CallModuleRoutine(
          *this,
          [&] {
            return "the protocol notification " + ModuleAddressText(reinterpret_cast<uint64_t>(registration->function));
          },
          reinterpret_cast<const void *>(registration->function), reinterpret_cast<uint64_t>(&registration->guid),
          reinterpret_cast<uint64_t>(interface), reinterpret_cast<uint64_t>(ToHandle(handle)));
    } else if (EventObject *event = events.Find(registration->event); event != nullptr && !event->closed) {
      SignalEventObject(event);
    }
  }
}

namespace {

void Notify(Platform &platform, EventObject *event) {
  if (event->closed) return;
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
  for (EventObject *target : events.SignalTargets(event)) Notify(*this, target);
}

void Platform::SignalGroup(const EFI_GUID &group) {
  for (EventObject *member : events.GroupMembers(group)) Notify(*this, member);
  if (SameGuid(group, gEfiEventExitBootServicesGuid)) boot_services_ended = true;
}

EFI_STATUS Platform::InstallConfigurationEntry(bool smm, const EFI_GUID &guid, void *table) {
  std::vector<EFI_CONFIGURATION_TABLE> &entries = smm ? smm_config : boot_config;
  auto at = std::find_if(entries.begin(), entries.end(),
                         [&](const EFI_CONFIGURATION_TABLE &entry) { return SameGuid(entry.VendorGuid, guid); });
  std::string name = GuidArgumentText(&guid);
  if (table == nullptr) {
    if (at == entries.end()) return EFI_NOT_FOUND;
    TagBlock(at->VendorTable, "");
    entries.erase(at);
  } else if (at != entries.end()) {
    TagBlock(at->VendorTable, "");
    at->VendorTable = table;
  } else {
    entries.push_back({guid, table});
  }
  if (table != nullptr) TagBlock(table, "configuration table " + name);
  PublishConfiguration(smm);
  return EFI_SUCCESS;
}

void Platform::InstallInitialProtocols() {
  const ProtocolSet &set = scenario.protocols;
  if (set.smm_base) InstallPlatformProtocol("smm_base");
  if (set.smm_access) InstallPlatformProtocol("smm_access");
  if (set.runtime_status_code) InstallPlatformProtocol("runtime_status_code");
  if (set.smm_status_code) InstallPlatformProtocol("smm_status_code");
  if (set.smm_variable) InstallPlatformProtocol("smm_variable");
  InstallInitialSettingsProtocols(*this);
}

void Platform::InstallPlatformProtocol(const std::string &name) {
  struct Provided {
    const char *name;
    bool smm;
    const EFI_GUID *guid;
    void *interface;
  };
  const Provided provided[] = {
      {"smm_base", false, &gEfiSmmBase2ProtocolGuid, &smm_base},
      {"smm_access", false, &gEfiSmmAccess2ProtocolGuid, &smm_access},
      {"runtime_status_code", false, &gEfiStatusCodeRuntimeProtocolGuid, &runtime_status_code},
      {"smm_status_code", true, &gEfiSmmStatusCodeProtocolGuid, smm_status_code},
      {"smm_variable", true, &gEfiSmmVariableProtocolGuid, smm_variable},
  };
  for (const auto &protocol : provided) {
    if (name != protocol.name) continue;
    ProtocolDatabase &database = Database(protocol.smm);
    for (const auto &entry : database.Entries()) {
      if (entry.interface == protocol.interface) return;
    }
    InstallAndNotify(database, database.NewHandle(), *protocol.guid, protocol.interface, false);
    return;
  }
  if (name == "runtime_variable") {
    runtime_services.GetVariable = RuntimeGetVariableEntry();
    GateServiceSlots(&runtime_services.GetVariable, 1);
    UpdateTableCrc(&runtime_services.Hdr);
    return;
  }
  auto add_table = [&](const EFI_GUID &guid, void *table) {
    for (const auto &entry : boot_config) {
      if (SameGuid(entry.VendorGuid, guid)) return;
    }
    boot_config.push_back({guid, table});
    PublishConfiguration(false);
  };
  if (name == "hob_list") return add_table(gEfiHobListGuid, hob_list.Start());
  if (name == "dxe_services_table") return add_table(gEfiDxeServicesTableGuid, &dxe_services);
  if (InstallSettingsProtocol(*this, name)) return;
  throw std::invalid_argument(fmt::format("'{}' is not a platform protocol or table that can appear later", name));
}

EFI_STATUS Platform::Start(ModuleImage &image) {
  EFI_IMAGE_ENTRY_POINT entry = image.Entry();
  if (entry == nullptr) throw std::logic_error("image " + image.Name() + " has no entry point");
  HandleObject *handle = boot_db.NewHandle();
  if (scenario.protocols.loaded_image) {
    auto loaded = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
    loaded->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded->SystemTable = &system_table;
    // The host image has no load address of its own; its entry stands in.
    loaded->ImageBase = reinterpret_cast<void *>(entry);
    loaded->ImageCodeType = static_cast<EFI_MEMORY_TYPE>(scenario.image_code_type);
    loaded->ImageDataType = DataTypeFor(scenario.image_code_type);
    loaded->Unload = nullptr;
    InstallAndNotify(boot_db, handle, gEfiLoadedImageProtocolGuid, loaded.get(), false);
    loaded_images.push_back(std::move(loaded));
  }
  EFI_STATUS result;
  const uint64_t entry_start = hardware.Now();
  {
    ModuleCallScope scope(*this, &image);
    result = CallModuleRoutine(
        *this,
        [&] {
          return "the entry of " + image.Name() + " (" + ModuleAddressText(reinterpret_cast<uint64_t>(entry)) + ")";
        },
        reinterpret_cast<const void *>(entry), reinterpret_cast<uint64_t>(ToHandle(handle)),
        reinterpret_cast<uint64_t>(&system_table));
  }
  observed.spans.push_back({"entry", image.Name(), entry_start, hardware.Now()});
  images.push_back({image.Name(), reinterpret_cast<uint64_t>(handle), result, {}});
  image_records[&image] = images.size() - 1;
  NoteModuleState(&image);
  return result;
}

// ---------------------------------------------------------------------------

HostPlatform::HostPlatform(const ScenarioSpec &scenario) : impl_(std::make_unique<Impl>(scenario)) {}

HostPlatform::~HostPlatform() = default;

EFI_STATUS HostPlatform::StartImage(ModuleImage &image) {
  return impl_->Start(image);
}

void HostPlatform::CallInImage(ModuleImage &image, const std::function<void()> &Body) {
  ModuleCallScope scope(*impl_, &image);
  Body();
}

RunReport HostPlatform::Report() const {
  return impl_->Report();
}

EFI_SYSTEM_TABLE *HostPlatform::SystemTable() {
  return &impl_->system_table;
}

EFI_SMM_SYSTEM_TABLE2 *HostPlatform::SmmSystemTable() {
  return impl_->smst;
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
  HostPlatform platform(scenario);
  platform.SetImageFactory(make_image);
  std::unique_ptr<ModuleImage> image = make_image(scenario);
  (void)platform.StartImage(*image);
  platform.RunSteps();
  return platform.Report();
}

}  // namespace quorvel::emu
