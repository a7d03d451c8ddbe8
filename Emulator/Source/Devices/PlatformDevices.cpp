/*
 * Turns a scenario's device description into devices on the bus, and keeps raw pointers to those
 * that later steps and the report need. The clock is set first, since the timer and the UARTs are
 * built on it. The window follows, because chipset and PCI functions are placed inside it, and the
 * devices that depend on those functions come after them.
 */
#include "Devices/PlatformDevices.h"

#include "Devices/PciUartDecoder.h"

namespace quorvel::emu {

PlatformDevices BuildPlatformDevices(HardwareBus &bus, const DeviceSpec &spec) {
  PlatformDevices devices;
  VirtualClock platform_clock(spec.clock.real ? VirtualClock::Mode::Real : VirtualClock::Mode::Virtual,
                              spec.clock.tsc_hz);
  platform_clock.SetTscScript(spec.clock.tsc_start, spec.clock.tsc_running);
  bus.SetClock(platform_clock);
  // The UARTs keep this reference, so it must come from the bus: platform_clock ends with this
  // function.
  const VirtualClock &clock = bus.Clock();

  auto window = std::make_unique<PciExpressWindow>();
  // Taken before the move, which leaves window null.
  devices.window = window.get();
  bus.AddDevice(std::move(window));

  if (spec.chipset.present) {
    // The PM timer is built on both chipset functions, so they must be in the window before it.
    PciFunctionModel &decode = devices.window->AddFunction(
        std::make_unique<ChipsetFunctionModel>(kChipsetDecodeFunction, ChipsetDecodeConfig(spec.chipset)));
    PciFunctionModel &acpi_base = devices.window->AddFunction(
        std::make_unique<ChipsetFunctionModel>(kChipsetAcpiBaseFunction, ChipsetAcpiBaseConfig(spec.chipset)));
    auto pm_timer = std::make_unique<PmTimerDevice>(decode, acpi_base, clock, spec.clock.pm_timer_start,
                                                    spec.chipset.pm_timer_running);
    pm_timer->SetScript(spec.clock.pm_timer_upper, spec.clock.pm_timer_script);
    devices.pm_timer = pm_timer.get();
    bus.AddDevice(std::move(pm_timer));
  }

  for (const PciFunctionSpec &function : spec.pci) {
    const PciLocation location{function.bus, function.device, function.function};
    switch (function.kind) {
      case PciFunctionSpec::Kind::Plain:
        devices.window->AddFunction(
            std::make_unique<PciFunctionModel>(location, function.config, function.pm_register));
        break;
      case PciFunctionSpec::Kind::Bridge:
        devices.window->AddFunction(std::make_unique<PciBridgeModel>(location, function.config, function.pm_register));
        break;
      case PciFunctionSpec::Kind::Uart: {
        auto model = std::make_unique<PciUartModel>(function, clock);
        PciUartModel *uart = model.get();
        devices.window->AddFunction(std::move(model));
        devices.pci_uarts.push_back(uart);
        // A PCI UART is reached two ways: as a function in the window, and through this decoder
        // for its BAR range. Both lead to the same model, so they share one register state.
        bus.AddDevice(std::make_unique<PciUartDecoder>(*uart, *devices.window));
        break;
      }
    }
  }

  if (spec.uart) {
    auto uart = std::make_unique<FixedUartDevice>(*spec.uart, clock);
    devices.fixed_uarts.push_back(uart.get());
    bus.AddDevice(std::move(uart));
  }
  // Last: the module reads only the timer of the ACPI block, so the bus
  // looks here only for ports no other device answers.
  if (devices.pm_timer != nullptr) bus.AddDevice(std::make_unique<Pm1Device>(*devices.pm_timer, clock));
  return devices;
}

// Fixed UARTs come first, then PCI UARTs in scenario order. The pointers are not owned, so call
// this while the bus still holds its devices.
std::vector<UartRecord> PlatformDevices::UartRecords() const {
  std::vector<UartRecord> records;
  for (const FixedUartDevice *uart : fixed_uarts) records.push_back(uart->Record());
  for (const PciUartModel *uart : pci_uarts) records.push_back(uart->Record());
  return records;
}

}  // namespace quorvel::emu
