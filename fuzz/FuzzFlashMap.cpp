// fuzz-flashmap: the flash-map queries of the module (Library/FlashRegionLib)
// on a map made of the input, called as code of a started module image with
// the module's map pointer aimed at the map, and checked against a reference
// walk written from the queries' documented rules.
//
// Input: u8 flags (bit 0: boot services have ended; bit 1: make the header
// checksum right), u8 instance, u8 region-type selector and u8 identity
// selector (ModuleGuids(); past the table the next 16 bytes; identity 0 is
// the all-zero GUID, N is ModuleGuids()[N-1]), then the map. The queries
// trust the map's Size (the acquisition checks it against the HOB that holds
// the map), so a Size past the bytes is met by zero padding up to 64 KiB, or
// cut to the bytes with the header's sum kept.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "FuzzBytes.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace {

using namespace quorvel;
using namespace quorvel::fuzz;

constexpr size_t kMaxPaddedMap = 0x10000;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "fuzz-flashmap: %s\n", what);
  __builtin_trap();
}

// One platform serves every input of a campaign, which may run for days:
// its watchdog budgets are a campaign's, not a boot's (libFuzzer times each
// input itself).
emu::ScenarioSpec CampaignScenario() {
  constexpr uint64_t kThirtyDaysMs = 30ull * 24 * 3600 * 1000;
  emu::ScenarioSpec scenario = emu::DefaultScenario();
  scenario.watchdog.host_ms = kThirtyDaysMs;
  scenario.watchdog.virtual_ms = kThirtyDaysMs;
  return scenario;
}

// The platform and the started image every input runs in.
struct StartedModule {
  emu::ScenarioSpec scenario = CampaignScenario();
  emu::HostPlatform platform{scenario};
  std::unique_ptr<emu::ModuleImage> image = emu::MakeHostModuleImage(scenario);
  StartedModule() {
    if (platform.StartImage(*image) != EFI_SUCCESS) Fail("the default boot did not start");
  }
};

// The queries' rules, on the bytes as plain data.
struct Reference {
  const std::vector<uint8_t> &map;
  EFI_STATUS Validate() const {
    if (!MapSignatureMatches(map.data(), map.size())) return EFI_NOT_FOUND;
    uint8_t sum = 0;
    for (size_t index = 0; index < kMapHeaderSize; ++index) sum = static_cast<uint8_t>(sum + map[index]);
    if (sum != 0) return EFI_SECURITY_VIOLATION;
    if (LoadAt<uint32_t>(map.data(), kMapEntrySizeOffset) < kMapEntrySize) return EFI_VOLUME_CORRUPTED;
    return EFI_SUCCESS;
  }
  // Entry offsets in walk order (the header is valid).
  std::vector<uint64_t> Entries() const {
    std::vector<uint64_t> out;
    const uint64_t size = LoadAt<uint32_t>(map.data(), kMapSizeOffset);
    const uint64_t stride = LoadAt<uint32_t>(map.data(), kMapEntrySizeOffset);
    for (uint64_t at = LoadAt<uint32_t>(map.data(), kMapEntryOffsetOffset); at + kMapEntrySize <= size; at += stride) {
      out.push_back(at);
    }
    return out;
  }
  bool Counted(uint64_t at) const {
    return (LoadAt<uint32_t>(map.data(), at + kMapEntryAttributesOffset) & kMapEntryExcluded) == 0;
  }
  bool TypeIs(uint64_t at, const EFI_GUID &type) const { return std::memcmp(map.data() + at, &type, 16) == 0; }
  uint8_t Count() const {
    uint8_t count = 0;
    for (uint64_t at : Entries()) count = static_cast<uint8_t>(count + (Counted(at) ? 1 : 0));
    return count;
  }
  // The instance-th counted entry of Type (instance >= 1).
  std::optional<uint64_t> ByType(const EFI_GUID &type, uint8_t instance) const {
    uint8_t counted = 0;
    for (uint64_t at : Entries()) {
      if (TypeIs(at, type) && Counted(at)) counted = static_cast<uint8_t>(counted + 1);
      if (counted == instance) return at;
    }
    return std::nullopt;
  }
  // What FlashMapLocateRegion answers: the instance-th entry with Id among
  // the first Count() entries of Type.
  std::optional<uint64_t> Locate(const EFI_GUID &type, const EFI_GUID &id, uint8_t instance) const {
    uint8_t count = Count();
    uint8_t matches = 0;
    for (uint16_t index = 1; index <= count; ++index) {
      std::optional<uint64_t> at = ByType(type, static_cast<uint8_t>(index));
      if (!at) return std::nullopt;
      if (std::memcmp(map.data() + *at + kMapEntryIdOffset, &id, 16) == 0) {
        matches = static_cast<uint8_t>(matches + 1);
        if (matches == instance) return at;
      }
    }
    return std::nullopt;
  }
};

