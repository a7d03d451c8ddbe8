// The image gives the host build's results: every scenario under examples/
// runs once with the module built into the platform and once with
// QuorvelSmm.efi, and the two reports must agree in everything but the
// addresses that depend on which copy of the module runs: where its code and
// data lie (the host build's inside this program, the image's in the image
// area) and its locals on the platform stack, whose frames differ between
// the two builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "emulator/Image/ImageTestSupport.h"
#include "Memory/PlatformArena.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu::test {
namespace {

const std::filesystem::path kExamples = std::filesystem::path(QUORVEL_SOURCE_DIR) / "examples";

// This test program is position-independent, so the host build's code and
// data lie above 1 TiB on x86-64 Linux; every address the platform fixes
// (SMRAM, the platform arena, flash, the PCI Express window, device ranges)
// lies below, so those are still compared exactly.
constexpr uint64_t kHostAddressFloor = 1ull << 40;
constexpr uint64_t kUserAddressEnd = 1ull << 47;

bool IsHostAddress(uint64_t value) {
  return (value >= kHostAddressFloor && value < kUserAddressEnd) ||
         (value >= kPlatformStackBase && value < kPlatformStackLimit) ||
         (value >= kImageAreaBase && value < kImageAreaLimit);
}

// A report text with each host address written as "<host>": hex numbers in
// text, and 8-byte little-endian words in byte dumps ("0A 1B ...").
std::string WithoutHostAddresses(const std::string &text) {
  static const std::regex kBytes("([0-9A-F]{2} )*[0-9A-F]{2}");
  if (std::regex_match(text, kBytes)) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += 24) {
      const std::string word = text.substr(at, 23);
      uint64_t value = 0;
      if (word.size() == 23) {
        for (int i = 7; i >= 0; --i) value = value << 8 | std::stoull(word.substr(3 * i, 2), nullptr, 16);
      }
      out += (word.size() == 23 && IsHostAddress(value)) ? "<host>" : word;
      out += ' ';
    }
    return out;
  }
  static const std::regex kHex("0x[0-9A-Fa-f]+");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kHex), end; it != end; ++it) {
    out.append(last, text.cbegin() + it->position());
    const std::string hex = it->str();
    const bool host = hex.size() <= 18 && IsHostAddress(std::stoull(hex.substr(2), nullptr, 16));
    out += host ? "<host>" : hex;
    last = text.cbegin() + it->position() + it->length();
  }
  out.append(last, text.cend());
  return out;
}

// The boot pool lies in host memory, and a pool lists its outstanding
// blocks by address: the order of those blocks is host layout, not result.
nlohmann::json InResultOrder(const std::string &key, nlohmann::json value) {
  if (key != "outstanding" || !value.is_array()) return value;
  std::sort(value.begin(), value.end(), [](const nlohmann::json &a, const nlohmann::json &b) {
    return WithoutHostAddresses(a.dump()) < WithoutHostAddresses(b.dump());
  });
  return value;
}

void Differences(const nlohmann::json &host, const nlohmann::json &image, const std::string &path,
                 std::vector<std::string> &out) {
  if (host.type() != image.type()) {
    out.push_back(path + ": " + host.dump() + " (host build) vs " + image.dump() + " (image)");
  } else if (host.is_object()) {
    for (const auto &[key, value] : host.items()) {
      Differences(InResultOrder(key, value), InResultOrder(key, image.contains(key) ? image.at(key) : nlohmann::json()),
                  path + "." + key, out);
    }
    for (const auto &[key, value] : image.items()) {
      if (!host.contains(key)) out.push_back(path + "." + key + ": only in the image's report");
    }
  } else if (host.is_array()) {
    if (host.size() != image.size()) {
      out.push_back(path + ": " + std::to_string(host.size()) + " entries (host build) vs " +
                    std::to_string(image.size()) + " (image)");
    }
    for (size_t i = 0; i < std::min(host.size(), image.size()); ++i) {
      Differences(host[i], image[i], path + "[" + std::to_string(i) + "]", out);
    }
  } else if (host.is_string()) {
    if (WithoutHostAddresses(host.get<std::string>()) != WithoutHostAddresses(image.get<std::string>())) {
      out.push_back(path + ": " + host.dump() + " (host build) vs " + image.dump() + " (image)");
    }
  } else if (host != image) {
    out.push_back(path + ": " + host.dump() + " (host build) vs " + image.dump() + " (image)");
  }
}

