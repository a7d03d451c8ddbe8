#include "HardwareBus.h"

#include <fmt/format.h>

#include <exception>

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

UINT64 PortRead(VOID *context, HOST_ACCESS_SPACE space, UINT64 address, UINT8 width) {
  BusSpace bus_space = space == HostAccessIo ? BusSpace::Io : BusSpace::Mmio;
  return Guarded([&] { return BusOf(context)->Read(bus_space, address, width); }, FloatingBus(width));
}

VOID PortWrite(VOID *context, HOST_ACCESS_SPACE space, UINT64 address, UINT8 width, UINT64 value) {
  BusSpace bus_space = space == HostAccessIo ? BusSpace::Io : BusSpace::Mmio;
  Guarded(
      [&] {
        BusOf(context)->Write(bus_space, address, width, value);
        return 0;
      },
      0);
}

UINT64 PortReadTsc(VOID *context) {
  return Guarded([&] { return BusOf(context)->ReadTsc(); }, uint64_t{0});
}

VOID PortPause(VOID *context) {
  Guarded(
      [&] {
        BusOf(context)->Pause();
        return 0;
      },
      0);
}

VOID PortBreakpoint(VOID *context) {
  BusOf(context)->Breakpoint();
}

BOOLEAN PortDeadLoopTurn(VOID *context) {
  return BusOf(context)->DeadLoopTurn() ? TRUE : FALSE;
}

// Room the access log starts with: a default boot makes some 2,200 accesses
// (nearly all of them the TSC calibration's timer reads), and growing the
// log step by step cost about a fifth of a host boot.
constexpr size_t kInitialLogCapacity = 4096;

}  // namespace

HardwareBus::HardwareBus(ViolationSink violation) : violation_(std::move(violation)) {
  log_.reserve(kInitialLogCapacity);
  port_.Context = this;
  port_.Read = &PortRead;
  port_.Write = &PortWrite;
  port_.ReadTsc = &PortReadTsc;
  port_.Pause = &PortPause;
  port_.Breakpoint = &PortBreakpoint;
  port_.DeadLoopTurn = &PortDeadLoopTurn;
}

void HardwareBus::AddDevice(std::unique_ptr<BusDevice> device) {
  devices_.push_back(std::move(device));
}

BusDevice *HardwareBus::Find(BusSpace space, uint64_t address, uint8_t width) const {
  for (const auto &device : devices_) {
    if (device->Decodes(space, address, width)) return device.get();
  }
  return nullptr;
}

void HardwareBus::Record(BusSpace space, BusDevice *device, bool write, uint64_t address, uint8_t width,
                         uint64_t value) {
  RunReport::HardwareAccess access;
  access.space = device != nullptr ? device->LogSpace(space) : (space == BusSpace::Io ? "io" : "mmio");
  access.write = write;
  access.address = device != nullptr ? device->LogAddress(space, address) : address;
  access.width = width;
  access.value = value;
  access.time = clock_.Now();
  access.calls_before = call_counter_ ? call_counter_() : 0;
  if (!write && !log_.empty()) {
    RunReport::HardwareAccess &last = log_.back();
    if (!last.write && last.space == access.space && last.address == access.address && last.width == width &&
        last.value == value && last.calls_before == access.calls_before) {
      ++last.repeat;
      return;
    }
  }
  log_.push_back(std::move(access));
}

uint64_t HardwareBus::Read(BusSpace space, uint64_t address, uint8_t width) {
  clock_.Advance(space == BusSpace::Io ? kPortAccessTicks : kMmioAccessTicks);
  BusDevice *device = Find(space, address, width);
  uint64_t value = FloatingBus(width);
  if (device != nullptr) {
    value = device->Read(space, address, width) & FloatingBus(width);
  } else if (space == BusSpace::Mmio) {
    violation_("mmio-unmapped", fmt::format("read of {} bytes at 0x{:X}: no device there", width, address));
  }
  Record(space, device, false, address, width, value);
  return value;
}

void HardwareBus::Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value) {
  clock_.Advance(space == BusSpace::Io ? kPortAccessTicks : kMmioAccessTicks);
  value &= FloatingBus(width);
  BusDevice *device = Find(space, address, width);
  if (device != nullptr) {
    device->Write(space, address, width, value);
  } else if (space == BusSpace::Mmio) {
    violation_("mmio-unmapped",
               fmt::format("write of {} bytes (0x{:X}) at 0x{:X}: no device there", width, value, address));
  }
  Record(space, device, true, address, width, value);
}

uint64_t HardwareBus::ReadTsc() {
  ++tsc_reads_;
  clock_.Advance(kTscReadTicks);
  return clock_.Now();
}

void HardwareBus::Pause() {
  ++pauses_;
  clock_.Advance(kPauseTicks);
}

}  // namespace quorvel::emu
