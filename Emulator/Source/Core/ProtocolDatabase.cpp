/*
 * Holds handles, protocol instances and registrations in three vectors that are searched front to
 * back. Handles and registrations sit behind unique_ptr and are only marked dead or cancelled,
 * never erased, so the raw pointers handed out as handle or key stay valid for the database's
 * life. Instances are plain vector elements: a pointer from Find or First lasts only until the
 * next Add or Remove.
 */
#include "Core/ProtocolDatabase.h"

#include <algorithm>
#include <cstring>

namespace quorvel::emu {

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

HandleObject *ProtocolDatabase::NewHandle() {
  auto handle = std::make_unique<HandleObject>();
  // The vector never shrinks, so numbers start at 1 and are not reused: the third handle is 3 even
  // if the first two are dead.
  handle->number = handles_.size() + 1;
  handles_.push_back(std::move(handle));
  return handles_.back().get();
}

// Only compares addresses and never dereferences the argument, so a stale or made-up value gives
// nullptr.
HandleObject *ProtocolDatabase::FindHandle(EFI_HANDLE handle) const {
  for (const auto &candidate : handles_) {
    if (candidate.get() == handle) return candidate->live ? candidate.get() : nullptr;
  }
  return nullptr;
}

const ProtocolEntry *ProtocolDatabase::Find(HandleObject *handle, const EFI_GUID &guid) const {
  for (const auto &entry : entries_) {
    if (entry.handle == handle && SameGuid(entry.guid, guid)) return &entry;
  }
  return nullptr;
}

const ProtocolEntry *ProtocolDatabase::First(const EFI_GUID &guid) const {
  for (const auto &entry : entries_) {
    if (SameGuid(entry.guid, guid)) return &entry;
  }
  return nullptr;
}

bool ProtocolDatabase::HandleHas(HandleObject *handle) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const ProtocolEntry &e) { return e.handle == handle; });
}

std::vector<Registration *> ProtocolDatabase::Add(HandleObject *handle, const EFI_GUID &guid, void *interface,
                                                  bool by_module) {
  entries_.push_back({handle, guid, interface, by_module});
  std::vector<Registration *> notify;
  for (const auto &registration : registrations_) {
    if (registration->cancelled || !SameGuid(registration->guid, guid)) continue;
    // Both queues are pushed together, so equal positions in them describe the same install.
    registration->pending.push_back(handle);
    registration->pending_interfaces.push_back(interface);
    notify.push_back(registration.get());
  }
  return notify;
}

bool ProtocolDatabase::Remove(HandleObject *handle, const EFI_GUID &guid, void *interface) {
  auto at = std::find_if(entries_.begin(), entries_.end(), [&](const ProtocolEntry &e) {
    return e.handle == handle && SameGuid(e.guid, guid) && e.interface == interface;
  });
  if (at == entries_.end()) return false;
  entries_.erase(at);
  // A handle dies with its last instance, and nothing here sets it live again.
  if (!HandleHas(handle)) handle->live = false;
  return true;
}

Registration *ProtocolDatabase::Register(const EFI_GUID &guid, EFI_EVENT event, EFI_SMM_NOTIFY_FN function,
                                         ModuleImage *owner) {
  auto registration = std::make_unique<Registration>();
  registration->guid = guid;
  registration->event = event;
  registration->function = function;
  registration->owner = owner;
  registrations_.push_back(std::move(registration));
  return registrations_.back().get();
}

Registration *ProtocolDatabase::FindRegistration(void *key) const {
  for (const auto &registration : registrations_) {
    // A cancelled registration keeps its place but its key no longer resolves.
    if (registration.get() == key) return registration->cancelled ? nullptr : registration.get();
  }
  return nullptr;
}

void ProtocolDatabase::CancelRegistrationsOf(EFI_EVENT event) {
  for (const auto &registration : registrations_) {
    if (registration->event == event) registration->cancelled = true;
  }
}

std::vector<HandleObject *> ProtocolDatabase::AllHandles() const {
  std::vector<HandleObject *> handles;
  for (const auto &handle : handles_) {
    // A new handle is live before it has any protocol, so being live is not enough to be listed.
    if (handle->live && HandleHas(handle.get())) handles.push_back(handle.get());
  }
  return handles;
}

std::vector<HandleObject *> ProtocolDatabase::HandlesWith(const EFI_GUID &guid) const {
  std::vector<HandleObject *> handles;
  for (const auto &entry : entries_) {
    // A handle is listed once, at the place of its earliest matching instance.
    if (SameGuid(entry.guid, guid) && std::find(handles.begin(), handles.end(), entry.handle) == handles.end()) {
      handles.push_back(entry.handle);
    }
  }
  return handles;
}

}  // namespace quorvel::emu
