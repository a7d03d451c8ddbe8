// The platform's hardware as module code reaches it through the hardware
// seam: the I/O port bus, the MMIO bus, the virtual clock, and the debugger
// events (breakpoint, dead loop). Every port and MMIO access is logged with
// the virtual time and the number of service calls made before it; a read
// that repeats the one before it exactly (same place, width and value, no
// service call in between) is counted in that entry instead of a new one, so
// a polling loop takes one entry per change of what it sees.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Devices/BusDevice.h"
#include "Devices/VirtualClock.h"
#include "Host/HostHardwarePort.h"
#include "QuorvelEmu/Report.h"

namespace quorvel::emu {

class HardwareBus {
 public:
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
  void SetCallLog(const std::vector<ServiceCallRecord> *calls) { calls_ = calls; }

  uint64_t Read(BusSpace space, uint64_t address, uint8_t width);
  void Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value);
  uint64_t ReadTsc();
  void Pause();
  void Breakpoint() { ++breakpoints_; }
  // One turn of a dead loop: counted, and ended at once as a debugger would.
  bool DeadLoopTurn() {
    ++dead_loops_;
    return true;
  }

  // The port that the host instance of the hardware-access routines calls.
  HOST_HARDWARE_PORT *Port() { return &port_; }

  const std::vector<RunReport::HardwareAccess> &Log() const { return log_; }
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
  // Decode for a read, through the decode of the last read: a polling loop
  // asks the devices once. Only a write (a configuration write may move or
  // switch off a decode) or a new device changes what decodes where, so
  // either forgets it; reads change no decode.
  const Decoded &DecodeRead(BusSpace space, uint64_t address, uint8_t width);
  void Record(const Decoded &decoded, bool write, uint8_t width, uint64_t value);

  struct LastRead {
    bool valid = false;
    BusSpace space = BusSpace::Io;
    uint64_t address = 0;
    uint8_t width = 0;
    Decoded decoded{};
  };
  LastRead last_read_;

  ViolationSink violation_;
  std::vector<std::unique_ptr<BusDevice>> devices_;
  VirtualClock clock_;
  std::vector<RunReport::HardwareAccess> log_;
  const std::vector<ServiceCallRecord> *calls_ = nullptr;
  uint64_t pauses_ = 0;
  uint64_t tsc_reads_ = 0;
  uint64_t breakpoints_ = 0;
  uint64_t dead_loops_ = 0;
  HOST_HARDWARE_PORT port_{};
};

}  // namespace quorvel::emu
