// The [[fault]] tables of a scenario: which call of which firmware service
// fails, and with which status.
#include <fmt/format.h>

#include "QuorvelEmu/HostPlatform.h"
#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {
namespace {

// `call = "every"` fails every call; FaultSpec spells it as call 0.
constexpr const char *kEveryCall = "every";
// ReadFault refuses a written number 0, so a 0 in the spec it returns can only have come from the
// word "every".
constexpr uint64_t kEveryCallNumber = 0;

}  // namespace

FaultSpec ReadFault(const TableReader &fault) {
  FaultSpec spec;

  const auto service = fault.String("service");
  if (!service) fault.Missing("service", "e.g. service = \"SmmInstallProtocolInterface\"");
  const std::vector<std::string> services = ServiceNames();
  // The match is exact, case included; the looser comparison in DidYouMean only shapes the hint.
  if (std::find(services.begin(), services.end(), *service) == services.end()) {
    fault.FailAt("service", fmt::format("unknown firmware service \"{}\"", *service), DidYouMean(*service, services));
  }
  spec.service = *service;

  const TomlNode *call = fault.Node("call");
  if (!call) fault.Missing("call", "give the call number (1 is the first call) or \"every\"");
  if (const auto *text = call->AsString(); text && (*text) == kEveryCall) {
    spec.call = kEveryCallNumber;
  } else {
    // A quoted number such as "3" is refused here too, before ReadUnsigned sees it; only a value
    // that is not a string gets past this check.
    if (call->IsString()) {
      fault.FailAt("call", fmt::format("\"{}\" is not a call", (*text)),
                   "give the call number (1 is the first call) or \"every\"");
    }
    spec.call = ReadUnsigned(fault.File(), *call, fault.KeyPath("call"), UINT64_MAX, "call number");
    if (spec.call == 0) fault.FailAt("call", "calls count from 1", "write \"every\" to fail every call");
  }

  if (const TomlNode *guid = fault.Node("guid")) spec.guid = ReadGuid(fault.File(), *guid, fault.KeyPath("guid"));

  const TomlNode *status = fault.Node("status");
  if (!status) fault.Missing("status", "e.g. status = \"EFI_OUT_OF_RESOURCES\"");
  spec.status = ReadStatus(fault.File(), *status, fault.KeyPath("status"));
  // Checked after ReadStatus has resolved the value, so that success written as a name or as the
  // number 0 is caught alike.
  if (spec.status == EFI_SUCCESS) fault.FailAt("status", "EFI_SUCCESS does not fail a call", "give an error status");

  spec.and_later = fault.Bool("and_later").value_or(false);
  // Only a true and_later clashes with "every"; writing and_later = false beside it is accepted.
  if (spec.and_later && spec.call == kEveryCallNumber) {
    fault.FailAt("and_later", "and_later needs a call number", "drop and_later: \"every\" already fails every call");
  }
  // The fault is placed at the start of its table, not at one of its keys.
  const auto begin = fault.Table().Where();
  spec.where = SourceLocation{fault.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
