// The fuzzer's boot-input encoding (fuzz/BootInput.h) against the scenario
// schema (QuorvelEmu/Scenario.h). Every field of every record the encoding
// reaches is named in kFields, as said by the encoding or left out of it with
// the reason. On every example and on a platform the format can say in full:
// - a decoded input encodes to the bytes it was decoded from, so what the
//   encoding says of a scenario comes back from a decode;
// - changing a field the encoding says changes the encoding (and the change
//   comes back from a decode); changing a field it leaves out does not.
// A field added to the schema fails SchemaFieldsAreAllNamed until it is
// named here, carried or not: the encoding cannot ignore it silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "fuzz/BootInput.h"
#include "fuzz/BootScenario.h"

namespace quorvel::fuzz {
namespace field_count {

// ---- how many fields a record has (an aggregate takes one initializer each)

// Outside the unnamed namespace: its conversion is declared only, for
// contexts where nothing is evaluated, and must not have internal linkage.
struct AnyField {
  template <typename T>
  operator T() const;
};

}  // namespace field_count

namespace {

using emu::ScenarioSpec;
using field_count::AnyField;

template <typename T, size_t... I>
constexpr bool TakesInitializers(std::index_sequence<I...>) {
  return requires {
    T{(void(I), AnyField{})...};
  };
}

template <typename T, size_t N = 0>
constexpr size_t FieldCount() {
  if constexpr (TakesInitializers<T>(std::make_index_sequence<N + 1>{})) {
    return FieldCount<T, N + 1>();
  } else {
    return N;
  }
}

// The schema's records the encoding reaches, by the path prefix their fields
// have in kFields. Records the encoding leaves out whole (a fault, a PCI
// function, a configuration-table entry) are one field of their parent.
struct Record {
  const char *prefix;
  size_t fields;
};
const Record kRecords[] = {
    {"", FieldCount<ScenarioSpec>()},
    {"hobs[].", FieldCount<emu::HobSpec>()},
    {"variables[].", FieldCount<emu::VariableSpec>()},
    {"protocols.", FieldCount<emu::ProtocolSet>()},
    {"devices.", FieldCount<emu::DeviceSpec>()},
    {"devices.clock.", FieldCount<emu::ClockSpec>()},
    {"devices.chipset.", FieldCount<emu::ChipsetSpec>()},
    {"devices.uart.", FieldCount<emu::UartSpec>()},
    {"flash[].", FieldCount<emu::FlashWindowSpec>()},
    {"dynamic_settings[].", FieldCount<emu::DynamicSettingSpec>()},
    {"steps[].", FieldCount<emu::StepSpec>()},
};

// Sanity of the count on records whose fields are plain to see.
static_assert(FieldCount<emu::SourceLocation>() == 3);
static_assert(FieldCount<emu::WatchdogSpec>() == 2);

// ---- the fields

// One field of the schema as the boot input treats it. Change() sets the
// field of a scenario to another value the format could say; false when the
// scenario has nothing to change (no fixed UART, no variable, ...).
struct Field {
  const char *path;
  const char *left_out;  // why the encoding leaves the field out; nullptr when it says it
  bool (*change)(ScenarioSpec &scenario);
};

constexpr const char *kSaid = nullptr;

template <typename T>
bool Flip(T &value) {
  value = !value;
  return true;
}

// The first variable the format can name (its names and vendor GUIDs are
// few: BootInput.cpp), or none.
emu::VariableSpec *SayableVariable(ScenarioSpec &scenario) {
  for (auto &variable : scenario.variables) {
    const bool name = variable.name == u"VYRDebug" || variable.name == u"DebugMessageConfig" ||
                      variable.name == u"EFIDebug" || variable.name == u"QuorvelFuzz";
    const bool guid = std::memcmp(&variable.guid, &gDebugMessageConfigGuid, sizeof(EFI_GUID)) == 0 ||
                      std::memcmp(&variable.guid, &gEfiGenericVariableGuid, sizeof(EFI_GUID)) == 0 ||
                      std::memcmp(&variable.guid, &gPlatformInfoHobGuid, sizeof(EFI_GUID)) == 0;
    if (name && guid) return &variable;
  }
  return nullptr;
}

emu::HobSpec *FirstHob(ScenarioSpec &scenario, emu::HobSpec::Kind kind) {
  for (auto &hob : scenario.hobs) {
    if (hob.kind == kind) return &hob;
  }
  return nullptr;
}

emu::FlashWindowSpec *FuzzWindow(ScenarioSpec &scenario) {
  for (auto &flash : scenario.flash) {
    if (flash.base == kFlashBase) return &flash;
  }
  return nullptr;
}

emu::DynamicSettingSpec *MapSetting(ScenarioSpec &scenario) {
  for (auto &setting : scenario.dynamic_settings) {
    if (std::memcmp(&setting.token_space, &gFlashMapTokenSpaceGuid, sizeof(EFI_GUID)) == 0) return &setting;
  }
  return nullptr;
}

emu::StepSpec *FirstStep(ScenarioSpec &scenario) {
  return scenario.steps.empty() ? nullptr : &scenario.steps[0];
}

emu::UartSpec *FixedUart(ScenarioSpec &scenario) {
  return scenario.devices.uart ? &*scenario.devices.uart : nullptr;
}

#define PROTOCOL(name)                                                                \
  {                                                                                   \
    "protocols." #name, kSaid, [](ScenarioSpec &s) { return Flip(s.protocols.name); } \
  }
#define UART_BYTE(name)                                                                                              \
  {                                                                                                                  \
    "devices.uart." #name, kSaid, [](ScenarioSpec &s) { return FixedUart(s) && (FixedUart(s)->name ^= 0x5A, true); } \
  }

const Field kFields[] = {
    // ScenarioSpec
    {"name", "every fuzzed platform is fuzz-boot", [](ScenarioSpec &s) { return s.name += "x", true; }},
    {"source", "every fuzzed platform comes from <fuzz>", [](ScenarioSpec &s) { return s.source += "x", true; }},
    {"firmware_revision", "the format has no chunk for it: UEFI 2.70",
     [](ScenarioSpec &s) { return s.firmware_revision ^= 1, true; }},
    {"in_smm", kSaid, [](ScenarioSpec &s) { return Flip(s.in_smm); }},
    {"smst_available", kSaid, [](ScenarioSpec &s) { return Flip(s.smst_available); }},
    {"image_code_type", "the format has no chunk for it: an SMM driver's",
     [](ScenarioSpec &s) { return s.image_code_type ^= 1, true; }},
    {"smram_size", "the format has no chunk for it: 1 MiB", [](ScenarioSpec &s) { return s.smram_size *= 2, true; }},
    {"hobs", kSaid,
     [](ScenarioSpec &s) {
       return s.hobs.push_back(emu::HobList().Raw({0xFE, 0xFF, 8, 0, 0, 0, 0, 0}).Build()[0]), true;
     }},
    {"append_end_hob", "the platform always ends the list; a short HOB chunk ends the walk sooner",
     [](ScenarioSpec &s) { return Flip(s.append_end_hob); }},
    {"variables", kSaid,
     [](ScenarioSpec &s) {
       emu::VariableSpec variable;
       variable.name = u"QuorvelFuzz";
       variable.guid = gEfiGenericVariableGuid;
       variable.data = {1, 2, 3};
       return s.variables.push_back(variable), true;
     }},
    {"protocols", kSaid, [](ScenarioSpec &s) { return Flip(s.protocols.smm_variable); }},
    {"faults", "fuzz-boot runs the platform as it is; failed calls are the fault sweep's",
     [](ScenarioSpec &s) {
       return s.faults.push_back({"GetVariable", 1, std::nullopt, EncodeError(14), false, {}}), true;
     }},
    {"settings", "fuzz-boot runs the module as built",
     [](ScenarioSpec &s) { return s.settings["UartBaudRate"] = 9600, true; }},
    {"setting_bytes", "fuzz-boot runs the module as built",
     [](ScenarioSpec &s) {
       return s.setting_bytes["UartPciPath"] = {0xFF, 0, 0, 0}, true;
     }},
    {"devices", kSaid, [](ScenarioSpec &s) { return Flip(s.devices.chipset.present); }},
    {"configuration_table", "the format has no chunk for it",
     [](ScenarioSpec &s) {
       emu::ConfigTableSpec entry;
       entry.guid = gTscFrequencyGuid;
       entry.data = {1, 0, 0, 0};
       return s.configuration_table.push_back(entry), true;
     }},
    {"flash", kSaid,
     [](ScenarioSpec &s) {
       if (FuzzWindow(s)) return false;
       return s.flash.push_back(emu::FlashWindow(kFlashBase, kFlashSize).Put(0x100, {1, 2, 3}).Build()), true;
     }},
    {"dynamic_settings", kSaid,
     [](ScenarioSpec &s) {
       if (MapSetting(s)) return false;
       return s.dynamic_settings.push_back({gFlashMapTokenSpaceGuid, 0x30000017, kFlashBase, {}}), true;
     }},
    {"null_members", "the format has no chunk for it: the module is handed every member",
     [](ScenarioSpec &s) { return Flip(s.null_members.boot_services); }},
    {"check_point_list", "the format has no chunk for it: no earlier module published a list",
     [](ScenarioSpec &s) { return s.check_point_list = emu::CheckPointListSpec{}, true; }},
    {"watchdog", "fuzz-boot runs within libFuzzer's own -timeout",
     [](ScenarioSpec &s) { return s.watchdog.host_ms = s.watchdog.host_ms + 1, true; }},
    {"serial_hooks", "the format has no chunk for it: the platform's serial-port hooks answer as built",
     [](ScenarioSpec &s) { return s.serial_hooks.push_back({"UartPlatformHook", EFI_SUCCESS, {}, {}}), true; }},
    {"steps", kSaid,
     [](ScenarioSpec &s) {
       emu::StepSpec step;
       step.kind = emu::StepSpec::Kind::LoadImage;
       for (const auto &earlier : s.steps) {
         if (earlier.kind == step.kind) return false;
       }
       return s.steps.push_back(step), true;
     }},

    // HobSpec: the HOB list is said byte for byte (the hand-off table by its
    // boot mode).
    {"hobs[].kind", kSaid,
     [](ScenarioSpec &s) {
       emu::HobSpec *hob = FirstHob(s, emu::HobSpec::Kind::Guid);
       if (!hob) return false;
       hob->kind = emu::HobSpec::Kind::Handoff;
       return true;
     }},
    {"hobs[].guid", kSaid,
     [](ScenarioSpec &s) {
       emu::HobSpec *hob = FirstHob(s, emu::HobSpec::Kind::Guid);
       return hob && (hob->guid.Data1 ^= 1, true);
     }},
    {"hobs[].boot_mode", kSaid,
     [](ScenarioSpec &s) {
       emu::HobSpec *hob = FirstHob(s, emu::HobSpec::Kind::Handoff);
       return hob && (hob->boot_mode ^= 0x11, true);
     }},
    {"hobs[].data", kSaid,
     [](ScenarioSpec &s) {
       emu::HobSpec *hob = FirstHob(s, emu::HobSpec::Kind::Guid);
       return hob && (hob->data.push_back(0x5A), true);
     }},
    {"hobs[].length", kSaid,
     [](ScenarioSpec &s) {
       emu::HobSpec *hob = FirstHob(s, emu::HobSpec::Kind::Guid);
       if (!hob || hob->length) return false;
       hob->length = static_cast<uint16_t>(24 + (hob->data.size() + 7) / 8 * 8 + 8);
       return true;
     }},
    {"hobs[].where", "where a file gave it",
     [](ScenarioSpec &s) { return !s.hobs.empty() && (++s.hobs[0].where.line, true); }},

    // VariableSpec: the variables the format can name.
    {"variables[].name", kSaid,
     [](ScenarioSpec &s) {
       emu::VariableSpec *variable = SayableVariable(s);
       return variable && (variable->name = variable->name == u"EFIDebug" ? u"QuorvelFuzz" : u"EFIDebug", true);
     }},
    {"variables[].guid", kSaid,
     [](ScenarioSpec &s) {
       emu::VariableSpec *variable = SayableVariable(s);
       if (!variable) return false;
       const bool generic = std::memcmp(&variable->guid, &gEfiGenericVariableGuid, sizeof(EFI_GUID)) == 0;
       variable->guid = generic ? gPlatformInfoHobGuid : gEfiGenericVariableGuid;
       return true;
     }},
    {"variables[].attributes", kSaid,
     [](ScenarioSpec &s) {
       emu::VariableSpec *variable = SayableVariable(s);
       return variable && (variable->attributes ^= 0x40, true);
     }},
    {"variables[].data", kSaid,
     [](ScenarioSpec &s) {
       emu::VariableSpec *variable = SayableVariable(s);
       return variable && (variable->data.push_back(0x5A), true);
     }},
    {"variables[].where", "where a file gave it",
     [](ScenarioSpec &s) { return !s.variables.empty() && (++s.variables[0].where.line, true); }},

    // ProtocolSet: one bit each.
    PROTOCOL(smm_base),
    PROTOCOL(smm_access),
    PROTOCOL(smm_status_code),
    PROTOCOL(runtime_status_code),
    PROTOCOL(smm_variable),
    PROTOCOL(runtime_variable),
    PROTOCOL(loaded_image),
    PROTOCOL(dxe_services_table),
    PROTOCOL(hob_list),
    PROTOCOL(pcd),
    PROTOCOL(pi_pcd),
    PROTOCOL(get_pcd_info),
    PROTOCOL(pi_get_pcd_info),
    PROTOCOL(smm_pi_pcd),

    // DeviceSpec
    {"devices.clock", kSaid, [](ScenarioSpec &s) { return s.devices.clock.pm_timer_start ^= 1, true; }},
    {"devices.chipset", kSaid, [](ScenarioSpec &s) { return Flip(s.devices.chipset.acpi_decode); }},
    {"devices.uart", kSaid,
     [](ScenarioSpec &s) {
       if (s.devices.uart) {
         s.devices.uart.reset();
       } else {
         s.devices.uart = emu::UartSpec{};
       }
       return true;
     }},
    {"devices.pci", "the format has no chunk for it: the fuzzed platform's UART is the fixed one",
     [](ScenarioSpec &s) { return s.devices.pci.push_back(emu::PciFunction::Plain(0, 1, 0).Build()), true; }},
    {"devices.clock.real", "fuzz-boot runs the virtual clock, so that a run is repeatable",
     [](ScenarioSpec &s) { return Flip(s.devices.clock.real); }},
    {"devices.clock.tsc_hz", kSaid, [](ScenarioSpec &s) { return s.devices.clock.tsc_hz ^= 1, true; }},
    {"devices.clock.pm_timer_start", kSaid, [](ScenarioSpec &s) { return s.devices.clock.pm_timer_start ^= 1, true; }},
    {"devices.clock.tsc_start", "the format has no field for it: the TSC starts at 0",
     [](ScenarioSpec &s) { return s.devices.clock.tsc_start ^= 1, true; }},
    {"devices.clock.tsc_running", "the format has no field for it: the TSC runs",
     [](ScenarioSpec &s) { return Flip(s.devices.clock.tsc_running); }},
    {"devices.clock.pm_timer_upper", "the format has no field for it: bits 31:24 of the PM timer read 0",
     [](ScenarioSpec &s) { return s.devices.clock.pm_timer_upper ^= 1, true; }},
    {"devices.clock.pm_timer_script", "the format has no field for it: the PM timer runs without events",
     [](ScenarioSpec &s) { return s.devices.clock.pm_timer_script.push_back({}), true; }},
    {"devices.chipset.present", kSaid, [](ScenarioSpec &s) { return Flip(s.devices.chipset.present); }},
    {"devices.chipset.lpc_acpi_base", kSaid,
     [](ScenarioSpec &s) { return s.devices.chipset.lpc_acpi_base ^= 0x10, true; }},
    {"devices.chipset.acpi_decode", kSaid, [](ScenarioSpec &s) { return Flip(s.devices.chipset.acpi_decode); }},
    {"devices.chipset.acpi_base", kSaid, [](ScenarioSpec &s) { return s.devices.chipset.acpi_base ^= 0x10, true; }},
    {"devices.chipset.pm_timer_running", kSaid,
     [](ScenarioSpec &s) { return Flip(s.devices.chipset.pm_timer_running); }},
    {"devices.uart.mmio", kSaid, [](ScenarioSpec &s) { return FixedUart(s) && Flip(FixedUart(s)->mmio); }},
    {"devices.uart.base", kSaid, [](ScenarioSpec &s) { return FixedUart(s) && (FixedUart(s)->base ^= 0x100, true); }},
    {"devices.uart.stride", kSaid,
     [](ScenarioSpec &s) { return FixedUart(s) && (FixedUart(s)->stride = FixedUart(s)->stride == 1 ? 4 : 1, true); }},
    {"devices.uart.busy_reads", kSaid,
     [](ScenarioSpec &s) {
       return FixedUart(s) && (FixedUart(s)->busy_reads = FixedUart(s)->busy_reads == 0 ? 3 : 0, true);
     }},
    {"devices.uart.line_status", "the format has no field for it: busy_reads says the line status",
     [](ScenarioSpec &s) { return FixedUart(s) && (FixedUart(s)->line_status.push_back(0x60), true); }},
    {"devices.uart.divisor", kSaid, [](ScenarioSpec &s) { return FixedUart(s) && (FixedUart(s)->divisor ^= 1, true); }},
    UART_BYTE(line_control),
    UART_BYTE(fifo_control),
    UART_BYTE(modem_control),
    UART_BYTE(interrupt_enable),
    UART_BYTE(scratch),

    // FlashWindowSpec: the window at the fuzzed platform's address.
    {"flash[].base", kSaid,
     [](ScenarioSpec &s) {
       emu::FlashWindowSpec *window = FuzzWindow(s);
       return window && (window->base += kFlashSize, true);
     }},
    {"flash[].bytes", kSaid,
     [](ScenarioSpec &s) {
       emu::FlashWindowSpec *window = FuzzWindow(s);
       return window && !window->bytes.empty() && (window->bytes[window->bytes.size() / 2] ^= 0x5A, true);
     }},
    {"flash[].key", "the name a file gave it",
     [](ScenarioSpec &s) { return !s.flash.empty() && (s.flash[0].key += "x", true); }},
    {"flash[].where", "where a file gave it",
     [](ScenarioSpec &s) { return !s.flash.empty() && (++s.flash[0].where.line, true); }},

    // DynamicSettingSpec: the map's address, the one setting the module reads.
    {"dynamic_settings[].token_space", kSaid,
     [](ScenarioSpec &s) {
       emu::DynamicSettingSpec *setting = MapSetting(s);
       return setting && (setting->token_space = gEfiGenericVariableGuid, true);
     }},
    {"dynamic_settings[].token", kSaid,
     [](ScenarioSpec &s) {
       emu::DynamicSettingSpec *setting = MapSetting(s);
       return setting && (setting->token ^= 1, true);
     }},
    {"dynamic_settings[].value", kSaid,
     [](ScenarioSpec &s) {
       emu::DynamicSettingSpec *setting = MapSetting(s);
       return setting && (setting->value = setting->value == kFlashBase ? kFlashBase + 0x1000 : kFlashBase, true);
     }},
    {"dynamic_settings[].where", "where a file gave it",
     [](ScenarioSpec &s) { return !s.dynamic_settings.empty() && (++s.dynamic_settings[0].where.line, true); }},

    // StepSpec
    {"steps[].kind", kSaid,
     [](ScenarioSpec &s) {
       emu::StepSpec *step = FirstStep(s);
       if (!step || step->kind == emu::StepSpec::Kind::InstallProtocol) return false;
       step->kind = step->kind == emu::StepSpec::Kind::LoadImage ? emu::StepSpec::Kind::ExitBootServices
                                                                 : emu::StepSpec::Kind::LoadImage;
       for (const auto &other : s.steps) {
         if (&other != step && other.kind == step->kind) return false;
       }
       return true;
     }},
    {"steps[].offset", "the format's virtual-address change has one offset",
     [](ScenarioSpec &s) {
       emu::StepSpec *step = FirstStep(s);
       return step && (step->offset ^= 0x1000, true);
     }},
    {"steps[].protocol", "the format has no install-protocol step",
     [](ScenarioSpec &s) {
       emu::StepSpec *step = FirstStep(s);
       return step && (step->protocol += "x", true);
     }},
    {"steps[].routine", "the format has no call step",
     [](ScenarioSpec &s) {
       emu::StepSpec *step = FirstStep(s);
       return step && (step->routine += "x", true);
     }},
    {"steps[].arguments", "the format has no call step",
     [](ScenarioSpec &s) {
       emu::StepSpec *step = FirstStep(s);
       return step && (step->arguments.push_back({}), true);
     }},
    {"steps[].image", "the format's steps act on the first image",
     [](ScenarioSpec &s) {
       emu::StepSpec *step = FirstStep(s);
       return step && (++step->image, true);
     }},
    {"steps[].when", "the format's steps run after the entry, not at a call",
     [](ScenarioSpec &s) {
       emu::StepSpec *step = FirstStep(s);
       return step && (step->when = emu::StepTriggerSpec{}, true);
     }},
    {"steps[].null_interface", "the format has no install-protocol step",
     [](ScenarioSpec &s) {
       emu::StepSpec *step = FirstStep(s);
       return step && Flip(step->null_interface);
     }},
    {"steps[].where", "where a file gave it",
     [](ScenarioSpec &s) { return !s.steps.empty() && (++s.steps[0].where.line, true); }},
};

#undef PROTOCOL
#undef UART_BYTE

// A platform the format can say in full: every chunk kind has something to
// carry, so that every field's change applies.
ScenarioSpec SayablePlatform() {
  ScenarioSpec scenario = emu::DefaultScenario();
  scenario.hobs.push_back(emu::HobList().Guid(gBootTimestampHobGuid, {1, 2, 3, 4, 5, 6, 7, 8}).Build()[0]);
  scenario.variables.push_back({u"EFIDebug", gEfiGenericVariableGuid, 0x7, {0x40, 0, 0, 0}, {}});
  scenario.dynamic_settings.push_back({gFlashMapTokenSpaceGuid, 0x30000017, kFlashBase, {}});
  emu::StepSpec step;
  step.kind = emu::StepSpec::Kind::ExitBootServices;
  scenario.steps.push_back(step);
  step.kind = emu::StepSpec::Kind::VirtualAddressChange;
  step.offset = 0x100000000000;
  scenario.steps.push_back(step);
  scenario.devices.uart->busy_reads = 2;
  scenario.devices.uart->divisor = 1;
  return scenario;
}

std::map<std::string, ScenarioSpec> Platforms() {
  std::map<std::string, ScenarioSpec> platforms;
  for (const auto &entry :
       std::filesystem::directory_iterator(std::filesystem::path(QUORVEL_SOURCE_DIR) / "examples")) {
    if (entry.path().extension() != ".toml") continue;
    platforms[entry.path().filename().string()] = emu::LoadScenarioFile(entry.path().string());
  }
  platforms["the platform the format can say in full"] = SayablePlatform();
  return platforms;
}

std::vector<uint8_t> Encode(const ScenarioSpec &scenario) {
  return EncodeBootInput(scenario);
}
std::vector<uint8_t> RoundTrip(const std::vector<uint8_t> &bytes) {
  return Encode(DecodeBootInput(bytes.data(), bytes.size()));
}

// Where two encodings part, chunk by chunk (tag, 16-bit length, payload); ""
// when they are the same.
std::string Difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  auto chunks = [](const std::vector<uint8_t> &bytes) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < bytes.size();) {
      const size_t length = at + 3 <= bytes.size() ? bytes[at + 1] | (bytes[at + 2] << 8) : 0;
      const size_t end = std::min(bytes.size(), at + 3 + length);
      out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(end));
      at = end;
    }
    return out;
  };
  auto show = [](const std::vector<uint8_t> &chunk) {
    std::string text =
        "tag " + std::to_string(chunk.empty() ? -1 : chunk[0]) + ", " + std::to_string(chunk.size()) + " bytes:";
    for (size_t i = 0; i < chunk.size() && i < 24; ++i) text += " " + std::to_string(chunk[i]);
    return text;
  };
  const auto x = chunks(a), y = chunks(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    if (i < x.size() && i < y.size() && x[i] == y[i]) continue;
    return "chunk " + std::to_string(i) + ": " + (i < x.size() ? show(x[i]) : "none") + " | " +
           (i < y.size() ? show(y[i]) : "none");
  }
  return "";
}

