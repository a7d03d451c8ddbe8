/*
 * Keeps events in creation order, works out which of them a signal reaches, and never removes one,
 * so pointers handed out stay valid until the table is destroyed, even for events marked closed.
 */
#include "Core/EventTable.h"

#include <algorithm>

#include "Core/GuidCompare.h"

namespace quorvel::emu {

EventObject *EventTable::Create(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                std::optional<EFI_GUID> group, ModuleImage *owner) {
  auto event = std::make_unique<EventObject>();
  event->number = events_.size() + 1;
  event->type = type;
  event->tpl = tpl;
  event->notify = notify;
  event->context = context;
  event->group = group;
  event->owner = owner;
  events_.push_back(std::move(event));
  return events_.back().get();
}

EventObject *EventTable::Find(EFI_EVENT event) const {
  // Only addresses are compared, so a stale or invented EFI_EVENT is not dereferenced and gives
  // nullptr.
  for (const auto &candidate : events_) {
    if (candidate.get() == event) return candidate.get();
  }
  return nullptr;
}

std::vector<EventObject *> EventTable::GroupMembers(const EFI_GUID &group) const {
  std::vector<EventObject *> members;
  for (const auto &event : events_) {
    if (!event->closed && event->group && SameGuid(*event->group, group)) members.push_back(event.get());
  }
  // Stability keeps creation order among equal TPLs: 8, 16, 8 becomes 16, then the older 8.
  std::stable_sort(members.begin(), members.end(),
                   [](const EventObject *a, const EventObject *b) { return a->tpl > b->tpl; });
  return members;
}

std::vector<EventObject *> EventTable::SignalTargets(EventObject *event) const {
  if (event->group) return GroupMembers(*event->group);
  return {event};
}

}  // namespace quorvel::emu
