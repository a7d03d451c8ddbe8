// The fault sweep: one healthy run to learn the K service calls of the boot,
// then 2K runs with call N failing (alone, and with every later call of the
// same service), each judged for crashes, violations, leaks and its result.
// The runs are made in worker processes forked from this one, many runs to
// a worker, so that a run costs a boot rather than a process.
#include "QuorvelEmu/FaultSweep.h"

#include <fmt/format.h>

#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "Core/Containment.h"
#include "QuorvelEmu/FirmwareServices.h"
#include "QuorvelEmu/HostModule.h"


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
      run.problems.push_back(
          fmt::format("the entry failed with {} but the destructors did not run (the SMRAM map at "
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

// One line of a worker's answer: a tag, then text without line breaks.
std::string AnswerLine(char tag, std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return std::string(1, tag) + text + "\n";
}

void WriteAll(int fd, const std::string &text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
}

// A run of the sweep before it runs: what it is, and the fault it injects.
struct PlannedRun {
  FaultRun run;
  FaultSpec fault;
};

// The answer a worker gives for one run: "N<index>", the result, whether it
// completed, its problems and tolerated lines, then "E" (or "S" when the
// platform stopped the run and the worker ends with it).
std::string RunAnswer(size_t index, const FaultRun &run, char end) {
  std::string answer = AnswerLine('N', std::to_string(index)) + AnswerLine('R', fmt::format("{:X}", run.result)) +
                       AnswerLine('C', run.completed ? "1" : "0");
  for (const auto &problem : run.problems) answer += AnswerLine('P', problem);
  for (const auto &line : run.tolerated) answer += AnswerLine('T', line);
  return answer + AnswerLine(end, "");
}

// How many runs a worker makes between two checks of its state.
constexpr size_t kRunsPerCheck = 16;

// A 64-bit digest of everything a report says, for telling two reports
// apart without rendering them: each word and each 8 bytes of text mixed in
// with a multiply and a shift.
class ReportDigest {
 public:
  void Add(uint64_t value) {
    value_ = (value_ ^ value) * 0x9E3779B97F4A7C15ull;
    value_ ^= value_ >> 29;
  }
  void Add(const void *data, size_t size) {
    Add(size);
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (; size >= 8; bytes += 8, size -= 8) {
      uint64_t word;
      std::memcpy(&word, bytes, 8);
      Add(word);
    }
    uint64_t tail = 0;
    if (size != 0) std::memcpy(&tail, bytes, size);
    Add(tail);
  }
  void Add(std::string_view text) { Add(text.data(), text.size()); }
  void Add(const EFI_GUID &guid) { Add(&guid, sizeof(guid)); }
  void Add(const std::vector<uint8_t> &bytes) { Add(bytes.data(), bytes.size()); }
  uint64_t Value() const { return value_; }

 private:
  uint64_t value_ = 0xCBF29CE484222325ull;
};

uint64_t DigestOf(const RunReport &report) {
  ReportDigest d;
  d.Add(report.scenario);
  for (const auto &[name, value] : report.patched_settings) {
    d.Add(name);
    d.Add(value);
  }
  d.Add(report.result);
  for (const auto &image : report.images) {
    d.Add(image.name);
    d.Add(image.handle);
    d.Add(image.result);
    for (const auto &value : image.module_state) {
      d.Add(value.name);
      d.Add(value.value);
      d.Add(value.width);
    }
  }
  for (const auto &message : report.messages) {
    d.Add(message.level);
    d.Add(message.text);
    d.Add(message.route);
    d.Add(message.time);
  }
  for (const auto &assertion : report.assertions) {
    d.Add(assertion.module);
    d.Add(assertion.file);
    d.Add(assertion.line);
    d.Add(assertion.description);
    d.Add(assertion.route);
    d.Add(assertion.time);
  }
  for (const auto &code : report.status_codes) {
    d.Add(code.type);
    d.Add(code.value);
    d.Add(code.instance);
    d.Add(code.caller_id);
    d.Add(code.data_type);
    d.Add(code.header_size);
    d.Add(code.data_size);
    d.Add(code.buffer_size);
    d.Add(code.data);
    d.Add(code.route);
    d.Add(code.time);
  }
  for (const auto &protocol : report.protocols) {
    d.Add(protocol.database);
    d.Add(protocol.guid);
    d.Add(protocol.handle);
    d.Add(protocol.interface);
    d.Add(protocol.in_smram);
    d.Add(protocol.installed_by_module);
    d.Add(protocol.bytes.has_value());
    if (protocol.bytes) d.Add(*protocol.bytes);
  }
  for (const auto &entry : report.configuration_table) {
    d.Add(entry.guid);
    d.Add(entry.table);
    d.Add(entry.database);
    d.Add(entry.value.value_or(~0ull));
  }
  for (const auto &pool : report.pools) {
    d.Add(pool.name);
    for (uint64_t count : {pool.allocated_bytes, pool.freed_bytes, pool.outstanding_bytes, pool.allocated_blocks,
                           pool.freed_blocks, pool.outstanding_blocks}) {
      d.Add(count);
    }
    for (const auto &block : pool.outstanding) {
      d.Add(block.address);
      d.Add(block.size);
      d.Add(block.what);
    }
  }
  for (const auto &violation : report.violations) {
    d.Add(violation.kind);
    d.Add(violation.detail);
  }
  for (const auto &call : report.calls) {
    d.Add(call.sequence);
    d.Add(call.service);
    d.Add(call.service_call);
    d.Add(call.arguments);
    d.Add(call.status);
    d.Add(call.injected);
    d.Add(call.time);
  }
  if (report.platform_info) {
    d.Add(report.platform_info->info_word);
    d.Add(report.platform_info->info_byte);
    d.Add(report.platform_info->info_pair0);
    d.Add(report.platform_info->info_pair1);
  }
  d.Add(report.breakpoints);
  d.Add(report.dead_loops);
  for (const auto &access : report.hardware) {
    d.Add(access.space);
    d.Add(access.write);
    d.Add(access.address);
    d.Add(access.width);
    d.Add(access.value);
    d.Add(access.time);
    d.Add(access.repeat);
    d.Add(access.calls_before);
  }
  d.Add(report.clock);
  d.Add(report.clock_mode);
  d.Add(report.tsc_hz);
  d.Add(report.pauses);
  d.Add(report.tsc_reads);
  for (const auto &uart : report.uarts) {
    d.Add(uart.location);
    d.Add(uart.space);
    d.Add(uart.base);
    for (uint64_t value : {uint64_t{uart.stride}, uint64_t{uart.divisor}, uint64_t{uart.line_control},
                           uint64_t{uart.fifo_control}, uint64_t{uart.modem_control}, uint64_t{uart.interrupt_enable},
                           uint64_t{uart.scratch}}) {
      d.Add(value);
    }
    d.Add(uart.transmitted);
    for (const auto &access : uart.accesses) {
      d.Add(access.write);
      d.Add(access.index);
      d.Add(access.value);
      d.Add(access.time);
      d.Add(access.repeat);
    }
  }
  if (report.check_point_list) {
    const CheckPointListRecord &list = *report.check_point_list;
    d.Add(list.database);
    d.Add(list.head);
    d.Add(list.forward_link);
    d.Add(list.back_link);
    d.Add(list.installed_by_module);
    d.Add(list.entries);
    d.Add(list.complete);
  }
  for (const auto &line : report.console) d.Add(line);
  for (const auto &conversion : report.pointer_conversions) {
    d.Add(conversion.address);
    d.Add(conversion.before);
    d.Add(conversion.after);
  }
  for (const auto &span : report.spans) {
    d.Add(span.kind);
    d.Add(span.name);
    d.Add(span.start);
    d.Add(span.end);
  }
  for (const auto &step : report.steps) {
    d.Add(step.action);
    d.Add(step.routine);
    d.Add(step.ran);
    d.Add(step.error);
    d.Add(step.status.value_or(~0ull));
    d.Add(step.value);
    d.Add(step.start);
    d.Add(step.end);
    for (uint64_t call : step.calls) d.Add(call);
  }
  for (const auto &change : report.table_changes) {
    d.Add(change.table);
    d.Add(change.field);
    d.Add(change.offset);
    d.Add(change.before);
    d.Add(change.after);
    d.Add(change.crc_mismatch);
    d.Add(change.seen);
  }
  return d.Value();
}

// What a run leaves behind in its worker, as far as a later run could see
// it: the healthy run made again in the worker must report exactly what it
// reported in the sweep's own process.
bool WorkerStateIsClean(uint64_t healthy_digest, const ScenarioSpec &base, const ModuleImageFactory &make_image) {
  try {
    const RunReport again = make_image ? RunScenario(base, make_image) : RunScenario(base);
    return DigestOf(again) == healthy_digest;
  } catch (const std::exception &) {
    return false;
  }
}

// Where a worker is, in memory it shares with the sweep's process, so that
// marking each run costs no system call: the run it is in, and whether it is
// checking its state.
struct WorkerProgress {
  std::atomic<uint64_t> in_flight{0};
  std::atomic<uint32_t> named{0};
  std::atomic<uint32_t> checking{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

// The body of a worker: at most Limit runs from First on, one after the
// other in this child process, each on a platform built afresh (whose fixed
// regions the platform restores between runs). Before each run the worker
// marks it in Progress; its answers go to Fd once a check of the worker's
// state after them has passed ("K": every answer so far holds), and "X" says
// the check failed. The worker ends after an unsound run (once the check has
// passed for it), so that a run the sweep found anything wrong with is the
// last of its worker.
[[noreturn]] void WorkerMain(const FaultSweepResult &sweep, const ScenarioSpec &base,
                             const ModuleImageFactory &make_image, const std::vector<PlannedRun> &plan, size_t first,
                             size_t limit, int fd, WorkerProgress &progress) {
  // The counts inherited from the parent are the parent's to write (the
  // coverage build's counters of the host build; nothing otherwise).
  ResetHostModuleCoverage();
  // The platform's memory for a run is taken and given back alike on every
  // run: the heap keeps it (no trimming, no mapping of large blocks) rather
  // than asking the kernel for it again, page by page, each run.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // A fault of a run is its crash, which the parent reports with its call;
  // the stop meant for the healthy run must not answer for it.
  SetHostFaultStop(nullptr);
  // A run the platform stops (watchdog, calling-convention breach, system
  // call) ends this process from inside the run: the answer then names what
  // stopped it, after the answers held back so far.
  static std::string held;
  held.clear();
  held.reserve(1 << 16);
  static size_t current = 0;
  current = first;
  SetRunStop([fd](const RunReport &report) {
    FaultRun stopped;
    stopped.result = report.result;
    if (!report.violations.empty()) {
      const Violation &last = report.violations.back();
      stopped.problems.push_back(fmt::format("the run was stopped: {}: {}", last.kind, last.detail));
    }
    WriteAll(fd, held + RunAnswer(current, stopped, 'S'));
  });
  // A worker of one run is a fresh process for it: nothing to check.
  const bool checked = limit > 1;
  const uint64_t healthy_digest = checked ? DigestOf(sweep.healthy) : 0;
  const size_t end = std::min(plan.size(), first + limit);
  ScenarioSpec faulted = base;
  for (size_t i = first; i < end; ++i) {
    current = i;
    progress.in_flight.store(i);
    progress.named.store(1);
    faulted.faults.assign(1, plan[i].fault);
    FaultRun run = plan[i].run;
    RunAndJudge(sweep, faulted, make_image, run);
    held += RunAnswer(i, run, 'E');
    // A worker that a later run crashes writes nothing more: each run's
    // counts are written when it ends.
    DumpHostModuleCoverage();
    ResetHostModuleCoverage();
    const bool last = i + 1 == end || !run.completed || !run.Sound();
    if (!checked || last || (i - first + 1) % kRunsPerCheck == 0) {
      if (checked) progress.checking.store(1);
      if (checked && !WorkerStateIsClean(healthy_digest, base, make_image)) {
        WriteAll(fd, AnswerLine('X', std::to_string(i)));
        break;
      }
      held += AnswerLine('K', "");
      WriteAll(fd, held);
      held.clear();
      progress.checking.store(0);
    }
    if (last) break;
  }
  close(fd);
  _exit(0);
}

// A worker's answers, as read: the runs from First it answered for, in
// order; how many of them a passed check confirmed ("K"); whether the last
// was a stop ("S"); whether a check failed ("X").
struct ParsedAnswers {
  std::vector<FaultRun> answered;
  size_t confirmed = 0;
  bool stopped = false;
  bool check_failed = false;
};

ParsedAnswers ParseAnswers(const std::string &answer, const std::vector<PlannedRun> &plan, size_t first) {
  ParsedAnswers parsed;
  FaultRun taken;
  std::istringstream lines(answer);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::string text = line.substr(1);
    const size_t index = first + parsed.answered.size();
    switch (line[0]) {
      case 'R':
        taken = index < plan.size() ? plan[index].run : FaultRun{};
        taken.result = std::stoull(text, nullptr, 16);
        break;
      case 'C': taken.completed = text == "1"; break;
      case 'P': taken.problems.push_back(text); break;
      case 'T': taken.tolerated.push_back(text); break;
      case 'S':
      case 'E':
        parsed.stopped = line[0] == 'S';
        parsed.answered.push_back(std::move(taken));
        taken = FaultRun{};
        break;
      case 'K': parsed.confirmed = parsed.answered.size(); break;
      case 'X': parsed.check_failed = true; break;
      default: break;
    }
  }
  return parsed;
}

// What one worker answered, as the sweep's process took it.
struct WorkerAnswer {
  size_t confirmed = 0;  // runs from First whose answers a check confirmed
  bool settled = false;  // the worker ended in the first run after those, which is judged by that end
  bool ended_in_run = false;  // it ended in a run it named (crash, stop, an exit of its own)
  size_t in_flight = 0;       // that run
  bool check_failed = false;  // the check after run In_flight failed
};

// Starts a worker for at most Limit runs from First and takes the answers it
// confirmed into Plan. When the worker ends inside the first run after the
// confirmed ones (that run began from a checked state, as in a fresh
// process), the end is that run's outcome: its stop, or its crash.
WorkerAnswer RunWorker(const FaultSweepResult &sweep, const ScenarioSpec &base, const ModuleImageFactory &make_image,
                       std::vector<PlannedRun> &plan, size_t first, size_t limit, WorkerProgress &progress) {
  WorkerAnswer result;
  progress.in_flight.store(first);
  progress.named.store(0);
  progress.checking.store(0);
  auto in_this_process = [&] {
    // No child can be made: the run goes on here, without containment.
    ScenarioSpec faulted = base;
    faulted.faults.assign(1, plan[first].fault);
    RunAndJudge(sweep, faulted, make_image, plan[first].run);
    result.confirmed = 1;
    return result;
  };
  int fds[2];
  if (pipe(fds) != 0) return in_this_process();
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return in_this_process();
  }
  if (child == 0) {
    close(fds[0]);
    WorkerMain(sweep, base, make_image, plan, first, limit, fds[1], progress);
  }
  close(fds[1]);
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  const ParsedAnswers parsed = ParseAnswers(answer, plan, first);
  const std::vector<FaultRun> &answered = parsed.answered;
  const bool stopped = parsed.stopped;
  result.confirmed = parsed.confirmed;
  result.check_failed = parsed.check_failed;
  for (size_t i = 0; i < result.confirmed; ++i) plan[first + i].run = answered[i];
  const bool named = progress.named.load() != 0;
  const bool checking = progress.checking.load() != 0;
  result.in_flight = progress.in_flight.load();
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A worker that went while it checked its state failed the check.
  if (checking && !exited) result.check_failed = true;
  if (exited || result.check_failed) return result;

  // The worker ended inside a run: the one it named last, or (when it named
  // none) the first it was given.
  result.ended_in_run = true;
  if (!named) result.in_flight = first;
  if (result.in_flight != first + result.confirmed) return result;
  result.settled = true;
  FaultRun &run = plan[result.in_flight].run;
  const bool stop = stopped && WIFEXITED(status) && WEXITSTATUS(status) == kStoppedRunExitCode &&
                    answered.size() == result.confirmed + 1;
  if (stop) {
    run = answered.back();
  } else {
    run.completed = false;
    run.problems.push_back(WIFSIGNALED(status) ? fmt::format("the run crashed (signal {})", WTERMSIG(status))
                                               : fmt::format("the run ended with exit status {}", WEXITSTATUS(status)));
  }
  return result;
}

// Runs Plan's runs from First to End in workers, each worker taking up where
// the last one left. Every run is judged as a fresh process would judge it:
// - a worker that fails its check (a run changed what the healthy run
//   reports) has each of its unconfirmed runs made again, each in a worker
//   of its own;
// - a worker that a run ended (crash, stop) after unconfirmed runs has those
//   made again from a fresh worker, and then that run, in one of its own.
void RunRange(const FaultSweepResult &sweep, const ScenarioSpec &base, const ModuleImageFactory &make_image,
              std::vector<PlannedRun> &plan, size_t first, size_t end, WorkerProgress &progress,
              size_t runs_per_worker) {
  size_t next = first;
  while (next < end) {
    const WorkerAnswer answer = RunWorker(sweep, base, make_image, plan, next, std::min(end - next, runs_per_worker), progress);
    const size_t confirmed_end = next + answer.confirmed;
    if (answer.settled) {
      next = confirmed_end + 1;
    } else if (answer.check_failed) {
      std::cerr << fmt::format(
          "quorvel-emu faults: after run {} the healthy run no longer reports the same in its worker; runs {} to "
          "{} run again, each in a process of its own\n",
          answer.in_flight + 1, confirmed_end + 1, answer.in_flight + 1);
      for (size_t i = confirmed_end; i <= answer.in_flight; ++i) (void)RunWorker(sweep, base, make_image, plan, i, 1, progress);
      next = answer.in_flight + 1;
    } else if (answer.ended_in_run && answer.in_flight > confirmed_end && answer.in_flight < end) {
      RunRange(sweep, base, make_image, plan, confirmed_end, answer.in_flight, progress, runs_per_worker);
      (void)RunWorker(sweep, base, make_image, plan, answer.in_flight, 1, progress);
      next = answer.in_flight + 1;
    } else if (confirmed_end > next) {
      next = confirmed_end;
    } else {
      // A worker that confirmed nothing and named nothing it could be held
      // to: the first run in one of its own.
      (void)RunWorker(sweep, base, make_image, plan, next, 1, progress);
      ++next;
    }
  }
}

// Runs Plan's runs from First to End in this process's workers (RunRange),
// with the page the workers mark their progress in.
void RunAll(const FaultSweepResult &sweep, const ScenarioSpec &base, const ModuleImageFactory &make_image,
            std::vector<PlannedRun> &plan, size_t first, size_t end) {
  // Without memory shared with the workers every run has a worker of its
  // own.
  void *shared = mmap(nullptr, sizeof(WorkerProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  WorkerProgress local;
  WorkerProgress *progress = shared != MAP_FAILED ? new (shared) WorkerProgress : &local;
  RunRange(sweep, base, make_image, plan, first, end, *progress, shared != MAP_FAILED ? end - first : 1);
  if (shared != MAP_FAILED) munmap(shared, sizeof(WorkerProgress));
}

// Splits the plan into Parts stretches of runs one after the other, each run
// by a process of its own with its own workers (RunAll), side by side. Each
// part answers for all its runs when it is done; a part that does not (it
// could not be started, or it ended without its answers) is run again here.
void RunInParts(const FaultSweepResult &sweep, const ScenarioSpec &base, const ModuleImageFactory &make_image,
                std::vector<PlannedRun> &plan, size_t parts) {
  struct Part {
    size_t first = 0, end = 0;
    pid_t pid = -1;
    int fd = -1;
    std::string answer;
  };
  std::vector<Part> all(parts);
  std::cout.flush();
  std::cerr.flush();
  for (size_t j = 0; j < parts; ++j) {
    Part &part = all[j];
    part.first = plan.size() * j / parts;
    part.end = plan.size() * (j + 1) / parts;
    int fds[2];
    if (pipe(fds) != 0) continue;
    const pid_t child = fork();
    if (child < 0) {
      close(fds[0]);
      close(fds[1]);
      continue;
    }
    if (child == 0) {
      close(fds[0]);
      for (size_t k = 0; k < j; ++k) {
        if (all[k].fd >= 0) close(all[k].fd);
      }
      RunAll(sweep, base, make_image, plan, part.first, part.end);
      std::string answer;
      for (size_t i = part.first; i < part.end; ++i) answer += RunAnswer(i, plan[i].run, 'E');
      WriteAll(fds[1], answer + AnswerLine('K', ""));
      close(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    part.pid = child;
    part.fd = fds[0];
  }
  // Every part's answers, as they come.
  for (;;) {
    std::vector<pollfd> open;
    for (const Part &part : all) {
      if (part.fd >= 0) open.push_back(pollfd{part.fd, POLLIN, 0});
    }
    if (open.empty()) break;
    if (poll(open.data(), open.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd &ready : open) {
      if (ready.revents == 0) continue;
      Part &part = *std::find_if(all.begin(), all.end(), [&](const Part &p) { return p.fd == ready.fd; });
      char buffer[16384];
      const ssize_t n = read(part.fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(part.fd);
        part.fd = -1;
        continue;
      }
      part.answer.append(buffer, static_cast<size_t>(n));
    }
  }
  for (Part &part : all) {
    if (part.fd >= 0) close(part.fd);
    int status = 0;
    if (part.pid > 0) {
      while (waitpid(part.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    const ParsedAnswers parsed = ParseAnswers(part.answer, plan, part.first);
    const bool whole = part.pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                       parsed.confirmed == part.end - part.first;
    if (whole) {
      for (size_t i = 0; i < parsed.confirmed; ++i) plan[part.first + i].run = parsed.answered[i];
    } else {
      RunAll(sweep, base, make_image, plan, part.first, part.end);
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

uint64_t FaultSweepResult::Calls() const {
  return static_cast<uint64_t>(
      std::count_if(healthy.calls.begin(), healthy.calls.end(),
                    [](const ServiceCallRecord &call) { return FindService(call.service) != nullptr; }));
}

bool FaultSweepResult::Sound() const {
  return healthy_problems.empty() &&
         std::all_of(runs.begin(), runs.end(), [](const FaultRun &run) { return run.Sound(); });
}

FaultSweepResult RunFaultSweep(const ScenarioSpec &scenario, SweepShard shard, const ModuleImageFactory &make_image,
                               size_t jobs) {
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

  std::vector<PlannedRun> plan;
  std::vector<const ServiceCallRecord *> calls;
  for (const auto &call : sweep.healthy.calls) {
    if ((call.sequence - 1) % shard.count != shard.index) continue;
    // The call log also holds the serial-port hooks a scenario takes over;
    // they are the scenario's own, not firmware services a fault can fail.
    if (FindService(call.service) == nullptr) continue;
    for (bool and_later : {false, true}) {
      PlannedRun planned;
      FaultRun &run = planned.run;
      run.sequence = call.sequence;
      run.service = call.service;
      run.service_call = call.service_call;
      run.and_later = and_later;
      run.injected = SweepFaultStatus(call.service);
      run.publisher = ReachesEntry(sweep.healthy.calls, publisher_start, call, and_later);
      planned.fault.service = call.service;
      planned.fault.call = call.service_call;
      planned.fault.status = run.injected;
      planned.fault.and_later = and_later;
      plan.push_back(std::move(planned));
      calls.push_back(&call);
    }
  }
  // Workers run the plan; each new one starts where the last one left.
  if (jobs > 1 && plan.size() > 1) {
    RunInParts(sweep, base, make_image, plan, std::min<size_t>(jobs, plan.size()));
  } else {
    RunAll(sweep, base, make_image, plan, 0, plan.size());
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    FaultRun &run = plan[i].run;
    for (std::string &problem : run.problems) {
      problem = fmt::format("{}{}: {}", CallName(*calls[i]), run.and_later ? " and later" : "", problem);
    }
    sweep.runs.push_back(std::move(run));
  }
  return sweep;
}

}  // namespace quorvel::emu
