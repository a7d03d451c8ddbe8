// The keys a scenario table accepts are the keys its reader reads: a scenario
// that gives every key once, each on a line of its own, loads; a key that
// is known is never refused as unknown, whatever else is wrong with the
// table; and every table refuses a key it does not know.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

// Every key of every table (and the key forms of each HOB type, PCI kind and
// step action). Inline tables are written as tables of their own, so that
// each key has its line.
constexpr const char *kEveryKey = R"(name = "every-key"
description = "each key once"

[platform]
firmware_revision = "2.70"
in_smm = true
smst_available = true
image_code_type = "runtime-services-code"
smram_size = 0x100000
end_hob = true

[[hob]]
type = "handoff"
boot_mode = "full-configuration"

[[hob]]
type = "guid"
guid = "gBootTimestampHobGuid"
data = "01 00"
size = 16
length = 48

[[hob.values]]
offset = 8
u64 = 1

[[hob.values]]
offset = 0
u8 = 1

[[hob.values]]
offset = 0
u16 = 1

[[hob.values]]
offset = 0
u32 = 1

[[hob.values]]
offset = 0
bytes = "01"

[[hob.values]]
offset = 0
guid = "gEfiHobListGuid"

[[hob]]
type = "platform-info"
info_word = 1
info_byte = 2
info_pair = [3, 4]
data = "00"
size = 252
length = 280

[[hob]]
type = "debug-level"
level = 0x40
data = "00"
size = 8
length = 32

[[hob]]
type = "raw"
data = "FE FF 08 00 00 00 00 00"
size = 8

[[hob]]
type = "flash-map"
signature = "QFDM"
size = "auto"
entry_offset = 28
entry_size = 52
base_address = 0x7F000000
checksum = "auto"
length = 200

[[hob.entry]]
type = "gVariableFvRegionTypeGuid"
id = "gEfiHobListGuid"
offset = 0
size = 0x20000
attributes = 0
excluded = false

[[hob]]
type = "recovery-flash-map"
address = 0x7F01F000
length = 32

[[variable]]
name = "V1"
guid = "gEfiGenericVariableGuid"
attributes = ["non-volatile", "boot-service-access"]
data = "01 02"
size = 4

[[variable]]
name = "V2"
guid = "gEfiGenericVariableGuid"
u8 = 1

[[variable]]
name = "V3"
guid = "gEfiGenericVariableGuid"
u16 = 1

[[variable]]
name = "V4"
guid = "gEfiGenericVariableGuid"
u32 = 1

[[variable]]
name = "V5"
guid = "gEfiGenericVariableGuid"
u64 = 1

[[variable]]
name = "V6"
guid = "gEfiGenericVariableGuid"

[variable.debug_message_config]
preset = "info"
custom = true
init = true
warn = true
load = true
fs = true
info = true
dispatch = true
variable = true
bm = true
blkio = true
net = true
undi = true
loadfile = true
event = true
gcd = true
cache = true
verbose = true
error = true

[protocols]
smm_base = true
smm_access = true
smm_status_code = true
runtime_status_code = true
smm_variable = true
runtime_variable = true
loaded_image = true
dxe_services_table = true
hob_list = true
pcd = true
pi_pcd = true
get_pcd_info = true
pi_get_pcd_info = true
smm_pi_pcd = true

[[fault]]
service = "SmmInstallProtocolInterface"
call = 1
guid = "gSmmQuorvelProtocolGuid"
status = "EFI_OUT_OF_RESOURCES"
and_later = true

[settings]
DebugPropertyMask = 7
FixedDebugPrintLevel = 0xFF9FFFCF
DefaultDebugPrintLevel = 0x40
UartUseMmio = false
UartRegisterBase = 0x3F8

[[settings.UartPciPath]]
device = 0x1C
function = 0
pm_register = 0x40

[clock]
mode = "virtual"
tsc_hz = 2400000000
pm_timer_start = 0
tsc_start = 0
tsc = "running"
pm_timer_upper = 0

[[clock.pm_timer_script]]
read = 2
jump = 0xFFFFF0

[[clock.pm_timer_script]]
read = 5
stop = true

[[clock.pm_timer_script]]
read = 8
run = true

