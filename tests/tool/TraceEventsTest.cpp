// `run --trace-events`: the run as Chrome trace-event JSON, with spans for
// the image entries and steps and instants on their own tracks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "../support/ToolRun.h"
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

  const std::vector<json> spans = EventsOn(trace, kTraceModuleTrack, "X");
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
  const std::vector<json> spans = EventsOn(trace, kTraceModuleTrack, "X");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]["cat"], "entry");
  EXPECT_EQ(spans[1]["cat"], "entry");
  EXPECT_EQ(spans[2]["name"], "load-image");
  const double step_start = spans[2]["ts"], step_end = step_start + spans[2]["dur"].get<double>();
  EXPECT_GE(spans[1]["ts"].get<double>(), step_start);
  EXPECT_LE(spans[1]["ts"].get<double>() + spans[1]["dur"].get<double>(), step_end);
}

// A trace-event file that cannot be written is bad input.
TEST(TraceEvents, UnwritableFile) {
  const ToolRun run = RunTool("run -q --trace-events /nonexistent-dir/run.json");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("cannot write the trace-event file"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace quorvel::emu