EFI_GUID SelectGuid(FuzzBytes &input, uint8_t selector) {
  return selector < ModuleGuids().size() ? ModuleGuids()[selector] : input.Guid();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One started module for every input, kept to the end of the process.
  static StartedModule &module = *new StartedModule;
  FuzzBytes input(data, size);
  const uint8_t flags = input.U8();
  const bool ended = (flags & 1) != 0;
  const uint8_t instance = input.U8();
  const uint8_t type_selector = input.U8();
  const uint8_t id_selector = input.U8();
  const EFI_GUID type = SelectGuid(input, type_selector);
  const EFI_GUID id = id_selector == 0 ? EFI_GUID{} : SelectGuid(input, static_cast<uint8_t>(id_selector - 1));
  std::vector<uint8_t> map = input.Rest();
  if (flags & 2) FixMapChecksum(map.data(), map.size());
  if (map.size() >= kMapHeaderSize) {
    uint32_t claimed = LoadAt<uint32_t>(map.data(), kMapSizeOffset);
    if (claimed > map.size()) {
      if (claimed <= kMaxPaddedMap) {
        map.resize(claimed, 0);
      } else {
        SetMapSizeKeepingSum(map.data(), static_cast<uint32_t>(map.size()));
      }
    }
  }
  // The queries read the map through the header, so a map shorter than one
  // is no map the platform can hand over.
  if (map.size() < kMapHeaderSize) return -1;

  const Reference reference{map};
  const EFI_STATUS valid = reference.Validate();
  module.platform.CallInImage(*module.image, [&] {
    FLASH_MAP_HEADER *saved_map = mFlashMap;
    BOOLEAN saved_ended = mFlashMapBootServicesEnded;
    mFlashMap = reinterpret_cast<FLASH_MAP_HEADER *>(map.data());
    mFlashMapBootServicesEnded = ended ? TRUE : FALSE;

    if (FlashMapValidateHeader(mFlashMap) != valid) Fail("FlashMapValidateHeader differs from the rules");
    const uint64_t base = LoadAt<uint64_t>(map.data(), kMapBaseAddressOffset);
    const bool signature = MapSignatureMatches(map.data(), map.size());
    if (FlashMapGetBaseAddress() != (!ended && signature ? base : 0)) Fail("FlashMapGetBaseAddress is wrong");

    UINT8 count = 0;
    EFI_STATUS status = FlashMapGetRegionCount(&count);
    if (status != (ended ? EFI_UNSUPPORTED : valid)) Fail("FlashMapGetRegionCount status is wrong");
    if (status == EFI_SUCCESS && count != reference.Count()) Fail("FlashMapGetRegionCount counts wrong");

    EFI_GUID found_id{};
    UINT64 offset = 0, region_size = 0;
    UINT32 attributes = 0;
    status = FlashMapGetRegionByType(&type, instance, &found_id, &offset, &region_size, &attributes);
    std::optional<uint64_t> by_type;
    if (!ended && instance != 0 && valid == EFI_SUCCESS) by_type = reference.ByType(type, instance);
    if ((status == EFI_SUCCESS) != by_type.has_value()) Fail("FlashMapGetRegionByType finds what the rules do not");
    if (by_type && (std::memcmp(&found_id, map.data() + *by_type + kMapEntryIdOffset, 16) != 0 ||
                    offset != LoadAt<uint64_t>(map.data(), *by_type + kMapEntryRegionOffsetOffset) ||
                    region_size != LoadAt<uint64_t>(map.data(), *by_type + kMapEntryRegionSizeOffset))) {
      Fail("FlashMapGetRegionByType gives another entry's fields");
    }
    UINT64 address = 0, located_size = 0;
    status = FlashMapLocateRegionByType(&type, instance, &address, &located_size);
    if ((status == EFI_SUCCESS) != by_type.has_value()) Fail("FlashMapLocateRegionByType differs");
    if (by_type && (address != base + offset || located_size != region_size)) Fail("FlashMapLocateRegionByType address");
    if (FlashMapGetRegionAddressByType(&type, instance) != (by_type ? base + offset : 0)) {
      Fail("FlashMapGetRegionAddressByType differs");
    }

    std::optional<uint64_t> located;
    if (!ended && valid == EFI_SUCCESS) located = reference.Locate(type, id, instance);
    status = FlashMapLocateRegion(&type, &id, instance, &address, &located_size);
    if ((status == EFI_SUCCESS) != located.has_value()) Fail("FlashMapLocateRegion finds what the rules do not");
    uint64_t expected_address = 0, expected_size = 0;
    if (located) {
      expected_address = base + LoadAt<uint64_t>(map.data(), *located + kMapEntryRegionOffsetOffset);
      expected_size = LoadAt<uint64_t>(map.data(), *located + kMapEntryRegionSizeOffset);
      if (address != expected_address || located_size != expected_size) Fail("FlashMapLocateRegion address");
    }
    if (FlashMapGetRegionAddress(&type, &id, instance) != expected_address) Fail("FlashMapGetRegionAddress");
    if (FlashMapGetRegionSize(&type, &id, instance) != expected_size) Fail("FlashMapGetRegionSize");

    mFlashMap = saved_map;
    mFlashMapBootServicesEnded = saved_ended;
  });
  return 0;
}
