// `run --trace-events`: the run as Chrome trace-event JSON, with spans for
// the image entries and steps and instants on their own tracks.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "support/ToolRun.h"
#include "QuorvelEmu/TraceEvents.h"

namespace quorvel::emu {
namespace {

using nlohmann::json;
using test::ReadTextFile;
using test::RunTool;
using test::ToolRun;

const std::string kExamples = std::string(QUORVEL_SOURCE_DIR) + "/examples/";

json TraceOf(const std::string &example) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("quorvel-trace-events-" + std::to_string(::getpid()) + ".json");
  const ToolRun run = RunTool("run -q --trace-events '" + path.string() + "' '" + kExamples + example + "'");
  EXPECT_LE(run.exit_code, 1) << run.err;
  const json trace = json::parse(ReadTextFile(path));
  std::filesystem::remove(path);
  return trace;
}

std::vector<json> EventsOn(const json &trace, int track, const char *phase) {
  std::vector<json> events;
  for (const json &event : trace["traceEvents"]) {
    if (event["ph"] == phase && event.value("tid", 0) == track) events.push_back(event);
  }
  return events;
}

// The file is a trace-event object whose events all carry a phase, process
// and name; the four tracks are named; every instant lies inside an entry
// The spans on the module track whose category is one of Categories.
std::vector<json> SpansOf(const json &trace, const std::vector<std::string> &categories) {
  std::vector<json> spans;
  for (const json &span : EventsOn(trace, kTraceModuleTrack, "X")) {
    if (std::find(categories.begin(), categories.end(), span["cat"].get<std::string>()) != categories.end()) {
      spans.push_back(span);
    }
  }
  return spans;
}

// or step span, as all the module's activity happens during one.
TEST(TraceEvents, StructureOfARun) {
  const json trace = TraceOf("pci-uart-two-bridges.toml");
  ASSERT_TRUE(trace["traceEvents"].is_array());
  std::map<int, std::string> tracks;
  for (const json &event : trace["traceEvents"]) {
    ASSERT_TRUE(event.contains("ph") && event.contains("pid") && event.contains("name")) << event;
    if (event["ph"] == "M" && event["name"] == "thread_name") tracks[event["tid"]] = event["args"]["name"];
    if (event["ph"] == "i") {
      EXPECT_EQ(event["s"], "t") << event;
      EXPECT_TRUE(event["ts"].is_number()) << event;
    }
  }
  EXPECT_EQ(tracks, (std::map<int, std::string>{{kTraceModuleTrack, "module"},
                                                {kTraceServicesTrack, "services"},
                                                {kTraceDevicesTrack, "devices"},
                                                {kTraceClockTrack, "clock"}}));

  const std::vector<json> spans = SpansOf(trace, {"entry", "step"});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["name"], "QuorvelSmm entry");
  const double start = spans[0]["ts"], end = start + spans[0]["dur"].get<double>();
  EXPECT_GT(end, start) << "the calibration advances the virtual clock";
  for (int track : {kTraceServicesTrack, kTraceDevicesTrack, kTraceClockTrack}) {
    SCOPED_TRACE(track);
    const std::vector<json> instants = EventsOn(trace, track, "i");
    EXPECT_FALSE(instants.empty());
    for (const json &event : instants) {
      EXPECT_GE(event["ts"].get<double>(), start) << event;
      EXPECT_LE(event["ts"].get<double>(), end) << event;
    }
  }
  // The PM timer reads are on the clock track, and only there.
  for (const json &event : EventsOn(trace, kTraceClockTrack, "i")) EXPECT_EQ(event["name"], "io read 0x508");
  for (const json &event : EventsOn(trace, kTraceDevicesTrack, "i")) EXPECT_NE(event["name"], "io read 0x508");
}

// Service calls keep their order and arguments; the messages carry their
// text.
TEST(TraceEvents, ServiceCallsAndMessages) {
  const json trace = TraceOf("default.toml");
  double last = 0;
  uint64_t sequence = 0;
  bool saw_message = false;
  for (const json &event : EventsOn(trace, kTraceServicesTrack, "i")) {
    if (event["cat"] == "service") {
      EXPECT_GT(event["args"]["sequence"].get<uint64_t>(), sequence) << event;
      EXPECT_GE(event["ts"].get<double>(), last) << event;
      sequence = event["args"]["sequence"];
      last = event["ts"];
      EXPECT_TRUE(event["args"].contains("arguments") && event["args"].contains("status")) << event;
    }
    if (event["cat"] == "message" &&
        event["args"]["text"].get<std::string>().find("Quorvel Smm  Driver - Entry") != std::string::npos) {
      saw_message = true;
    }
  }
  EXPECT_GT(sequence, 0u);
  EXPECT_TRUE(saw_message);
}

// Steps are spans too, and a step that loads an image holds that image's
// entry span.
TEST(TraceEvents, StepsAreSpans) {
  const json trace = TraceOf("two-images.toml");
  const std::vector<json> spans = SpansOf(trace, {"entry", "step"});
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]["cat"], "entry");
  EXPECT_EQ(spans[1]["cat"], "entry");
  EXPECT_EQ(spans[2]["name"], "load-image");
  const double step_start = spans[2]["ts"], step_end = step_start + spans[2]["dur"].get<double>();
  EXPECT_GE(spans[1]["ts"].get<double>(), step_start);
  EXPECT_LE(spans[1]["ts"].get<double>() + spans[1]["dur"].get<double>(), step_end);
}

// The module's constructors run in list order inside the image entry, then
// the driver entry; a failing driver entry is followed by the four
// destructors in their order.
TEST(TraceEvents, LibraryListsAreSpans) {
  auto names = [](const std::vector<json> &spans) {
    std::vector<std::string> out;
    for (const json &span : spans) out.push_back(span["name"]);
    return out;
  };
  const json healthy = TraceOf("default.toml");
  const std::vector<json> entry = SpansOf(healthy, {"entry"});
  ASSERT_EQ(entry.size(), 1u);
  const std::vector<json> constructors = SpansOf(healthy, {"constructor"});
  ASSERT_EQ(constructors.size(), 15u);
  EXPECT_EQ(constructors.front()["name"], "UefiRuntimeServicesTableLibConstructor");
  EXPECT_EQ(constructors[8]["name"], "TscFrequencyConstructor");
  EXPECT_GT(constructors[8]["dur"].get<double>(), 900.0) << "the calibration waits about a millisecond";
  EXPECT_EQ(constructors.back()["name"], "DxeServicesTableLibConstructor");
  double last = 0;
  for (const json &span : constructors) {
    EXPECT_GE(span["ts"].get<double>(), last) << span;
    EXPECT_GE(span["ts"].get<double>(), entry[0]["ts"].get<double>()) << span;
    last = span["ts"].get<double>() + span["dur"].get<double>();
  }
  EXPECT_EQ(names(SpansOf(healthy, {"driver-entry"})), std::vector<std::string>{"QuorvelSmmEntryPoint"});
  EXPECT_TRUE(SpansOf(healthy, {"destructor"}).empty());

  const json refused = TraceOf("install-refused.toml");
  EXPECT_EQ(names(SpansOf(refused, {"destructor"})),
            (std::vector<std::string>{"VariableLibDestructor", "FlashMapLibDestructor", "SmmMemoryAllocationLibDestructor",
                                      "SettingsAccessDestructor"}));
}

// A trace-event file that cannot be written is bad input.
TEST(TraceEvents, UnwritableFile) {
  const ToolRun run = RunTool("run -q --trace-events /nonexistent-dir/run.json");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("cannot write the trace-event file"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace quorvel::emu
