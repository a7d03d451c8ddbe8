// The [[step]] tables of a scenario: what happens, in order, after the first
// image's entry has returned, or during the boot at a chosen service call.
#include <fmt/format.h>

#include <algorithm>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ModuleRoutines.h"
#include "QuorvelEmu/PlatformProtocols.h"
#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {
namespace {

// Reads one step table into a StepSpec, with the action deciding which further keys are read.
// ReadStep maps the action to a kind through kActions; its switch then uses ReadNullInterface for
// an installed protocol, ReadArguments and ReadArgumentValue for a call, and ReadImage for calls
// and unloads. The `when` table is read after the switch, whatever the action. Names are checked
// against the lists of protocols, routines and services during reading, and the same lists feed
// the hints. Failures leave through Fail, FailAt or Missing, and the code after them uses the
// checked value without another test.
struct NamedStep {
  const char *action;
  StepSpec::Kind kind;
};
// ReadStep both searches this table and builds its list of permitted actions from it. A new action
// needs a row here, and a case in the switch of ReadStep if it has keys of its own.
constexpr NamedStep kActions[] = {
    {"exit-boot-services", StepSpec::Kind::ExitBootServices},
    {"virtual-address-change", StepSpec::Kind::VirtualAddressChange},
    {"install-protocol", StepSpec::Kind::InstallProtocol},
    {"load-image", StepSpec::Kind::LoadImage},
    {"call", StepSpec::Kind::Call},
    {"unload", StepSpec::Kind::Unload},
};

// A call argument's value for a parameter of Kind. "null" passes NULL for
// every pointer parameter.
StepValueSpec ReadArgumentValue(const TableReader &arguments, const RoutineParameter &parameter,
                                const TomlNode &node) {
  const SourceFile &file = arguments.File();
  const std::string key = arguments.KeyPath(parameter.name);
  StepValueSpec value;
  const auto *text = node.AsString();
  // Out, OutGuid, Guid, Text and Bytes count as pointers; for Unsigned and Values the text "null"
  // gets no special treatment.
  const bool pointer = parameter.kind != ParameterKind::Unsigned && parameter.kind != ParameterKind::Values;
  // The value is returned as it was constructed, and that stands for NULL. As this comes before
  // the switch, a Text parameter cannot be given the four letters null as its content.
  if (pointer && text != nullptr && (*text) == "null") return value;
  switch (parameter.kind) {
    case ParameterKind::Unsigned:
    case ParameterKind::Out: {
      // The limit follows the parameter's width in bytes: 4 gives 0xFFFFFFFF. From 8 bytes on the
      // full 64-bit range is used, since a shift by 64 or more is undefined.
      const uint64_t max = parameter.width >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * parameter.width)) - 1;
      value.kind = StepValueSpec::Kind::Number;
      value.number = ReadUnsigned(file, node, key, max, fmt::format("u{}", 8 * parameter.width));
      return value;
    }
    case ParameterKind::Guid:
    case ParameterKind::OutGuid:
      value.kind = StepValueSpec::Kind::Guid;
      value.guid = ReadGuid(file, node, key);
      return value;
    case ParameterKind::Text:
      if (text == nullptr) arguments.FailAt(parameter.name, "expected text", "e.g. \"text\" or \"null\"");
      value.kind = StepValueSpec::Kind::Text;
      value.text = (*text);
      return value;
    case ParameterKind::Bytes:
      value.kind = StepValueSpec::Kind::Bytes;
      value.bytes = ReadHexBytes(file, node, key);
      return value;
    case ParameterKind::Values: {
      const auto *list = node.AsArray();
      if (list == nullptr) arguments.FailAt(parameter.name, "expected an array of numbers and texts", "e.g. [5, \"abc\"]");
      value.kind = StepValueSpec::Kind::List;
      // Kept beside the loop so that a bad number is reported under its own place in the list,
      // such as key[1] for the second element.
      size_t index = 0;
      for (const TomlNode &item : *list) {
        StepValueSpec element;
        // A string that starts with a lower-case 0x is read as a number, which lets a list hold
        // values above the signed 64-bit range of TOML integers. So "0x10" becomes 16, while "abc"
        // and "0X10" stay text.
        if (const auto *item_text = item.AsString(); item_text != nullptr && !(*item_text).starts_with("0x")) {
          element.kind = StepValueSpec::Kind::Text;
          element.text = (*item_text);
        } else {
          element.kind = StepValueSpec::Kind::Number;
          element.number = ReadUnsigned(file, item, fmt::format("{}[{}]", key, index), UINT64_MAX, "u64");
        }
        value.list.push_back(std::move(element));
        ++index;
      }
      return value;
    }
  }
  // Each case above returns or fails, so this is reached just for a kind without a case.
  return value;
}