// Every field of the records the encoding reaches is named once in kFields.
TEST(BootInput, SchemaFieldsAreAllNamed) {
  std::map<std::string, size_t> named;
  for (const Field &field : kFields) {
    const std::string path = field.path;
    EXPECT_EQ(std::count_if(std::begin(kFields), std::end(kFields), [&](const Field &f) { return path == f.path; }), 1)
        << path << " is named twice";
    std::string prefix;
    for (const Record &record : kRecords) {
      const std::string candidate = record.prefix;
      if (path.rfind(candidate, 0) == 0 && path.find_first_of(".[", candidate.size()) == std::string::npos &&
          candidate.size() >= prefix.size()) {
        prefix = candidate;
      }
    }
    ++named[prefix];
  }
  for (const Record &record : kRecords) {
    EXPECT_EQ(named[record.prefix], record.fields)
        << "the record under \"" << record.prefix << "\" has " << record.fields << " fields and kFields names "
        << named[record.prefix] << ": name the new field here, as said by the encoding (and say it in "
        << "fuzz/BootInput.cpp) or with the reason it is left out";
  }
}

// Examples that hand the module an address outside the fuzzed platform's
// flash window: a decode keeps the platform's promise by moving it into the
// window (BootInput.h), so they come back as the nearest platform the format
// can say.
const std::map<std::string, const char *> kMovedByADecode = {
    {"board-recovery.toml", "the board's flash ends at 4 GiB, the recovery HOB's map lies there"},
    {"board-replay.toml", "the board's flash ends at 4 GiB, the map's address lies there"},
};

