// Typed, position-aware access to the tables of a scenario file.
#include "Scenario/ScenarioFileReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quorvel::emu::scenario_file {
namespace {

SourceLocation LocationOf(const SourceFile &file, const toml::source_position &position) {
  return SourceLocation{file.name, static_cast<int>(position.line), static_cast<int>(position.column)};
}

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Byte offset in the text of a 1-based line and code-point column, or npos.
size_t OffsetOf(std::string_view text, const toml::source_position &position) {
  size_t offset = 0;
  for (uint32_t line = 1; line < position.line; ++line) {
    offset = text.find('\n', offset);
    if (offset == std::string_view::npos) return offset;
    ++offset;
  }
  for (uint32_t column = 1; column < position.column; ++column) {
    if (offset >= text.size()) return std::string_view::npos;
    ++offset;
    while (offset < text.size() && IsContinuationByte(text[offset])) ++offset;
  }
  return offset;
}

toml::source_position PositionOf(std::string_view text, size_t offset) {
  toml::source_position position{1, 1};
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else if (!IsContinuationByte(text[i])) {
      ++position.column;
    }
  }
  return position;
}

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

void Fail(const SourceFile &file, const toml::source_region &where, const std::string &key, const std::string &message,
          const std::string &hint) {
  SourceLocation location = LocationOf(file, where.begin);
  if (where.path && !where.path->empty()) location.file = *where.path;  // a node from an included file
  throw ScenarioError{location, key, message, hint};
}

toml::source_position WordPosition(const SourceFile &file, const toml::node &string_value, size_t index) {
  const toml::source_position start = string_value.source().begin;
  const auto *content = string_value.as_string();
  // The text at hand is the including file's; a value from an included
  // file is placed at its start.
  const auto &path = string_value.source().path;
  if (path && *path != file.name) return start;
  size_t offset = OffsetOf(file.text, start);
  if (!content || offset == std::string_view::npos) return start;
  // Step over the opening delimiter; a newline right after a multi-line
  // delimiter is not part of the string.
  const std::string_view text = file.text;
  const char quote = text[offset];
  if (quote != '"' && quote != '\'') return start;
  const bool multi_line = text.substr(offset, 3) == std::string(3, quote);
  offset += multi_line ? 3 : 1;
  if (multi_line && text.substr(offset, 1) == "\n") ++offset;
  if (multi_line && text.substr(offset, 2) == "\r\n") offset += 2;

  // The raw words match the string's own words unless escapes were used;
  // when they differ the value's start is the best place to show.
  std::vector<std::string_view> words;
  const std::string &value = content->get();
  for (size_t at = 0; at < value.size();) {
    while (at < value.size() && IsSpace(value[at])) ++at;
    size_t end = at;
    while (end < value.size() && !IsSpace(value[end])) ++end;
    if (end > at) words.emplace_back(value.data() + at, end - at);
    at = end;
  }
  if (index >= words.size()) return start;
  for (size_t word = 0; offset < text.size() && text[offset] != quote;) {
    while (offset < text.size() && IsSpace(text[offset])) ++offset;
    size_t end = offset;
    while (end < text.size() && !IsSpace(text[end]) && text[end] != quote) ++end;
    if (end == offset) break;
    if (text.substr(offset, end - offset) != words[word]) return start;
    if (word == index) return PositionOf(text, offset);
    ++word;
    offset = end;
  }
  return start;
}

std::string TypeName(const toml::node &node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

uint64_t ReadUnsigned(const SourceFile &file, const toml::node &node, const std::string &key, uint64_t max,
                      std::string_view width_name) {
  // The hint of an error, made only for one.
  const auto range = [&] { return fmt::format("{} holds 0 to 0x{:X}", width_name, max); };
  if (const auto *integer = node.as_integer()) {
    const int64_t value = integer->get();
    if (value < 0) Fail(file, node.source(), key, fmt::format("{} is negative", value), range());
    if (static_cast<uint64_t>(value) > max) {
      // Say the number the way the file wrote it.
      const bool hex = (integer->flags() & toml::value_flags::format_as_hexadecimal) != toml::value_flags::none;
      Fail(file, node.source(), key, (hex ? fmt::format("0x{:X}", value) : std::to_string(value)) + " is out of range",
           range());
    }
    return static_cast<uint64_t>(value);
  }
  if (const auto *text = node.as_string()) {
    // TOML integers are signed 64-bit; larger values (error statuses,
    // addresses) are written as strings.
    const std::string &value = text->get();
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const std::string digits = hex ? value.substr(2) : value;
    const bool well_formed = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
      return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!well_formed) {
      Fail(file, node.source(), key, fmt::format("\"{}\" is not a number", value),
           "write an integer, or a string such as \"0x800000000000000E\"");
    }
    const size_t significant = digits.size() - std::min(digits.find_first_not_of('0'), digits.size());
    if ((hex && significant > 16) || (!hex && significant > 20)) {
      Fail(file, node.source(), key, fmt::format("{} is out of range", value), range());
    }
    uint64_t number = 0;
    try {
      number = std::stoull(digits, nullptr, hex ? 16 : 10);
    } catch (const std::out_of_range &) {
      Fail(file, node.source(), key, fmt::format("{} is out of range", value), range());
    }
    if (number > max) Fail(file, node.source(), key, fmt::format("{} is out of range", value), range());
    return number;
  }
  Fail(file, node.source(), key,
       fmt::format("expected an unsigned integer ({}), found {}", width_name, TypeName(node)));
}

