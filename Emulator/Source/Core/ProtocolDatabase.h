// One protocol database (the boot one or the SMM one): handles, the protocol
// instances on them in install order, and registrations for notification of
// later installs. Notification itself (signalling an event, calling an SMM
// notify function) is the platform's job; the database says whom to notify.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Core/GuidCompare.h"
#include "Memory/PlatformArena.h"
#include "Pi/PiSmmCis.h"
#include "QuorvelEmu/HostPlatform.h"

namespace quorvel::emu {

struct HandleObject : ArenaObject {
  uint64_t number = 0;
  bool live = true;
};

struct ProtocolEntry {
  HandleObject *handle = nullptr;
  EFI_GUID guid{};
  void *interface = nullptr;
  bool by_module = false;
};

struct Registration : ArenaObject {
  EFI_GUID guid{};
  EFI_EVENT event = nullptr;             // boot database
  EFI_SMM_NOTIFY_FN function = nullptr;  // SMM database
  ModuleImage *owner = nullptr;          // image running when registered
  std::deque<HandleObject *> pending;    // installs not yet located through the key
  std::deque<void *> pending_interfaces;
  bool cancelled = false;
};


class ProtocolDatabase {
 public:
  explicit ProtocolDatabase(std::string name) : name_(std::move(name)) {}

  const std::string &Name() const { return name_; }

  HandleObject *NewHandle();
  // The live handle behind an EFI_HANDLE of this database, or nullptr.
  HandleObject *FindHandle(EFI_HANDLE handle) const;

  const ProtocolEntry *Find(HandleObject *handle, const EFI_GUID &guid) const;
  const ProtocolEntry *First(const EFI_GUID &guid) const;
  bool HandleHas(HandleObject *handle) const;

  // Adds the instance and returns the live registrations for its GUID, in
  // registration order, after queueing the install on each.
  std::vector<Registration *> Add(HandleObject *handle, const EFI_GUID &guid, void *interface, bool by_module);
  // Removes the instance; a handle left with no protocol goes away.
  bool Remove(HandleObject *handle, const EFI_GUID &guid, void *interface);

  Registration *Register(const EFI_GUID &guid, EFI_EVENT event, EFI_SMM_NOTIFY_FN function, ModuleImage *owner);
  Registration *FindRegistration(void *key) const;
  void CancelRegistrationsOf(EFI_EVENT event);

  std::vector<HandleObject *> AllHandles() const;
  std::vector<HandleObject *> HandlesWith(const EFI_GUID &guid) const;

  const std::vector<ProtocolEntry> &Entries() const { return entries_; }

 private:
  std::string name_;
  std::vector<std::unique_ptr<HandleObject>> handles_;
  std::vector<ProtocolEntry> entries_;
  std::vector<std::unique_ptr<Registration>> registrations_;
};

inline EFI_HANDLE ToHandle(HandleObject *handle) {
  return static_cast<EFI_HANDLE>(handle);
}

}  // namespace quorvel::emu
