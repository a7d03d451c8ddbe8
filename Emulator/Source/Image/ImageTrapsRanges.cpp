// Which MMIO ranges the image's accesses must fault in. The devices decide:
// the platform's own device models are asked where they decode.
#include "Image/ImageTrapsRanges.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "Core/PlatformImpl.h"
#include "Devices/HardwareBus.h"
#include "Devices/Uart16550.h"
#include "Image/ImageTrapsState.h"

namespace quorvel::emu {
namespace {

// Ranges already reported as not trappable, per platform.
std::vector<std::pair<const Platform *, uint64_t>> gUntrappable;

}  // namespace

std::vector<MmioRange> DeviceMmioRanges(const PlatformDevices &devices, const DeviceSpec &described) {
  std::vector<MmioRange> ranges = {{"the PCI Express window", kPciExpressWindowBase, kPciExpressWindowSize, true}};
  if (described.uart && described.uart->mmio) {
    ranges.push_back({"the MMIO UART", described.uart->base, uint64_t{UART_REGISTER_COUNT} * described.uart->stride});
  }
  for (const PciUartModel *uart : devices.pci_uarts) {
    const std::optional<uint64_t> base = uart->DecodedBase();
    if (uart->Space() != BusSpace::Mmio || !base) continue;
    const PciLocation &at = uart->Location();
    ranges.push_back({fmt::format("the MMIO range of the PCI UART {:02X}:{:02X}.{}", at.bus, at.device, at.function),
                      *base, uart->BarSize()});
  }
  return ranges;
}

std::vector<MmioRange> ScenarioMmioRanges(const ScenarioSpec &scenario) {
  HardwareBus scratch([](const std::string &, const std::string &) {});
  const PlatformDevices devices = BuildPlatformDevices(scratch, scenario.devices);
  return DeviceMmioRanges(devices, scenario.devices);
}

void SyncMmioReservations(Platform &platform) {
  try {
    for (const MmioRange &range : DeviceMmioRanges(platform.devices.models, platform.scenario.devices)) {
      const std::string error = ReserveMmioRange(range);
      const std::pair<const Platform *, uint64_t> key{&platform, range.base};
      if (error.empty() || std::find(gUntrappable.begin(), gUntrappable.end(), key) != gUntrappable.end()) continue;
      gUntrappable.push_back(key);
      platform.AddViolation("image-mmio-untrapped", error + "; the image's accesses there do not reach the device");
    }
  } catch (...) {
    // Nothing may leave a signal handler; the ranges stay as they were.
  }
}

}  // namespace quorvel::emu
