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

const std::vector<std::string> kTopLevelKeys{"name",     "description", "platform", "hob",
                                             "variable", "protocols",   "fault",    "settings",
                                             "flash",    "dynamic_setting", "step",
                                             "clock",    "chipset",     "uart",     "pci",
                                             "configuration_table", "system_table", "check_point_list",
                                             "watchdog"};

// A budget may be as long as a day; a longer one is a typing mistake.
constexpr uint64_t kMaxWatchdogMs = 24ull * 3600 * 1000;

void ReadPlatform(const TableReader &platform, ScenarioSpec &spec) {
  platform.Check({"firmware_revision", "in_smm", "smst_available", "image_code_type", "smram_size", "end_hob"});
  if (const toml::node *revision = platform.Node("firmware_revision")) {
    spec.firmware_revision = ReadFirmwareRevision(platform.File(), *revision, platform.KeyPath("firmware_revision"));
  }
  spec.in_smm = platform.Bool("in_smm").value_or(spec.in_smm);
  spec.smst_available = platform.Bool("smst_available").value_or(spec.smst_available);
  if (const toml::node *type = platform.Node("image_code_type")) {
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
  std::vector<std::string> keys;
  for (const PlatformProtocolInfo *row : kPlatformProtocols) keys.emplace_back(row->key);
  protocols.Check(keys);
  for (const PlatformProtocolInfo *row : kPlatformProtocols) {
    set.*row->present = protocols.Bool(row->key).value_or(set.*row->present);
  }
}

void ReadSettings(const TableReader &settings, std::map<std::string, uint64_t> &values,
                  std::map<std::string, std::vector<uint8_t>> &byte_values) {
  const std::vector<std::string> names = HostSettingNames();
  const std::vector<std::string> byte_names = HostByteSettingNames();
  settings.Check(names);
  for (const auto &[key, value] : settings.Table()) {
    const std::string name(key.str());
    if (std::find(byte_names.begin(), byte_names.end(), name) != byte_names.end()) {
      byte_values[name] = ReadSettingBytes(settings.File(), value, settings.KeyPath(name), name);
    } else if (const auto *flag = value.as_boolean()) {
      values[name] = flag->get() ? 1 : 0;
    } else {
      values[name] = ReadUnsigned(settings.File(), value, settings.KeyPath(name), UINT64_MAX, "setting value");
    }
  }
}

void ReadWatchdog(const TableReader &watchdog, WatchdogSpec &spec) {
  watchdog.Check({"host_ms", "virtual_ms"});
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

// Reads each table of an array of tables ([[hob]], [[variable]], ...).
template <typename Read>
void ForEachTable(const TableReader &top, const char *key, Read read) {
  const toml::node *node = top.Node(key);
  if (!node) return;
  const auto *array = node->as_array();
  if (!array || (!array->empty() && !array->is_array_of_tables())) {
    top.FailAt(key, fmt::format("expected an array of tables, found {}", TypeName(*node)),
               fmt::format("write each entry under [[{}]]", key));
  }
  for (size_t i = 0; i < array->size(); ++i) {
    read(TableReader(top.File(), *array->get(i)->as_table(), fmt::format("{}[{}]", key, i)));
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
  const toml::table root = ParseWithIncludes(text, file_name);

  const TableReader top(file, root, "");
  top.Check(kTopLevelKeys);
  ScenarioSpec spec;
  spec.source = file_name;
  spec.name = top.String("name").value_or(DefaultName(file_name));
  (void)top.String("description");  // for the reader of the file only
  if (auto platform = top.Table("platform")) ReadPlatform(*platform, spec);
  ForEachTable(top, "hob", [&](const TableReader &hob) { spec.hobs.push_back(ReadHob(hob)); });
  // Each entry that must be unique is looked up among the earlier ones by
  // its key, so that reading stays linear in the number of entries.
  std::map<std::pair<std::u16string, std::string>, int> variable_lines;
  ForEachTable(top, "variable", [&](const TableReader &table) {
    VariableSpec variable = ReadVariable(table);
    const auto [earlier, added] =
        variable_lines.try_emplace({variable.name, GuidKey(variable.guid)}, variable.where.line);
    if (!added) {
      table.FailAt("name", "this variable is defined twice", fmt::format("first defined at line {}", earlier->second));
    }
    spec.variables.push_back(std::move(variable));
  });
  if (auto protocols = top.Table("protocols")) ReadProtocols(*protocols, spec.protocols);
  ForEachTable(top, "fault", [&](const TableReader &fault) { spec.faults.push_back(ReadFault(fault)); });
  if (auto settings = top.Table("settings")) ReadSettings(*settings, spec.settings, spec.setting_bytes);
  ReadDevices(top, spec);
  std::map<std::string, int> configuration_lines;
  ForEachTable(top, "configuration_table", [&](const TableReader &table) {
    // The configuration table holds one entry per GUID.
    ConfigTableSpec entry = ReadConfigurationTable(table);
    const auto [earlier, added] = configuration_lines.try_emplace(GuidKey(entry.guid), entry.where.line);
    if (!added && !entry.duplicate) {
      table.FailAt("guid", "this configuration-table entry is defined twice",
                   fmt::format("first defined at line {}; write duplicate = true for a second entry on purpose",
                               earlier->second));
    }
    spec.configuration_table.push_back(std::move(entry));
  });
  if (auto members = top.Table("system_table")) ReadNullMembers(*members, spec.null_members);
  if (auto list = top.Table("check_point_list")) spec.check_point_list = ReadCheckPointList(*list);
  ForEachTable(top, "flash",
               [&](const TableReader &flash) { spec.flash.push_back(ReadFlashWindow(flash, spec.flash)); });
  std::map<std::pair<std::string, uint64_t>, int> setting_lines;
  ForEachTable(top, "dynamic_setting", [&](const TableReader &table) {
    DynamicSettingSpec setting = ReadDynamicSetting(table);
    const auto [earlier, added] =
        setting_lines.try_emplace({GuidKey(setting.token_space), setting.token}, setting.where.line);
    if (!added) {
      table.FailAt("token", "this dynamic setting is defined twice",
                   fmt::format("first defined at line {}", earlier->second));
    }
    spec.dynamic_settings.push_back(setting);
  });
  ForEachTable(top, "step", [&](const TableReader &step) { spec.steps.push_back(ReadStep(step)); });
  if (auto watchdog = top.Table("watchdog")) ReadWatchdog(*watchdog, spec.watchdog);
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
