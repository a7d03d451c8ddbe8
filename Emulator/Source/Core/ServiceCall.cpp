/*
 * Tracks which platform the current thread is attached to and runs service bodies under one common
 * sequence. ModuleCallScope swaps in its platform, port and image and puts the previous ones back,
 * so scopes can nest. ServeNamed finds the platform, runs triggered steps, opens a trace record,
 * runs the body and closes the record; an exception on that path becomes a violation and
 * EFI_DEVICE_ERROR.
 */
#include "Core/ServiceCall.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "Core/CallGate.h"
#include "Core/Containment.h"
#include "Memory/SafeMemory.h"

namespace quorvel::emu {
namespace {

thread_local Platform *tAttached = nullptr;
// Never destroyed: a platform that lives in a static object goes after this
// thread's thread-local objects, and its destructor still unregisters itself.
std::vector<Platform *> &LivePlatforms() {
  thread_local std::vector<Platform *> *live = new std::vector<Platform *>;
  return *live;
}

}  // namespace

Platform *AttachedPlatform() {
  if (tAttached != nullptr) return tAttached;
  const std::vector<Platform *> &live = LivePlatforms();
  return live.empty() ? nullptr : live.back();
}

Platform *ModuleCodePlatform() {
  return tAttached;
}

void RegisterLivePlatform(Platform *platform) {
  LivePlatforms().push_back(platform);
}

void UnregisterLivePlatform(Platform *platform) {
  std::vector<Platform *> &live = LivePlatforms();
  // Removes the platform wherever it stands in the list, so platforms may go in any order.
  live.erase(std::remove(live.begin(), live.end(), platform), live.end());
  if (tAttached == platform) tAttached = nullptr;
}

// The initializers save the attached platform and port before the body overwrites them; the
// destructor depends on these saved values.
ModuleCallScope::ModuleCallScope(Platform &platform, ModuleImage *image)
    : platform_(platform), image_(image), previous_platform_(tAttached), previous_port_(gHostHardwarePort) {
  tAttached = &platform_;
  gHostHardwarePort = GuardedHardwarePort(platform_);
  platform_.images.image_stack.push_back(image_);
  WatchdogEnter(platform_);
  if (image_ != nullptr) image_->Activate();
  if (!platform_.scenario.serial_hooks.empty()) EnterSerialHookScope(platform_, image_);
  platform_.observation.table_watch.Arm();
}

// Restoring the image stack, port and attached platform comes after the catch, so it happens even
// when the table check or state note throws. An exception leaving a destructor would end the
// process.
ModuleCallScope::~ModuleCallScope() {
  if (!platform_.scenario.serial_hooks.empty()) LeaveSerialHookScope(platform_);
  if (image_ != nullptr) image_->Deactivate();
  WatchdogLeave(platform_);
  try {
    platform_.observation.table_watch.Check(
        [&] {
          return FormatText(FMT_COMPILE("on return from {}"), image_ != nullptr ? image_->Name() : "module code");
        },
        platform_.observation.report.table_changes);
    platform_.NoteModuleState(image_);
  } catch (...) {
    // The report only loses its latest view of the image's globals.
  }
  platform_.images.image_stack.pop_back();
  gHostHardwarePort = previous_port_;
  tAttached = previous_platform_;
}

void ServiceCall::Violation(const std::string &kind, const std::string &detail) {
  platform.AddViolation(kind, FormatText(FMT_COMPILE("{}: {}"), service, detail));
}

EFI_STATUS ServiceCall::BadArgument(const std::string &detail) {
  Violation("bad-argument", detail);
  return EFI_INVALID_PARAMETER;
}

// A false result has already recorded the violation, so the caller need not report it again.
bool ServiceCall::OutPointerAllowed(const void *target, size_t size, const char *argument) {
  const std::string field = platform.observation.table_watch.Overlapping(reinterpret_cast<uint64_t>(target), size);
  if (field.empty()) return true;
  Violation("out-pointer-into-platform-table",
            FormatText(FMT_COMPILE("{} {} points into the platform's {}; the write was not done"), argument,
                       PointerText(target), field));
  return false;
}

// Matches by address, not by content: any pointer other than the one given to Serve is read
// afresh.
std::optional<EFI_GUID> ServiceCall::Guid(const EFI_GUID *pointer) const {
  return pointer == guid_ ? guid_value_ : ReadGuid(pointer);
}

std::optional<EFI_GUID> ReadGuid(const EFI_GUID *guid) {
  if (guid == nullptr) return std::nullopt;
  // A firmware image's GUIDs lie in its own read-only data, readable as is.
  EFI_GUID value;
  if (ReadLoadedImage(reinterpret_cast<uint64_t>(guid), &value, sizeof(value))) return value;
  return SafeReadValue<EFI_GUID>(reinterpret_cast<uint64_t>(guid));
}

namespace {

EFI_STATUS ServeNamed(const char *service, bool boot_service, const EFI_GUID *guid, ServiceBody body) noexcept {
  Platform *platform = AttachedPlatform();
  // With no platform there is no log or report to write to, so the status is the only sign of the
  // failure.
  if (platform == nullptr) return EFI_DEVICE_ERROR;
  PlatformCodeScope in_platform;
  CurrentServiceScope current(service);
  // Entry and exit of a service are safe points for the watchdog.
  const bool module_call = ModuleCodePlatform() == platform;
  auto watchdog = [&] {
    if (module_call) {
      WatchdogCheck(*platform, [&] { return FormatText(FMT_COMPILE("during {}, {}"), service, ModuleCallerText()); });
    }
  };
  watchdog();
  // What the service gate found wrong with the call itself.
  if (ServiceBreachPending()) [[unlikely]] {
    BeginStop();
    StopRun(platform, "calling-convention",
            FormatText(FMT_COMPILE("{} was called with {}, {}"), service, TakeServiceBreach(), ModuleCallerText()));
  }
  // The destructor runs the second watchdog check on every return path, the handlers' included.
  // Being declared after the two scopes above, it is destroyed before them and still runs inside
  // both.
  struct ExitCheck {
    const decltype(watchdog) &check;
    ~ExitCheck() { check(); }
  } exit_check{watchdog};
  // Declared outside the try so the handlers can tell whether Begin had already made a record that
  // needs finishing.
  std::optional<size_t> record;
  std::string arguments;
  try {
    const std::optional<EFI_GUID> guid_value = ReadGuid(guid);
    // Triggered steps run before Begin, so calls they log would precede this call's record.
    if (!platform->step_triggers.empty()) platform->RunTriggeredSteps(service, guid_value);
    ServiceTrace::Decision decision = platform->observation.trace.Begin(service, guid_value);
    // An index stays right if the log grows during the body, where a pointer might not. It counts
    // from 0, so index 0 is reported as call #1.
    record = decision.record;
    // Module code ran since the platform last had control. (The platform
    // itself re-arms the watch where it writes its tables.)
    platform->observation.table_watch.Check(
        [&] { return FormatText(FMT_COMPILE("before call #{} {}"), *record + 1, service); },
        platform->observation.report.table_changes);
    ServiceCall call(*platform, service, decision.injected, guid, guid_value);
    if (boot_service && platform->tables.boot_services_ended) {
      call.Violation("boot-service-after-exit", "boot service called after exit-boot-services");
    }
    // The body runs even when a fault is injected and can read call.injected; whatever it returns
    // is then replaced by the injected status.
    EFI_STATUS status = body(call);
    if (call.injected) status = *call.injected;
    platform->observation.trace.Finish(*record, std::move(call.arguments), status);
    return status;
  } catch (const std::exception &error) {
    // Reporting can itself throw, and this function is noexcept, so a second exception is
    // swallowed here rather than ending the process.
    try {
      platform->AddViolation("platform-error", FormatText(FMT_COMPILE("{}: {}"), service, error.what()));
      if (record) platform->observation.trace.Finish(*record, "", EFI_DEVICE_ERROR);
    } catch (...) {
    }
  } catch (...) {
    try {
      platform->AddViolation("platform-error", FormatText(FMT_COMPILE("{}: unknown exception"), service));
      if (record) platform->observation.trace.Finish(*record, "", EFI_DEVICE_ERROR);
    } catch (...) {
    }
  }
  return EFI_DEVICE_ERROR;
}

}  // namespace

EFI_STATUS Serve(const ServiceInfo &service, const EFI_GUID *guid, ServiceBody body) noexcept {
  return ServeNamed(service.name, service.table == ServiceTable::Boot, guid, body);
}

// Passing false means a trapped boot slot raises no boot-service-after-exit violation, and the
// null GUID means no GUID is read for it.
EFI_STATUS ServeTrap(const char *name, ServiceBody body) noexcept {
  return ServeNamed(name, false, nullptr, body);
}

}  // namespace quorvel::emu
