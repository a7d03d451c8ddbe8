// Block coverage of image code: the blocks (decoded with Zydis), the
// one-shot breakpoints, and the drcov and lcov files.
#include "Image/ImageCoverage.h"

#include <Zydis/Zydis.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "QuorvelEmu/ImageCoverage.h"

namespace quorvel::emu {

constexpr uint8_t kInt3 = 0xCC;
constexpr const char *kTextSection = ".text";

// One image file's blocks and which of them ran. The hit flags live in
// memory shared with forked children.
struct CoverageImage {
  std::string path;
  std::vector<uint8_t> file;  // to compare a later load of the same path with
  ImageCoverageRecord record;
  uint8_t *hits = nullptr;    // one flag per block
};

namespace {

bool gEnabled = false;
uint8_t *gCounters = nullptr;
size_t gCounterCount = 0;
// Never destroyed: a copy unloaded during the process's exit still finds them.
std::vector<CoverageImage *> &Images() {
  static auto *images = new std::vector<CoverageImage *>();
  return *images;
}
std::vector<ArmedCopy *> &Armed() {
  static auto *armed = new std::vector<ArmedCopy *>();
  return *armed;
}

const PeSectionDescription *TextSection(const PeImageDescription &description) {
  for (const auto &section : description.sections) {
    if (section.name == kTextSection) return &section;
  }
  return nullptr;
}

// The decoder is loaded the first time coverage is switched on, not linked:
// only coverage uses it, and every other run (most of them one boot in a
// process of its own) would pay for loading and binding it at start.
struct Decoder {
  decltype(&ZydisDecoderInit) init = nullptr;
  decltype(&ZydisDecoderDecodeFull) decode = nullptr;
  decltype(&ZydisCalcAbsoluteAddress) absolute_address = nullptr;
};

const Decoder &LoadDecoder() {
  static const Decoder decoder = [] {
    void *library = dlopen(QUORVEL_ZYDIS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char *why = dlerror();
      throw std::runtime_error(fmt::format("image coverage needs the Zydis decoder ({}): {}", QUORVEL_ZYDIS_LIBRARY,
                                           why != nullptr ? why : "cannot load it"));
    }
    Decoder loaded;
    loaded.init = reinterpret_cast<decltype(&ZydisDecoderInit)>(dlsym(library, "ZydisDecoderInit"));
    loaded.decode = reinterpret_cast<decltype(&ZydisDecoderDecodeFull)>(dlsym(library, "ZydisDecoderDecodeFull"));
    loaded.absolute_address =
        reinterpret_cast<decltype(&ZydisCalcAbsoluteAddress)>(dlsym(library, "ZydisCalcAbsoluteAddress"));
    if (loaded.init == nullptr || loaded.decode == nullptr || loaded.absolute_address == nullptr) {
      throw std::runtime_error(fmt::format("image coverage: {} lacks the decoder functions this build uses",
                                           QUORVEL_ZYDIS_LIBRARY));
    }
    return loaded;
  }();
  return decoder;
}

// Linear decoding of .text: every instruction start; a block starts at the
// first instruction, at each function start, at every target of a relative
// branch or call that is an instruction start, and after every branch,
// call, return and interrupt. Bytes that do not decode end the block and
// are skipped one at a time.
std::vector<ImageBlock> FindBlocks(const uint8_t *code, uint32_t size, uint32_t rva,
                                   const std::vector<uint32_t> &function_starts) {
  const Decoder &zydis = LoadDecoder();
  ZydisDecoder decoder;
  zydis.init(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  std::vector<uint32_t> starts;
  std::vector<uint8_t> lengths;
  std::set<uint32_t> functions;
  for (uint32_t at : function_starts) {
    if (at >= rva && at < rva + size) functions.insert(at);
  }
  std::set<uint32_t> leaders = functions;
  leaders.insert(rva);
  std::set<uint32_t> targets;
  std::vector<std::pair<uint32_t, uint32_t>> padding;  // [start, end) of filler left out
  bool after_transfer = false;
  uint32_t offset = 0;
  while (offset < size) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(zydis.decode(&decoder, code + offset, size - offset, &instruction, operands))) {
      ++offset;
      leaders.insert(rva + offset);
      continue;
    }
    const uint32_t next = rva + offset + instruction.length;
    // Padding between functions (int3 or nop after a return or jump, up to
    // the next function or jump target) is no code that could run: left out.
    const bool filler = instruction.mnemonic == ZYDIS_MNEMONIC_INT3 || instruction.mnemonic == ZYDIS_MNEMONIC_NOP;
    const bool function_start = functions.count(rva + offset) != 0;
    if (filler && after_transfer && !function_start) {
      padding.push_back({rva + offset, next});
      offset += instruction.length;
      continue;
    }
    after_transfer = instruction.meta.category == ZYDIS_CATEGORY_RET ||
                     instruction.meta.category == ZYDIS_CATEGORY_UNCOND_BR;
    starts.push_back(rva + offset);
    lengths.push_back(instruction.length);
    switch (instruction.meta.category) {
      case ZYDIS_CATEGORY_COND_BR:
      case ZYDIS_CATEGORY_UNCOND_BR:
      case ZYDIS_CATEGORY_CALL:
        for (uint8_t i = 0; i < instruction.operand_count_visible; ++i) {
          ZyanU64 target = 0;
          if (operands[i].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operands[i].imm.is_relative &&
              ZYAN_SUCCESS(zydis.absolute_address(&instruction, &operands[i], rva + offset, &target))) {
            targets.insert(static_cast<uint32_t>(target));
          }
        }
        leaders.insert(next);
        break;
      case ZYDIS_CATEGORY_RET:
      case ZYDIS_CATEGORY_INTERRUPT:
        leaders.insert(next);
        break;
      default:
        break;
    }
    offset += instruction.length;
  }
  // A target inside an instruction is no block start.
  const std::set<uint32_t> instruction_starts(starts.begin(), starts.end());
  for (uint32_t target : targets) {
    if (instruction_starts.count(target) != 0) leaders.insert(target);
  }
  // Filler that a branch targets is code after all (an alignment nop at a
  // loop head): it was left out above, so the next instruction starts the
  // block and the few filler bytes stay uncounted.
  (void)padding;
  std::vector<ImageBlock> blocks;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (blocks.empty() || leaders.count(starts[i]) != 0 || starts[i] != blocks.back().rva + blocks.back().size) {
      blocks.push_back({starts[i], 0, false, {}});
    }
    blocks.back().size += lengths[i];
    blocks.back().instructions.push_back(starts[i]);
  }
  return blocks;
}

