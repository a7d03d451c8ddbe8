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

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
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

// Argument text written straight into the text being formatted, with no
// string of its own: a pointer ("0x" and upper-case hex digits, or "NULL")
// and a memory type (its name, or its value in hex).
struct PointerArg {
  const void *pointer;
};
struct MemoryTypeArg {
  uint32_t type;
};
// A GUID argument as GuidArgumentText gives it: its known name, its hex
// form, "NULL" or the unreadable address. Value is what was read at the
// address (nullopt for NULL or an unreadable one).
struct GuidArg {
  const EFI_GUID *pointer;
  std::optional<EFI_GUID> value;
};

// One call of one service, as its body sees it.
class ServiceCall {
 public:
  ServiceCall(Platform &platform, const char *service, std::optional<EFI_STATUS> injected, const EFI_GUID *guid,
              const std::optional<EFI_GUID> &guid_value)
      : platform(platform), service(service), injected(injected), guid_(guid), guid_value_(guid_value) {}

  Platform &platform;
  const char *service;
  std::optional<EFI_STATUS> injected;  // set when a fault makes this call fail
  std::string arguments;               // readable, for the call log
  static constexpr size_t kArgumentRoom = 120;

  // Format appended to the call log's text, written into it in place.
  template <typename Format, typename... Args>
  void Append(const Format &format, const Args &...args) {
    // Formatted on the stack (a string grown piece by piece costs more),
    // then appended; room for nearly every call's whole text is made at the
    // first append, so that the text is allocated once.
    fmt::memory_buffer text;
    fmt::format_to(fmt::appender(text), format, args...);
    if (arguments.capacity() < kArgumentRoom) arguments.reserve(kArgumentRoom);
    arguments.append(text.data(), text.size());
  }
  // The GUID the service was called with (the one passed to Serve), as read
  // from module memory once when the call began: the module does not run
  // while the platform serves the call, so a later read finds the same
  // bytes as long as the service has written nothing yet.
  std::optional<EFI_GUID> Guid(const EFI_GUID *pointer) const;
  GuidArg GuidArgument(const EFI_GUID *pointer) const { return {pointer, Guid(pointer)}; }

  void Violation(const std::string &kind, const std::string &detail);
  // A call that the service's contract forbids: reported, and answered with
  // EFI_INVALID_PARAMETER as the contract says.
  EFI_STATUS BadArgument(const std::string &detail);
  // Whether the service may write Size bytes through the out-pointer Target
  // (the argument named Argument). Bytes that would land in one of the
  // platform's own tables are refused with an out-pointer-into-platform-table
  // violation; the caller answers EFI_INVALID_PARAMETER and writes nothing.
  bool OutPointerAllowed(const void *target, size_t size, const char *argument);

 private:
  const EFI_GUID *guid_;
  std::optional<EFI_GUID> guid_value_;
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

// The pointer's text into Out (at least 18 bytes); returns its end.
char *WritePointerText(char *out, const void *pointer);
// A memory type's name, or nullptr for a type without one.
const char *MemoryTypeName(uint32_t type);
// The GUID argument's text: a known name (text kept for the process), else
// written into Room.
std::string_view GuidArgumentView(const GuidArg &argument, char (&room)[40]);

}  // namespace quorvel::emu

template <>
struct fmt::formatter<quorvel::emu::PointerArg> {
  constexpr auto parse(fmt::format_parse_context &context) { return context.begin(); }
  template <typename Context>
  auto format(const quorvel::emu::PointerArg &argument, Context &context) const {
    char text[18];
    char *end = quorvel::emu::WritePointerText(text, argument.pointer);
    return std::copy(text, end, context.out());
  }
};

template <>
struct fmt::formatter<quorvel::emu::MemoryTypeArg> {
  constexpr auto parse(fmt::format_parse_context &context) { return context.begin(); }
  template <typename Context>
  auto format(const quorvel::emu::MemoryTypeArg &argument, Context &context) const {
    const char *name = quorvel::emu::MemoryTypeName(argument.type);
    if (name == nullptr) return fmt::format_to(context.out(), FMT_COMPILE("0x{:X}"), argument.type);
    return std::copy(name, name + std::strlen(name), context.out());
  }
};

template <>
struct fmt::formatter<quorvel::emu::GuidArg> {
  constexpr auto parse(fmt::format_parse_context &context) { return context.begin(); }
  template <typename Context>
  auto format(const quorvel::emu::GuidArg &argument, Context &context) const {
    char text[40];
    std::string_view view = quorvel::emu::GuidArgumentView(argument, text);
    return std::copy(view.begin(), view.end(), context.out());
  }
};
