// The [[serial_hook]] tables of a scenario: a serial-port hook the platform
// takes over, what it answers and how it changes the record it receives.
#include <fmt/format.h>

#include <algorithm>

#include "QuorvelEmu/SerialPortHooks.h"
#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {
namespace {

// Checks one hook table against the kSerialPortHooks registry and turns it into a SerialHookSpec
// whose edits carry byte offsets instead of field names. ReadSerialHook finds the hook first,
// because its record size and fields decide which other keys are taken and what bounds hold. Edits
// from `set` go through SetField and those from `edits` through ReadEdit, which itself uses
// SetField for its field form; both end up in one list. Bad input leaves through Fail, FailAt or
// Missing, and the code after those calls relies on their not returning. The name lists serve the
// hints of error messages.
std::vector<std::string> HookNames() {
  std::vector<std::string> names;
  for (const SerialPortHookInfo &hook : kSerialPortHooks) names.emplace_back(hook.name);
  return names;
}

std::vector<std::string> FieldNames(const SerialPortHookInfo &hook) {
  std::vector<std::string> names;
  for (const HookRecordField &field : hook.fields) names.emplace_back(field.name);
  return names;
}

// A field given by name, with a value that must fit its width.
SerialHookEditSpec SetField(const TableReader &table, const SerialPortHookInfo &hook, const std::string &name,
                            const TomlNode &value, const KeyName &key, const TomlNode &where) {
  const HookRecordField *field = FindHookField(hook, name);
  if (field == nullptr) {
    Fail(table.File(), where, key, fmt::format("{} has no field \"{}\"", hook.name, name),
         DidYouMean(name, FieldNames(hook)));
  }
  SerialHookEditSpec edit;
  edit.kind = SerialHookEditSpec::Kind::Set;
  edit.offset = field->offset;
  edit.width = field->width;
  // The largest value the width holds: 2 bytes give (1 << 16) - 1 = 65535. Width 8 is handled
  // apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t max = field->width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * field->width)) - 1;
  edit.value = ReadUnsigned(table.File(), value, key, max, fmt::format("{}-byte field {}", field->width, name));
  return edit;
}

// One entry of `edits`: exactly one of its forms.
SerialHookEditSpec ReadEdit(const TableReader &edit, const SerialPortHookInfo &hook) {
  const size_t size = hook.record_size;
  // The last offset is size - 1, so a 24-byte record takes 0 to 23. A record of size 0 would make
  // that limit wrap around; ReadSerialHook returns before reading edits for such a hook. The
  // result is dereferenced untested, so callers check that the key is there first.
  const auto offset_of = [&](const char *key) {
    const uint64_t at = *edit.Unsigned(key, size - 1, fmt::format("offset in the {}-byte record", size));
    return static_cast<size_t>(at);
  };
  // Known to every form, so that a form without its own key is not taken
  // for a misspelling of one.
  edit.Accept("at");
  edit.Accept("value");
  // Each Has counts as 0 or 1, so an entry with both field and cut gives 2 and is refused like one
  // that gives 0.
  const int forms = edit.Has("field") + edit.Has("bytes") + edit.Has("drop") + edit.Has("cut");
  if (forms != 1) {
    edit.FailHere(forms == 0 ? "an edit needs one of field, bytes, drop and cut"
                             : "an edit takes one of field, bytes, "
                               "drop and cut, not several",
                  "{ field = \"BaudRate\", value = 9600 }, { at = 21, bytes = \"00\" }, { at = 12, drop = 4 } or "
                  "{ cut = 20 }");
  }
  if (const auto name = edit.String("field")) {
    if (!edit.Has("value")) edit.Missing("value");
    SerialHookEditSpec spec =
        SetField(edit, hook, *name, *edit.Node("value"), edit.KeyPath("value"), *edit.Node("field"));
    // Accept above made `at` a known key, so a stray one has to be refused by hand here.
    if (edit.Has("at")) edit.FailAt("at", "a field edit writes at its field's offset", "leave out at");
    return spec;
  }
  SerialHookEditSpec spec;
  if (edit.Has("bytes")) {
    spec.kind = SerialHookEditSpec::Kind::Replace;
    if (!edit.Has("at")) edit.Missing("at");
    spec.offset = offset_of("at");
    spec.bytes = ReadHexBytes(edit.File(), *edit.Node("bytes"), edit.KeyPath("bytes"));
    if (spec.bytes.empty()) edit.FailAt("bytes", "no bytes to write");
    // Ending exactly at the record's end is allowed: in a 24-byte record 4 bytes at 20 end at 24
    // and pass, while at 21 they end at 25 and fail.
    if (spec.offset + spec.bytes.size() > size) {
      edit.FailAt("bytes",
                  fmt::format("{} bytes at {} end past the {}-byte record", spec.bytes.size(), spec.offset, size));
    }
  } else if (edit.Has("drop")) {
    spec.kind = SerialHookEditSpec::Kind::Drop;
    if (!edit.Has("at")) edit.Missing("at");
    spec.offset = offset_of("at");
    spec.count = static_cast<size_t>(*edit.Unsigned("drop", size, "byte count"));
    if (spec.count == 0) edit.FailAt("drop", "drops no bytes");
    // The limit on the count alone is not enough: in a 24-byte record drop = 20 is within the
    // size, but with at = 8 it would end at 28.
    if (spec.offset + spec.count > size) {
      edit.FailAt("drop", fmt::format("{} bytes at {} end past the {}-byte record", spec.count, spec.offset, size));
    }
  } else {
    spec.kind = SerialHookEditSpec::Kind::Cut;
    // Here offset carries a length, not a position, so the limit is size itself rather than size -
    // 1. A cut of 0 is accepted, unlike a drop of 0.
    spec.offset = static_cast<size_t>(*edit.Unsigned("cut", size, fmt::format("length of the {}-byte record", size)));
    if (edit.Has("at")) edit.FailAt("at", "a cut keeps the record's first bytes", "leave out at");
  }
  // Reached by the bytes, drop and cut forms; the field form has already returned with its value
  // used.
  if (edit.Has("value")) edit.FailAt("value", "only a field edit takes a value");
  return spec;
}

}  // namespace

