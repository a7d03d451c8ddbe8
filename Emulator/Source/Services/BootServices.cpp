// The boot-services table: pools, events and event groups, the boot
// protocol database and the configuration table.
#include <fmt/format.h>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Guid/QuorvelGuids.h"
#include "Services/ProtocolServices.h"

namespace quorvel::emu {
namespace {

constexpr UINT32 EFI_PERSISTENT_MEMORY = 14;
// The first value accepted again after the gap above the standard types: 0x6FFFFFFF is refused and
// 0x70000000 passes.
constexpr UINT32 EFI_OEM_MEMORY_TYPE_FIRST = 0x70000000;
// Larger requests fail as a real pool would, instead of exhausting the host.
constexpr UINTN kBootPoolLargestBlock = 256ull << 20;

// Accepts the standard types below EfiMaxMemoryType and everything from the OEM range upwards, and
// refuses the gap between them. Persistent memory has its own test, so 14 is refused even when the
// headers in use define an EfiMaxMemoryType above it.
bool ValidBootPoolType(UINT32 type) {
  if (type >= EfiMaxMemoryType && type < EFI_OEM_MEMORY_TYPE_FIRST) return false;
  return type != EFI_PERSISTENT_MEMORY;
}

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return Serve(kAllocatePool, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    // Recorded before any check, so a refused or injected call still carries its arguments.
    call.Append(FMT_COMPILE("PoolType={} Size={} Buffer={}"), MemoryTypeArg{PoolType}, Size, PointerArg{Buffer});
    // An injected status ends the call before the arguments are checked and before anything is
    // allocated or written. The other services in this table that handle it here keep the same
    // order: record, inject, check, act.
    if (call.injected) return *call.injected;
    if (Buffer == nullptr) return call.BadArgument("Buffer is NULL");
    // The size checked is that of the one pointer written back, not of the pool block asked for.
    if (!call.OutPointerAllowed(Buffer, sizeof(*Buffer), "Buffer")) return EFI_INVALID_PARAMETER;
    if (!ValidBootPoolType(PoolType))
      return call.BadArgument(FormatText(FMT_COMPILE("PoolType {} is not valid"), +PoolType));
    // The limit itself is still allowed: 268435456 bytes go on to the pool, 268435457 do not. A
    // Size of 0 is not refused here and is left to the pool.
    if (Size > kBootPoolLargestBlock) return EFI_OUT_OF_RESOURCES;
    void *at = call.platform.memory.boot_pool.Allocate(Size, true);
    // Buffer is written only after this check, so a failed call leaves the caller's variable as it
    // was.
    if (at == nullptr) return EFI_OUT_OF_RESOURCES;
    *Buffer = at;
    call.Append(FMT_COMPILE(" -> {}"), PointerArg{at});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI FreePoolService(VOID *Buffer) {
  return Serve(kFreePool, nullptr, [&](ServiceCall &call) { return FreePoolCommon(call, false, Buffer); });
}

// TPL_APPLICATION itself is excluded and TPL_HIGH_LEVEL included, so with the UEFI values 5 to 31
// pass, the levels between the named ones among them.
bool ValidNotifyTpl(EFI_TPL tpl) {
  return tpl > TPL_APPLICATION && tpl <= TPL_HIGH_LEVEL;
}

// Shared by CreateEvent and CreateEventEx. The ex flag only decides whether EventGroup appears in
// the recorded arguments; the behaviour follows from EventGroup being null or not, so
// CreateEventEx with a null group creates the same event as CreateEvent.
EFI_STATUS CreateEventCommon(ServiceCall &call, UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                             const VOID *NotifyContext, const EFI_GUID *EventGroup, bool ex, EFI_EVENT *Event) {
  call.arguments =
      FormatText(FMT_COMPILE("Type=0x{:X} NotifyTpl={} NotifyFunction={} NotifyContext={}"), Type, NotifyTpl,
                 PointerText(reinterpret_cast<const void *>(NotifyFunction)), PointerText(NotifyContext));
  if (ex) call.arguments += " EventGroup=" + GuidArgumentText(EventGroup);
  call.arguments += " Event=" + PointerText(Event);
  if (call.injected) return *call.injected;
  if (Event == nullptr) return call.BadArgument("Event is NULL");
  if (!call.OutPointerAllowed(Event, sizeof(*Event), "Event")) return EFI_INVALID_PARAMETER;
  bool notify_signal = (Type & EVT_NOTIFY_SIGNAL) != 0;
  bool notify_wait = (Type & EVT_NOTIFY_WAIT) != 0;
  // The two notify kinds exclude each other: a Type of 0x300 has both bits and is refused, while
  // one with neither bit is accepted.
  if (notify_signal && notify_wait) return call.BadArgument("both EVT_NOTIFY_SIGNAL and EVT_NOTIFY_WAIT");
  // The function and its TPL are checked only when a notify bit is set.
  // EVT_SIGNAL_EXIT_BOOT_SERVICES is 0x201 and contains EVT_NOTIFY_SIGNAL (0x200), so it needs
  // both as well.
  if (notify_signal || notify_wait) {
    if (NotifyFunction == nullptr) return call.BadArgument("a notify type without NotifyFunction");
    if (!ValidNotifyTpl(NotifyTpl))
      return call.BadArgument(FormatText(FMT_COMPILE("NotifyTpl {} is not valid"), NotifyTpl));
  }
  // Stays empty for an event that belongs to no group.
  std::optional<EFI_GUID> group;
  if (EventGroup != nullptr) {
    // These two types already name their group, so a second one from the caller would conflict.
    // The whole Type is compared, not single bits.
    if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
      return call.BadArgument("an event group with a group-implying event type");
    }
    // The GUID is copied out here, so the group passed to Create is a value and not the caller's
    // pointer.
    group = ReadGuid(EventGroup);
    if (!group) return call.BadArgument("EventGroup is unreadable");
  } else if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    group = gEfiEventExitBootServicesGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    group = gEfiEventVirtualAddressChangeGuid;
  }
  Platform &platform = call.platform;
  EventObject *event =
      platform.protocols.events.Create(Type, NotifyTpl, NotifyFunction, NotifyContext, group, platform.RunningImage());
  *Event = ToEvent(event);
  call.arguments += " -> " + PointerText(*Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEventService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, EFI_EVENT *Event) {
  return Serve(kCreateEvent, nullptr, [&](ServiceCall &call) {
    return CreateEventCommon(call, Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, false, Event);
  });
}

EFI_STATUS EFIAPI CreateEventExService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  return Serve(kCreateEventEx, EventGroup, [&](ServiceCall &call) {
    return CreateEventCommon(call, Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, true, Event);
  });
}

// The open event behind Event, or a reported bad argument.
EventObject *OpenEvent(ServiceCall &call, EFI_EVENT Event, EFI_STATUS &status) {
  // A closed event can still be found, which lets its later use be reported apart from a pointer
  // that never was an event. On success status is left untouched, so callers set it beforehand and
  // read it only when null comes back.
  EventObject *event = call.platform.protocols.events.Find(Event);
  if (event == nullptr) {
    status = call.BadArgument(FormatText(FMT_COMPILE("{} is not an event"), PointerText(Event)));
  } else if (event->closed) {
    status = call.BadArgument(FormatText(FMT_COMPILE("event {} is closed"), PointerText(Event)));
    // Callers test only the returned pointer; without this they would go on to use the closed
    // event.
    event = nullptr;
  }
  return event;
}

EFI_STATUS EFIAPI SignalEventService(EFI_EVENT Event) {
  return Serve(kSignalEvent, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    call.arguments = "Event=" + PointerText(Event);
    if (call.injected) return *call.injected;
    EFI_STATUS status = EFI_SUCCESS;
    EventObject *event = OpenEvent(call, Event, status);
    if (event == nullptr) return status;
    call.platform.SignalEventObject(event);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI CloseEventService(EFI_EVENT Event) {
  return Serve(kCloseEvent, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    call.arguments = "Event=" + PointerText(Event);
    if (call.injected) return *call.injected;
    EFI_STATUS status = EFI_SUCCESS;
    EventObject *event = OpenEvent(call, Event, status);
    if (event == nullptr) return status;
    // The event is marked, not removed here, so a second CloseEvent on it fails in OpenEvent with
    // the "is closed" message.
    event->closed = true;
    // Ends the protocol notifications that RegisterProtocolNotifyService registered under this
    // same event handle.
    call.platform.protocols.boot_db.CancelRegistrationsOf(Event);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  // Protocol goes to Serve as the GUID the call concerns and again to the helper that does the
  // work; services without a GUID pass null to Serve.
  return Serve(kInstallProtocolInterface, Protocol, [&](ServiceCall &call) {
    return InstallProtocolCommon(call, false, Handle, Protocol, InterfaceType, Interface);
  });
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  return Serve(kUninstallProtocolInterface, Protocol,
               [&](ServiceCall &call) { return UninstallProtocolCommon(call, false, Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return Serve(kHandleProtocol, Protocol,
               [&](ServiceCall &call) { return HandleProtocolCommon(call, false, Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  return Serve(kRegisterProtocolNotify, Protocol, [&](ServiceCall &call) -> EFI_STATUS {
    call.arguments = FormatText(FMT_COMPILE("Protocol={} Event={} Registration={}"), GuidArgumentText(Protocol),
                                PointerText(Event), PointerText(Registration));
    if (call.injected) return *call.injected;
    auto guid = ReadGuid(Protocol);
    if (!guid) return call.BadArgument("Protocol is NULL or unreadable");
    if (Registration == nullptr) return call.BadArgument("Registration is NULL");
    if (!call.OutPointerAllowed(Registration, sizeof(*Registration), "Registration")) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = EFI_SUCCESS;
    // Only the check matters here: the registration is made with the handle, not the object, and
    // CloseEventService cancels by that handle. Checking before Register keeps a closed or unknown
    // event from being registered.
    if (OpenEvent(call, Event, status) == nullptr) return status;
    Platform &platform = call.platform;
    *Registration = platform.protocols.boot_db.Register(*guid, Event, nullptr, platform.RunningImage());
    // The recorded value is the one a caller later passes to LocateProtocol as Registration, or to
    // LocateHandle as SearchKey when searching by registration.
    call.arguments += " -> " + PointerText(*Registration);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI LocateHandleService(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                      UINTN *BufferSize, EFI_HANDLE *Buffer) {
  return Serve(kLocateHandle, Protocol, [&](ServiceCall &call) {
    return LocateHandleCommon(call, false, SearchType, Protocol, SearchKey, BufferSize, Buffer);
  });
}

EFI_STATUS EFIAPI InstallConfigurationTableService(EFI_GUID *Guid, VOID *Table) {
  return Serve(kInstallConfigurationTable, Guid, [&](ServiceCall &call) -> EFI_STATUS {
    call.Append(FMT_COMPILE("Guid={} Table={}"), call.GuidArgument(Guid), PointerArg{Table});
    if (call.injected) return *call.injected;
    auto guid = call.Guid(Guid);
    if (!guid) return call.BadArgument("Guid is NULL or unreadable");
    // Table is passed on unchecked, since null is meaningful: in UEFI it asks for the entry with
    // this GUID to be removed.
    return call.platform.InstallConfigurationEntry(false, *guid, Table);
  });
}

EFI_STATUS EFIAPI LocateProtocolService(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Serve(kLocateProtocol, Protocol,
               [&](ServiceCall &call) { return LocateProtocolCommon(call, false, Protocol, Registration, Interface); });
}

}  // namespace

void FillBootServices(EFI_BOOT_SERVICES &table) {
  // Must come first: the assignments below replace what it puts in their slots, and running it
  // later would overwrite them. A service not assigned below, such as RaiseTPL, keeps what
  // FillTraps gave it.
  FillTraps(ServiceTable::Boot, &table);
  table.AllocatePool = &AllocatePoolService;
  table.FreePool = &FreePoolService;
  table.CreateEvent = &CreateEventService;
  table.CreateEventEx = &CreateEventExService;
  table.SignalEvent = &SignalEventService;
  table.CloseEvent = &CloseEventService;
  table.InstallProtocolInterface = &InstallProtocolInterfaceService;
  table.UninstallProtocolInterface = &UninstallProtocolInterfaceService;
  table.HandleProtocol = &HandleProtocolService;
  table.RegisterProtocolNotify = &RegisterProtocolNotifyService;
  table.LocateHandle = &LocateHandleService;
  table.InstallConfigurationTable = &InstallConfigurationTableService;
  table.LocateProtocol = &LocateProtocolService;
}

}  // namespace quorvel::emu
