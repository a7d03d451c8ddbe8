// Rendering a run report: a console log and outcome for people, JSON for tools.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "QuorvelEmu/Report.h"

namespace quorvel::emu {

constexpr int kReportSchemaVersion = 1;

struct TextOptions {
  bool color = false;
  bool quiet = false;  // outcome only
  bool trace = false;  // also the service calls and hardware accesses in order
};

std::string RenderText(const RunReport &report, const TextOptions &options);
nlohmann::json ReportToJson(const RunReport &report);

}  // namespace quorvel::emu
