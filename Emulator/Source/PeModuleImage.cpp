// A loaded copy of the firmware image as a module image of the platform, and
// the gdb commands that find its symbols.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ImageTraps.h"
#include "ImageTrapsRanges.h"
#include "PeImageFormat.h"
#include "PeImageMap.h"
#include "PeImageParse.h"
#include "QuorvelEmu/PeImage.h"

namespace quorvel::emu {
namespace {

constexpr const char *kDwarfInfoSection = ".debug_info";

class LoadedPeModuleImage final : public PeModuleImage {
 public:
  LoadedPeModuleImage(PeImageLayout layout, std::unique_ptr<MappedPeImage> mapping, std::shared_ptr<ImageTraps> traps)
      : layout_(std::move(layout)), mapping_(std::move(mapping)), traps_(std::move(traps)) {
    trapped_.name = std::filesystem::path(layout_.path).filename().string();
    trapped_.base = layout_.base;
    trapped_.size = layout_.size;
    trapped_.sections = layout_.sections;
    traps_->Add(&trapped_);
  }

  ~LoadedPeModuleImage() override { traps_->Remove(&trapped_); }

  // The module's name is the file's: QuorvelSmm for QuorvelSmm.efi.
  std::string Name() const override { return std::filesystem::path(layout_.path).stem().string(); }
  EFI_IMAGE_ENTRY_POINT Entry() const override { return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(layout_.entry); }
  // The image keeps its own state in its own pages; only the traps follow
  // what runs.
  void Activate() override { EnterImageCode(); }
  void Deactivate() override { LeaveImageCode(); }
  const PeImageLayout &Layout() const override { return layout_; }

 private:
  PeImageLayout layout_;
  std::unique_ptr<MappedPeImage> mapping_;
  std::shared_ptr<ImageTraps> traps_;
  TrappedImage trapped_;
};

std::vector<uint8_t> ReadImageFile(const std::string &path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    throw PeImageError(fmt::format("{}: {}", path, error ? error.message() : "not a readable file"));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw PeImageError(fmt::format("{}: cannot be read: {}", path, std::strerror(errno)));
  // In one read of the whole file (a reload is on the path of every boot of
  // the image), then whatever a file that grew meanwhile still holds.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::filesystem::file_size(path, error)));
  if (error) bytes.clear();
  file.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(file.gcount()));
  bytes.insert(bytes.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return bytes;
}

}  // namespace

bool PeImageLayout::HasDwarf() const {
  return std::any_of(sections.begin(), sections.end(),
                     [](const PeSectionLayout &section) { return section.name == kDwarfInfoSection; });
}

std::unique_ptr<PeModuleImage> LoadPeModuleImage(const std::string &path, const ScenarioSpec &scenario) {
  if (!scenario.settings.empty()) {
    throw std::invalid_argument(fmt::format(
        "fixed setting '{}' is built into the image; patching fixed settings needs the host build (run without "
        "--image)",
        scenario.settings.begin()->first));
  }
  const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  const std::vector<uint8_t> file = ReadImageFile(path);
  const PeImageDescription description = ParsePeImage(file, path);
  std::shared_ptr<ImageTraps> traps = ImageTraps::Acquire(ScenarioMmioRanges(scenario));
  auto mapping =
      std::make_unique<MappedPeImage>(description, file, path, std::vector<std::string>{kProcessorHintSection});

  PeImageLayout layout;
  layout.path = absolute;
  layout.base = reinterpret_cast<uint64_t>(mapping->Base());
  layout.preferred_base = description.preferred_base;
  layout.size = mapping->Size();
  layout.entry = layout.base + description.entry_rva;
  layout.fixups = static_cast<uint32_t>(description.dir64_fixups.size());
  for (const auto &section : description.sections) {
    layout.sections.push_back({section.name, layout.base + section.rva, section.memory_size, section.characteristics});
  }
  return std::make_unique<LoadedPeModuleImage>(std::move(layout), std::move(mapping), std::move(traps));
}

std::string GdbCommands(const PeImageLayout &layout) {
  std::string text =
      fmt::format("# {} loaded at 0x{:X} (linked for 0x{:X})\n", layout.path, layout.base, layout.preferred_base);
  if (!layout.HasDwarf()) {
    text += "# this image carries no DWARF: run the debug variant (QuorvelSmmDebug.efi) for source-level debugging\n";
  }
  // Port I/O, MMIO and TSC reads of the image reach the host platform as
  // SIGSEGV; gdb must hand them over without stopping.
  text += "handle SIGSEGV nostop noprint pass\n";
  const PeSectionLayout *text_section = nullptr;
  for (const auto &section : layout.sections) {
    if (section.name == ".text") text_section = &section;
  }
  if (text_section == nullptr) return text + "# the image has no .text section to load symbols for\n";
  text += fmt::format("add-symbol-file {} 0x{:X}", layout.path, text_section->address);
  for (const auto &section : layout.sections) {
    if (&section == text_section || (section.characteristics & pe::kSectionDiscardable) != 0) continue;
    text += fmt::format(" -s {} 0x{:X}", section.name, section.address);
  }
  return text + "\n";
}

}  // namespace quorvel::emu