SerialHookSpec ReadSerialHook(const TableReader &table, const std::vector<SerialHookSpec> &earlier) {
  SerialHookSpec spec;
  const auto begin = table.Table().Where();
  spec.where = SourceLocation{table.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  const auto name = table.String("hook");
  if (!name) table.Missing("hook", "one of UartRegisterInfoHook, UartLineSettingsHook, UartPlatformHook");
  const SerialPortHookInfo *hook = FindSerialPortHook(*name);
  if (hook == nullptr) {
    table.FailAt("hook", fmt::format("\"{}\" is not a serial-port hook", *name), DidYouMean(*name, HookNames()));
  }
  const bool again =
      std::any_of(earlier.begin(), earlier.end(), [&](const SerialHookSpec &e) { return e.hook == *name; });
  if (again) table.FailAt("hook", fmt::format("{} is taken over by an earlier [[serial_hook]]", *name));
  spec.hook = hook->name;
  if (const TomlNode *status = table.Node("status"))
    spec.status = ReadStatus(table.File(), *status, table.KeyPath("status"));

  // Without a record there are no fields or offsets to check against, so the spec is complete with
  // its status. The two keys are tested by name to give the reason for the refusal.
  if (hook->record_size == 0) {
    for (const char *key : {"set", "edits"}) {
      if (table.Has(key)) table.FailAt(key, fmt::format("{} receives no record to change", hook->name), "only status");
    }
    return spec;
  }
  // The record's fields by name, in record order; any other key is refused
  // as unknown, with the nearest field as the hint.
  table.ReadTable("set", [&](const TableReader &set) {
    for (const HookRecordField &field : hook->fields) {
      if (const TomlNode *value = set.Node(field.name)) {
        // The name comes from the hook's own field list, so a misspelt key is not caught by
        // SetField here, as it is for an edit's field form.
        spec.edits.push_back(SetField(set, *hook, field.name, *value, set.KeyPath(field.name), *value));
      }
    }
  });
  // These are appended after the edits from `set`, whichever of the two stands first in the
  // scenario.
  table.ForEachTable(
      "edits", [&](const TableReader &edit) { spec.edits.push_back(ReadEdit(edit, *hook)); }, "edit");
  return spec;
}

}  // namespace quorvel::emu::scenario_file
