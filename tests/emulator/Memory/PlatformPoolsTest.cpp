// The SMRAM and boot-services pools: placement, statistics, and the frees
// real firmware would punish.
#include "emulator/PlatformTestSupport.h"
#include "Protocol/SmmAccess2.h"

namespace quorvel::emu::test {
namespace {

class PlatformPools : public PlatformTest {
 protected:
  VOID *SmmAllocate(UINTN size) {
    VOID *buffer = nullptr;
    EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, size, &buffer), EFI_SUCCESS);
    return buffer;
  }
  VOID *BootAllocate(UINTN size) {
    VOID *buffer = nullptr;
    EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, size, &buffer), EFI_SUCCESS);
    return buffer;
  }
  EFI_SMRAM_DESCRIPTOR Smram() {
    auto *access = Locate<EFI_SMM_ACCESS2_PROTOCOL>(gEfiSmmAccess2ProtocolGuid, false);
    EFI_SMRAM_DESCRIPTOR descriptor{};
    UINTN size = sizeof(descriptor);
    EXPECT_EQ(access->GetCapabilities(access, &size, &descriptor), EFI_SUCCESS);
    return descriptor;
  }
};

// SMM pool blocks lie inside the SMRAM range, aligned to 16 bytes and apart
// from each other; the statistics count module blocks only (the SMM system
// table lives in SMRAM too) and list what is still held.
TEST_F(PlatformPools, SmramBlocksAndStatistics) {
  EFI_SMRAM_DESCRIPTOR smram = Smram();
  auto inside = [&](const void *p, uint64_t size) {
    uint64_t at = reinterpret_cast<uint64_t>(p);
    return at >= smram.PhysicalStart && at + size <= smram.PhysicalStart + smram.PhysicalSize;
  };
  EXPECT_TRUE(inside(Smst(), sizeof(*Smst())));
  EXPECT_EQ(Pool(Report(), "smram").allocated_blocks, 0u);

  const UINTN sizes[] = {1, 16, 100};
  std::vector<uint8_t *> blocks;
  for (UINTN size : sizes) blocks.push_back(static_cast<uint8_t *>(SmmAllocate(size)));
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_TRUE(inside(blocks[i], sizes[i]));
    EXPECT_EQ(reinterpret_cast<uint64_t>(blocks[i]) % 16, 0u);
    for (size_t j = 0; j < i; ++j) {
      EXPECT_TRUE(blocks[j] + sizes[j] < blocks[i] || blocks[i] + sizes[i] < blocks[j]) << "blocks touch";
    }
  }
  ASSERT_EQ(Smst()->SmmFreePool(blocks[1]), EFI_SUCCESS);

  const PoolRecord pool = Pool(Report(), "smram");
  EXPECT_EQ(pool.allocated_blocks, 3u);
  EXPECT_EQ(pool.allocated_bytes, 117u);
  EXPECT_EQ(pool.freed_blocks, 1u);
  EXPECT_EQ(pool.freed_bytes, 16u);
  EXPECT_EQ(pool.outstanding_blocks, 2u);
  EXPECT_EQ(pool.outstanding_bytes, 101u);
  ASSERT_EQ(pool.outstanding.size(), 2u);
  EXPECT_EQ(pool.outstanding[0].address, reinterpret_cast<uint64_t>(blocks[0]));
  EXPECT_EQ(pool.outstanding[1].size, 100u);
  EXPECT_EQ(Pool(Report(), "boot").allocated_blocks, 0u);
}

// What unused and freed SMRAM reads as, and a fresh block.
constexpr uint8_t kFreedByte = 0xDF;
constexpr uint8_t kFreshByte = 0xAF;

// Stores and loads past the sanitizer's poisoning: the test writes where
// only a faulty module would.
__attribute__((no_sanitize_address)) void Scribble(uint8_t *at, uint8_t value) {
  *reinterpret_cast<volatile uint8_t *>(at) = value;
}
__attribute__((no_sanitize_address)) uint8_t Peek(const uint8_t *at) {
  return *reinterpret_cast<const volatile uint8_t *>(at);
}

