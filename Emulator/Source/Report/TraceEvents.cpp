// The trace-event rendering of a run report.
#include "QuorvelEmu/TraceEvents.h"

#include <fmt/format.h>

#include "QuorvelEmu/TextValidity.h"
#include <algorithm>

namespace quorvel::emu {
namespace {

using nlohmann::json;

constexpr int kTraceProcess = 1;
constexpr uint16_t kAcpiBaseAddressMask = 0xFFFC;  // bits 0-1 of the base register are flags
constexpr uint64_t kPmTimerOffset = 8;
constexpr double kMicrosecondsPerSecond = 1e6;

// Ticks of the virtual TSC to microseconds; without a rate (a real-clock
// run) a tick counts as a microsecond.
double Microseconds(uint64_t ticks, uint64_t tsc_hz) {
  if (tsc_hz == 0) return static_cast<double>(ticks);
  // Converting to double before multiplying avoids 64-bit overflow: 3,000,000 ticks at 2 GHz give
  // 1500 microseconds. Very large counts lose low digits, which is one reason the events also
  // carry raw ticks in their args.
  return static_cast<double>(ticks) * kMicrosecondsPerSecond / static_cast<double>(tsc_hz);
}

// Metadata events carry the category trace readers give them, and a time
// of 0, so that readers that demand both of every event take them.
constexpr const char *kMetadataCategory = "__metadata";

json TrackName(int track, const char *name) {
  // The viewer ties this name to a track by pid and tid, so both must match those of the events
  // placed on it.
  return {{"ph", "M"},  {"pid", kTraceProcess},         {"tid", track},          {"ts", 0},
          {"cat", kMetadataCategory}, {"name", "thread_name"}, {"args", {{"name", name}}}};
}

json Instant(int track, const std::string &name, const char *category, double ts, json args) {
  // Scope "t" confines the instant's mark to its own track instead of drawing it across the whole
  // process.
  return {{"ph", "i"},   {"s", "t"},         {"pid", kTraceProcess},  {"tid", track},
          {"ts", ts},    {"name", name},     {"cat", category},       {"args", std::move(args)}};
}

std::string HardwareName(const RunReport::HardwareAccess &access) {
  return fmt::format("{} {} 0x{:X}", access.space, access.write ? "write" : "read", access.address);
}

}  // namespace

std::optional<uint64_t> PmTimerPort(const ScenarioSpec &scenario) {
  const ChipsetSpec &chipset = scenario.devices.chipset;
  if (!chipset.present || !chipset.acpi_decode) return std::nullopt;
  // The mask clears the flag bits before the offset is added: a base register of 0x1801 gives
  // 0x1800, and so port 0x1808.
  return static_cast<uint64_t>(chipset.acpi_base & kAcpiBaseAddressMask) + kPmTimerOffset;
}

json TraceEventsJson(const RunReport &report, std::optional<uint64_t> pm_timer_port) {
  // Builds the event list in groups by kind, not in time order: track names, spans, service calls,
  // status codes, messages, assertions, hardware accesses, then violations. Viewers place events
  // by ts, so the order in the array does not matter, except that violations must come last
  // because their time is derived from the events before them.
  const uint64_t hz = report.tsc_hz;
  json events = json::array();
  events.push_back({{"ph", "M"},
                    {"pid", kTraceProcess},
                    {"tid", 0},
                    {"ts", 0},
                    {"cat", kMetadataCategory},
                    {"name", "process_name"},
                    {"args", {{"name", fmt::format("quorvel-emu {}", report.scenario)}}}});
  events.push_back(TrackName(kTraceModuleTrack, "module"));
  events.push_back(TrackName(kTraceServicesTrack, "services"));
  events.push_back(TrackName(kTraceDevicesTrack, "devices"));
  events.push_back(TrackName(kTraceClockTrack, "clock"));

  for (const TimelineSpan &span : report.spans) {
    // The duration is the difference of two converted times, so start and end go through the same
    // rate and ts plus dur lands on the span's end.
    const double start = Microseconds(span.start, hz);
    events.push_back({{"ph", "X"},
                      {"pid", kTraceProcess},
                      {"tid", kTraceModuleTrack},
                      {"ts", start},
                      {"dur", Microseconds(span.end, hz) - start},
                      {"name", span.kind == "entry" ? fmt::format("{} entry", span.name) : span.name},
                      {"cat", span.kind},
                      {"args", {{"start_ticks", span.start}, {"end_ticks", span.end}}}});
  }
  // Calls share the services track with status codes, messages, assertions and violations; the
  // category tells them apart.
  for (const ServiceCallRecord &call : report.calls) {
    events.push_back(Instant(kTraceServicesTrack, call.service, "service", Microseconds(call.time, hz),
                             {{"sequence", call.sequence},
                              {"arguments", call.arguments},
                              {"status", StatusName(call.status)},
                              {"injected", call.injected},
                              {"ticks", call.time}}));
  }
  for (const StatusCodeRecord &code : report.status_codes) {
    events.push_back(Instant(kTraceServicesTrack, fmt::format("status code 0x{:X}/0x{:X}", code.type, code.value),
                             "status-code", Microseconds(code.time, hz),
                             {{"type", code.type}, {"value", code.value}, {"route", code.route}, {"ticks", code.time}}));
  }
  for (const MessageRecord &message : report.messages) {
    events.push_back(Instant(kTraceServicesTrack, "message", "message", Microseconds(message.time, hz),
                             {{"text", message.text}, {"level", message.level}, {"ticks", message.time}}));
  }
  for (const AssertionRecord &assertion : report.assertions) {
    events.push_back(Instant(kTraceServicesTrack, "assertion", "assertion", Microseconds(assertion.time, hz),
                             {{"text", fmt::format("ASSERT [{}] {}({}): {}", assertion.module, assertion.file,
                                                   assertion.line, assertion.description)},
                              {"ticks", assertion.time}}));
  }
  for (const RunReport::HardwareAccess &access : report.hardware) {
    // Only an access at exactly the timer's port in io space goes to the clock track, which keeps
    // timer polling from burying other device traffic. With a timer port of 0x1808, an access at
    // 0x1809 stays on the devices track, as does everything when pm_timer_port is empty.
    const bool clock = pm_timer_port && access.space == "io" && access.address == *pm_timer_port;
    events.push_back(Instant(clock ? kTraceClockTrack : kTraceDevicesTrack, HardwareName(access),
                             clock ? "clock" : "device", Microseconds(access.time, hz),
                             {{"width", access.width},
                              {"value", fmt::format("0x{:X}", access.value)},
                              {"repeat", access.repeat},
                              {"ticks", access.time}}));
  }
  // Violations carry no time of their own; they show at the last moment the
  // run reached (for a stopped run, where it stopped).
  double last = 0;
  for (const json &event : events) {
    // A span counts up to its end and an instant, having no dur, at its ts: a span at 10 lasting 5
    // and an instant at 12 give 15. The metadata events sit at 0 and cannot raise the result, so a
    // run without other events puts its violations at 0.
    if (event.contains("ts")) last = std::max(last, event["ts"].get<double>() + event.value("dur", 0.0));
  }
  for (const Violation &violation : report.violations) {
    events.push_back(Instant(kTraceServicesTrack, violation.kind, "violation", last, {{"detail", violation.detail}}));
  }
  // displayTimeUnit affects only how a viewer shows times; ts and dur remain in microseconds. The
  // repair that follows has to run once all text is in place, since nlohmann's dump by default
  // throws on a string that is not UTF-8. It may add "_bytes" members beside the texts it changes.
  json trace{{"traceEvents", events},
             {"displayTimeUnit", "ns"},
             {"otherData", {{"scenario", report.scenario}, {"tsc_hz", hz}, {"clock", report.clock_mode}}}};
  // Texts from the module and file names may hold any bytes.
  MakeJsonTextValid(trace);
  return trace;
}

}  // namespace quorvel::emu
