// Typed, position-aware access to the tables of a scenario file.
#include "Scenario/ScenarioFileReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace quorvel::emu::scenario_file {
namespace {

// The cast matters because std::isspace is undefined for negative values other than EOF, and a
// plain char holding a non-ASCII UTF-8 byte may be negative.
bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// The place comes from the node's own source rather than from the file argument, so a value pulled
// in from another source is reported under that source's name and line.
void Fail(const SourceFile &file, const TomlNode &where, const KeyName &key, const std::string &message,
          const std::string &hint) {
  (void)file;
  FailAt(where.Source(), where.Where(), key, message, hint);
}

void FailAt(const TomlSource &source, const TomlPosition &where, const KeyName &key, const std::string &message,
            const std::string &hint) {
  throw ScenarioError{SourceLocation{source.name, static_cast<int>(where.line), static_cast<int>(where.column)}, key,
                      message, hint};
}

// Walks the raw text of the literal in step with the parsed value. For the literal "40 0g" and
// index 1, it steps over the quote, matches 40 with the first word, skips the blank, matches 0g
// with the second and returns the position of its 0. Whatever stops the two from lining up gives
// the value's start instead.
TomlPosition WordPosition(const SourceFile &file, const TomlNode &string_value, size_t index) {
  (void)file;
  const TomlPosition start = string_value.Where();
  const std::string_view *content = string_value.AsString();
  size_t offset = string_value.Offset();
  const std::string_view text = string_value.Source().text;
  if (!content || offset >= text.size()) return start;
  // Step over the opening delimiter; a newline right after a multi-line
  // delimiter is not part of the string.
  const char quote = text[offset];
  if (quote != '"' && quote != '\'') return start;
  // substr clamps at the end of the text, so this comparison and the newline checks below are fine
  // for a literal close to the end of the file.
  const bool multi_line = text.substr(offset, 3) == std::string(3, quote);
  offset += multi_line ? 3 : 1;
  if (multi_line && text.substr(offset, 1) == "\n") ++offset;
  if (multi_line && text.substr(offset, 2) == "\r\n") offset += 2;

  // The raw words match the string's own words unless escapes were used;
  // when they differ the value's start is the best place to show.
  std::vector<std::string_view> words;
  const std::string_view value = *content;
  for (size_t at = 0; at < value.size();) {
    while (at < value.size() && IsSpace(value[at])) ++at;
    size_t end = at;
    while (end < value.size() && !IsSpace(value[end])) ++end;
    if (end > at) words.emplace_back(value.data() + at, end - at);
    at = end;
  }
  // This bound also keeps words[word] valid in the loop below, where word does not go past index.
  if (index >= words.size()) return start;
  for (size_t word = 0; offset < text.size() && text[offset] != quote;) {
    while (offset < text.size() && IsSpace(text[offset])) ++offset;
    size_t end = offset;
    while (end < text.size() && !IsSpace(text[end]) && text[end] != quote) ++end;
    if (end == offset) break;
    // An escape shows up here: a raw \t40 is compared with the parsed word 40, differs, and the
    // search gives up rather than point at a wrong column.
    if (text.substr(offset, end - offset) != words[word]) return start;
    if (word == index) return string_value.Source().PositionOf(offset);
    ++word;
    offset = end;
  }
  return start;
}

// The results carry their article because callers put them straight after "found" in a message.
std::string TypeName(const TomlNode &node) {
  switch (node.Type()) {
    case TomlType::kString:
      return "a string";
    case TomlType::kInteger:
      return "an integer";
    case TomlType::kFloat:
      return "a floating-point number";
    case TomlType::kBoolean:
      return "a boolean";
    case TomlType::kTable:
      return "a table";
    case TomlType::kArray:
      return "an array";
    case TomlType::kLocalDate:
      return "a date";
    case TomlType::kLocalTime:
      return "a time";
    case TomlType::kLocalDateTime:
    case TomlType::kOffsetDateTime:
      return "a date-time";
  }
  return "nothing";
}

// Accepts a TOML integer or a string of digits and holds both to max. Each failing branch ends in
// Fail, which throws, so the function needs no return after the last one.
uint64_t ReadUnsigned(const SourceFile &file, const TomlNode &node, const KeyName &key, uint64_t max,
                      std::string_view width_name) {
  // The hint of an error, made only for one.
  const auto range = [&] { return fmt::format("{} holds 0 to 0x{:X}", width_name, max); };
  if (const auto *integer = node.AsInteger()) {
    const int64_t value = *integer;
    if (value < 0) Fail(file, node, key, fmt::format("{} is negative", value), range());
    // The cast keeps the value because negatives were refused just above.
    if (static_cast<uint64_t>(value) > max) {
      // Say the number the way the file wrote it.
      const bool hex = node.Hexadecimal();
      Fail(file, node, key, (hex ? fmt::format("0x{:X}", value) : std::to_string(value)) + " is out of range",
           range());
    }
    return static_cast<uint64_t>(value);
  }
  if (const auto *text = node.AsString()) {
    // TOML integers are signed 64-bit; larger values (error statuses,
    // addresses) are written as strings.
    const std::string value(*text);
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const std::string digits = hex ? value.substr(2) : value;
    // std::stoull alone would be too lenient: it skips leading blanks, takes a sign and stops
    // quietly at trailing junk. A bare "0x" is refused here too, since it is too short to count as
    // hex and x is no decimal digit.
    const bool well_formed = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
      return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!well_formed) {
      Fail(file, node, key, fmt::format("\"{}\" is not a number", value),
           "write an integer, or a string such as \"0x800000000000000E\"");
    }
    // Leading zeros do not count towards the width: "0x0010" has digits 0010, the first nonzero at
    // 2, so 2 are significant. For all zeros find_first_not_of returns npos, which std::min turns
    // into the full length, giving 0.
    const size_t significant = digits.size() - std::min(digits.find_first_not_of('0'), digits.size());
    // Sixteen hex digits fill 64 bits exactly. The largest 64-bit value has 20 decimal digits, but
    // some 20-digit numbers are larger still; those reach std::stoull and come back through the
    // catch.
    if ((hex && significant > 16) || (!hex && significant > 20)) {
      Fail(file, node, key, fmt::format("{} is out of range", value), range());
    }
    uint64_t number = 0;
    try {
      number = std::stoull(digits, nullptr, hex ? 16 : 10);
    } catch (const std::out_of_range &) {
      Fail(file, node, key, fmt::format("{} is out of range", value), range());
    }
    if (number > max) Fail(file, node, key, fmt::format("{} is out of range", value), range());
    return number;
  }
  Fail(file, node, key,
       fmt::format("expected an unsigned integer ({}), found {}", width_name, TypeName(node)));
}

