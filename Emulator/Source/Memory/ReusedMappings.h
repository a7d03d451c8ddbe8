// The large mappings of a platform (SMRAM, flash windows, the HOB list
// region), kept by the process when a platform goes so that the next one
// reuses them instead of mapping, filling and unmapping them again. A reused
// mapping is handed out exactly as a fresh one would be: at the same address,
// with the same bytes and the same protections.
//
// An idle mapping never changes where a platform's memory goes: a mapping at
// a fixed address that finds its range taken releases every idle mapping and
// tries once more, and only mappings at the addresses a fresh platform would
// get are kept.
//
// The same ranges serve fault-free reads (SafeMemory.cpp): while a mapping is
// held, in use or idle, it is readable, so a read inside one needs no system
// call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::emu {

// SMRAM: `size` bytes (whole pages) that read kFreedPoolByte throughout,
// writable, at `preferred` when that range is free. Throws std::runtime_error
// when nothing can be mapped. `handed_out` is how many bytes from the base
// the pool gave out; whatever else was written is found by the kernel.
uint8_t *AcquireSmramMapping(uint64_t preferred, uint64_t size);
void ReleaseSmramMapping(uint8_t *base, uint64_t size, uint64_t handed_out);

// A flash window: `size` bytes at exactly `base`, holding `bytes`,
// read-only. nullptr with errno set when the range cannot be had.
void *AcquireFlashMapping(uint64_t base, const uint8_t *bytes, uint64_t size);
void ReleaseFlashMapping(uint64_t base, uint64_t size);

// The HOB list region: `data` bytes (whole pages) of zeros, writable,
// followed by `guard` inaccessible bytes. nullptr with errno set on failure
// (the guard could not be protected, or nothing could be mapped).
void *AcquireHobMapping(uint64_t data, uint64_t guard);
void ReleaseHobMapping(void *mapping, uint64_t data, uint64_t guard);

// Unmaps every idle mapping.
void ReleaseIdleMappings();

// Copies `size` bytes from `address` when they lie inside one held mapping's
// readable part; false (nothing copied) otherwise.
bool ReadHeldMapping(uint64_t address, void *out, size_t size);

}  // namespace quorvel::emu