CoverageImage *ImageFor(const std::string &path, const std::string &symbols_path,
                        const std::vector<uint32_t> &function_starts, const std::vector<uint8_t> &file,
                        const PeImageDescription &description) {
  for (CoverageImage *image : Images()) {
    if (image->path == path && image->file == file) return image;
  }
  const PeSectionDescription *text = TextSection(description);
  if (text == nullptr) return nullptr;
  auto *image = new CoverageImage();
  image->path = path;
  image->file = file;
  image->record.path = path;
  image->record.symbols_path = symbols_path;
  image->record.preferred_base = description.preferred_base;
  image->record.size_of_image = description.size_of_image;
  image->record.text_rva = text->rva;
  image->record.text_size = text->file_size;
  image->record.blocks = FindBlocks(file.data() + text->file_offset, text->file_size, text->rva, function_starts);
  const size_t count = std::max<size_t>(image->record.blocks.size(), 1);
  void *shared = mmap(nullptr, count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    delete image;
    throw std::runtime_error("cannot map the coverage record's shared memory");
  }
  image->hits = static_cast<uint8_t *>(shared);
  Images().push_back(image);
  return image;
}

// The block that starts at Rva, or -1.
ptrdiff_t BlockAt(const CoverageImage &image, uint32_t rva) {
  const auto &blocks = image.record.blocks;
  auto at = std::lower_bound(blocks.begin(), blocks.end(), rva,
                             [](const ImageBlock &block, uint32_t value) { return block.rva < value; });
  if (at == blocks.end() || at->rva != rva) return -1;
  return at - blocks.begin();
}

long PageSize() {
  static const long size = sysconf(_SC_PAGESIZE);
  return size;
}

// Lets the copy's code be written while Write runs, then executable again.
template <typename Write>
bool WithWritableCode(uint8_t *begin, size_t size, Write write) {
  const auto page = static_cast<uintptr_t>(PageSize());
  const uintptr_t low = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
  const uintptr_t high = (reinterpret_cast<uintptr_t>(begin) + size + page - 1) & ~(page - 1);
  if (mprotect(reinterpret_cast<void *>(low), high - low, PROT_READ | PROT_WRITE) != 0) return false;
  write();
  mprotect(reinterpret_cast<void *>(low), high - low, PROT_READ | PROT_EXEC);
  return true;
}

}  // namespace

