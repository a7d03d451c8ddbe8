// Reading a parsed TOML scenario with precise errors: every accessor knows the
// dotted key path and the source position of what it reads, and every
// complaint becomes a ScenarioError naming file, line, column and key.
#pragma once

#include "Scenario/TomlDocument.h"

#include <cstdint>
#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu::scenario_file {

// Data given as one little-endian number: its key, width in bytes and the
// largest value that fits.
struct ScalarData {
  const char *key;
  size_t width;
  uint64_t max;
};
inline constexpr ScalarData kScalarData[] = {
    {"u8", 1, UINT8_MAX},
    {"u16", 2, UINT16_MAX},
    {"u32", 4, UINT32_MAX},
    {"u64", 8, UINT64_MAX},
};

// The file being read: its name for messages and its text, to place errors
// inside a string value (a bad byte in a long hex string).
struct SourceFile {
  std::string name;
  std::string_view text;
};

class TableReader;

// The dotted path of a key as messages name it ("hob[3].values[0].u32"),
// made only when a message is: a path already made, or a key (or the
// Index-th element under a key) of a table being read. It refers to what it
// was made from, which outlives it (the table's reader, the key's text).
class KeyName {
 public:
  static constexpr size_t kNoIndex = SIZE_MAX;
  KeyName(const std::string &text) : text_(&text) {}  // NOLINT: a path already made
  KeyName(const char *text) : literal_(text) {}       // NOLINT
  KeyName(const TableReader &table, std::string_view key, size_t index = kNoIndex)
      : table_(&table), literal_(key), index_(index) {}
  // A key under the table Parent names, for a table read without a reader
  // of its own.
  KeyName(const KeyName &parent, std::string_view key) : parent_(&parent), literal_(key) {}
  std::string Text() const;
  operator std::string() const { return Text(); }  // NOLINT

 private:
  const std::string *text_ = nullptr;
  const TableReader *table_ = nullptr;
  const KeyName *parent_ = nullptr;
  std::string_view literal_;
  size_t index_ = kNoIndex;
};

// Keys a reading has met, in the order met: kept in the reader itself (on
// the stack) unless there are many or long ones.
class KeyList {
 public:
  KeyList() = default;
  KeyList(const KeyList &) = delete;
  KeyList &operator=(const KeyList &) = delete;
  size_t Size() const { return size_; }
  std::string_view operator[](size_t i) const {
    return i < kInline ? std::string_view(inline_[i].data, inline_[i].size) : spill_[i - kInline];
  }
  void Add(std::string_view key);
  // The same for a key whose text outlives the list (a key of the document).
  void AddKept(std::string_view key);

 private:
  static constexpr size_t kInline = 24;
  static constexpr size_t kInlineBytes = 320;
  // Left unset until used: a reader is made for every table read.
  struct View {
    const char *data;
    size_t size;
  };
  View inline_[kInline];
  std::vector<std::string_view> spill_;
  std::vector<std::unique_ptr<std::string>> spill_text_;
  char bytes_[kInlineBytes];
  size_t used_ = 0;
  size_t size_ = 0;
};

[[noreturn]] void Fail(const SourceFile &file, const TomlNode &where, const KeyName &key,
                       const std::string &message, const std::string &hint = "");
// The same at a place of a file of the document.
[[noreturn]] void FailAt(const TomlSource &source, const TomlPosition &where, const KeyName &key,
                         const std::string &message, const std::string &hint = "");

// Where the Index-th whitespace-separated word of a string value starts, for
// errors inside hex strings; the value's own start when it cannot be told.
TomlPosition WordPosition(const SourceFile &file, const TomlNode &string_value, size_t index);

// A TOML table of the scenario with its dotted path. Every getter reads one
// key, with its type and range checked, returns nothing when the key is
// absent, and records the key as one the table knows, present or not. A
// table is read through ReadAll() (ReadTable and ForEachTable do it for the
// tables under a key), which then refuses the keys no getter asked for: the
// keys a table accepts are the ones its reader reads, and are listed nowhere
// else.
class TableReader {
 public:
  TableReader(const SourceFile &file, const TomlTable &table, KeyName path);
  ~TableReader();
  TableReader(const TableReader &) = delete;
  TableReader &operator=(const TableReader &) = delete;

  const SourceFile &File() const { return file_; }
  const TomlTable &Table() const { return table_; }
  std::string Path() const { return path_.Text(); }
  KeyName KeyPath(std::string_view key) const { return KeyName(*this, key); }

  bool Has(std::string_view key) const;
  const TomlNode *Node(std::string_view key) const;

