// The [[step]] tables of a scenario: what happens, in order, after the first
// image's entry has returned.
#include <fmt/format.h>

#include <algorithm>

#include "QuorvelEmu/PlatformProtocols.h"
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

// What a platform protocol that appears later may be.
std::vector<std::string> LateProtocols() {
  std::vector<std::string> keys;
  for (const PlatformProtocolInfo *row : kPlatformProtocols) {
    if (row->may_appear_later) keys.emplace_back(row->key);
  }
  return keys;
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
      step.Check({"action", "protocol"});
      const auto protocol = step.String("protocol");
      if (!protocol) step.Missing("protocol", "e.g. protocol = \"smm_variable\"");
      const PlatformProtocolInfo *row = FindPlatformProtocol(*protocol);
      if (row == nullptr || !row->may_appear_later) {
        const std::vector<std::string> later = LateProtocols();
        std::string hint = DidYouMean(*protocol, later);
        if (hint.empty()) hint = fmt::format("one of: {}", fmt::join(later, ", "));
        step.FailAt("protocol", fmt::format("\"{}\" is not a platform protocol that can appear later", *protocol),
                    hint);
      }
      spec.protocol = *protocol;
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
