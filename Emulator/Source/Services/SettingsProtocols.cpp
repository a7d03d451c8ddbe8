/*
 * Answers Get64 on the boot-time and the SMM EFI_PCD_PROTOCOL from one SettingsStore and sends the
 * other slots to traps that record a violation. FillSettingsProtocols creates the shared
 * SettingsProtocols object from the scenario's dynamic settings, fills the five instances and then
 * gates their slots. SettingsProtocolInstance and WatchSettingsProtocols both dereference that
 * object, so they have to run after it. A Get64 call goes through its thin entry into ReadSetting,
 * which logs the call, looks up the store and hands back a bare value.
 */
#include "Services/SettingsProtocols.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "Core/CallGate.h"
#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Guid/QuorvelGuids.h"

namespace quorvel::emu {
namespace {

// ---- the store

std::string GuidBytes(const EFI_GUID &guid) {
  // The length is passed explicitly because a GUID may contain zero bytes, which would otherwise
  // end the string early. The full 16 bytes form the first half of the store's key.
  return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}

// ---- Get64 of both EFI_PCD_PROTOCOL instances

UINT64 ReadSetting(bool smm, const EFI_GUID *Guid, UINTN TokenNumber) {
  // Stays 0 on each path that leaves the handler before the store answers: an injected status, a
  // bad Guid or a missing setting. Get64 has no status to return, so those cases differ in the log
  // but not for the caller.
  uint64_t value = 0;
  (void)Serve(kGet64, Guid, [&](ServiceCall &call) -> EFI_STATUS {
    Platform &platform = call.platform;
    call.arguments = FormatText(FMT_COMPILE("Guid={} TokenNumber=0x{:X} ({} instance)"), GuidArgumentText(Guid),
                                TokenNumber, smm ? "SMM" : "boot-time");
    // A failed read cannot say so; the setting reads as absent (0).
    if (call.injected) return *call.injected;
    // The violation is recorded and the read still goes on, so a late caller gets the stored
    // value. The SMM instance is exempt, as it may be used after exit-boot-services.
    if (!smm && platform.tables.boot_services_ended) {
      call.Violation("boot-service-after-exit", "the boot-time EFI_PCD_PROTOCOL read after exit-boot-services");
    }
    auto guid = ReadGuid(Guid);
    if (!guid) return call.BadArgument("Guid is NULL or unreadable");
    // Both instances look in the same store, so a setting reads alike through either of them.
    std::optional<uint64_t> stored = platform.protocols.settings_protocols->store.Find(*guid, TokenNumber);
    if (!stored) {
      call.arguments += " -> not set, 0";
      return EFI_NOT_FOUND;
    }
    value = *stored;
    call.arguments += FormatText(FMT_COMPILE(" -> 0x{:X}"), value);
    return EFI_SUCCESS;
  });
  return value;
}

UINT64 EFIAPI BootGet64(const EFI_GUID *Guid, UINTN TokenNumber) {
  return ReadSetting(false, Guid, TokenNumber);
}

UINT64 EFIAPI SmmGet64(const EFI_GUID *Guid, UINTN TokenNumber) {
  return ReadSetting(true, Guid, TokenNumber);
}

// ---- traps for the settings protocols whose members have no names here

// EFI_PCD_PROTOCOL's members are service rows (QuorvelEmu/FirmwareServices.h);
// the other settings protocols are only located and converted, so their
// slots are numbered: "PcdProtocol.Slot4".
enum TrappedProtocol { kPcd, kGetPcdInfo, kEfiGetPcdInfo, kTrappedProtocols };

// Indexed by TrappedProtocol, as is kProtocolNames, so a new enumerator needs an entry at the same
// position in both arrays, ahead of kTrappedProtocols.
constexpr size_t kSlotCounts[kTrappedProtocols] = {kPcdProtocolSlots, kGetPcdInfoProtocolSlots,
                                                   kEfiGetPcdInfoProtocolSlots};
constexpr const char *kProtocolNames[kTrappedProtocols] = {"PcdProtocol", "GetPcdInfoProtocol",
                                                           "EfiGetPcdInfoProtocol"};

const std::string &TrapName(int protocol, size_t slot) {
  // Built on the first call and not changed afterwards. That matters because SlotLayout keeps
  // pointers into these strings.
  static const auto names = [] {
    std::array<std::vector<std::string>, kTrappedProtocols> all;
    for (int p = 0; p < kTrappedProtocols; ++p) {
      for (size_t s = 0; s < kSlotCounts[p]; ++s)
        all[p].push_back(FormatText(FMT_COMPILE("{}.Slot{}"), kProtocolNames[p], s));
    }
    return all;
  }();
  return names[protocol][slot];
}

EFI_STATUS OnTrap(int protocol, size_t slot) {
  const std::string &name = TrapName(protocol, slot);
  return ServeTrap(name.c_str(), [&](ServiceCall &call) -> EFI_STATUS {
    call.Violation("unexpected-service", "not provided by the host platform");
    return EFI_UNSUPPORTED;
  });
}

// One function is instantiated per slot. A trap takes no arguments and so could not tell which
// slot it was called through; the template parameters carry that instead.
template <int Protocol, size_t Slot>
EFI_STATUS EFIAPI TrapEntry() {
  return OnTrap(Protocol, Slot);
}

// Expands the sequence 0, 1 of a two-slot protocol to {&TrapEntry<P, 0>, &TrapEntry<P, 1>}, so a
// trap's array index equals its slot number.
template <int Protocol, size_t... Slot>
constexpr std::array<TrapFunction, sizeof...(Slot)> MakeTraps(std::index_sequence<Slot...>) {
  return {&TrapEntry<Protocol, Slot>...};
}

template <int Protocol>
void FillTrapped(void *base) {
  static constexpr auto traps = MakeTraps<Protocol>(std::make_index_sequence<kSlotCounts[Protocol]>());
  for (size_t i = 0; i < traps.size(); ++i) {
    TrapFunction entry = traps[i];
    // Copying the bytes puts a function pointer into a data-pointer slot without a cast between
    // the two kinds. The instance at base must have room for kSlotCounts[Protocol] pointers.
    std::memcpy(static_cast<uint8_t *>(base) + i * sizeof(void *), &entry, sizeof(entry));
  }
}

// The layout of one trapped protocol for the table watch, its slots named
// as the call log names them without the protocol ("Set64", "Slot4"); made
// once for the process, as every platform watches the same.
const TableWatch::Layout &SlotLayout(int protocol) {
  static const TableWatch::Layout *const *const kept = [] {
    auto **layouts = new const TableWatch::Layout *[kTrappedProtocols];  // never freed
    for (int p = 0; p < kTrappedProtocols; ++p) {
      std::vector<TableWatch::Field> fields;
      for (size_t slot = 0; slot < kSlotCounts[p]; ++slot) {
        const std::string &name = TrapName(p, slot);
        // Points into the kept name just past the dot instead of copying it. In
        // "PcdProtocol.Slot4" the dot is at index 11, so the field name starts at index 12 and
        // reads "Slot4"; with 8-byte pointers its offset is 32.
        fields.push_back({slot * sizeof(void *), sizeof(void *), name.c_str() + name.find('.') + 1});
      }
      layouts[p] = new TableWatch::Layout(kSlotCounts[p] * sizeof(void *), false, fields);
    }
    return layouts;
  }();
  return *kept[protocol];
}

const TableWatch::Layout &PiPcdLayout() {
  static const TableWatch::Layout *const kept =
      new TableWatch::Layout(sizeof(EFI_PCD_PROTOCOL), false, TrapFields(ServiceTable::Pcd));  // never freed
  return *kept;
}

// The traps go in first and Get64 replaces its own slot afterwards; in the other order the trap
// would overwrite the real service.
void FillPiPcd(EFI_PCD_PROTOCOL &protocol, EFI_PCD_PROTOCOL_GET_64 get64) {
  FillTraps(ServiceTable::Pcd, &protocol);
  protocol.Get64 = get64;
}

}  // namespace

// Assigning through operator[] means that when a scenario lists the same token space and token
// twice, the later entry wins.
SettingsStore::SettingsStore(const std::vector<DynamicSettingSpec> &settings) {
  for (const DynamicSettingSpec &setting : settings)
    values_[{GuidBytes(setting.token_space), setting.token}] = setting.value;
}

// An empty result is kept apart from a stored 0, which lets ReadSetting log "not set" although the
// caller reads 0 in both cases.
std::optional<uint64_t> SettingsStore::Find(const EFI_GUID &token_space, uint64_t token) const {
  auto at = values_.find({GuidBytes(token_space), token});
  if (at == values_.end()) return std::nullopt;
  return at->second;
}

// Defined here because delete needs the complete SettingsProtocols type to run its destructor.
void SettingsProtocolsDeleter::operator()(SettingsProtocols *settings) const { delete settings; }

void WatchSettingsProtocols(Platform &platform) {
  SettingsProtocols &settings = *platform.protocols.settings_protocols;
  TableWatch &watch = platform.observation.table_watch;
  watch.Watch("PiPcdProtocol", &settings.boot_pi_pcd, PiPcdLayout());
  if (settings.smm_pi_pcd != nullptr) watch.Watch("SmmPiPcdProtocol", settings.smm_pi_pcd, PiPcdLayout());
  // Each trapped protocol's instance is exactly its slots.
  static_assert(sizeof(settings.pcd) == kSlotCounts[kPcd] * sizeof(void *));
  // The layouts cover slot count times pointer size, so an array of another length would be
  // watched partly or past its end.
  static_assert(sizeof(settings.get_pcd_info) == kSlotCounts[kGetPcdInfo] * sizeof(void *));
  static_assert(sizeof(settings.pi_get_pcd_info) == kSlotCounts[kEfiGetPcdInfo] * sizeof(void *));
  watch.Watch("PcdProtocol", settings.pcd.data(), SlotLayout(kPcd));
  watch.Watch("GetPcdInfoProtocol", settings.get_pcd_info.data(), SlotLayout(kGetPcdInfo));
  watch.Watch("PiGetPcdInfoProtocol", settings.pi_get_pcd_info.data(), SlotLayout(kEfiGetPcdInfo));
}

// The slots are filled before they are gated, so the gate works on the final entries. An entry
// written into a slot afterwards would not have passed through GateServiceSlots.
void FillSettingsProtocols(Platform &platform) {
  platform.protocols.settings_protocols.reset(new SettingsProtocols(platform.scenario.dynamic_settings));
  SettingsProtocols &settings = *platform.protocols.settings_protocols;
  FillPiPcd(settings.boot_pi_pcd, &BootGet64);
  settings.smm_pi_pcd = static_cast<EFI_PCD_PROTOCOL *>(platform.AllocateSmramInternal(sizeof(EFI_PCD_PROTOCOL)));
  FillPiPcd(*settings.smm_pi_pcd, &SmmGet64);
  FillTrapped<kPcd>(settings.pcd.data());
  FillTrapped<kGetPcdInfo>(settings.get_pcd_info.data());
  FillTrapped<kEfiGetPcdInfo>(settings.pi_get_pcd_info.data());
  // The struct has no table header, so its size divided by the pointer size is the number of
  // slots, counted from its first byte.
  GateServiceSlots(&settings.boot_pi_pcd, sizeof(EFI_PCD_PROTOCOL) / sizeof(void *));
  GateServiceSlots(settings.smm_pi_pcd, sizeof(EFI_PCD_PROTOCOL) / sizeof(void *));
  GateServiceSlots(settings.pcd.data(), settings.pcd.size());
  GateServiceSlots(settings.get_pcd_info.data(), settings.get_pcd_info.size());
  GateServiceSlots(settings.pi_get_pcd_info.data(), settings.pi_get_pcd_info.size());
}

void *SettingsProtocolInstance(Platform &platform, const PlatformProtocolInfo &row) {
  SettingsProtocols &settings = *platform.protocols.settings_protocols;
  const std::pair<const PlatformProtocolInfo *, void *> provided[] = {
      {&kPcdProtocol, settings.pcd.data()},
      {&kPiPcdProtocol, &settings.boot_pi_pcd},
      {&kGetPcdInfoProtocol, settings.get_pcd_info.data()},
      {&kPiGetPcdInfoProtocol, settings.pi_get_pcd_info.data()},
      {&kSmmPiPcdProtocol, settings.smm_pi_pcd},
  };
  for (const auto &[known, instance] : provided) {
    // Rows are compared by address, not by GUID, so the caller must pass the shared row object
    // itself; a copy of a row would give nullptr.
    if (known == &row) return instance;
  }
  return nullptr;
}

}  // namespace quorvel::emu
