// Byte contents in a scenario: hex strings, zero-padded sizes, typed values
// at offsets, and the DEBUG_MESSAGE_CONFIG record written by field.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "Scenario/ScenarioFileReader.h"
// Module headers come last: they give NULL the firmware spelling.
#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::emu::scenario_file {
namespace {

// Largest byte image a scenario may describe (a HOB is limited further by
// its 16-bit length).
constexpr uint64_t kMaxImageSize = 1u << 20;

bool IsHexWord(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(),
                                      [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The value of a hex digit, -1 for any other byte.
constexpr auto kHexValue = [] {
  std::array<int8_t, 256> value{};
  for (int c = 0; c < 256; ++c) {
    value[c] = c >= '0' && c <= '9' ? static_cast<int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                      : int8_t{-1};
  }
  return value;
}();

// The white space that separates the bytes of a hex string: space, tab and
// the line and page breaks.
bool IsHexSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The word at At of a hex string is not a hex byte: says which and why.
[[noreturn]] void RefuseHexWord(const SourceFile &file, const TomlNode &node, const KeyName &key, const char *at,
                                const char *end, size_t index) {
  const char *word_end = at;
  while (word_end < end && !IsHexSpace(*word_end)) ++word_end;
  const std::string_view word(at, static_cast<size_t>(word_end - at));
  std::string hint = "write each byte as two hex digits, apart: \"40 00 00 80\"";
  if (word.size() > 2 && (word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))) {
    hint = "write bytes without 0x, apart: \"40 00 00 80\"";
  } else if (word.size() > 2 && word.size() % 2 == 0 && IsHexWord(word)) {
    hint = "put a space between the bytes: \"40 00 00 80\"";
  }
  const TomlPosition position = WordPosition(file, node, index);
  // A long run of digits is shown by its start; the position says where.
  constexpr size_t kShownWord = 24;
  const std::string shown =
      word.size() > kShownWord ? std::string(word.substr(0, kShownWord)) + "..." : std::string(word);
  FailAt(node.Source(), position, key, fmt::format("byte {}: \"{}\" is not a hex byte", index, shown), hint);
}

// The number of bytes of a hex string, each checked: the string is refused
// at its first word that is not a hex byte.
size_t CountHexBytes(const SourceFile &file, const TomlNode &node, const KeyName &key) {
  const auto *text = node.AsString();
  if (!text) {
    Fail(file, node, key,
         fmt::format("expected a hex byte string such as \"40 00 00 80\", found {}", TypeName(node)));
  }
  const char *at = text->data();
  const char *const end = at + text->size();
  for (size_t count = 0;; ++count) {
    while (at < end && IsHexSpace(*at)) ++at;
    if (at == end) return count;
    if (end - at < 2 || kHexValue[static_cast<unsigned char>(at[0])] < 0 ||
        kHexValue[static_cast<unsigned char>(at[1])] < 0 || (end - at > 2 && !IsHexSpace(at[2]))) {
      RefuseHexWord(file, node, key, at, end, count);
    }
    at += 2;
  }
}

// The bytes of a hex string CountHexBytes has checked, into Out.
void DecodeHexBytes(const TomlNode &node, uint8_t *out) {
  const std::string_view text = *node.AsString();
  for (const char *at = text.data(), *end = at + text.size();;) {
    while (at < end && IsHexSpace(*at)) ++at;
    if (at == end) return;
    *out++ = static_cast<uint8_t>(kHexValue[static_cast<unsigned char>(at[0])] << 4 |
                                  kHexValue[static_cast<unsigned char>(at[1])]);
    at += 2;
  }
}

// The forms of a value at an offset: a number of a width, hex bytes, a GUID.
constexpr auto kValueForms = [] {
  std::array<const char *, std::size(kScalarData) + 2> all{};
  size_t at = 0;
  for (const auto &scalar : kScalarData) all[at++] = scalar.key;
  all[at++] = "bytes";
  all[at++] = "guid";
  return all;
}();
constexpr size_t kBytesForm = std::size(kScalarData);
constexpr size_t kGuidForm = kBytesForm + 1;
constexpr size_t kNoForm = SIZE_MAX;

size_t ValueForm(std::string_view key) {
  for (size_t form = 0; form < kValueForms.size(); ++form) {
    if (SameKey(key, kValueForms[form])) return form;
  }
  return kNoForm;
}

// Switch bytes of DEBUG_MESSAGE_CONFIG in record order, by their level name.
constexpr const char *kDebugSwitchNames[] = {"init",     "warn", "load",  "fs",      "info", "dispatch",
                                             "variable", "bm",   "blkio", "net",     "undi", "loadfile",
                                             "event",    "gcd",  "cache", "verbose", "error"};
static_assert(std::size(kDebugSwitchNames) == sizeof(DEBUG_MESSAGE_CONFIG::Switch));

struct NamedPreset {
  const char *name;
  uint8_t value;
};
// LevelPreset values the module knows; any other number is allowed too.
constexpr NamedPreset kDebugPresets[] = {
    {"default", 0}, {"info", 1}, {"error", 2}, {"warn", 3}, {"all", 4},
};

}  // namespace

std::vector<uint8_t> ReadHexBytes(const SourceFile &file, const TomlNode &node, const KeyName &key) {
  std::vector<uint8_t> bytes(CountHexBytes(file, node, key));
  DecodeHexBytes(node, bytes.data());
  return bytes;
}

ByteImage::ByteImage(const TableReader &table, size_t default_size, std::vector<uint8_t> base, bool size_key)
    : table_(table), bytes_(std::move(base)) {
  if (const TomlNode *data = table.Node("data")) {
    // Room for the size asked for too (it is checked below), so that the
    // padding up to it moves nothing.
    size_t room = default_size;
    if (const TomlNode *size = size_key ? table.Table().Get("size") : nullptr) {
      if (const int64_t *value = size->AsInteger(); value && *value >= 0 && static_cast<uint64_t>(*value) <= kMaxImageSize) {
        room = std::max(room, static_cast<size_t>(*value));
      }
    }
    const size_t count = CountHexBytes(table.File(), *data, table.KeyPath("data"));
    bytes_.clear();
    bytes_.reserve(std::max(room, count));
    bytes_.resize(count);
    DecodeHexBytes(*data, bytes_.data());
  }
  if (bytes_.size() > kMaxImageSize) table.FailAt("data", fmt::format("more than {} bytes", kMaxImageSize));
  const auto size = size_key ? table.Unsigned("size", kMaxImageSize, "size") : std::nullopt;
  if (size) {
    if (*size < bytes_.size()) {
      table.FailAt("size", fmt::format("size {} is smaller than the {} bytes given", *size, bytes_.size()),
                   "raise size or give fewer bytes");
    }
    bytes_.resize(*size);
  } else if (bytes_.size() < default_size) {
    bytes_.resize(default_size);
  }
}

void ByteImage::Put(size_t offset, uint64_t value, size_t width, const TomlNode &what, const KeyName &key) {
  uint8_t bytes[sizeof(value)];
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  PutBytes(offset, bytes, width, what, key);
}

void ByteImage::PutBytes(size_t offset, const std::vector<uint8_t> &bytes, const TomlNode &what,
                         const KeyName &key) {
  PutBytes(offset, bytes.data(), bytes.size(), what, key);
}

void ByteImage::PutBytes(size_t offset, const uint8_t *bytes, size_t size, const TomlNode &what,
                         const KeyName &key) {
  std::copy(bytes, bytes + size, Room(offset, size, what, key));
}

uint8_t *ByteImage::Room(size_t offset, size_t size, const TomlNode &what, const KeyName &key) {
  if (offset > bytes_.size() || size > bytes_.size() - offset) {
    Fail(table_.File(), what, key,
         fmt::format("{} byte(s) at offset {} end past the {} bytes of data", size, offset, bytes_.size()),
         fmt::format("give size = {} or more", offset + size));
  }
  return bytes_.data() + offset;
}

void ByteImage::ApplyValues() {
  const TomlArray *values = table_.Array("values");
  if (!values) return;
  const SourceFile &file = table_.File();
  for (size_t i = 0; i < values->Size(); ++i) {
    const TomlNode &element = *values->Get(i);
    const KeyName path(table_, "values", i);
    const auto *entry = element.AsTable();
    if (!entry) {
      Fail(file, element, path,
           fmt::format("expected a table such as {{ offset = 100, u32 = 0x12345678 }}, found {}", TypeName(element)));
    }
    // An entry is its offset and one form, found in one pass over its keys.
    // Any other entry is wrong, and is read by a table reader of its own
    // for the message that says how.
    const TomlNode *offset = nullptr;
    const TomlEntry *given = nullptr;
    size_t form = kNoForm;
    bool well_formed = true;
    for (const TomlEntry &key : *entry) {
      if (SameKey(key.key, "offset")) {
        offset = key.value;
        continue;
      }
      const size_t key_form = ValueForm(key.key);
      if (key_form == kNoForm || given) {
        well_formed = false;
        break;
      }
      given = &key;
      form = key_form;
    }
    if (!well_formed || !offset || !given) {
      ReadValueEntry(*entry, path);
      continue;
    }
    const int64_t *written = offset->AsInteger();
    const uint64_t at = written && *written >= 0 && static_cast<uint64_t>(*written) <= kMaxImageSize
                            ? static_cast<uint64_t>(*written)
                            : ReadUnsigned(file, *offset, KeyName(path, "offset"), kMaxImageSize, "offset");
    const TomlNode &node = *given->value;
    const KeyName key(path, given->key);
    if (form == kBytesForm) {
      DecodeHexBytes(node, Room(at, CountHexBytes(file, node, key), node, key));
    } else if (form == kGuidForm) {
      const EFI_GUID guid = ReadGuid(file, node, key);
      uint8_t bytes[sizeof(guid)];
      std::memcpy(bytes, &guid, sizeof(guid));
      PutBytes(at, bytes, sizeof(bytes), node, key);
    } else {
      const ScalarData &scalar = kScalarData[form];
      const int64_t *number = node.AsInteger();
      const uint64_t value = number && *number >= 0 && static_cast<uint64_t>(*number) <= scalar.max
                                 ? static_cast<uint64_t>(*number)
                                 : ReadUnsigned(file, node, key, scalar.max, scalar.key);
      Put(at, value, scalar.width, node, key);
    }
  }
}

void ByteImage::ReadValueEntry(const TomlTable &entry, const KeyName &path) {
  TableReader(table_.File(), entry, path).ReadAll([&](const TableReader &value) {
    value.Accept("offset");
    const char *given[std::size(kValueForms)];
    size_t given_count = 0;
    for (const char *form : kValueForms) {
      if (value.Has(form)) given[given_count++] = form;
    }
    // Every key of the entry is known now: an unknown one (a misspelt form
    // or offset) is the mistake to show first.
    value.Finish();
    const auto offset = value.Unsigned("offset", kMaxImageSize, "offset");
    if (!offset) value.Missing("offset", "e.g. { offset = 100, u32 = 0x12345678 }");
    if (given_count != 1) {
      const std::vector<std::string_view> named(given, given + given_count);
      value.FailHere(named.empty() ? "no value" : fmt::format("several values: {}", fmt::join(named, ", ")),
                     fmt::format("give exactly one of {}", fmt::join(kValueForms, ", ")));
    }
    const std::string_view key = given[0];
    const TomlNode &node = *value.Node(key);
    if (key == "bytes") {
      PutBytes(*offset, ReadHexBytes(table_.File(), node, value.KeyPath(key)), node, value.KeyPath(key));
    } else if (key == "guid") {
      const EFI_GUID guid = ReadGuid(table_.File(), node, value.KeyPath(key));
      uint8_t bytes[sizeof(guid)];
      std::memcpy(bytes, &guid, sizeof(guid));
      PutBytes(*offset, bytes, sizeof(bytes), node, value.KeyPath(key));
    } else {
      for (const auto &scalar : kScalarData) {
        if (key != scalar.key) continue;
        Put(*offset, *value.Unsigned(key, scalar.max, scalar.key), scalar.width, node, value.KeyPath(key));
      }
    }
  });
}

std::vector<uint8_t> ReadDebugMessageConfig(const TableReader &table) {
  // The switches are known from the start: info is near init, and a mistake
  // read before it must not make it look like a misspelling of init (see
  // TableReader::ReadAll).
  for (const char *name : kDebugSwitchNames) table.Accept(name);
  DEBUG_MESSAGE_CONFIG config{};
  if (const TomlNode *preset = table.Node("preset")) {
    if (const auto *name = preset->AsString()) {
      std::vector<std::string> names;
      bool found = false;
      for (const auto &entry : kDebugPresets) {
        names.emplace_back(entry.name);
        if ((*name) == entry.name) {
          config.LevelPreset = entry.value;
          found = true;
        }
      }
      if (!found) {
        std::string hint = DidYouMean(std::string(*name), names);
        if (hint.empty()) hint = fmt::format("one of: {}, or a number", fmt::join(names, ", "));
        table.FailAt("preset", fmt::format("unknown preset \"{}\"", (*name)), hint);
      }
    } else {
      config.LevelPreset = static_cast<UINT8>(*table.Unsigned("preset", UINT8_MAX, "u8"));
    }
  }
  config.CustomLevelEnable = table.Bool("custom").value_or(false) ? 1 : 0;
  for (size_t i = 0; i < std::size(kDebugSwitchNames); ++i) {
    config.Switch[i] = table.Bool(kDebugSwitchNames[i]).value_or(false) ? 1 : 0;
  }
  std::vector<uint8_t> bytes(sizeof(config));
  std::memcpy(bytes.data(), &config, sizeof(config));
  return bytes;
}

}  // namespace quorvel::emu::scenario_file
