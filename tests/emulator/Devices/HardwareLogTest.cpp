// The access log as the bus keeps it: a read that repeats the entry before
// it is counted there, and a polling loop's reads that move by one clock step
// each are held as a run of values. Whatever the bus holds, CopyLog must give
// exactly the entries of the plain rule: one entry per access, a repeat of
// the entry before it (same place, width and value, no call between) counted
// in that entry.
#include <gtest/gtest.h>

#include "Devices/HardwareBus.h"
#include "Devices/PlatformDevices.h"

namespace quorvel::emu::test {
namespace {

// A device at ports 0x10 to 0x1F whose reads give the values it is told,
// in turn.
class ScriptedDevice final : public BusDevice {
 public:
  bool Decodes(BusSpace space, uint64_t address, uint8_t) const override {
    return space == BusSpace::Io && address >= 0x10 && address < 0x20;
  }
  uint64_t Read(BusSpace, uint64_t, uint8_t) override { return next; }
  void Write(BusSpace, uint64_t, uint8_t, uint64_t) override {}
  const char *LogSpace(BusSpace) const override { return "io"; }
  uint64_t LogAddress(BusSpace, uint64_t address) const override { return address; }
  uint64_t next = 0;
};

// What module code does next, in the test's script.
struct Step {
  enum Kind { Read, Write, Pause, Tsc, Call } kind;
  uint64_t port = 0x10;
  uint64_t value = 0;  // read: what the device gives; write: what is written
  uint8_t width = 4;
};

// The plain rule, entry by entry.
std::vector<RunReport::HardwareAccess> Expected(const std::vector<Step> &steps) {
  std::vector<RunReport::HardwareAccess> log;
  uint64_t now = 0, calls = 0;
  for (const Step &step : steps) {
    switch (step.kind) {
      case Step::Pause:
        now += kPauseTicks;
        continue;
      case Step::Tsc:
        now += kTscReadTicks;
        continue;
      case Step::Call:
        ++calls;
        continue;
      case Step::Read:
      case Step::Write:
        break;
    }
    now += kPortAccessTicks;
    const bool write = step.kind == Step::Write;
    const uint64_t value = step.value & FloatingBus(step.width);
    if (!write && !log.empty()) {
      RunReport::HardwareAccess &last = log.back();
      if (!last.write && last.address == step.port && last.width == step.width && last.value == value &&
          last.calls_before == calls) {
        ++last.repeat;
        continue;
      }
    }
    log.push_back({"io", write, step.port, step.width, value, now, 1, calls});
  }
  return log;
}

std::vector<RunReport::HardwareAccess> Logged(const std::vector<Step> &steps) {
  HardwareBus bus([](const std::string &kind, const std::string &detail) { FAIL() << kind << ": " << detail; });
  auto device = std::make_unique<ScriptedDevice>();
  ScriptedDevice &scripted = *device;
  bus.AddDevice(std::move(device));
  std::vector<ServiceCallRecord> calls;
  bus.SetCallLog(&calls);
  for (const Step &step : steps) {
    switch (step.kind) {
      case Step::Read:
        scripted.next = step.value;
        bus.Read(BusSpace::Io, step.port, step.width);
        break;
      case Step::Write:
        bus.Write(BusSpace::Io, step.port, step.width, step.value);
        break;
      case Step::Pause:
        bus.Pause();
        break;
      case Step::Tsc:
        bus.ReadTsc();
        break;
      case Step::Call:
        calls.emplace_back();
        break;
    }
  }
  std::vector<RunReport::HardwareAccess> log;
  bus.CopyLog(log);
  return log;
}

// A polling loop: a read and a pause per turn, the value given.
void Poll(std::vector<Step> &steps, std::initializer_list<uint64_t> values, uint64_t port = 0x10) {
  for (uint64_t value : values) {
    steps.push_back({Step::Read, port, value});
    steps.push_back({Step::Pause});
  }
}

TEST(HardwareLog, RunsOfPollingReadsGiveTheEntriesOfThePlainRule) {
  struct Case {
    const char *name;
    std::function<void(std::vector<Step> &)> script;
  };
  const Case cases[] = {
      {"values that change on every read",
       [](auto &s) {
         Poll(s, {1, 2, 3, 4, 5, 6});
       }},
      {"a value that repeats within a run, then moves on",
       [](auto &s) {
         Poll(s, {1, 2, 3, 3, 3, 4, 5});
       }},
      {"a repeat right after the run's first entry",
       [](auto &s) {
         Poll(s, {7, 7, 8, 9, 9, 10});
       }},
      {"the clock step changes in the middle",
       [](auto &s) {
         Poll(s, {1, 2, 3});
         s.push_back({Step::Tsc});
         Poll(s, {4, 5, 6});
       }},
      {"a service call between two reads",
       [](auto &s) {
         Poll(s, {1, 2, 3});
         s.push_back({Step::Call});
         Poll(s, {3, 4, 5});
       }},
      {"a write between two reads",
       [](auto &s) {
         Poll(s, {1, 2, 3});
         s.push_back({Step::Write, 0x11, 0x5A, 1});
         Poll(s, {3, 4});
       }},
      {"two ports read in turn",
       [](auto &s) {
         for (uint64_t i = 0; i < 5; ++i) {
           s.push_back({Step::Read, 0x10, i});
           s.push_back({Step::Read, 0x14, 100 + i});
         }
       }},
      {"a read of another width at the same port",
       [](auto &s) {
         Poll(s, {0x1234, 0x1235});
         s.push_back({Step::Read, 0x10, 0x1236, 2});
         Poll(s, {0x1237, 0x1238});
       }},
      {"back-to-back reads without a pause, then with",
       [](auto &s) {
         for (uint64_t value : {1, 2, 3}) s.push_back({Step::Read, 0x10, value});
         Poll(s, {4, 5, 6});
       }},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<Step> steps;
    test.script(steps);
    const std::vector<RunReport::HardwareAccess> expected = Expected(steps);
    const std::vector<RunReport::HardwareAccess> logged = Logged(steps);
    ASSERT_EQ(logged.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(logged[i].space, expected[i].space);
      EXPECT_EQ(logged[i].write, expected[i].write);
      EXPECT_EQ(logged[i].address, expected[i].address);
      EXPECT_EQ(logged[i].width, expected[i].width);
      EXPECT_EQ(logged[i].value, expected[i].value);
      EXPECT_EQ(logged[i].time, expected[i].time);
      EXPECT_EQ(logged[i].repeat, expected[i].repeat);
      EXPECT_EQ(logged[i].calls_before, expected[i].calls_before);
    }
  }
}

// A long loop: thousands of reads, each a new value, as the TSC calibration
// makes them; the log must still give each one.
TEST(HardwareLog, ALongPollingLoopKeepsEveryRead) {
  std::vector<Step> steps;
  for (uint64_t i = 0; i < 5000; ++i) {
    steps.push_back({Step::Read, 0x10, i / 3 * 2 + (i % 3 == 2 ? 1 : 0)});
    steps.push_back({Step::Pause});
  }
  const std::vector<RunReport::HardwareAccess> expected = Expected(steps);
  const std::vector<RunReport::HardwareAccess> logged = Logged(steps);
  ASSERT_EQ(logged.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(logged[i].value, expected[i].value) << i;
    ASSERT_EQ(logged[i].time, expected[i].time) << i;
    ASSERT_EQ(logged[i].repeat, expected[i].repeat) << i;
  }
}

// The PM timer's reads as module code makes them: each tried on the polling
// path first (as the guarded port does), the full path taking what it
// declines. The log, the values read and the clock must be those of the
// full path alone, whatever breaks a run: a script event, a call, a write,
// a TSC read, another width or offset, a step too long for the armed run.
struct TimerStep {
  enum Kind { Read, Pause, Tsc, Call, Write } kind;
  uint64_t port = 0x508;
  uint8_t width = 4;
};

struct TimerRun {
  std::vector<RunReport::HardwareAccess> log;
  std::vector<uint64_t> values;
  uint64_t now = 0;
  size_t served_polled = 0;
};

TimerRun RunTimerSteps(const DeviceSpec &spec, const std::vector<TimerStep> &steps, bool polled) {
  HardwareBus bus([](const std::string &kind, const std::string &detail) { FAIL() << kind << ": " << detail; });
  (void)BuildPlatformDevices(bus, spec);
  std::vector<ServiceCallRecord> calls;
  bus.SetCallLog(&calls);
  TimerRun run;
  for (const TimerStep &step : steps) {
    switch (step.kind) {
      case TimerStep::Read: {
        uint64_t value = 0;
        if (polled && bus.TryPolledRead(step.port, step.width, value)) {
          ++run.served_polled;
        } else {
          value = bus.Read(BusSpace::Io, step.port, step.width);
        }
        run.values.push_back(value);
        break;
      }
      case TimerStep::Pause:
        bus.Pause();
        break;
      case TimerStep::Tsc:
        bus.ReadTsc();
        break;
      case TimerStep::Call:
        calls.emplace_back();
        break;
      case TimerStep::Write:
        bus.Write(BusSpace::Io, 0x80, 1, 0x5A);
        break;
    }
  }
  bus.CopyLog(run.log);
  run.now = bus.Now();
  return run;
}

// Turns of a calibration loop: a read, then Pauses pause hints.
void TimerLoop(std::vector<TimerStep> &steps, int turns, int pauses = 1, uint64_t port = 0x508, uint8_t width = 4) {
  for (int turn = 0; turn < turns; ++turn) {
    steps.push_back({TimerStep::Read, port, width});
    for (int i = 0; i < pauses; ++i) steps.push_back({TimerStep::Pause});
  }
}

TEST(HardwareLog, PolledTimerReadsGiveWhatTheFullPathGives) {
  struct Case {
    const char *name;
    std::function<void(DeviceSpec &)> platform;
    std::function<void(std::vector<TimerStep> &)> script;
    // Reads the polling path must serve at least: it is taken, not only
    // declined.
    size_t polled = 0;
  };
  using Event = PmTimerEventSpec;
  const Case cases[] = {
      {"a long calibration loop (past the log's first room)", [](DeviceSpec &) {}, [](auto &s) { TimerLoop(s, 6000); },
       5990},
      {"script events: a jump, a stop, a run",
       [](DeviceSpec &d) {
         d.clock.pm_timer_script = {{Event::Kind::Jump, 40, 0xFFFFF0},
                                    {Event::Kind::Stop, 70},
                                    {Event::Kind::Run, 90},
                                    {Event::Kind::Jump, 91, 5}};
         d.clock.pm_timer_upper = 0xA5;
       },
       [](auto &s) { TimerLoop(s, 150); }, 130},
      {"a stopped timer: every read a repeat", [](DeviceSpec &d) { d.chipset.pm_timer_running = false; },
       [](auto &s) { TimerLoop(s, 100); }, 98},
      {"a call, a write and a TSC read between reads", [](DeviceSpec &) {},
       [](auto &s) {
         TimerLoop(s, 20);
         s.push_back({TimerStep::Call});
         TimerLoop(s, 20);
         s.push_back({TimerStep::Write});
         TimerLoop(s, 20);
         s.push_back({TimerStep::Tsc});
         TimerLoop(s, 20);
       }},
      {"the upper bytes and a narrow read at an offset", [](DeviceSpec &d) { d.clock.pm_timer_upper = 0x7F; },
       [](auto &s) {
         TimerLoop(s, 30, 1, 0x509, 1);
         TimerLoop(s, 30, 1, 0x50A, 2);
         TimerLoop(s, 30, 3, 0x508, 2);
       }},
      {"steps too long for the armed run, and back", [](DeviceSpec &) {},
       [](auto &s) {
         TimerLoop(s, 20, 12);
         TimerLoop(s, 20, 400);
         TimerLoop(s, 20, 1);
       }},
      {"a TSC slower than the timer", [](DeviceSpec &d) { d.clock.tsc_hz = 1000000; },
       [](auto &s) { TimerLoop(s, 50); }},
      {"a TSC so fast that reads repeat", [](DeviceSpec &d) { d.clock.tsc_hz = 40000000000; },
       [](auto &s) { TimerLoop(s, 200); }},
      {"no chipset: every read floats", [](DeviceSpec &d) { d.chipset.present = false; },
       [](auto &s) { TimerLoop(s, 100); }, 99},
      {"floating reads broken by a call, a write, a TSC read, another width or port",
       [](DeviceSpec &d) { d.chipset.present = false; },
       [](auto &s) {
         TimerLoop(s, 10);
         s.push_back({TimerStep::Call});
         TimerLoop(s, 10);
         s.push_back({TimerStep::Write});
         TimerLoop(s, 10);
         s.push_back({TimerStep::Tsc});
         TimerLoop(s, 10, 1, 0x508, 1);
         TimerLoop(s, 10, 1, 0x509, 1);
         TimerLoop(s, 10);
       },
       50},
      {"the timer's reads, then a port nothing decodes, then the timer again", [](DeviceSpec &) {},
       [](auto &s) {
         TimerLoop(s, 30);
         TimerLoop(s, 30, 1, 0x600);
         TimerLoop(s, 30);
       },
       80},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    DeviceSpec spec;
    spec.uart.reset();
    test.platform(spec);
    std::vector<TimerStep> steps;
    test.script(steps);
    const TimerRun full = RunTimerSteps(spec, steps, false);
    const TimerRun polled = RunTimerSteps(spec, steps, true);
    EXPECT_GE(polled.served_polled, test.polled);
    EXPECT_EQ(polled.values, full.values);
    EXPECT_EQ(polled.now, full.now);
    ASSERT_EQ(polled.log.size(), full.log.size());
    for (size_t i = 0; i < full.log.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(polled.log[i].space, full.log[i].space);
      EXPECT_EQ(polled.log[i].write, full.log[i].write);
      EXPECT_EQ(polled.log[i].address, full.log[i].address);
      EXPECT_EQ(polled.log[i].width, full.log[i].width);
      EXPECT_EQ(polled.log[i].value, full.log[i].value);
      EXPECT_EQ(polled.log[i].time, full.log[i].time);
      EXPECT_EQ(polled.log[i].repeat, full.log[i].repeat);
      EXPECT_EQ(polled.log[i].calls_before, full.log[i].calls_before);
    }
  }
}

}  // namespace
}  // namespace quorvel::emu::test
