#include "Core/TableWatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "Core/PlatformImpl.h"

namespace quorvel::emu {
namespace {

constexpr size_t kWord = 8;
constexpr size_t kCrcOffset = offsetof(EFI_TABLE_HEADER, CRC32);

uint64_t ValueAt(const uint8_t *bytes, size_t size) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, std::min(size, sizeof(value)));
  return value;
}

}  // namespace

const std::vector<TableWatch::Field> &TableWatch::Layout(const std::string &name, size_t size, bool has_header,
                                                         const std::vector<Field> &given) {
  struct Known {
    std::string name;
    size_t size;
    bool has_header;
    std::vector<Field> given;
    std::vector<Field> covered;
  };
  static std::mutex lock;
  static std::vector<std::unique_ptr<Known>> *known = new std::vector<std::unique_ptr<Known>>;  // never freed
  std::lock_guard<std::mutex> guard(lock);
  for (const auto &layout : *known) {
    if (layout->size == size && layout->has_header == has_header && layout->name == name && layout->given == given) {
      return layout->covered;
    }
  }
  auto layout = std::make_unique<Known>(Known{name, size, has_header, given, {}});
  std::vector<Field> fields = given;
  if (has_header) {
    fields.push_back({offsetof(EFI_TABLE_HEADER, Signature), 8, "Hdr.Signature"});
    fields.push_back({offsetof(EFI_TABLE_HEADER, Revision), 4, "Hdr.Revision"});
    fields.push_back({offsetof(EFI_TABLE_HEADER, HeaderSize), 4, "Hdr.HeaderSize"});
    fields.push_back({kCrcOffset, 4, "Hdr.CRC32"});
    fields.push_back({offsetof(EFI_TABLE_HEADER, Reserved), 4, "Hdr.Reserved"});
  }
  std::sort(fields.begin(), fields.end(), [](const Field &a, const Field &b) { return a.offset < b.offset; });
  // Bytes no field covers are named by their offset, a word at a time.
  std::vector<Field> &covered = layout->covered;
  size_t at = 0;
  for (const Field &field : fields) {
    if (field.offset < at || field.offset + field.size > size) continue;
    for (; at < field.offset; at += kWord) {
      covered.push_back({at, std::min(kWord, field.offset - at), fmt::format("+0x{:X}", at)});
    }
    covered.push_back(field);
    at = field.offset + field.size;
  }
  for (; at < size; at += kWord) covered.push_back({at, std::min(kWord, size - at), fmt::format("+0x{:X}", at)});
  known->push_back(std::move(layout));
  return known->back()->covered;
}

void TableWatch::Watch(std::string name, const void *base, size_t size, bool has_header,
                       const std::vector<Field> &fields) {
  const std::vector<Field> &layout = Layout(name, size, has_header, fields);
  Table table{std::move(name), static_cast<const uint8_t *>(base), size, has_header, &layout, {}, true};
  table.armed.assign(table.base, table.base + size);
  if (has_header) {
    uint32_t stored, computed;
    table.crc_matched = CrcMatches(table, stored, computed);
  }
  tables_.push_back(std::move(table));
}

bool TableWatch::CrcMatches(const Table &table, uint32_t &stored, uint32_t &computed) {
  // The table with its CRC32 field as zero: on the stack for the tables the
  // platform has (none reaches a KiB).
  std::array<uint8_t, 1024> small;
  std::vector<uint8_t> large;
  uint8_t *copy = small.data();
  if (table.size > small.size()) {
    large.resize(table.size);
    copy = large.data();
  }
  std::memcpy(copy, table.base, table.size);
  std::memcpy(&stored, copy + kCrcOffset, sizeof(stored));
  std::memset(copy + kCrcOffset, 0, sizeof(uint32_t));
  computed = Crc32(copy, table.size);
  return stored == computed;
}

const TableWatch::Field &TableWatch::FieldAt(const Table &table, size_t offset) {
  for (const Field &field : *table.fields) {
    if (offset >= field.offset && offset < field.offset + field.size) return field;
  }
  return table.fields->back();
}

// Most hand-overs find the tables as they were: only a table whose bytes
// moved is copied and its CRC32 checked again.
void TableWatch::Arm() {
  for (Table &table : tables_) {
    if (std::memcmp(table.armed.data(), table.base, table.size) == 0) continue;
    std::memcpy(table.armed.data(), table.base, table.size);
    if (table.has_header) {
      uint32_t stored, computed;
      table.crc_matched = CrcMatches(table, stored, computed);
    }
  }
}

bool TableWatch::Changed() const {
  for (const Table &table : tables_) {
    if (std::memcmp(table.armed.data(), table.base, table.size) != 0) return true;
  }
  return false;
}

std::vector<TableChange> TableWatch::Pending(const std::string &seen) const {
  std::vector<TableChange> changes;
  for (const Table &table : tables_) {
    if (std::memcmp(table.armed.data(), table.base, table.size) == 0) continue;
    for (const Field &field : *table.fields) {
      if (std::memcmp(table.armed.data() + field.offset, table.base + field.offset, field.size) == 0) continue;
      changes.push_back({table.name, field.name, field.offset, ValueAt(table.armed.data() + field.offset, field.size),
                         ValueAt(table.base + field.offset, field.size), false, seen});
    }
    uint32_t stored, computed;
    if (table.has_header && table.crc_matched && !CrcMatches(table, stored, computed)) {
      changes.push_back({table.name, "Hdr.CRC32", kCrcOffset, stored, computed, true, seen});
    }
  }
  return changes;
}

void TableWatch::CheckNow(const std::string &seen, std::vector<TableChange> &changes) {
  std::vector<TableChange> found = Pending(seen);
  if (found.empty()) return;
  changes.insert(changes.end(), found.begin(), found.end());
  Arm();
}

std::string TableWatch::Overlapping(uint64_t address, size_t size) const {
  for (const Table &table : tables_) {
    const uint64_t base = reinterpret_cast<uint64_t>(table.base);
    const uint64_t end = address + size < address ? UINT64_MAX : address + size;
    if (size != 0 && address < base + table.size && base < end) {
      const size_t offset = address > base ? address - base : 0;
      return fmt::format("{}.{}", table.name, FieldAt(table, offset).name);
    }
  }
  return "";
}

}  // namespace quorvel::emu
