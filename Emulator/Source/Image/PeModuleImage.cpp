// A loaded copy of the firmware image as a module image of the platform, and
// the gdb commands that find its symbols.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "Image/ImageCoverage.h"
#include "Image/ImageTraps.h"
#include "Image/ImageTrapsRanges.h"
#include "Image/PeImageFormat.h"
#include "Image/PeImageMap.h"
#include "Image/PeImageParse.h"
#include "Image/PeImageSymbols.h"
#include "Memory/SafeMemory.h"
#include "QuorvelEmu/ImageCoverage.h"
#include "QuorvelEmu/PeImage.h"

namespace quorvel::emu {
namespace {

constexpr const char *kDwarfInfoSection = ".debug_info";

// Where each global the report names lies in the image, by its symbol.
// A global the symbols do not name is left out of the state.
struct ImageGlobal {
  std::string name;
  uint32_t rva = 0;
  uint8_t width = 0;
};

// A copy whose image was unloaded, kept mapped for the next load of the same
// file: that load restores its writable pages instead of mapping, copying,
// relocating and protecting a new one (a reload is on the path of every
// boot of the image). A kept copy stays mapped as it was unloaded; the
// handlers know only loaded copies.
struct SpareCopy {
  std::string path;           // absolute
  std::vector<uint8_t> file;  // the bytes it was loaded from
  PeImageDescription description;
  std::unique_ptr<MappedPeImage> mapping;
  std::optional<PeSymbolSource> symbols;  // the image's own, or its companion's
  std::string companion_stamp;            // the companion file as symbols were looked for
  std::vector<ImageGlobal> globals;       // found by the symbols
};

std::vector<ImageGlobal> ImageGlobals(const std::optional<PeSymbolSource> &symbols,
                                      const PeImageDescription &description) {
  std::vector<ImageGlobal> globals;
  if (!symbols) return globals;
  for (const ModuleGlobalName &global : ModuleGlobalNames()) {
    for (const PeSymbol &symbol : symbols->symbols) {
      if (symbol.function || symbol.name != global.name) continue;
      // Only a value wholly inside a writable section is module state.
      for (const auto &section : description.sections) {
        if ((section.characteristics & pe::kSectionWrite) != 0 && symbol.rva >= section.rva &&
            uint64_t{symbol.rva} + global.width <= uint64_t{section.rva} + section.memory_size) {
          globals.push_back({global.name, symbol.rva, global.width});
        }
      }
      break;
    }
  }
  return globals;
}

// A few are kept: a scenario may load two copies, and tests load several
// small images in turn.
constexpr size_t kSpareCopies = 4;

// Never destroyed: a copy unloaded during the process's exit still finds it.
std::vector<SpareCopy> &SpareCopies() {
  static auto *spares = new std::vector<SpareCopy>();
  return *spares;
}

class LoadedPeModuleImage final : public PeModuleImage {
 public:
  LoadedPeModuleImage(PeImageLayout layout, SpareCopy copy, std::shared_ptr<ImageTraps> traps)
      : layout_(std::move(layout)),
        copy_(std::move(copy)),
        traps_(std::move(traps)) {
    if (ImageCoverageEnabled()) {
      std::vector<uint32_t> function_starts;
      if (copy_.symbols) {
        for (const PeSymbol &symbol : copy_.symbols->symbols) {
          if (symbol.function) function_starts.push_back(symbol.rva);
        }
      }
      armed_ = std::make_unique<ArmedCopy>(layout_.path, copy_.symbols ? copy_.symbols->path : "", function_starts,
                                           copy_.file, copy_.description, copy_.mapping->Base());
    }
    trapped_.name = std::filesystem::path(layout_.path).filename().string();
    trapped_.base = layout_.base;
    trapped_.size = layout_.size;
    trapped_.sections = layout_.sections;
    traps_->Add(&trapped_);
  }

  ~LoadedPeModuleImage() override {
    armed_.reset();
    traps_->Remove(&trapped_);
    if (!copy_.mapping->Park()) return;
    std::vector<SpareCopy> &spares = SpareCopies();
    if (spares.size() == kSpareCopies) spares.erase(spares.begin());
    spares.push_back(std::move(copy_));
  }

