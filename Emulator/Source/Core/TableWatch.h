// The platform's tables as the module may see them: the system table, the
// service tables and the platform's protocol instances. Their bytes are
// copied whenever control passes into module code and compared whenever it
// comes back, so that every change found is the module's doing; the header
// CRC32 of each table that has one is checked at the same points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QuorvelEmu/Report.h"

namespace quorvel::emu {

class TableWatch {
 public:
  struct Field {
    size_t offset;
    size_t size;
    std::string name;
    bool operator==(const Field &) const = default;
  };
  // Watches Size bytes at Base under Name; the fields name what changed
  // (bytes no field covers are named by their offset). With a header, the
  // header's fields are named and its CRC32 is checked.
  void Watch(std::string name, const void *base, size_t size, bool has_header, const std::vector<Field> &fields);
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
    std::string name;
    const uint8_t *base;
    size_t size;
    bool has_header;
    const std::vector<Field> *fields;  // sorted by offset, covering the whole table (Layout's)
    std::vector<uint8_t> armed;
    bool crc_matched;
  };
  // The fields of a table, sorted and covering it: worked out once for each
  // table the same fields describe, since every platform watches the same.
  static const std::vector<Field> &Layout(const std::string &name, size_t size, bool has_header,
                                          const std::vector<Field> &given);
  void CheckNow(const std::string &seen, std::vector<TableChange> &changes);
  static bool CrcMatches(const Table &table, uint32_t &stored, uint32_t &computed);
  static const Field &FieldAt(const Table &table, size_t offset);
  std::vector<Table> tables_;
};

}  // namespace quorvel::emu
