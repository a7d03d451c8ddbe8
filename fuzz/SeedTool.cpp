// fuzz-seeds: turns the example scenarios into seed inputs for every target,
// and writes the dictionaries.
//
//   fuzz-seeds seeds EXAMPLES_DIR OUT_DIR [IMAGE...]
//                                           one directory per target in OUT_DIR;
//                                           fuzz-peimage also gets the IMAGEs
//   fuzz-seeds dicts EXAMPLES_DIR DICT_DIR  boot, hobwalk, flashmap,
//                                           statuscode and scenario .dict
//   fuzz-seeds show-boot INPUT              the platform a fuzz-boot input
//                                           decodes to, booted, as the report
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BootInput.h"
#include "BootScenario.h"
#include "FuzzBytes.h"
#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "QuorvelEmu/ReportRender.h"
#include "Guid/QuorvelGuids.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::fuzz;

using Bytes = std::vector<uint8_t>;

std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes Bytes as OUT/NAME-N, skipping a seed already written.
class SeedDir {
 public:
  explicit SeedDir(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  void Add(const std::string &name, const Bytes &bytes) {
    if (!written_.insert(bytes).second) return;
    std::ofstream out(dir_ / (name + "-" + std::to_string(count_++)), std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  fs::path dir_;
  std::set<Bytes> written_;
  size_t count_ = 0;
};

// The .toml files of Dir, sorted; none when Dir is not a directory (a
// folder of examples without maps/).
std::vector<fs::path> Examples(const fs::path &dir) {
  std::vector<fs::path> out;
  std::error_code error;
  if (!fs::is_directory(dir, error)) return out;
  for (const auto &entry : fs::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".toml") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The GUID HOBs of a list named Name, with their data.
std::vector<Bytes> GuidHobData(const Bytes &list, const EFI_GUID &name) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (list.size() - at >= kHobHeaderSize) {
    uint16_t type = LoadAt<uint16_t>(list.data(), at);
    uint16_t length = LoadAt<uint16_t>(list.data(), at + 2);
    if (HobEndsWalk(type, length) || length > list.size() - at) break;
    if (type == kHobTypeGuid && length >= kGuidHobHeaderSize &&
        std::memcmp(list.data() + at + kGuidHobNameOffset, &name, sizeof(name)) == 0) {
      out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at + kGuidHobHeaderSize),
                       list.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    at += length;
  }
  return out;
}

// The map at Address in one of the scenario's windows, cut at its Size; none
// where the window holds no map.
std::optional<Bytes> MapInFlash(const emu::ScenarioSpec &scenario, uint64_t address) {
  for (const auto &flash : scenario.flash) {
    if (address < flash.base || address - flash.base + kMapHeaderSize > flash.bytes.size()) continue;
    const uint8_t *map = flash.bytes.data() + (address - flash.base);
    uint64_t room = flash.bytes.size() - (address - flash.base);
    if (!MapSignatureMatches(map, room)) return std::nullopt;
    uint64_t size = std::min<uint64_t>(LoadAt<uint32_t>(map, kMapSizeOffset), room);
    return Bytes(map, map + std::max<uint64_t>(size, kMapHeaderSize));
  }
  return std::nullopt;
}

// The smallest image the loader accepts, as lld-link lays one out: 0x400
// bytes of headers, .text (ret), .data holding its own address, and .reloc
// with the one DIR64 relocation of it.
Bytes MinimalPeImage() {
  constexpr uint32_t kFileAlignment = 0x200, kSectionAlignment = 0x1000, kHeaders = 0x400, kPeAt = 0x40;
  constexpr uint64_t kImageBase = 0x140000000;
  struct Section {
    const char *name;
    uint32_t characteristics;
    Bytes bytes;
  };
  Bytes data;
  PutU64(data, kImageBase + 0x2000);
  Bytes reloc;
  PutU32(reloc, 0x2000);
  PutU32(reloc, 12);
  PutU16(reloc, 0xA000);  // DIR64 at offset 0 of the page
  PutU16(reloc, 0);
  const Section sections[] = {{".text", 0x60000020, {0xC3}}, {".data", 0xC0000040, data}, {".reloc", 0x42000040, reloc}};
  constexpr uint32_t kSections = 3;
  Bytes file(kHeaders + kSections * kFileAlignment, 0);
  auto put16 = [&](size_t at, uint16_t value) { std::memcpy(&file[at], &value, sizeof(value)); };
  auto put32 = [&](size_t at, uint32_t value) { std::memcpy(&file[at], &value, sizeof(value)); };
  file[0] = 'M', file[1] = 'Z';
  put32(0x3C, kPeAt);
  put32(kPeAt, 0x00004550);
  put16(kPeAt + 4, 0x8664);
  put16(kPeAt + 6, kSections);
  put16(kPeAt + 20, 240);     // SizeOfOptionalHeader
  put16(kPeAt + 22, 0x0022);  // executable, large-address aware
  const size_t optional = kPeAt + 24;
  put16(optional, 0x20B);
  put32(optional + 16, 0x1000);  // AddressOfEntryPoint
  std::memcpy(&file[optional + 24], &kImageBase, sizeof(kImageBase));
  put32(optional + 32, kSectionAlignment);
  put32(optional + 36, kFileAlignment);
  put32(optional + 56, 0x1000 + kSections * kSectionAlignment);  // SizeOfImage
  put32(optional + 60, kHeaders);
  put16(optional + 68, 11);  // EFI boot-service driver
  put32(optional + 108, 16);
  put32(optional + 112 + 5 * 8, 0x3000);  // the base-relocation directory
  put32(optional + 116 + 5 * 8, static_cast<uint32_t>(reloc.size()));
  for (uint32_t i = 0; i < kSections; ++i) {
    const size_t header = optional + 240 + i * 40;
    std::memcpy(&file[header], sections[i].name, std::strlen(sections[i].name));
    put32(header + 8, static_cast<uint32_t>(sections[i].bytes.size()));
    put32(header + 12, 0x1000 + i * kSectionAlignment);
    put32(header + 16, kFileAlignment);
    put32(header + 20, kHeaders + i * kFileAlignment);
    put32(header + 36, sections[i].characteristics);
    std::memcpy(&file[kHeaders + i * kFileAlignment], sections[i].bytes.data(), sections[i].bytes.size());
  }
  return file;
}

void FlashMapSeeds(SeedDir &dir, const std::string &name, const Bytes &map) {
  // Queries for the variable store and the variable volume, first instance.
  for (uint8_t type : {GuidSelector(gVariableRegionTypeGuid), GuidSelector(gVariableFvRegionTypeGuid)}) {
    Bytes seed = {0, 1, type, 0};
    seed.insert(seed.end(), map.begin(), map.end());
    dir.Add(name, seed);
  }
}

// Format strings the module's messages use: every conversion the formatter
// knows, with flags, widths and precision.
const char *const kFormats[] = {
    "%a %s %d %i %u %x %X %lx %p %g %r %c %%\n",
    "%-8a|%08x|%*d|%.3a|%-*s|%016lX|%5.2d\n",
    "%lld %Lx %lu %ld %S %ls\n",
    "unknown %q %l %",
};

// One slot per conversion: a pointer into the format text for strings and
// GUIDs, a small number otherwise.
Bytes SlotsFor(const std::string &format) {
  Bytes out;
  for (size_t at = 0; at < format.size(); ++at) {
    if (format[at] != '%') continue;
    size_t end = at + 1;
    while (end < format.size() && std::strchr("-0123456789.*lL", format[end])) {
      if (format[end] == '*') PutU64(out, 12);
      ++end;
    }
    if (end >= format.size()) break;
    char conversion = format[end];
    PutU64(out, std::strchr("asSg", conversion) ? 0xFFFFFFFE00000000ull : 0x1234);
    at = end;
  }
  return out;
}

Bytes StatusCodeSeed(uint8_t mode, uint32_t type, uint32_t value, const Bytes &record, const std::string &format);

// Whether Text lies in one of this tool's loaded objects (the module's own
// format strings do: the module is linked into this tool). A step's message
// has its format in the platform's arena, which is gone when the run's
// report is read.
bool InLoadedObject(const char *text) {
  Dl_info info;
  return dladdr(text, &info) != 0;
}

// The status-code seeds of one boot of Scenario: assertions as sent,
// messages with their format aimed at the module's own format string (the
// record's pointer still points at it); a message whose format was in the
// platform's memory is sent without one.
std::vector<Bytes> BootStatusCodeSeeds(const emu::ScenarioSpec &scenario) {
  constexpr uint8_t kAllPointers = 1 | 2 | 8;
  std::vector<Bytes> seeds;
  const emu::RunReport report = emu::RunScenario(scenario);
  for (const auto &code : report.status_codes) {
    std::string format;
    if (code.data.size() >= 16) {
      const char *text_pointer = reinterpret_cast<const char *>(LoadAt<uint64_t>(code.data.data(), 8));
      if (std::memcmp(&code.data_type, &gDebugInfoDataGuid, sizeof(EFI_GUID)) == 0 && text_pointer != nullptr &&
          InLoadedObject(text_pointer)) {
        format = text_pointer;
      }
    }
    seeds.push_back(StatusCodeSeed(format.empty() ? 0 : kAllPointers, code.type, code.value, code.data, format));
  }
  return seeds;
}

bool WriteAll(int fd, const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  while (size != 0) {
    const ssize_t wrote = write(fd, bytes, size);
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

// The child's exit code when the platform threw instead of booting.
constexpr int kPlatformRefused = 4;

// BootStatusCodeSeeds in a child process: a scenario whose module code
// faults (or that the platform refuses) gives no status-code seeds, and the
// reason is returned instead of ending the tool.
// Broken is set when the child ended in a way no scenario may cause (a
// signal, a sanitizer's report): a fault of the platform or of this tool.
std::vector<Bytes> IsolatedStatusCodeSeeds(const emu::ScenarioSpec &scenario, std::string &why_none, bool &broken) {
  int fds[2];
  if (pipe(fds) != 0) {
    why_none = "no pipe for the run";
    return {};
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    why_none = "no child process for the run";
    return {};
  }
  if (child == 0) {
    close(fds[0]);
    // A fault of module code ends the child with the platform's one-line
    // account of it on stderr and exit code 3.
    emu::SetHostFaultStop([](const emu::RunReport &) {});
    int code = 0;
    try {
      for (const Bytes &seed : BootStatusCodeSeeds(scenario)) {
        const uint64_t size = seed.size();
        if (!WriteAll(fds[1], &size, sizeof(size)) || !WriteAll(fds[1], seed.data(), seed.size())) code = 1;
      }
    } catch (const std::exception &error) {
      const std::string text = error.what();
      (void)WriteAll(fds[1], text.data(), text.size());
      code = kPlatformRefused;
    }
    close(fds[1]);
    _exit(code);
  }
  close(fds[1]);
  Bytes answer;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = read(fds[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.insert(answer.end(), buffer, buffer + got);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    why_none = "its boot crashed (signal " + std::to_string(WTERMSIG(status)) + ")";
    broken = true;
    return {};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kPlatformRefused) {
    why_none = "the platform refused the scenario: " + std::string(answer.begin(), answer.end());
    return {};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == emu::kHostFaultExitCode) {
    why_none = "its boot faulted (the line above)";
    return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why_none = "its boot ended with exit status " + std::to_string(WEXITSTATUS(status));
    broken = true;
    return {};
  }
  std::vector<Bytes> seeds;
  for (size_t at = 0; answer.size() - at >= sizeof(uint64_t);) {
    const uint64_t size = LoadAt<uint64_t>(answer.data(), at);
    at += sizeof(uint64_t);
    if (size > answer.size() - at) break;
    seeds.emplace_back(answer.begin() + static_cast<std::ptrdiff_t>(at),
                       answer.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return seeds;
}

Bytes StatusCodeSeed(uint8_t mode, uint32_t type, uint32_t value, const Bytes &record, const std::string &format) {
  Bytes seed;
  PutU8(seed, mode);
  PutU32(seed, type);
  PutU32(seed, value);
  PutU16(seed, static_cast<uint16_t>(record.size()));
  seed.insert(seed.end(), record.begin(), record.end());
  PutU16(seed, static_cast<uint16_t>(format.size()));
  seed.insert(seed.end(), format.begin(), format.end());
  Bytes slots = SlotsFor(format);
  seed.insert(seed.end(), slots.begin(), slots.end());
  return seed;
}

// Every example gives what seeds it can: one the reader refuses is still a
// scenario seed, and one whose boot faults gives no status-code seeds. The
// tool says so for each and goes on; it exits with 1 when an example was
// refused, so that a broken example does not go unnoticed.
int WriteSeeds(const fs::path &examples, const fs::path &out, const std::vector<fs::path> &images) {
  std::error_code error_code;
  if (!fs::is_directory(examples, error_code)) {
    std::fprintf(stderr, "fuzz-seeds: %s is not a directory of examples\n", examples.string().c_str());
    return 2;
  }
  SeedDir boot(out / "fuzz-boot"), hobwalk(out / "fuzz-hobwalk"), flashmap(out / "fuzz-flashmap"),
      statuscode(out / "fuzz-statuscode"), scenario_dir(out / "fuzz-scenario"), peimage(out / "fuzz-peimage"),
      hobdump(out / "fuzz-hobdump"), flashmapdump(out / "fuzz-flashmapdump");
  peimage.Add("minimal", MinimalPeImage());
  for (const fs::path &image : images) {
    const std::string bytes = ReadText(image);
    if (!bytes.empty()) peimage.Add(image.stem().string(), Bytes(bytes.begin(), bytes.end()));
  }
  constexpr uint8_t kAllPointers = 1 | 2 | 8;
  int result = 0;
  for (const fs::path &path : Examples(examples)) {
    const std::string name = path.stem().string();
    const std::string text = ReadText(path);
    scenario_dir.Add(name, Bytes(text.begin(), text.end()));
    emu::ScenarioSpec scenario;
    try {
      scenario = emu::LoadScenarioFile(path.string());
    } catch (const emu::ScenarioError &error) {
      std::fprintf(stderr, "fuzz-seeds: %s (only a scenario seed taken)\n", error.What().c_str());
      result = 1;
      continue;
    }
    boot.Add(name, EncodeBootInput(scenario));

    const Bytes list = emu::ScenarioHobListBytes(scenario);
    hobdump.Add(name, list);
    for (uint8_t selector : {GuidSelector(gPlatformInfoHobGuid), GuidSelector(gFlashDeviceMapHobGuid)}) {
      Bytes seed = {0, selector};
      seed.insert(seed.end(), list.begin(), list.end());
      hobwalk.Add(name, seed);
    }

    for (const Bytes &map : GuidHobData(list, gFlashDeviceMapHobGuid)) {
      FlashMapSeeds(flashmap, name, map);
      flashmapdump.Add(name, map);
    }
    std::vector<uint64_t> addresses;
    for (const Bytes &data : GuidHobData(list, gRecoveryFlashDeviceMapHobGuid)) {
      if (data.size() >= sizeof(uint64_t)) addresses.push_back(LoadAt<uint64_t>(data.data(), 0));
    }
    for (const auto &setting : scenario.dynamic_settings) addresses.push_back(setting.value);
    for (uint64_t address : addresses) {
      if (auto map = MapInFlash(scenario, address)) {
        FlashMapSeeds(flashmap, name, *map);
        flashmapdump.Add(name, *map);
      }
    }

    // A board whose flash lies in the sanitizer's shadow memory cannot run here.
    if (!emu::FlashWindowsMappable(scenario, nullptr)) continue;
    std::string why_none;
    bool broken = false;
    const std::vector<Bytes> codes = IsolatedStatusCodeSeeds(scenario, why_none, broken);
    if (!why_none.empty()) {
      std::fprintf(stderr, "fuzz-seeds: %s: %s; no status-code seeds from it\n", path.string().c_str(),
                   why_none.c_str());
    }
    if (broken) result = 1;
    for (const Bytes &seed : codes) statuscode.Add(name, seed);
  }
  for (const fs::path &path : Examples(examples / "maps")) {
    try {
      const Bytes map = emu::BuildFlashMapFromText(ReadText(path), path.string());
      FlashMapSeeds(flashmap, "maps-" + path.stem().string(), map);
      flashmapdump.Add("maps-" + path.stem().string(), map);
    } catch (const emu::ScenarioError &error) {
      std::fprintf(stderr, "fuzz-seeds: %s (no seed taken)\n", error.What().c_str());
      result = 1;
    }
  }
  Bytes record(32, 0);
  for (const char *format : kFormats) statuscode.Add("formats", StatusCodeSeed(kAllPointers | 4, 0, 0, record, format));
  return result;
}

// ---- dictionaries

std::string Escaped(const Bytes &bytes) {
  std::string out = "\"";
  for (uint8_t byte : bytes) {
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", byte);
      out += hex;
    }
  }
  return out + "\"";
}

class Dict {
 public:
  void Add(const Bytes &bytes) {
    if (!bytes.empty()) entries_.insert(Escaped(bytes));
  }
  void Add(const std::string &text) { Add(Bytes(text.begin(), text.end())); }
  void Write(const fs::path &path, const std::string &about) const {
    std::ofstream out(path);
    out << "# " << about << "\n# Written by Tools/fuzz/seeds.sh --dicts (fuzz-seeds dicts).\n";
    for (const auto &entry : entries_) out << entry << "\n";
  }

 private:
  std::set<std::string> entries_;
};

Bytes Ucs2(const std::u16string &text) {
  Bytes out;
  for (char16_t unit : text) PutU16(out, unit);
  return out;
}

int WriteDicts(const fs::path &examples, const fs::path &out) {
  fs::create_directories(out);
  Dict binary;
  for (const EFI_GUID &guid : ModuleGuids()) {
    Bytes bytes;
    PutGuid(bytes, guid);
    binary.Add(bytes);
  }
  binary.Add(std::string("QFDM"));
  for (uint16_t type : {kHobTypeHandoff, kHobTypeGuid, kHobTypeEnd, uint16_t{0xFFFE}}) {
    Bytes bytes;
    PutU16(bytes, type);
    binary.Add(bytes);
  }
  for (uint32_t value : {0x30000017u, 0x80000040u, 0x7F000000u, 0x7F01F000u}) {
    Bytes bytes;
    PutU32(bytes, value);
    binary.Add(bytes);
  }
  for (const char16_t *name : {u"VYRDebug", u"DebugMessageConfig", u"EFIDebug"}) binary.Add(Ucs2(name));
  binary.Write(out / "boot.dict", "fuzz-boot: the module's GUIDs, the map signature, HOB types, addresses, names");
  binary.Write(out / "hobwalk.dict", "fuzz-hobwalk: the module's GUIDs, HOB types");
  binary.Write(out / "flashmap.dict", "fuzz-flashmap: the module's GUIDs, the map signature");
  binary.Write(out / "hobdump.dict", "fuzz-hobdump: the module's GUIDs, HOB types");
  binary.Write(out / "flashmapdump.dict", "fuzz-flashmapdump: the module's GUIDs, the map signature");

  Dict image;
  for (const char *text : {"MZ", "PE\0\0", ".text", ".data", ".reloc", ".rdata", ".bss", "/4"}) {
    image.Add(Bytes(text, text + std::strlen(text) + (std::strcmp(text, "PE\0\0") == 0 ? 2 : 0)));
  }
  for (uint16_t value : {uint16_t{0x8664}, uint16_t{0x20B}, uint16_t{0x10B}, uint16_t{0x0022}, uint16_t{0xA000}}) {
    Bytes bytes;
    PutU16(bytes, value);
    image.Add(bytes);
  }
  for (uint32_t value : {0x200u, 0x1000u, 0x10000u, 0x400u, 0x60000020u, 0xC0000040u, 0x42000040u, 0xC0000080u,
                         0x1000000u, 0xFFFFFFFFu}) {
    Bytes bytes;
    PutU32(bytes, value);
    image.Add(bytes);
  }
  image.Write(out / "peimage.dict", "fuzz-peimage: signatures, machine and magic, section names, alignments, flags");

  Dict status;
  for (const char *piece : {"%a", "%s", "%S", "%d", "%i", "%u", "%x", "%X", "%lx", "%p", "%g", "%r", "%c", "%%",
                            "%-", "%0", "%*", "%.", "%l", "%L", "[QuorvelSmm] ", "] "}) {
    status.Add(std::string(piece));
  }
  Bytes marker;
  PutU32(marker, 0xFFFFFFFE);
  status.Add(marker);
  status.Write(out / "statuscode.dict", "fuzz-statuscode: conversions, flags, the assertion tag, the pointer marker");

  Dict toml;
  const std::regex key(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=)");
  const std::regex table(R"(^\s*(\[\[?[A-Za-z_.]+\]\]?))");
  for (const fs::path &path : Examples(examples)) {
    std::istringstream lines(ReadText(path));
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, key)) toml.Add(match[1].str() + " = ");
      if (std::regex_search(line, match, table)) toml.Add(match[1].str());
    }
  }
  for (const std::string &name : emu::KnownGuidNames()) toml.Add("\"" + name + "\"");
  for (const std::string &name : emu::KnownStatusNames()) toml.Add("\"" + name + "\"");
  for (const char *piece : {"\"\"\"", "0x", "true", "false", "{ ", " }", "[", "]", "\"every\"", "\"auto\"", "\"wrong\"",
                            "\"always\"", "include = "}) {
    toml.Add(std::string(piece));
  }
  toml.Write(out / "scenario.dict", "fuzz-scenario: keys and tables of the examples, GUID and status names");
  return 0;
}

// A fuzz-boot input as the platform it decodes to: the HOB list decoded,
// then the run's text report (violations included).
int ShowBoot(const fs::path &input) {
  const std::string text = ReadText(input);
  const emu::ScenarioSpec scenario =
      DecodeBootInput(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  const emu::HobListDecode hobs = emu::DecodeHobList(emu::ScenarioHobListBytes(scenario));
  std::printf("HOB list:\n");
  for (const auto &hob : hobs.hobs) {
    std::printf("  +0x%04llx %-16s length %u%s%s\n", static_cast<unsigned long long>(hob.offset),
                emu::HobTypeName(hob.type).c_str(), hob.length, hob.guid ? " " : "",
                hob.guid ? emu::GuidToString(*hob.guid).c_str() : "");
  }
  if (hobs.error) std::printf("  (+0x%llx: %s)\n", static_cast<unsigned long long>(hobs.error->offset), hobs.error->message.c_str());
  std::printf("%zu variables, %zu steps, in SMM: %s\n\n", scenario.variables.size(), scenario.steps.size(),
              scenario.in_smm ? "yes" : "no");
  std::fputs(emu::RenderText(emu::RunScenario(scenario), emu::TextOptions{}).c_str(), stdout);
  return 0;
}

}  // namespace

// Writes a fuzz-boot / fuzz-image input as a scenario file on stdout. With
// --check, also parses the text back and runs both platforms: the reports
// must be the same (0), or the difference is printed (1).
int WriteScenario(const std::string &input, bool check) {
  const std::string bytes = ReadText(input);
  const emu::ScenarioSpec scenario =
      DecodeBootInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  const std::string text = BootScenarioText(scenario);
  if (!check) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  emu::ScenarioSpec parsed;
  try {
    parsed = emu::ParseScenarioText(text, input + ".toml");
  } catch (const emu::ScenarioError &error) {
    std::fprintf(stderr, "%s: the scenario does not parse: %s\n", input.c_str(), error.What().c_str());
    return 1;
  }
  parsed.name = scenario.name;
  parsed.source = scenario.source;
  const std::string a = emu::ReportToJson(emu::RunScenario(scenario)).dump();
  const std::string b = emu::ReportToJson(emu::RunScenario(parsed)).dump();
  // The two runs differ only in where the heap put things: host addresses
  // (from 1 TiB up to the end of user space) are masked, every address the
  // scenario fixes is compared.
  const auto masked = [](const std::string &json) {
    static const std::regex hex("0x[0-9A-Fa-f]+");
    std::string out;
    size_t last = 0;
    for (std::sregex_iterator it(json.begin(), json.end(), hex), end; it != end; ++it) {
      const std::string number = it->str();
      const uint64_t value = number.size() <= 18 ? std::stoull(number.substr(2), nullptr, 16) : 0;
      out += json.substr(last, static_cast<size_t>(it->position()) - last);
      out += value >= (1ull << 40) && value < (1ull << 47) ? "<host>" : number;
      last = static_cast<size_t>(it->position() + it->length());
    }
    return out + json.substr(last);
  };
  const std::string x = masked(a), y = masked(b);
  if (x != y) {
    size_t at = 0;
    while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
    const size_t from = at > 80 ? at - 80 : 0;
    std::fprintf(stderr, "%s: the scenario runs differently:\n  input:    ...%s\n  scenario: ...%s\n", input.c_str(),
                 x.substr(from, 160).c_str(), y.substr(from, 160).c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "show-boot") return ShowBoot(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "scenario") return WriteScenario(argv[2], false);
  if (argc == 4 && std::string(argv[1]) == "scenario" && std::string(argv[2]) == "--check") {
    return WriteScenario(argv[3], true);
  }
  if (argc < 4 || (argc > 4 && std::string(argv[1]) != "seeds")) {
    std::fprintf(stderr,
                 "usage: fuzz-seeds seeds EXAMPLES_DIR OUT_DIR [IMAGE...], fuzz-seeds dicts EXAMPLES_DIR DICT_DIR, "
                 "fuzz-seeds show-boot INPUT, or fuzz-seeds scenario [--check] INPUT\n");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "seeds") return WriteSeeds(argv[2], argv[3], std::vector<fs::path>(argv + 4, argv + argc));
  if (command == "dicts") return WriteDicts(argv[2], argv[3]);
  std::fprintf(stderr, "fuzz-seeds: unknown command %s\n", argv[1]);
  return 2;
}
