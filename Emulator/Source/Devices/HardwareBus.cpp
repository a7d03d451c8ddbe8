#include "Devices/HardwareBus.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

namespace quorvel::emu {
namespace {

HardwareBus *BusOf(VOID *context) {
  return static_cast<HardwareBus *>(context);
}

// The port's routines are called from module code: nothing may escape them.
template <typename F>
auto Guarded(F &&f, decltype(f()) fallback) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

UINT64 EFIAPI PortRead(VOID *context, HOST_ACCESS_SPACE space, UINT64 address, UINT8 width) {
  BusSpace bus_space = space == HostAccessIo ? BusSpace::Io : BusSpace::Mmio;
  return Guarded([&] { return BusOf(context)->Read(bus_space, address, width); }, FloatingBus(width));
}

VOID EFIAPI PortWrite(VOID *context, HOST_ACCESS_SPACE space, UINT64 address, UINT8 width, UINT64 value) {
  BusSpace bus_space = space == HostAccessIo ? BusSpace::Io : BusSpace::Mmio;
  Guarded(
      [&] {
        BusOf(context)->Write(bus_space, address, width, value);
        return 0;
      },
      0);
}

UINT64 EFIAPI PortReadTsc(VOID *context) {
  return Guarded([&] { return BusOf(context)->ReadTsc(); }, uint64_t{0});
}

VOID EFIAPI PortPause(VOID *context) {
  Guarded(
      [&] {
        BusOf(context)->Pause();
        return 0;
      },
      0);
}

VOID EFIAPI PortBreakpoint(VOID *context) {
  BusOf(context)->Breakpoint();
}

BOOLEAN EFIAPI PortDeadLoopTurn(VOID *context) {
  return BusOf(context)->DeadLoopTurn() ? TRUE : FALSE;
}

// Room the access log starts with: a default boot makes some 2,200 accesses
// (nearly all of them the TSC calibration's timer reads, which a run holds
// as values), and growing the log step by step cost about a fifth of a host
// boot.
constexpr size_t kInitialLogCapacity = 4096;
constexpr size_t kInitialRunCapacity = 256;

// The storage of the log of the last bus to go, for the next one: a log of
// a few hundred KiB allocated and freed every boot makes the C library map
// and unmap it, or grow and trim its heap, each time.
struct SpareLog {
  std::mutex lock;
  std::unique_ptr<HardwareBus::LogStore> storage;
};

SpareLog &Spare() {
  static SpareLog *spare = new SpareLog;  // never destroyed: a bus may go during static destruction
  return *spare;
}

}  // namespace

HardwareBus::HardwareBus(ViolationSink violation) : violation_(std::move(violation)) {
  {
    SpareLog &spare = Spare();
    std::lock_guard<std::mutex> guard(spare.lock);
    store_.reset(spare.storage.release());
  }
  if (!store_) store_ = std::make_unique<LogStore>();
  store_->log.clear();
  store_->runs.clear();
  store_->value_count = 0;
  store_->poll = {};
  store_->log.reserve(kInitialLogCapacity);
  store_->runs.reserve(kInitialRunCapacity);
  if (store_->values.size() < kInitialLogCapacity) store_->values.resize(kInitialLogCapacity);
  port_.Context = this;
  port_.Read = &PortRead;
  port_.Write = &PortWrite;
  port_.ReadTsc = &PortReadTsc;
  port_.Pause = &PortPause;
  port_.Breakpoint = &PortBreakpoint;
  port_.DeadLoopTurn = &PortDeadLoopTurn;
}

HardwareBus::~HardwareBus() {
  SpareLog &spare = Spare();
  std::lock_guard<std::mutex> guard(spare.lock);
  if (!spare.storage || store_->log.capacity() > spare.storage->log.capacity()) spare.storage.reset(store_.release());
}

void HardwareBus::EndRunWithEntry() {
  LogStore &store = *store_;
  Run &run = store.runs.back();
  const RunReport::HardwareAccess head = store.log.back();
  const uint64_t value = store.values[store.value_count - 1];
  const uint64_t time = head.time + run.step * run.count;
  --store.value_count;
  if (--run.count == 0) store.runs.pop_back();
  store.log.push_back({head.space, false, head.address, head.width, value, time, 1, head.calls_before});
  run_count_ = 0;
}

const std::vector<ServiceCallRecord> *HardwareBus::Calls() const {
  static const std::vector<ServiceCallRecord> kNone;
  return calls_ != nullptr ? calls_ : &kNone;
}

void HardwareBus::ArmPoll() {
  LogStore &store = *store_;
  LogStore::Poll &poll = store.poll;
  if (last_read_.space != BusSpace::Io || run_count_ == 0 || run_step_ < kPortAccessTicks ||
      !clock_.PollBoundHolds(run_step_) || clock_.PmTimerAt() != clock_.VirtualNow()) {
    return;
  }
  const PmTimerDevice::PollingForm form = last_read_.timer->Polling(last_read_.timer_offset);
  if (!form.follows_clock) return;
  poll.width = last_read_.width;
  poll.offset = last_read_.timer_offset;
  poll.shift = static_cast<uint8_t>(8 * last_read_.timer_offset);
  poll.expect_now = clock_.VirtualNow() + run_step_ - kPortAccessTicks;
  poll.step = run_step_;
  poll.calls = Calls();
  poll.calls_bytes = CallsBytes(poll.calls);
  const size_t room = store.values.size() - store.value_count;
  poll.value_limit = form.reads_left < room ? store.value_count + form.reads_left : store.values.size();
  poll.reads = last_read_.timer_offset == 0 ? last_read_.timer->ReadCounter() : &poll.uncounted;
  poll.expect_pm_at = clock_.VirtualNow();
  clock_.SplitPmStep(run_step_, poll.carry_whole, poll.carry_rest);
  poll.add = form.add;
  poll.upper = form.upper;
  poll.mask = FloatingBus(last_read_.width);
  poll.run = &store.runs.back();
  poll.timer = last_read_.timer;
  poll.address = last_read_.address;
}

void HardwareBus::CopyLog(std::vector<RunReport::HardwareAccess> &log) const {
  const LogStore &store = *store_;
  log.clear();
  log.reserve(store.log.size() + store.value_count);
  // The entries up to each run's, then the run's reads: copies of its entry
  // filled in bulk, each given its value and time.
  size_t copied = 0;
  for (const Run &run : store.runs) {
    log.insert(log.end(), store.log.begin() + static_cast<std::ptrdiff_t>(copied),
               store.log.begin() + static_cast<std::ptrdiff_t>(run.entry + 1));
    copied = run.entry + 1;
    RunReport::HardwareAccess read = store.log[run.entry];
    read.repeat = 1;
    const size_t at = log.size();
    log.insert(log.end(), run.count, read);
    RunReport::HardwareAccess *out = log.data() + at;
    const uint64_t *values = store.values.data() + run.first;
    uint64_t time = read.time;
    for (size_t k = 0; k < run.count; ++k) {
      time += run.step;
      out[k].value = values[k];
      out[k].time = time;
    }
  }
  log.insert(log.end(), store.log.begin() + static_cast<std::ptrdiff_t>(copied), store.log.end());
}

void HardwareBus::AddDevice(std::unique_ptr<BusDevice> device) {
  last_read_ = {};
  store_->poll.address = LogStore::Poll::kNotArmed;
  devices_.push_back(std::move(device));
}

BusDevice *HardwareBus::Find(BusSpace space, uint64_t address, uint8_t width) const {
  for (const auto &device : devices_) {
    if (device->Decodes(space, address, width)) return device.get();
  }
  return nullptr;
}

HardwareBus::Decoded HardwareBus::Decode(BusSpace space, uint64_t address, uint8_t width) const {
  BusDevice *device = Find(space, address, width);
  if (device == nullptr) return {nullptr, space == BusSpace::Io ? "io" : "mmio", address};
  return {device, device->LogSpace(space), device->LogAddress(space, address)};
}

inline const HardwareBus::Decoded &HardwareBus::DecodeRead(BusSpace space, uint64_t address, uint8_t width) {
  if (!last_read_.valid || last_read_.space != space || last_read_.address != address || last_read_.width != width)
      [[unlikely]] {
    last_read_ = {true, width, 0, space, address, Decode(space, address, width), nullptr};
    if (auto *timer = dynamic_cast<PmTimerDevice *>(last_read_.decoded.device)) {
      last_read_.timer = timer;
      last_read_.timer_offset = static_cast<uint8_t>(address - *timer->Port());
    }
  }
  return last_read_.decoded;
}

uint64_t HardwareBus::ReadDecoded(BusSpace space, uint64_t address, uint8_t width) {
  clock_.Advance(space == BusSpace::Io ? kPortAccessTicks : kMmioAccessTicks);
  const Decoded &decoded = DecodeRead(space, address, width);
  // Room for the log entry is made (allocated and touched) before the device
  // is read, so that a device that follows the host's clock (the PM timer on
  // the real clock) is sampled as late as it can be: only the return to the
  // module lies between its sample and the module's next instruction, never
  // a heap allocation or a page fault.
  store_->log.emplace_back();
  store_->log.pop_back();
  store_->runs.emplace_back();
  store_->runs.pop_back();
  if (store_->value_count == store_->values.size()) store_->values.resize(store_->values.size() * 2 + 16);
  uint64_t value = FloatingBus(width);
  if (decoded.device != nullptr) {
    value = decoded.device->Read(space, address, width) & FloatingBus(width);
  } else if (space == BusSpace::Mmio) {
    violation_("mmio-unmapped", fmt::format("read of {} bytes at 0x{:X}: no device there", width, address));
  }
  Record(decoded, false, width, value);
  return value;
}

void HardwareBus::Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value) {
  clock_.Advance(space == BusSpace::Io ? kPortAccessTicks : kMmioAccessTicks);
  value &= FloatingBus(width);
  last_read_ = {};
  const Decoded decoded = Decode(space, address, width);
  if (decoded.device != nullptr) {
    decoded.device->Write(space, address, width, value);
  } else if (space == BusSpace::Mmio) {
    violation_("mmio-unmapped",
               fmt::format("write of {} bytes (0x{:X}) at 0x{:X}: no device there", width, value, address));
  }
  Record(decoded, true, width, value);
}

}  // namespace quorvel::emu
