// Reading a scenario file: the TOML text into a ScenarioSpec, with every
// mistake reported as a ScenarioError that names file, line, column and key.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/PlatformProtocols.h"
#include "Scenario/ScenarioFileDevices.h"
#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu {
namespace scenario_file {
namespace {

// SMRAM is handed out in whole 4 KiB pages; a scenario may ask for up to
// 1 GiB.
constexpr uint64_t kSmramGranule = 0x1000;
constexpr uint64_t kMaxSmramSize = 1ull << 30;

// A budget may be as long as a day; a longer one is a typing mistake.
constexpr uint64_t kMaxWatchdogMs = 24ull * 3600 * 1000;

void ReadPlatform(const TableReader &platform, ScenarioSpec &spec) {
  if (const TomlNode *revision = platform.Node("firmware_revision")) {
    spec.firmware_revision = ReadFirmwareRevision(platform.File(), *revision, platform.KeyPath("firmware_revision"));
  }
  spec.in_smm = platform.Bool("in_smm").value_or(spec.in_smm);
  spec.smst_available = platform.Bool("smst_available").value_or(spec.smst_available);
  if (const TomlNode *type = platform.Node("image_code_type")) {
    spec.image_code_type = ReadMemoryType(platform.File(), *type, platform.KeyPath("image_code_type"));
  }
  if (auto size = platform.Unsigned("smram_size", kMaxSmramSize, "SMRAM size")) {
    if (*size == 0 || *size % kSmramGranule != 0) {
      platform.FailAt("smram_size", fmt::format("{:#x} is not a whole number of 4 KiB pages", *size),
                      "e.g. smram_size = 0x100000 (1 MiB)");
    }
    spec.smram_size = *size;
  }
  spec.append_end_hob = platform.Bool("end_hob").value_or(spec.append_end_hob);
}

void ReadProtocols(const TableReader &protocols, ProtocolSet &set) {
  for (const PlatformProtocolInfo *row : kPlatformProtocols) {
    set.*row->present = protocols.Bool(row->key).value_or(set.*row->present);
  }
}

// The keys are the names of the host build's fixed settings, known before
// any is read: an unknown name is refused first, as the mistake that may
// cause the others.
void ReadSettings(const TableReader &settings, std::map<std::string, uint64_t> &values,
                  std::map<std::string, std::vector<uint8_t>> &byte_values) {
  for (const std::string &name : HostSettingNames()) settings.Accept(name);
  settings.Finish();
  const std::vector<std::string> byte_names = HostByteSettingNames();
  for (const TomlEntry &entry : settings.Table()) {
    const std::string name(entry.key);
    const TomlNode &value = *entry.value;
    if (std::find(byte_names.begin(), byte_names.end(), name) != byte_names.end()) {
      byte_values[name] = ReadSettingBytes(settings.File(), value, settings.KeyPath(name), name);
    } else if (const auto *flag = value.AsBoolean()) {
      values[name] = *flag ? 1 : 0;
    } else {
      values[name] = ReadUnsigned(settings.File(), value, settings.KeyPath(name), UINT64_MAX, "setting value");
    }
  }
}

void ReadWatchdog(const TableReader &watchdog, WatchdogSpec &spec) {
  for (const char *key : {"host_ms", "virtual_ms"}) {
    if (auto ms = watchdog.Unsigned(key, kMaxWatchdogMs, "milliseconds, at most a day")) {
      if (*ms == 0) watchdog.FailAt(key, "a budget of 0 ms", fmt::format("e.g. {} = 2000", key));
      if (std::string_view(key) == "host_ms") {
        spec.host_ms = *ms;
      } else {
        spec.virtual_ms = *ms;
      }
    }
  }
}

// A GUID's bytes as a key of an ordered map.
std::string GuidKey(const EFI_GUID &guid) {
  return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}

std::string DefaultName(const std::string &file_name) {
  const std::string stem = std::filesystem::path(file_name).stem().string();
  return stem.empty() ? ScenarioSpec{}.name : stem;
}

// The spec being read, and each entry that must be unique by its key, so
// that an entry is looked up among the earlier ones and reading stays linear
// in the number of entries.
struct Reading {
  ScenarioSpec &spec;
  std::map<std::pair<std::u16string, std::string>, int> variable_lines;
  std::map<std::string, int> configuration_lines;
  std::map<std::pair<std::string, uint64_t>, int> setting_lines;
};

void AddVariable(const TableReader &table, Reading &reading) {
  VariableSpec variable = ReadVariable(table);
  const auto [earlier, added] =
      reading.variable_lines.try_emplace({variable.name, GuidKey(variable.guid)}, variable.where.line);
  if (!added) {
    table.FailAt("name", "this variable is defined twice", fmt::format("first defined at line {}", earlier->second));
  }
  reading.spec.variables.push_back(std::move(variable));
}

void AddConfigurationTable(const TableReader &table, Reading &reading) {
  // The configuration table holds one entry per GUID.
  ConfigTableSpec entry = ReadConfigurationTable(table);
  const auto [earlier, added] = reading.configuration_lines.try_emplace(GuidKey(entry.guid), entry.where.line);
  if (!added && !entry.duplicate) {
    table.FailAt("guid", "this configuration-table entry is defined twice",
                 fmt::format("first defined at line {}; write duplicate = true for a second entry on purpose",
                             earlier->second));
  }
  reading.spec.configuration_table.push_back(std::move(entry));
}

void AddDynamicSetting(const TableReader &table, Reading &reading) {
  DynamicSettingSpec setting = ReadDynamicSetting(table);
  const auto [earlier, added] =
      reading.setting_lines.try_emplace({GuidKey(setting.token_space), setting.token}, setting.where.line);
  if (!added) {
    table.FailAt("token", "this dynamic setting is defined twice",
                 fmt::format("first defined at line {}", earlier->second));
  }
  reading.spec.dynamic_settings.push_back(setting);
}

void AddHob(const TableReader &hob, Reading &reading) {
  reading.spec.hobs.push_back(ReadHob(hob));
}
// The HOB list is made in one allocation: a scenario may hold many.
void EachHob(const TableReader &top, const char *key, Reading &reading) {
  if (const TomlNode *hobs = top.Table().Get(key); hobs && hobs->IsArray()) {
    reading.spec.hobs.reserve(hobs->AsArray()->Size());
  }
  top.ForEachTable(key, [&](const TableReader &hob) { AddHob(hob, reading); });
}
void AddFault(const TableReader &fault, Reading &reading) {
  reading.spec.faults.push_back(ReadFault(fault));
}
void AddFlash(const TableReader &flash, Reading &reading) {
  reading.spec.flash.push_back(ReadFlashWindow(flash, reading.spec.flash));
}
void AddStep(const TableReader &step, Reading &reading) {
  reading.spec.steps.push_back(ReadStep(step));
}
void AddSerialHook(const TableReader &hook, Reading &reading) {
  reading.spec.serial_hooks.push_back(ReadSerialHook(hook, reading.spec.serial_hooks));
}
void AddPciFunction(const TableReader &pci, Reading &reading) {
  ReadPciEntry(pci, reading.spec.devices);
}
void ReadPlatformTable(const TableReader &platform, Reading &reading) {
  ReadPlatform(platform, reading.spec);
}
void ReadProtocolsTable(const TableReader &protocols, Reading &reading) {
  ReadProtocols(protocols, reading.spec.protocols);
}
void ReadSettingsTable(const TableReader &settings, Reading &reading) {
  ReadSettings(settings, reading.spec.settings, reading.spec.setting_bytes);
}
void ReadClockTable(const TableReader &clock, Reading &reading) {
  ReadClock(clock, reading.spec.devices.clock);
}
void ReadChipsetTable(const TableReader &chipset, Reading &reading) {
  ReadChipset(chipset, reading.spec.devices.chipset);
}
void ReadUartTable(const TableReader &uart, Reading &reading) {
  ReadFixedUart(uart, reading.spec.devices);
}
void ReadSystemTable(const TableReader &members, Reading &reading) {
  ReadNullMembers(members, reading.spec.null_members);
}
void ReadCheckPointListTable(const TableReader &list, Reading &reading) {
  reading.spec.check_point_list = ReadCheckPointList(list);
}
void ReadWatchdogTable(const TableReader &watchdog, Reading &reading) {
  ReadWatchdog(watchdog, reading.spec.watchdog);
}

// The forms of a top-level key: a value, one table, an array of tables.
void ReadName(const TableReader &top, const char *key, Reading &reading) {
  reading.spec.name = *top.String(key);
}
void ReadDescription(const TableReader &top, const char *key, Reading &) {
  (void)top.String(key);  // for the reader of the file only
}
template <void (*Read)(const TableReader &, Reading &)>
void OneTable(const TableReader &top, const char *key, Reading &reading) {
  top.ReadTable(key, [&](const TableReader &table) { Read(table, reading); });
}
template <void (*Read)(const TableReader &, Reading &)>
void EachTable(const TableReader &top, const char *key, Reading &reading) {
  top.ForEachTable(key, [&](const TableReader &entry) { Read(entry, reading); });
}
void EachPciFunction(const TableReader &top, const char *key, Reading &reading) {
  top.ForEachTable(
      key, [&](const TableReader &pci) { AddPciFunction(pci, reading); }, "function");
}

// The sections of a scenario, one row per top-level key, read in this order
// (the chipset before the PCI functions that may not sit on it). `include`
// is resolved before (ScenarioFileInclude.cpp).
struct Section {
  const char *key;
  void (*read)(const TableReader &top, const char *key, Reading &reading);
};
constexpr Section kSections[] = {
    {"name", ReadName},
    {"description", ReadDescription},
    {"platform", OneTable<ReadPlatformTable>},
    {"hob", EachHob},
    {"variable", EachTable<AddVariable>},
    {"protocols", OneTable<ReadProtocolsTable>},
    {"fault", EachTable<AddFault>},
    {"settings", OneTable<ReadSettingsTable>},
    {"clock", OneTable<ReadClockTable>},
    {"chipset", OneTable<ReadChipsetTable>},
    {"uart", OneTable<ReadUartTable>},
    {"pci", EachPciFunction},
    {"serial_hook", EachTable<AddSerialHook>},
    {"configuration_table", EachTable<AddConfigurationTable>},
    {"system_table", OneTable<ReadSystemTable>},
    {"check_point_list", OneTable<ReadCheckPointListTable>},
    {"flash", EachTable<AddFlash>},
    {"dynamic_setting", EachTable<AddDynamicSetting>},
    {"step", EachTable<AddStep>},
    {"watchdog", OneTable<ReadWatchdogTable>},
};

}  // namespace
}  // namespace scenario_file

