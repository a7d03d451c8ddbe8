/*
 * Keeps a byte copy of each watched table beside its record in one block and finds changes by
 * comparing the copy with live memory. Watch appends a table and takes its first copy; Arm
 * refreshes the copies, and Changed answers cheaply by comparing whole runs of adjacent tables.
 * Only when something differs does CheckNow call Pending, which goes back to single tables and
 * their layout's fields to name what moved, and then arm again. The layouts are held by pointer,
 * so they must outlive the watch.
 */
#include "Core/TableWatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Core/PlatformImpl.h"

namespace quorvel::emu {
namespace {

constexpr size_t kWord = 8;
constexpr size_t kCrcOffset = offsetof(EFI_TABLE_HEADER, CRC32);
// Room the first table makes: enough for every table a platform watches.
constexpr uint32_t kFirstTableRoom = 16;
constexpr uint32_t kFirstByteRoom = 4096;

// Reads at most the first eight bytes; a shorter field is zero-extended, so a 4-byte field fills
// the low half.
uint64_t ValueAt(const uint8_t *bytes, size_t size) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, std::min(size, sizeof(value)));
  return value;
}

}  // namespace

TableWatch::Layout::Layout(size_t size, bool has_header, const std::vector<Field> &given)
    : size_(size), has_header_(has_header) {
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
  auto add_offset_fields = [&](size_t at, size_t end) {
    for (; at < end; at += kWord) {
      offset_names_.push_back(fmt::format("+0x{:X}", at));
      fields_.push_back({at, std::min(kWord, end - at), offset_names_.back().c_str()});
    }
  };
  size_t at = 0;
  for (const Field &field : fields) {
    // After the sort, a field that starts inside the one before it or runs past the table is
    // dropped, which keeps the list gapless and free of overlaps.
    if (field.offset < at || field.offset + field.size > size) continue;
    // A gap from 0x14 to 0x20 becomes +0x14 with 8 bytes and +0x1C with the remaining 4.
    add_offset_fields(at, field.offset);
    fields_.push_back(field);
    at = field.offset + field.size;
  }
  add_offset_fields(at, size);
}

const TableWatch::Field &TableWatch::Layout::FieldAt(size_t offset) const {
  for (const Field &field : fields_) {
    if (offset >= field.offset && offset < field.offset + field.size) return field;
  }
  return fields_.back();
}

// May replace the block, so a Table reference or Armed pointer taken before this call must not be
// used after it.
void TableWatch::Reserve(size_t size) {
  if (count_ < table_room_ && bytes_used_ + size <= bytes_room_) return;
  const uint32_t table_room = count_ < table_room_ ? table_room_ : std::max(kFirstTableRoom, table_room_ * 2);
  uint32_t bytes_room = std::max(kFirstByteRoom, bytes_room_);
  while (bytes_used_ + size > bytes_room) bytes_room *= 2;
  std::unique_ptr<uint8_t[]> block(new uint8_t[table_room * sizeof(Table) + bytes_room]);
  auto *tables = reinterpret_cast<Table *>(block.get());
  const size_t bytes_at = table_room * sizeof(Table);
  for (uint32_t i = 0; i < count_; ++i) {
    tables[i] = Tables()[i];
    // The copies sit behind the records, so more record room moves them: with 48-byte records,
    // growing from 16 to 32 turns offset 768 + 100 into 1536 + 100. Tables() still reads the old
    // block here.
    tables[i].armed = bytes_at + (Tables()[i].armed - table_room_ * sizeof(Table));
  }
  if (bytes_used_ != 0) std::memcpy(block.get() + bytes_at, block_.get() + table_room_ * sizeof(Table), bytes_used_);
  block_ = std::move(block);
  table_room_ = table_room;
  bytes_room_ = bytes_room;
}

void TableWatch::Watch(const char *name, const void *base, const Layout &layout) {
  Reserve(layout.Size());
  Table &table = Tables()[count_];
  table = {name, static_cast<const uint8_t *>(base), &layout, layout.Size(), table_room_ * sizeof(Table) + bytes_used_,
           layout.Size()};
  if (count_ != 0) {
    const Table &previous = Tables()[count_ - 1];
    // Three adjacent tables of 0x20, 0x30 and 0x10 bytes end with spans 0x60, 0 and 0; the walk
    // back finds the table that holds the run's total.
    if (previous.base + previous.size == table.base && previous.armed + previous.size == table.armed) {
      uint32_t head = count_ - 1;
      while (Tables()[head].span == 0) --head;
      Tables()[head].span += table.size;
      table.span = 0;
    }
  }
  ++count_;
  bytes_used_ += static_cast<uint32_t>(table.size);
  std::memcpy(Armed(table), table.base, table.size);
}