[chipset]
present = true
acpi_decode = true
lpc_acpi_base = 0x501
acpi_base = 0x501
pm_timer = "running"

[uart]
present = true
access = "io"
base = 0x3F8
stride = 1
busy_reads = 0
line_status = [0x60]
divisor = 1
line_control = 3
fifo_control = 0
modem_control = 0
interrupt_enable = 0
scratch = 0

[[pci]]
location = "0:28.0"
kind = "bridge"
command = 7
pm_register = 0x44
power_state = 0
bars = [0, 0]
data = "86 80"
secondary_bus = 1
subordinate_bus = 1
io_base = 0
io_limit = 0
io_base_upper = 0
io_limit_upper = 0
memory_base = 0x8010
memory_limit = 0x8010

[[pci.values]]
offset = 0x40
u8 = 1

[[pci]]
location = "1:0.0"
kind = "uart"
uart_bar = 0
bars = [0x80100000]
command = 2
pm_register = 0x44
power_state = 0
data = "86 80"

[[pci.values]]
offset = 0x40
u8 = 1

[pci.uart]
access = "mmio"
stride = 4
busy_reads = "always"
divisor = 1
line_control = 3
fifo_control = 0
modem_control = 0
interrupt_enable = 0
scratch = 0

[[pci]]
location = "0:1.0"
kind = "plain"

[[configuration_table]]
guid = "gTscFrequencyGuid"
u64 = 1
size = 8

[[configuration_table.values]]
offset = 0
u8 = 2

[[configuration_table]]
guid = "gEfiHobListGuid"
table = "null"

[[configuration_table]]
guid = "gEfiDxeServicesTableGuid"
table = "platform"

[[configuration_table]]
guid = "gTscFrequencyGuid"
u32 = 1
duplicate = true

[system_table]
image_handle = "null"
boot_services = "null"
runtime_services = "null"
null_services = ["GetVariable"]

[check_point_list]
database = "smm"
entries = ["01 02"]

[watchdog]
host_ms = 2000
virtual_ms = 2000

[[serial_hook]]
hook = "UartLineSettingsHook"
status = "EFI_UNSUPPORTED"

[serial_hook.set]
BaudRate = 9600

[[serial_hook.edits]]
field = "Parity"
value = 1

[[serial_hook.edits]]
at = 21
bytes = "00"

[[serial_hook.edits]]
at = 12
drop = 4

[[serial_hook.edits]]
cut = 20

[[configuration_table]]
guid = "gBootTimestampHobGuid"
data = "01"

[[configuration_table]]
guid = "gEfiGenericVariableGuid"
u8 = 1

[[configuration_table]]
guid = "gDebugInfoDataGuid"
u16 = 1

[[configuration_table]]
guid = "gPlatformInfoHobGuid"
u32 = 1

[[flash]]
base = 0x7F000000
size = 0x20000
fill = 0xFF

[[flash.fv]]
at = 0
header_length = 0x48
length = 0x10000

[[flash.map]]
at = 0x1F000
signature = "QFDM"
size = "auto"
entry_offset = 28
entry_size = 52
base_address = 0x7F000000
checksum = "auto"

[[flash.map.entry]]
type = "gVariableFvRegionTypeGuid"
id = "gEfiHobListGuid"
offset = 0
size = 0x10000
attributes = 0
excluded = false

[[flash.data]]
at = 0x100
data = "01"
size = 4

[[dynamic_setting]]
token_space = "gFlashMapTokenSpaceGuid"
token = 0x30000017
value = 0x7F01F000

[[step]]
action = "exit-boot-services"

[[step]]
action = "virtual-address-change"
offset = 0x1000

[step.when]
service = "SmmLocateProtocol"
call = 1
guid = "gEfiSmmStatusCodeProtocolGuid"

[[step]]
action = "install-protocol"
protocol = "smm_variable"
interface = "platform"

[[step]]
action = "load-image"

[[step]]
action = "call"
routine = "FlashMapLocateRegionByType"
image = 1

[step.arguments]
RegionType = "gVariableRegionTypeGuid"
Instance = 1

[[step]]
action = "unload"
image = 1
)";

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Join(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &line : lines) text += line + "\n";
  return text;
}

