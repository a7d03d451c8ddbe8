// The platform description a run starts from. A scenario file (TOML) is parsed
// into this model; tests build it directly with the fluent builders below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace quorvel::emu {

// Where a value came from in a scenario file, for error messages and reports.
struct SourceLocation {
  std::string file;
  int line = 0;
  int column = 0;
};

struct HobSpec {
  enum class Kind {
    Handoff,  // hand-off information table (56 bytes) with BootMode
    Guid,     // GUID-extension HOB: 24-byte header, then Data
    Raw,      // the bytes exactly as given, header included
  };
  Kind kind = Kind::Guid;
  EFI_GUID guid{};
  uint32_t boot_mode = 0;
  std::vector<uint8_t> data;  // Guid: the HOB data; Raw: the whole HOB
  // Guid: HobLength is 24 + data size rounded up to 8 (padding zero-filled)
  // unless length is given, which is then written as is (data is padded or
  // cut to fit when it is at least 24).
  std::optional<uint16_t> length;
  SourceLocation where;
};

struct VariableSpec {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0x7;  // non-volatile, boot-services and runtime access
  std::vector<uint8_t> data;
  SourceLocation where;
};

// Which firmware protocols and tables exist when the module is dispatched.
struct ProtocolSet {
  bool smm_base = true;             // EFI_SMM_BASE2_PROTOCOL in the boot database
  bool smm_access = true;           // EFI_SMM_ACCESS2_PROTOCOL in the boot database
  bool smm_status_code = true;      // in the SMM database
  bool runtime_status_code = true;  // in the boot database
  bool smm_variable = true;         // in the SMM database
  bool runtime_variable = true;     // gRT->GetVariable is set
  bool loaded_image = true;         // on the image handle
  bool dxe_services_table = true;   // configuration-table entry
  bool hob_list = true;             // configuration-table entry
};

// Make a firmware service fail. `call` counts the calls of `service` from 1;
// 0 means every call. With `guid` only calls naming that GUID count (and
// match). With `and_later` every call after the N-th fails too.
struct FaultSpec {
  std::string service;
  uint64_t call = 0;
  std::optional<EFI_GUID> guid;
  EFI_STATUS status = 0;
  bool and_later = false;
  SourceLocation where;
};

struct ScenarioSpec {
  std::string name = "scenario";
  std::string source;  // file name, or "<default>"

  uint32_t firmware_revision = (2u << 16) | 70u;  // UEFI 2.70
  bool in_smm = true;                             // what InSmm answers
  bool smst_available = true;                     // GetSmstLocation succeeds
  uint32_t image_code_type = 5;                   // EfiRuntimeServicesCode, an SMM driver
  uint64_t smram_size = 1ull << 20;               // one SMRAM range of this size

  std::vector<HobSpec> hobs;  // in list order; the end HOB is appended
  bool append_end_hob = true;
  std::vector<VariableSpec> variables;
  ProtocolSet protocols;
  std::vector<FaultSpec> faults;
  // Fixed build settings patched for this run (host build only), by name.
  std::map<std::string, uint64_t> settings;
};

// The healthy platform that `quorvel-emu run` uses without a file; parsed
// from the embedded copy of examples/default.toml.
ScenarioSpec DefaultScenario();
const char *DefaultScenarioText();

// Bad scenario input: names the file, line, column and key, with a hint.
struct ScenarioError {
  SourceLocation where;
  std::string key;      // dotted key path, e.g. "hobs[1].guid"
  std::string message;  // what is wrong
  std::string hint;     // e.g. "did you mean gPlatformInfoHobGuid?"; may be empty
  std::string What() const;  // "file:line:column: key: message (hint)"
};

// Name hints shared by the scenario reader and the command line: "did you
// mean X?" for the candidate nearest to Word (case, '-' and '_' ignored), or
// "" when none is near; and every status name that StatusName gives.
std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates);
std::vector<std::string> KnownStatusNames();

// Parse a scenario; throws ScenarioError on any bad input.
ScenarioSpec ParseScenarioText(const std::string &text, const std::string &file_name);
ScenarioSpec LoadScenarioFile(const std::string &path);

// Fluent builders for tests.
class HobList {
 public:
  HobList &Handoff(uint32_t boot_mode);
  HobList &Guid(const EFI_GUID &name, std::vector<uint8_t> data);
  HobList &GuidWithLength(const EFI_GUID &name, std::vector<uint8_t> data, uint16_t length);
  HobList &Raw(std::vector<uint8_t> bytes);
  std::vector<HobSpec> Build() const { return hobs_; }
  operator std::vector<HobSpec>() const { return hobs_; }

 private:
  std::vector<HobSpec> hobs_;
};

// 252 bytes of platform-information HOB data with the four values in place.
std::vector<uint8_t> PlatformInfoData(uint32_t info_word, uint8_t info_byte, uint32_t pair0, uint32_t pair1);

}  // namespace quorvel::emu