// Builds the path from the outside in, by recursion through the enclosing table's path or the
// parent name. With a table path of hob[3], the key values and index 0 this yields
// hob[3].values[0].
std::string KeyName::Text() const {
  if (text_) return *text_;
  if (!table_ && !parent_) return std::string(literal_);
  std::string path = table_ ? table_->path_.Text() : parent_->Text();
  // The top table may have an empty path, and its keys then get no leading dot.
  if (!path.empty()) path += '.';
  path += literal_;
  if (index_ != kNoIndex) path += fmt::format("[{}]", index_);
  return path;
}

void KeyList::Add(std::string_view key) {
  std::string_view kept;
  // used_ stays at or below kInlineBytes, so the subtraction cannot wrap. With 310 bytes used, a
  // 12-byte key spills while a later 8-byte key still fits inline.
  if (key.size() <= kInlineBytes - used_) {
    // Keys are a few bytes long: copied without a call.
    for (size_t i = 0; i < key.size(); ++i) bytes_[used_ + i] = key[i];
    kept = std::string_view(bytes_ + used_, key.size());
    used_ += key.size();
  } else {
    // Each spilled key has its own heap string, because growing a vector of plain strings would
    // move short ones and leave the kept views dangling.
    kept = *spill_text_.emplace_back(std::make_unique<std::string>(key));
  }
  AddKept(kept);
}

void KeyList::AddKept(std::string_view kept) {
  if (size_ < kInline) {
    inline_[size_] = View{kept.data(), kept.size()};
  } else {
    spill_.push_back(kept);
  }
  ++size_;
}

TableReader::TableReader(const SourceFile &file, const TomlTable &table, KeyName path)
    : file_(file), table_(table), path_(path), exceptions_at_start_(std::uncaught_exceptions()) {}

