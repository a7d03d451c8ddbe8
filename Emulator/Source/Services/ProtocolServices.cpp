/*
 * Carries out the install, uninstall, lookup and pool-free calls for boot services and SMM alike,
 * with the smm flag choosing which database or pool a call works on. Each function logs its
 * arguments, answers an injected status if there is one, checks the arguments and only then
 * changes state. Mistakes by the module become recorded violations or bad-argument answers, while
 * ordinary misses return a plain status. Lookups by registration share state across calls: a
 * registration holds a queue of handles and a matching queue of interfaces, and both
 * LocateHandleCommon and LocateProtocolCommon consume from them.
 */
#include "Services/ProtocolServices.h"

#include <fmt/format.h>

namespace quorvel::emu {
namespace {

std::string HandleText(EFI_HANDLE handle) {
  return PointerText(handle);
}

}  // namespace

EFI_STATUS InstallProtocolCommon(ServiceCall &call, bool smm, EFI_HANDLE *handle, const EFI_GUID *protocol,
                                 EFI_INTERFACE_TYPE interface_type, VOID *interface) {
  Platform &platform = call.platform;
  ProtocolDatabase &database = platform.Database(smm);
  call.Append(FMT_COMPILE("Handle={} Protocol={} InterfaceType={} Interface={}"),
              PointerArg{handle == nullptr ? nullptr : *handle}, call.GuidArgument(protocol),
              static_cast<uint32_t>(interface_type), PointerArg{interface});
  if (call.injected) return *call.injected;
  if (handle == nullptr) return call.BadArgument("Handle is NULL");
  if (!call.OutPointerAllowed(handle, sizeof(*handle), "Handle")) return EFI_INVALID_PARAMETER;
  auto guid = ReadGuid(protocol);
  if (!guid) return call.BadArgument("Protocol is NULL or unreadable");
  if (interface_type != EFI_NATIVE_INTERFACE) {
    return call.BadArgument(FormatText(FMT_COMPILE("InterfaceType {} is not EFI_NATIVE_INTERFACE"), +interface_type));
  }
  HandleObject *target = nullptr;
  // A non-NULL *handle asks to add the protocol to an existing handle, which must belong to the
  // database chosen by smm. A handle known only to the other database is refused.
  if (*handle != nullptr) {
    target = database.FindHandle(*handle);
    if (target == nullptr) {
      return call.BadArgument(
          FormatText(FMT_COMPILE("{} is not a handle of the {} database"), HandleText(*handle), database.Name()));
    }
    // One handle carries a given GUID at most once. The same GUID may still be installed on
    // several handles, which is what HandlesWith gathers later.
    if (database.Find(target, *guid) != nullptr) {
      return call.BadArgument(FormatText(FMT_COMPILE("{} is already installed on handle {}"),
                                         GuidArgumentText(protocol), HandleText(*handle)));
    }
  } else {
    // A new handle is made only after every check that can refuse the call, so a failed install
    // leaves no empty handle in the database.
    target = database.NewHandle();
  }
  uint64_t address = reinterpret_cast<uint64_t>(interface);
  // This is recorded but does not stop the install. A NULL interface is exempt, since a protocol
  // may be installed purely as a marker.
  if (smm && interface != nullptr && !platform.InSmram(address)) {
    call.Violation("smm-interface-outside-smram", FormatText(FMT_COMPILE("interface {} of {} lies outside SMRAM"),
                                                             PointerText(interface), GuidArgumentText(protocol)));
  }
  *handle = ToHandle(target);
  platform.TagBlock(interface, "interface of " + GuidArgumentText(protocol));
  call.arguments += FormatText(FMT_COMPILE(" -> Handle={}"), HandleText(*handle));
  // Runs last, when the caller's handle is stored and the logged result is complete, so whatever
  // is notified already finds both in place.
  platform.InstallAndNotify(database, target, *guid, interface, true);
  return EFI_SUCCESS;
}

// The handle comes by value here, unlike in the install call, so the caller's variable keeps its
// old value after the protocol is gone.
EFI_STATUS UninstallProtocolCommon(ServiceCall &call, bool smm, EFI_HANDLE handle, const EFI_GUID *protocol,
                                   VOID *interface) {
  Platform &platform = call.platform;
  ProtocolDatabase &database = platform.Database(smm);
  call.arguments = FormatText(FMT_COMPILE("Handle={} Protocol={} Interface={}"), HandleText(handle),
                              GuidArgumentText(protocol), PointerText(interface));
  if (call.injected) return *call.injected;
  auto guid = ReadGuid(protocol);
  if (!guid) return call.BadArgument("Protocol is NULL or unreadable");
  HandleObject *target = database.FindHandle(handle);
  if (target == nullptr) {
    return call.BadArgument(
        FormatText(FMT_COMPILE("{} is not a handle of the {} database"), HandleText(handle), database.Name()));
  }
  // A failed removal is an ordinary EFI_NOT_FOUND. Only an unknown handle or an unreadable GUID
  // counts as a bad argument.
  if (!database.Remove(target, *guid, interface)) return EFI_NOT_FOUND;
  platform.TagBlock(interface, "");
  return EFI_SUCCESS;
}

EFI_STATUS HandleProtocolCommon(ServiceCall &call, bool smm, EFI_HANDLE handle, const EFI_GUID *protocol,
                                VOID **interface) {
  ProtocolDatabase &database = call.platform.Database(smm);
  call.arguments = FormatText(FMT_COMPILE("Handle={} Protocol={} Interface={}"), HandleText(handle),
                              GuidArgumentText(protocol), PointerText(interface));
  // An injected failure still clears the output, as a real miss does, so a module that ignores the
  // status meets NULL and not a stale pointer. The pointer is tested here because the regular
  // checks come later.
  if (call.injected) {
    if (interface != nullptr && call.OutPointerAllowed(interface, sizeof(*interface), "Interface")) {
      *interface = nullptr;
      call.arguments += " -> NULL";
    }
    return *call.injected;
  }
  if (interface == nullptr) return call.BadArgument("Interface is NULL");
  if (!call.OutPointerAllowed(interface, sizeof(*interface), "Interface")) return EFI_INVALID_PARAMETER;
  auto guid = ReadGuid(protocol);
  if (!guid) return call.BadArgument("Protocol is NULL or unreadable");
  HandleObject *target = database.FindHandle(handle);
  if (target == nullptr) {
    return call.BadArgument(
        FormatText(FMT_COMPILE("{} is not a handle of the {} database"), HandleText(handle), database.Name()));
  }
  const ProtocolEntry *entry = database.Find(target, *guid);
  // The handle is valid but lacks this protocol: the output becomes NULL and the status is
  // EFI_UNSUPPORTED. An unknown handle, by contrast, is a bad argument and leaves the output as it
  // was.
  if (entry == nullptr) {
    *interface = nullptr;
    call.arguments += " -> NULL";
    return EFI_UNSUPPORTED;
  }
  *interface = entry->interface;
  call.arguments += FormatText(FMT_COMPILE(" -> {}"), PointerText(entry->interface));
  return EFI_SUCCESS;
}

// Gathers the matching handles into a local list first, then applies the size rules to that list,
// so the three search types share one way of answering. Nothing is consumed from a registration
// until the handles have been copied out.
EFI_STATUS LocateHandleCommon(ServiceCall &call, bool smm, EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                              VOID *search_key, UINTN *buffer_size, EFI_HANDLE *buffer) {
  ProtocolDatabase &database = call.platform.Database(smm);
  call.arguments =
      FormatText(FMT_COMPILE("SearchType={} Protocol={} SearchKey={} BufferSize={} Buffer={}"), +search_type,
                 GuidArgumentText(protocol), PointerText(search_key),
                 buffer_size == nullptr ? "NULL" : FormatText(FMT_COMPILE("{}"), *buffer_size), PointerText(buffer));
  if (call.injected) return *call.injected;
  if (buffer_size == nullptr) return call.BadArgument("BufferSize is NULL");
  if (!call.OutPointerAllowed(buffer_size, sizeof(*buffer_size), "BufferSize")) return EFI_INVALID_PARAMETER;

  std::vector<HandleObject *> handles;
  Registration *registration = nullptr;
  switch (search_type) {
    // Neither protocol nor search_key is looked at for this search type, so both may be NULL.
    case AllHandles:
      handles = database.AllHandles();
      break;
    case ByProtocol: {
      auto guid = ReadGuid(protocol);
      if (!guid) return call.BadArgument("Protocol is NULL or unreadable for ByProtocol");
      handles = database.HandlesWith(*guid);
      break;
    }
    case ByRegisterNotify:
      registration = database.FindRegistration(search_key);
      if (registration == nullptr) return call.BadArgument("SearchKey is not a registration");
      // One handle per call: the next install the registration has not yet
      // been asked about.
      if (!registration->pending.empty()) handles.push_back(registration->pending.front());
      break;
    default:
      return call.BadArgument(FormatText(FMT_COMPILE("SearchType {} is not a search type"), +search_type));
  }
  // An empty result is answered before the size rules, so *buffer_size stays unchanged and the
  // caller never sees a needed size of 0.
  if (handles.empty()) return EFI_NOT_FOUND;
  UINTN needed = handles.size() * sizeof(EFI_HANDLE);
  // With three handles and 8-byte pointers, 24 bytes are needed; a caller passing 16 gets 24 back
  // and no handles. A registration's queue is untouched here, so the retry with a larger buffer
  // finds the same handle.
  if (*buffer_size < needed) {
    *buffer_size = needed;
    call.arguments += FormatText(FMT_COMPILE(" -> BufferSize={}"), needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return call.BadArgument("Buffer is NULL");
  if (!call.OutPointerAllowed(buffer, needed, "Buffer")) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < handles.size(); ++i) buffer[i] = ToHandle(handles[i]);
  *buffer_size = needed;
  // Both queues are popped together because entry n of one belongs to entry n of the other.
  // Popping one alone would pair later handles with the wrong interfaces.
  if (registration != nullptr) {
    registration->pending.pop_front();
    registration->pending_interfaces.pop_front();
  }
  call.arguments += FormatText(FMT_COMPILE(" -> {} handle(s)"), handles.size());
  for (size_t i = 0; i < handles.size(); ++i) call.arguments += (i == 0 ? " " : ",") + HandleText(buffer[i]);
  call.arguments += FormatText(FMT_COMPILE(", BufferSize={}"), needed);
  return EFI_SUCCESS;
}

// Has two ways to find an interface: with a registration key it takes the next install queued for
// that key, without one it takes the database's first entry for the GUID. The output is set to
// NULL when either way finds nothing.
EFI_STATUS LocateProtocolCommon(ServiceCall &call, bool smm, const EFI_GUID *protocol, VOID *registration,
                                VOID **interface) {
  ProtocolDatabase &database = call.platform.Database(smm);
  call.Append(FMT_COMPILE("Protocol={} Registration={} Interface={}"), call.GuidArgument(protocol),
              PointerArg{registration}, PointerArg{interface});
  if (call.injected) {
    if (interface != nullptr && call.OutPointerAllowed(interface, sizeof(*interface), "Interface")) {
      *interface = nullptr;
      call.arguments += " -> NULL";
    }
    return *call.injected;
  }
  if (interface == nullptr) return call.BadArgument("Interface is NULL");
  if (!call.OutPointerAllowed(interface, sizeof(*interface), "Interface")) return EFI_INVALID_PARAMETER;
  auto guid = call.Guid(protocol);
  if (!guid) return call.BadArgument("Protocol is NULL or unreadable");
  if (registration != nullptr) {
    Registration *key = database.FindRegistration(registration);
    if (key == nullptr) return call.BadArgument("Registration is not a registration key");
    // An empty queue means each queued install was already taken, either here or by a
    // ByRegisterNotify search. The protocol may still be in the database, but this path does not
    // fall back to it.
    if (key->pending_interfaces.empty()) {
      *interface = nullptr;
      call.arguments += " -> NULL";
      return EFI_NOT_FOUND;
    }
    *interface = key->pending_interfaces.front();
    // The install is consumed, so the next call with this key moves on to the following one. Both
    // queues advance to stay paired.
    key->pending.pop_front();
    key->pending_interfaces.pop_front();
  } else {
    const ProtocolEntry *entry = database.First(*guid);
    if (entry == nullptr) {
      *interface = nullptr;
      call.arguments += " -> NULL";
      return EFI_NOT_FOUND;
    }
    *interface = entry->interface;
  }
  call.Append(FMT_COMPILE(" -> {}"), PointerArg{*interface});
  return EFI_SUCCESS;
}

// Frees only what the module itself allocated, from the pool that matches the service called.
// Anything else is left alone, and the rest of the function works out which mistake to report.
EFI_STATUS FreePoolCommon(ServiceCall &call, bool smm, VOID *buffer) {
  Platform &platform = call.platform;
  uint64_t address = reinterpret_cast<uint64_t>(buffer);
  call.Append(FMT_COMPILE("Buffer={}"), PointerArg{buffer});
  if (call.injected) return *call.injected;
  PoolLedger &own = smm ? platform.memory.smram_pool.Ledger() : platform.memory.boot_pool.Ledger();
  PoolLedger &other = smm ? platform.memory.boot_pool.Ledger() : platform.memory.smram_pool.Ledger();
  // Names the service for the other pool, as it is used only when the block turns out to live
  // there. An SMM call given a boot pool block is pointed to the boot service.
  const char *right_service = smm ? kFreePool.name : kSmmFreePool.name;

  const PoolBlock *block = own.Find(address);
  // The ledger also lists the platform's own blocks. Those are not freed for the module and fall
  // through to the diagnosis below.
  if (block != nullptr && block->module) {
    if (smm) {
      (void)platform.memory.smram_pool.Free(address);
    } else {
      (void)platform.memory.boot_pool.Free(address);
    }
    return EFI_SUCCESS;
  }
  const PoolBlock *foreign = other.Find(address);
  // A module block of the other pool is reported and stays allocated, so it can still be returned
  // through the right service.
  if (foreign != nullptr && foreign->module) {
    call.Violation("wrong-pool", FormatText(FMT_COMPILE("{} is a {} pool block of {} bytes; it goes back through {}"),
                                            PointerText(buffer), other.Name(), foreign->size, right_service));
    return EFI_INVALID_PARAMETER;
  }
  // The first matching reason wins, so the order goes from the specific to the general. By now a
  // block found in either ledger can only be platform memory, since module blocks have returned
  // above.
  std::string why;
  if (buffer == nullptr) {
    why = "NULL was never handed out";
  } else if (own.WasFreed(address) || other.WasFreed(address)) {
    why = FormatText(FMT_COMPILE("{} was already freed (double free)"), PointerText(buffer));
  } else if (block != nullptr || foreign != nullptr) {
    why = FormatText(FMT_COMPILE("{} is platform memory, not a module allocation"), PointerText(buffer));
  } else if (const PoolBlock *inside = own.Containing(address); inside != nullptr) {
    why = FormatText(FMT_COMPILE("{} points into the block at 0x{:X}, not at its start"), PointerText(buffer),
                     inside->address);
  } else {
    why = FormatText(FMT_COMPILE("{} was not handed out by this pool"), PointerText(buffer));
  }
  call.Violation("bad-free", why);
  return EFI_INVALID_PARAMETER;
}

}  // namespace quorvel::emu
