// The one interception point every firmware service passes first: it counts
// the calls of each service, keeps the call log, and decides from the
// scenario's faults whether this call fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

class ServiceTrace {
 public:
  // Throws std::invalid_argument for a fault that names no service.
  explicit ServiceTrace(std::vector<FaultSpec> faults);

  struct Decision {
    size_t record = 0;                   // index into the call log
    std::optional<EFI_STATUS> injected;  // the status to fail with
  };

  // Service's text stays in place for the trace's life (the service rows'
  // and trap names' text does): its count is found by the text's address.
  Decision Begin(std::string_view service, const std::optional<EFI_GUID> &guid);
  void Finish(size_t record, std::string arguments, EFI_STATUS status);

  const std::vector<ServiceCallRecord> &Records() const { return records_; }
  // The records handed over, for a report made as the platform goes.
  std::vector<ServiceCallRecord> TakeRecords() { return std::move(records_); }
  // The clock each call record takes its time from.
  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

 private:
  // The index of Service's count, made on its first call.
  size_t CountOf(std::string_view service);
  std::vector<FaultSpec> faults_;
  std::vector<uint64_t> fault_counts_;  // calls counted so far by each fault
  // The calls counted so far of each service, by name, and where each name
  // a call was made under (the service rows' and trap names' own text,
  // which stays in place) finds its count: a call looks its count up by
  // the name's address, and compares names only the first time it comes.
  struct NameSeen {
    const char *text;
    size_t size;
    size_t count;  // index into service_counts_
  };
  std::vector<std::pair<std::string, uint64_t>> service_counts_;
  std::vector<NameSeen> names_seen_;
  std::vector<ServiceCallRecord> records_;
  std::function<uint64_t()> clock_;
};

}  // namespace quorvel::emu
