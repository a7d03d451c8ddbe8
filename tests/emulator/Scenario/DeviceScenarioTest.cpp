// The hardware sections of a scenario file: [clock], [chipset], [uart],
// [[pci]], [[configuration_table]] and byte-array settings, and the errors
// that name file, line and key.
#include <gtest/gtest.h>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "emulator/BothBuilds.h"

namespace quorvel::emu {
namespace {

// Runs the parser for its exception alone: the parsed result is thrown away, and text that parses
// gives an empty optional. An exception of another type is not caught here, so it fails the
// calling test instead of passing as a scenario error.
std::optional<ScenarioError> ErrorOf(const std::string &text) {
  try {
    (void)ParseScenarioText(text, "d.toml");
  } catch (const ScenarioError &error) {
    // Returned by value, because the caught reference ends with the handler.
    return error;
  }
  return std::nullopt;
}

// Every key reaches the description; left-out keys keep the healthy board's
// values, and the fixed UART can be taken away.
TEST(DeviceScenario, SectionsAndDefaults) {
  // An empty text is a valid scenario, so what follows are the parser's defaults.
  const ScenarioSpec empty = ParseScenarioText("", "d.toml");
  EXPECT_FALSE(empty.devices.clock.real);
  EXPECT_EQ(empty.devices.clock.tsc_hz, 2400000000u);
  EXPECT_TRUE(empty.devices.chipset.present);
  // The optional must hold a value before the next line dereferences it, hence ASSERT and not
  // EXPECT.
  ASSERT_TRUE(empty.devices.uart.has_value());
  EXPECT_EQ(empty.devices.uart->base, 0x3F8u);

  const ScenarioSpec spec = ParseScenarioText(R"(
[clock]
mode = "real"
tsc_hz = 1000000000
pm_timer_start = 0xFFFF00
[chipset]
acpi_decode = false
lpc_acpi_base = 0x401
acpi_base = 0x801
pm_timer = "stopped"
[uart]
access = "mmio"
base = 0xFED00000
stride = 4
busy_reads = "always"
divisor = 12
line_control = 0x1B
[[pci]]
location = "0:28.0"
kind = "bridge"
command = 7
secondary_bus = 1
subordinate_bus = 2
io_base = 0x21
io_limit = 0x31
io_base_upper = 1
io_limit_upper = 2
memory_base = 0xFE00
memory_limit = 0xFE10
pm_register = 0x40
power_state = 3
[[pci]]
location = "2:0.0"
kind = "uart"
bars = [0, 1]
uart_bar = 1
uart = { access = "io", busy_reads = 7 }
values = [{ offset = 0x2C, u16 = 0xBEEF }]
[[configuration_table]]
guid = "gTscFrequencyGuid"
u64 = 2000000000
[[configuration_table]]
guid = "gBootTimestampHobGuid"
table = "null"
[settings]
UartPciPath = [{ device = 28, function = 0, pm_register = 0x40 }, { device = 0 }]
)",
                                              "d.toml");
  EXPECT_TRUE(spec.devices.clock.real);
  EXPECT_EQ(spec.devices.clock.tsc_hz, 1000000000u);
  EXPECT_EQ(spec.devices.clock.pm_timer_start, 0xFFFF00u);
  EXPECT_FALSE(spec.devices.chipset.acpi_decode);
  EXPECT_EQ(spec.devices.chipset.lpc_acpi_base, 0x401);
  EXPECT_EQ(spec.devices.chipset.acpi_base, 0x801);
  EXPECT_FALSE(spec.devices.chipset.pm_timer_running);
  ASSERT_TRUE(spec.devices.uart.has_value());
  EXPECT_TRUE(spec.devices.uart->mmio);
  EXPECT_EQ(spec.devices.uart->stride, 4);
  // busy_reads takes a word or a count: "always" becomes the kUartBusyForever constant, while the
  // 7 given to the PCI UART further down is stored as the number itself.
  EXPECT_EQ(spec.devices.uart->busy_reads, kUartBusyForever);
  EXPECT_EQ(spec.devices.uart->divisor, 12);
  EXPECT_EQ(spec.devices.uart->line_control, 0x1B);

