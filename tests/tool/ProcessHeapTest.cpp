// The tool's heap: after it is set up, new blocks are cut from one 2 MiB
// range, aligned, that the kernel is asked to back with a huge page. Each
// test runs in a process of its own (ctest), so moving this process's heap
// touches no other test.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ProcessHeap.h"

namespace quorvel::tool {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif

// The THPeligible line of the mapping that starts at Begin, or "".
std::string HugePageEligibility(uintptr_t begin) {
  std::ifstream maps("/proc/self/smaps");
  std::ostringstream start;
  start << std::hex << begin << '-';
  std::string line;
  bool inside = false;
  while (std::getline(maps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(' ') > line.find('-')) {
      inside = line.rfind(start.str(), 0) == 0;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(ProcessHeap, NewBlocksComeFromTheHugePageRange) {
  if (!kGlibcHeap) GTEST_SKIP() << "the sanitizers' allocator keeps its own heap";
  const HugePageHeap heap = SetUpProcessHeap();
  ASSERT_TRUE(heap.placed);
  EXPECT_EQ(heap.begin % (2u << 20), 0u);
  EXPECT_EQ(heap.end - heap.begin, 2u << 20);
  // Larger than any block freed before, so cut from the free top; and a
  // second one right after it.
  void *first = std::malloc(256 << 10);
  void *second = std::malloc(256 << 10);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const auto at = reinterpret_cast<uintptr_t>(first);
  EXPECT_GE(at, heap.begin);
  EXPECT_LT(at, heap.begin + 4096) << "the first block leaves a gap at the start of the range";
  EXPECT_GT(reinterpret_cast<uintptr_t>(second), at);
  EXPECT_LE(reinterpret_cast<uintptr_t>(second) + (256 << 10), heap.end);
  std::free(second);
  std::free(first);

  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(thp, modes);
  if (modes.empty() || modes.find("[never]") != std::string::npos) return;
  EXPECT_EQ(heap.madvise_error, 0);
  const std::string eligible = HugePageEligibility(heap.begin);
  EXPECT_TRUE(!eligible.empty() && eligible.back() == '1')
      << "the range is no mapping of its own that may take a huge page: '" << eligible << "'";
}

}  // namespace
}  // namespace quorvel::tool
