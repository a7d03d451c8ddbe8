// Reading TOML 1.0 text into a TomlDocument: one pass over the bytes, keys
// and values placed by their byte offset (a line and column is worked out
// only when asked for), strings without escapes kept as views of the text.
#include "Scenario/TomlDocument.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <cstring>
#include <new>

#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu::scenario_file {

TomlPosition TomlSource::PositionOf(size_t offset) const {
  if (line_starts.empty()) {
    line_starts.push_back(0);
    for (const char *at = text.data(), *end = text.data() + text.size();
         (at = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at)))) != nullptr;) {
      ++at;
      line_starts.push_back(static_cast<uint32_t>(at - text.data()));
    }
  }
  offset = std::min(offset, text.size());
  const auto line = std::upper_bound(line_starts.begin(), line_starts.end(), offset) - 1;
  uint32_t column = 1;
  for (size_t at = *line; at < offset; ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++column;
  }
  return TomlPosition{static_cast<uint32_t>(line - line_starts.begin() + 1), column};
}

TomlPosition TomlSource::PositionOnLine(size_t offset, uint32_t line) const {
  offset = std::min(offset, text.size());
  uint32_t column = 1;
  for (size_t at = offset; at > 0 && text[at - 1] != '\n'; --at) {
    if ((static_cast<unsigned char>(text[at - 1]) & 0xC0) != 0x80) ++column;
  }
  return TomlPosition{line, column};
}

namespace {

// How a table or array came to be, which decides how it may be extended.
enum TableState : uint8_t {
  kImplicit,  // named on the way to a table header ([a] of [a.b])
  kExplicit,  // defined by its own header, or an element of an array of tables
  kDotted,    // made by a dotted key (a of a.b = 1)
  kInline,    // written inline: complete as written
  kInlineDotted,  // made by a dotted key inside an inline table
};
enum ArrayState : uint8_t {
  kStaticArray,   // a value: [1, 2]
  kTableArray,    // made by [[headers]]
};

constexpr size_t kIndexedTableSize = 16;

// Printable ASCII but the quote and the backslash: what most strings are
// made of, taken without further checks.
constexpr std::array<bool, 256> PlainStringChars(char quote) {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != quote && c != '\\';
  return plain;
}

// The value of each digit of a base up to 16, -1 for any other byte.
constexpr std::array<int8_t, 256> DigitValues(int base) {
  std::array<int8_t, 256> value{};
  for (int c = 0; c < 256; ++c) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    value[c] = static_cast<int8_t>(digit < base ? digit : -1);
  }
  return value;
}
// Whether the eight bytes at At are all printable ASCII (0x20 to 0x7E).
inline bool AllPrintable(const char *at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof(word));
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  // A byte below 0x20, or above 0x7E (0x7F and all beyond ASCII), sets its
  // high bit in one of the two.
  const uint64_t below = (word - kOnes * 0x20) & ~word & kHigh;
  const uint64_t above = ((word + kOnes * (127 - 0x7E)) | word) & kHigh;
  return (below | above) == 0;
}

constexpr std::array<int8_t, 256> kHexDigits = DigitValues(16);
constexpr std::array<int8_t, 256> kOctalDigits = DigitValues(8);
constexpr std::array<int8_t, 256> kBinaryDigits = DigitValues(2);

