// The run report: what was observed, plus what is read off the platform's
// state when the report is made (protocols, configuration tables, pools,
// the published platform information, leaked per-call buffers).
#include <fmt/format.h>

#include "Core/PlatformImpl.h"
#include "Guid/QuorvelGuids.h"
#include "Memory/SafeMemory.h"

namespace quorvel::emu {
namespace {

struct KnownInterfaceSize {
  const EFI_GUID *guid;
  uint64_t size;
};

// Interfaces whose size the platform knows by their GUID.
const KnownInterfaceSize kKnownInterfaceSizes[] = {
    {&gSmmQuorvelProtocolGuid, 16},
};

// Larger module blocks are not copied into the report.
constexpr uint64_t kMaxInterfaceBytes = 64 * 1024;

std::optional<uint64_t> InterfaceSize(const Platform &platform, const ProtocolEntry &entry) {
  for (const auto &known : kKnownInterfaceSizes) {
    if (SameGuid(*known.guid, entry.guid)) return known.size;
  }
  if (const PoolBlock *block = platform.FindModuleBlock(reinterpret_cast<uint64_t>(entry.interface));
      block != nullptr && block->size <= kMaxInterfaceBytes) {
    return block->size;
  }
  return std::nullopt;
}

void AddProtocols(const Platform &platform, const ProtocolDatabase &database, RunReport &report) {
  for (const auto &entry : database.Entries()) {
    ProtocolRecord record;
    record.database = database.Name();
    record.guid = entry.guid;
    record.name = GuidName(entry.guid);
    record.handle = reinterpret_cast<uint64_t>(entry.handle);
    record.interface = reinterpret_cast<uint64_t>(entry.interface);
    record.in_smram = entry.interface != nullptr && platform.InSmram(record.interface);
    record.installed_by_module = entry.by_module;
    if (auto size = InterfaceSize(platform, entry); size && entry.interface != nullptr) {
      std::vector<uint8_t> bytes(*size);
      bytes.resize(SafeRead(record.interface, bytes.data(), bytes.size()));
      record.bytes = std::move(bytes);
    }
    report.protocols.push_back(std::move(record));
  }
}

void AddConfiguration(const ConfigurationEntries &entries, const char *database, RunReport &report) {
  for (const auto &entry : entries) {
    report.configuration_table.push_back(
        {entry.VendorGuid, GuidName(entry.VendorGuid), reinterpret_cast<uint64_t>(entry.VendorTable), database});
  }
}

void AddLeaks(const PoolLedger &ledger, std::vector<Violation> &violations) {
  for (const auto &[address, block] : ledger.Blocks()) {
    if (block.module && block.status_code) {
      violations.push_back(
          {"leak", fmt::format("status-code data buffer 0x{:X} ({} bytes, {} pool) was not freed", address, block.size,
                               ledger.Name())});
    }
  }
}

// The module globals an SMM driver keeps for use from SMM after its entry:
// the tables and protocols its SMM notifications and pool release call
// through, and the record it publishes. Each must lie in SMRAM; a pointer to
// memory outside it is one the operating system can change under the
// driver's feet. (The flash map pointer is not among them: the module reads
// it only during its entry, and the copy it shares is checked as an
// interface of the SMM database.)
constexpr const char *kSmmPointerGlobals[] = {"gSmst",        "mFlashMapSmst",          "mSettingsSmst",
                                              "mVariableSmst", "mSmmVariable",          "mSmmPiSettingsProtocol",
                                              "mPlatformInfo", "mSmramRanges"};

const ModuleStateValue *FindGlobal(const ImageRecord &image, std::string_view name) {
  for (const auto &value : image.module_state) {
    if (value.name == name) return &value;
  }
  return nullptr;
}

void AddSmmPointerChecks(const Platform &platform, const std::vector<ImageRecord> &images,
                         std::vector<Violation> &violations) {
  if (!platform.scenario.in_smm || !platform.scenario.protocols.smm_base) return;
  for (const auto &image : images) {
    for (const char *name : kSmmPointerGlobals) {
      const ModuleStateValue *global = FindGlobal(image, name);
      if (global != nullptr && global->value != 0 && !platform.InSmram(global->value)) {
        violations.push_back(
            {"smm-pointer-outside-smram", fmt::format("{} of {} holds 0x{:X}, outside SMRAM, for use from SMM",
                                                      global->name, image.name, global->value)});
      }
    }
  }
}

// What the end of a run finds wrong, after what the run itself found;
// Images are the platform's image records (or the report's copy of them).
void AddEndOfRunViolations(const Platform &platform, const std::vector<ImageRecord> &images,
                           std::vector<Violation> &violations) {
  AddLeaks(platform.memory.smram_pool.Ledger(), violations);
  AddLeaks(platform.memory.boot_pool.Ledger(), violations);
  AddSmmPointerChecks(platform, images, violations);
}

std::optional<PlatformInfoValues> PublishedPlatformInfo(const Platform &platform) {
  const ProtocolEntry *entry = platform.protocols.smm_db.First(gSmmQuorvelProtocolGuid);
  if (entry == nullptr || entry->interface == nullptr) return std::nullopt;
  uint32_t words[4];
  if (SafeRead(reinterpret_cast<uint64_t>(entry->interface), words, sizeof(words)) != sizeof(words)) {
    return std::nullopt;
  }
  return PlatformInfoValues{words[0], words[1], words[2], words[3]};
}

}  // namespace

void Platform::NoteModuleState(ModuleImage *image) {
  auto at = images.image_records.find(image);
  if (image == nullptr || at == images.image_records.end()) return;
  images.records[at->second].module_state = image->ModuleState();
}

RunReport Platform::Report() const {
  RunReport report = observation.report;
  report.images = images.records;
  report.calls = observation.trace.Records();
  FinishReport(report);
  return report;
}

RunReport Platform::TakeReport() {
  RunReport report = std::move(observation.report);
  report.images = std::move(images.records);
  report.calls = observation.trace.TakeRecords();
  FinishReport(report);
  return report;
}

void Platform::FinishReport(RunReport &report) const {
  report.scenario = scenario.name;
  for (const auto &[name, value] : scenario.settings) report.patched_settings[name] = fmt::format("0x{:X}", value);
  for (const auto &[name, bytes] : scenario.setting_bytes) {
    std::string text;
    for (uint8_t byte : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", byte);
    report.patched_settings[name] = text;
  }
  report.result = report.images.empty() ? EFI_NOT_STARTED : report.images.front().result;
  devices.hardware.CopyLog(report.hardware);
  report.breakpoints = devices.hardware.Breakpoints();
  report.dead_loops = devices.hardware.DeadLoops();
  report.clock = devices.hardware.Now();
  AddProtocols(*this, protocols.boot_db, report);
  AddProtocols(*this, protocols.smm_db, report);
  AddConfiguration(tables.boot_config, "boot", report);
  AddConfiguration(tables.smm_config, "smm", report);
  report.pools.push_back(memory.smram_pool.Ledger().Record());
  report.pools.push_back(memory.boot_pool.Ledger().Record());
  AddEndOfRunViolations(*this, report.images, report.violations);
  report.platform_info = PublishedPlatformInfo(*this);
  for (TableChange &change : observation.table_watch.Pending("at the end of the run")) {
    report.table_changes.push_back(std::move(change));
  }
  AddDeviceState(*this, report);
}

std::vector<Violation> Platform::Violations() const {
  std::vector<Violation> violations = observation.report.violations;
  AddEndOfRunViolations(*this, images.records, violations);
  return violations;
}

}  // namespace quorvel::emu