  // The order of the [[pci]] tables is the order in the vector; the size is asserted first because
  // both entries are then taken by index.
  ASSERT_EQ(spec.devices.pci.size(), 2u);
  const PciFunctionSpec &bridge = spec.devices.pci[0];
  EXPECT_EQ(bridge.kind, PciFunctionSpec::Kind::Bridge);
  EXPECT_EQ(bridge.device, 28);
  // Offsets and bytes of the bridge's configuration space. Wider keys are stored low byte first:
  // memory_base 0xFE00 gives 0x00 at 0x20 and 0xFE at 0x21, and memory_limit 0xFE10 gives 0x10 at
  // 0x22 and 0xFE at 0x23. The 0x01 at 0x0E is the bridge header type, which comes from kind =
  // "bridge" and not from a key of its own. The last pair shows that power_state lands at the very
  // offset named by pm_register.
  const std::vector<std::pair<size_t, uint8_t>> bytes = {
      {0x04, 7},    {0x0E, 0x01}, {0x19, 1},    {0x1A, 2}, {0x1C, 0x21}, {0x1D, 0x31}, {0x20, 0x00},
      {0x21, 0xFE}, {0x22, 0x10}, {0x23, 0xFE}, {0x30, 1}, {0x32, 2},    {0x40, 3},
  };
  // at() throws on an offset past the end, so a configuration space that is too short fails the
  // test instead of reading out of bounds.
  for (const auto &[offset, value] : bytes) EXPECT_EQ(bridge.config.at(offset), value) << offset;
  EXPECT_EQ(bridge.pm_register, 0x40);
  const PciFunctionSpec &uart = spec.devices.pci[1];
  EXPECT_EQ(uart.kind, PciFunctionSpec::Kind::Uart);
  EXPECT_EQ(uart.bus, 2);
  EXPECT_EQ(uart.uart_bar, 1);
  EXPECT_EQ(uart.uart.busy_reads, 7u);
  // BAR n sits at 0x10 + 4 * n, so bars[1] = 1 shows at 0x14; its low bit set marks an I/O BAR,
  // which agrees with access = "io".
  EXPECT_EQ(uart.config.at(0x14), 1);
  // The u16 value 0xBEEF is stored low byte first, so offset 0x2C holds 0xEF.
  EXPECT_EQ(uart.config.at(0x2C), 0xEF);
  // The space has the full PCI Express size of 4096 bytes, however few values the scenario sets.
  EXPECT_EQ(uart.config.size(), 4096u);

  ASSERT_EQ(spec.configuration_table.size(), 2u);
  // A u64 becomes eight little-endian bytes: 2000000000 is 0x77359400, hence 00 94 35 77 and four
  // zero bytes.
  EXPECT_EQ(spec.configuration_table[0].data, (std::vector<uint8_t>{0x00, 0x94, 0x35, 0x77, 0, 0, 0, 0}));
  EXPECT_TRUE(spec.configuration_table[1].null_table);
  // Each path node takes four bytes, beginning with device, function and pm_register; left-out
  // members become 0, as in the second node. The list form adds the end node that starts with 0xFF
  // by itself, so two nodes give twelve bytes.
  EXPECT_EQ(spec.setting_bytes.at("UartPciPath"), (std::vector<uint8_t>{28, 0, 0x40, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0}));