// SMRAM left by a platform that went reads in the next platform as a fresh
// range would: every byte its pool has not handed out holds the freed-pool
// pattern, whatever the last platform wrote there (in a block it still held,
// in the gap after it, anywhere else in the range).
TEST_F(PlatformPools, ReusedSmramReadsAsFresh) {
  const EFI_SMRAM_DESCRIPTOR smram = Smram();
  auto *base = reinterpret_cast<uint8_t *>(smram.PhysicalStart);
  const uint64_t size = smram.PhysicalSize;
  auto *block = static_cast<uint8_t *>(SmmAllocate(64));
  const uint64_t block_offset = static_cast<uint64_t>(block - base);
  const uint64_t offsets[] = {block_offset, block_offset + 63, block_offset + 64, block_offset + 70,
                              4096,         size / 2,          size - 1};
  for (uint64_t offset : offsets) Scribble(base + offset, 0x11);

  BuildAfter(ScenarioSpec{});
  ASSERT_EQ(Smram().PhysicalStart, smram.PhysicalStart) << "SMRAM was not reused, so this test shows nothing";
  for (uint64_t offset : offsets) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(Peek(base + offset), kFreedByte);
  }
  auto *again = static_cast<uint8_t *>(SmmAllocate(64));
  EXPECT_EQ(again, block);
  EXPECT_EQ(again[0], kFreshByte);
}

// A freed gap is reused first-fit by a block that fits it.
TEST_F(PlatformPools, FreedGapIsReused) {
  VOID *first = SmmAllocate(64);
  VOID *second = SmmAllocate(64);
  ASSERT_EQ(Smst()->SmmFreePool(first), EFI_SUCCESS);
  EXPECT_EQ(SmmAllocate(48), first);
  EXPECT_NE(SmmAllocate(64), first);
  (void)second;
}

// Every free that real firmware would punish is reported and refused: a
// pointer never handed out, a second free, a pointer into a block, NULL,
// platform memory, and a buffer returned to the other pool.
TEST_F(PlatformPools, BadFreesAndWrongPools) {
  uint8_t *smram_block = static_cast<uint8_t *>(SmmAllocate(32));
  uint8_t *boot_block = static_cast<uint8_t *>(BootAllocate(32));
  uint8_t *freed = static_cast<uint8_t *>(SmmAllocate(32));
  ASSERT_EQ(Smst()->SmmFreePool(freed), EFI_SUCCESS);
  uint64_t local = 0;

  struct FreeCase {
    const char *why;
    bool smm;
    VOID *buffer;
    const char *kind;
    const char *detail;
  };
  const FreeCase cases[] = {
      {"never handed out", true, &local, "bad-free", "not handed out"},
      {"double free", true, freed, "bad-free", "double free"},
      {"inside a block", true, smram_block + 16, "bad-free", "points into"},
      {"NULL", false, nullptr, "bad-free", "NULL"},
      {"platform memory", true, Smst(), "bad-free", "platform memory"},
      {"SMRAM block to FreePool", false, smram_block, "wrong-pool", "SmmFreePool"},
      {"boot block to SmmFreePool", true, boot_block, "wrong-pool", "FreePool"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EFI_STATUS status = c.smm ? Smst()->SmmFreePool(c.buffer) : BS()->FreePool(c.buffer);
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    auto violations = TakeViolations(c.kind);
    ASSERT_FALSE(violations.empty());
    EXPECT_NE(violations.back().detail.find(c.detail), std::string::npos) << violations.back().detail;
  }
  EXPECT_EQ(Report().violations.size(), std::size(cases));
  // The refused frees left both blocks in place; the right pool takes them.
  EXPECT_EQ(Smst()->SmmFreePool(smram_block), EFI_SUCCESS);
  EXPECT_EQ(BS()->FreePool(boot_block), EFI_SUCCESS);
  EXPECT_EQ(Pool(Report(), "smram").outstanding_blocks, 0u);
  EXPECT_EQ(Pool(Report(), "boot").outstanding_blocks, 0u);
}

// Pool types outside a service's contract and NULL out-pointers are bad
// arguments; an SMRAM pool that is full is not, nor a size so large that
// rounding it would wrap.
TEST_F(PlatformPools, AllocationArguments) {
  VOID *buffer = nullptr;
  EXPECT_EQ(Smst()->SmmAllocatePool(EfiBootServicesData, 16, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->AllocatePool(EfiMaxMemoryType, 16, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeViolations("bad-argument").size(), 3u);
  EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesCode, 16, &buffer), EFI_SUCCESS);
  EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 2 << 20, &buffer), EFI_OUT_OF_RESOURCES);
  for (UINTN size : {~(UINTN)0, ~(UINTN)0 - 7}) {
    EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, size, &buffer), EFI_OUT_OF_RESOURCES) << size;
    EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, size, &buffer), EFI_OUT_OF_RESOURCES) << size;
  }
}