  // The module's name is the file's: QuorvelSmm for QuorvelSmm.efi.
  std::string Name() const override { return std::filesystem::path(layout_.path).stem().string(); }
  EFI_IMAGE_ENTRY_POINT Entry() const override { return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(layout_.entry); }
  // The image keeps its own state in its own pages; only the traps follow
  // what runs.
  void Activate() override { EnterImageCode(); }
  void Deactivate() override { LeaveImageCode(); }
  const PeImageLayout &Layout() const override { return layout_; }

  // A routine of this copy, found by its debug companion's symbols.
  const void *RoutineAddress(const std::string &name) const override {
    if (!copy_.symbols) return nullptr;
    for (const PeSymbol &symbol : copy_.symbols->symbols) {
      if (symbol.function && symbol.name == name) return reinterpret_cast<const uint8_t *>(layout_.base) + symbol.rva;
    }
    return nullptr;
  }

  // The globals as they stand in this copy's data section.
  std::vector<ModuleStateValue> ModuleState() const override {
    std::vector<ModuleStateValue> values;
    for (const auto &global : copy_.globals) {
      uint64_t value = 0;
      std::memcpy(&value, reinterpret_cast<const uint8_t *>(layout_.base) + global.rva, global.width);
      values.push_back({global.name, value, global.width});
    }
    // The boot timestamp's value, where mBootTimestamp points (the image's
    // own data, or a HOB).
    for (const auto &value : std::vector<ModuleStateValue>(values)) {
      if (value.name != "mBootTimestamp" || value.value == 0) continue;
      if (const auto stamp = SafeReadValue<uint64_t>(value.value)) values.push_back({"*mBootTimestamp", *stamp, 8});
    }
    return values;
  }

 private:
  PeImageLayout layout_;
  SpareCopy copy_;
  std::shared_ptr<ImageTraps> traps_;
  TrappedImage trapped_;
  std::unique_ptr<ArmedCopy> armed_;  // coverage breakpoints, when coverage is on
};

std::vector<uint8_t> ReadImageFile(const std::string &path) {
  // In one read of the whole file, then whatever a file that grew meanwhile
  // still holds.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    std::error_code status;
    const bool regular = std::filesystem::is_regular_file(path, status);
    throw PeImageError(fmt::format("{}: {}", path,
                                   status    ? status.message()
                                   : regular ? fmt::format("cannot be read: {}", std::strerror(error))
                                             : "not a readable file"));
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw PeImageError(fmt::format("{}: not a readable file", path));
  }
  // One byte more than the file holds, so that the read that finds its end
  // needs no room of its own.
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size) + 1);
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() + 4096);
    const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      throw PeImageError(fmt::format("{}: cannot be read: {}", path, std::strerror(error)));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  bytes.resize(done);
  return bytes;
}

// A parked copy of exactly these file bytes, brought back to its load-time
// state; nullopt when there is none.
std::optional<SpareCopy> TakeSpareCopy(const std::string &path, const std::vector<uint8_t> &file) {
  std::vector<SpareCopy> &spares = SpareCopies();
  for (auto spare = spares.begin(); spare != spares.end(); ++spare) {
    if (spare->path != path || spare->file != file) continue;
    SpareCopy copy = std::move(*spare);
    spares.erase(spare);
    if (!copy.mapping->Restore()) return std::nullopt;
    return copy;
  }
  return std::nullopt;
}

}  // namespace

bool PeImageLayout::HasDwarf() const {
  return std::any_of(sections.begin(), sections.end(),
                     [](const PeSectionLayout &section) { return section.name == kDwarfInfoSection; });
}

