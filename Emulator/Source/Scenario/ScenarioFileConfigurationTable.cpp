// The [[configuration_table]] tables of a scenario: entries that a module
// loaded earlier in the boot published, with the bytes their table pointer
// refers to, or a NULL pointer.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/FirmwareServices.h"

#include "Scenario/ScenarioFileDevices.h"

namespace quorvel::emu::scenario_file {
namespace {

// Three readers turn scenario tables into specs: the members handed over as NULL, a check point
// list, and a configuration-table entry. Each pulls its keys through the TableReader it is given
// and reports a bad value at the key that holds it; the code after such a report relies on control
// not coming back. The bytes of a configuration-table entry start as one typed number or as
// `data`, pass through a ByteImage that pads them to `size`, and then have `values` laid over
// them. A NULL or platform table skips that path and carries only its flags.
bool SameGuidBytes(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

// "null" takes a member away; nothing else is accepted.
bool ReadNull(const TableReader &table, const char *key) {
  const auto value = table.String(key);
  if (!value) {
    // A key that is there but yields no string is refused here, so that it does not pass for an
    // absent key, which simply returns false.
    if (table.Has(key)) table.FailAt(key, "expected \"null\"");
    return false;
  }
  if (*value != "null") table.FailAt(key, fmt::format("\"{}\" is not a value for {}", *value, key), "only \"null\"");
  return true;
}

}  // namespace

void ReadNullMembers(const TableReader &members, NullMembersSpec &spec) {
  // Known from the start: null_services is near boot_services, and a mistake
  // read before it must not make it look like a misspelling (see
  // TableReader::ReadAll).
  members.Accept("null_services");
  // The three flags are assigned outright, so an absent key clears whatever the spec held before.
  // The service names further down are appended instead.
  spec.image_handle = ReadNull(members, "image_handle");
  spec.boot_services = ReadNull(members, "boot_services");
  spec.runtime_services = ReadNull(members, "runtime_services");
  if (const TomlArray *services = members.Array("null_services")) {
    std::vector<std::string> names;
    for (const ServiceInfo &row : kFirmwareServices) {
      // Only the slots of these three tables may be named. The same list serves the check of each
      // name and the suggestion for a misspelt one.
      if (row.table == ServiceTable::Boot || row.table == ServiceTable::Runtime || row.table == ServiceTable::Smm) {
        names.emplace_back(row.name);
      }
    }
    for (size_t i = 0; i < services->Size(); ++i) {
      // The index goes into the key path, so a mistake in the third element is reported at
      // null_services[2].
      const std::string key = members.KeyPath(fmt::format("null_services[{}]", i));
      const auto *name = (*services)[i].AsString();
      if (name == nullptr) Fail(members.File(), (*services)[i], key, "expected a service name");
      if (std::find(names.begin(), names.end(), (*name)) == names.end()) {
        Fail(members.File(), (*services)[i], key,
             fmt::format("\"{}\" is no slot of the boot, runtime or SMM services table", (*name)),
             DidYouMean(std::string(*name), names));
      }
      // Order is kept, and a name written twice is stored twice.
      spec.services.emplace_back(*name);
    }
  }
}

CheckPointListSpec ReadCheckPointList(const TableReader &list) {
  CheckPointListSpec spec;
  if (auto database = list.String("database")) {
    if (*database != "smm" && *database != "boot") {
      list.FailAt("database", fmt::format("unknown database \"{}\"", *database), "\"smm\" or \"boot\"");
    }
    // Without a `database` key this line is not reached and the spec keeps its default.
    spec.smm = *database == "smm";
  }
  if (const TomlArray *entries = list.Array("entries")) {
    for (size_t i = 0; i < entries->Size(); ++i) {
      // Each element is a hex string of its own and may have its own length; the order of the
      // array is the order of the entries.
      spec.entries.push_back(ReadHexBytes(list.File(), (*entries)[i], list.KeyPath(fmt::format("entries[{}]", i))));
    }
  }
  const auto begin = list.Table().Where();
  spec.where = SourceLocation{list.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

ConfigTableSpec ReadConfigurationTable(const TableReader &entry) {
  ConfigTableSpec spec;
  const TomlNode *guid = entry.Node("guid");
  if (!guid) entry.Missing("guid", "e.g. guid = \"gTscFrequencyGuid\"");
  spec.guid = ReadGuid(entry.File(), *guid, entry.KeyPath("guid"));

  // The ways of giving the table's bytes; at most one is used.
  std::vector<std::string> forms{"data"};
  for (const auto &scalar : kScalarData) forms.emplace_back(scalar.key);
  std::vector<std::string> given;
  // `given` follows the order of `forms`, not that of the scenario text: with u32 and data both
  // written, given[0] is "data" and given[1] is "u32", and the error for giving both points at
  // u32.
  for (const auto &form : forms) {
    if (entry.Has(form)) given.push_back(form);
  }
  spec.duplicate = entry.Bool("duplicate").value_or(false);
  if (auto table = entry.String("table")) {
    if (*table != "null" && *table != "platform") {
      entry.FailAt("table", fmt::format("\"{}\" is not a table pointer", *table), "\"null\" or \"platform\"");
    }
    const bool platform = *table == "platform";
    // Only the platform's pointer is tied to these two GUIDs; "null" goes with any GUID.
    if (platform && !SameGuidBytes(spec.guid, gEfiHobListGuid) && !SameGuidBytes(spec.guid, gEfiDxeServicesTableGuid)) {
      entry.FailAt("table", "the platform has its own table only for the HOB list and the DXE services table",
                   "guid = \"gEfiHobListGuid\" or \"gEfiDxeServicesTableGuid\"");
    }
    if (!given.empty()) entry.FailAt(given[0], platform ? "the platform's table has its own data" : "a NULL table has no data");
    spec.null_table = !platform;
    spec.platform_table = platform;
  } else if (given.empty() && !entry.Has("size")) {
    // `size` alone is enough, and gives that many zero bytes. `values` alone is not, as there
    // would be no bytes to write them into.
    entry.Missing("u64", "give data, u8, u16, u32, u64 or size, or table = \"null\"");
  }
  if (given.size() > 1) {
    entry.FailAt(given[1], fmt::format("the data is given twice ({} and {})", given[0], given[1]));
  }

  std::vector<uint8_t> base;
  // At most one scalar is present by now, so `base` holds the bytes of a single number, lowest
  // byte first: u32 = 0x12345678 becomes 78 56 34 12. For a NULL or platform table nothing was
  // given and `base` stays empty.
  for (const auto &scalar : kScalarData) {
    if (auto value = entry.Unsigned(scalar.key, scalar.max, scalar.key)) {
      for (size_t i = 0; i < scalar.width; ++i) base.push_back(static_cast<uint8_t>(*value >> (8 * i)));
    }
  }
  if (!spec.null_table && !spec.platform_table) {
    // The default size of 0 means that only a `size` key pads: the u32 above with size = 8 ends in
    // four zero bytes. The image reads `data` and `size` itself, and the values must be applied
    // before its bytes are taken.
    ByteImage image(entry, 0, std::move(base));
    image.ApplyValues();
    spec.data = image.Bytes();
  } else {
    // A NULL or the platform's table takes a size and values, and has no use
    // for them.
    entry.Accept("size");
    entry.Accept("values");
  }
  const auto begin = entry.Table().Where();
  spec.where = SourceLocation{entry.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
