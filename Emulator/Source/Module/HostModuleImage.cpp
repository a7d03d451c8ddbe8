// Host images of the module: copies of the bound host build (linked in, or
// the host module object). The host build has one set of module globals; each image owns a copy of the state section and of
// the settings section and swaps them in while its code runs.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Module/HostModuleState.h"
#include "Module/ModuleSections.h"
#include "QuorvelEmu/HostPlatform.h"
#include "Module/HostModuleBinding.h"
#include "QuorvelEmu/HostModule.h"

namespace quorvel::emu {
namespace {

constexpr const char *kModuleBaseName = "QuorvelSmm";

class HostModuleImage;

// Images whose code is running, innermost last. An image may appear more
// than once (a callback into an image that is already running).
std::vector<HostModuleImage *> gActiveImages;

class HostModuleImage final : public ModuleImage {
 public:
  HostModuleImage(std::vector<uint8_t> state, std::vector<uint8_t> settings)
      : state_(std::move(state)), settings_(std::move(settings)) {}

  ~HostModuleImage() override {
    // An image destroyed while its code runs would leave the sections
    // pointing at nothing; drop it from the stack so later swaps stay sane.
    gActiveImages.erase(std::remove(gActiveImages.begin(), gActiveImages.end(), this), gActiveImages.end());
  }

  std::string Name() const override { return kModuleBaseName; }
  EFI_IMAGE_ENTRY_POINT Entry() const override { return HostModule().entry; }

  void Activate() override {
    HostModuleImage *running = gActiveImages.empty() ? nullptr : gActiveImages.back();
    if (running != this) {
      if (running != nullptr) running->Save();
      Load();
    }
    gActiveImages.push_back(this);
  }

  void Deactivate() override {
    auto at = std::find(gActiveImages.rbegin(), gActiveImages.rend(), this);
    if (at == gActiveImages.rend()) throw std::logic_error("Deactivate of an image that is not active");
    bool innermost = at == gActiveImages.rbegin();
    gActiveImages.erase(std::next(at).base());
    if (!innermost) return;
    HostModuleImage *resumed = gActiveImages.empty() ? nullptr : gActiveImages.back();
    if (resumed == this) return;
    Save();
    if (resumed != nullptr) {
      resumed->Load();
    } else {
      RestoreLoadTime();
    }
  }

  const void *RoutineAddress(const std::string &name) const override { return HostModuleRoutine(name); }

  // The innermost running image's globals are the live ones; every other
  // image's are in its saved copy.
  std::vector<ModuleStateValue> ModuleState() const override {
    const bool live = !gActiveImages.empty() && gActiveImages.back() == this;
    return ReadHostModuleState(live ? nullptr : &state_);
  }

 private:
  void Load() {
    SectionBounds state = ModuleStateSection();
    SectionBounds settings = ModuleSettingsSection();
    std::memcpy(state.begin, state_.data(), state_.size());
    std::memcpy(settings.begin, settings_.data(), settings_.size());
  }

  void Save() {
    SectionBounds state = ModuleStateSection();
    SectionBounds settings = ModuleSettingsSection();
    std::memcpy(state_.data(), state.begin, state_.size());
    std::memcpy(settings_.data(), settings.begin, settings_.size());
  }

  // With no image running the sections hold the load-time bytes again, so
  // module code run outside any image never sees an image's state.
  static void RestoreLoadTime() {
    std::memcpy(ModuleStateSection().begin, LoadTimeState().data(), LoadTimeState().size());
    std::memcpy(ModuleSettingsSection().begin, LoadTimeSettings().data(), LoadTimeSettings().size());
  }

  std::vector<uint8_t> state_;
  std::vector<uint8_t> settings_;
};

void PatchSetting(std::vector<uint8_t> &settings, const std::string &name, uint64_t value) {
  const auto &table = HostSettings();
  auto at = std::find_if(table.begin(), table.end(), [&](const HostSetting &s) { return name == s.name; });
  if (at == table.end()) {
    throw std::invalid_argument(
        fmt::format("unknown fixed setting '{}'; known: {}", name, fmt::join(HostSettingNames(), ", ")));
  }
  if (at->bytes) {
    throw std::invalid_argument(fmt::format("fixed setting '{}' is {} bytes; give it as bytes", name, at->width));
  }
  if (at->width < sizeof(uint64_t) && (value >> (8 * at->width)) != 0) {
    throw std::invalid_argument(
        fmt::format("value 0x{:X} does not fit fixed setting '{}' ({} bytes)", value, name, at->width));
  }
  size_t offset = static_cast<uint8_t *>(at->address) - ModuleSettingsSection().begin;
  for (size_t i = 0; i < at->width; ++i) settings[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A byte-array setting takes the bytes given and zeros after them.
void PatchSettingBytes(std::vector<uint8_t> &settings, const std::string &name, const std::vector<uint8_t> &bytes) {
  const auto &table = HostSettings();
  auto at = std::find_if(table.begin(), table.end(), [&](const HostSetting &s) { return name == s.name; });
  if (at == table.end() || !at->bytes) {
    throw std::invalid_argument(
        fmt::format("'{}' is not a byte-array fixed setting; known: {}", name, fmt::join(HostByteSettingNames(), ", ")));
  }
  if (bytes.size() > at->width) {
    throw std::invalid_argument(
        fmt::format("{} bytes do not fit fixed setting '{}' ({} bytes)", bytes.size(), name, at->width));
  }
  size_t offset = static_cast<uint8_t *>(at->address) - ModuleSettingsSection().begin;
  for (size_t i = 0; i < at->width; ++i) settings[offset + i] = i < bytes.size() ? bytes[i] : 0;
}

}  // namespace

std::unique_ptr<ModuleImage> MakeHostModuleImage(const ScenarioSpec &scenario) {
  std::vector<uint8_t> settings = LoadTimeSettings();
  for (const auto &[name, value] : scenario.settings) PatchSetting(settings, name, value);
  for (const auto &[name, bytes] : scenario.setting_bytes) PatchSettingBytes(settings, name, bytes);
  return std::make_unique<HostModuleImage>(LoadTimeState(), std::move(settings));
}

}  // namespace quorvel::emu
