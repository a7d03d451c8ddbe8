// The platform's tables as the module may see them: the system table, the
// service tables and the platform's protocol instances. Their bytes are
// copied whenever control passes into module code and compared whenever it
// comes back, so that every change found is the module's doing; the header
// CRC32 of each table that has one is checked at the same points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "QuorvelEmu/Report.h"

namespace quorvel::emu {

class TableWatch {
 public:
  struct Field {
    size_t offset;
    size_t size;
    const char *name;  // lives as long as the layout that holds the field
  };
  // How one kind of table is laid out: its size, whether it begins with a
  // table header, and its fields sorted by offset and covering it whole (the
  // given fields, the header's, and bytes no field covers named by their
  // offset, a word at a time). Every platform lays its tables out the same,
  // so each kind's layout is made once for the process and watched by
  // reference.
  class Layout {
   public:
    Layout(size_t size, bool has_header, const std::vector<Field> &given);
    Layout(const Layout &) = delete;
    Layout &operator=(const Layout &) = delete;
    size_t Size() const { return size_; }
    bool HasHeader() const { return has_header_; }
    const std::vector<Field> &Fields() const { return fields_; }
    // The field that holds the byte at Offset (the last one past the end).
    const Field &FieldAt(size_t offset) const;

   private:
    size_t size_;
    bool has_header_;
    std::vector<Field> fields_;
    std::deque<std::string> offset_names_;  // "+0x1A8": a deque keeps each in place
  };

  TableWatch() = default;
  ~TableWatch() = default;
  TableWatch(const TableWatch &) = delete;
  TableWatch &operator=(const TableWatch &) = delete;

  // Watches the bytes at Base, laid out as Layout says, under Name (a name
  // that outlives the watch, as a literal does).
  void Watch(const char *name, const void *base, const Layout &layout);
  // Control passes into module code: what the tables hold now is the
  // platform's doing.
  void Arm();
  // Control came back: what differs from the last Arm (and each header
  // whose CRC32 stopped matching) is added to Changes, seen where Seen()
  // says (called only when something changed), and the tables are taken as
  // they stand.
  template <typename SeenText>
  void Check(const SeenText &seen, std::vector<TableChange> &changes) {
    if (Changed()) CheckNow(seen(), changes);
  }
  // Whether any watched byte differs from the last Arm.
  bool Changed() const;
  // The differences Check would find, without taking the tables as they
  // stand.
  std::vector<TableChange> Pending(const std::string &seen) const;
  // The watched table that the Size bytes at Address overlap and the field
  // there ("BootServices.AllocatePool"), or "" when they overlap none.
  std::string Overlapping(uint64_t address, size_t size) const;

 private:
  struct Table {
    const char *name;
    const uint8_t *base;
    const Layout *layout;
    size_t size;
    size_t armed;  // where the table's bytes at the last Arm begin in the block
    // Tables that follow each other in memory, both as they lie and as armed
    // (the system and service tables, the protocols the platform holds side
    // by side), are compared as one span: its size on its first table, 0 on
    // the others.
    size_t span;
  };
  void CheckNow(const std::string &seen, std::vector<TableChange> &changes);
  // Whether the CRC32 in the header of the Size bytes at Bytes matches them
  // (the CRC32 field taken as zero), and the two values.
  static bool CrcMatches(const uint8_t *bytes, size_t size, uint32_t &stored, uint32_t &computed);
  Table *Tables() const { return reinterpret_cast<Table *>(block_.get()); }
  uint8_t *Armed(const Table &table) const { return block_.get() + table.armed; }
  // Makes room for one more table of Size bytes.
  void Reserve(size_t size);

  // One block: the tables' records first (room for table_room_), then the
  // armed copies of their bytes (bytes_used_ of bytes_room_), so that a
  // platform's set-up allocates once. The watch is part of the platform,
  // which lives in the platform arena ahead of everything the arena hands
  // out after it (addresses the reports show): its size is three words.
  std::unique_ptr<uint8_t[]> block_;
  uint32_t count_ = 0;
  uint32_t table_room_ = 0;
  uint32_t bytes_used_ = 0;
  uint32_t bytes_room_ = 0;
};
static_assert(sizeof(TableWatch) == 3 * sizeof(void *));

}  // namespace quorvel::emu
