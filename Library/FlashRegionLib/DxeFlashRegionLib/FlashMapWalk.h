// The entry walk that every query shares: map order, from EntryOffset in
// steps of EntrySize, visiting only entries that lie wholly inside Size, so
// that no read ever goes past the map.
#pragma once

#include "FlashMapLib.h"

// Calls Visit(Entry) for each entry until it returns TRUE; returns that
// entry, or NULL when the walk ended first. The caller has validated the
// header, so EntrySize is at least the size of an entry.
template <typename VISIT>
const FLASH_MAP_ENTRY *FlashMapWalkEntries(const FLASH_MAP_HEADER *Map, VISIT Visit) {
  const UINT64 MapSize = Map->Size;
  const UINT64 Stride = Map->EntrySize;
  for (UINT64 Offset = Map->EntryOffset; Offset + sizeof(FLASH_MAP_ENTRY) <= MapSize; Offset += Stride) {
    const FLASH_MAP_ENTRY *Entry = (const FLASH_MAP_ENTRY *)((const UINT8 *)Map + Offset);
    if (Visit(Entry)) {
      return Entry;
    }
  }
  return nullptr;
}

// A counted entry is one whose excluded bit is clear.
inline BOOLEAN FlashMapEntryCounted(const FLASH_MAP_ENTRY *Entry) {
  return (Entry->Attributes & FLASH_MAP_ENTRY_EXCLUDED) == 0;
}