std::vector<std::string> PatchedFixedSettings(const ScenarioSpec &scenario) {
  std::vector<std::string> names;
  for (const auto &[name, value] : scenario.settings) names.push_back(name);
  for (const auto &[name, bytes] : scenario.setting_bytes) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::unique_ptr<PeModuleImage> LoadPeModuleImage(const std::string &path, const ScenarioSpec &scenario) {
  // Every fixed setting, a number or bytes, is part of the image's data; a
  // run with the built-in value under a report that shows the patch would
  // describe a platform that never ran.
  const std::vector<std::string> patched = PatchedFixedSettings(scenario);
  if (!patched.empty()) {
    std::string others;
    for (size_t i = 1; i < patched.size(); ++i) others += fmt::format("{}'{}'", i == 1 ? "" : ", ", patched[i]);
    throw std::invalid_argument(fmt::format(
        "fixed setting '{}' is built into the image{}; patching fixed settings needs the host build (run without "
        "--image)",
        patched.front(), others.empty() ? "" : (patched.size() == 2 ? " (and so is " : " (and so are ") + others + ")"));
  }
  const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  std::vector<uint8_t> file = ReadImageFile(path);
  std::optional<SpareCopy> spare = TakeSpareCopy(absolute, file);
  SpareCopy copy;
  if (spare) {
    copy = std::move(*spare);
  } else {
    copy.description = ParsePeImage(file, path);
  }
  // A kept copy keeps its symbols while the companion beside it is the same
  // file; one stat per load.
  const std::string stamp = CompanionStamp(absolute);
  if (!spare || copy.companion_stamp != stamp) {
    copy.symbols = FindPeSymbols(absolute, spare ? copy.file : file, copy.description);
    copy.companion_stamp = stamp;
    copy.globals = ImageGlobals(copy.symbols, copy.description);
  }
  std::shared_ptr<ImageTraps> traps = ImageTraps::Acquire(ScenarioMmioRanges(scenario));
  if (!spare) {
    copy.mapping = std::make_unique<MappedPeImage>(copy.description, file, path,
                                                   std::vector<std::string>{kProcessorHintSection});
    copy.path = absolute;
    copy.file = std::move(file);
  }
  const PeImageDescription &description = copy.description;

  PeImageLayout layout;
  layout.path = absolute;
  layout.base = reinterpret_cast<uint64_t>(copy.mapping->Base());
  layout.preferred_base = description.preferred_base;
  layout.size = copy.mapping->Size();
  layout.entry = layout.base + description.entry_rva;
  layout.fixups = static_cast<uint32_t>(description.dir64_fixups.size());
  if (copy.symbols) layout.symbols_path = copy.symbols->path;
  for (const auto &section : description.sections) {
    layout.sections.push_back({section.name, layout.base + section.rva, section.memory_size, section.characteristics});
  }
  return std::make_unique<LoadedPeModuleImage>(std::move(layout), std::move(copy), std::move(traps));
}

std::string GdbCommands(const PeImageLayout &layout) {
  std::string text =
      fmt::format("# {} loaded at 0x{:X} (linked for 0x{:X})\n", layout.path, layout.base, layout.preferred_base);
  // A stripped image is debugged with its companion's symbols and DWARF:
  // the companion loads the same bytes at the same offsets.
  const bool companion = !layout.symbols_path.empty() && layout.symbols_path != layout.path;
  if (companion) {
    text += fmt::format("# symbols and lines from its debug companion {}, which loads the same bytes\n",
                        layout.symbols_path);
  } else if (!layout.HasDwarf()) {
    text += "# this image carries no DWARF and no debug companion (QuorvelSmmDebug.efi beside QuorvelSmm.efi) was "
            "found: no source-level debugging\n";
  }
  // Port I/O, MMIO and TSC reads of the image reach the host platform as
  // SIGSEGV; gdb must hand them over without stopping.
  text += "handle SIGSEGV nostop noprint pass\n";
  const PeSectionLayout *text_section = nullptr;
  for (const auto &section : layout.sections) {
    if (section.name == ".text") text_section = &section;
  }
  if (text_section == nullptr) return text + "# the image has no .text section to load symbols for\n";
  text += fmt::format("add-symbol-file {} 0x{:X}", companion ? layout.symbols_path : layout.path,
                      text_section->address);
  for (const auto &section : layout.sections) {
    if (&section == text_section || (section.characteristics & pe::kSectionDiscardable) != 0) continue;
    text += fmt::format(" -s {} 0x{:X}", section.name, section.address);
  }
  return text + "\n";
}

}  // namespace quorvel::emu
