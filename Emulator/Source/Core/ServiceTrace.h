// The one interception point every firmware service passes first: it counts
// the calls of each service, keeps the call log, and decides from the
// scenario's faults whether this call fails.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

  Decision Begin(std::string_view service, const std::optional<EFI_GUID> &guid);
  void Finish(size_t record, std::string arguments, EFI_STATUS status);

  const std::vector<ServiceCallRecord> &Records() const { return records_; }
  // The records handed over, for a report made as the platform goes.
  std::vector<ServiceCallRecord> TakeRecords() { return std::move(records_); }
  // The clock each call record takes its time from.
  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

 private:
  std::vector<FaultSpec> faults_;
  std::vector<uint64_t> fault_counts_;  // calls counted so far by each fault
  std::map<std::string, uint64_t, std::less<>> service_counts_;
  std::vector<ServiceCallRecord> records_;
  std::function<uint64_t()> clock_;
};

}  // namespace quorvel::emu