// The decoder is loaded here, so that a missing one is told before any run.
void EnableImageCoverage() {
  (void)LoadDecoder();
  gEnabled = true;
}

void SetImageCoverageCounters(uint8_t *counters, size_t size) {
  EnableImageCoverage();
  gCounters = size != 0 ? counters : nullptr;
  gCounterCount = size;
}
bool ImageCoverageEnabled() { return gEnabled; }

ArmedCopy::ArmedCopy(const std::string &path, const std::string &symbols_path,
                     const std::vector<uint32_t> &function_starts, const std::vector<uint8_t> &file,
                     const PeImageDescription &description, uint8_t *base) {
  if (!gEnabled) return;
  image_ = ImageFor(path, symbols_path, function_starts, file, description);
  if (image_ == nullptr) return;
  base_ = base;
  text_rva_ = image_->record.text_rva;
  text_size_ = image_->record.text_size;
  text_ = base + text_rva_;
  const auto &blocks = image_->record.blocks;
  original_.assign(blocks.size(), 0);
  WithWritableCode(text_, text_size_, [&] {
    for (size_t i = 0; i < blocks.size(); ++i) {
      uint8_t &first = base_[blocks[i].rva];
      original_[i] = first;
      if (image_->hits[i] != 0 || first == kInt3) continue;
      first = kInt3;
      armed_.push_back(static_cast<uint32_t>(i));
    }
  });
  Armed().push_back(this);
}

ArmedCopy::~ArmedCopy() {
  if (image_ == nullptr) return;
  auto &armed = Armed();
  armed.erase(std::remove(armed.begin(), armed.end(), this), armed.end());
  const auto &blocks = image_->record.blocks;
  WithWritableCode(text_, text_size_, [&] {
    for (uint32_t index : armed_) {
      uint8_t &first = base_[blocks[index].rva];
      if (first == kInt3) first = original_[index];
    }
  });
}

bool TakeCoverageBreakpoint(uint64_t address) {
  for (ArmedCopy *copy : Armed()) {
    const auto text = reinterpret_cast<uint64_t>(copy->text_);
    if (address < text || address - text >= copy->text_size_) continue;
    const ptrdiff_t index = BlockAt(*copy->image_, static_cast<uint32_t>(address - reinterpret_cast<uint64_t>(copy->base_)));
    if (index < 0) return false;
    uint8_t *first = reinterpret_cast<uint8_t *>(address);
    const uint8_t original = copy->original_[static_cast<size_t>(index)];
    if (*first != kInt3 || original == kInt3) return false;
    copy->image_->hits[index] = 1;
    if (gCounters != nullptr) gCounters[static_cast<size_t>(index) % gCounterCount] = 1;
    WithWritableCode(first, 1, [&] { *first = original; });
    return true;
  }
  return false;
}

void NoteCoverageAt(uint64_t address) {
  for (ArmedCopy *copy : Armed()) {
    const auto text = reinterpret_cast<uint64_t>(copy->text_);
    if (address < text || address - text >= copy->text_size_) continue;
    const ptrdiff_t index = BlockAt(*copy->image_, static_cast<uint32_t>(address - reinterpret_cast<uint64_t>(copy->base_)));
    if (index >= 0) copy->image_->hits[index] = 1;
    return;
  }
}

std::vector<ImageCoverageRecord> ImageCoverageRecords() {
  std::vector<ImageCoverageRecord> records;
  for (const CoverageImage *image : Images()) {
    ImageCoverageRecord record = image->record;
    for (size_t i = 0; i < record.blocks.size(); ++i) record.blocks[i].hit = image->hits[i] != 0;
    records.push_back(std::move(record));
  }
  return records;
}

