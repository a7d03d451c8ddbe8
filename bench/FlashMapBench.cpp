// The flash map queries on the largest map they count: 255 counted entries
// of one region type, asked for the last instance, so every query walks the
// whole map (FlashMapLocateRegion walks it once per instance it tries).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"

namespace quorvel::emu {
namespace {

constexpr UINT8 kCountedEntries = 255;
constexpr uint64_t kMapBase = 0x7F000000;
constexpr uint64_t kRegionSize = 0x1000;
constexpr EFI_GUID kBenchRegionType = {0x6a1c2f4e, 0x93d0, 0x4b5e, {0x8f, 0x21, 0x0c, 0x7a, 0x55, 0x3e, 0x91, 0xb4}};
constexpr EFI_GUID kBenchRegionId = {0x0d4f8a72, 0x1e6b, 0x4c39, {0xa5, 0x80, 0x37, 0xe2, 0x19, 0x6d, 0xc4, 0x0f}};

std::vector<uint8_t> WorstMap() {
  FlashMap map;
  map.BaseAddress(kMapBase);
  for (uint64_t index = 0; index < kCountedEntries; ++index) {
    map.Entry(kBenchRegionType, kBenchRegionId, index * kRegionSize, kRegionSize);
  }
  return map.Build();
}

// Points the module's queries at Map for as long as it lives, and puts back
// what was there.
class MapInstalled {
 public:
  explicit MapInstalled(std::vector<uint8_t> &map)
      : saved_map_(mFlashMap), saved_ended_(mFlashMapBootServicesEnded) {
    mFlashMap = reinterpret_cast<FLASH_MAP_HEADER *>(map.data());
    mFlashMapBootServicesEnded = FALSE;
  }
  ~MapInstalled() {
    mFlashMap = saved_map_;
    mFlashMapBootServicesEnded = saved_ended_;
  }
  MapInstalled(const MapInstalled &) = delete;
  MapInstalled &operator=(const MapInstalled &) = delete;

 private:
  FLASH_MAP_HEADER *saved_map_;
  BOOLEAN saved_ended_;
};

void BM_FlashMapLocateRegionWorst(benchmark::State &state) {
  std::vector<uint8_t> map = WorstMap();
  MapInstalled installed(map);
  const uint64_t expected = kMapBase + (kCountedEntries - 1) * kRegionSize;
  for (auto _ : state) {
    UINT64 address = 0;
    UINT64 size = 0;
    EFI_STATUS status = FlashMapLocateRegion(&kBenchRegionType, &kBenchRegionId, kCountedEntries, &address, &size);
    benchmark::DoNotOptimize(address);
    if (status != EFI_SUCCESS || address != expected) {
      state.SkipWithError("the last instance was not found where the map puts it");
      break;
    }
  }
}
BENCHMARK(BM_FlashMapLocateRegionWorst)->Unit(benchmark::kMicrosecond);

void BM_FlashMapGetRegionByTypeWorst(benchmark::State &state) {
  std::vector<uint8_t> map = WorstMap();
  MapInstalled installed(map);
  const uint64_t expected = (kCountedEntries - 1) * kRegionSize;
  for (auto _ : state) {
    EFI_GUID id;
    UINT64 offset = 0;
    UINT64 size = 0;
    UINT32 attributes = 0;
    EFI_STATUS status = FlashMapGetRegionByType(&kBenchRegionType, kCountedEntries, &id, &offset, &size, &attributes);
    benchmark::DoNotOptimize(offset);
    if (status != EFI_SUCCESS || offset != expected) {
      state.SkipWithError("the last instance was not found where the map puts it");
      break;
    }
  }
}
BENCHMARK(BM_FlashMapGetRegionByTypeWorst);

}  // namespace
}  // namespace quorvel::emu
