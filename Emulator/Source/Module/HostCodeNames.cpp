#include "Module/HostCodeNames.h"

#include <fmt/format.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::emu {
namespace {

struct Lookup {
  uint64_t address = 0;
  std::string file;      // the loaded file that holds the address
  uint64_t offset = 0;   // its address in that file's own numbering
};

int FindObject(struct dl_phdr_info *info, size_t, void *data) {
  auto *lookup = static_cast<Lookup *>(data);
  for (ElfW(Half) index = 0; index < info->dlpi_phnum; ++index) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[index];
    if (segment.p_type != PT_LOAD) continue;
    const uint64_t start = info->dlpi_addr + segment.p_vaddr;
    if (lookup->address >= start && lookup->address - start < segment.p_memsz) {
      lookup->file = info->dlpi_name != nullptr ? info->dlpi_name : "";
      lookup->offset = lookup->address - info->dlpi_addr;
      return 1;
    }
  }
  return 0;
}

// The program's own path; the main program's entry carries no name.
std::string ProgramPath() {
  std::vector<char> path(4096);
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  return length > 0 ? std::string(path.data(), static_cast<size_t>(length)) : "";
}

std::string ShellQuoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string HostCodeName(uint64_t address) {
  Lookup lookup;
  lookup.address = address;
  if (dl_iterate_phdr(FindObject, &lookup) == 0) return "";
  const std::string file = lookup.file.empty() ? ProgramPath() : lookup.file;
  if (file.empty()) return "";
  // -i: an inlined routine and each routine it was inlined into, innermost
  // first; -f: the function's name with each line; -C: demangled.
  const std::string command =
      fmt::format("addr2line -i -f -C -e {} 0x{:X} 2>/dev/null", ShellQuoted(file), lookup.offset);
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::vector<std::string> lines;
  char buffer[1024];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  if (pclose(pipe) != 0) return "";
  std::string name;
  for (size_t at = 0; at + 1 < lines.size(); at += 2) {
    const std::string &function = lines[at];
    std::string place = lines[at + 1];
    // "file:line (discriminator N)" keeps file and line.
    if (const size_t extra = place.find(' '); extra != std::string::npos) place.resize(extra);
    // Paths are relative to the repository root; the compilers write them
    // from "." (the build folder maps there).
    while (place.rfind("./", 0) == 0) place.erase(0, 2);
    if (function == "??" || place.rfind("??", 0) == 0) break;
    name += fmt::format("{}{} at {}", name.empty() ? "" : ", inlined into ", function, place);
  }
  return name;
}

}  // namespace quorvel::emu
