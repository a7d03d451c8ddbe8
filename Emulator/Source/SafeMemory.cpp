// Fault-free reads of this process's memory through process_vm_readv, which
// reports an unreadable page as a short transfer instead of a signal.
#include "SafeMemory.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvel::emu {
namespace {

constexpr uint64_t kPageSize = 4096;
// Strings are read in pieces that never cross a page, so a string that ends
// just before an unmapped page is still read whole.
constexpr size_t kStringChunk = 256;

size_t ReadViaKernel(uint64_t address, void *out, size_t size) {
  // One remote element per page: transfers stop at the first element that
  // faults, which gives the exact readable prefix.
  std::vector<iovec> remote;
  uint64_t at = address;
  uint64_t left = size;
  while (left > 0) {
    uint64_t in_page = kPageSize - (at % kPageSize);
    uint64_t take = left < in_page ? left : in_page;
    remote.push_back({reinterpret_cast<void *>(at), static_cast<size_t>(take)});
    at += take;
    left -= take;
  }
  size_t done = 0;
  size_t next = 0;
  while (next < remote.size()) {
    size_t count = remote.size() - next;
    if (count > IOV_MAX) count = IOV_MAX;
    size_t want = 0;
    for (size_t i = next; i < next + count; ++i) want += remote[i].iov_len;
    iovec local{static_cast<uint8_t *>(out) + done, want};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote[next], count, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) break;
    next += count;
  }
  return done;
}

bool KernelReadsWork() {
  static const bool works = [] {
    uint64_t probe = 0x5155u;
    uint64_t copy = 0;
    return ReadViaKernel(reinterpret_cast<uint64_t>(&probe), &copy, sizeof(copy)) == sizeof(copy) && copy == probe;
  }();
  return works;
}

}  // namespace

size_t SafeRead(uint64_t address, void *out, size_t size) {
  if (size == 0) return 0;
  if (address == 0 || address + size < address) return 0;
  if (KernelReadsWork()) return ReadViaKernel(address, out, size);
  // Without the system call (a sandbox that forbids it) nothing better than
  // a plain copy is possible.
  std::memcpy(out, reinterpret_cast<const void *>(address), size);
  return size;
}

std::optional<std::string> SafeReadAscii(uint64_t address, size_t max_chars) {
  std::string text;
  char chunk[kStringChunk];
  uint64_t at = address;
  while (text.size() < max_chars) {
    size_t want = kStringChunk;
    uint64_t in_page = kPageSize - (at % kPageSize);
    if (want > in_page) want = in_page;
    if (want > max_chars - text.size()) want = max_chars - text.size();
    size_t got = SafeRead(at, chunk, want);
    const void *nul = std::memchr(chunk, 0, got);
    if (nul != nullptr) {
      text.append(chunk, static_cast<const char *>(nul) - chunk);
      return text;
    }
    text.append(chunk, got);
    if (got < want) break;
    at += got;
  }
  if (text.empty() && SafeRead(address, chunk, 1) != 1) return std::nullopt;
  return text;
}

std::optional<std::u16string> SafeReadUcs2(uint64_t address, size_t max_chars) {
  std::u16string text;
  for (size_t i = 0; i < max_chars; ++i) {
    auto unit = SafeReadValue<char16_t>(address + 2 * i);
    if (!unit) {
      if (i == 0) return std::nullopt;
      break;
    }
    if (*unit == 0) break;
    text.push_back(*unit);
  }
  return text;
}

void AppendUtf8(std::string &out, char16_t unit) {
  uint32_t c = unit;
  if (c >= 0xD800 && c <= 0xDFFF) {
    out.push_back('?');
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Ucs2ToUtf8(const std::u16string &text) {
  std::string out;
  for (char16_t unit : text) AppendUtf8(out, unit);
  return out;
}

}  // namespace quorvel::emu
