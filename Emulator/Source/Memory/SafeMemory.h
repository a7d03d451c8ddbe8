// Reads of memory whose validity the platform cannot vouch for: pointers that
// module code handed over (format strings, string arguments, status-code
// data, GUID arguments). A bad address gives a short read, never a fault, so
// a broken module cannot take the platform down while it is being observed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::emu {

// Copies up to Size bytes from Address; returns how many leading bytes could
// be read (0 for an unmapped or protected address).
size_t SafeRead(uint64_t address, void *out, size_t size);

template <typename T>
std::optional<T> SafeReadValue(uint64_t address) {
  T value{};
  if (SafeRead(address, &value, sizeof(T)) != sizeof(T)) return std::nullopt;
  return value;
}

// A NUL-terminated string of at most max_chars characters (cut there when no
// NUL comes first); nullopt when not even the first character is readable.
std::optional<std::string> SafeReadAscii(uint64_t address, size_t max_chars);
std::optional<std::u16string> SafeReadUcs2(uint64_t address, size_t max_chars);

// The shared object that holds Inside stays loaded for the life of the
// process: reads inside its readable segments become plain copies.
void NotePermanentObject(const void *inside);

// The sections of the images loaded into this process, each a range that is
// mapped for as long as its owner keeps it noted. ReadLoadedImage copies Size
// bytes that lie wholly inside one such section (false otherwise), without
// a fault-free probe: the mapping is known.
struct LoadedSection {
  uint64_t address = 0;
  uint64_t size = 0;
};
void NoteLoadedImage(const void *owner, std::vector<LoadedSection> sections);
void ForgetLoadedImage(const void *owner);
bool ReadLoadedImage(uint64_t address, void *out, size_t size);

// UCS-2 text as UTF-8; unpaired surrogates become '?'.
std::string Ucs2ToUtf8(const std::u16string &text);
void AppendUtf8(std::string &out, char16_t unit);

}  // namespace quorvel::emu
