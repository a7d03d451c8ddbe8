// The heap of a quorvel-emu process: set up once, first thing in main, for a
// process that makes one run (or one sweep) and ends.
#pragma once

#include <cstdint>

namespace quorvel::tool {

// Where PlaceHeapOnHugePage put the heap's next blocks.
struct HugePageHeap {
  bool placed = false;     // false: the heap was left as it was (not glibc's, or laid out otherwise)
  uintptr_t begin = 0;     // the 2 MiB range, aligned, that new blocks are cut from first
  uintptr_t end = 0;
  int madvise_error = 0;   // errno of MADV_HUGEPAGE (the kernel has no transparent huge pages), or 0
};

// Blocks come from the heap and are handed out again once freed (no block
// mapped on its own, nothing given back to the kernel), and the heap's next
// 2 MiB lie on one transparent huge page where the kernel offers them
// (PlaceHeapOnHugePage, whose answer this returns).
HugePageHeap SetUpProcessHeap();

// Moves the start of the heap's free top to the next 2 MiB boundary and asks
// the kernel to back the 2 MiB from there with one huge page
// (MADV_HUGEPAGE). A run takes some 120 pages of fresh heap; on the machine
// measured each 4 KiB page the kernel faults in costs about 2.4 µs, the one
// huge page about 60 µs in all. The space between the old top and the
// boundary is held by one block that is never used, so it stays untouched
// and costs no memory. Where the kernel has no huge page at hand it may
// compact memory for one at the first touch (its "defrag" setting), or it
// falls back to small pages. Safe to call at any time; does nothing to a
// heap that is not glibc's main heap as laid out by its allocator.
HugePageHeap PlaceHeapOnHugePage();

}  // namespace quorvel::tool
