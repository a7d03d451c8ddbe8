#include "Services/SettingsProtocols.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Guid/QuorvelGuids.h"

namespace quorvel::emu {
namespace {

// ---- the store

std::string GuidBytes(const EFI_GUID &guid) {
  return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}

// ---- Get64 of both EFI_PCD_PROTOCOL instances

UINT64 ReadSetting(bool smm, const EFI_GUID *Guid, UINTN TokenNumber) {
  uint64_t value = 0;
  (void)Serve("Get64", ServiceTable::Protocol, Guid, [&](ServiceCall &call) -> EFI_STATUS {
    Platform &platform = call.platform;
    call.arguments = fmt::format("Guid={} TokenNumber=0x{:X} ({} instance)", GuidArgumentText(Guid), TokenNumber,
                                 smm ? "SMM" : "boot-time");
    // A failed read cannot say so; the setting reads as absent (0).
    if (call.injected) return *call.injected;
    if (!smm && platform.boot_services_ended) {
      call.Violation("boot-service-after-exit", "the boot-time EFI_PCD_PROTOCOL read after exit-boot-services");
    }
    auto guid = ReadGuid(Guid);
    if (!guid) return call.BadArgument("Guid is NULL or unreadable");
    std::optional<uint64_t> stored = platform.settings_protocols->store.Find(*guid, TokenNumber);
    if (!stored) {
      call.arguments += " -> not set, 0";
      return EFI_NOT_FOUND;
    }
    value = *stored;
    call.arguments += fmt::format(" -> 0x{:X}", value);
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

// ---- traps for every member the platform does not provide

enum TrappedProtocol { kEfiPcd, kPcd, kGetPcdInfo, kEfiGetPcdInfo, kTrappedProtocols };

constexpr const char *kEfiPcdMembers[] = {
    "SetSku",  "Get8",    "Get16",         "Get32",          "Get64",        "GetPtr",
    "GetBool", "GetSize", "Set8",          "Set16",          "Set32",        "Set64",
    "SetPtr",  "SetBool", "CallbackOnSet", "CancelCallback", "GetNextToken", "GetNextTokenSpace",
};
static_assert(std::size(kEfiPcdMembers) * sizeof(void *) == sizeof(EFI_PCD_PROTOCOL));

constexpr size_t kSlotCounts[kTrappedProtocols] = {std::size(kEfiPcdMembers), kPcdProtocolSlots,
                                                   kGetPcdInfoProtocolSlots, kEfiGetPcdInfoProtocolSlots};
constexpr const char *kProtocolNames[kTrappedProtocols] = {"EfiPcdProtocol", "PcdProtocol", "GetPcdInfoProtocol",
                                                           "EfiGetPcdInfoProtocol"};

// The call log names a trapped member with its protocol:
// "EfiPcdProtocol.Set64", "PcdProtocol.Slot4".
const std::string &TrapName(int protocol, size_t slot) {
  static const auto names = [] {
    std::array<std::vector<std::string>, kTrappedProtocols> all;
    for (int p = 0; p < kTrappedProtocols; ++p) {
      for (size_t s = 0; s < kSlotCounts[p]; ++s) {
        all[p].push_back(p == kEfiPcd ? fmt::format("{}.{}", kProtocolNames[p], kEfiPcdMembers[s])
                                      : fmt::format("{}.Slot{}", kProtocolNames[p], s));
      }
    }
    return all;
  }();
  return names[protocol][slot];
}

EFI_STATUS OnTrap(int protocol, size_t slot) {
  const std::string &name = TrapName(protocol, slot);
  return Serve(name.c_str(), ServiceTable::Protocol, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    call.Violation("unexpected-service", "not provided by the host platform");
    return EFI_UNSUPPORTED;
  });
}

template <int Protocol, size_t Slot>
EFI_STATUS EFIAPI TrapEntry() {
  return OnTrap(Protocol, Slot);
}

using TrapFunction = EFI_STATUS(EFIAPI *)();

template <int Protocol, size_t... Slot>
constexpr std::array<TrapFunction, sizeof...(Slot)> MakeTraps(std::index_sequence<Slot...>) {
  return {&TrapEntry<Protocol, Slot>...};
}

template <int Protocol>
void FillTrapped(void *base) {
  static constexpr auto traps = MakeTraps<Protocol>(std::make_index_sequence<kSlotCounts[Protocol]>());
  for (size_t i = 0; i < traps.size(); ++i) {
    TrapFunction entry = traps[i];
    std::memcpy(static_cast<uint8_t *>(base) + i * sizeof(void *), &entry, sizeof(entry));
  }
}

// The slots of one trapped protocol as table-watch fields, named as the
// call log names them without the protocol ("Set64", "Slot4").
std::vector<TableWatch::Field> SlotFields(int protocol) {
  std::vector<TableWatch::Field> fields;
  for (size_t slot = 0; slot < kSlotCounts[protocol]; ++slot) {
    const std::string &name = TrapName(protocol, slot);
    fields.push_back({slot * sizeof(void *), sizeof(void *), name.substr(name.find('.') + 1)});
  }
  return fields;
}

void FillPiPcd(EFI_PCD_PROTOCOL &protocol, EFI_PCD_PROTOCOL_GET_64 get64) {
  FillTrapped<kEfiPcd>(&protocol);
  protocol.Get64 = get64;
}

struct Provided {
  const char *name;
  bool smm;
  const EFI_GUID *guid;
  void *interface;
};

std::vector<Provided> ProvidedProtocols(Platform &platform) {
  SettingsProtocols &settings = *platform.settings_protocols;
  return {
      {"pcd", false, &gPcdProtocolGuid, settings.pcd.data()},
      {"pi_pcd", false, &gEfiPcdProtocolGuid, &settings.boot_pi_pcd},
      {"get_pcd_info", false, &gGetPcdInfoProtocolGuid, settings.get_pcd_info.data()},
      {"pi_get_pcd_info", false, &gEfiGetPcdInfoProtocolGuid, settings.pi_get_pcd_info.data()},
      {"smm_pi_pcd", true, &gEfiPcdProtocolGuid, settings.smm_pi_pcd},
  };
}

}  // namespace

SettingsStore::SettingsStore(const std::vector<DynamicSettingSpec> &settings) {
  for (const DynamicSettingSpec &setting : settings)
    values_[{GuidBytes(setting.token_space), setting.token}] = setting.value;
}

std::optional<uint64_t> SettingsStore::Find(const EFI_GUID &token_space, uint64_t token) const {
  auto at = values_.find({GuidBytes(token_space), token});
  if (at == values_.end()) return std::nullopt;
  return at->second;
}

void SettingsProtocolsDeleter::operator()(SettingsProtocols *settings) const { delete settings; }

void WatchSettingsProtocols(Platform &platform) {
  SettingsProtocols &settings = *platform.settings_protocols;
  platform.table_watch.Watch("PiPcdProtocol", &settings.boot_pi_pcd, sizeof(settings.boot_pi_pcd), false,
                             SlotFields(kEfiPcd));
  if (settings.smm_pi_pcd != nullptr) {
    platform.table_watch.Watch("SmmPiPcdProtocol", settings.smm_pi_pcd, sizeof(*settings.smm_pi_pcd), false,
                               SlotFields(kEfiPcd));
  }
  platform.table_watch.Watch("PcdProtocol", settings.pcd.data(), sizeof(settings.pcd), false, SlotFields(kPcd));
  platform.table_watch.Watch("GetPcdInfoProtocol", settings.get_pcd_info.data(), sizeof(settings.get_pcd_info),
                             false, SlotFields(kGetPcdInfo));
  platform.table_watch.Watch("PiGetPcdInfoProtocol", settings.pi_get_pcd_info.data(),
                             sizeof(settings.pi_get_pcd_info), false, SlotFields(kEfiGetPcdInfo));
}

void FillSettingsProtocols(Platform &platform) {
  platform.settings_protocols.reset(new SettingsProtocols(platform.scenario.dynamic_settings));
  SettingsProtocols &settings = *platform.settings_protocols;
  FillPiPcd(settings.boot_pi_pcd, &BootGet64);
  settings.smm_pi_pcd = static_cast<EFI_PCD_PROTOCOL *>(platform.AllocateSmramInternal(sizeof(EFI_PCD_PROTOCOL)));
  FillPiPcd(*settings.smm_pi_pcd, &SmmGet64);
  FillTrapped<kPcd>(settings.pcd.data());
  FillTrapped<kGetPcdInfo>(settings.get_pcd_info.data());
  FillTrapped<kEfiGetPcdInfo>(settings.pi_get_pcd_info.data());
}

void InstallInitialSettingsProtocols(Platform &platform) {
  const ProtocolSet &set = platform.scenario.protocols;
  const std::pair<bool, const char *> initial[] = {
      {set.pcd, "pcd"},
      {set.pi_pcd, "pi_pcd"},
      {set.get_pcd_info, "get_pcd_info"},
      {set.pi_get_pcd_info, "pi_get_pcd_info"},
      {set.smm_pi_pcd, "smm_pi_pcd"},
  };
  for (const auto &[present, name] : initial) {
    if (present) (void)InstallSettingsProtocol(platform, name);
  }
}

bool InstallSettingsProtocol(Platform &platform, const std::string &name) {
  for (const Provided &protocol : ProvidedProtocols(platform)) {
    if (name != protocol.name) continue;
    ProtocolDatabase &database = platform.Database(protocol.smm);
    for (const auto &entry : database.Entries()) {
      if (entry.interface == protocol.interface) return true;
    }
    platform.InstallAndNotify(database, database.NewHandle(), *protocol.guid, protocol.interface, false);
    return true;
  }
  return false;
}

}  // namespace quorvel::emu
