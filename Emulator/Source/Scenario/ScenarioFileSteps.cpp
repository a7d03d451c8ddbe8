// The [[step]] tables of a scenario: what happens, in order, after the first
// image's entry has returned.
#include <fmt/format.h>

#include <algorithm>

#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {
namespace {

struct NamedStep {
  const char *action;
  StepSpec::Kind kind;
};
constexpr NamedStep kActions[] = {
    {"exit-boot-services", StepSpec::Kind::ExitBootServices},
    {"virtual-address-change", StepSpec::Kind::VirtualAddressChange},
    {"install-protocol", StepSpec::Kind::InstallProtocol},
    {"load-image", StepSpec::Kind::LoadImage},
};

// What a platform protocol that appears later may be: every [protocols] key
// but the image's own loaded-image protocol.
const std::vector<std::string> kLateProtocols{
    "smm_base",     "smm_access",       "smm_status_code",    "runtime_status_code",
    "smm_variable", "runtime_variable", "dxe_services_table", "hob_list",
    "pcd",          "pi_pcd",           "get_pcd_info",       "pi_get_pcd_info",
    "smm_pi_pcd"};

// What the `interface` of an installed protocol may be: the platform's own
// ("platform", the default) or none at all ("null"). Only protocols that live
// in a protocol database have an interface to leave out.
const std::vector<std::string> kInterfaces{"platform", "null"};
const std::vector<std::string> kDatabaseProtocols{"smm_base", "smm_access", "smm_status_code", "runtime_status_code",
                                                  "smm_variable"};

bool ReadNullInterface(const TableReader &step, const std::string &protocol) {
  const auto interface = step.String("interface");
  if (!interface || *interface == "platform") return false;
  if (*interface != "null") {
    std::string hint = DidYouMean(*interface, kInterfaces);
    if (hint.empty()) hint = fmt::format("one of: {}", fmt::join(kInterfaces, ", "));
    step.FailAt("interface", fmt::format("\"{}\" is not an interface", *interface), hint);
  }
  if (std::find(kDatabaseProtocols.begin(), kDatabaseProtocols.end(), protocol) == kDatabaseProtocols.end()) {
    step.FailAt("interface", fmt::format("\"{}\" has no interface to leave out", protocol),
                fmt::format("interface = \"null\" applies to: {}", fmt::join(kDatabaseProtocols, ", ")));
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
      step.Check({"action", "offset"});
      spec.offset = step.Unsigned("offset", UINT64_MAX, "u64").value_or(0);
      break;
    case StepSpec::Kind::InstallProtocol: {
      step.Check({"action", "protocol", "interface"});
      const auto protocol = step.String("protocol");
      if (!protocol) step.Missing("protocol", "e.g. protocol = \"smm_variable\"");
      if (std::find(kLateProtocols.begin(), kLateProtocols.end(), *protocol) == kLateProtocols.end()) {
        std::string hint = DidYouMean(*protocol, kLateProtocols);
        if (hint.empty()) hint = fmt::format("one of: {}", fmt::join(kLateProtocols, ", "));
        step.FailAt("protocol", fmt::format("\"{}\" is not a platform protocol that can appear later", *protocol),
                    hint);
      }
      spec.protocol = *protocol;
      spec.null_interface = ReadNullInterface(step, *protocol);
      break;
    }
    default:
      step.Check({"action"});
      break;
  }
  const auto begin = step.Table().source().begin;
  spec.where = SourceLocation{step.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