  std::optional<bool> Bool(std::string_view key) const;
  std::optional<std::string> String(std::string_view key) const;
  // The same as a view of the document's text.
  std::optional<std::string_view> StringView(std::string_view key) const;
  // An unsigned number: a TOML integer, or a string "0x..." / decimal for
  // values beyond the signed 64-bit range of TOML integers.
  std::optional<uint64_t> Unsigned(std::string_view key, uint64_t max, std::string_view width_name) const;
  const TomlArray *Array(std::string_view key) const;
  // Reads the table under Key with Read(const TableReader &), then finishes
  // it; false when the key is absent.
  template <typename Read>
  bool ReadTable(std::string_view key, Read &&read) const;
  // Reads each table of the array of tables under Key ([[hob]],
  // [[flash.map]], ...) with Read(const TableReader &), finishing each; What
  // names an entry in the hint for a key that is not an array of tables.
  template <typename Read>
  void ForEachTable(std::string_view key, Read &&read, std::string_view what = "entry") const;
  // Records Key as one the table knows without reading it: a key that this
  // reading has no use for, or one read later.
  void Accept(std::string_view key) const { Know(key); }

  // Reads this table with Read(const TableReader &), then Finish()es it.
  // When the reading fails and the table holds a key no getter asked for
  // that is near one that was asked for and is absent, that misspelling is
  // the likely cause and is what is reported ("servce: unknown key (did you
  // mean service?)" rather than "service: missing"). A reader that asks for
  // a key after one near it (at after data) Accept()s it first.
  template <typename Read>
  void ReadAll(Read &&read) const;
  // Throws for the first key (in file order) that no getter asked for, with
  // the nearest asked key as the hint. A reader may finish early, once it
  // has asked for every key, so that an unknown key is the first mistake
  // shown; finishing again checks again.
  void Finish() const;

  // A key that must be present.
  [[noreturn]] void Missing(std::string_view key, const std::string &hint = "") const;
  [[noreturn]] void FailAt(std::string_view key, const std::string &message, const std::string &hint = "") const;
  [[noreturn]] void FailHere(const std::string &message, const std::string &hint = "") const;

 private:
  // Records Key as asked for (in the order asked, for hints) and marks its
  // entry, which it returns (null when the table has none).
  const TomlEntry *Ask(std::string_view key) const;
  void Know(std::string_view key) const;
  // Whether a getter asked for the key of Entry, or it was Accept()ed.
  bool Asked(const TomlEntry &entry) const;
  void Mark(const TomlEntry &entry) const;
  // The keys the table knows, for hints: those asked for in the order first
  // asked, then those only Accept()ed.
  std::vector<std::string> Known() const;
  friend class KeyName;
  // Throws for the first key no getter asked for that is near one a getter
  // asked for and the table does not hold (an Accept()ed key is no cause).
  void RefuseMisspelling() const;
  const TomlNode &Require(std::string_view key) const;
  const TomlTable *SubTable(std::string_view key) const;
  const TomlArray *ArrayOfTables(std::string_view key, std::string_view what) const;

  const SourceFile &file_;
  const TomlTable &table_;
  KeyName path_;
  // The keys getters asked for, in the order asked, and those Accept()ed
  // (either may hold a key more than once), and which entries of the table
  // are known: a bit each, past the first 64 in a vector.
  mutable KeyList asked_;
  mutable KeyList accepted_;
  mutable uint64_t marks_ = 0;
  mutable std::vector<bool> more_marks_;
  mutable bool finished_ = false;
  int exceptions_at_start_;
};

template <typename Read>
void TableReader::ReadAll(Read &&read) const {
  try {
    read(*this);
  } catch (const ScenarioError &) {
    RefuseMisspelling();
    throw;
  }
  Finish();
}

template <typename Read>
bool TableReader::ReadTable(std::string_view key, Read &&read) const {
  const TomlTable *table = SubTable(key);
  if (!table) return false;
  TableReader(file_, *table, KeyName(*this, key)).ReadAll(read);
  return true;
}

template <typename Read>
void TableReader::ForEachTable(std::string_view key, Read &&read, std::string_view what) const {
  const TomlArray *array = ArrayOfTables(key, what);
  if (!array) return;
  for (size_t i = 0; i < array->Size(); ++i) {
    TableReader(file_, *array->Get(i)->AsTable(), KeyName(*this, key, i)).ReadAll(read);
  }
}

// Reads a node that may be given as an unsigned number.
uint64_t ReadUnsigned(const SourceFile &file, const TomlNode &node, const KeyName &key, uint64_t max,
                      std::string_view width_name);
std::string TypeName(const TomlNode &node);

// The top table of a scenario with its `include` (and theirs) resolved: the
// included keys first, overridden by the including file's. Nodes keep the
// file they came from; all live in Document.
const TomlTable &ParseWithIncludes(TomlDocument &document, const std::string &text, const std::string &file_name);
// One TOML text, without includes, into Document; its errors come back as
// ScenarioError at their place.
TomlTable &ParseToml(TomlDocument &document, std::string_view text, const std::string &file_name);

