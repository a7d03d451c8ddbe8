// The [[pci]] tables of a scenario: PCI functions by location and kind, with
// their registers as typed keys, raw bytes or typed values at offsets.
#include <fmt/format.h>

#include <regex>

#include "IndustryStandard/PciBridge.h"
#include "Scenario/ScenarioFileDevices.h"
#include "QuorvelEmu/ScenarioBuilders.h"

namespace quorvel::emu::scenario_file {
namespace {

// A PCI function is built up in layers. Its kind and location select a PciFunction, the typed keys
// then set registers on it, and Build turns it into a spec. Last, a ByteImage of the configuration
// space takes the raw `data` and the `values`. Later layers win: `data` replaces all the
// configuration bytes built before it, with zeros after its end, and `values` overwrite single
// places in the result.
constexpr size_t kConfigSpaceSize = PCI_EXPRESS_CONFIG_SPACE_SIZE;
constexpr uint64_t kMaxPowerState = 3;  // D3
constexpr uint64_t kMaxBarIndex = PCI_TYPE0_BAR_COUNT - 1;
// The device and function limits, like the bus limit, are the largest valid numbers and not
// counts: ReadLocation refuses only what lies above them.
constexpr uint64_t kMaxDevice = PCI_MAX_DEVICE;
constexpr uint64_t kMaxFunction = PCI_MAX_FUNCTION;
constexpr uint64_t kMaxBus = 255;

const char *const kLocationHint = "write the location as \"bus:device.function\", e.g. \"0:28.0\"";

// One decimal part of a location; a part with more digits than any value in
// range (leading zeros aside) reads as out of range, and never overflows.
uint64_t LocationPart(const std::string &digits) {
  // Leading zeros do not count as digits: "0028" has two that matter and reads as 28, "000" reads
  // as 0, and "1000" has four and reads as out of range. At most 999 reaches stoull.
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  if (digits.size() - first > 3) return UINT64_MAX;
  return std::stoull(digits.substr(first));
}

void ReadLocation(const TableReader &pci, uint8_t &bus, uint8_t &device, uint8_t &function) {
  const auto text = pci.String("location");
  if (!text) pci.Missing("location", kLocationHint);
  // Compiled once, on the first call. White space is allowed around the location but not inside
  // it: " 0:28.0 " matches, "0: 28.0" does not.
  static const std::regex kForm(R"(^\s*(\d+):(\d+)\.(\d+)\s*$)");
  // Holds iterators into the text, so `text` has to stay alive and unchanged until the three parts
  // are taken out.
  std::smatch match;
  if (!std::regex_match(*text, match, kForm)) {
    pci.FailAt("location", fmt::format("\"{}\" is not a PCI location", *text), kLocationHint);
  }
  const uint64_t values[] = {LocationPart(match[1]), LocationPart(match[2]), LocationPart(match[3])};
  if (values[0] > kMaxBus || values[1] > kMaxDevice || values[2] > kMaxFunction) {
    pci.FailAt("location", fmt::format("\"{}\" is out of range", *text),
               "bus 0 to 255, device 0 to 31, function 0 to 7");
  }
  // The outputs are written only after all three parts are in range, so the casts lose nothing;
  // "0:28.0" gives 0, 28 and 0.
  bus = static_cast<uint8_t>(values[0]);
  device = static_cast<uint8_t>(values[1]);
  function = static_cast<uint8_t>(values[2]);
}

PciFunctionSpec::Kind ReadKind(const TableReader &pci) {
  // A function without a `kind` key is a plain one.
  const std::string kind = pci.String("kind").value_or("plain");
  if (kind == "plain") return PciFunctionSpec::Kind::Plain;
  if (kind == "bridge") return PciFunctionSpec::Kind::Bridge;
  if (kind == "uart") return PciFunctionSpec::Kind::Uart;
  // An empty suggestion means that no kind is close to the word, and the message then lists all
  // three.
  const std::string hint = DidYouMean(kind, {"plain", "bridge", "uart"});
  pci.FailAt("kind", fmt::format("unknown PCI function kind \"{}\"", kind),
             hint.empty() ? "use \"plain\", \"bridge\" or \"uart\"" : hint);
}

}  // namespace

PciFunctionSpec ReadPciFunction(const TableReader &pci) {
  // The kind comes first because it decides whether `uart` is a known key of this table.
  const PciFunctionSpec::Kind kind = ReadKind(pci);
  // A UART's `uart` and `bars` are near each other: both are known before
  // either is read (see TableReader::ReadAll).
  pci.Accept("bars");
  if (kind == PciFunctionSpec::Kind::Uart) pci.Accept("uart");

  uint8_t bus = 0, device = 0, number = 0;
  ReadLocation(pci, bus, device, number);
  // The bridge and UART cases below replace this whole object, so a register set before them would
  // be lost; that is why the typed keys are read only afterwards.
  PciFunction function = PciFunction::Plain(bus, device, number);
  if (kind == PciFunctionSpec::Kind::Bridge) function = PciFunction::Bridge(bus, device, number);
  if (kind == PciFunctionSpec::Kind::Uart) {
    UartSpec uart;
    pci.ReadTable("uart", [&](const TableReader &table) { uart = ReadUart(table, false); });
    // Without `uart_bar` the registers sit behind BAR 0.
    const uint8_t bar = static_cast<uint8_t>(pci.Unsigned("uart_bar", kMaxBarIndex, "BAR index").value_or(0));
    function = PciFunction::Uart(bus, device, number, uart, bar);
  }

  if (auto command = pci.Unsigned("command", UINT16_MAX, "u16")) function.Command(static_cast<uint16_t>(*command));
  if (const TomlArray *bars = pci.Array("bars")) {
    // Checked before the loop, so each index stays within 0 to 5. Elements map to BARs by
    // position: setting BAR 2 means writing elements 0 and 1 as well.
    if (bars->Size() > kMaxBarIndex + 1) pci.FailAt("bars", "a function has at most six BARs");
    for (size_t i = 0; i < bars->Size(); ++i) {
      const uint64_t value =
          ReadUnsigned(pci.File(), *bars->Get(i), fmt::format("{}[{}]", pci.KeyPath("bars"), i), UINT32_MAX, "u32");
      function.Bar(static_cast<uint8_t>(i), static_cast<uint32_t>(value));
    }
  }
  if (kind == PciFunctionSpec::Kind::Bridge) {
    struct RegisterKey {
      const char *key;
      uint16_t offset;
      size_t width;
    };
    // The width selects both the range of the number and the write, so each row must give the real
    // size of its register.
    const RegisterKey registers[] = {
        {"secondary_bus", PCI_BRIDGE_SECONDARY_BUS_OFFSET, 1},
        {"subordinate_bus", PCI_BRIDGE_SUBORDINATE_BUS_OFFSET, 1},
        {"io_base", PCI_BRIDGE_IO_BASE_OFFSET, 1},
        {"io_limit", PCI_BRIDGE_IO_LIMIT_OFFSET, 1},
        {"memory_base", PCI_BRIDGE_MEMORY_BASE_OFFSET, 2},
        {"memory_limit", PCI_BRIDGE_MEMORY_LIMIT_OFFSET, 2},
        {"io_base_upper", PCI_BRIDGE_IO_BASE_UPPER_OFFSET, 2},
        {"io_limit_upper", PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET, 2},
    };
    for (const auto &reg : registers) {
      const auto value = pci.Unsigned(reg.key, reg.width == 1 ? UINT8_MAX : UINT16_MAX, reg.width == 1 ? "u8" : "u16");
      // An absent key leaves the register as PciFunction::Bridge set it.
      if (!value) continue;
      if (reg.width == 1) {
        function.Put8(reg.offset, static_cast<uint8_t>(*value));
      } else {
        function.Put16(reg.offset, static_cast<uint16_t>(*value));
      }
    }
  }
  // The highest offset is 4094, which leaves two bytes before the end of the configuration space.
  if (auto offset = pci.Unsigned("pm_register", kConfigSpaceSize - 2, "configuration offset")) {
    if (*offset == 0) pci.FailAt("pm_register", "offset 0 holds the vendor ID", "leave pm_register out for none");
    const uint8_t state = static_cast<uint8_t>(pci.Unsigned("power_state", kMaxPowerState, "power state").value_or(0));
    function.PowerManagement(static_cast<uint16_t>(*offset), state);
  } else if (pci.Has("power_state")) {
    // A power state on its own is refused, as there is no register to hold it.
    pci.FailAt("power_state", "a power state needs a pm_register", "e.g. pm_register = 0x44");
  }

  PciFunctionSpec spec = function.Build();
  // Configuration space is 4096 bytes; a function has no `size`.
  ByteImage image(pci, kConfigSpaceSize, spec.config, ByteImage::kNoSizeKey);
  // Values never enlarge the image: a u32 at offset 4094 needs four bytes where two are left, and
  // is refused.
  image.ApplyValues();
  // The image pads short data to 4096 bytes but does not cut longer data, and its own limit is far
  // higher, so the size of the space is enforced here.
  if (image.Bytes().size() > kConfigSpaceSize) pci.FailAt("data", "more than the 4096 bytes of configuration space");
  spec.config = image.Bytes();
  // ReadPciEntry names this line when a later function claims the same location.
  const auto begin = pci.Table().Where();
  spec.where = SourceLocation{pci.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
