/*
 * Writes a scenario as TOML text, so that a fuzzing input can be read, edited and run as an
 * ordinary scenario. BootScenarioText appends one section after another, from the single tables
 * for platform, protocols and devices to the repeated ones for HOBs, variables, flash, settings
 * and steps. The helpers above it return finished TOML values, quotes included where needed, so
 * their results go straight behind an equals sign. HOBs are written as raw bytes whatever their
 * kind, and flash as a fill value with runs of differing data.
 */
#include "BootScenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "QuorvelEmu/Decoders.h"

namespace quorvel::fuzz {
namespace {

using emu::ScenarioSpec;

const char *Bool(bool value) { return value ? "true" : "false"; }

// Hex bytes, 16 to a line inside a multi-line string when long.
std::string Hex(const std::vector<uint8_t> &bytes, size_t begin = 0, size_t end = SIZE_MAX) {
  // The default end means the whole vector. begin must not lie past the clamped end, or the size
  // below would wrap.
  end = std::min(end, bytes.size());
  std::string text;
  // Sixteen bytes still fit on one line; 17 need the triple-quoted form, since a plain TOML string
  // cannot hold a line break. TOML drops the newline right after the opening quotes.
  const bool multi = end - begin > 16;
  if (multi) text += "\"\"\"\n";
  else text += "\"";
  for (size_t i = begin; i < end; ++i) {
    text += fmt::format("{:02X}", bytes[i]);
    const bool last = i + 1 == end;
    // Lines are counted from begin, not from the start of the vector, so a run from the middle of
    // flash also gets full lines of 16. The last byte gets no separator.
    if (!last) text += ((i - begin) % 16 == 15) ? "\n" : " ";
  }
  text += multi ? "\n\"\"\"" : "\"";
  return text;
}

std::string Guid(const EFI_GUID &guid) {
  return fmt::format("\"{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}\"", guid.Data1,
                     guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                     guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// A TOML basic string of a UTF-16 name (code units outside ASCII escaped).
std::string Name(const std::u16string &name) {
  std::string text = "\"";
  for (char16_t unit : name) {
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') text += static_cast<char>(unit);
    else text += fmt::format("\\u{:04X}", static_cast<unsigned>(unit));
  }
  return text + "\"";
}

// A number as the scenario reader takes it: a string above INT64_MAX.
std::string Number(uint64_t value) {
  // TOML integers are signed 64-bit values, so 0x8000000000000000 and above have to go in quotes.
  return value > 0x7FFFFFFFFFFFFFFFull ? fmt::format("\"0x{:X}\"", value) : fmt::format("0x{:X}", value);
}

}  // namespace

std::string BootScenarioText(const ScenarioSpec &scenario) {
  std::string text = "# A fuzzing input as a scenario (fuzz-seeds scenario).\n\n";
  text += fmt::format("[platform]\nin_smm = {}\nsmst_available = {}\nend_hob = {}\n\n", Bool(scenario.in_smm),
                      Bool(scenario.smst_available), Bool(scenario.append_end_hob));
  const emu::ProtocolSet &p = scenario.protocols;
  text += "[protocols]\n";
  // The keys are paired with the members by hand, so a new protocol has to be added here too.
  // Raising the count without adding the entry would leave a null name for the formatting below.
  const std::array<std::pair<const char *, bool>, 14> protocols = {{
      {"smm_base", p.smm_base}, {"smm_access", p.smm_access}, {"smm_status_code", p.smm_status_code},
      {"runtime_status_code", p.runtime_status_code}, {"smm_variable", p.smm_variable},
      {"runtime_variable", p.runtime_variable}, {"loaded_image", p.loaded_image},
      {"dxe_services_table", p.dxe_services_table}, {"hob_list", p.hob_list}, {"pcd", p.pcd},
      {"pi_pcd", p.pi_pcd}, {"get_pcd_info", p.get_pcd_info}, {"pi_get_pcd_info", p.pi_get_pcd_info},
      {"smm_pi_pcd", p.smm_pi_pcd},
  }};
  for (const auto &[name, present] : protocols) text += fmt::format("{} = {}\n", name, Bool(present));

  const emu::DeviceSpec &devices = scenario.devices;
  text += fmt::format("\n[clock]\nmode = \"{}\"\ntsc_hz = {}\npm_timer_start = 0x{:X}\n",
                      devices.clock.real ? "real" : "virtual", Number(devices.clock.tsc_hz),
                      devices.clock.pm_timer_start);
  const emu::ChipsetSpec &chipset = devices.chipset;
  text += fmt::format("\n[chipset]\npresent = {}\n", Bool(chipset.present));
  // An absent chipset gets the one key only, and its other fields do not show in the text.
  if (chipset.present) {
    text += fmt::format("acpi_decode = {}\nlpc_acpi_base = 0x{:04X}\nacpi_base = 0x{:04X}\npm_timer = \"{}\"\n",
                        Bool(chipset.acpi_decode), chipset.lpc_acpi_base, chipset.acpi_base,
                        chipset.pm_timer_running ? "running" : "stopped");
  }
  if (!devices.uart) {
    text += "\n[uart]\npresent = false\n";
  } else {
    const emu::UartSpec &uart = *devices.uart;
    // The presence key is written only for a missing UART. A UART that never becomes ready is
    // given as the word "always", as its busy count is a marker and not a number of reads.
    text += fmt::format(
        "\n[uart]\naccess = \"{}\"\nbase = {}\nstride = {}\nbusy_reads = {}\ndivisor = 0x{:04X}\n"
        "line_control = 0x{:02X}\nfifo_control = 0x{:02X}\nmodem_control = 0x{:02X}\ninterrupt_enable = 0x{:02X}\n"
        "scratch = 0x{:02X}\n",
        uart.mmio ? "mmio" : "io", Number(uart.base), uart.stride,
        uart.busy_reads == emu::kUartBusyForever ? std::string("\"always\"") : Number(uart.busy_reads),
        uart.divisor, uart.line_control, uart.fifo_control, uart.modem_control, uart.interrupt_enable,
        uart.scratch);
  }

  // Every HOB as the bytes it puts in the list.
  for (const emu::HobSpec &hob : scenario.hobs) {
    // Each HOB is laid out alone in a scenario of its own. Without clearing append_end_hob every
    // entry could carry an end HOB too; whether the real list gets one is said by end_hob under
    // [platform].
    ScenarioSpec one;
    one.hobs = {hob};
    one.append_end_hob = false;
    const std::vector<uint8_t> bytes = emu::ScenarioHobListBytes(one);
    text += "\n[[hob]]\ntype = \"raw\"\n";
    // Empty bytes are given as a size of 0 in place of an empty data string.
    text += bytes.empty() ? "size = 0\n" : "data = " + Hex(bytes) + "\n";
  }

  for (const emu::VariableSpec &variable : scenario.variables) {
    text += fmt::format("\n[[variable]]\nname = {}\nguid = {}\nattributes = 0x{:X}\n", Name(variable.name),
                        Guid(variable.guid), variable.attributes);
    text += variable.data.empty() ? "size = 0\n" : "data = " + Hex(variable.data) + "\n";
  }

  for (const emu::FlashWindowSpec &flash : scenario.flash) {
    // The most common byte is the fill; the rest goes in as runs of data.
    std::array<size_t, 256> counts{};
    for (uint8_t byte : flash.bytes) ++counts[byte];
    // On a tie the lowest byte value wins, as max_element returns the first maximum. A window with
    // no bytes gets fill 0.
    const auto fill = static_cast<uint8_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    text += fmt::format("\n[[flash]]\nbase = {}\nsize = 0x{:X}\nfill = 0x{:02X}\n", Number(flash.base),
                        flash.bytes.size(), fill);
    size_t at = 0;
    while (at < flash.bytes.size()) {
      if (flash.bytes[at] == fill) {
        ++at;
        continue;
      }
      size_t end = at;
      // A run ends after 8 fill bytes in a row.
      size_t fills = 0;
      // With fill FF, the bytes 01 FF FF 02 followed by eight FF make one run: the two inner fill
      // bytes are too few to end it, and 02 sets the count back to 0.
      while (end < flash.bytes.size() && fills < 8) {
        fills = flash.bytes[end] == fill ? fills + 1 : 0;
        ++end;
      }
      // Takes the trailing fill bytes off again, leaving 4 bytes in that example. The run began on
      // a byte that is not fill, so at least one remains and the outer loop moves on.
      end -= fills;
      text += fmt::format("\n[[flash.data]]\nat = 0x{:X}\ndata = {}\n", at, Hex(flash.bytes, at, end));
      at = end;
    }
  }

  for (const emu::DynamicSettingSpec &setting : scenario.dynamic_settings) {
    text += fmt::format("\n[[dynamic_setting]]\ntoken_space = {}\ntoken = {}\nvalue = {}\n", Guid(setting.token_space),
                        Number(setting.token), Number(setting.value));
  }

  // Steps keep their order, since they are actions and not settings. Without a default case,
  // compilers can warn when a new kind is not handled here.
  for (const emu::StepSpec &step : scenario.steps) {
    switch (step.kind) {
      case emu::StepSpec::Kind::ExitBootServices: text += "\n[[step]]\naction = \"exit-boot-services\"\n"; break;
      case emu::StepSpec::Kind::VirtualAddressChange:
        text += fmt::format("\n[[step]]\naction = \"virtual-address-change\"\noffset = {}\n", Number(step.offset));
        break;
      case emu::StepSpec::Kind::InstallProtocol:
        text += fmt::format("\n[[step]]\naction = \"install-protocol\"\nprotocol = \"{}\"\n", step.protocol);
        break;
      case emu::StepSpec::Kind::LoadImage: text += "\n[[step]]\naction = \"load-image\"\n"; break;
      case emu::StepSpec::Kind::Call:
      case emu::StepSpec::Kind::Unload:
        break;  // no boot input gives these
    }
  }
  return text;
}

}  // namespace quorvel::fuzz
