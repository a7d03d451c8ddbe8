// The names an image's debug companion gives its code and data: the COFF
// symbol table that lld-link writes with /debug:dwarf, and the search for the
// companion of a stripped image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Image/PeImageParse.h"

namespace quorvel::emu {

struct PeSymbol {
  std::string name;   // as the module's source names it ("mPlatformInfo", "QuorvelSmmEntryPoint")
  std::string raw;    // as the symbol table holds it (Microsoft-mangled for C++ names)
  uint32_t rva = 0;   // relative to the image base
  bool function = false;
};

// The named code and data symbols of File's COFF symbol table, in table
// order; empty when the file has none (a stripped image). Symbols whose name
// has no plain form (nested, templates, operators) and section symbols are
// left out. A table that runs past the file is treated as absent.
std::vector<PeSymbol> ReadPeSymbols(const std::vector<uint8_t> &file, const PeImageDescription &image);

// The plain name of a symbol: the identifier of a Microsoft-mangled global
// ("?mFlashMap@@3PEAUFLASH_MAP_HEADER@@EA" is "mFlashMap"), a C name as it
// is; "" for a mangled name of any other form.
std::string PlainSymbolName(const std::string &raw);

// Where the symbols of the image at Path come from: the file itself when it
// has a symbol table, else its companion beside it (QuorvelSmmDebug.efi for
// QuorvelSmm.efi) when the companion's loaded sections and entry point are
// the image's byte for byte. Nothing when neither holds.
struct PeSymbolSource {
  std::string path;  // the file whose symbols and DWARF describe the image
  std::vector<PeSymbol> symbols;
};
std::optional<PeSymbolSource> FindPeSymbols(const std::string &path, const std::vector<uint8_t> &file,
                                            const PeImageDescription &image);

// The companion's file name for an image file name: "<stem>Debug<ext>".
std::string CompanionPath(const std::string &path);

// What a new companion would change: whether the companion file exists, its
// size and modification time; FindPeSymbols need not run again while this
// stays the same.
std::string CompanionStamp(const std::string &path);

// Whether two images load the same: the same entry point and the same
// sections (name, address, size, flags, and the bytes from the file), DWARF
// sections aside.
bool SameLoadedImage(const std::vector<uint8_t> &a, const PeImageDescription &a_image, const std::vector<uint8_t> &b,
                     const PeImageDescription &b_image);

}  // namespace quorvel::emu