std::string ScenarioError::What() const {
  std::string text = where.file.empty() ? std::string("<scenario>") : where.file;
  if (where.line > 0) text += fmt::format(":{}:{}", where.line, where.column);
  text += ": ";
  if (!key.empty()) text += key + ": ";
  text += message;
  if (!hint.empty()) text += fmt::format(" ({})", hint);
  return text;
}

ScenarioSpec ParseScenarioText(const std::string &text, const std::string &file_name) {
  using namespace scenario_file;
  const SourceFile file{file_name, text};
  TomlDocument document;
  const TomlTable &root = ParseWithIncludes(document, text, file_name);

  const TableReader top(file, root, "");
  ScenarioSpec spec;
  spec.source = file_name;
  spec.name = DefaultName(file_name);
  Reading reading{spec, {}, {}, {}};
  // A misspelt section is refused before any section is read: its mistake
  // may be the cause of what a section would complain about.
  top.ReadAll([&](const TableReader &sections) {
    for (const Section &section : kSections) sections.Accept(section.key);
    sections.Finish();
    for (const Section &section : kSections) {
      if (sections.Has(section.key)) section.read(sections, section.key, reading);
    }
  });
  return spec;
}

ScenarioSpec LoadScenarioFile(const std::string &path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    throw ScenarioError{SourceLocation{path, 0, 0}, "", "cannot read the scenario: no such file", ""};
  }
  if (!std::filesystem::is_regular_file(path, error)) {
    throw ScenarioError{SourceLocation{path, 0, 0}, "", "cannot read the scenario: not a regular file", ""};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    throw ScenarioError{SourceLocation{path, 0, 0}, "",
                        fmt::format("cannot read the scenario: {}", std::strerror(errno)), ""};
  }
  return ParseScenarioText(text.str(), path);
}

}  // namespace quorvel::emu
