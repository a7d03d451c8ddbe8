// The platform's hardware as module code reaches it through the hardware
// seam: the I/O port bus, the MMIO bus, the virtual clock, and the debugger
// events (breakpoint, dead loop). Every port and MMIO access is logged with
// the virtual time and the number of service calls made before it; a read
// that repeats the one before it exactly (same place, width and value, no
// service call in between) is counted in that entry instead of a new one, so
// a polling loop takes one entry per change of what it sees.
//
// A polling loop that sees a new value on every read (the TSC calibration's
// PM timer reads) is held compactly: reads of one place and width, with no
// service call between them and the same clock step from each to the next,
// keep only their values after the first entry of the run. CopyLog gives
// the log entry by entry, exactly as if each read had its own entry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Devices/BusDevice.h"
#include "Devices/ChipsetAcpi.h"
#include "Devices/VirtualClock.h"
#include "Host/HostHardwarePort.h"
#include "QuorvelEmu/Report.h"

namespace quorvel::emu {

class HardwareBus {
 public:
  // A run of polling reads after the log entry Entry: Count reads, the k-th
  // (from 1) at Entry's time + k * Step, their values from Values[First].
  struct Run {
    size_t entry;
    uint64_t step;
    size_t first;
    size_t count;
  };
  // The log's storage; the bus that goes leaves it to the next one.
  struct LogStore {
    std::vector<RunReport::HardwareAccess> log;
    std::vector<Run> runs;
    // The runs' values: the first value_count of them; the vector is
    // sized to its room, so that adding one is a store.
    std::vector<uint64_t> values;
    size_t value_count = 0;
    // A polling loop's run of PM timer reads, armed by the full path once the
    // run has begun: what the next read of it must find (the place and width,
    // the clock, the number of calls) and what it adds. Address kNotArmed
    // when no run is armed; any access the full path serves disarms it.
    struct Poll {
      static constexpr uint64_t kNotArmed = ~0ull;
      uint64_t address = kNotArmed;
      uint8_t width = 0;
      uint8_t offset = 0;
      uint8_t shift = 0;
      // The clock before the read that continues the run, the run's step,
      // and the size of the call log (in bytes) its entry was made after.
      uint64_t expect_now = 0;
      uint64_t step = 0;
      size_t calls_bytes = 0;
      const std::vector<ServiceCallRecord> *calls = nullptr;
      // The run takes values while fewer than this are held: the values'
      // room when the run was armed, or fewer when the timer's script lets
      // fewer reads pass before its next event (a read the script does not
      // count lets more pass than any run makes).
      size_t value_limit = 0;
      // The count of reads each one adds to (the timer's, or spare when not
      // counted).
      uint64_t *reads = nullptr;
      uint64_t uncounted = 0;
      // Where the clock last worked out the PM timer count (the run's last
      // read), and the whole ticks and the rest a step carries.
      uint64_t expect_pm_at = 0;
      uint64_t carry_whole = 0;
      uint64_t carry_rest = 0;
      // The count is (add + PM ticks) & kPmTimerMask, upper above it, the
      // read's value that shifted right by shift and masked to its width.
      uint64_t add = 0;
      uint64_t upper = 0;
      uint64_t mask = 0;
      Run *run = nullptr;
      PmTimerDevice *timer = nullptr;
    };
    Poll poll;
    // Room for the next access without an allocation.
    bool HasRoom() const {
      return log.size() < log.capacity() && runs.size() < runs.capacity() && value_count < values.size();
    }
    void AddValue(uint64_t value) {
      if (value_count == values.size()) values.resize(values.size() * 2 + 16);
      values[value_count++] = value;
    }
  };

  // Reports a violation (kind, detail) to the platform.
  using ViolationSink = std::function<void(const std::string &, const std::string &)>;

  explicit HardwareBus(ViolationSink violation);
  ~HardwareBus();
  HardwareBus(const HardwareBus &) = delete;
  HardwareBus &operator=(const HardwareBus &) = delete;