// The decoder gives back everything the encoder said: a decoded input
// encodes to the bytes it came from, and an example comes back whole (HOB
// list byte for byte) unless it is one the decode must move.
TEST(BootInput, EveryExampleComesBackFromADecode) {
  for (const auto &[name, scenario] : Platforms()) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = Encode(scenario);
    EXPECT_FALSE(bytes.empty());
    const std::vector<uint8_t> again = RoundTrip(bytes);
    EXPECT_EQ(Difference(RoundTrip(again), again), "") << "a decoded platform comes back exactly";
    if (kMovedByADecode.count(name) != 0) {
      EXPECT_NE(again, bytes) << "comes back whole now: drop it from kMovedByADecode";
      continue;
    }
    EXPECT_EQ(Difference(again, bytes), "");
    const ScenarioSpec decoded = DecodeBootInput(bytes.data(), bytes.size());
    EXPECT_EQ(emu::ScenarioHobListBytes(decoded), emu::ScenarioHobListBytes(scenario)) << "the HOB list, byte for byte";
  }
}

// A decode into a platform that held another input (how the targets keep
// the flash window's storage) gives exactly what a fresh decode gives: each
// example after the one before it, and the same again in reverse.
TEST(BootInput, ADecodeIntoAUsedPlatformIsAFreshOne) {
  const auto platforms = Platforms();
  std::vector<std::vector<uint8_t>> inputs;
  for (const auto &[name, scenario] : platforms) inputs.push_back(Encode(scenario));
  inputs.push_back({});  // an empty input: every default
  std::vector<std::vector<uint8_t>> order = inputs;
  order.insert(order.end(), inputs.rbegin(), inputs.rend());
  ScenarioSpec used;
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> &bytes = order[i];
    DecodeBootInput(bytes.data(), bytes.size(), used);
    const ScenarioSpec fresh = DecodeBootInput(bytes.data(), bytes.size());
    EXPECT_EQ(BootScenarioText(used), BootScenarioText(fresh));
    EXPECT_EQ(Difference(Encode(used), Encode(fresh)), "");
    ASSERT_EQ(used.flash.size(), 1u);
    EXPECT_EQ(used.flash[0].bytes, fresh.flash[0].bytes);
    // Every other input ends as a target ends it: emptied but for the
    // window's storage, which the next decode takes.
    if (i % 2 == 1) {
      const uint8_t *storage = used.flash[0].bytes.data();
      ReleaseBootInput(used);
      EXPECT_TRUE(used.hobs.empty() && used.variables.empty() && used.dynamic_settings.empty());
      ASSERT_EQ(used.flash.size(), 1u);
      EXPECT_EQ(used.flash[0].bytes.data(), storage);
    }
  }
}

