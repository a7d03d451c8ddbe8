// The table watch on its own, over tables the test lays out: what changed is
// named by its table and field wherever the tables lie, side by side in
// memory or apart.
#include "Core/TableWatch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Core/PlatformImpl.h"

namespace quorvel::emu::test {
namespace {

// Two tables with a header and one without, the way the platform's are
// built: the header's CRC32 over the whole table.
struct HeaderTable {
  EFI_TABLE_HEADER Hdr;
  UINT64 First;
  UINT64 Unnamed;  // no field names it: "+0x20"
  UINT64 Last;
};
struct PlainTable {
  UINT64 Slot[3];
};

const TableWatch::Layout &HeaderLayout() {
  static const TableWatch::Layout layout(
      sizeof(HeaderTable), true,
      {{offsetof(HeaderTable, Last), 8, "Last"}, {offsetof(HeaderTable, First), 8, "First"}});
  return layout;
}
const TableWatch::Layout &PlainLayout() {
  static const TableWatch::Layout layout(sizeof(PlainTable), false, {{8, 8, "Middle"}});
  return layout;
}

void SealHeader(HeaderTable &table) {
  table.Hdr.HeaderSize = sizeof(table);
  UpdateTableCrc(&table.Hdr);
}

// The tables side by side (compared as one span) and apart.
struct Tables {
  HeaderTable a{};
  HeaderTable b{};
  PlainTable c{};
};
struct TablesApart {
  HeaderTable a{};
  UINT64 gap_ab = 0;
  HeaderTable b{};
  UINT64 gap_bc = 0;
  PlainTable c{};
};

struct Case {
  const char *why;
  bool side_by_side;
};
constexpr Case kPlacements[] = {{"side by side", true}, {"apart", false}};

// A change to any table is named by that table and its field; a byte no
// field names by its offset; a header left with a stale CRC32 once more as
// a mismatch. After Check the tables are taken as they stand.
TEST(TableWatch, NamesEachChangeByTableAndField) {
  for (const Case &c : kPlacements) {
    SCOPED_TRACE(c.why);
    Tables together;
    TablesApart apart;
    HeaderTable &a = c.side_by_side ? together.a : apart.a;
    HeaderTable &b = c.side_by_side ? together.b : apart.b;
    PlainTable &p = c.side_by_side ? together.c : apart.c;
    SealHeader(a);
    SealHeader(b);
    TableWatch watch;
    watch.Watch("A", &a, HeaderLayout());
    watch.Watch("B", &b, HeaderLayout());
    watch.Watch("C", &p, PlainLayout());
    EXPECT_FALSE(watch.Changed());

    b.Unnamed = 7;
    p.Slot[2] = 9;
    ASSERT_TRUE(watch.Changed());
    std::vector<TableChange> changes;
    watch.Check([] { return std::string("before call #1 X"); }, changes);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].table, "B");
    EXPECT_EQ(changes[0].field, "+0x20");
    EXPECT_EQ(changes[0].after, 7u);
    EXPECT_EQ(changes[1].table, "B");
    EXPECT_EQ(changes[1].field, "Hdr.CRC32");
    EXPECT_TRUE(changes[1].crc_mismatch);
    EXPECT_EQ(changes[2].table, "C");
    EXPECT_EQ(changes[2].field, "+0x10");
    EXPECT_EQ(changes[2].offset, 16u);
    EXPECT_EQ(changes[2].seen, "before call #1 X");
    EXPECT_FALSE(watch.Changed()) << "taken as they stand";

    // The stale header is not reported again; a table whose CRC32 is brought
    // up to date shows its field and the CRC32 field, with no mismatch.
    b.Last = 1;
    a.First = 2;
    SealHeader(a);
    changes.clear();
    watch.Check([] { return std::string("on return"); }, changes);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].table, "A");
    EXPECT_EQ(changes[0].field, "Hdr.CRC32");
    EXPECT_FALSE(changes[0].crc_mismatch);
    EXPECT_EQ(changes[1].field, "First");
    EXPECT_EQ(changes[2].table, "B");
    EXPECT_EQ(changes[2].field, "Last");
  }
}

// What the platform writes between hand-overs is taken by Arm, not reported.
TEST(TableWatch, ArmTakesThePlatformsWrites) {
  Tables tables;
  SealHeader(tables.a);
  SealHeader(tables.b);
  TableWatch watch;
  watch.Watch("A", &tables.a, HeaderLayout());
  watch.Watch("B", &tables.b, HeaderLayout());
  tables.b.First = 5;
  SealHeader(tables.b);
  watch.Arm();
  EXPECT_FALSE(watch.Changed());
  EXPECT_TRUE(watch.Pending("at the end").empty());
}

// An access overlapping a table is named by the table and the field of its
// first byte in the table; the byte just past the last table, and an empty
// access, by nothing.
TEST(TableWatch, OverlappingNamesTableAndField) {
  Tables tables;
  TableWatch watch;
  watch.Watch("A", &tables.a, HeaderLayout());
  watch.Watch("B", &tables.b, HeaderLayout());
  watch.Watch("C", &tables.c, PlainLayout());
  const auto at = [](const void *p, size_t offset) { return reinterpret_cast<uint64_t>(p) + offset; };
  EXPECT_EQ(watch.Overlapping(at(&tables.b, offsetof(HeaderTable, Last)), 8), "B.Last");
  EXPECT_EQ(watch.Overlapping(at(&tables.a, 21), 1), "A.Hdr.Reserved");
  EXPECT_EQ(watch.Overlapping(at(&tables.a, 0) - 4, 8), "A.Hdr.Signature");
  EXPECT_EQ(watch.Overlapping(at(&tables.c, 8), 8), "C.Middle");
  EXPECT_EQ(watch.Overlapping(at(&tables.c, sizeof(PlainTable)), 8), "");
  EXPECT_EQ(watch.Overlapping(at(&tables.c, 0) - 1, 1), "B.Last");
  EXPECT_EQ(watch.Overlapping(at(&tables.a, 0), 0), "");
}

// More tables than the first room holds, and more bytes: every one still
// watched where it lies.
TEST(TableWatch, GrowsPastItsFirstRoom) {
  static const TableWatch::Layout big(5000, false, {});
  std::vector<PlainTable> many(40);
  std::vector<uint8_t> large(5000);
  TableWatch watch;
  for (PlainTable &table : many) watch.Watch("Many", &table, PlainLayout());
  watch.Watch("Large", large.data(), big);
  many[0].Slot[0] = 1;
  many[39].Slot[1] = 2;
  large[4999] = 3;
  const std::vector<TableChange> changes = watch.Pending("now");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].field, "+0x0");
  EXPECT_EQ(changes[1].field, "Middle");
  EXPECT_EQ(changes[2].table, "Large");
  EXPECT_EQ(changes[2].field, "+0x1380");
  EXPECT_EQ(changes[2].after, 3ull << 56);
}

}  // namespace
}  // namespace quorvel::emu::test