  void AddDevice(std::unique_ptr<BusDevice> device);
  // The clock the scenario asks for; before any access.
  void SetClock(const VirtualClock &clock) { clock_ = clock; }
  const VirtualClock &Clock() const { return clock_; }
  // The call log, whose length orders the access log against the calls.
  void SetCallLog(const std::vector<ServiceCallRecord> *calls) {
    calls_ = calls;
    store_->poll.address = LogStore::Poll::kNotArmed;
  }

  [[gnu::always_inline]] uint64_t Read(BusSpace space, uint64_t address, uint8_t width) {
    // A polling loop's next read of the PM timer: the same place and width
    // as the read before, no write since (so the decode holds), and room in
    // the log for its entry. Served inline, with the same clock charge, the
    // same timer read and the same log entry as the full path below.
    if (last_read_.timer != nullptr && last_read_.space == space && last_read_.address == address &&
        last_read_.width == width && store_->HasRoom()) [[likely]] {
      clock_.Advance(space == BusSpace::Io ? kPortAccessTicks : kMmioAccessTicks);
      const uint64_t value = last_read_.timer->ReadAt(last_read_.timer_offset) & FloatingBus(width);
      Record(last_read_.decoded, false, width, value);
      return value;
    }
    return ReadDecoded(space, address, width);
  }
  void Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value);
  // The armed run's next read, the polling loop's common case, kept apart
  // so that the caller can serve it with few registers.
  [[gnu::always_inline]] bool TryArmedPolledRead(uint64_t address, uint8_t width, uint64_t &value) {
    LogStore &store = *store_;
    LogStore::Poll &poll = store.poll;
    if (address == poll.address && width == poll.width && clock_.VirtualNow() == poll.expect_now &&
        CallsBytes(poll.calls) == poll.calls_bytes && store.value_count < poll.value_limit) [[likely]] {
      uint64_t ticks, remainder;
      if (clock_.PmTimerTicksFrom(poll.expect_pm_at, poll.carry_whole, poll.carry_rest, ticks, remainder))
          [[likely]] {
        value = ((((poll.add + ticks) & kPmTimerMask) | poll.upper) >> poll.shift) & poll.mask;
        uint64_t *const next = store.values.data() + store.value_count;
        if (value != next[-1]) [[likely]] {
          clock_.AdvanceToPmTimer(kPortAccessTicks, ticks, remainder);
          ++*poll.reads;
          *next = value;
          ++store.value_count;
          poll.run->count = ++run_count_;
          poll.expect_now += poll.step;
          poll.expect_pm_at += poll.step;
          return true;
        }
      }
    }
    return false;
  }
  // The polling path: a repeat of the last read when it is the PM timer's,
  // in virtual time, and it either adds a value to the run of reads the log
  // holds last or repeats the log's last entry. It calls nothing out of line
  // (so that module code reaches it without a change of calling convention)
  // and changes exactly what Read would; false, having changed nothing, for
  // any other read.
  // The armed run is tried first; a repeat of the log's last entry, or a
  // run's next read before the run is armed, is served after it.
  [[gnu::always_inline]] bool TryPolledRead(uint64_t address, uint8_t width, uint64_t &value) {
    if (TryArmedPolledRead(address, width, value)) return true;
    if (TryFloatingRepeat(address, width, value)) return true;
    LogStore &store = *store_;
    if (last_read_.timer == nullptr || last_read_.space != BusSpace::Io || last_read_.address != address ||
        last_read_.width != width || !store.HasRoom() || store.log.empty()) {
      return false;
    }
    uint64_t ticks, remainder;
    if (!clock_.PmTimerTicksAfter(kPortAccessTicks, ticks, remainder)) return false;
    const PmTimerDevice &timer = *last_read_.timer;
    if (!timer.ValueAtTicks(last_read_.timer_offset, ticks, value)) return false;
    value &= FloatingBus(width);
    RunReport::HardwareAccess &last = store.log.back();
    const uint64_t calls_before = calls_ != nullptr ? calls_->size() : 0;
    if (last.write || last.address != last_read_.decoded.log_address || last.width != width ||
        last.calls_before != calls_before || last.space.data() != last_read_.decoded.log_space.data()) {
      return false;
    }
    const uint64_t now = clock_.VirtualNow() + kPortAccessTicks;
    bool repeat = false;
    if (run_count_ == 0) {
      if (value != last.value) return false;  // a run begins: the full path
      repeat = true;
    } else if (value == store.values[store.value_count - 1] || now != last.time + run_step_ * (run_count_ + 1)) {
      return false;
    }
    clock_.AdvanceToPmTimer(kPortAccessTicks, ticks, remainder);
    last_read_.timer->CountRead(last_read_.timer_offset);
    store.poll.address = LogStore::Poll::kNotArmed;
    if (repeat) {
      ++last.repeat;
    } else {
      store.values[store.value_count++] = value;
      store.runs.back().count = ++run_count_;
    }
    return true;
  }
  uint64_t ReadTsc() {
    ++tsc_reads_;
    clock_.Advance(kTscReadTicks);
    return clock_.TscValue();
  }
  void Pause() {
    ++pauses_;
    clock_.Advance(kPauseTicks);
  }
  void Breakpoint() { ++breakpoints_; }
  // One turn of a dead loop: counted, and ended at once as a debugger would.
  bool DeadLoopTurn() {
    ++dead_loops_;
    return true;
  }