// A decoded input written out as a scenario file (BootScenarioText, how a
// finding replays) reads back as the same platform: the writer uses only
// keys the reader knows (an unknown one fails here, by name), and every
// field the format says survives the trip through the text.
TEST(BootInput, TheScenarioFileOfADecodedInputReadsBack) {
  for (const auto &[name, scenario] : Platforms()) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = RoundTrip(Encode(scenario));
    const ScenarioSpec decoded = DecodeBootInput(bytes.data(), bytes.size());
    const std::string text = BootScenarioText(decoded);
    try {
      const ScenarioSpec read = emu::ParseScenarioText(text, "fuzz-boot.toml");
      EXPECT_EQ(Difference(Encode(read), bytes), "");
    } catch (const emu::ScenarioError &error) {
      ADD_FAILURE() << error.What() << "\n" << text;
    }
  }
}

// A field the encoding says changes the bytes, and the change survives a
// decode; a field it leaves out does not change them. Every field is tried
// on at least one platform.
TEST(BootInput, SaysTheFieldsItNamesAndNoOthers) {
  const auto platforms = Platforms();
  for (const Field &field : kFields) {
    SCOPED_TRACE(field.path);
    size_t tried = 0;
    for (const auto &[name, scenario] : platforms) {
      ScenarioSpec changed = scenario;
      if (!field.change(changed)) continue;
      ++tried;
      const std::vector<uint8_t> before = Encode(scenario), after = Encode(changed);
      if (field.left_out == kSaid) {
        EXPECT_NE(after, before) << name << ": the encoding does not say this field";
        if (kMovedByADecode.count(name) == 0) {
          EXPECT_EQ(Difference(RoundTrip(after), after), "") << name << ": the change does not come back from a decode";
        }
      } else {
        EXPECT_EQ(Difference(after, before), "")
            << name << ": the encoding says this field, named as left out (" << field.left_out << ")";
      }
    }
    EXPECT_GT(tried, 0u) << "no platform has this field to change";
  }
}

}  // namespace
}  // namespace quorvel::fuzz