// The comparison itself: the same differences are differences, host
// addresses are not.
TEST(ImageResults, ComparisonIgnoresOnlyHostAddresses) {
  struct Case {
    const char *host, *image;
    bool same;
  };
  const Case cases[] = {
      {"Handle=0x00005624CC75DD20", "Handle=0x000055B693A9D980", true},
      {"Interface=0x7B000220", "Interface=0x7B000224", false},
      {"40 00 00 00 00 00 00 00 E3 6D A6 A1 24 56 00 00", "40 00 00 00 00 00 00 00 59 39 B5 73 FB 7F 00 00", true},
      {"40 00 00 00 00 00 00 00 20 02 00 7B 00 00 00 00", "41 00 00 00 00 00 00 00 20 02 00 7B 00 00 00 00", false},
      {"EFI_SUCCESS", "EFI_NOT_FOUND", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> out;
    Differences(nlohmann::json(c.host), nlohmann::json(c.image), "", out);
    EXPECT_EQ(out.empty(), c.same);
  }
}

// Every example gives the same report with the image as with the host build,
// module state included: the stripped image's globals are found through its
// debug companion's symbols, by the names the host build gives them.
// An example that patches fixed build settings cannot run on the image,
// whose settings are built in: the image must refuse it, by name.
TEST(ImageResults, EveryExampleMatchesTheHostBuild) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  size_t compared = 0;
  std::vector<std::string> refused;
  for (const auto &entry : std::filesystem::directory_iterator(kExamples)) {
    if (entry.path().extension() != ".toml") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const ScenarioSpec scenario = LoadScenarioFile(entry.path().string());
    if (!PatchedFixedSettings(scenario).empty()) {
      EXPECT_THROW((void)LoadPeModuleImage(kShippedImage, scenario), std::invalid_argument);
      refused.push_back(entry.path().filename().string());
      continue;
    }
    const nlohmann::json host = ReportToJson(RunScenario(scenario));
    const nlohmann::json image =
        ReportToJson(RunScenario(scenario, [](const ScenarioSpec &s) -> std::unique_ptr<ModuleImage> {
          return LoadPeModuleImage(kShippedImage, s);
        }));
    std::vector<std::string> differences;
    Differences(host, image, "report", differences);
    // The first differences tell the story; a broken clock would list every
    // hardware access.
    constexpr size_t kShownDifferences = 20;
    for (size_t i = 0; i < differences.size() && i < kShownDifferences; ++i) ADD_FAILURE() << differences[i];
    if (differences.size() > kShownDifferences) {
      ADD_FAILURE() << "... and " << differences.size() - kShownDifferences << " more differences";
    }
    ++compared;
  }
  EXPECT_GE(compared, 4u);
  for (const auto &name : refused)
    std::cout << "[ info     ] patches fixed settings, refused by the image: " << name << '\n';
}

// On the real clock the image's TSC reads still go through the platform:
// the image counts them as the host build does, and both calibrate (the
// figure itself depends on the host and is not checked here).
TEST(ImageResults, RealClockCountsTheImagesTscReads) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  ScenarioSpec scenario = DefaultScenario();
  scenario.devices.clock.real = true;
  const RunReport host = RunScenario(scenario);
  const RunReport image = RunScenario(scenario, [](const ScenarioSpec &s) -> std::unique_ptr<ModuleImage> {
    return LoadPeModuleImage(kShippedImage, s);
  });
  EXPECT_EQ(image.result, host.result);
  EXPECT_GT(host.tsc_reads, 0u);
  EXPECT_EQ(image.tsc_reads, host.tsc_reads);
}

// A stripped image names its globals only through a companion that loads
// the same bytes: a companion of other code (one byte of .text changed) is
// not taken, and without one the state is left out rather than guessed.
TEST(ImageResults, ModuleStateNeedsAMatchingCompanion) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvel-companion-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string image = (dir / "Copy.efi").string();
  const std::string companion = (dir / "CopyDebug.efi").string();
  std::filesystem::copy_file(kShippedImage, image);
  auto state_of = [&image] {
    std::unique_ptr<PeModuleImage> loaded = LoadPeModuleImage(image, DefaultScenario());
    return std::make_pair(loaded->ModuleState(), loaded->Layout().symbols_path);
  };
  EXPECT_TRUE(state_of().first.empty()) << "no companion";

  std::filesystem::copy_file(kDebugImage, companion);
  const auto [state, symbols] = state_of();
  EXPECT_EQ(symbols, companion);
  std::vector<std::string> names;
  for (const auto &value : state) names.push_back(value.name);
  std::vector<std::string> host;
  for (const auto &global : ModuleGlobalNames()) host.push_back(global.name);
  std::sort(names.begin(), names.end());
  std::sort(host.begin(), host.end());
  EXPECT_EQ(names, host);

  // The first byte of .text: the companion's file keeps it at the same
  // offset as the image (PointerToRawData of the first section).
  std::vector<char> bytes;
  {
    std::ifstream in(companion, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  uint32_t header = 0, text_offset = 0;
  std::memcpy(&header, bytes.data() + 0x3C, sizeof(header));
  uint16_t optional_size = 0;
  std::memcpy(&optional_size, bytes.data() + header + 20, sizeof(optional_size));
  const size_t first_section = header + 24 + optional_size;
  std::memcpy(&text_offset, bytes.data() + first_section + 20, sizeof(text_offset));
  bytes[text_offset] = static_cast<char>(bytes[text_offset] ^ 0xFF);
  std::ofstream(companion, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  EXPECT_TRUE(state_of().first.empty()) << "a companion of other bytes";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::emu::test