struct CapabilitiesCase {
  const char *why;
  bool size_given;
  UINTN size;
  bool map_given;
  EFI_STATUS status;
  UINTN size_after;
};

// GetCapabilities answers a short size with EFI_BUFFER_TOO_SMALL and the 32
// bytes one range needs, and fills the descriptor of the SMRAM range.
TEST_F(PlatformPools, GetCapabilitiesSizeRules) {
  auto *access = Locate<EFI_SMM_ACCESS2_PROTOCOL>(gEfiSmmAccess2ProtocolGuid, false);
  ASSERT_NE(access, nullptr);
  const CapabilitiesCase cases[] = {
      {"size query", true, 0, false, EFI_BUFFER_TOO_SMALL, 32},
      {"one byte short", true, 31, true, EFI_BUFFER_TOO_SMALL, 32},
      {"exact", true, 32, true, EFI_SUCCESS, 32},
      {"larger", true, 64, true, EFI_SUCCESS, 32},
      {"no map", true, 32, false, EFI_INVALID_PARAMETER, 32},
      {"no size", false, 0, true, EFI_INVALID_PARAMETER, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EFI_SMRAM_DESCRIPTOR map[2] = {};
    UINTN size = c.size;
    EXPECT_EQ(access->GetCapabilities(access, c.size_given ? &size : nullptr, c.map_given ? map : nullptr), c.status);
    if (c.size_given) {
      EXPECT_EQ(size, c.size_after);
    }
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(map[0].PhysicalStart, map[0].CpuStart);
      EXPECT_EQ(map[0].PhysicalSize, ScenarioSpec{}.smram_size);
      EXPECT_EQ(map[1].PhysicalSize, 0u) << "one range only";
    }
    EXPECT_EQ(TakeViolations("bad-argument").size(), c.status == EFI_INVALID_PARAMETER ? 1u : 0u);
  }
}

// A pool buffer filled by GetCapabilities is named in the outstanding list.
TEST_F(PlatformPools, OutstandingBlocksSayWhatTheyAre) {
  auto *access = Locate<EFI_SMM_ACCESS2_PROTOCOL>(gEfiSmmAccess2ProtocolGuid, false);
  UINTN size = 32;
  auto *map = static_cast<EFI_SMRAM_DESCRIPTOR *>(SmmAllocate(size));
  ASSERT_EQ(access->GetCapabilities(access, &size, map), EFI_SUCCESS);
  VOID *anonymous = BootAllocate(8);
  EXPECT_EQ(Pool(Report(), "smram").outstanding.at(0).what, "SMRAM map (GetCapabilities buffer)");
  EXPECT_EQ(Pool(Report(), "boot").outstanding.at(0).what, "");
  (void)anonymous;
}

}  // namespace
}  // namespace quorvel::emu::test
