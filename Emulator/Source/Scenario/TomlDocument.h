// A TOML 1.0 document: the scenario and flash-map files are read into this
// small model. Tables keep their keys in file order, and every key and value
// knows the file and the place (line, column) it was written at, so that a
// reader of the document can name the place of each mistake. Nodes live in
// the document's arena and stay put until the document goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::emu::scenario_file {

// A place in a file: 1-based line and column, the column counted in
// characters (code points), not bytes.
struct TomlPosition {
  uint32_t line = 0;
  uint32_t column = 0;
};

// One file read into a document: its name, its text and, once a place in it
// is asked for, where its lines start.
struct TomlSource {
  std::string name;
  std::string text;
  mutable std::vector<uint32_t> line_starts;
  TomlPosition PositionOf(size_t offset) const;
  // The same for a place on a line already known (1-based).
  TomlPosition PositionOnLine(size_t offset, uint32_t line) const;
};

enum class TomlType : uint8_t {
  kString,
  kInteger,
  kFloat,
  kBoolean,
  kOffsetDateTime,
  kLocalDateTime,
  kLocalDate,
  kLocalTime,
  kArray,
  kTable,
};

// A date, a time or both, with the parts its type has.
struct TomlDateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  int offset_minutes = 0;
};

class TomlTable;
class TomlArray;

// Keys are short: compared byte by byte, without a call.
inline bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

class TomlNode {
 public:
  TomlType Type() const { return type_; }
  bool IsString() const { return type_ == TomlType::kString; }
  bool IsTable() const { return type_ == TomlType::kTable; }
  bool IsArray() const { return type_ == TomlType::kArray; }
  // The value when the node holds one of that type, else null.
  const std::string_view *AsString() const { return IsString() ? &text_ : nullptr; }
  const int64_t *AsInteger() const { return type_ == TomlType::kInteger ? &integer_ : nullptr; }
  const double *AsFloat() const { return type_ == TomlType::kFloat ? &float_ : nullptr; }
  const bool *AsBoolean() const { return type_ == TomlType::kBoolean ? &boolean_ : nullptr; }
  const TomlDateTime *AsDateTime() const;
  const TomlTable *AsTable() const;
  const TomlArray *AsArray() const;
  // An integer written in hexadecimal (0x...).
  bool Hexadecimal() const { return (flags_ & kHexadecimal) != 0; }

  // Where the value starts (its first character: the opening quote of a
  // string, the '[' of a table header or an array, the '{' of an inline
  // table), and in which file.
  TomlPosition Where() const;
  const TomlSource &Source() const { return *source_; }
  uint32_t Offset() const { return offset_; }

 protected:
  friend class TomlParser;
  friend class TomlDocument;
  static constexpr uint8_t kHexadecimal = 1;

  TomlType type_ = TomlType::kBoolean;
  uint8_t flags_ = 0;
  uint8_t state_ = 0;  // tables and arrays: how they came to be (TomlParser)
  uint32_t offset_ = 0;
  const TomlSource *source_ = nullptr;
  std::string_view text_;  // a string's value; a date's text as written
  union {
    int64_t integer_;
    double float_;
    bool boolean_;
    const TomlDateTime *date_time_;
  };
};

// A key of a table with the place it was written at.
struct TomlEntry {
  std::string_view key;
  uint32_t key_offset;
  const TomlSource *key_source;
  TomlNode *value;
  TomlPosition KeyWhere() const { return key_source->PositionOf(key_offset); }
};

