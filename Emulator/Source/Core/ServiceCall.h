// How firmware services and module code meet.
//
// Into the module: every call of module code (the entry, event notification
// functions, SMM protocol notifications, CallInImage bodies) happens inside a
// ModuleCallScope, which makes the owning image's state current, attaches
// the hardware port and records this platform as the attached one.
//
// Out of the module: every service entry point runs its body through Serve,
// which finds the attached platform, passes the interception point (call log
// and faults) and keeps any C++ exception from reaching module code.
#pragma once

#include <fmt/compile.h>
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "Core/PlatformImpl.h"

namespace quorvel::emu {

// The platform attached to this thread: the one whose module code is
// running, else the most recently built live one (test code that calls a
// service table member directly), else nullptr.
Platform *AttachedPlatform();
// The platform whose module code is running on this thread (inside a
// ModuleCallScope, services it called included), else nullptr.
Platform *ModuleCodePlatform();
void RegisterLivePlatform(Platform *platform);
void UnregisterLivePlatform(Platform *platform);

class ModuleCallScope {
 public:
  ModuleCallScope(Platform &platform, ModuleImage *image);
  ~ModuleCallScope();
  ModuleCallScope(const ModuleCallScope &) = delete;
  ModuleCallScope &operator=(const ModuleCallScope &) = delete;

 private:
  Platform &platform_;
  ModuleImage *image_;
  Platform *previous_platform_;
  HOST_HARDWARE_PORT *previous_port_;
};

// One call of one service, as its body sees it.
class ServiceCall {
 public:
  ServiceCall(Platform &platform, const char *service, std::optional<EFI_STATUS> injected)
      : platform(platform), service(service), injected(injected) {}

  Platform &platform;
  const char *service;
  std::optional<EFI_STATUS> injected;  // set when a fault makes this call fail
  std::string arguments;               // readable, for the call log

  void Violation(const std::string &kind, const std::string &detail);
  // A call that the service's contract forbids: reported, and answered with
  // EFI_INVALID_PARAMETER as the contract says.
  EFI_STATUS BadArgument(const std::string &detail);
  // Whether the service may write Size bytes through the out-pointer Target
  // (the argument named Argument). Bytes that would land in one of the
  // platform's own tables are refused with an out-pointer-into-platform-table
  // violation; the caller answers EFI_INVALID_PARAMETER and writes nothing.
  bool OutPointerAllowed(const void *target, size_t size, const char *argument);
};

// A service's body as Serve runs it: any callable, referred to for the
// length of the call rather than copied (a std::function would allocate for
// the captures of nearly every service's body).
class ServiceBody {
 public:
  template <typename Body, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Body>, ServiceBody>>>
  ServiceBody(Body &&body)  // implicit: made from the lambda each service passes
      : body_(const_cast<void *>(static_cast<const void *>(std::addressof(body)))),
        run_([](void *at, ServiceCall &call) -> EFI_STATUS {
          return (*static_cast<std::remove_reference_t<Body> *>(at))(call);
        }) {}
  EFI_STATUS operator()(ServiceCall &call) const { return run_(body_, call); }

 private:
  void *body_;
  EFI_STATUS (*run_)(void *, ServiceCall &);
};

// A call of a service the platform serves, logged under its row's name; a
// boot service called after exit-boot-services is a violation too.
EFI_STATUS Serve(const ServiceInfo &service, const EFI_GUID *guid, ServiceBody body) noexcept;
// A call of a trapped slot, logged as `name` ("BootServices.RaiseTPL").
EFI_STATUS ServeTrap(const char *name, ServiceBody body) noexcept;

// A GUID argument copied out of module memory; nullopt for NULL or an
// unreadable address.
std::optional<EFI_GUID> ReadGuid(const EFI_GUID *guid);

// Text formatted on the services' busy paths (the call log's argument text,
// their messages): the format string is compiled in, and the text is
// written to a buffer on the stack first, so that the string is allocated
// once, at its size.
template <typename Format, typename... Args>
std::string FormatText(const Format &format, const Args &...args) {
  fmt::memory_buffer buffer;
  fmt::format_to(fmt::appender(buffer), format, args...);
  return std::string(buffer.data(), buffer.size());
}

}  // namespace quorvel::emu