bool TableWatch::CrcMatches(const uint8_t *bytes, size_t size, uint32_t &stored, uint32_t &computed) {
  // The table with its CRC32 field as zero: on the stack for the tables the
  // platform has (none reaches a KiB).
  std::array<uint8_t, 1024> small;
  std::vector<uint8_t> large;
  uint8_t *copy = small.data();
  if (size > small.size()) {
    large.resize(size);
    copy = large.data();
  }
  std::memcpy(copy, bytes, size);
  // The stored value has to be read before the next line zeroes it in the copy. The CRC32 runs
  // over all Size bytes, whatever HeaderSize says.
  std::memcpy(&stored, copy + kCrcOffset, sizeof(stored));
  std::memset(copy + kCrcOffset, 0, sizeof(uint32_t));
  computed = Crc32(copy, size);
  return stored == computed;
}

// Most hand-overs find the tables as they were: only a table whose bytes
// moved is copied. Whether its CRC32 matched when it was armed is worked out
// from the armed copy, and only when the table is found changed.
void TableWatch::Arm() {
  for (uint32_t i = 0; i < count_; ++i) {
    const Table &table = Tables()[i];
    if (table.span != 0 && std::memcmp(Armed(table), table.base, table.span) != 0) {
      std::memcpy(Armed(table), table.base, table.span);
    }
  }
}

bool TableWatch::Changed() const {
  for (uint32_t i = 0; i < count_; ++i) {
    const Table &table = Tables()[i];
    if (table.span != 0 && std::memcmp(Armed(table), table.base, table.span) != 0) return true;
  }
  return false;
}

std::vector<TableChange> TableWatch::Pending(const std::string &seen) const {
  std::vector<TableChange> changes;
  for (uint32_t i = 0; i < count_; ++i) {
    const Table &table = Tables()[i];
    const uint8_t *armed = Armed(table);
    // Compared by the table's own size, not its span, so a change is put down to the right table
    // of a run.
    if (std::memcmp(armed, table.base, table.size) == 0) continue;
    for (const Field &field : table.layout->Fields()) {
      if (std::memcmp(armed + field.offset, table.base + field.offset, field.size) == 0) continue;
      changes.push_back({table.name, field.name, field.offset, ValueAt(armed + field.offset, field.size),
                         ValueAt(table.base + field.offset, field.size), false, seen});
    }
    uint32_t stored, computed, armed_stored, armed_computed;
    // Reported only when the armed bytes matched their CRC32 and the live ones do not, so a table
    // already mismatched when armed adds no entry. The last operand fills stored and computed,
    // which are read only once it has run.
    if (table.layout->HasHeader() && CrcMatches(armed, table.size, armed_stored, armed_computed) &&
        !CrcMatches(table.base, table.size, stored, computed)) {
      changes.push_back({table.name, "Hdr.CRC32", kCrcOffset, stored, computed, true, seen});
    }
  }
  return changes;
}

void TableWatch::CheckNow(const std::string &seen, std::vector<TableChange> &changes) {
  std::vector<TableChange> found = Pending(seen);
  if (found.empty()) return;
  changes.insert(changes.end(), found.begin(), found.end());
  // Without this the next check would report the same changes again.
  Arm();
}

std::string TableWatch::Overlapping(uint64_t address, size_t size) const {
  if (size == 0) return "";
  // A range that would wrap past the top of the address space is cut off at UINT64_MAX.
  const uint64_t end = address + size < address ? UINT64_MAX : address + size;
  for (uint32_t i = 0; i < count_; ++i) {
    const Table &table = Tables()[i];
    const uint64_t base = reinterpret_cast<uint64_t>(table.base);
    if (address < base + table.size && base < end) {
      // A range that starts below the table is named by the table's first field: 0xFF8 with 0x10
      // bytes against a base of 0x1000 gives offset 0.
      const size_t offset = address > base ? address - base : 0;
      return fmt::format("{}.{}", table.name, table.layout->FieldAt(offset).name);
    }
  }
  return "";
}

}  // namespace quorvel::emu