  // The same setting as a hex string is taken byte for byte, so here the text has to carry its own
  // 0xFF end node. The [uart] table with present = false leaves the optional empty, where leaving
  // the table out keeps the default UART.
  const ScenarioSpec hex =
      ParseScenarioText("[uart]\npresent = false\n[settings]\nUartPciPath = \"05 00 00 00 FF 00 00 00\"\n", "d.toml");
  EXPECT_FALSE(hex.devices.uart.has_value());
  EXPECT_EQ(hex.setting_bytes.at("UartPciPath"), (std::vector<uint8_t>{5, 0, 0, 0, 0xFF, 0, 0, 0}));
}

// Each mistake names its line and key, with a hint where one helps.
TEST(DeviceScenario, Errors) {
  struct ErrorCase {
    const char *text;
    int line;
    // The full path of the key, with array elements counted from 0, so the second [[pci]] table is
    // pci[1].
    const char *key;
    // A part of the message that has to occur in it, not the whole text.
    const char *message;
    const char *why;
  };
  const ErrorCase cases[] = {
      {"[clock]\nmode = \"fast\"\n", 2, "clock.mode", "unknown clock mode", "clock mode"},
      {"[clock]\ntsc_hz = 0\n", 2, "clock.tsc_hz", "a TSC rate of 0", "zero rate"},
      {"[clock]\npm_timer_start = 0x1000000\n", 2, "clock.pm_timer_start", "out of range", "25-bit start"},
      {"[chipset]\npm_timer = \"slow\"\n", 2, "chipset.pm_timer", "unknown timer state", "timer state"},
      {"[uart]\naccess = \"pio\"\n", 2, "uart.access", "unknown access", "access kind"},
      {"[uart]\nstride = 0\n", 2, "uart.stride", "a register stride of 0", "zero stride"},
      {"[uart]\npresent = false\nbase = 0x2F8\n", 3, "uart.base", "unknown key", "keys of an absent UART"},
      {"[[pci]]\nkind = \"bridge\"\n", 1, "pci[0].location", "missing", "no location"},
      {"[[pci]]\nlocation = \"0:32.0\"\n", 2, "pci[0].location", "out of range", "device 32"},
      {"[[pci]]\nlocation = \"0:28.29666666666666666666600\"\n", 2, "pci[0].location", "out of range",
       "a function number past 64 bits"},
      {"[[pci]]\nlocation = \"0000:028.00\"\n[[pci]]\nlocation = \"0:28.0\"\n", 4, "pci[1].location",
       "two PCI functions at this location", "leading zeros name the same function"},
      {"[[pci]]\nlocation = \"0-28-0\"\n", 2, "pci[0].location", "is not a PCI location", "bad form"},
      {"[[pci]]\nlocation = \"0:1.0\"\nkind = \"brige\"\n", 3, "pci[0].kind", "unknown PCI function kind",
       "misspelt kind"},
      {"[[pci]]\nlocation = \"0:1.0\"\nsecondary_bus = 1\n", 3, "pci[0].secondary_bus", "unknown key",
       "bridge key on a plain function"},
      {"[[pci]]\nlocation = \"0:1.0\"\npower_state = 3\n", 3, "pci[0].power_state", "needs a pm_register",
       "power state alone"},
      {"[[pci]]\nlocation = \"0:1.0\"\n[[pci]]\nlocation = \"0:1.0\"\n", 4, "pci[1].location",
       "two PCI functions at this location", "duplicate"},
      {"[[pci]]\nlocation = \"0:31.2\"\n", 2, "pci[0].location", "the chipset model already sits", "chipset's place"},
      {"[[configuration_table]]\nguid = \"gTscFrequencyGuid\"\n", 1, "configuration_table[0].u64", "missing",
       "no data"},
      {"[[configuration_table]]\nguid = \"gTscFrequencyGuid\"\ntable = \"null\"\nu64 = 1\n", 4,
       "configuration_table[0].u64", "a NULL table has no data", "null with data"},
      {"[clock]\ntsc = \"slow\"\n", 2, "clock.tsc", "unknown TSC state", "TSC state"},
      {"[clock]\npm_timer_script = [{ read = 0, stop = true }]\n", 2, "clock.pm_timer_script[0].read",
       "reads count from 1", "read 0"},
      {"[clock]\npm_timer_script = [{ read = 3, stop = true }, { read = 2, run = true }]\n", 2,
       "clock.pm_timer_script[1].read", "in read order", "events out of order"},
      {"[clock]\npm_timer_script = [{ read = 3, stop = true, jump = 5 }]\n", 2, "clock.pm_timer_script[0]",
       "exactly one of jump, stop, run", "two events at once"},
      {"[clock]\npm_timer_script = [{ read = 3, jump = 0x1000000 }]\n", 2, "clock.pm_timer_script[0].jump",
       "out of range", "a 25-bit jump"},
      {"[uart]\nline_status = [0x100]\n", 2, "uart.line_status[0]", "out of range", "a 9-bit line status"},
      {"[system_table]\nimage_handle = \"zero\"\n", 2, "system_table.image_handle", "is not a value",
       "a NULL member spelt otherwise"},
      {"[check_point_list]\ndatabase = \"dxe\"\n", 2, "check_point_list.database", "unknown database",
       "check-point list database"},
      {"[[configuration_table]]\nguid = \"gTscFrequencyGuid\"\ntable = \"platform\"\n", 3,
       "configuration_table[0].table", "only for the HOB list and the DXE services table",
       "a platform table the platform does not have"},
      {"[settings]\nUartPciPath = 5\n", 2, "settings.UartPciPath", "expected hex bytes", "a number for bytes"},
      {"[settings]\nUartPciPath = [{ device = 0xFF }]\n", 2, "settings.UartPciPath[0].device", "out of range",
       "the end marker as a device"},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<ScenarioError> error = ErrorOf(c.text);
    // Text that parses without an error ends the whole test here, since the checks below
    // dereference the optional; a wrong line, key or message lets the remaining cases run.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->where.line, c.line) << error->What();
    EXPECT_EQ(error->key, c.key) << error->What();
    EXPECT_NE(error->message.find(c.message), std::string::npos) << error->What();
  }
}

// A run of the default platform with the given tables on top.
// The default platform with more tables, run with both builds.
void RunDefaultWith(const std::string &tables, const std::function<void(const RunReport &report)> &check) {
  // The check is called once for each build, so an ASSERT inside it leaves that one call and not
  // the test, and variables it captures by reference keep their values from one build to the next.
  test::ForEachBuild(test::OnExample("default", tables), "d.toml", check);
}

// Every value read at a port, in order, repeats expanded.
std::vector<uint64_t> ReadsAt(const RunReport &report, uint64_t address) {
  std::vector<uint64_t> values;
  for (const auto &access : report.hardware) {
    // The address alone is not enough: the same number in another address space is a different
    // register, and writes are left out.
    if (access.write || access.space != "io" || access.address != address) continue;
    // The report folds equal accesses into one entry with a count. Unfolding them makes the index
    // match the read number: 0x20 with a repeat of 2 fills indexes 0 and 1, so the next value is
    // at index 2.
    for (uint64_t i = 0; i < access.repeat; ++i) values.push_back(access.value);
  }
  return values;
}

// A scripted line status tells THRE from TEMT: the module waits through
// "holding register empty, transmitter busy" until both bits show, and the
// UART is idle after the script.
TEST(DeviceScenario, ScriptedLineStatus) {
  RunDefaultWith("[uart]\nline_status = [0x20, 0x20, 0x40, 0x61]\n", [](const RunReport &report) {
    // The line status register is the sixth register of the UART, at base + 5 with a stride of 1.
    const std::vector<uint64_t> reads = ReadsAt(report, 0x3F8 + 5);
    ASSERT_GE(reads.size(), 4u);
    // Bit 0x20 is THRE and bit 0x40 is TEMT. The first three values each show just one of the two,
    // so the module has to go on polling; 0x61 has both, along with the data-ready bit 0x01.
    EXPECT_EQ(reads[0], 0x20u);
    EXPECT_EQ(reads[2], 0x40u);
    EXPECT_EQ(reads[3], 0x61u);
    EXPECT_EQ(report.result, EFI_SUCCESS);
  });
}

// The PM timer follows its script: a jump at the second read, a stop from
// the fifth to the eighth and the upper byte of every 32-bit read.
TEST(DeviceScenario, ScriptedPmTimer) {
  // The script counts reads from 1 and the vector from 0, so read 2 is reads[1] and read 8 is
  // reads[7].
  RunDefaultWith(R"(
[clock]
pm_timer_upper = 0xAB
pm_timer_script = [ { read = 2, jump = 0xFFFFF0 }, { read = 5, stop = true }, { read = 8, run = true } ]
)",
                 [](const RunReport &report) {
                   const std::vector<uint64_t> reads = ReadsAt(report, 0x508);
                   ASSERT_GE(reads.size(), 10u);
                   // The counter has 24 bits and the scripted upper byte lies above them: a count
                   // of 0xFFFFF0 is read as 0xABFFFFF0.
                   for (uint64_t value : reads) EXPECT_EQ(value >> 24, 0xABu);
                   // The jump already shows in the read that triggers it. The new count is 16
                   // ticks below the 24-bit wrap.
                   EXPECT_EQ(reads[1] & 0xFFFFFF, 0xFFFFF0u);
                   // Read 8 starts the timer again but still returns the stopped count; the first
                   // changed value is read 9.
                   EXPECT_EQ(reads[4], reads[7]) << "stopped from read 5 to read 8";
                   EXPECT_NE(reads[8], reads[7]) << "running again after read 8";
                   EXPECT_EQ(report.result, EFI_SUCCESS);
                 });
}

