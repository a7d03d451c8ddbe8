// The hardware parts of a report in both renderings: the UARTs, the TSC
// frequency entry, the check-point list head and the clock; and the trace of
// service calls and hardware accesses in order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "QuorvelEmu/Report.h"

namespace quorvel::emu::report_render {

// Outcome lines, each starting with its padded label.
std::string DeviceOutcomeText(const RunReport &report, int label_width);
// The calls and accesses merged in the order they happened, with times.
std::string TraceText(const RunReport &report);

nlohmann::json UartsJson(const RunReport &report);
nlohmann::json CheckPointListJson(const RunReport &report);
nlohmann::json ClockJson(const RunReport &report);

}  // namespace quorvel::emu::report_render