// Typed names the schema accepts, each with a did-you-mean hint on failure.
EFI_GUID ReadGuid(const SourceFile &file, const TomlNode &node, const KeyName &key);
EFI_STATUS ReadStatus(const SourceFile &file, const TomlNode &node, const KeyName &key);
uint32_t ReadBootMode(const SourceFile &file, const TomlNode &node, const KeyName &key);
uint32_t ReadMemoryType(const SourceFile &file, const TomlNode &node, const KeyName &key);
uint32_t ReadVariableAttributes(const SourceFile &file, const TomlNode &node, const KeyName &key);
uint32_t ReadFirmwareRevision(const SourceFile &file, const TomlNode &node, const KeyName &key);

// The names the reader accepts for a boot mode and a memory type, "" for a
// value without one.
std::string BootModeName(uint32_t boot_mode);
std::string MemoryTypeName(uint32_t memory_type);

// A byte string written as whitespace-separated hex pairs: "40 00 00 80".
std::vector<uint8_t> ReadHexBytes(const SourceFile &file, const TomlNode &node, const KeyName &key);

// The bytes of a HOB or variable: `data` (hex), a size that zero-pads it, and
// typed `values` at offsets. Typed builders write their own fields between
// the two steps through Put.
class ByteImage {
 public:
  // Reads `data` and `size` (unless the table has no `size` key); the image
  // is DefaultSize bytes when neither is given, and at least DefaultSize when
  // only `data` is.
  static constexpr bool kNoSizeKey = false;
  ByteImage(const TableReader &table, size_t default_size, std::vector<uint8_t> base = {}, bool size_key = true);

  std::vector<uint8_t> &Bytes() { return bytes_; }
  // Writes little-endian Value of Width bytes at Offset; the key names what
  // is written, for the error when it does not fit.
  void Put(size_t offset, uint64_t value, size_t width, const TomlNode &what, const KeyName &key);
  void PutBytes(size_t offset, const std::vector<uint8_t> &bytes, const TomlNode &what, const KeyName &key);
  void PutBytes(size_t offset, const uint8_t *bytes, size_t size, const TomlNode &what, const KeyName &key);
  // Applies the `values` array of the table.
  void ApplyValues();

 private:
  // Reads one entry of `values` through a table reader of its own, which
  // says what is wrong with it.
  void ReadValueEntry(const TomlTable &entry, const KeyName &path);
  // The Size bytes at Offset, refused when they end past the image.
  uint8_t *Room(size_t offset, size_t size, const TomlNode &what, const KeyName &key);

  const TableReader &table_;
  std::vector<uint8_t> bytes_;
};

// The DEBUG_MESSAGE_CONFIG record described by an inline table.
std::vector<uint8_t> ReadDebugMessageConfig(const TableReader &table);

// The sections of a scenario, each read from its table.
HobSpec ReadHob(const TableReader &hob);
VariableSpec ReadVariable(const TableReader &variable);
FaultSpec ReadFault(const TableReader &fault);
// A [[flash]] window; Earlier are the windows read before it, which it may
// not overlap.
FlashWindowSpec ReadFlashWindow(const TableReader &flash, const std::vector<FlashWindowSpec> &earlier);
DynamicSettingSpec ReadDynamicSetting(const TableReader &setting);
StepSpec ReadStep(const TableReader &step);
// A [[serial_hook]]; Earlier are those read before it (a hook is taken over
// once).
SerialHookSpec ReadSerialHook(const TableReader &table, const std::vector<SerialHookSpec> &earlier);

// The bytes of a flash device map described by its header fields and its
// [[...entry]] tables (the keys of a "flash-map" HOB and a [[flash.map]]).
std::vector<uint8_t> ReadFlashMap(const TableReader &table);
// The "flash-map" and "recovery-flash-map" HOBs.
HobSpec ReadFlashMapHob(const TableReader &hob);
HobSpec ReadRecoveryFlashMapHob(const TableReader &hob);
// A GUID HOB's forced `length`, or nullopt for the natural one (which must
// fit the 16-bit HobLength).
std::optional<uint16_t> ReadForcedHobLength(const TableReader &hob, size_t data_size);

}  // namespace quorvel::emu::scenario_file

// A key's path in a message: fmt::format("{}[{}]", table.KeyPath("bars"), i).
template <>
struct fmt::formatter<quorvel::emu::scenario_file::KeyName> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const quorvel::emu::scenario_file::KeyName &name, Context &context) const {
    return fmt::formatter<std::string_view>::format(name.Text(), context);
  }
};