// Leaving Finish() out is a mistake in the program, not in the scenario, so it aborts instead of
// throwing, which a destructor must not do here anyway. Comparing with the count taken at
// construction, rather than with zero, keeps the check working for a reader made while another
// exception is already unwinding.
TableReader::~TableReader() {
  // A table read without Finish() would accept any key; a reading that
  // stopped at an error has nothing more to refuse.
  if (!finished_ && std::uncaught_exceptions() <= exceptions_at_start_) {
    const std::string path = path_.Text();
    std::fprintf(stderr, "quorvel-emu: internal error: the scenario table %s was read without Finish()\n",
                 path.empty() ? "<top>" : path.c_str());
    std::abort();
  }
}

// The entry must be an element of table_ itself, not a copy, since its index is found by pointer
// subtraction. Index 5 sets bit 5 of marks_; index 70 sets more_marks_[6].
void TableReader::Mark(const TomlEntry &entry) const {
  const size_t index = static_cast<size_t>(&entry - table_.begin());
  if (index < 64) {
    marks_ |= uint64_t{1} << index;
    return;
  }
  if (more_marks_.size() <= index - 64) more_marks_.resize(index - 64 + 1);
  more_marks_[index - 64] = true;
}

bool TableReader::Asked(const TomlEntry &entry) const {
  const size_t index = static_cast<size_t>(&entry - table_.begin());
  if (index < 64) return (marks_ >> index & 1) != 0;
  // The vector grows just as far as the highest marked entry, so an index past its end means
  // unmarked.
  return index - 64 < more_marks_.size() && more_marks_[index - 64];
}

// A key the table holds is kept as the document's text of it; any other
// is copied (it may be a key made for the asking).
const TomlEntry *TableReader::Ask(std::string_view key) const {
  const TomlEntry *entry = table_.Find(key);
  if (entry) {
    asked_.AddKept(entry->key);
    Mark(*entry);
  } else {
    // Absent keys are recorded too: they feed the hints, and RefuseMisspelling looks for
    // misspellings of exactly these.
    asked_.Add(key);
  }
  return entry;
}

// Marks the entry as Ask does, so Finish() lets it pass, but files the key under accepted_, which
// keeps it out of the absent keys RefuseMisspelling works from.
void TableReader::Know(std::string_view key) const {
  if (const TomlEntry *entry = table_.Find(key)) {
    accepted_.AddKept(entry->key);
    Mark(*entry);
  } else {
    accepted_.Add(key);
  }
}

std::vector<std::string> TableReader::Known() const {
  std::vector<std::string> known;
  const auto add = [&](std::string_view key) {
    if (std::find(known.begin(), known.end(), key) == known.end()) known.emplace_back(key);
  };
  for (size_t i = 0; i < asked_.Size(); ++i) add(asked_[i]);
  for (size_t i = 0; i < accepted_.Size(); ++i) add(accepted_[i]);
  return known;
}

