// A run as Chrome trace-event JSON (the JSON Object format that Perfetto and
// chrome://tracing open): the image entries and steps as spans on a "module"
// track; service calls and status codes as instants on "services", hardware
// accesses on "devices", the PM timer reads on "clock". Timestamps are the
// virtual clock in microseconds.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

// The thread ids of the tracks, all in process 1.
constexpr int kTraceModuleTrack = 1;
constexpr int kTraceServicesTrack = 2;
constexpr int kTraceDevicesTrack = 3;
constexpr int kTraceClockTrack = 4;

// The I/O port of the ACPI PM timer as the scenario places it, or nothing
// when the chipset does not decode one.
std::optional<uint64_t> PmTimerPort(const ScenarioSpec &scenario);

// PmTimerPort: the accesses to this port go on the "clock" track.
nlohmann::json TraceEventsJson(const RunReport &report, std::optional<uint64_t> pm_timer_port);

}  // namespace quorvel::emu
