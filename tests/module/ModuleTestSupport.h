// Shared fixture for the module's tests: a small healthy platform to start
// from, and a run that fails the test on any platform violation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/ScenarioBuilders.h"

namespace quorvel::module_test {

using emu::AssertionRecord;
using emu::FaultSpec;
using emu::HobList;
using emu::MessageRecord;
using emu::RunReport;
using emu::ScenarioSpec;
using emu::StatusCodeRecord;
using emu::VariableSpec;

// Value as Size little-endian bytes; bytes beyond the eighth are 0.
inline std::vector<uint8_t> LittleEndian(uint64_t Value, size_t Size) {
  std::vector<uint8_t> Bytes(Size, 0);
  for (size_t Index = 0; Index < Size && Index < sizeof(Value); Index++) {
    Bytes[Index] = (uint8_t)(Value >> (8 * Index));
  }
  return Bytes;
}

inline VariableSpec Variable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data) {
  VariableSpec Spec;
  Spec.name = Name;
  Spec.guid = Guid;
  Spec.data = std::move(Data);
  return Spec;
}

// "VYRDebug" holding Level as the usual 8-byte value.
inline VariableSpec VyrDebug(uint64_t Level) {
  return Variable(u"VYRDebug", gDebugMessageConfigGuid, LittleEndian(Level, 8));
}

constexpr uint32_t kInfoAndError = 0x80000040;

// The flash device map of a platform without flash memory: one variable
// store region, nothing the module reads from flash.
inline std::vector<uint8_t> MinimalFlashMap() {
  return emu::FlashMap().BaseAddress(0x7F000000).Entry(gVariableRegionTypeGuid, {}, 0x48, 0x1FFB8);
}

inline emu::HobSpec MinimalFlashMapHob() {
  return HobList().Guid(gFlashDeviceMapHobGuid, MinimalFlashMap()).Build().front();
}

// Hand-off table, a platform-information HOB with recognisable values, the
// flash device map HOB, and messages switched on at DEBUG_INFO and
// DEBUG_ERROR.
inline ScenarioSpec PlatformScenario() {
  ScenarioSpec Spec;
  Spec.name = "module-test";
  Spec.hobs = HobList()
                  .Handoff(0)
                  .Guid(gPlatformInfoHobGuid, emu::PlatformInfoData(0x12345678, 0x5A, 0xCAFEF00D, 0x0BADBEEF))
                  .Guid(gFlashDeviceMapHobGuid, MinimalFlashMap());
  Spec.variables.push_back(VyrDebug(kInfoAndError));
  return Spec;
}

inline FaultSpec Fault(const std::string &Service, uint64_t Call, EFI_STATUS Status,
                       std::optional<EFI_GUID> Guid = std::nullopt) {
  FaultSpec Spec;
  Spec.service = Service;
  Spec.call = Call;
  Spec.status = Status;
  Spec.guid = Guid;
  return Spec;
}

inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

inline std::vector<std::string> MessageTexts(const RunReport &Report) {
  std::vector<std::string> Texts;
  for (const MessageRecord &Message : Report.messages) {
    Texts.push_back(Message.text);
  }
  return Texts;
}

inline size_t CountAssertions(const RunReport &Report, const std::string &Description, const std::string &File = "") {
  return (size_t)std::count_if(Report.assertions.begin(), Report.assertions.end(), [&](const AssertionRecord &A) {
    return A.description == Description && (File.empty() || A.file == File);
  });
}

inline size_t CountCalls(const RunReport &Report, const std::string &Service) {
  return (size_t)std::count_if(Report.calls.begin(), Report.calls.end(),
                               [&](const emu::ServiceCallRecord &Call) { return Call.service == Service; });
}

// Calls of one service whose arguments mention Text (a GUID's name, say).
inline size_t CountCallsNaming(const RunReport &Report, const std::string &Service, const std::string &Text) {
  return (size_t)std::count_if(Report.calls.begin(), Report.calls.end(), [&](const emu::ServiceCallRecord &Call) {
    return Call.service == Service && Call.arguments.find(Text) != std::string::npos;
  });
}

inline const emu::ProtocolRecord *FindProtocol(const RunReport &Report, const std::string &Database,
                                               const EFI_GUID &Guid) {
  for (const emu::ProtocolRecord &Protocol : Report.protocols) {
    if (Protocol.database == Database && SameGuid(Protocol.guid, Guid)) {
      return &Protocol;
    }
  }
  return nullptr;
}

// What the libraries publish for all modules of the environment is never
// freed; these blocks stay whatever the driver entry does.
inline bool SharedLibraryInstance(const emu::PoolRecord::Block &Block) {
  return Block.what == "interface of gFlashDeviceMapProtocolGuid" ||
         Block.what == "interface of gCheckPointListProtocolGuid" ||
         Block.what == "configuration table gTscFrequencyGuid";
}

// Module blocks still held in a pool, the shared library instances left out.
inline uint64_t OutstandingBlocks(const RunReport &Report, const std::string &Pool) {
  for (const emu::PoolRecord &Record : Report.pools) {
    if (Record.name == Pool) {
      return (uint64_t)std::count_if(Record.outstanding.begin(), Record.outstanding.end(),
                                     [](const emu::PoolRecord::Block &Block) { return !SharedLibraryInstance(Block); });
    }
  }
  return 0;
}

// A platform with one image of the module started on it. Every test ends by
// checking that the platform saw no violation.
class ModuleTest : public ::testing::Test {
 protected:
  void Start(const ScenarioSpec &Spec) {
    ExpectNoViolations();
    AllowedViolation.clear();
    Platform = std::make_unique<emu::HostPlatform>(Spec);
    Image = emu::MakeHostModuleImage(Spec);
    Result = Platform->StartImage(*Image);
  }

  void InImage(const std::function<void()> &Body) { Platform->CallInImage(*Image, Body); }

  RunReport Report() const { return Platform->Report(); }

  void TearDown() override { ExpectNoViolations(); }

  // Table-driven tests start one platform per case; each is checked before
  // the next one replaces it.
  void ExpectNoViolations() const {
    if (Platform == nullptr) {
      return;
    }
    for (const emu::Violation &Violation : Platform->Report().violations) {
      if (Violation.kind == AllowedViolation) {
        continue;
      }
      ADD_FAILURE() << "platform violation " << Violation.kind << ": " << Violation.detail;
    }
  }

  // A test whose scenario makes the platform complain on purpose names the
  // one kind of violation it expects.
  std::string AllowedViolation;
  std::unique_ptr<emu::HostPlatform> Platform;
  std::unique_ptr<emu::ModuleImage> Image;
  EFI_STATUS Result = 0;
};

}  // namespace quorvel::module_test