class TomlTable : public TomlNode {
 public:
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  const TomlEntry *begin() const { return entries_; }
  const TomlEntry *end() const { return entries_ + size_; }
  const TomlEntry *Find(std::string_view key) const {
    // A table of a few keys is looked through; one of many by its index.
    if (index_) return FindIndexed(key);
    for (uint32_t i = 0; i < size_; ++i) {
      if (SameKey(entries_[i].key, key)) return &entries_[i];
    }
    return nullptr;
  }
  const TomlNode *Get(std::string_view key) const {
    const TomlEntry *entry = Find(key);
    return entry ? entry->value : nullptr;
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // A table written inline ({ ... }).
  bool Inline() const;

 private:
  friend class TomlParser;
  friend class TomlDocument;
  friend class TomlNode;
  TomlEntry *FindMutable(std::string_view key) { return const_cast<TomlEntry *>(Find(key)); }
  const TomlEntry *FindIndexed(std::string_view key) const;

  TomlEntry *entries_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  // For a table of many keys: open addressing over the entries, slot =
  // entry index + 1, 0 for none.
  uint32_t *index_ = nullptr;
  uint32_t index_capacity_ = 0;
  // A table defined by a header: the line of the header, counted as the
  // text was read (0 for any other table).
  uint32_t line_ = 0;
};

class TomlArray : public TomlNode {
 public:
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  const TomlNode *Get(size_t index) const { return index < size_ ? items_[index] : nullptr; }
  const TomlNode &operator[](size_t index) const { return *items_[index]; }
  // Every element is a table (an array of tables, or of inline tables).
  bool AllTables() const;

  class Iterator {
   public:
    explicit Iterator(TomlNode *const *at) : at_(at) {}
    const TomlNode &operator*() const { return **at_; }
    Iterator &operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator &other) const { return at_ != other.at_; }

   private:
    TomlNode *const *at_;
  };
  Iterator begin() const { return Iterator(items_); }
  Iterator end() const { return Iterator(items_ + size_); }

 private:
  friend class TomlParser;
  TomlNode **items_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

inline const TomlTable *TomlNode::AsTable() const {
  return IsTable() ? static_cast<const TomlTable *>(this) : nullptr;
}
inline TomlPosition TomlNode::Where() const {
  if (IsTable() && static_cast<const TomlTable *>(this)->line_ != 0) {
    return source_->PositionOnLine(offset_, static_cast<const TomlTable *>(this)->line_);
  }
  return source_->PositionOf(offset_);
}
inline const TomlArray *TomlNode::AsArray() const {
  return IsArray() ? static_cast<const TomlArray *>(this) : nullptr;
}

// The files read and the nodes made from them. Parse() throws ScenarioError
// (QuorvelEmu/ScenarioFile.h) at the place of the first mistake, with what
// is wrong: the document accepts exactly what TOML 1.0 accepts, bar two
// limits of its own (a key of at most 64 parts; arrays and inline tables
// nested at most 100 deep). A UTF-8 byte-order mark may start the text.
class TomlDocument {
 public:
  static constexpr size_t kMaxKeyParts = 64;
  static constexpr size_t kMaxNesting = 100;

  TomlDocument();
  ~TomlDocument();
  TomlDocument(const TomlDocument &) = delete;
  TomlDocument &operator=(const TomlDocument &) = delete;

  // Reads Text, named FileName in messages, into a new root table. The
  // document keeps its own copy of both.
  TomlTable &Parse(std::string_view text, std::string_view file_name);

  // For merging documents (includes): sets Key of Table to Value (in place
  // when the key is there, else appended with the key's place given), and
  // removes a key.
  void Set(TomlTable &table, const TomlEntry &entry);
  static void Erase(TomlTable &table, std::string_view key);
  static TomlTable *MutableTable(const TomlNode *node) {
    return node && node->IsTable() ? const_cast<TomlTable *>(static_cast<const TomlTable *>(node)) : nullptr;
  }

  void *Allocate(size_t size) {
    size = (size + 7) & ~size_t{7};
    if (size > left_) return AllocateBlock(size);
    void *at = free_;
    free_ += size;
    left_ -= size;
    return at;
  }

 private:
  friend class TomlParser;
  void Append(TomlTable &table, const TomlEntry &entry);
  // Allocate() once the block at hand is used up.
  void *AllocateBlock(size_t size);

  std::deque<TomlSource> sources_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char *free_ = nullptr;
  size_t left_ = 0;
};

}  // namespace quorvel::emu::scenario_file
