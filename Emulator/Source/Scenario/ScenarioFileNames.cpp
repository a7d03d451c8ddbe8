// The names a scenario may use in place of numbers (GUIDs, statuses, boot
// modes, memory types, variable attributes, firmware revisions) and the
// did-you-mean hint offered when a name is not known.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "Pi/PiHob.h"
#include "Scenario/ScenarioFileReader.h"
#include "Uefi/UefiSpec.h"

namespace quorvel::emu {
namespace {

// Names compare without case and without word separators, so that
// "full_configuration", "FullConfiguration" and "full-configuration" meet.
std::string Fold(const std::string &word) {
  std::string folded;
  for (char c : word) {
    if (c == '-' || c == '_' || c == ' ') continue;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 0x7F.
    folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

// Levenshtein distance kept in a single row: after pass i, row[j] is the least number of
// insertions, deletions and substitutions that turn the first i characters of a into the first j
// of b. "fil" and "fill" are 1 apart.
size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs the old value as its
      // diagonal neighbour.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Shortest word that may be matched as the tail of a longer name
// ("NOT_FOUND" for "EFI_NOT_FOUND").
constexpr size_t kMinimumSuffixMatch = 4;

}  // namespace

std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates) {
  const std::string folded = Fold(word);
  // At least 2 edits are tolerated, and up to a third of the folded length for longer words: 5
  // letters allow 2, 12 letters allow 4.
  const size_t allowed = std::max<size_t>(2, folded.size() / 3);
  const std::string *best = nullptr;
  size_t best_distance = allowed + 1;
  for (const auto &candidate : candidates) {
    const std::string other = Fold(candidate);
    size_t distance = EditDistance(folded, other);
    // "NOT_FOUND" folds to 8 letters and is 3 edits away from "efinotfound", past its allowance of
    // 2. The tail match lowers the distance to 1, so the name is still offered.
    if (folded.size() >= kMinimumSuffixMatch && other.size() > folded.size() &&
        other.compare(other.size() - folded.size(), folded.size(), folded) == 0) {
      distance = std::min<size_t>(distance, 1);
    }
    // Strictly less, so the earliest of several equally close candidates wins. The starting value
    // is one past the allowance, which lets a candidate at exactly the allowance qualify.
    if (distance < best_distance) {
      best_distance = distance;
      best = &candidate;
    }
  }
  return best ? fmt::format("did you mean {}?", *best) : "";
}

// Collects the names by asking StatusName about each error code from 1 to 64, so no second list of
// them has to be kept here.
std::vector<std::string> KnownStatusNames() {
  // Error codes are small numbers with the top bit set; the named ones all
  // lie well below this bound.
  constexpr UINTN kLargestErrorCode = 64;
  std::vector<std::string> names{StatusName(EFI_SUCCESS)};
  for (UINTN code = 1; code <= kLargestErrorCode; ++code) {
    std::string name = StatusName(EncodeError(code));
    // A result that begins with 0x is taken to be a code without a name and is left out.
    if (name.rfind("0x", 0) != 0) names.push_back(name);
  }
  return names;
}

namespace scenario_file {
namespace {

struct NamedValue {
  const char *name;
  uint32_t value;
};

// Boot modes of the hand-off information table (PI specification).
const NamedValue kBootModes[] = {
    {"full-configuration", BOOT_WITH_FULL_CONFIGURATION},
    {"minimal-configuration", 0x01},
    {"no-configuration-changes", 0x02},
    {"full-configuration-plus-diagnostics", 0x03},
    {"default-settings", 0x04},
    {"s4-resume", 0x05},
    {"s5-resume", 0x06},
    {"manufacturing-settings", 0x07},
    {"s2-resume", 0x10},
    {"s3-resume", 0x11},
    {"flash-update", 0x12},
    {"recovery", BOOT_IN_RECOVERY_MODE},
};

// EFI_MEMORY_TYPE values (UEFI specification).
const NamedValue kMemoryTypes[] = {
    {"reserved", EfiReservedMemoryType},
    {"loader-code", EfiLoaderCode},
    {"loader-data", EfiLoaderData},
    {"boot-services-code", EfiBootServicesCode},
    {"boot-services-data", EfiBootServicesData},
    {"runtime-services-code", EfiRuntimeServicesCode},
    {"runtime-services-data", EfiRuntimeServicesData},
    {"conventional", EfiConventionalMemory},
    {"unusable", 8},
    {"acpi-reclaim", 9},
    {"acpi-nvs", 10},
    {"memory-mapped-io", 11},
    {"memory-mapped-io-port-space", 12},
    {"pal-code", 13},
    {"persistent", 14},
};

// Variable attribute bits (UEFI specification).
const NamedValue kVariableAttributes[] = {
    {"non-volatile", 0x01},
    {"boot-service-access", 0x02},
    {"runtime-access", 0x04},
    {"hardware-error-record", 0x08},
    {"authenticated-write-access", 0x10},
    {"time-based-authenticated-write-access", 0x20},
    {"append-write", 0x40},
};

template <size_t N>
std::vector<std::string> NamesOf(const NamedValue (&table)[N]) {
  std::vector<std::string> names;
  for (const auto &entry : table) names.emplace_back(entry.name);
  return names;
}

// Text must equal a table name exactly: "s3-resume" reads as 0x11, while "S3_Resume" fails with
// that name as the hint, since only the hint folds case and separators. A quoted number fails as
// an unknown name too. An unquoted number need not be in the table; it only has to fit 32 bits.
template <size_t N>
uint32_t ReadNamedOrNumber(const SourceFile &file, const TomlNode &node, const KeyName &key,
                           const NamedValue (&table)[N], const char *what) {
  if (const auto *text = node.AsString()) {
    for (const auto &entry : table) {
      if ((*text) == entry.name) return entry.value;
    }
    std::string hint = DidYouMean(std::string(*text), NamesOf(table));
    if (hint.empty()) hint = fmt::format("one of: {}", fmt::join(NamesOf(table), ", "));
    Fail(file, node, key, fmt::format("unknown {} \"{}\"", what, (*text)), hint);
  }
  return static_cast<uint32_t>(ReadUnsigned(file, node, key, UINT32_MAX, "u32"));
}

// front() needs at least one character; ReadGuid has refused empty text before it asks.
bool LooksLikeGuidText(const std::string &text) {
  return std::count(text.begin(), text.end(), '-') >= 2 || text.front() == '{';
}

}  // namespace

EFI_GUID ReadGuid(const SourceFile &file, const TomlNode &node, const KeyName &key) {
  const auto *text = node.AsString();
  if (!text) {
    Fail(file, node, key, fmt::format("expected a GUID name or GUID text, found {}", TypeName(node)));
  }
  if (text->empty()) Fail(file, node, key, "empty GUID");
  // Known names are tried before GUID text. Only when both fail does the shape of the text decide
  // whether the error explains the GUID format or suggests a name.
  if (auto guid = GuidFromName(*text)) return *guid;
  const std::string value(*text);
  if (auto guid = GuidFromString(value)) return *guid;
  if (LooksLikeGuidText(value)) {
    Fail(file, node, key, fmt::format("\"{}\" is not a GUID", value),
         "write 8-4-4-4-12 hex digits, e.g. 1E2ACC41-E26A-483D-AFC7-A056C34E087B");
  }
  Fail(file, node, key, fmt::format("unknown GUID name \"{}\"", value), DidYouMean(value, KnownGuidNames()));
}

EFI_STATUS ReadStatus(const SourceFile &file, const TomlNode &node, const KeyName &key) {
  if (const auto *text = node.AsString()) {
    const std::string value(*text);
    if (auto status = StatusFromName(value)) return *status;
    // Text that starts with a digit goes on to ReadUnsigned as a possible number; an empty string
    // counts as an unknown name.
    const bool number = !value.empty() && std::isdigit(static_cast<unsigned char>(value[0]));
    if (!number) {
      Fail(file, node, key, fmt::format("unknown status \"{}\"", value),
           DidYouMean(value, KnownStatusNames()));
    }
  }
  return ReadUnsigned(file, node, key, UINT64_MAX, "status value");
}

// The reverse of the lookup in ReadBootMode. That function also accepts numbers outside the table,
// and for those this returns an empty string.
std::string BootModeName(uint32_t boot_mode) {
  for (const auto &entry : kBootModes) {
    if (entry.value == boot_mode) return entry.name;
  }
  return "";
}

std::string MemoryTypeName(uint32_t memory_type) {
  for (const auto &entry : kMemoryTypes) {
    if (entry.value == memory_type) return entry.name;
  }
  return "";
}

uint32_t ReadBootMode(const SourceFile &file, const TomlNode &node, const KeyName &key) {
  return ReadNamedOrNumber(file, node, key, kBootModes, "boot mode");
}

uint32_t ReadMemoryType(const SourceFile &file, const TomlNode &node, const KeyName &key) {
  return ReadNamedOrNumber(file, node, key, kMemoryTypes, "memory type");
}

// Takes a plain number or an array of names whose bits are combined: "non-volatile",
// "boot-service-access" and "runtime-access" give 0x01 | 0x02 | 0x04 = 0x07. An empty array gives
// 0, and a number inside the array is refused.
uint32_t ReadVariableAttributes(const SourceFile &file, const TomlNode &node, const KeyName &key) {
  const auto *names = node.AsArray();
  if (!names) return static_cast<uint32_t>(ReadUnsigned(file, node, key, UINT32_MAX, "u32"));
  uint32_t attributes = 0;
  for (size_t i = 0; i < names->Size(); ++i) {
    const TomlNode &name = *names->Get(i);
    const std::string element_key = fmt::format("{}[{}]", key, i);
    if (!name.IsString()) {
      Fail(file, name, element_key, fmt::format("expected an attribute name, found {}", TypeName(name)));
    }
    attributes |= ReadNamedOrNumber(file, name, element_key, kVariableAttributes, "variable attribute");
  }
  return attributes;
}

uint32_t ReadFirmwareRevision(const SourceFile &file, const TomlNode &node, const KeyName &key) {
  // UEFI writes revision major.minor as (major << 16) | minor, where "2.7"
  // and "2.70" are both minor 70 and "2.3.1" is minor 31.
  const auto *text = node.AsString();
  // Only a lower-case 0x prefix marks quoted text as a number; other text has to be in the dotted
  // form.
  if (!text || (*text).rfind("0x", 0) == 0) {
    return static_cast<uint32_t>(ReadUnsigned(file, node, key, UINT32_MAX, "u32"));
  }
  const std::string value(*text);
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t dot = value.find('.', from);
    // A leading, trailing or doubled dot leaves an empty part, which the digits check refuses:
    // "2." splits into "2" and an empty string.
    parts.push_back(value.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  auto digits = [](const std::string &part, size_t most) {
    return !part.empty() && part.size() <= most &&
           std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  // The order matters: the digit check on the major part caps it at five characters before stoul
  // runs, so the conversion can neither throw nor overflow. With two parts the minor may have one
  // or two digits; with three, the second and third have exactly one each.
  const bool well_formed = (parts.size() == 2 || parts.size() == 3) && digits(parts[0], 5) &&
                           std::stoul(parts[0]) <= 0xFFFF && digits(parts[1], parts.size() == 3 ? 1 : 2) &&
                           (parts.size() == 2 || digits(parts[2], 1));
  if (!well_formed) {
    Fail(file, node, key, fmt::format("\"{}\" is not a firmware revision", value),
         "write \"2.70\", \"2.3.1\" or a number such as 0x00020046");
  }
  const uint32_t major = static_cast<uint32_t>(std::stoul(parts[0]));
  uint32_t minor = static_cast<uint32_t>(std::stoul(parts[1]));
  // A single digit counts tens: "2.7" gives 7 * 10 = 70 and "2.3.1" gives 3 * 10 + 1 = 31, while
  // "2.07" has two digits and stays 7.
  if (parts[1].size() == 1) minor *= 10;
  if (parts.size() == 3) minor += static_cast<uint32_t>(std::stoul(parts[2]));
  // The minor part is at most 99 here and cannot reach the major bits; "2.70" becomes 0x00020000 |
  // 0x46 = 0x00020046.
  return (major << 16) | minor;
}

}  // namespace scenario_file
}  // namespace quorvel::emu