TableReader::TableReader(const SourceFile &file, const toml::table &table, std::string path)
    : file_(file), table_(table), path_(std::move(path)), exceptions_at_start_(std::uncaught_exceptions()) {}

TableReader::~TableReader() {
  // A table read without Finish() would accept any key; a reading that
  // stopped at an error has nothing more to refuse.
  if (!finished_ && std::uncaught_exceptions() <= exceptions_at_start_) {
    std::fprintf(stderr, "quorvel-emu: internal error: the scenario table %s was read without Finish()\n",
                 path_.empty() ? "<top>" : path_.c_str());
    std::abort();
  }
}

std::string TableReader::KeyPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

void TableReader::Ask(std::string_view key) const {
  if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.emplace_back(key);
}

void TableReader::Know(std::string_view key) const {
  if (!Asked(key)) accepted_.emplace_back(key);
}

bool TableReader::Asked(std::string_view key) const {
  return std::find(asked_.begin(), asked_.end(), key) != asked_.end() ||
         std::find(accepted_.begin(), accepted_.end(), key) != accepted_.end();
}

std::vector<std::string> TableReader::Known() const {
  std::vector<std::string> known = asked_;
  for (const std::string &key : accepted_) {
    if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) known.push_back(key);
  }
  return known;
}

namespace {

bool Before(const toml::source_position &a, const toml::source_position &b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

}  // namespace

void TableReader::Finish() const {
  finished_ = true;
  const toml::key *first = nullptr;
  for (const auto &[key, value] : table_) {
    (void)value;
    if (Asked(key.str())) continue;
    if (!first || Before(key.source().begin, first->source().begin)) first = &key;
  }
  if (!first) return;
  const std::vector<std::string> known = Known();
  std::string hint = DidYouMean(std::string(first->str()), known);
  if (hint.empty()) hint = fmt::format("expected one of: {}", fmt::join(known, ", "));
  Fail(file_, first->source(), KeyPath(first->str()), "unknown key", hint);
}

const toml::node &TableReader::Require(std::string_view key) const {
  const toml::node *node = Node(key);
  if (!node) Missing(key);
  return *node;
}

bool TableReader::Has(std::string_view key) const {
  Ask(key);
  return table_.contains(key);
}

const toml::node *TableReader::Node(std::string_view key) const {
  Ask(key);
  return table_.get(key);
}

std::optional<bool> TableReader::Bool(std::string_view key) const {
  const toml::node *node = Node(key);
  if (!node) return std::nullopt;
  if (const auto *value = node->as_boolean()) return value->get();
  FailAt(key, fmt::format("expected true or false, found {}", TypeName(*node)));
}

std::optional<std::string> TableReader::String(std::string_view key) const {
  const toml::node *node = Node(key);
  if (!node) return std::nullopt;
  if (const auto *value = node->as_string()) return value->get();
  FailAt(key, fmt::format("expected a string, found {}", TypeName(*node)));
}

std::optional<uint64_t> TableReader::Unsigned(std::string_view key, uint64_t max, std::string_view width_name) const {
  const toml::node *node = Node(key);
  if (!node) return std::nullopt;
  // An integer in range needs no key path, which only an error names.
  if (const auto *integer = node->as_integer();
      integer && integer->get() >= 0 && static_cast<uint64_t>(integer->get()) <= max) {
    return static_cast<uint64_t>(integer->get());
  }
  return ReadUnsigned(file_, *node, KeyPath(key), max, width_name);
}

const toml::table *TableReader::SubTable(std::string_view key) const {
  const toml::node *node = Node(key);
  if (!node) return nullptr;
  if (const auto *table = node->as_table()) return table;
  FailAt(key, fmt::format("expected a table, found {}", TypeName(*node)));
}

const toml::array *TableReader::Array(std::string_view key) const {
  const toml::node *node = Node(key);
  if (!node) return nullptr;
  if (const auto *array = node->as_array()) return array;
  FailAt(key, fmt::format("expected an array, found {}", TypeName(*node)));
}

const toml::array *TableReader::ArrayOfTables(std::string_view key, std::string_view what) const {
  const toml::node *node = Node(key);
  if (!node) return nullptr;
  const auto *array = node->as_array();
  if (!array || (!array->empty() && !array->is_array_of_tables())) {
    FailAt(key, fmt::format("expected an array of tables, found {}", TypeName(*node)),
           fmt::format("write each {} under [[{}]]", what, KeyPath(key)));
  }
  return array;
}

void TableReader::RefuseMisspelling() const {
  std::vector<std::string> absent;
  for (const std::string &key : asked_) {
    if (!table_.contains(key)) absent.push_back(key);
  }
  const toml::key *near = nullptr;
  for (const auto &[key, value] : table_) {
    (void)value;
    if (Asked(key.str()) || DidYouMean(std::string(key.str()), absent).empty()) continue;
    if (!near || Before(key.source().begin, near->source().begin)) near = &key;
  }
  if (near) {
    Fail(file_, near->source(), KeyPath(near->str()), "unknown key", DidYouMean(std::string(near->str()), Known()));
  }
}

void TableReader::Missing(std::string_view key, const std::string &hint) const {
  Ask(key);
  Fail(file_, table_.source(), KeyPath(key), "missing", hint);
}

void TableReader::FailAt(std::string_view key, const std::string &message, const std::string &hint) const {
  Fail(file_, Require(key).source(), KeyPath(key), message, hint);
}

void TableReader::FailHere(const std::string &message, const std::string &hint) const {
  Fail(file_, table_.source(), path_, message, hint);
}

}  // namespace quorvel::emu::scenario_file
