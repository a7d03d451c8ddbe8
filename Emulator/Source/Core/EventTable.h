// Events and event groups. An event is a platform object whose address is
// the EFI_EVENT; closed events stay known so that a second close or a signal
// of a closed event is recognised as such.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Memory/PlatformArena.h"
#include "QuorvelEmu/HostPlatform.h"

namespace quorvel::emu {

struct EventObject : ArenaObject {
  uint64_t number = 0;
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  const void *context = nullptr;
  std::optional<EFI_GUID> group;
  ModuleImage *owner = nullptr;  // image running when the event was created
  bool closed = false;
  bool signalled = false;
};

class EventTable {
 public:
  EventObject *Create(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                      std::optional<EFI_GUID> group, ModuleImage *owner);
  // The event behind an EFI_EVENT (closed ones included), or nullptr.
  EventObject *Find(EFI_EVENT event) const;

  // The events a signal of `event` reaches: every open member of its group,
  // or the event alone; in notification order (higher TPL first, then order
  // of creation).
  std::vector<EventObject *> SignalTargets(EventObject *event) const;
  std::vector<EventObject *> GroupMembers(const EFI_GUID &group) const;

  const std::vector<std::unique_ptr<EventObject>> &All() const { return events_; }

 private:
  std::vector<std::unique_ptr<EventObject>> events_;
};

inline EFI_EVENT ToEvent(EventObject *event) {
  return static_cast<EFI_EVENT>(event);
}

}  // namespace quorvel::emu
