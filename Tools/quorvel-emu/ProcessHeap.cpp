// The heap of a quorvel-emu process (ProcessHeap.h).
#include "ProcessHeap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::tool {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// glibc's block header before the address malloc returns, and the part of
// it that a block's size counts.
constexpr uintptr_t kHeaderBytes = 16;
constexpr uintptr_t kSizeField = 8;

// The block that holds the space below the huge page; never freed.
void *gHeapGap = nullptr;

}  // namespace

HugePageHeap PlaceHeapOnHugePage() {
  HugePageHeap heap;
  // New blocks are cut from the free block at the top of the heap, which
  // ends at the program break.
  const uintptr_t brk_end = reinterpret_cast<uintptr_t>(sbrk(0));
  const struct mallinfo2 info = mallinfo2();
  if (brk_end == static_cast<uintptr_t>(-1) || info.keepcost == 0 || info.keepcost > brk_end) return heap;
  const uintptr_t top = brk_end - info.keepcost;
  if (top % kHeaderBytes != 0) return heap;
  const uintptr_t begin = (top + 4096 + kHugePage - 1) & ~(kHugePage - 1);
  // One block from the top to the end of the huge page's range: the heap
  // grows over the range without touching it, and the free top now begins
  // past it.
  void *block = malloc(begin + kHugePage - top - kSizeField);
  if (block == nullptr) return heap;
  if (reinterpret_cast<uintptr_t>(block) != top + kHeaderBytes) {
    // Not cut from the top: this heap is laid out otherwise.
    free(block);
    return heap;
  }
  heap.madvise_error = madvise(reinterpret_cast<void *>(begin), kHugePage, MADV_HUGEPAGE) == 0 ? 0 : errno;
  // Shrunk in place to end at the boundary: the rest goes back to the free
  // top, whose header, written at the boundary, is the range's first touch
  // (the kernel's huge page, when it gives one).
  void *gap = realloc(block, begin - top - kSizeField);
  if (gap != block) {
    // Moved: the range below stays free for later blocks; nothing is lost.
    free(gap);
    return heap;
  }
  gHeapGap = gap;
  heap.placed = true;
  heap.begin = begin;
  heap.end = begin + kHugePage;
  return heap;
}

HugePageHeap SetUpProcessHeap() {
  // A run is short and the process ends with it: blocks come from the heap
  // and are handed out again once freed, rather than each large one (a
  // flash window's bytes, the hardware log) mapped fresh and faulted in page
  // by page, and nothing is given back.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // While the heap is placed it grows only as far as the huge page's range
  // needs; then in steps of 1 MiB.
  mallopt(M_TOP_PAD, 64 << 10);
  const HugePageHeap heap = PlaceHeapOnHugePage();
  mallopt(M_TOP_PAD, 1 << 20);
  return heap;
}

}  // namespace quorvel::tool
