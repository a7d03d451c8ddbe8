#include "Core/ServiceTrace.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "Core/ProtocolDatabase.h"
#include "QuorvelEmu/FirmwareServices.h"
#include "QuorvelEmu/HostPlatform.h"

namespace quorvel::emu {

ServiceTrace::ServiceTrace(std::vector<FaultSpec> faults) : faults_(std::move(faults)), fault_counts_(faults_.size()) {
  // Looked up in the service table itself, so that no list of names is made
  // for every platform.
  for (const auto &fault : faults_) {
    if (FindService(fault.service) == nullptr) {
      throw std::invalid_argument(fmt::format("fault names unknown service '{}'", fault.service));
    }
  }
  // A default boot makes some fifty calls, of some twenty services.
  records_.reserve(64);
  service_counts_.reserve(32);
  names_seen_.reserve(32);
}

size_t ServiceTrace::CountOf(std::string_view service) {
  for (const NameSeen &seen : names_seen_) {
    if (seen.text == service.data() && seen.size == service.size()) return seen.count;
  }
  size_t count = 0;
  while (count < service_counts_.size() && service_counts_[count].first != service) ++count;
  if (count == service_counts_.size()) service_counts_.emplace_back(std::string(service), 0);
  names_seen_.push_back({service.data(), service.size(), count});
  return count;
}

ServiceTrace::Decision ServiceTrace::Begin(std::string_view service, const std::optional<EFI_GUID> &guid) {
  Decision decision;
  // Every fault of this service counts the calls it applies to, whether or
  // not an earlier fault already decided this one.
  for (size_t i = 0; i < faults_.size(); ++i) {
    const FaultSpec &fault = faults_[i];
    if (fault.service != service) continue;
    if (fault.guid && (!guid || !SameGuid(*fault.guid, *guid))) continue;
    uint64_t count = ++fault_counts_[i];
    bool hit = fault.call == 0 || count == fault.call || (fault.and_later && count >= fault.call);
    if (hit && !decision.injected) decision.injected = fault.status;
  }
  ServiceCallRecord record;
  record.sequence = records_.size() + 1;
  record.service = service;
  record.service_call = ++service_counts_[CountOf(service)].second;
  record.injected = decision.injected.has_value();
  record.time = clock_ ? clock_() : 0;
  decision.record = records_.size();
  records_.push_back(std::move(record));
  return decision;
}

void ServiceTrace::Finish(size_t record, std::string arguments, EFI_STATUS status) {
  records_[record].arguments = std::move(arguments);
  records_[record].status = status;
}

std::vector<std::string> ServiceNames() {
  std::vector<std::string> names;
  for (const ServiceInfo &row : kFirmwareServices) {
    if (row.Served()) names.emplace_back(row.name);
  }
  return names;
}

}  // namespace quorvel::emu