bool IsHeader(const std::string &line) {
  return !line.empty() && line[0] == '[';
}
bool IsKey(const std::string &line) {
  return !line.empty() && line[0] != '[' && line.find(" = ") != std::string::npos;
}

// The key lines of each table, top level first: indexes into the lines.
std::vector<std::vector<size_t>> Tables(const std::vector<std::string> &lines) {
  std::vector<std::vector<size_t>> tables(1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsHeader(lines[i])) tables.emplace_back();
    if (IsKey(lines[i])) tables.back().push_back(i);
  }
  return tables;
}

std::optional<ScenarioError> ErrorOf(const std::vector<std::string> &lines) {
  try {
    (void)ParseScenarioText(Join(lines), "every-key.toml");
  } catch (const ScenarioError &error) {
    return error;
  }
  return std::nullopt;
}

std::string KeyOf(const std::string &line) {
  return line.substr(0, line.find(" = "));
}

// No key takes a date.
std::string WithBadValue(const std::string &line) {
  return KeyOf(line) + " = 1979-05-27";
}

TEST(KnownKeys, EveryKeyScenarioLoads) {
  const auto error = ErrorOf(Lines(kEveryKey));
  EXPECT_FALSE(error) << error->What();
}

// With any one key left out and any other key of its table given a value no
// key takes, the table fails for what is wrong, never for an unknown key:
// a mistake read first must not make a later, known key look misspelt.
TEST(KnownKeys, AKnownKeyIsNeverCalledUnknown) {
  const std::vector<std::string> lines = Lines(kEveryKey);
  size_t cases = 0;
  for (const auto &table : Tables(lines)) {
    for (size_t left_out = 0; left_out <= table.size(); ++left_out) {
      std::vector<std::string> base = lines;
      std::string why = "all keys given";
      if (left_out < table.size()) {
        why = "without " + lines[table[left_out]];
        base[table[left_out]] = "";
        // Leaving out a key that chooses the table's form (a HOB's type, a
        // PCI function's kind, ...) makes the form's keys unknown, rightly.
        const auto error = ErrorOf(base);
        if (error && error->message == "unknown key") continue;
      }
      for (size_t bad = 0; bad < table.size(); ++bad) {
        if (bad == left_out) continue;
        std::vector<std::string> text = base;
        text[table[bad]] = WithBadValue(lines[table[bad]]);
        const auto error = ErrorOf(text);
        ++cases;
        ASSERT_TRUE(error) << why << ", " << text[table[bad]];
        EXPECT_NE(error->message, "unknown key") << why << ", " << text[table[bad]] << ": " << error->What();
      }
    }
  }
  EXPECT_GT(cases, 1000u);
}

// A key a table does not know is refused wherever it stands, by its name and
// place; a misspelt key is refused with the key it is near.
TEST(KnownKeys, EveryTableRefusesAnUnknownKey) {
  const std::vector<std::string> lines = Lines(kEveryKey);
  for (const auto &table : Tables(lines)) {
    if (table.empty()) continue;
    const size_t first = table.front();
    std::vector<std::string> text = lines;
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(first), "zzz_unknown = 1");
    auto error = ErrorOf(text);
    ASSERT_TRUE(error) << "zzz_unknown before " << lines[first];
    EXPECT_EQ(error->message, "unknown key") << error->What();
    EXPECT_EQ(error->where.line, static_cast<int>(first) + 1) << error->What();
    EXPECT_TRUE(error->key.size() >= 11 && error->key.substr(error->key.size() - 11) == "zzz_unknown") << error->What();

    for (size_t index : table) {
      const std::string key = KeyOf(lines[index]);
      text = lines;
      text[index] = key + "x" + lines[index].substr(key.size());
      error = ErrorOf(text);
      ASSERT_TRUE(error) << text[index];
      EXPECT_EQ(error->message, "unknown key") << text[index] << ": " << error->What();
      EXPECT_EQ(error->where.line, static_cast<int>(index) + 1) << error->What();
      EXPECT_EQ(error->hint, "did you mean " + key + "?") << error->What();
    }
  }
}

}  // namespace
}  // namespace quorvel::emu