namespace {

std::ofstream OpenOutput(const std::string &path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  return out;
}

void PutLe(std::string &bytes, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The innermost source line of each address, from llvm-symbolizer on the
// file with DWARF: "file" and line, or an empty file when it has none.
std::vector<std::pair<std::string, uint32_t>> SourceLines(const std::string &symbols,
                                                          const std::vector<uint64_t> &addresses) {
  const std::filesystem::path input =
      std::filesystem::temp_directory_path() / fmt::format("quorvel-lcov-{}.txt", getpid());
  {
    std::ofstream out(input);
    for (uint64_t address : addresses) out << fmt::format("0x{:X}\n", address);
    if (!out) throw std::runtime_error("cannot write " + input.string());
  }
  const std::string command =
      fmt::format("llvm-symbolizer --obj='{}' --output-style=LLVM --functions=none < '{}'", symbols, input.string());
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::filesystem::remove(input);
    throw std::runtime_error("cannot run llvm-symbolizer");
  }
  std::vector<std::pair<std::string, uint32_t>> lines;
  std::string frame;
  bool first_of_address = true;
  char buffer[4096];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) {  // the end of one address's frames
      first_of_address = true;
      continue;
    }
    if (!first_of_address) continue;  // an outer frame of inlined code
    first_of_address = false;
    // "file:line:column"
    const size_t column = line.rfind(':');
    const size_t number = column == std::string::npos ? std::string::npos : line.rfind(':', column - 1);
    std::string file = number == std::string::npos ? "" : line.substr(0, number);
    uint32_t at = 0;
    if (number != std::string::npos) at = static_cast<uint32_t>(std::strtoul(line.c_str() + number + 1, nullptr, 10));
    if (file == "??" || at == 0) file.clear();
    if (file.rfind("./", 0) == 0) file = file.substr(2);
    lines.emplace_back(file, at);
  }
  const int status = pclose(pipe);
  std::filesystem::remove(input);
  if (status != 0 || lines.size() != addresses.size()) {
    throw std::runtime_error(fmt::format("llvm-symbolizer on {} gave {} locations for {} addresses", symbols,
                                         lines.size(), addresses.size()));
  }
  return lines;
}

}  // namespace

void WriteImageDrcov(const std::string &path) {
  const std::vector<ImageCoverageRecord> records = ImageCoverageRecords();
  std::string text = "DRCOV VERSION: 2\nDRCOV FLAVOR: drcov\n";
  text += fmt::format("Module Table: version 2, count {}\n", records.size());
  text += "Columns: id, base, end, entry, checksum, timestamp, path\n";
  std::string table;
  size_t count = 0;
  for (size_t id = 0; id < records.size(); ++id) {
    const ImageCoverageRecord &record = records[id];
    text += fmt::format(" {}, 0x{:016x}, 0x{:016x}, 0x{:016x}, 0x{:08x}, 0x{:08x}, {}\n", id, record.preferred_base,
                        record.preferred_base + record.size_of_image, 0, 0, 0, record.path);
    for (const ImageBlock &block : record.blocks) {
      if (!block.hit) continue;
      PutLe(table, block.rva, 4);
      PutLe(table, std::min<uint32_t>(block.size, 0xFFFF), 2);
      PutLe(table, id, 2);
      ++count;
    }
  }
  text += fmt::format("BB Table: {} bbs\n", count);
  std::ofstream out = OpenOutput(path);
  out << text << table;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteImageLcov(const std::string &path) {
  const std::vector<ImageCoverageRecord> records = ImageCoverageRecords();
  // file -> line -> hit
  std::map<std::string, std::map<uint32_t, bool>> lines;
  bool mapped = false;
  for (const ImageCoverageRecord &record : records) {
    if (record.symbols_path.empty()) continue;
    std::vector<uint64_t> addresses;
    std::vector<bool> hit;
    for (const ImageBlock &block : record.blocks) {
      for (uint32_t rva : block.instructions) {
        addresses.push_back(record.preferred_base + rva);
        hit.push_back(block.hit);
      }
    }
    const auto located = SourceLines(record.symbols_path, addresses);
    for (size_t i = 0; i < located.size(); ++i) {
      if (located[i].first.empty()) continue;
      bool &line = lines[located[i].first][located[i].second];
      line = line || hit[i];
    }
    mapped = true;
  }
  if (!mapped) {
    throw std::runtime_error("no image run has DWARF to map its blocks to source lines (run the debug companion, or "
                             "keep it beside the image)");
  }
  std::string text;
  for (const auto &[file, file_lines] : lines) {
    text += "TN:\nSF:" + file + "\n";
    size_t hit = 0;
    for (const auto &[line, covered] : file_lines) {
      text += fmt::format("DA:{},{}\n", line, covered ? 1 : 0);
      hit += covered ? 1 : 0;
    }
    text += fmt::format("LF:{}\nLH:{}\nend_of_record\n", file_lines.size(), hit);
  }
  std::ofstream out = OpenOutput(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace quorvel::emu
