// The [[hob]] tables of a scenario: the HOB list in order, with typed builders
// for the HOBs the module reads and raw bytes for any other.
#include <fmt/format.h>

#include "Guid/QuorvelGuids.h"
#include "Pi/PiHob.h"
#include "Scenario/ScenarioFileReader.h"
#include "QuorvelEmu/ScenarioBuilders.h"

namespace quorvel::emu::scenario_file {
namespace {

// The debug-level HOB: the level in data bytes 0 to 3 of 8 data bytes, so
// that the whole HOB is 32 bytes long.
constexpr size_t kDebugLevelDataSize = 8;
constexpr size_t kDebugLevelOffset = 0;

// The 8-byte generic HOB header plus the 16-byte GUID, 24 bytes in all.
constexpr size_t kGuidHobHeaderSize = sizeof(EFI_HOB_GUID_TYPE);
constexpr size_t kHobAlignment = 8;
constexpr uint64_t kMaxHobLength = UINT16_MAX;

// Used only for the hints in ReadHob; the branches there spell the names again, so a new type has
// to be added in both places.
const std::vector<std::string> kHobTypes{"handoff", "guid",      "platform-info", "debug-level",
                                         "raw",     "flash-map", "recovery-flash-map"};

// A GUID HOB's length: as forced by `length`, else the header plus the data
// rounded up to 8 bytes; either must fit the 16-bit HobLength.
std::optional<uint16_t> ReadGuidHobLength(const TableReader &hob, size_t data_size) {
  // Integer division rounds the data up: 5 data bytes give 24 + (5 + 7) / 8 * 8 = 32, and 8 data
  // bytes give 32 as well.
  const size_t natural = kGuidHobHeaderSize + (data_size + kHobAlignment - 1) / kHobAlignment * kHobAlignment;
  // A forced length is only held between the header size and 65535. It need not match the data or
  // be a multiple of 8, and it skips the check on the natural length below, so a scenario can
  // describe a HOB whose length disagrees with its contents.
  if (auto length = hob.Unsigned("length", kMaxHobLength, "HOB length (u16)")) {
    if (*length < kGuidHobHeaderSize) {
      hob.FailAt("length", fmt::format("length {} is below the {}-byte GUID HOB header", *length, kGuidHobHeaderSize),
                 "use a raw HOB for a shorter one");
    }
    return static_cast<uint16_t>(*length);
  }
  if (natural > kMaxHobLength) {
    // The error points at size when that key is present, else at data, else at type, which ReadHob
    // has already found present.
    const char *key = hob.Has("size") ? "size" : hob.Has("data") ? "data" : "type";
    hob.FailAt(key, fmt::format("{} data bytes make a HOB of {} bytes, more than a HOB length holds ({})", data_size,
                                natural, kMaxHobLength));
  }
  return std::nullopt;
}

// The last step shared by the GUID HOBs built here: callers put their own fields into the image
// first, and ApplyValues runs after them. The bytes are moved out, so a caller must not use the
// image afterwards, and the length is worked out from spec.data instead.
HobSpec GuidHob(const TableReader &hob, const EFI_GUID &guid, ByteImage &image) {
  image.ApplyValues();
  HobSpec spec;
  spec.kind = HobSpec::Kind::Guid;
  spec.guid = guid;
  spec.data = std::move(image.Bytes());
  spec.length = ReadGuidHobLength(hob, spec.data.size());
  return spec;
}

HobSpec ReadHandoff(const TableReader &hob) {
  HobSpec spec;
  spec.kind = HobSpec::Kind::Handoff;
  // Stands when the table has no boot_mode key.
  spec.boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  if (const TomlNode *mode = hob.Node("boot_mode")) {
    spec.boot_mode = ReadBootMode(hob.File(), *mode, hob.KeyPath("boot_mode"));
  }
  return spec;
}

HobSpec ReadGuidExtension(const TableReader &hob) {
  const TomlNode *name = hob.Node("guid");
  if (!name) hob.Missing("guid", "e.g. guid = \"gPlatformInfoHobGuid\"");
  const EFI_GUID guid = ReadGuid(hob.File(), *name, hob.KeyPath("guid"));
  ByteImage image(hob, 0);
  return GuidHob(hob, guid, image);
}

HobSpec ReadPlatformInfo(const TableReader &hob) {
  ByteImage image(hob, kPlatformInfoDataSize);
  if (auto word = hob.Unsigned("info_word", UINT32_MAX, "u32")) {
    // The node can be dereferenced without a check because Unsigned has just returned a value for
    // the same key.
    image.Put(kPlatformInfoWordOffset, *word, sizeof(UINT32), *hob.Node("info_word"), hob.KeyPath("info_word"));
  }
  if (auto byte = hob.Unsigned("info_byte", UINT8_MAX, "u8")) {
    image.Put(kPlatformInfoByteOffset, *byte, sizeof(UINT8), *hob.Node("info_byte"), hob.KeyPath("info_byte"));
  }
  if (const TomlArray *pair = hob.Array("info_pair")) {
    if (pair->Size() != 2) {
      hob.FailAt("info_pair", fmt::format("expected two values, found {}", pair->Size()),
                 "e.g. info_pair = [0xCAFEF00D, 0x0BADBEEF]");
    }
    for (size_t i = 0; i < 2; ++i) {
      const KeyName key(hob, "info_pair", i);
      const uint64_t value = ReadUnsigned(hob.File(), *pair->Get(i), key, UINT32_MAX, "u32");
      // The two values lie side by side as 32-bit words: the second lands 4 bytes after the first.
      image.Put(kPlatformInfoPairOffset + i * sizeof(UINT32), value, sizeof(UINT32), *pair->Get(i), key);
    }
  }
  return GuidHob(hob, gPlatformInfoHobGuid, image);
}

HobSpec ReadDebugLevel(const TableReader &hob) {
  ByteImage image(hob, kDebugLevelDataSize);
  const auto level = hob.Unsigned("level", UINT32_MAX, "u32");
  if (!level) hob.Missing("level", "e.g. level = 0x80000040");
  image.Put(kDebugLevelOffset, *level, sizeof(UINT32), *hob.Node("level"), hob.KeyPath("level"));
  return GuidHob(hob, gDebugMessageConfigGuid, image);
}

// The bytes are the whole HOB, header included, so no GUID is set and no length key is read; the
// one limit on their number is the 65535 that a 16-bit length can hold.
HobSpec ReadRaw(const TableReader &hob) {
  if (!hob.Has("data") && !hob.Has("size")) hob.Missing("data", "give the whole HOB, header included, as hex bytes");
  ByteImage image(hob, 0);
  image.ApplyValues();
  if (image.Bytes().size() > kMaxHobLength) {
    hob.FailAt(hob.Has("size") ? "size" : "data",
               fmt::format("{} bytes are more than a HOB length holds ({})", image.Bytes().size(), kMaxHobLength));
  }
  HobSpec spec;
  spec.kind = HobSpec::Kind::Raw;
  spec.data = std::move(image.Bytes());
  return spec;
}

}  // namespace

HobSpec ReadHob(const TableReader &hob) {
  const auto type = hob.StringView("type");
  if (!type) hob.Missing("type", fmt::format("one of: {}", fmt::join(kHobTypes, ", ")));
  HobSpec spec;
  if (*type == "handoff") {
    spec = ReadHandoff(hob);
  } else if (*type == "guid") {
    spec = ReadGuidExtension(hob);
  } else if (*type == "platform-info") {
    spec = ReadPlatformInfo(hob);
  } else if (*type == "debug-level") {
    spec = ReadDebugLevel(hob);
  } else if (*type == "raw") {
    spec = ReadRaw(hob);
  } else if (*type == "flash-map") {
    spec = ReadFlashMapHob(hob);
  } else if (*type == "recovery-flash-map") {
    spec = ReadRecoveryFlashMapHob(hob);
  } else {
    std::string hint = DidYouMean(std::string(*type), kHobTypes);
    // DidYouMean returns an empty string when no type is close enough; the full list is shown
    // then.
    if (hint.empty()) hint = fmt::format("one of: {}", fmt::join(kHobTypes, ", "));
    hob.FailAt("type", fmt::format("unknown HOB type \"{}\"", *type), hint);
  }
  // Set after the branches because each of them assigns the whole spec and would overwrite a place
  // stored earlier.
  const auto begin = hob.Table().Where();
  spec.where = SourceLocation{hob.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