// A TSC that reads 0 makes the boot-timestamp sampling read it ten times and
// keep 0; one that reads a fixed non-zero value is read once.
TEST(DeviceScenario, StoppedTsc) {
  // A missing state value gives an empty optional, which equals neither 0 nor 5, so it cannot pass
  // for a timestamp of 0.
  auto timestamp = [](const RunReport &report) -> std::optional<uint64_t> {
    for (const auto &value : report.images.at(0).module_state) {
      if (value.name == "*mBootTimestamp") return value.value;
    }
    return std::nullopt;
  };
  // One entry per build, in the order ForEachBuild runs them.
  std::vector<uint64_t> zero_reads;
  // This run must come first: its read counts are the baseline for the second one.
  RunDefaultWith("[clock]\ntsc = \"stopped\"\ntsc_start = 0\n", [&](const RunReport &report) {
    zero_reads.push_back(report.tsc_reads);
    EXPECT_EQ(timestamp(report), 0u);
  });
  size_t build = 0;
  RunDefaultWith("[clock]\ntsc = \"stopped\"\ntsc_start = 5\n", [&](const RunReport &report) {
    ASSERT_LT(build, zero_reads.size());
    // Both runs differ just in the fixed TSC value, so their other TSC reads cancel out, and ten
    // sampling reads against one leave 9. The index advances here to keep each build paired with
    // its own baseline.
    EXPECT_EQ(zero_reads[build++] - report.tsc_reads, 9u);
    EXPECT_EQ(timestamp(report), 5u);
  });
}

}  // namespace
}  // namespace quorvel::emu
