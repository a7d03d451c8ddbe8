// The text report for people: the serial-console log as the run produced it,
// then a short outcome block (result, published record, installed protocols,
// pool use, violations).
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/TextValidity.h"
#include "Report/ReportRenderDevices.h"
#include "Report/ReportRenderFormat.h"

namespace quorvel::emu {
namespace {

using report_render::Hex32;
using report_render::Hex64;

constexpr const char *kAssertionPrefix = "ASSERT [";
constexpr int kLabelWidth = 13;
constexpr int kGlobalNameWidth = 28;

// ANSI styles, used only when colour is asked for.
struct Style {
  bool on;
  std::string Wrap(const std::string &text, const char *code) const {
    return on ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : text;
  }
  std::string Bold(const std::string &text) const { return Wrap(text, "1"); }
  std::string Red(const std::string &text) const { return Wrap(text, "1;31"); }
  std::string Green(const std::string &text) const { return Wrap(text, "32"); }
  std::string Yellow(const std::string &text) const { return Wrap(text, "33"); }
};

bool IsAssertionLine(const std::string &entry) {
  const size_t newline = entry.find('\n');
  return entry.rfind(kAssertionPrefix, 0) == 0 && (newline == std::string::npos || newline + 1 == entry.size());
}

void StartLine(std::string &out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// One-line text of unknown origin, escaped for the terminal.
std::string Line(const std::string &text) {
  return VisibleText(text, false);
}

// Message texts appear as a serial console shows them, with their own
// newlines and tabs; other control characters and bytes that are not UTF-8
// are shown as visible escapes, so that no module output can move the
// cursor, recolour or hide what follows. An assertion always takes a line
// of its own.
void RenderConsole(const RunReport &report, const Style &style, std::string &out) {
  for (const auto &entry : report.console) {
    if (entry.empty()) continue;
    if (IsAssertionLine(entry)) {
      StartLine(out);
      std::string line = entry;
      if (line.back() == '\n') line.pop_back();
      out += style.Red(Line(line)) + '\n';
    } else {
      out += VisibleText(entry, true);
    }
  }
  StartLine(out);
}

// Text left-aligned in a field of Width characters, as "{:<Width}" writes it.
// Labels and global names are ASCII, where a character is a column; other
// text goes through fmt, which counts columns by code point. Written straight
// into the output: a report's text has a line for every module global of
// every image, and parsing a format for each was most of what `run -q` spent
// on its outcome.
void AppendPadded(std::string &out, std::string_view text, size_t width) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out += fmt::format("{:<{}}", text, width);
    return;
  }
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// HexOfWidth's text, appended: at least two digits a byte of the field.
void AppendHexOfWidth(std::string &out, uint64_t value, unsigned width) {
  char digits[16];
  size_t count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "0x";
  if (count < 2 * size_t{width}) out.append(2 * size_t{width} - count, '0');
  while (count != 0) out += digits[--count];
}

std::string Label(const std::string &label) {
  std::string out;
  AppendPadded(out, label, kLabelWidth);
  return out;
}

std::string Plural(uint64_t count, const char *one, const char *many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// Every started image with its result, its module globals after the last
// call into its code, and the pointers the virtual-address change converted.

// One step on one line: the action, its routine and arguments, what it
// returned and wrote, and how many calls it caused.
std::string StepText(const StepRecord &step) {
  std::string text = step.action;
  if (!step.routine.empty()) {
    std::vector<std::string> arguments;
    for (const auto &[name, value] : step.arguments) arguments.push_back(fmt::format("{}={}", name, value));
    text += fmt::format(" {}({})", step.routine, fmt::join(arguments, ", "));
  }
  if (!step.when.empty()) text += fmt::format(" at {}", step.when);
  if (!step.ran) return text + fmt::format(": not run ({})", step.error);
  if (step.status) text += " -> " + StatusName(*step.status);
  if (!step.value.empty()) text += (step.status ? ", " : " -> ") + step.value;
  for (const auto &output : step.outputs) {
    text += fmt::format(" {}={}{}", output.name, output.value, output.written ? "" : " (unwritten)");
  }
  if (!step.calls.empty()) text += fmt::format(" [{} service calls]", step.calls.size());
  return text;
}

void RenderImages(const RunReport &report, const Style &style, std::string &out) {
  for (size_t i = 0; i < report.images.size(); ++i) {
    const ImageRecord &image = report.images[i];
    const std::string result = StatusName(image.result);
    out += Label(fmt::format("image {}", i + 1)) +
           fmt::format("{} {} on handle {}\n", Line(image.name),
                       EFI_ERROR(image.result) ? style.Red(result) : style.Green(result), Hex64(image.handle));
    for (const ModuleStateValue &value : image.module_state) {
      AppendPadded(out, "", kLabelWidth);
      out += "  ";
      AppendPadded(out, value.name, kGlobalNameWidth);
      out += ' ';
      AppendHexOfWidth(out, value.value, value.width);
      out += '\n';
    }
  }
  if (!report.pointer_conversions.empty()) {
    out += Label("converted") + Plural(report.pointer_conversions.size(), "pointer", "pointers") + '\n';
    for (const PointerConversion &conversion : report.pointer_conversions) {
      out += Label("") + fmt::format("  at {}: {} -> {}\n", Hex64(conversion.address), Hex64(conversion.before),
                                     Hex64(conversion.after));
    }
  }
}

void RenderOutcome(const RunReport &report, const Style &style, std::string &out) {
  out += style.Bold(fmt::format("== outcome of scenario \"{}\" ==", Line(report.scenario))) + '\n';

  const std::string result = fmt::format("{} ({})", StatusName(report.result), Hex64(report.result));
  out += Label("result") + (EFI_ERROR(report.result) ? style.Red(result) : style.Green(result)) + '\n';

  if (report.platform_info) {
    const auto &info = *report.platform_info;
    out += Label("published") + fmt::format("InfoWord {}  InfoByte {}  InfoPair {} {}\n", Hex32(info.info_word),
                                            Hex32(info.info_byte), Hex32(info.info_pair0), Hex32(info.info_pair1));
  } else {
    out += Label("published") + style.Yellow("not published") + '\n';
  }

  bool any_installed = false;
  for (const auto &protocol : report.protocols) {
    if (!protocol.installed_by_module) continue;
    const std::string name = protocol.name.empty() ? GuidName(protocol.guid) : protocol.name;
    out +=
        Label(any_installed ? "" : "installed") +
        fmt::format("{} ({} database) interface {} on handle {}{}\n", name.empty() ? GuidToString(protocol.guid) : Line(name),
                    protocol.database, Hex64(protocol.interface), Hex64(protocol.handle),
                    protocol.database == "smm" && !protocol.in_smram ? ", outside SMRAM" : "");
    any_installed = true;
  }
  if (!any_installed) out += Label("installed") + "nothing\n";

  out += Label("log") + fmt::format("{}, {}, {}\n", Plural(report.messages.size(), "message", "messages"),
                                    Plural(report.assertions.size(), "assertion", "assertions"),
                                    Plural(report.status_codes.size(), "status code", "status codes"));

  for (const auto &pool : report.pools) {
    out += Label(fmt::format("pool {}", pool.name));
    if (pool.outstanding_blocks == 0 && pool.outstanding_bytes == 0) {
      out += "nothing outstanding\n";
    } else {
      out += fmt::format("{} in {} outstanding\n", Plural(pool.outstanding_bytes, "byte", "bytes"),
                         Plural(pool.outstanding_blocks, "block", "blocks"));
    }
    for (const auto &block : pool.outstanding) {
      out += Label("") + fmt::format("  {} {:>6} bytes  {}\n", Hex64(block.address), block.size, Line(block.what));
    }
  }

  out += VisibleText(report_render::DeviceOutcomeText(report, kLabelWidth), true);

  for (const auto &[name, value] : report.patched_settings) {
    out += Label(&name == &report.patched_settings.begin()->first ? "settings" : "") +
           fmt::format("{} = {} (patched by the scenario)\n", Line(name), Line(value));
  }

  for (size_t i = 0; i < report.steps.size(); ++i) {
    out += Label(i == 0 ? "steps" : "") + StepText(report.steps[i]) + '\n';
  }

  if (report.violations.empty()) {
    out += Label("violations") + "none\n";
  } else {
    out += style.Red(Label("VIOLATIONS")) + style.Red(std::to_string(report.violations.size())) + '\n';
    for (const auto &violation : report.violations) {
      out += style.Red(fmt::format("  ! {}: {}", violation.kind, Line(violation.detail))) + '\n';
    }
  }
  if (!report.table_changes.empty()) {
    out += Label("tables") + style.Yellow(Plural(report.table_changes.size(), "change", "changes") + " by the module") +
           '\n';
    for (const TableChange &change : report.table_changes) {
      const std::string what =
          change.crc_mismatch
              ? fmt::format("0x{:08X} does not match the header's contents (0x{:08X})", change.before, change.after)
              : fmt::format("0x{:X} -> 0x{:X}", change.before, change.after);
      out += Label("") + fmt::format("  {}.{} {}, {}\n", change.table, change.field, what, Line(change.seen));
    }
  }
  RenderImages(report, style, out);
  if (report.breakpoints) out += Label("breakpoints") + fmt::format("{} reached\n", report.breakpoints);
  if (report.dead_loops)
    out += Label("dead loops") + fmt::format("{} reached (ended by the platform)\n", report.dead_loops);
}

}  // namespace

std::string RenderText(const RunReport &report, const TextOptions &options) {
  const Style style{options.color};
  std::string out;
  if (!options.quiet) {
    RenderConsole(report, style, out);
    if (!out.empty()) out += '\n';
  }
  RenderOutcome(report, style, out);
  if (options.trace) out += '\n' + VisibleText(report_render::TraceText(report), true);
  return out;
}

}  // namespace quorvel::emu