  // The port that the host instance of the hardware-access routines calls.
  HOST_HARDWARE_PORT *Port() { return &port_; }

  // The access log, every entry of it (a run of polling reads expanded).
  void CopyLog(std::vector<RunReport::HardwareAccess> &log) const;
  uint64_t Breakpoints() const { return breakpoints_; }
  uint64_t DeadLoops() const { return dead_loops_; }
  uint64_t Now() const { return clock_.Now(); }
  uint64_t Pauses() const { return pauses_; }
  uint64_t TscReads() const { return tsc_reads_; }

 private:
  // The device that serves an access and how the log names it.
  struct Decoded {
    BusDevice *device;  // nullptr when none decodes it
    std::string_view log_space;
    uint64_t log_address;
  };
  BusDevice *Find(BusSpace space, uint64_t address, uint8_t width) const;
  Decoded Decode(BusSpace space, uint64_t address, uint8_t width) const;
  // A polling loop's read of a port no device decodes (a chipset that is
  // missing or does not decode the timer: a calibration that spins to its
  // read limit): the floating value again, counted in the log's last entry
  // when that entry is the same read after the same calls. Exactly what
  // Read would do then, and false, having changed nothing, otherwise.
  [[gnu::always_inline]] bool TryFloatingRepeat(uint64_t address, uint8_t width, uint64_t &value) {
    if (!last_read_.valid || last_read_.decoded.device != nullptr || last_read_.space != BusSpace::Io ||
        last_read_.address != address || last_read_.width != width || run_count_ != 0 || store_->log.empty()) {
      return false;
    }
    RunReport::HardwareAccess &last = store_->log.back();
    const uint64_t calls_before = calls_ != nullptr ? calls_->size() : 0;
    if (last.write || last.address != last_read_.decoded.log_address || last.width != width ||
        last.value != FloatingBus(width) || last.calls_before != calls_before ||
        (last.space.data() != last_read_.decoded.log_space.data() && last.space != last_read_.decoded.log_space)) {
      return false;
    }
    clock_.Advance(kPortAccessTicks);
    store_->poll.address = LogStore::Poll::kNotArmed;
    ++last.repeat;
    value = FloatingBus(width);
    return true;
  }
  // Decode for a read, through the decode of the last read: a polling loop
  // asks the devices once. Only a write (a configuration write may move or
  // switch off a decode) or a new device changes what decodes where, so
  // either forgets it; reads change no decode.
  const Decoded &DecodeRead(BusSpace space, uint64_t address, uint8_t width);
  uint64_t ReadDecoded(BusSpace space, uint64_t address, uint8_t width);
  // The size of the call log in bytes: as good as its length for telling
  // whether a call was made, without a division.
  [[gnu::always_inline]] static size_t CallsBytes(const std::vector<ServiceCallRecord> *calls) {
    return reinterpret_cast<const char *>(calls->data() + calls->size()) -
           reinterpret_cast<const char *>(calls->data());
  }
  // The call log, or an empty one for a bus without it.
  const std::vector<ServiceCallRecord> *Calls() const;
  // Arms the run the last read extended for the polling path, when it is a
  // PM timer read whose next reads follow the clock.
  void ArmPoll();
  [[gnu::always_inline]] void Record(const Decoded &decoded, bool write, uint8_t width, uint64_t value) {
    store_->poll.address = LogStore::Poll::kNotArmed;
    const uint64_t calls_before = calls_ != nullptr ? calls_->size() : 0;
    std::vector<RunReport::HardwareAccess> &log = store_->log;
    if (!write && !log.empty()) {
      // The entry before this access is the run's last value when a run
      // follows the log's last entry, else that entry itself.
      RunReport::HardwareAccess &last = log.back();
      if (!last.write && last.address == decoded.log_address && last.width == width &&
          last.calls_before == calls_before &&
          (last.space.data() == decoded.log_space.data() || last.space == decoded.log_space)) {
        const uint64_t before = run_count_ != 0 ? store_->values[store_->value_count - 1] : last.value;
        if (before == value) {
          if (run_count_ != 0) EndRunWithEntry();
          ++log.back().repeat;
          return;
        }
        if (ExtendRun(last, value)) {
          if (&decoded == &last_read_.decoded && last_read_.timer != nullptr) ArmPoll();
          return;
        }
      }
    }
    log.push_back({decoded.log_space, write, decoded.log_address, width, value, clock_.Now(), 1, calls_before});
    run_count_ = 0;
  }
  // Adds Value to the run after Head (the log's last entry) when the clock
  // moved by the run's step since the run's last read.
  [[gnu::always_inline]] bool ExtendRun(const RunReport::HardwareAccess &head, uint64_t value) {
    const uint64_t now = clock_.Now();
    if (run_count_ == 0) {
      if (now <= head.time) return false;
      run_step_ = now - head.time;
      store_->runs.push_back({store_->log.size() - 1, run_step_, store_->value_count, 0});
    } else if (now != head.time + run_step_ * (run_count_ + 1)) {
      return false;
    }
    store_->AddValue(value);
    store_->runs.back().count = ++run_count_;
    return true;
  }
  // Takes the run's last read out of it into an entry of its own (which a
  // repeat of it then counts), ending the run.
  void EndRunWithEntry();

  // The bus lives in the platform, whose size places everything the platform
  // arena hands out after it: the fields are packed so that the PM timer's
  // shortcut took no room.
  struct LastRead {
    bool valid = false;
    uint8_t width = 0;
    // The read's offset from the PM timer's port, when the decode is the
    // timer (timer below).
    uint8_t timer_offset = 0;
    BusSpace space = BusSpace::Io;
    uint64_t address = 0;
    Decoded decoded{};
    // Set when the decode is the PM timer: the reads the inline path serves.
    PmTimerDevice *timer = nullptr;
  };
  LastRead last_read_;

  ViolationSink violation_;
  std::vector<std::unique_ptr<BusDevice>> devices_;
  VirtualClock clock_;
  std::unique_ptr<LogStore> store_;
  // The reads of the run that follows the log's last entry (0: none yet),
  // and its step.
  uint64_t run_count_ = 0;
  uint64_t run_step_ = 0;
  const std::vector<ServiceCallRecord> *calls_ = nullptr;
  uint64_t pauses_ = 0;
  uint64_t tsc_reads_ = 0;
  uint64_t breakpoints_ = 0;
  uint64_t dead_loops_ = 0;
  HOST_HARDWARE_PORT port_{};
};

}  // namespace quorvel::emu
