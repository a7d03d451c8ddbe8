// The flash device map queries: validation, the entry walk, instances by type
// and by identity, the address sum, and the refusal after boot services end.
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "module/FlashTestSupport.h"

namespace quorvel::module_test {
namespace {

const EFI_GUID kTypeX = {0x1D2A4F00, 0x6B1C, 0x4E55, {0x90, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
const EFI_GUID kTypeY = {0x2E3B5011, 0x7C2D, 0x4F66, {0xA1, 0x12, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
const EFI_GUID kIdA = {0xAAAAAAAA, 0xAAAA, 0x4AAA, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};
const EFI_GUID kIdB = {0xBBBBBBBB, 0xBBBB, 0x4BBB, {0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB}};
constexpr uint64_t kBase = 0x7F000000;
// Written into every output before a query, so that a write on failure shows.
constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;

// What each query answers for one map; Address and Size for the first
// entry (type X, instance 1, identity A).
struct Answers {
  EFI_STATUS Count, ByType, ByTypeInstance0, LocateByType, Locate;
  uint64_t BaseAddress, Address, Size;
};

class FlashMapQueriesTest : public ModuleTest {
 protected:
  void SetUp() override { Start(PlatformScenario()); }

  // Runs Body as module code with the queries reading Map (NULL for none).
  void WithMap(const std::vector<uint8_t> *Map, const std::function<void()> &Body, BOOLEAN Ended = FALSE) {
    InImage([&] {
      mFlashMap = Map == nullptr ? nullptr : (FLASH_MAP_HEADER *)Map->data();
      mFlashMapBootServicesEnded = Ended;
      Body();
    });
  }

  // Every query once, with outputs that must stay untouched on failure.
  Answers AskAll(const std::vector<uint8_t> *Map, BOOLEAN Ended = FALSE) {
    Answers A{};
    WithMap(
        Map,
        [&] {
          UINT8 Count = 0x5A;
          A.Count = FlashMapGetRegionCount(&Count);
          if (EFI_ERROR(A.Count)) {
            EXPECT_EQ(Count, 0x5A) << "count written on failure";
          }
          EFI_GUID Id;
          std::memset(&Id, 0x5A, sizeof(Id));
          UINT64 Offset = kUntouched, Size = kUntouched;
          UINT32 Attributes = 0x5A5A5A5A;
          A.ByType = FlashMapGetRegionByType(&kTypeX, 1, &Id, &Offset, &Size, &Attributes);
          A.ByTypeInstance0 = FlashMapGetRegionByType(&kTypeX, 0, &Id, &Offset, &Size, &Attributes);
          if (EFI_ERROR(A.ByType)) {
            EXPECT_EQ(Offset, kUntouched);
            EXPECT_EQ(Size, kUntouched);
            EXPECT_EQ(Attributes, 0x5A5A5A5Au);
          }
          UINT64 Address = kUntouched;
          Size = kUntouched;
          A.LocateByType = FlashMapLocateRegionByType(&kTypeX, 1, &Address, &Size);
          A.Locate = FlashMapLocateRegion(&kTypeX, &kIdA, 1, &Address, &Size);
          if (EFI_ERROR(A.LocateByType) && EFI_ERROR(A.Locate)) {
            EXPECT_EQ(Address, kUntouched);
            EXPECT_EQ(Size, kUntouched);
          }
          A.BaseAddress = FlashMapGetBaseAddress();
          A.Address = FlashMapGetRegionAddress(&kTypeX, &kIdA, 1);
          A.Size = FlashMapGetRegionSize(&kTypeX, &kIdA, 1);
          EXPECT_EQ(FlashMapGetRegionAddressByType(&kTypeX, 1), EFI_ERROR(A.LocateByType) ? 0 : A.Address);
        },
        Ended);
    return A;
  }
};

emu::FlashMap OneEntryMap() {
  return emu::FlashMap().BaseAddress(kBase).Entry(kTypeX, kIdA, 0x1000, 0x2000);
}

// A missing map, a wrong signature, a wrong checksum and an unwalkable entry
// stride are refused by every query, each with its status; the base address
// needs only the signature.
TEST_F(FlashMapQueriesTest, InvalidMapsAreRefusedByEveryQuery) {
  struct MapCase {
    std::optional<std::vector<uint8_t>> Map;
    Answers Expected;
    const char *Why;
  };
  const Answers NoMap{EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_NOT_FOUND, 0, 0, 0};
  const Answers BadChecksum{
      EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_NOT_FOUND, kBase, 0, 0};
  const Answers Corrupted{
      EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED, EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_NOT_FOUND, kBase, 0, 0};
  const MapCase kCases[] = {
      {std::nullopt, NoMap, "no map"},
      {OneEntryMap().Signature("QFDX").Build(), NoMap, "wrong signature behaves as no map"},
      {OneEntryMap().BadChecksum().Build(), BadChecksum, "header bytes do not sum to 0"},
      {OneEntryMap().EntrySize(51).Build(), Corrupted, "EntrySize 51, one below an entry"},
      {OneEntryMap().EntrySize(0).Build(), Corrupted, "EntrySize 0 would never advance"},
      {OneEntryMap().Build(),
       Answers{EFI_SUCCESS, EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_SUCCESS, kBase, kBase + 0x1000,
               0x2000},
       "the same map, valid"},
  };
  for (const MapCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    const Answers A = AskAll(C.Map ? &*C.Map : nullptr);
    EXPECT_EQ(A.Count, C.Expected.Count);
    EXPECT_EQ(A.ByType, C.Expected.ByType);
    EXPECT_EQ(A.ByTypeInstance0, C.Expected.ByTypeInstance0);
    EXPECT_EQ(A.LocateByType, C.Expected.LocateByType);
    EXPECT_EQ(A.Locate, C.Expected.Locate);
    EXPECT_EQ(A.BaseAddress, C.Expected.BaseAddress);
    EXPECT_EQ(A.Address, C.Expected.Address);
    EXPECT_EQ(A.Size, C.Expected.Size);
  }
}

// Once boot services have ended every query refuses before it looks at
// anything, even at an instance of 0 or a valid map.
TEST_F(FlashMapQueriesTest, AfterExitBootServicesEveryQueryRefuses) {
  const std::vector<uint8_t> Map = OneEntryMap().Build();
  const Answers A = AskAll(&Map, TRUE);
  EXPECT_EQ(A.Count, EFI_UNSUPPORTED);
  EXPECT_EQ(A.ByType, EFI_UNSUPPORTED);
  EXPECT_EQ(A.ByTypeInstance0, EFI_UNSUPPORTED);
  EXPECT_EQ(A.LocateByType, EFI_UNSUPPORTED);
  EXPECT_EQ(A.Locate, EFI_UNSUPPORTED);
  EXPECT_EQ(A.BaseAddress, 0u);
  EXPECT_EQ(A.Address, 0u);
  EXPECT_EQ(A.Size, 0u);
}

// An excluded entry is not counted and takes no instance number: the next
// entry of its type is instance 1, in both kinds of lookup.
TEST_F(FlashMapQueriesTest, ExcludedEntryTakesNoInstanceNumber) {
  const std::vector<uint8_t> Map = emu::FlashMap()
                                       .BaseAddress(kBase)
                                       .Entry(kTypeX, kIdA, 0x100, 0x10)
                                       .Excluded()
                                       .Entry(kTypeY, kIdA, 0x200, 0x20)
                                       .Entry(kTypeX, kIdA, 0x300, 0x30, 0x5)
                                       .Build();
  WithMap(&Map, [] {
    UINT8 Count = 0;
    ASSERT_EQ(FlashMapGetRegionCount(&Count), EFI_SUCCESS);
    EXPECT_EQ(Count, 2u);
    EFI_GUID Id{};
    UINT64 Offset = 0, Size = 0;
    UINT32 Attributes = 0;
    ASSERT_EQ(FlashMapGetRegionByType(&kTypeX, 1, &Id, &Offset, &Size, &Attributes), EFI_SUCCESS);
    EXPECT_EQ(Offset, 0x300u) << "the raw offset, not added to the base";
    EXPECT_EQ(Size, 0x30u);
    EXPECT_EQ(Attributes, 0x5u) << "the other attribute bits are passed back";
    EXPECT_EQ(std::memcmp(&Id, &kIdA, sizeof(Id)), 0);
    EXPECT_EQ(FlashMapGetRegionByType(&kTypeX, 2, &Id, &Offset, &Size, &Attributes), EFI_NOT_FOUND);
    EXPECT_EQ(FlashMapGetRegionAddress(&kTypeX, &kIdA, 1), kBase + 0x300);
    EXPECT_EQ(FlashMapGetRegionAddressByType(&kTypeX, 1), kBase + 0x300);
  });
}

// With identities A, B, A of one type, the lookup by identity counts only
// matching entries (A instance 2 is the third entry), the lookup by type all
// of them (instance 2 is the second); instance 0 never matches.
TEST_F(FlashMapQueriesTest, IdentityInstancesCountOnlyMatchingEntries) {
  const std::vector<uint8_t> Map = emu::FlashMap()
                                       .BaseAddress(kBase)
                                       .Entry(kTypeX, kIdA, 0x100, 0x10)
                                       .Entry(kTypeX, kIdB, 0x200, 0x20)
                                       .Entry(kTypeY, kIdA, 0x280, 0x28)
                                       .Entry(kTypeX, kIdA, 0x300, 0x30)
                                       .Build();
  WithMap(&Map, [] {
    UINT64 Address = 0, Size = 0;
    ASSERT_EQ(FlashMapLocateRegion(&kTypeX, &kIdA, 2, &Address, &Size), EFI_SUCCESS);
    EXPECT_EQ(Address, kBase + 0x300);
    EXPECT_EQ(Size, 0x30u);
    EXPECT_EQ(FlashMapGetRegionSize(&kTypeX, &kIdB, 1), 0x20u);
    EXPECT_EQ(FlashMapLocateRegion(&kTypeX, &kIdB, 2, &Address, &Size), EFI_NOT_FOUND);
    EXPECT_EQ(FlashMapLocateRegion(&kTypeX, &kIdA, 0, &Address, &Size), EFI_NOT_FOUND);
    ASSERT_EQ(FlashMapLocateRegionByType(&kTypeX, 2, &Address, &Size), EFI_SUCCESS);
    EXPECT_EQ(Address, kBase + 0x200);
  });
}

// The walk visits an entry only when all of it lies before Size, steps by
// EntrySize whatever lies in between, and finds nothing when EntryOffset is
// at or past Size.
TEST_F(FlashMapQueriesTest, WalkStaysInsideTheMap) {
  struct WalkCase {
    uint32_t EntryOffset, EntrySize;
    std::optional<uint32_t> Size;
    UINT8 Count;
    const char *Why;
  };
  // Three entries of type X; Size auto covers them all.
  const WalkCase kCases[] = {
      {28, 52, std::nullopt, 3, "packed entries"},
      {28, 64, std::nullopt, 3, "12 bytes of padding after each entry are skipped"},
      {28, 52, 28 + 2 * 52 + 52, 3, "Size ends exactly at the last entry"},
      {28, 52, 28 + 2 * 52 + 51, 2, "an entry one byte past Size is not visited"},
      {28, 52, 28, 0, "EntryOffset equal to Size"},
      {200, 52, 100, 0, "EntryOffset beyond Size"},
  };
  for (const WalkCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    emu::FlashMap Builder = emu::FlashMap().BaseAddress(kBase).EntryOffset(C.EntryOffset).EntrySize(C.EntrySize);
    for (uint64_t Index = 0; Index < 3; Index++) {
      Builder.Entry(kTypeX, kIdA, 0x1000 * (Index + 1), 0x100);
    }
    if (C.Size) {
      Builder.Size(*C.Size);
    }
    const std::vector<uint8_t> Map = Builder.Build();
    WithMap(&Map, [&] {
      UINT8 Count = 0xFF;
      ASSERT_EQ(FlashMapGetRegionCount(&Count), EFI_SUCCESS);
      EXPECT_EQ(Count, C.Count);
      UINT64 Address = 0, Size = 0;
      EXPECT_EQ(FlashMapLocateRegionByType(&kTypeX, C.Count + 1, &Address, &Size), EFI_NOT_FOUND);
      if (C.Count != 0) {
        EXPECT_EQ(FlashMapGetRegionAddressByType(&kTypeX, C.Count), kBase + 0x1000 * C.Count);
      }
    });
  }
}

// The region address is BaseAddress + RegionOffset modulo 2^64.
TEST_F(FlashMapQueriesTest, AddressSumWraps) {
  const std::vector<uint8_t> Map =
      emu::FlashMap().BaseAddress(0xFFFFFFFFFFFFF000ull).Entry(kTypeX, kIdA, 0x2000, 0x10).Build();
  WithMap(&Map, [] { EXPECT_EQ(FlashMapGetRegionAddress(&kTypeX, &kIdA, 1), 0x1000u); });
}

// Counts are 8-bit: 257 counted entries count as 1.
TEST_F(FlashMapQueriesTest, CountWrapsAt256) {
  emu::FlashMap Builder = emu::FlashMap().BaseAddress(kBase);
  for (int Index = 0; Index < 257; Index++) {
    Builder.Entry(kTypeY, kIdA, 0, 0x10);
  }
  const std::vector<uint8_t> Map = Builder.Build();
  WithMap(&Map, [] {
    UINT8 Count = 0;
    ASSERT_EQ(FlashMapGetRegionCount(&Count), EFI_SUCCESS);
    EXPECT_EQ(Count, 1u);
  });
}

}  // namespace
}  // namespace quorvel::module_test