// The routine's arguments by parameter name, in its parameter order. Every
// parameter must be given but out-pointers (the platform gives a buffer),
// the variable arguments (none) and sizes that default to their bytes.
std::vector<StepArgumentSpec> ReadArguments(const TableReader &step, const ModuleRoutine &routine) {
  std::vector<StepArgumentSpec> arguments;
  std::vector<std::string> names;
  for (const RoutineParameter &parameter : routine.parameters) names.emplace_back(parameter.name);
  const bool given = step.ReadTable("arguments", [&](const TableReader &table) {
    // The keys are the routine's parameters, known before any is read: an
    // unknown one is refused first.
    for (const std::string &name : names) table.Accept(name);
    // Without this check before the loop, a misspelt required parameter would be reported as
    // missing under its right name, and the wrong key would go unmentioned.
    table.Finish();
    for (const RoutineParameter &parameter : routine.parameters) {
      const TomlNode *node = table.Node(parameter.name);
      if (node == nullptr) {
        const bool optional = parameter.kind == ParameterKind::Out || parameter.kind == ParameterKind::OutGuid ||
                              parameter.kind == ParameterKind::Values || parameter.size_of != nullptr;
        if (!optional) {
          table.Missing(parameter.name, fmt::format("{} takes {}", routine.name, fmt::join(names, ", ")));
        }
        // A parameter left out adds no entry, so the list can be shorter than the routine's
        // parameters. The name stored with each value, not its position, tells which parameter it
        // belongs to.
        continue;
      }
      arguments.push_back({parameter.name, ReadArgumentValue(table, parameter, *node)});
    }
  });
  // Without the table the check for required parameters above has not run. A routine with
  // parameters therefore needs the table even when all of them are optional.
  if (!given && !routine.parameters.empty()) {
    step.Missing("arguments", fmt::format("{} takes {}", routine.name, fmt::join(names, ", ")));
  }
  return arguments;
}

// ReadStep calls this when the `when` table is present. The service must be one of ServiceNames(),
// while the call number and the GUID may be left out.
StepTriggerSpec ReadTrigger(const TableReader &step) {
  StepTriggerSpec trigger;
  step.ReadTable("when", [&](const TableReader &when) {
    const auto service = when.String("service");
    if (!service) when.Missing("service", "e.g. service = \"SmmLocateProtocol\"");
    const std::vector<std::string> services = ServiceNames();
    if (std::find(services.begin(), services.end(), *service) == services.end()) {
      when.FailAt("service", fmt::format("unknown firmware service \"{}\"", *service), DidYouMean(*service, services));
    }
    trigger.service = *service;
    trigger.call = when.Unsigned("call", UINT64_MAX, "call number").value_or(1);
    // A missing call number has already become 1, the first call, so a 0 seen here was written in
    // the scenario.
    if (trigger.call == 0) when.FailAt("call", "calls count from 1");
    if (const TomlNode *guid = when.Node("guid")) trigger.guid = ReadGuid(when.File(), *guid, when.KeyPath("guid"));
  });
  return trigger;
}

// The image a step acts on (calls and unloads only).
uint64_t ReadImage(const TableReader &step) {
  // A step that names no image acts on the first one started.
  const uint64_t image = step.Unsigned("image", UINT64_MAX, "image number").value_or(1);
  if (image == 0) step.FailAt("image", "images count from 1 in start order");
  return image;
}

// What a platform protocol that appears later may be.
std::vector<std::string> LateProtocols() {
  std::vector<std::string> keys;
  for (const PlatformProtocolInfo *row : kPlatformProtocols) {
    // The same condition that ReadStep puts on the chosen protocol, so the hints offer names it
    // would accept.
    if (row->may_appear_later) keys.emplace_back(row->key);
  }
  return keys;
}

// What the `interface` of an installed protocol may be: the platform's own
// ("platform", the default) or none at all ("null"). Only protocols that live
// in a protocol database have an interface to leave out.
const std::vector<std::string> kInterfaces{"platform", "null"};
// The protocols that live in a protocol database.
std::vector<std::string> DatabaseProtocols() {
  std::vector<std::string> keys;
  for (const PlatformProtocolInfo *row : kPlatformProtocols) {
    // The first condition keeps this a subset of LateProtocols, so a protocol suggested for a null
    // interface is also one the step may install.
    if (row->may_appear_later && (row->home == ProtocolHome::BootDatabase || row->home == ProtocolHome::SmmDatabase)) {
      keys.emplace_back(row->key);
    }
  }
  return keys;
}

