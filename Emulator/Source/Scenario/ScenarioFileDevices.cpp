// The [clock], [chipset] and [uart] tables of a scenario, and the placing of
// each [[pci]] function.
#include "Scenario/ScenarioFileDevices.h"

#include <fmt/format.h>

namespace quorvel::emu::scenario_file {
namespace {

// Scenario tables for the clock, chipset and UART become specs here, and PCI functions are checked
// for a free place. ReadClock and ReadChipset change only the settings whose keys are present, so
// what the spec held before stays as the default. ReadUart starts from a fresh UartSpec each time;
// it serves the fixed UART as well as the `uart` table of a PCI function. ReadPciEntry compares a
// new function with the functions already in the device spec and with the chipset's presence, so
// the chipset table has to be read before the PCI tables for that check to see its setting.
constexpr uint64_t kMaxPmTimerStart = 0xFFFFFF;
constexpr uint64_t kMaxStride = 0x80;  // a register stride up to 128 bytes

// The 16550 registers a scenario sets byte by byte.
struct ByteRegister {
  const char *key;
  uint8_t UartSpec::*field;
};
// ReadUart walks this table twice, first to make the keys known and then to read them, so a
// register added as a row here needs no further code there.
constexpr ByteRegister kByteRegisters[] = {
    {"line_control", &UartSpec::line_control},
    {"fifo_control", &UartSpec::fifo_control},
    {"modem_control", &UartSpec::modem_control},
    {"interrupt_enable", &UartSpec::interrupt_enable},
    {"scratch", &UartSpec::scratch},
};

}  // namespace

void ReadClock(const TableReader &clock, ClockSpec &spec) {
  // Known from the start: tsc is near tsc_hz and pm_timer_script near
  // pm_timer_start, and a mistake read before them must not make them look
  // like misspellings (see TableReader::ReadAll).
  clock.Accept("tsc");
  clock.Accept("pm_timer_script");
  if (auto mode = clock.String("mode")) {
    if (*mode != "virtual" && *mode != "real") {
      clock.FailAt("mode", fmt::format("unknown clock mode \"{}\"", *mode), "use \"virtual\" or \"real\"");
    }
    spec.real = *mode == "real";
  }
  if (auto rate = clock.Unsigned("tsc_hz", UINT64_MAX, "TSC rate")) {
    // The full 64-bit range is allowed except 0, which is refused before it reaches the spec.
    if (*rate == 0) clock.FailAt("tsc_hz", "a TSC rate of 0", "e.g. tsc_hz = 2400000000 (2.4 GHz)");
    spec.tsc_hz = *rate;
  }
  if (auto start = clock.Unsigned("pm_timer_start", kMaxPmTimerStart, "24-bit count")) {
    spec.pm_timer_start = static_cast<uint32_t>(*start);
  }
  // Absent, the key leaves the start value as it was, since the fallback is the spec's own value.
  spec.tsc_start = clock.Unsigned("tsc_start", UINT64_MAX, "u64").value_or(spec.tsc_start);
  if (auto tsc = clock.String("tsc")) {
    if (*tsc != "running" && *tsc != "stopped") {
      clock.FailAt("tsc", fmt::format("unknown TSC state \"{}\"", *tsc), "use \"running\" or \"stopped\"");
    }
    spec.tsc_running = *tsc == "running";
  }
  if (auto upper = clock.Unsigned("pm_timer_upper", UINT8_MAX, "u8")) spec.pm_timer_upper = static_cast<uint8_t>(*upper);
  if (const TomlArray *script = clock.Array("pm_timer_script")) {
    // Carried from one event to the next through the lambda's reference capture. Because it starts
    // at 0 and read 0 is refused, the first event may have any read number from 1 up.
    uint64_t last_read = 0;
    for (size_t i = 0; i < script->Size(); ++i) {
      const std::string key = fmt::format("pm_timer_script[{}]", i);
      const auto *table = (*script)[i].AsTable();
      if (table == nullptr) {
        clock.FailAt("pm_timer_script", fmt::format("{} is not a table", key),
                     "e.g. { read = 3, jump = 0xFFFFF0 }, { read = 5, stop = true }, { read = 9, run = true }");
      }
      TableReader(clock.File(), *table, clock.KeyPath(key)).ReadAll([&](const TableReader &event_table) {
        event_table.Accept("read");
        // Each Has counts as 0 or 1, so { read = 3, jump = 16, stop = true } gives 2 and is
        // refused below. The count is taken before Finish because asking for a key also makes it
        // known.
        const int kinds = event_table.Has("jump") + event_table.Has("stop") + event_table.Has("run");
        // Every key of the event is known now: an unknown one is the mistake
        // to show first.
        event_table.Finish();
        PmTimerEventSpec event;
        const auto read = event_table.Unsigned("read", UINT64_MAX, "read number");
        if (!read) event_table.Missing("read", "the timer read (1 is the first) at which the event happens");
        if (*read == 0) event_table.FailAt("read", "reads count from 1");
        // Equal numbers pass: reads 3, 3, 5 are accepted, while 5, 3 is refused at its second
        // event.
        if (*read < last_read) event_table.FailAt("read", "events must come in read order");
        last_read = *read;
        event.read = *read;
        // From here on exactly one of the three keys is present, which is why the last branch can
        // take `run` for granted.
        if (kinds != 1) event_table.FailHere("give exactly one of jump, stop, run");
        if (auto to = event_table.Unsigned("jump", kMaxPmTimerStart, "24-bit count")) {
          event.kind = PmTimerEventSpec::Kind::Jump;
          event.value = static_cast<uint32_t>(*to);
        } else if (event_table.Has("stop")) {
          // Comparing the optional with true also catches an empty one, so stop = false is refused
          // just like a missing value.
          if (event_table.Bool("stop") != true) event_table.FailAt("stop", "write stop = true");
          event.kind = PmTimerEventSpec::Kind::Stop;
        } else {
          if (event_table.Bool("run") != true) event_table.FailAt("run", "write run = true");
          event.kind = PmTimerEventSpec::Kind::Run;
        }
        // Appended only after all checks on the event, which keeps the script in read order.
        spec.pm_timer_script.push_back(event);
      });
    }
  }
}

void ReadChipset(const TableReader &chipset, ChipsetSpec &spec) {
  spec.present = chipset.Bool("present").value_or(spec.present);
  spec.acpi_decode = chipset.Bool("acpi_decode").value_or(spec.acpi_decode);
  // Both base addresses are checked for their 16-bit range only, not against each other or against
  // acpi_decode.
  if (auto base = chipset.Unsigned("lpc_acpi_base", UINT16_MAX, "u16"))
    spec.lpc_acpi_base = static_cast<uint16_t>(*base);
  if (auto base = chipset.Unsigned("acpi_base", UINT16_MAX, "u16")) spec.acpi_base = static_cast<uint16_t>(*base);
  if (auto timer = chipset.String("pm_timer")) {
    if (*timer != "running" && *timer != "stopped") {
      chipset.FailAt("pm_timer", fmt::format("unknown timer state \"{}\"", *timer), "use \"running\" or \"stopped\"");
    }
    spec.pm_timer_running = *timer == "running";
  }
}

UartSpec ReadUart(const TableReader &uart, bool fixed) {
  // Known from the start: modem_control is near line_control, and a mistake
  // read before it must not make it look like a misspelling of line_control
  // (see TableReader::ReadAll).
  for (const auto &byte : kByteRegisters) uart.Accept(byte.key);
  UartSpec spec;
  if (auto access = uart.String("access")) {
    if (*access != "io" && *access != "mmio") {
      uart.FailAt("access", fmt::format("unknown access \"{}\"", *access), "use \"io\" (ports) or \"mmio\" (memory)");
    }
    spec.mmio = *access == "mmio";
  }
  // For a PCI UART `base` is neither read nor made known here.
  if (fixed) {
    if (auto base = uart.Unsigned("base", UINT64_MAX, "address")) spec.base = *base;
  }
  // The upper limit of 128 fits the 8-bit field, so the cast loses nothing; 0 would put every
  // register at the same address.
  if (auto stride = uart.Unsigned("stride", kMaxStride, "stride")) {
    if (*stride == 0) uart.FailAt("stride", "a register stride of 0", "the registers are 1, 4 or 8 bytes apart");
    spec.stride = static_cast<uint8_t>(*stride);
  }
  if (const TomlNode *busy = uart.Node("busy_reads")) {
    // Only the exact word "always" selects the endless case. Anything else is read as a number,
    // and the largest 64-bit value is kept out of the range such a number may have.
    if (const auto *text = busy->AsString(); text && (*text) == "always") {
      spec.busy_reads = kUartBusyForever;
    } else {
      spec.busy_reads = ReadUnsigned(uart.File(), *busy, uart.KeyPath("busy_reads"), UINT64_MAX - 1, "read count");
    }
  }
  // Must stay after the reading of busy_reads: the script clears that count, and in the other
  // order a written busy_reads would come back.
  if (const TomlArray *line_status = uart.Array("line_status")) {
    // A script of line-status values stands in for busy_reads (which an
    // included base may give).
    spec.busy_reads = 0;
    for (size_t k = 0; k < line_status->Size(); ++k) {
      spec.line_status.push_back(static_cast<uint8_t>(ReadUnsigned(
          uart.File(), (*line_status)[k], uart.KeyPath(fmt::format("line_status[{}]", k)), UINT8_MAX, "u8")));
    }
  }
  if (auto divisor = uart.Unsigned("divisor", UINT16_MAX, "u16")) spec.divisor = static_cast<uint16_t>(*divisor);
  for (const auto &byte : kByteRegisters) {
    // The member access binds tighter than the pointer-to-member operator, so this writes the
    // UartSpec field that the row points to. An absent key leaves the field at its default.
    if (auto value = uart.Unsigned(byte.key, UINT8_MAX, "u8")) spec.*byte.field = static_cast<uint8_t>(*value);
  }
  return spec;
}

void ReadFixedUart(const TableReader &uart, DeviceSpec &devices) {
  // A table without `present` describes a UART that is there. With present = false an earlier UART
  // is dropped, and no other key of the table is read.
  if (uart.Bool("present").value_or(true)) {
    devices.uart = ReadUart(uart, true);
  } else {
    devices.uart.reset();
  }
}

void ReadPciEntry(const TableReader &pci, DeviceSpec &devices) {
  PciFunctionSpec function = ReadPciFunction(pci);
  auto same_place = [&](uint8_t bus, uint8_t device, uint8_t number) {
    return function.bus == bus && function.device == device && function.function == number;
  };
  // The function is not in the list yet, so it is never compared with itself. The line shown in
  // the hint comes from the location ReadPciFunction stored.
  for (const PciFunctionSpec &earlier : devices.pci) {
    if (same_place(earlier.bus, earlier.device, earlier.function)) {
      pci.FailAt("location", "two PCI functions at this location",
                 fmt::format("the first is at line {}", earlier.where.line));
    }
  }
  // The two places are taken only while the chipset model is present; without it a scenario may
  // fill them like any other.
  if (devices.chipset.present && (same_place(0, 31, 0) || same_place(0, 31, 2))) {
    pci.FailAt("location", "the chipset model already sits at 0:31.0 and 0:31.2",
               "set [chipset] present = false to describe these functions yourself");
  }
  // Reached only when the place is free, so no two functions in the list share a location as long
  // as they are added here.
  devices.pci.push_back(std::move(function));
}

}  // namespace quorvel::emu::scenario_file