uint32_t HashOf(std::string_view key) {
  uint32_t hash = 2166136261u;
  for (const char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

}  // namespace

const TomlDateTime *TomlNode::AsDateTime() const {
  switch (type_) {
    case TomlType::kOffsetDateTime:
    case TomlType::kLocalDateTime:
    case TomlType::kLocalDate:
    case TomlType::kLocalTime:
      return date_time_;
    default:
      return nullptr;
  }
}

bool TomlTable::Inline() const {
  return state_ == kInline || state_ == kInlineDotted;
}

const TomlEntry *TomlTable::FindIndexed(std::string_view key) const {
  for (uint32_t slot = HashOf(key) & (index_capacity_ - 1);; slot = (slot + 1) & (index_capacity_ - 1)) {
    if (index_[slot] == 0) return nullptr;
    const TomlEntry &entry = entries_[index_[slot] - 1];
    if (SameKey(entry.key, key)) return &entry;
  }
}

bool TomlArray::AllTables() const {
  for (uint32_t i = 0; i < size_; ++i) {
    if (!items_[i]->IsTable()) return false;
  }
  return true;
}

TomlDocument::TomlDocument() = default;
TomlDocument::~TomlDocument() = default;

void *TomlDocument::AllocateBlock(size_t size) {
  const size_t block = std::max<size_t>(size, blocks_.empty() ? 4096 : std::min<size_t>(65536, 4096u << blocks_.size()));
  blocks_.emplace_back(new char[block]);
  free_ = blocks_.back().get();
  left_ = block;
  void *at = free_;
  free_ += size;
  left_ -= size;
  return at;
}

void TomlDocument::Append(TomlTable &table, const TomlEntry &entry) {
  if (table.size_ == table.capacity_) {
    const uint32_t capacity = table.capacity_ ? table.capacity_ * 2 : 4;
    auto *entries = static_cast<TomlEntry *>(Allocate(sizeof(TomlEntry) * capacity));
    if (table.size_) std::memcpy(entries, table.entries_, sizeof(TomlEntry) * table.size_);
    table.entries_ = entries;
    table.capacity_ = capacity;
  }
  table.entries_[table.size_++] = entry;
  // A table of many keys is looked up through a hash index of twice its
  // capacity, made anew as it grows.
  if (table.size_ < kIndexedTableSize) return;
  if (table.index_capacity_ < table.capacity_ * 2) {
    table.index_capacity_ = table.capacity_ * 2;
    table.index_ = static_cast<uint32_t *>(Allocate(sizeof(uint32_t) * table.index_capacity_));
    std::memset(table.index_, 0, sizeof(uint32_t) * table.index_capacity_);
    for (uint32_t i = 0; i < table.size_; ++i) {
      uint32_t slot = HashOf(table.entries_[i].key) & (table.index_capacity_ - 1);
      while (table.index_[slot] != 0) slot = (slot + 1) & (table.index_capacity_ - 1);
      table.index_[slot] = i + 1;
    }
    return;
  }
  uint32_t slot = HashOf(entry.key) & (table.index_capacity_ - 1);
  while (table.index_[slot] != 0) slot = (slot + 1) & (table.index_capacity_ - 1);
  table.index_[slot] = table.size_;
}

void TomlDocument::Set(TomlTable &table, const TomlEntry &entry) {
  if (TomlEntry *existing = table.FindMutable(entry.key)) {
    existing->value = entry.value;
    return;
  }
  Append(table, entry);
}

void TomlDocument::Erase(TomlTable &table, std::string_view key) {
  TomlEntry *entry = table.FindMutable(key);
  if (!entry) return;
  std::copy(entry + 1, table.entries_ + table.size_, entry);
  --table.size_;
  if (table.index_) {
    // Rebuilt in place: the entries after the erased one moved down.
    std::memset(table.index_, 0, sizeof(uint32_t) * table.index_capacity_);
    for (uint32_t i = 0; i < table.size_; ++i) {
      uint32_t slot = HashOf(table.entries_[i].key) & (table.index_capacity_ - 1);
      while (table.index_[slot] != 0) slot = (slot + 1) & (table.index_capacity_ - 1);
      table.index_[slot] = i + 1;
    }
  }
}

class TomlParser {
 public:
  // The text is a std::string, so a NUL follows its last byte: the scans
  // of blanks, key characters and plain string characters stop at it as at
  // any other byte they do not take, and need no check of the end.
  TomlParser(TomlDocument &document, const TomlSource &source)
      : document_(document),
        source_(source),
        begin_(source.text.data()),
        at_(begin_),
        end_(begin_ + source.text.size()) {}

  TomlTable &Run() {
    root_ = NewTable(0, kExplicit);
    current_ = root_;
    // A byte-order mark may start the file; it is no part of the document.
    if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;
    while (at_ < end_) {
      SkipBlanks();
      if (at_ == end_) break;
      const char c = *at_;
      if (c == '[') {
        Header();
      } else if (c != '#' && c != '\n' && c != '\r') {
        KeyValue(*current_, kDotted);
      }
      EndOfLine();
    }
    return *root_;
  }

 private:
  struct KeyPart {
    std::string_view text;
    uint32_t offset;
  };
  // The parts of a key, kept in place: a key has at most kMaxKeyParts.
  class KeyParts {
   public:
    KeyParts() = default;
    KeyParts(const KeyParts &) = delete;
    KeyParts &operator=(const KeyParts &other) {
      size_ = other.size_;
      std::copy(other.parts_, other.parts_ + size_, parts_);
      return *this;
    }
    void clear() { size_ = 0; }
    void push_back(const KeyPart &part) { parts_[size_++] = part; }
    size_t size() const { return size_; }
    const KeyPart *data() const { return parts_; }
    const KeyPart &operator[](size_t i) const { return parts_[i]; }
    const KeyPart &back() const { return parts_[size_ - 1]; }

   private:
    KeyPart parts_[TomlDocument::kMaxKeyParts];
    size_t size_ = 0;
  };

  // --- Errors ---------------------------------------------------------------

  [[noreturn]] void FailAt(const char *at, const std::string &message, const std::string &hint = "",
                           const std::string &key = "") const {
    const TomlPosition where = source_.PositionOf(static_cast<size_t>(at - begin_));
    throw ScenarioError{SourceLocation{source_.name, static_cast<int>(where.line), static_cast<int>(where.column)},
                        key, message, hint};
  }

  // What stands at At, for "expected ..., found ...".
  std::string Found(const char *at) const {
    if (at >= end_) return "the end of the file";
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c == '\n' || (c == '\r' && at + 1 < end_ && at[1] == '\n')) return "the end of the line";
    if (c >= 0x21 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
    if (c == ' ') return "a space";
    if (c == '\t') return "a tab";
    if (c >= 0x80) return "a character outside ASCII";
    return fmt::format("the control character 0x{:02X}", c);
  }

  [[noreturn]] void Expected(const char *at, const std::string &what, const std::string &hint = "") const {
    if (at < end_ && static_cast<unsigned char>(*at) >= 0x80) NonAscii(at);
    FailAt(at, fmt::format("expected {}, found {}", what, Found(at)), hint);
  }

  std::string PathOf(const KeyPart *parts, size_t count) const {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
      if (i) path += '.';
      const bool bare = !parts[i].text.empty() && std::all_of(parts[i].text.begin(), parts[i].text.end(), [](char c) {
        return IsBareKeyChar(c);
      });
      if (bare) {
        path += parts[i].text;
      } else {
        path += '"';
        path += parts[i].text;
        path += '"';
      }
    }
    return path;
  }

  // Where the key of Entry was first defined, as seen from At.
  std::string FirstDefined(const TomlEntry &entry, const char *at) const {
    const TomlPosition first = entry.key_source->PositionOf(entry.key_offset);
    if (first.line == source_.PositionOf(static_cast<size_t>(at - begin_)).line) {
      return fmt::format("first defined earlier on this line, at column {}", first.column);
    }
    return fmt::format("first defined at line {}", first.line);
  }

  // The dotted path of the first Count parts of the key at hand, for a
  // message: under the table header it is written under, unless it is in
  // an inline table (whose own key may lie lines away).
  std::string KeyPathOf(size_t count, bool in_header) const {
    std::string path = in_header || depth_ > 0 ? "" : PathOf(header_parts_.data(), header_parts_.size());
    const std::string own = PathOf(parts_.data(), count);
    return path.empty() ? own : path + "." + own;
  }

  // --- Nodes ----------------------------------------------------------------

  template <typename Node>
  Node *NewNode(TomlType type, uint32_t offset) {
    auto *node = new (document_.Allocate(sizeof(Node))) Node();
    node->type_ = type;
    node->offset_ = offset;
    node->source_ = &source_;
    return node;
  }
  TomlTable *NewTable(uint32_t offset, uint8_t state) {
    TomlTable *table = NewNode<TomlTable>(TomlType::kTable, offset);
    table->state_ = state;
    return table;
  }
  // A table placed at the header that starts at Open, on the line at hand.
  TomlTable *HeaderTable(const char *open, uint8_t state) {
    TomlTable *table = NewTable(OffsetOf(open), state);
    table->line_ = line_;
    return table;
  }
  void Add(TomlTable &table, const KeyPart &key, TomlNode *value) {
    document_.Append(table, TomlEntry{key.text, key.offset, &source_, value});
  }
  void Push(TomlArray &array, TomlNode *value) {
    if (array.size_ == array.capacity_) {
      const uint32_t capacity = array.capacity_ ? array.capacity_ * 2 : 4;
      auto **items = static_cast<TomlNode **>(document_.Allocate(sizeof(TomlNode *) * capacity));
      if (array.size_) std::memcpy(items, array.items_, sizeof(TomlNode *) * array.size_);
      array.items_ = items;
      array.capacity_ = capacity;
    }
    array.items_[array.size_++] = value;
  }
  uint32_t OffsetOf(const char *at) const { return static_cast<uint32_t>(at - begin_); }
  std::string_view Keep(std::string_view text) {
    char *copy = static_cast<char *>(document_.Allocate(text.size() ? text.size() : 1));
    std::memcpy(copy, text.data(), text.size());
    return std::string_view(copy, text.size());
  }

  // --- Layout ---------------------------------------------------------------

  static bool IsBareKeyChar(char c) { return kBareKeyChars[static_cast<unsigned char>(c)]; }
  static constexpr auto kBareKeyChars = [] {
    std::array<bool, 256> bare{};
    for (int c = 0; c < 256; ++c) {
      bare[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    return bare;
  }();

  void SkipBlanks() {
    while (*at_ == ' ' || *at_ == '\t') ++at_;
  }

  // A comment from its '#' to the end of the line (not taken).
  void SkipComment() {
    ++at_;
    while (at_ < end_) {
      // Printable ASCII, what comments are mostly made of, eight bytes at a
      // time, then tabs too a byte at a time.
      const char *at = at_;
      while (end_ - at >= 8 && AllPrintable(at)) at += 8;
      while (kPlainComment[static_cast<unsigned char>(*at)]) ++at;
      at_ = at;
      if (at_ >= end_) return;
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '\n') return;
      if (c == '\r') {
        if (at_ + 1 < end_ && at_[1] == '\n') return;
        FailAt(at_, "a carriage return without a line feed in a comment");
      }
      if (c < 0x20 && c != '\t') FailAt(at_, fmt::format("the control character 0x{:02X} in a comment", c));
      if (c == 0x7F) FailAt(at_, "the control character 0x7F in a comment");
      if (c >= 0x80) {
        at_ = Utf8(at_, "a comment");
      } else {
        ++at_;
      }
    }
  }

  // Takes the end of a line (LF or CRLF); false when there is none at At.
  bool TakeNewline() {
    if (at_ < end_ && *at_ == '\n') {
      ++at_;
      ++line_;
      return true;
    }
    if (at_ + 1 < end_ && at_[0] == '\r' && at_[1] == '\n') {
      at_ += 2;
      ++line_;
      return true;
    }
    return false;
  }

  // After a key/value pair or a header: blanks, a comment, then the end of
  // the line or of the file.
  void EndOfLine() {
    SkipBlanks();
    if (at_ < end_ && *at_ == '#') SkipComment();
    if (at_ == end_ || TakeNewline()) return;
    if (*at_ == '\r') FailAt(at_, "a carriage return without a line feed");
    if (static_cast<unsigned char>(*at_) >= 0x80) NonAscii(at_);
    Expected(at_, "the end of the line", "each key/value pair and each table header takes a line of its own");
  }

  // Blanks, comments and line ends inside an array.
  void SkipArraySpace() {
    for (;;) {
      SkipBlanks();
      if (at_ < end_ && *at_ == '#') SkipComment();
      if (!TakeNewline()) return;
    }
  }

  [[noreturn]] void NonAscii(const char *at) const {
    FailAt(at, "a character outside ASCII outside a string or comment",
           "keys are ASCII letters, digits, - and _; other text goes in a quoted string");
  }

  // Checks the UTF-8 sequence at At, in What; returns the byte after it.
  const char *Utf8(const char *at, const char *what, uint32_t *code_point = nullptr) const {
    const auto byte = [&](const char *p) { return static_cast<unsigned char>(*p); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t value = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, least = 0x10000;
    } else {
      FailAt(at, fmt::format("invalid UTF-8 in {}: the byte 0x{:02X} starts no character", what, lead));
    }
    if (static_cast<size_t>(end_ - at) < length) FailAt(at, fmt::format("invalid UTF-8 in {}: a cut-off character", what));
    for (size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) FailAt(at, fmt::format("invalid UTF-8 in {}: a cut-off character", what));
      value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      FailAt(at, fmt::format("invalid UTF-8 in {}: not the encoding of a character", what));
    }
    if (code_point) *code_point = value;
    return at + length;
  }

  // --- Keys -----------------------------------------------------------------

  // A key of one or more parts (a.b."c d") into parts_.
  void Key() {
    parts_.clear();
    const char *start = at_;
    for (;;) {
      if (at_ >= end_) Expected(at_, "a key");
      const char c = *at_;
      const uint32_t offset = OffsetOf(at_);
      if (parts_.size() == TomlDocument::kMaxKeyParts) {
        FailAt(start, fmt::format("a key of more than {} parts", TomlDocument::kMaxKeyParts),
               "dotted keys and table headers nest one table per part");
      }
      if (IsBareKeyChar(c)) {
        const char *first = at_;
        while (IsBareKeyChar(*at_)) ++at_;
        parts_.push_back(KeyPart{std::string_view(first, static_cast<size_t>(at_ - first)), offset});
      } else if (c == '"') {
        if (at_ + 2 < end_ && at_[1] == '"' && at_[2] == '"') {
          FailAt(at_, "a multi-line string as a key", "a quoted key is a single-line string");
        }
        parts_.push_back(KeyPart{BasicString(), offset});
      } else if (c == '\'') {
        if (at_ + 2 < end_ && at_[1] == '\'' && at_[2] == '\'') {
          FailAt(at_, "a multi-line string as a key", "a quoted key is a single-line string");
        }
        parts_.push_back(KeyPart{LiteralString(), offset});
      } else {
        if (static_cast<unsigned char>(c) >= 0x80) NonAscii(at_);
        Expected(at_, "a key", "a bare key is ASCII letters, digits, - and _; any other goes in quotes");
      }
      SkipBlanks();
      if (at_ >= end_ || *at_ != '.') return;
      ++at_;
      SkipBlanks();
    }
  }

  // --- Tables ---------------------------------------------------------------

  // [a.b.c] or [[a.b.c]]: the tables on the way are made as needed, and
  // the last part is defined (or, for [[...]], gets a new table).
  void Header() {
    const char *open = at_;
    const bool array = at_ + 1 < end_ && at_[1] == '[';
    at_ += array ? 2 : 1;
    SkipBlanks();
    Key();
    if (array) {
      if (at_ + 1 >= end_ || at_[0] != ']' || at_[1] != ']') {
        Expected(at_, "']]' to close the header of an array of tables");
      }
      at_ += 2;
    } else {
      if (at_ >= end_ || *at_ != ']') Expected(at_, "']' to close the table header");
      ++at_;
    }
    header_parts_ = parts_;
    TomlTable *table = root_;
    for (size_t i = 0; i + 1 < parts_.size(); ++i) {
      TomlEntry *entry = table->FindMutable(parts_[i].text);
      if (!entry) {
        TomlTable *made = HeaderTable(open, kImplicit);
        Add(*table, parts_[i], made);
        table = made;
        continue;
      }
      table = Descend(*entry, i);
    }
    const KeyPart &last = parts_.back();
    TomlEntry *entry = table->FindMutable(last.text);
    if (array) {
      TomlArray *tables = nullptr;
      if (!entry) {
        tables = NewNode<TomlArray>(TomlType::kArray, OffsetOf(open));
        tables->state_ = kTableArray;
        Add(*table, last, tables);
      } else if (entry->value->IsArray() && entry->value->state_ == kTableArray) {
        tables = static_cast<TomlArray *>(entry->value);
      } else {
        FailAt(Begin(last), entry->value->IsArray() ? "an array given as a value cannot take [[tables]]"
                                                    : fmt::format("already defined as {}", Kind(*entry->value)),
               FirstDefined(*entry, Begin(last)), KeyPathOf(parts_.size(), true));
      }
      current_ = HeaderTable(open, kExplicit);
      Push(*tables, current_);
      return;
    }
    if (!entry) {
      current_ = HeaderTable(open, kExplicit);
      Add(*table, last, current_);
      return;
    }
    if (entry->value->IsTable() && entry->value->state_ == kImplicit) {
      // Defined here at last: it is placed at its own header.
      entry->value->state_ = kExplicit;
      entry->value->offset_ = OffsetOf(open);
      static_cast<TomlTable *>(entry->value)->line_ = line_;
      current_ = static_cast<TomlTable *>(entry->value);
      return;
    }
    std::string message = "table defined twice";
    if (entry->value->IsTable() && entry->value->state_ == kDotted) {
      message = "table already defined by dotted keys";
    } else if (entry->value->IsTable() && static_cast<TomlTable *>(entry->value)->Inline()) {
      message = "table already defined inline";
    } else if (!entry->value->IsTable()) {
      message = fmt::format("already defined as {}", Kind(*entry->value));
    }
    FailAt(Begin(last), message, FirstDefined(*entry, Begin(last)), KeyPathOf(parts_.size(), true));
  }

  const char *Begin(const KeyPart &part) const { return begin_ + part.offset; }

  static std::string Kind(const TomlNode &node) {
    switch (node.Type()) {
      case TomlType::kString:
        return "a string";
      case TomlType::kInteger:
        return "an integer";
      case TomlType::kFloat:
        return "a floating-point number";
      case TomlType::kBoolean:
        return "a boolean";
      case TomlType::kOffsetDateTime:
      case TomlType::kLocalDateTime:
        return "a date-time";
      case TomlType::kLocalDate:
        return "a date";
      case TomlType::kLocalTime:
        return "a time";
      case TomlType::kArray:
        return "an array";
      case TomlType::kTable:
        return static_cast<const TomlTable &>(node).Inline() ? "an inline table" : "a table";
    }
    return "a value";
  }

  // The table a header goes through at part Index (a table, or the last
  // table of an array of tables).
  TomlTable *Descend(TomlEntry &entry, size_t index) {
    TomlNode *node = entry.value;
    if (node->IsTable() && !static_cast<TomlTable *>(node)->Inline()) return static_cast<TomlTable *>(node);
    if (node->IsArray() && node->state_ == kTableArray) {
      auto *tables = static_cast<TomlArray *>(node);
      return static_cast<TomlTable *>(tables->items_[tables->size_ - 1]);
    }
    FailAt(Begin(parts_[index]),
           node->IsArray() ? "an array given as a value cannot take tables"
                           : fmt::format("already defined as {}, not a table to add to", Kind(*node)),
           FirstDefined(entry, Begin(parts_[index])), KeyPathOf(index + 1, true));
  }

  // key = value into Table; the tables a dotted key makes get State
  // (kDotted, or kInlineDotted inside an inline table).
  void KeyValue(TomlTable &table, uint8_t state) {
    Key();
    TomlTable *into = &table;
    for (size_t i = 0; i + 1 < parts_.size(); ++i) {
      TomlEntry *entry = into->FindMutable(parts_[i].text);
      if (!entry) {
        TomlTable *made = NewTable(parts_[i].offset, state);
        Add(*into, parts_[i], made);
        into = made;
        continue;
      }
      // A dotted key adds only to the tables dotted keys of this same
      // table (or inline table) made, and goes through one only named on
      // the way to a header so far.
      const bool through_implicit = entry->value->IsTable() && entry->value->state_ == kImplicit && state == kDotted;
      if (!through_implicit && (!entry->value->IsTable() || entry->value->state_ != state)) {
        std::string message;
        if (entry->value->IsTable()) {
          message = static_cast<TomlTable *>(entry->value)->Inline() ? "an inline table cannot be added to"
                                                     : "a table defined by a header cannot be added to by a dotted key";
        } else {
          message = fmt::format("already defined as {}, not a table to add to", Kind(*entry->value));
        }
        FailAt(Begin(parts_[i]), message, FirstDefined(*entry, Begin(parts_[i])), KeyPathOf(i + 1, false));
      }
      into = static_cast<TomlTable *>(entry->value);
    }
    // A table only named on the way to a header that a dotted key puts its
    // value in is defined by that key (one it only goes through is not).
    if (into->state_ == kImplicit && state == kDotted) into->state_ = kDotted;
    // The key is kept before the value is read: the value's own keys reuse
    // parts_.
    const KeyPart last = parts_.back();
    if (const TomlEntry *entry = into->FindMutable(last.text)) {
      FailAt(Begin(last), "defined twice", FirstDefined(*entry, Begin(last)), KeyPathOf(parts_.size(), false));
    }
    SkipBlanks();
    if (at_ >= end_ || *at_ != '=') Expected(at_, "'=' after the key");
    ++at_;
    SkipBlanks();
    TomlNode *value = Value();
    Add(*into, last, value);
  }

  // --- Values ---------------------------------------------------------------

  TomlNode *Value() {
    if (at_ >= end_ || *at_ == '\n' || *at_ == '\r' || *at_ == '#') Expected(at_, "a value");
    const char *start = at_;
    const char c = *at_;
    if (c == '"' || c == '\'') {
      const bool multi_line = at_ + 2 < end_ && at_[1] == c && at_[2] == c;
      TomlNode *node = NewNode<TomlNode>(TomlType::kString, OffsetOf(start));
      node->text_ = c == '"' ? (multi_line ? MultiLineBasicString() : BasicString())
                             : (multi_line ? MultiLineLiteralString() : LiteralString());
      return node;
    }
    if (c == '[') return Array();
    if (c == '{') return InlineTable();
    if (c == 't' || c == 'f') {
      const std::string_view word = c == 't' ? "true" : "false";
      if (static_cast<size_t>(end_ - at_) >= word.size() && std::string_view(at_, word.size()) == word) {
        at_ += word.size();
        if (at_ < end_ && IsBareKeyChar(*at_)) Expected(at_, "the end of the value");
        TomlNode *node = NewNode<TomlNode>(TomlType::kBoolean, OffsetOf(start));
        node->boolean_ = c == 't';
        return node;
      }
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'i' || c == 'n') return NumberOrDate();
    if (static_cast<unsigned char>(c) >= 0x80) NonAscii(at_);
    Expected(at_, "a value", "a string in quotes, a number, true or false, a date, an array or an inline table");
  }

  TomlNode *Array() {
    if (++depth_ > TomlDocument::kMaxNesting) {
      FailAt(at_, fmt::format("arrays and inline tables nested more than {} deep", TomlDocument::kMaxNesting));
    }
    auto *array = NewNode<TomlArray>(TomlType::kArray, OffsetOf(at_));
    array->state_ = kStaticArray;
    ++at_;
    for (;;) {
      SkipArraySpace();
      if (at_ < end_ && *at_ == ']') break;
      Push(*array, Value());
      SkipArraySpace();
      if (at_ < end_ && *at_ == ',') {
        ++at_;
        continue;
      }
      if (at_ < end_ && *at_ == ']') break;
      Expected(at_, "',' or ']' in the array");
    }
    ++at_;
    --depth_;
    return array;
  }

  TomlNode *InlineTable() {
    if (++depth_ > TomlDocument::kMaxNesting) {
      FailAt(at_, fmt::format("arrays and inline tables nested more than {} deep", TomlDocument::kMaxNesting));
    }
    TomlTable *table = NewTable(OffsetOf(at_), kInline);
    ++at_;
    SkipBlanks();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      --depth_;
      return table;
    }
    for (;;) {
      SkipBlanks();
      if (at_ < end_ && (*at_ == '\n' || *at_ == '\r' || *at_ == '#')) {
        FailAt(at_, "an inline table continues past the end of its line", "an inline table is written on one line");
      }
      if (at_ < end_ && *at_ == '}') FailAt(at_, "a comma before '}' in an inline table", "leave out the last comma");
      KeyValue(*table, kInlineDotted);
      SkipBlanks();
      if (at_ < end_ && *at_ == ',') {
        ++at_;
        continue;
      }
      if (at_ < end_ && *at_ == '}') break;
      if (at_ >= end_ || *at_ == '\n' || *at_ == '\r' || *at_ == '#') {
        FailAt(at_, "an inline table continues past the end of its line", "an inline table is written on one line");
      }
      Expected(at_, "',' or '}' in the inline table");
    }
    ++at_;
    --depth_;
    return table;
  }

  // --- Strings --------------------------------------------------------------

  // The characters a string may hold as they are: tab and all but the
  // control characters. Returns the byte after the one at At, having
  // checked a UTF-8 sequence.
  const char *StringChar(const char *at, const char *what) const {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c >= 0x80) return Utf8(at, what);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      if (c == '\n' || c == '\r') {
        FailAt(at, "a string without its closing quote on its line",
               "a single-line string ends on its line; \"\"\" or ''' begin a multi-line one");
      }
      FailAt(at, fmt::format("the control character 0x{:02X} in {}", c, what), "write it as an escape (\\u00XX)");
    }
    return at + 1;
  }

  void AppendUtf8(uint32_t code_point) {
    if (code_point < 0x80) {
      scratch_ += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      scratch_ += static_cast<char>(0xC0 | (code_point >> 6));
      scratch_ += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      scratch_ += static_cast<char>(0xE0 | (code_point >> 12));
      scratch_ += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      scratch_ += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      scratch_ += static_cast<char>(0xF0 | (code_point >> 18));
      scratch_ += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      scratch_ += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      scratch_ += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }

  // The escape at at_ (its backslash) appended to scratch_.
  void Escape() {
    const char *slash = at_;
    if (at_ + 1 >= end_) FailAt(slash, "a backslash at the end of the file");
    const char c = at_[1];
    at_ += 2;
    switch (c) {
      case 'b':
        scratch_ += '\b';
        return;
      case 't':
        scratch_ += '\t';
        return;
      case 'n':
        scratch_ += '\n';
        return;
      case 'f':
        scratch_ += '\f';
        return;
      case 'r':
        scratch_ += '\r';
        return;
      case '"':
        scratch_ += '"';
        return;
      case '\\':
        scratch_ += '\\';
        return;
      case 'u':
      case 'U': {
        const size_t digits = c == 'u' ? 4 : 8;
        uint32_t value = 0;
        for (size_t i = 0; i < digits; ++i) {
          if (at_ + i >= end_ || !std::isxdigit(static_cast<unsigned char>(at_[i]))) {
            FailAt(slash, fmt::format("\\{} takes {} hex digits", c, digits));
          }
          const char d = at_[i];
          value = value * 16 + static_cast<uint32_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
        }
        at_ += digits;
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
          FailAt(slash, fmt::format("\\{} escape of U+{:X}, which is not a character", c, value),
                 "a surrogate or a value above U+10FFFF names no character");
        }
        AppendUtf8(value);
        return;
      }
      default:
        FailAt(slash, fmt::format("unknown escape \\{}", c >= 0x21 && c < 0x7F ? std::string(1, c) : Found(slash + 1)),
               "the escapes are \\b \\t \\n \\f \\r \\\" \\\\ \\uXXXX \\UXXXXXXXX");
    }
  }

  // The characters a string takes without further checks.
  static constexpr std::array<bool, 256> kPlainComment = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
    plain['\t'] = true;
    return plain;
  }();
  static constexpr std::array<bool, 256> kPlainBasic = PlainStringChars('"');
  static constexpr std::array<bool, 256> kPlainLiteral = PlainStringChars('\'');

  // "...": the value, a view of the text when it holds no escape.
  std::string_view BasicString() {
    const char *open = at_++;
    const char *run = at_;
    while (kPlainBasic[static_cast<unsigned char>(*at_)]) ++at_;
    bool escaped = false;
    for (;;) {
      if (at_ >= end_) FailAt(open, "a string without its closing quote");
      const char c = *at_;
      if (c == '"') break;
      if (c == '\\') {
        if (!escaped) scratch_.assign(run, static_cast<size_t>(at_ - run));
        escaped = true;
        Escape();
        run = at_;
        continue;
      }
      const char *next = StringChar(at_, "a string");
      if (escaped) scratch_.append(at_, static_cast<size_t>(next - at_));
      at_ = next;
    }
    std::string_view value = escaped ? Keep(scratch_) : std::string_view(run, static_cast<size_t>(at_ - run));
    ++at_;
    return value;
  }

  // '...': the text as it is.
  std::string_view LiteralString() {
    const char *open = at_++;
    const char *first = at_;
    for (;;) {
      while (kPlainLiteral[static_cast<unsigned char>(*at_)]) ++at_;
      if (at_ >= end_) FailAt(open, "a string without its closing quote");
      if (*at_ == '\'') break;
      at_ = StringChar(at_, "a string");
    }
    std::string_view value(first, static_cast<size_t>(at_ - first));
    ++at_;
    return value;
  }

  // A character of a multi-line string into scratch_, line ends as LF; a
  // carriage return without its line feed is refused.
  void MultiLineChar(const char *what) {
    const char c = *at_;
    if (c == '\n') {
      scratch_ += '\n';
      ++at_;
      ++line_;
      return;
    }
    if (c == '\r') {
      if (at_ + 1 < end_ && at_[1] == '\n') {
        scratch_ += '\n';
        at_ += 2;
        ++line_;
        return;
      }
      FailAt(at_, fmt::format("a carriage return without a line feed in {}", what));
    }
    const char *next = StringChar(at_, what);
    scratch_.append(at_, static_cast<size_t>(next - at_));
    at_ = next;
  }

  // At a run of Quote characters inside a multi-line string: true when it
  // closes the string (the quotes before the last three are the string's).
  bool Closes(char quote) {
    size_t run = 0;
    while (at_ + run < end_ && at_[run] == quote) ++run;
    if (run < 3) {
      scratch_.append(at_, run);
      at_ += run;
      return false;
    }
    if (run > 5) FailAt(at_ + 5, fmt::format("more than two {} quotes before the end of a multi-line string", quote == '"' ? "double" : "single"), "escape them, or end the string sooner");
    scratch_.append(at_, run - 3);
    at_ += run;
    return true;
  }

  std::string_view MultiLineBasicString() {
    const char *open = at_;
    at_ += 3;
    // A line end right after the opening quotes is not part of the string.
    (void)TakeNewline();
    scratch_.clear();
    for (;;) {
      if (at_ >= end_) FailAt(open, "a multi-line string without its closing \"\"\"");
      const char c = *at_;
      if (c == '"') {
        if (Closes('"')) break;
        continue;
      }
      if (c == '\\') {
        // A backslash that ends a line takes the whitespace and line ends
        // after it.
        const char *after = at_ + 1;
        while (after < end_ && (*after == ' ' || *after == '\t')) ++after;
        if (after < end_ && (*after == '\n' || (*after == '\r' && after + 1 < end_ && after[1] == '\n'))) {
          at_ = after;
          while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' ||
                                (*at_ == '\r' && at_ + 1 < end_ && at_[1] == '\n'))) {
            if (*at_ != ' ' && *at_ != '\t') ++line_;
            at_ += *at_ == '\r' ? 2 : 1;
          }
          continue;
        }
        Escape();
        continue;
      }
      MultiLineChar("a multi-line string");
    }
    return Keep(scratch_);
  }

  std::string_view MultiLineLiteralString() {
    const char *open = at_;
    at_ += 3;
    // A line end right after the opening quotes is not part of the string.
    (void)TakeNewline();
    scratch_.clear();
    for (;;) {
      if (at_ >= end_) FailAt(open, "a multi-line string without its closing '''");
      if (*at_ == '\'') {
        if (Closes('\'')) break;
        continue;
      }
      MultiLineChar("a multi-line string");
    }
    return Keep(scratch_);
  }

  // --- Numbers and dates ----------------------------------------------------

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Reads DIGITS of Count at At into Value; false when they are not there.
  bool Digits(const char *at, size_t count, int &value) const {
    if (static_cast<size_t>(end_ - at) < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!IsDigit(at[i])) return false;
      value = value * 10 + (at[i] - '0');
    }
    return true;
  }

  // After a value: what may follow it on its line.
  bool Ends(const char *at) const {
    if (at >= end_) return true;
    const char c = *at;
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' || c == '#';
  }

  // HH:MM:SS[.fraction] at at_ into Value.
  void Time(const char *start, TomlDateTime &value) {
    if (end_ - at_ < 5 || !Digits(at_, 2, value.hour) || at_[2] != ':' || !Digits(at_ + 3, 2, value.minute)) {
      FailAt(start, "a time is written HH:MM:SS");
    }
    if (end_ - at_ < 8 || at_[5] != ':' || !Digits(at_ + 6, 2, value.second)) {
      FailAt(start, "a time is written HH:MM:SS", "the seconds may not be left out");
    }
    if (value.hour > 23 || value.minute > 59 || value.second > 60) {
      FailAt(start, fmt::format("{:02}:{:02}:{:02} is no time of day", value.hour, value.minute, value.second));
    }
    at_ += 8;
    if (at_ < end_ && *at_ == '.') {
      ++at_;
      if (at_ >= end_ || !IsDigit(*at_)) FailAt(start, "a fraction of a second without digits");
      uint32_t nanosecond = 0, scale = 100000000;
      while (at_ < end_ && IsDigit(*at_)) {
        nanosecond += static_cast<uint32_t>(*at_ - '0') * scale;
        scale /= 10;
        ++at_;
      }
      value.nanosecond = nanosecond;
    }
  }

  TomlNode *Date(const char *start) {
    auto *value = static_cast<TomlDateTime *>(document_.Allocate(sizeof(TomlDateTime)));
    *value = TomlDateTime{};
    TomlType type = TomlType::kLocalTime;
    at_ = start;
    if (at_ + 4 < end_ && at_[4] == '-') {
      if (!Digits(at_, 4, value->year) || at_[4] != '-' || !Digits(at_ + 5, 2, value->month) || at_ + 7 >= end_ ||
          at_[7] != '-' || !Digits(at_ + 8, 2, value->day)) {
        FailAt(start, "a date is written YYYY-MM-DD");
      }
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const bool leap = (value->year % 4 == 0 && value->year % 100 != 0) || value->year % 400 == 0;
      if (value->month < 1 || value->month > 12 || value->day < 1 ||
          value->day > kDays[value->month - 1] + (value->month == 2 && leap ? 1 : 0)) {
        FailAt(start, fmt::format("{:04}-{:02}-{:02} is no date", value->year, value->month, value->day));
      }
      at_ += 10;
      type = TomlType::kLocalDate;
      const bool time = at_ < end_ && (*at_ == 'T' || *at_ == 't' || (*at_ == ' ' && at_ + 1 < end_ && IsDigit(at_[1])));
      if (time) {
        ++at_;
        Time(start, *value);
        type = TomlType::kLocalDateTime;
        if (at_ < end_ && (*at_ == 'Z' || *at_ == 'z')) {
          ++at_;
          type = TomlType::kOffsetDateTime;
        } else if (at_ < end_ && (*at_ == '+' || *at_ == '-')) {
          int hours = 0, minutes = 0;
          if (!Digits(at_ + 1, 2, hours) || at_ + 3 >= end_ || at_[3] != ':' || !Digits(at_ + 4, 2, minutes)) {
            FailAt(start, "a time offset is written Z, +HH:MM or -HH:MM");
          }
          if (hours > 23 || minutes > 59) FailAt(start, "a time offset beyond 23:59");
          value->offset_minutes = (*at_ == '-' ? -1 : 1) * (hours * 60 + minutes);
          at_ += 6;
          type = TomlType::kOffsetDateTime;
        }
      }
    } else {
      Time(start, *value);
    }
    if (!Ends(at_)) Expected(at_, "the end of the date or time");
    TomlNode *node = NewNode<TomlNode>(type, OffsetOf(start));
    node->date_time_ = value;
    node->text_ = std::string_view(start, static_cast<size_t>(at_ - start));
    return node;
  }

  // Digits with single underscores between them (1_000), of a base, into
  // scratch_ without the underscores; the byte after them.
  const char *DigitRun(const char *at, int base, const char *start, const char *what) {
    const auto digit = [&](char c) {
      if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      return c >= '0' && c < static_cast<char>('0' + base);
    };
    if (at >= end_ || !digit(*at)) FailAt(start, fmt::format("{} without digits", what));
    while (at < end_) {
      if (digit(*at)) {
        scratch_ += *at++;
      } else if (*at == '_') {
        if (at + 1 >= end_ || !digit(at[1])) FailAt(at, "an underscore in a number stands between two digits");
        ++at;
      } else {
        break;
      }
    }
    return at;
  }

  TomlNode *NumberOrDate() {
    const char *start = at_;
    // A date (1979-05-27) or a time (07:32:00) starts with its digits.
    if (IsDigit(*at_)) {
      size_t digits = 0;
      while (at_ + digits < end_ && IsDigit(at_[digits])) ++digits;
      if ((digits == 4 && at_ + 4 < end_ && at_[4] == '-') || (digits == 2 && at_ + 2 < end_ && at_[2] == ':')) {
        return Date(start);
      }
    }
    bool negative = false;
    const char *at = at_;
    if (*at == '+' || *at == '-') negative = *at++ == '-';
    // inf and nan, signed or not.
    if (static_cast<size_t>(end_ - at) >= 3 && (std::string_view(at, 3) == "inf" || std::string_view(at, 3) == "nan")) {
      const bool infinity = at[0] == 'i';
      at_ = at + 3;
      if (!Ends(at_)) Expected(at_, "the end of the number");
      TomlNode *node = NewNode<TomlNode>(TomlType::kFloat, OffsetOf(start));
      node->float_ = infinity ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      if (negative) node->float_ = -node->float_;
      return node;
    }
    if (at >= end_ || !IsDigit(*at)) FailAt(start, "a number without digits");
    // 0x, 0o, 0b: unsigned, no sign.
    if (at[0] == '0' && at + 1 < end_ && (at[1] == 'x' || at[1] == 'o' || at[1] == 'b')) {
      if (at != start) FailAt(start, "a sign before a hexadecimal, octal or binary integer");
      const int base = at[1] == 'x' ? 16 : at[1] == 'o' ? 8 : 2;
      const std::array<int8_t, 256> &digits = base == 16 ? kHexDigits : base == 8 ? kOctalDigits : kBinaryDigits;
      const auto digit = [&](const char *p) { return digits[static_cast<unsigned char>(*p)]; };
      // Digits with single underscores between them, read as they are
      // scanned; a value beyond the range is refused once the number has
      // been read to its end.
      at += 2;
      if (digit(at) < 0) FailAt(start, fmt::format("{} without digits", base == 16 ? "0x" : base == 8 ? "0o" : "0b"));
      uint64_t value = 0;
      bool beyond = false;
      for (;;) {
        const int value_of = digit(at);
        if (value_of >= 0) {
          const auto next = static_cast<uint64_t>(value_of);
          if (value > (static_cast<uint64_t>(INT64_MAX) - next) / static_cast<uint64_t>(base)) beyond = true;
          value = value * static_cast<uint64_t>(base) + next;
          ++at;
        } else if (*at == '_') {
          if (digit(at + 1) < 0) FailAt(at, "an underscore in a number stands between two digits");
          ++at;
        } else {
          break;
        }
      }
      at_ = at;
      if (!Ends(at_)) Expected(at_, "the end of the number");
      if (beyond) {
        FailAt(start, fmt::format("{} is beyond the 64-bit range of integers", std::string_view(start, static_cast<size_t>(at_ - start))),
               "an integer holds -2^63 to 2^63-1");
      }
      TomlNode *node = NewNode<TomlNode>(TomlType::kInteger, OffsetOf(start));
      node->integer_ = static_cast<int64_t>(value);
      if (base == 16) node->flags_ |= TomlNode::kHexadecimal;
      return node;
    }
    // Plain decimal digits, the common case, are read as they stand.
    const char *digits = at;
    {
      const char *end = at;
      uint64_t value = 0;
      while (end < end_ && IsDigit(*end) && end - at < 18) value = value * 10 + static_cast<uint64_t>(*end++ - '0');
      const bool plain = end < end_ ? (*end != '_' && *end != '.' && *end != 'e' && *end != 'E' && !IsDigit(*end))
                                    : true;
      if (plain && (*at != '0' || end - at == 1)) {
        at_ = end;
        if (!Ends(at_)) Expected(at_, "the end of the number");
        TomlNode *node = NewNode<TomlNode>(TomlType::kInteger, OffsetOf(start));
        node->integer_ = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
        return node;
      }
    }
    scratch_.clear();
    if (negative) scratch_ += '-';
    at = DigitRun(at, 10, start, "a number");
    if (*digits == '0' && at - digits > 1) FailAt(start, "a number with a leading zero", "write 0x, 0o or 0b for other bases");
    bool is_float = false;
    if (at < end_ && *at == '.') {
      is_float = true;
      scratch_ += '.';
      at = DigitRun(at + 1, 10, start, "a fraction");
    }
    if (at < end_ && (*at == 'e' || *at == 'E')) {
      is_float = true;
      scratch_ += 'e';
      ++at;
      if (at < end_ && (*at == '+' || *at == '-')) scratch_ += *at++;
      at = DigitRun(at, 10, start, "an exponent");
    }
    at_ = at;
    if (!Ends(at_)) Expected(at_, "the end of the number");
    const std::string_view written(start, static_cast<size_t>(at_ - start));
    if (is_float) {
      TomlNode *node = NewNode<TomlNode>(TomlType::kFloat, OffsetOf(start));
      double value = 0;
      const auto result = std::from_chars(scratch_.data(), scratch_.data() + scratch_.size(), value);
      if (result.ec == std::errc::result_out_of_range) {
        // Too small a number is zero, with its sign; too large is beyond
        // what a 64-bit floating-point number holds.
        const size_t e = scratch_.find('e');
        if (e == std::string::npos || scratch_[e + 1] != '-') {
          FailAt(start, fmt::format("{} is beyond the range of a 64-bit floating-point number", written),
                 "write inf for an infinite value");
        }
        value = negative ? -0.0 : 0.0;
      } else if (result.ec != std::errc() || result.ptr != scratch_.data() + scratch_.size()) {
        FailAt(start, fmt::format("{} is not a number", written));
      }
      node->float_ = value;
      return node;
    }
    int64_t value = 0;
    const auto result = std::from_chars(scratch_.data(), scratch_.data() + scratch_.size(), value);
    if (result.ec != std::errc() || result.ptr != scratch_.data() + scratch_.size()) {
      FailAt(start, fmt::format("{} is beyond the 64-bit range of integers", written),
             "an integer holds -2^63 to 2^63-1; write larger unsigned values as a string \"0x...\"");
    }
    TomlNode *node = NewNode<TomlNode>(TomlType::kInteger, OffsetOf(start));
    node->integer_ = value;
    return node;
  }

  TomlDocument &document_;
  const TomlSource &source_;
  const char *begin_;
  const char *at_;
  const char *end_;
  TomlTable *root_ = nullptr;
  TomlTable *current_ = nullptr;
  size_t depth_ = 0;
  // The line at at_, counted at each line end taken.
  uint32_t line_ = 1;
  KeyParts parts_;
  // The key of the table header at hand.
  KeyParts header_parts_;
  std::string scratch_;
};

TomlTable &TomlDocument::Parse(std::string_view text, std::string_view file_name) {
  TomlSource &source = sources_.emplace_back();
  source.name = std::string(file_name);
  source.text = std::string(text);
  return TomlParser(*this, source).Run();
}

}  // namespace quorvel::emu::scenario_file