// Returns true for "null" alone. A missing key or "platform" gives false for any protocol, so the
// database check applies just when the interface is to be left out. The protocol must have passed
// the checks of ReadStep before.
bool ReadNullInterface(const TableReader &step, const std::string &protocol) {
  const auto interface = step.String("interface");
  if (!interface || *interface == "platform") return false;
  if (*interface != "null") {
    std::string hint = DidYouMean(*interface, kInterfaces);
    // When no known name is suggested, the whole list becomes the hint. ReadStep does the same for
    // actions, protocols and routines.
    if (hint.empty()) hint = fmt::format("one of: {}", fmt::join(kInterfaces, ", "));
    step.FailAt("interface", fmt::format("\"{}\" is not an interface", *interface), hint);
  }
  const std::vector<std::string> database_protocols = DatabaseProtocols();
  if (std::find(database_protocols.begin(), database_protocols.end(), protocol) == database_protocols.end()) {
    step.FailAt("interface", fmt::format("\"{}\" has no interface to leave out", protocol),
                fmt::format("interface = \"null\" applies to: {}", fmt::join(database_protocols, ", ")));
  }
  return true;
}

}  // namespace

StepSpec ReadStep(const TableReader &step) {
  std::vector<std::string> actions;
  for (const auto &named : kActions) actions.emplace_back(named.action);
  const auto action = step.String("action");
  if (!action) step.Missing("action", fmt::format("one of: {}", fmt::join(actions, ", ")));
  StepSpec spec;
  const NamedStep *found = nullptr;
  // The loop runs on after a match, which is harmless as the action names in kActions are all
  // different.
  for (const auto &named : kActions) {
    if (*action == named.action) found = &named;
  }
  if (found == nullptr) {
    std::string hint = DidYouMean(*action, actions);
    if (hint.empty()) hint = fmt::format("one of: {}", fmt::join(actions, ", "));
    step.FailAt("action", fmt::format("unknown step \"{}\"", *action), hint);
  }
  spec.kind = found->kind;
  switch (spec.kind) {
    case StepSpec::Kind::VirtualAddressChange:
      spec.offset = step.Unsigned("offset", UINT64_MAX, "u64").value_or(0);
      break;
    case StepSpec::Kind::InstallProtocol: {
      const auto protocol = step.String("protocol");
      if (!protocol) step.Missing("protocol", "e.g. protocol = \"smm_variable\"");
      const PlatformProtocolInfo *row = FindPlatformProtocol(*protocol);
      // Being a known platform protocol is not enough; its row must also permit a late appearance.
      // The null test has to come first, as the row is read right after it.
      if (row == nullptr || !row->may_appear_later) {
        const std::vector<std::string> later = LateProtocols();
        std::string hint = DidYouMean(*protocol, later);
        if (hint.empty()) hint = fmt::format("one of: {}", fmt::join(later, ", "));
        step.FailAt("protocol", fmt::format("\"{}\" is not a platform protocol that can appear later", *protocol),
                    hint);
      }
      spec.protocol = *protocol;
      spec.null_interface = ReadNullInterface(step, *protocol);
      break;
    }
    case StepSpec::Kind::Call: {
      const auto routine = step.String("routine");
      std::vector<std::string> routines;
      for (const ModuleRoutine &known : ModuleRoutines()) routines.emplace_back(known.name);
      if (!routine) step.Missing("routine", "e.g. routine = \"FlashMapLocateRegionByType\"");
      const ModuleRoutine *found_routine = FindModuleRoutine(*routine);
      if (found_routine == nullptr) {
        std::string hint = DidYouMean(*routine, routines);
        if (hint.empty()) hint = fmt::format("one of: {}", fmt::join(routines, ", "));
        step.FailAt("routine", fmt::format("\"{}\" is not a routine a step can call", *routine), hint);
      }
      spec.routine = *routine;
      // The arguments can be read once the routine is found, because its parameter list decides
      // which keys are valid and how each value is read.
      spec.arguments = ReadArguments(step, *found_routine);
      spec.image = ReadImage(step);
      break;
    }
    case StepSpec::Kind::Unload:
      spec.image = ReadImage(step);
      break;
    // ExitBootServices and LoadImage come here: they have no keys of their own beyond those shared
    // by all steps.
    default:
      break;
  }
  // ReadTrigger returns a trigger even when there is no table to read, so this test decides
  // whether the step gets one at all.
  if (step.Has("when")) spec.when = ReadTrigger(step);
  const auto begin = step.Table().Where();
  spec.where = SourceLocation{step.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