namespace {

bool Before(const TomlPosition &a, const TomlPosition &b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

}  // namespace

void TableReader::Finish() const {
  // Set before the check, so that a throw from here also counts as finished for the destructor.
  finished_ = true;
  const TomlEntry *first = nullptr;
  for (const TomlEntry &entry : table_) {
    if (Asked(entry)) continue;
    if (!first || Before(entry.KeyWhere(), first->KeyWhere())) first = &entry;
  }
  if (!first) return;
  const std::vector<std::string> known = Known();
  std::string hint = DidYouMean(std::string(first->key), known);
  if (hint.empty()) hint = fmt::format("expected one of: {}", fmt::join(known, ", "));
  // The qualified name is needed because the member FailAt hides the namespace function. The place
  // is that of the key, not of its value.
  scenario_file::FailAt(*first->key_source, first->KeyWhere(), KeyPath(first->key), "unknown key", hint);
}

const TomlNode &TableReader::Require(std::string_view key) const {
  const TomlNode *node = Node(key);
  if (!node) Missing(key);
  return *node;
}

// Asking counts as knowing the key: Finish() will not refuse it even if its value is not read
// afterwards.
bool TableReader::Has(std::string_view key) const {
  return Ask(key) != nullptr;
}

const TomlNode *TableReader::Node(std::string_view key) const {
  const TomlEntry *entry = Ask(key);
  return entry ? entry->value : nullptr;
}

std::optional<bool> TableReader::Bool(std::string_view key) const {
  const TomlNode *node = Node(key);
  if (!node) return std::nullopt;
  if (const auto *value = node->AsBoolean()) return *value;
  // FailAt does not return, which is why the typed getters can end on it without a return value.
  FailAt(key, fmt::format("expected true or false, found {}", TypeName(*node)));
}

std::optional<std::string> TableReader::String(std::string_view key) const {
  if (const auto value = StringView(key)) return std::string(*value);
  return std::nullopt;
}

std::optional<std::string_view> TableReader::StringView(std::string_view key) const {
  const TomlNode *node = Node(key);
  if (!node) return std::nullopt;
  if (const auto *value = node->AsString()) return *value;
  FailAt(key, fmt::format("expected a string, found {}", TypeName(*node)));
}

std::optional<uint64_t> TableReader::Unsigned(std::string_view key, uint64_t max, std::string_view width_name) const {
  const TomlNode *node = Node(key);
  if (!node) return std::nullopt;
  // An integer in range needs no key path, which only an error names.
  if (const auto *integer = node->AsInteger();
      integer && *integer >= 0 && static_cast<uint64_t>(*integer) <= max) {
    return static_cast<uint64_t>(*integer);
  }
  // Strings arrive here, and so do integers that are negative or above max, for which ReadUnsigned
  // words the error.
  return ReadUnsigned(file_, *node, KeyPath(key), max, width_name);
}

const TomlTable *TableReader::SubTable(std::string_view key) const {
  const TomlNode *node = Node(key);
  if (!node) return nullptr;
  if (const auto *table = node->AsTable()) return table;
  FailAt(key, fmt::format("expected a table, found {}", TypeName(*node)));
}

const TomlArray *TableReader::Array(std::string_view key) const {
  const TomlNode *node = Node(key);
  if (!node) return nullptr;
  if (const auto *array = node->AsArray()) return array;
  FailAt(key, fmt::format("expected an array, found {}", TypeName(*node)));
}

const TomlArray *TableReader::ArrayOfTables(std::string_view key, std::string_view what) const {
  const TomlNode *node = Node(key);
  if (!node) return nullptr;
  const auto *array = node->AsArray();
  // ForEachTable dereferences AsTable() of each element unchecked and relies on this test.
  if (!array || !array->AllTables()) {
    FailAt(key, fmt::format("expected an array of tables, found {}", TypeName(*node)),
           fmt::format("write each {} under [[{}]]", what, KeyPath(key)));
  }
  return array;
}

// Called from the catch block in ReadAll. Throwing here replaces the original error; returning
// lets ReadAll rethrow it.
void TableReader::RefuseMisspelling() const {
  std::vector<std::string> absent;
  for (size_t i = 0; i < asked_.Size(); ++i) {
    if (!table_.Contains(asked_[i]) && std::find(absent.begin(), absent.end(), asked_[i]) == absent.end()) {
      absent.emplace_back(asked_[i]);
    }
  }
  const TomlEntry *near = nullptr;
  for (const TomlEntry &entry : table_) {
    if (Asked(entry) || DidYouMean(std::string(entry.key), absent).empty()) continue;
    if (!near || Before(entry.KeyWhere(), near->KeyWhere())) near = &entry;
  }
  if (near) {
    scenario_file::FailAt(*near->key_source, near->KeyWhere(), KeyPath(near->key), "unknown key",
           DidYouMean(std::string(near->key), Known()));
  }
}

// Asking for the key first puts it among the absent ones, so a near misspelling in the table can
// be blamed instead. The error is placed at the table, as an absent key has no position.
void TableReader::Missing(std::string_view key, const std::string &hint) const {
  (void)Ask(key);
  Fail(file_, table_, KeyPath(key), "missing", hint);
}

void TableReader::FailAt(std::string_view key, const std::string &message, const std::string &hint) const {
  // If the key is absent, Require throws "missing" and the given message is not used.
  Fail(file_, Require(key), KeyPath(key), message, hint);
}

void TableReader::FailHere(const std::string &message, const std::string &hint) const {
  Fail(file_, table_, path_, message, hint);
}

}  // namespace quorvel::emu::scenario_file
