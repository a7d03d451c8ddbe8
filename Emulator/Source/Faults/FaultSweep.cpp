// The fault sweep: one healthy run to learn the K service calls of the boot,
// then 2K runs with call N failing (alone, and with every later call of the
// same service), each judged for crashes, violations, leaks and its result.
#include "QuorvelEmu/FaultSweep.h"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "QuorvelEmu/FirmwareServices.h"
#include "QuorvelEmu/HostModule.h"
#include "Core/Containment.h"


namespace quorvel::emu {
namespace {

// What the module keeps for the life of the image, as the platform tags the
// block: published interfaces, configuration tables and the SMRAM map.
constexpr std::string_view kKeptBlockPrefixes[] = {"interface of ", "configuration table ", "SMRAM map"};
// The module global that holds the flash map copy; the module keeps it when
// its install failed, for its own queries.
constexpr std::string_view kFlashMapGlobal = "mFlashMap";
// The pool allocator's SMRAM map; the destructors give it back.
constexpr std::string_view kSmramMapGlobal = "mSmramRanges";

bool StartsWith(const std::string &text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool Has(const std::string &text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The first call of the driver entry in the healthy log: it locates the SMM
// base protocol, asks for the SMM table at once, then allocates the
// 16-byte record it publishes. The library constructors never make that
// sequence. Calls from there on belong to the entry or run after it; when the
// log has no such sequence, every call counts as a constructor's.
uint64_t PublisherStart(const std::vector<ServiceCallRecord> &calls) {
  for (size_t i = 0; i + 2 < calls.size(); ++i) {
    if (calls[i].service == kLocateProtocol.name && Has(calls[i].arguments, "Protocol=gEfiSmmBase2ProtocolGuid") &&
        calls[i + 1].service == kGetSmstLocation.name && calls[i + 2].service == kSmmAllocatePool.name &&
        Has(calls[i + 2].arguments, "Size=16 ")) {
      return calls[i].sequence;
    }
  }
  return calls.size() + 1;
}

// Whether the fault can make a call of the driver entry fail: the call itself
// is the entry's, or (with every later call failing) the entry makes a later
// call of the same service.
bool ReachesEntry(const std::vector<ServiceCallRecord> &calls, uint64_t publisher_start, const ServiceCallRecord &call,
                  bool and_later) {
  if (call.sequence >= publisher_start) return true;
  if (!and_later) return false;
  return std::any_of(calls.begin(), calls.end(), [&](const ServiceCallRecord &other) {
    return other.sequence >= publisher_start && other.service == call.service;
  });
}

// A module global of one image as the run left it.
std::optional<uint64_t> ImageGlobal(const ImageRecord &image, std::string_view name) {
  for (const auto &value : image.module_state) {
    if (value.name == name) return value.value;
  }
  return std::nullopt;
}

bool AnyImageGlobalIs(const RunReport &report, std::string_view name, uint64_t value) {
  return std::any_of(report.images.begin(), report.images.end(), [&](const ImageRecord &image) {
    std::optional<uint64_t> held = ImageGlobal(image, name);
    return held && *held == value;
  });
}

// The address an argument of a logged call names ("Buffer=0x7B0002E0").
std::optional<uint64_t> ArgumentAddress(const std::string &arguments, std::string_view key) {
  const std::string prefix = std::string(key) + "=0x";
  size_t at = arguments.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(arguments.substr(at + prefix.size()), nullptr, 16);
}

// Blocks that stay with the module for a reason the fault gave: a free that
// was made to fail (the block stays with the platform), and what a failed
// install was to publish, which the module keeps for its own use.
std::vector<uint64_t> FaultKeptBlocks(const RunReport &report) {
  std::vector<uint64_t> addresses;
  for (const auto &call : report.calls) {
    if (!call.injected) continue;
    const ServiceInfo *service = FindService(call.service);
    const char *kept = service != nullptr ? KeptArgument(service->failure) : nullptr;
    if (kept == nullptr) continue;
    if (std::optional<uint64_t> address = ArgumentAddress(call.arguments, kept)) addresses.push_back(*address);
  }
  return addresses;
}

std::string CallName(const ServiceCallRecord &call) {
  return fmt::format("call #{} {} (call {} of the service)", call.sequence, call.service, call.service_call);
}

void JudgeRun(const FaultSweepResult &sweep, const RunReport &report, FaultRun &run) {
  run.result = report.result;
  run.problems = CheckRunHygiene(report, FaultKeptBlocks(report), &run.tolerated);
  const EFI_STATUS healthy = sweep.healthy.result;
  if (report.result != healthy) {
    if (!run.publisher) {
      run.problems.push_back(fmt::format("a failing constructor call changed the result from {} to {}",
                                         StatusName(healthy), StatusName(report.result)));
    } else if (report.result != run.injected) {
      run.problems.push_back(fmt::format("result {} is neither the healthy {} nor the injected {}",
                                         StatusName(report.result), StatusName(healthy), StatusName(run.injected)));
    }
  }
  if (EFI_ERROR(report.result) && !report.images.empty()) {
    // A failed entry takes the libraries down: the SMRAM map destructor
    // gives the map back and clears its global.
    std::optional<uint64_t> map = ImageGlobal(report.images.front(), kSmramMapGlobal);
    if (map && *map != 0) {
      run.problems.push_back(fmt::format("the entry failed with {} but the destructors did not run (the SMRAM map at "
                                         "0x{:X} is still held)",
                                         StatusName(report.result), *map));
    }
  }
}

void RunAndJudge(const FaultSweepResult &sweep, const ScenarioSpec &faulted, const ModuleImageFactory &make_image,
                 FaultRun &run) {
  try {
    const RunReport report = make_image ? RunScenario(faulted, make_image) : RunScenario(faulted);
    run.completed = true;
    JudgeRun(sweep, report, run);
  } catch (const std::exception &error) {
    run.problems.push_back(fmt::format("the run did not complete: {}", error.what()));
  }
}

// One line of the child's answer: a tag, then text without line breaks.
std::string AnswerLine(char tag, std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return std::string(1, tag) + text + "\n";
}

// Runs and judges in a child process, so that a run that crashes is reported
// as such (with its call) instead of ending the sweep. Falls back to running
// in this process when no child can be made.
void RunIsolated(const FaultSweepResult &sweep, const ScenarioSpec &faulted, const ModuleImageFactory &make_image,
                 FaultRun &run) {
  int fds[2];
  if (pipe(fds) != 0) {
    RunAndJudge(sweep, faulted, make_image, run);
    return;
  }
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    RunAndJudge(sweep, faulted, make_image, run);
    return;
  }
  if (child == 0) {
    // The counts inherited from the parent are the parent's to write (the
    // coverage build's counters of the host build; nothing otherwise).
    ResetHostModuleCoverage();
    close(fds[0]);
    // A fault of this run is its crash, which the parent reports with its
    // call; the stop meant for the healthy run must not answer for it.
    SetHostFaultStop(nullptr);
    // A run the platform stops (watchdog, calling-convention breach, system
    // call) ends this process from inside the run: the answer then names
    // what stopped it.
    const int answer_fd = fds[1];
    SetRunStop([answer_fd](const RunReport &report) {
      std::string answer = AnswerLine('R', fmt::format("{:X}", report.result)) + AnswerLine('C', "0");
      if (!report.violations.empty()) {
        const Violation &last = report.violations.back();
        answer += AnswerLine('P', fmt::format("the run was stopped: {}: {}", last.kind, last.detail));
      }
      size_t written = 0;
      while (written < answer.size()) {
        const ssize_t n = write(answer_fd, answer.data() + written, answer.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
    });
    RunAndJudge(sweep, faulted, make_image, run);
    std::string answer = AnswerLine('R', fmt::format("{:X}", run.result)) + AnswerLine('C', run.completed ? "1" : "0");
    for (const auto &problem : run.problems) answer += AnswerLine('P', problem);
    for (const auto &line : run.tolerated) answer += AnswerLine('T', line);
    size_t written = 0;
    while (written < answer.size()) {
      ssize_t n = write(fds[1], answer.data() + written, answer.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    close(fds[1]);
    // _exit writes no counts: the child writes its own run's before it goes.
    DumpHostModuleCoverage();
    _exit(0);
  }
  close(fds[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool stopped = WIFEXITED(status) && WEXITSTATUS(status) == kStoppedRunExitCode && !answer.empty();
  if (!stopped && (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    run.completed = false;
    run.problems.push_back(WIFSIGNALED(status) ? fmt::format("the run crashed (signal {})", WTERMSIG(status))
                                               : fmt::format("the run ended with exit status {}", WEXITSTATUS(status)));
    return;
  }
  std::istringstream lines(answer);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::string text = line.substr(1);
    switch (line[0]) {
      case 'R': run.result = std::stoull(text, nullptr, 16); break;
      case 'C': run.completed = text == "1"; break;
      case 'P': run.problems.push_back(text); break;
      case 'T': run.tolerated.push_back(text); break;
      default: break;
    }
  }
}

ScenarioSpec WithoutFaults(const ScenarioSpec &scenario) {
  ScenarioSpec copy = scenario;
  copy.faults.clear();
  return copy;
}

}  // namespace

EFI_STATUS SweepFaultStatus(const std::string &service) {
  const ServiceInfo *row = FindService(service);
  return row != nullptr ? SweepStatus(row->failure) : EFI_DEVICE_ERROR;
}

std::vector<std::string> CheckRunHygiene(const RunReport &report, const std::vector<uint64_t> &fault_kept,
                                         std::vector<std::string> *tolerated) {
  std::vector<std::string> problems;
  for (const auto &violation : report.violations) {
    problems.push_back(fmt::format("violation {}: {}", violation.kind, violation.detail));
  }
  // A status-code buffer whose free was made to fail is reported as a leak
  // too, although the module asked for the free: the fault left it.
  for (auto at = problems.begin(); at != problems.end();) {
    auto names = [&](uint64_t address) {
      return StartsWith(*at, fmt::format("violation leak: status-code data buffer 0x{:X} ", address));
    };
    if (std::any_of(fault_kept.begin(), fault_kept.end(), names)) {
      if (tolerated != nullptr) tolerated->push_back(*at);
      at = problems.erase(at);
    } else {
      ++at;
    }
  }

  for (const auto &pool : report.pools) {
    for (const auto &block : pool.outstanding) {
      bool kept = std::any_of(std::begin(kKeptBlockPrefixes), std::end(kKeptBlockPrefixes),
                              [&](std::string_view prefix) { return StartsWith(block.what, prefix); });
      kept = kept || AnyImageGlobalIs(report, kFlashMapGlobal, block.address);
      kept = kept || std::find(fault_kept.begin(), fault_kept.end(), block.address) != fault_kept.end();
      if (!kept) {
        problems.push_back(fmt::format("leak: {} bytes at 0x{:X} in the {} pool{}", block.size, block.address,
                                       pool.name, block.what.empty() ? "" : " (" + block.what + ")"));
      }
    }
  }
  return problems;
}

bool FaultSweepResult::Sound() const {
  return healthy_problems.empty() &&
         std::all_of(runs.begin(), runs.end(), [](const FaultRun &run) { return run.Sound(); });
}

FaultSweepResult RunFaultSweep(const ScenarioSpec &scenario, SweepShard shard, const ModuleImageFactory &make_image) {
  if (shard.count == 0 || shard.index >= shard.count) {
    throw std::invalid_argument(fmt::format("shard {} of {} does not exist", shard.index, shard.count));
  }
  FaultSweepResult sweep;
  sweep.shard = shard;
  const ScenarioSpec base = WithoutFaults(scenario);
  sweep.scenario = base.name;
  sweep.healthy = make_image ? RunScenario(base, make_image) : RunScenario(base);
  sweep.healthy_problems = CheckRunHygiene(sweep.healthy, {}, nullptr);
  const uint64_t publisher_start = PublisherStart(sweep.healthy.calls);

  for (const auto &call : sweep.healthy.calls) {
    if ((call.sequence - 1) % shard.count != shard.index) continue;
    for (bool and_later : {false, true}) {
      FaultRun run;
      run.sequence = call.sequence;
      run.service = call.service;
      run.service_call = call.service_call;
      run.and_later = and_later;
      run.injected = SweepFaultStatus(call.service);
      run.publisher = ReachesEntry(sweep.healthy.calls, publisher_start, call, and_later);
      ScenarioSpec faulted = base;
      FaultSpec fault;
      fault.service = call.service;
      fault.call = call.service_call;
      fault.status = run.injected;
      fault.and_later = and_later;
      faulted.faults.push_back(fault);
      RunIsolated(sweep, faulted, make_image, run);
      for (std::string &problem : run.problems) {
        problem = fmt::format("{}{}: {}", CallName(call), and_later ? " and later" : "", problem);
      }
      sweep.runs.push_back(std::move(run));
    }
  }
  return sweep;
}

}  // namespace quorvel::emu
