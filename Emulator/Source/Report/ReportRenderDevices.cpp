/*
 * Turns the device records of a finished run report into aligned text and into JSON, reading
 * nothing but the report it is given. Helpers in the unnamed namespace format one record or
 * address each, and the public functions decide which lines appear and in what order. The trace
 * merges two lists in one pass, so it needs the calls in ascending sequence and the accesses in
 * the order they were made. The JSON functions return separate values for the caller to place in
 * the full report.
 */
#include "Report/ReportRenderDevices.h"

#include <fmt/format.h>

#include <cstring>

#include "Guid/QuorvelGuids.h"
#include "Report/ReportRenderFormat.h"

namespace quorvel::emu::report_render {
namespace {

using nlohmann::json;

// A label is padded but never cut, and no separator is added. The width must therefore exceed the
// 12 characters of "check points", or label and value run together.
std::string Label(const std::string &label, int width) {
  return fmt::format("{:<{}}", label, width);
}

// The first match wins. The result points into the report's own table, so it is valid only while
// that table is unchanged.
const ConfigTableRecord *TscFrequencyEntry(const RunReport &report) {
  for (const auto &entry : report.configuration_table) {
    if (std::memcmp(&entry.guid, &gTscFrequencyGuid, sizeof(EFI_GUID)) == 0) return &entry;
  }
  return nullptr;
}

std::string UartLine(const UartRecord &uart) {
  return fmt::format("{} {} 0x{:X} stride {}: divisor {} LCR 0x{:02X} FCR 0x{:02X} MCR 0x{:02X} IER 0x{:02X}, {} {}",
                     uart.location, uart.space, uart.base, uart.stride, uart.divisor, uart.line_control,
                     uart.fifo_control, uart.modem_control, uart.interrupt_enable, uart.accesses.size(),
                     uart.accesses.size() == 1 ? "access" : "accesses");
}

// A configuration address as bus:device.function+register.
std::string PciAddress(uint64_t address) {
  // The register is the low 12 bits, with the function in bits 12 to 14, the device in 15 to 19
  // and the bus in 20 to 27. 0xFA0A8 gives "0:31.2+0x0A8", with all but the register in decimal.
  return fmt::format("{}:{}.{}+0x{:03X}", (address >> 20) & 0xFF, (address >> 15) & 0x1F, (address >> 12) & 0x7,
                     address & 0xFFF);
}

std::string AccessLine(const RunReport::HardwareAccess &access) {
  const std::string where = access.space == "pci" ? PciAddress(access.address) : fmt::format("0x{:X}", access.address);
  // The value gets two digits per byte of the access, so 0x5A reads as 0x0000005A when four bytes
  // wide. The padded columns keep values aligned below each other.
  std::string line = fmt::format("{:<4} {} {} {:<22} 0x{:0{}X}", access.space, access.write ? "W" : "R", access.width,
                                 where, access.value, 2 * access.width);
  if (access.repeat > 1) line += fmt::format("  x{}", access.repeat);
  return line;
}

std::string CallLine(const ServiceCallRecord &call) {
  return fmt::format("call #{} {}({}) -> {}{}", call.sequence, call.service, call.arguments, StatusName(call.status),
                     call.injected ? " (injected)" : "");
}

}  // namespace

std::string DeviceOutcomeText(const RunReport &report, int label_width) {
  std::string out;
  // Only the first UART carries the label; the others get blanks of the same width. With no UART
  // there is no line, while the other parts below always print one.
  for (size_t i = 0; i < report.uarts.size(); ++i) {
    out += Label(i == 0 ? "uart" : "", label_width) + UartLine(report.uarts[i]) + '\n';
  }
  if (const ConfigTableRecord *entry = TscFrequencyEntry(report)) {
    // An entry whose value is absent is told apart from no entry at all, and its table address is
    // still shown.
    out += Label("tsc", label_width) +
           (entry->value ? fmt::format("{} Hz", *entry->value) : std::string("frequency unreadable")) +
           fmt::format(" in gTscFrequencyGuid, table {}\n", Hex64(entry->table));
  } else {
    out += Label("tsc", label_width) + "no gTscFrequencyGuid entry\n";
  }
  if (const auto &list = report.check_point_list) {
    // A circular list is empty when both links lead back to the head. If only one does, the list
    // is not called empty and both links are printed to show the mismatch.
    const bool empty = list->forward_link == list->head && list->back_link == list->head;
    out += Label("check points", label_width) +
           fmt::format("head {} ({} database{}), {}\n", Hex64(list->head), list->database,
                       list->installed_by_module ? ", published by the module" : "",
                       empty ? "empty"
                             : fmt::format("links {} {}, {} {}{}", Hex64(list->forward_link), Hex64(list->back_link),
                                           list->entries, list->entries == 1 ? "entry" : "entries",
                                           list->complete ? "" : " before a link that does not lead back"));
  } else {
    out += Label("check points", label_width) + "no gCheckPointListProtocolGuid\n";
  }
  // Any mode other than "real" is printed as virtual, and only then is the frequency shown.
  out += Label("clock", label_width) +
         (report.clock_mode == "real" ? std::string("real (host TSC)")
                                      : fmt::format("virtual, TSC at {} Hz", report.tsc_hz)) +
         fmt::format(", now {}; {} pauses, {} TSC reads\n", report.clock, report.pauses, report.tsc_reads);
  return out;
}

std::string TraceText(const RunReport &report) {
  std::string out = "== trace: service calls and hardware accesses, with the clock in TSC ticks ==\n";
  // Shared by all uses of the lambda below, so a call printed before one access is not printed
  // again before the next.
  size_t next_call = 0;
  auto calls_up_to = [&](uint64_t count) {
    // With calls numbered 1 to 3 and an access whose calls_before is 2, calls 1 and 2 come out,
    // then the access, then call 3. The loop stops at the first higher number, so an unsorted list
    // would hold back later calls.
    while (next_call < report.calls.size() && report.calls[next_call].sequence <= count) {
      const ServiceCallRecord &call = report.calls[next_call++];
      out += fmt::format("{:>14}  {}\n", call.time, CallLine(call));
    }
  };
  for (const auto &access : report.hardware) {
    calls_up_to(access.calls_before);
    out += fmt::format("{:>14}  {}\n", access.time, AccessLine(access));
  }
  // Prints the calls made after the last access, or all of them when there was no access.
  calls_up_to(UINT64_MAX);
  return out;
}

// Both lists start as arrays, so a run without UARTs, or a UART without accesses, gives [] and not
// null.
json UartsJson(const RunReport &report) {
  json uarts = json::array();
  for (const UartRecord &uart : report.uarts) {
    json accesses = json::array();
    for (const auto &access : uart.accesses) {
      accesses.push_back({{"write", access.write},
                          {"index", access.index},
                          {"register", access.name},
                          {"value", fmt::format("0x{:02X}", access.value)},
                          {"time", access.time},
                          {"repeat", access.repeat}});
    }
    uarts.push_back({{"location", uart.location},
                     {"space", uart.space},
                     {"base", Hex64(uart.base)},
                     {"stride", uart.stride},
                     {"divisor", uart.divisor},
                     {"line_control", fmt::format("0x{:02X}", uart.line_control)},
                     {"fifo_control", fmt::format("0x{:02X}", uart.fifo_control)},
                     {"modem_control", fmt::format("0x{:02X}", uart.modem_control)},
                     {"interrupt_enable", fmt::format("0x{:02X}", uart.interrupt_enable)},
                     {"scratch", fmt::format("0x{:02X}", uart.scratch)},
                     {"transmitted", HexBytes(uart.transmitted)},
                     {"accesses", accesses}});
  }
  return uarts;
}

json CheckPointListJson(const RunReport &report) {
  // Null means that no list head was recorded, which a reader can tell from a recorded list with
  // zero entries.
  if (!report.check_point_list) return nullptr;
  const CheckPointListRecord &list = *report.check_point_list;
  return json{{"database", list.database},
              {"head", Hex64(list.head)},
              {"forward_link", Hex64(list.forward_link)},
              {"back_link", Hex64(list.back_link)},
              {"installed_by_module", list.installed_by_module},
              {"entries", list.entries},
              {"complete", list.complete}};
}

// The frequency is written in both modes, unlike in the text form, so a tool must look at the mode
// first.
json ClockJson(const RunReport &report) {
  return json{{"mode", report.clock_mode},
              {"tsc_hz", report.tsc_hz},
              {"now", report.clock},
              {"pauses", report.pauses},
              {"tsc_reads", report.tsc_reads}};
}

}  // namespace quorvel::emu::report_render
