// Coverage of the shipped bytes: which basic blocks of an image's code ran.
// Blocks are found by decoding the image's .text (Zydis); each block start
// gets a one-shot breakpoint when a copy is loaded, and the first time the
// block runs its original byte goes back and the block counts as covered.
// Nothing is sampled or guessed, and code that runs carries no probe after
// its first run. Hits are kept in memory shared with forked children, so a
// fault sweep's runs add up in the parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::emu {

struct ImageBlock {
  uint32_t rva = 0;
  uint32_t size = 0;
  bool hit = false;
  std::vector<uint32_t> instructions;  // RVAs of the instructions in the block
};

// The coverage of one image file over every copy loaded from it.
struct ImageCoverageRecord {
  std::string path;          // the image file run
  std::string symbols_path;  // its DWARF: the image itself or its companion; empty when neither has it
  uint64_t preferred_base = 0;
  uint32_t size_of_image = 0;
  uint32_t text_rva = 0;
  uint32_t text_size = 0;
  std::vector<ImageBlock> blocks;  // in address order
};

// From now on, every image copy loaded in this process (and in children it
// forks) records its block coverage. Call before the first load.
void EnableImageCoverage();
bool ImageCoverageEnabled();

// Coverage for a fuzzer: EnableImageCoverage, and the first run of a block
// in any run of this process also sets Counters[block index % Size] (to 1),
// for libFuzzer to read as extra counters of that input. Blocks that ran
// once are not armed again, so later inputs run them at native speed and
// only new blocks reach the counters: what a coverage-guided fuzzer looks
// for.
void SetImageCoverageCounters(uint8_t *counters, size_t size);

// What has been recorded so far, one record per image file.
std::vector<ImageCoverageRecord> ImageCoverageRecords();

// A drcov file (format version 2, module table version 2, the layout that
// disassembler coverage plugins such as Lighthouse load) of the covered
// blocks, offsets relative to each image's preferred base.
void WriteImageDrcov(const std::string &path);
// An lcov tracefile of the source lines of the covered blocks, from the
// DWARF of each image's companion through llvm-symbolizer: a line is hit
// when an instruction the line table gives it lies in a covered block.
// Source paths are as the DWARF names them (relative to the checkout).
// Throws std::runtime_error when a file cannot be written or no image has
// DWARF to map blocks to lines.
void WriteImageLcov(const std::string &path);

}  // namespace quorvel::emu
