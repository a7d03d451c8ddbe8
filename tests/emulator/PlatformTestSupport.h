// A host platform for tests that drive the firmware services the way module
// code would: the service tables are called directly. The fixture fails a
// test on any violation the test did not take on purpose with
// TakeViolations, so every test checks hygiene for free.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu::test {

inline bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

inline FaultSpec Fault(const std::string &service, uint64_t call, EFI_STATUS status,
                       std::optional<EFI_GUID> guid = std::nullopt, bool and_later = false) {
  FaultSpec fault;
  fault.service = service;
  fault.call = call;
  fault.status = status;
  fault.guid = guid;
  fault.and_later = and_later;
  return fault;
}

inline PoolRecord Pool(const RunReport &report, const std::string &name) {
  for (const auto &pool : report.pools) {
    if (pool.name == name) return pool;
  }
  throw std::runtime_error("no pool " + name);
}

// An image whose entry is a test function; it counts how deep its code is
// running, so a test can tell which image a callback ran as.
class FakeImage final : public ModuleImage {
 public:
  explicit FakeImage(EFI_IMAGE_ENTRY_POINT entry, std::string name = "Fake") : entry_(entry), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  EFI_IMAGE_ENTRY_POINT Entry() const override { return entry_; }
  void Activate() override { ++depth; }
  void Deactivate() override { --depth; }
  int depth = 0;

 private:
  EFI_IMAGE_ENTRY_POINT entry_;
  std::string name_;
};

class PlatformTest : public ::testing::Test {
 protected:
  void Build(const ScenarioSpec &scenario) {
    CheckViolations();
    platform_ = std::make_unique<HostPlatform>(scenario);
    taken_.clear();
  }
  // Build after the current platform has gone, so the new one can take over
  // the memory the old one leaves.
  void BuildAfter(const ScenarioSpec &scenario) {
    CheckViolations();
    platform_.reset();
    Build(scenario);
  }
  void SetUp() override { Build(ScenarioSpec{}); }
  void TearDown() override { CheckViolations(); }

  HostPlatform &Platform() { return *platform_; }
  EFI_BOOT_SERVICES *BS() { return platform_->SystemTable()->BootServices; }
  EFI_RUNTIME_SERVICES *RT() { return platform_->SystemTable()->RuntimeServices; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return platform_->SmmSystemTable(); }
  RunReport Report() const { return platform_->Report(); }

  template <typename T>
  T *Locate(const EFI_GUID &guid, bool smm) {
    VOID *interface = nullptr;
    EFI_STATUS status = smm ? Smst()->SmmLocateProtocol(const_cast<EFI_GUID *>(&guid), nullptr, &interface)
                            : BS()->LocateProtocol(const_cast<EFI_GUID *>(&guid), nullptr, &interface);
    EXPECT_EQ(status, EFI_SUCCESS) << GuidName(guid);
    return static_cast<T *>(interface);
  }

  // The violations of one kind since the last take; they no longer fail
  // the test.
  std::vector<Violation> TakeViolations(const std::string &kind) {
    std::vector<Violation> matching;
    RunReport report = Report();
    for (size_t i = 0; i < report.violations.size(); ++i) {
      if (report.violations[i].kind == kind && std::find(taken_.begin(), taken_.end(), i) == taken_.end()) {
        matching.push_back(report.violations[i]);
        taken_.push_back(i);
      }
    }
    return matching;
  }

 private:
  void CheckViolations() {
    if (platform_ == nullptr) return;
    RunReport report = Report();
    for (size_t i = 0; i < report.violations.size(); ++i) {
      if (std::find(taken_.begin(), taken_.end(), i) != taken_.end()) continue;
      ADD_FAILURE() << "platform violation " << report.violations[i].kind << ": " << report.violations[i].detail;
    }
  }

  std::unique_ptr<HostPlatform> platform_;
  std::vector<size_t> taken_;
};

}  // namespace quorvel::emu::test
