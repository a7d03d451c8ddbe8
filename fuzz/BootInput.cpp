/*
 * Turns a byte string into a fuzzed platform, and a platform back into the same kind of byte
 * string. Decoding has two stages: the chunk loop only gathers HOBs, variables, flash writes and
 * settings, and once the last chunk is read the flash window is filled and written, then the
 * addresses and maps the module would follow are moved into range. The second stage needs the
 * whole input, because a later chunk may change the fill or overwrite a map. Encoding walks a
 * finished platform in a fixed order and has to mirror the field order, widths and flag bits of
 * the decode. The window's storage travels from one decode to the next inside the scenario's first
 * flash entry.
 */
#include "BootInput.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "FuzzBytes.h"
#include "QuorvelEmu/Decoders.h"
#include "Guid/QuorvelGuids.h"

namespace quorvel::fuzz {
namespace {

using emu::HobSpec;
using emu::ScenarioSpec;

// The numeric values are part of the input format, and kChunkKinds is the modulus applied to a tag
// byte. With 12 kinds a tag byte of 13 decodes as kGuidHob. Adding a kind changes the modulus, so
// tag bytes of 12 and above take on new meanings, while reordering changes the small ones too.
enum ChunkTag : uint8_t {
  kRawHob,
  kGuidHob,
  kShortHob,
  kHandoffHob,
  kMapHob,
  kRecoveryHob,
  kVariable,
  kFlashBytes,
  kMapSetting,
  kDevices,
  kPlatform,
  kFlashFill,
  kChunkKinds,
};

constexpr uint8_t kFlagFixChecksum = 0x1;
// HobLength is a 16-bit field, so a HOB built here is cut to this size before its length is
// written.
constexpr size_t kMaxHobLength = 0xFFFF;
constexpr uint64_t kMapAddressToken = 0x30000017;
// A variable-volume region must leave room for the header field the module
// reads (HeaderLength at 48) inside the window.
constexpr uint64_t kVolumeHeaderRoom = 64;
// A hand-off HOB of exactly this length is encoded by its boot mode alone; one of another length
// goes out as a raw HOB. The boot mode sits after the 8-byte HOB header and the 4-byte version.
constexpr size_t kHandoffLength = 56;
constexpr size_t kHandoffBootModeOffset = 12;

// Inputs store an index into this table, taken modulo its size: selector 6 gives entry 2,
// EFIDebug. Reordering the names would change what kept inputs mean.
const char16_t *const kVariableNames[] = {u"VYRDebug", u"DebugMessageConfig", u"EFIDebug", u"QuorvelFuzz"};
constexpr size_t kVariableNameCount = sizeof(kVariableNames) / sizeof(kVariableNames[0]);

// A variable's name and vendor GUID: a platform holds one variable of each,
// and a decode lists them in this key's order.
using VariableKey = std::pair<std::u16string, std::string>;
// The GUID goes in as its 16 raw bytes with an explicit length, so zero bytes inside it do not cut
// the key short. The order is therefore that of the bytes in memory, not of the printed GUID.
VariableKey KeyOf(const emu::VariableSpec &variable) {
  return {variable.name, std::string(reinterpret_cast<const char *>(&variable.guid), sizeof(EFI_GUID))};
}

// EncodeBootInput tries selectors 0 to 2 to find a GUID's index and takes 3 as "not found", so a
// GUID added here needs the modulus and both of those bounds changed with it.
const EFI_GUID &VariableGuid(uint8_t selector) {
  static const EFI_GUID guids[] = {gDebugMessageConfigGuid, gEfiGenericVariableGuid, gPlatformInfoHobGuid};
  return guids[selector % 3];
}

// ProtocolSet members a platform chunk may leave out, in bit order (new ones
// go at the end, so that kept inputs keep their meaning).
bool emu::ProtocolSet::*const kOptionalProtocols[] = {
    &emu::ProtocolSet::smm_base,        &emu::ProtocolSet::smm_status_code, &emu::ProtocolSet::runtime_status_code,
    &emu::ProtocolSet::smm_variable,    &emu::ProtocolSet::runtime_variable, &emu::ProtocolSet::loaded_image,
    &emu::ProtocolSet::dxe_services_table, &emu::ProtocolSet::hob_list,     &emu::ProtocolSet::pcd,
    &emu::ProtocolSet::pi_pcd,          &emu::ProtocolSet::get_pcd_info,    &emu::ProtocolSet::pi_get_pcd_info,
    &emu::ProtocolSet::smm_pi_pcd,      &emu::ProtocolSet::smm_access,
};

// Steps are bits, so an input can ask for each one at most once, and the decode lists them in a
// fixed order whatever the input says.
constexpr uint8_t kStepLoadImage = 0x1;
constexpr uint8_t kStepExitBootServices = 0x2;
constexpr uint8_t kStepVirtualAddressChange = 0x4;
// The input has no field for this offset: a virtual-address-change step encoded with another
// offset comes back with this one.
constexpr uint64_t kVirtualAddressOffset = 0x100000000000;

// Compares bytes because a GUID inside a HOB or a map may lie at an address not aligned for
// EFI_GUID.
bool SameGuid(const uint8_t *bytes, const EFI_GUID &guid) { return std::memcmp(bytes, &guid, sizeof(guid)) == 0; }

// The bytes must include the HOB's own header, at least type and length: the second stage of the
// decode reads both from every raw HOB without checking the size.
HobSpec RawHob(std::vector<uint8_t> bytes) {
  HobSpec hob;
  hob.kind = HobSpec::Kind::Raw;
  hob.data = std::move(bytes);
  return hob;
}

// Builds the 24-byte header (type, length, a zero reserved field, the name) followed by the data,
// so that the length always equals the size of the bytes.
HobSpec GuidHob(const EFI_GUID &name, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> bytes;
  // A chunk can carry more data than a HOB can hold. With a 24-byte header at most 65,511 bytes
  // fit, and the rest is dropped so that the length does not wrap.
  size_t count = std::min(data.size(), kMaxHobLength - kGuidHobHeaderSize);
  PutU16(bytes, kHobTypeGuid);
  PutU16(bytes, static_cast<uint16_t>(kGuidHobHeaderSize + count));
  PutU32(bytes, 0);
  PutGuid(bytes, name);
  bytes.insert(bytes.end(), data.begin(), data.begin() + count);
  return RawHob(std::move(bytes));
}

// An address the module is handed: 0, or inside the window with room for a
// map header.
uint64_t WindowAddress(uint64_t address) {
  // Zero is kept because PlaceMapInFlash takes it to mean that there is no map.
  if (address == 0) return 0;
  const uint64_t last = kFlashBase + kFlashSize - kMapHeaderSize;
  if (address >= kFlashBase && address <= last) return address;
  // The +1 lets the last valid address be reached as well. An address of 0x10 becomes 0x7F000010.
  // Addresses already in range returned above unchanged, so decoding an encoded platform does not
  // move them again.
  return kFlashBase + address % (last - kFlashBase + 1);
}

// Every variable-volume region entry the module's walk can reach is made to
// lie in the window (BaseAddress + RegionOffset, modulo 2^64).
void PlaceVolumeRegions(uint8_t *map, uint64_t size) {
  const uint64_t base = LoadAt<uint64_t>(map, kMapBaseAddressOffset);
  const uint64_t stride = LoadAt<uint32_t>(map, kMapEntrySizeOffset);
  // A stride of 0 would keep the loop below from ever advancing.
  if (stride < kMapEntrySize) return;
  // The position is 64 bits wide, so adding 32-bit offsets and strides cannot wrap, and an entry
  // is touched only if all of it lies below size.
  for (uint64_t at = LoadAt<uint32_t>(map, kMapEntryOffsetOffset); at + kMapEntrySize <= size; at += stride) {
    if (!SameGuid(map + at, gVariableFvRegionTypeGuid)) continue;
    uint64_t offset = LoadAt<uint64_t>(map, at + kMapEntryRegionOffsetOffset);
    uint64_t address = base + offset;
    if (address >= kFlashBase && address <= kFlashBase + kFlashSize - kVolumeHeaderRoom) continue;
    // Subtracting base may wrap, and the module's addition wraps it back. With base 0x1000 and
    // offset 0x12345 the new offset is 0x7F011345, and the sum is 0x7F012345, inside the window.
    offset = kFlashBase + offset % (kFlashSize - kVolumeHeaderRoom) - base;
    StoreAt<uint64_t>(map, at + kMapEntryRegionOffsetOffset, offset);
  }
}

// A map in a HOB: the module refuses one whose Size runs past the HOB data.
void PlaceMapInHob(uint8_t *map, size_t available) {
  if (!MapSignatureMatches(map, available)) return;
  uint32_t size = LoadAt<uint32_t>(map, kMapSizeOffset);
  if (size > available) return;
  PlaceVolumeRegions(map, size);
}

// A map in flash: the module trusts its Size, so it is cut to end inside the
// window (the header keeps its sum).
void PlaceMapInFlash(std::vector<uint8_t> &window, uint64_t address) {
  // Any other address must have come through WindowAddress, since the pointer below is formed
  // without a range check.
  if (address == 0) return;
  uint8_t *map = window.data() + (address - kFlashBase);
  const uint64_t room = kFlashBase + kFlashSize - address;
  if (!MapSignatureMatches(map, room)) return;
  // At address 0x7F01F000 the room is 0x1000, so a Size of 0x5000 is cut to 0x1000. The cut comes
  // before the regions are placed, and Size is read again below so that their walk stops at the
  // new end.
  if (LoadAt<uint32_t>(map, kMapSizeOffset) > room) SetMapSizeKeepingSum(map, static_cast<uint32_t>(room));
  PlaceVolumeRegions(map, LoadAt<uint32_t>(map, kMapSizeOffset));
}

// Each field is read even when a flag says it is not used, so the later fields stay at the same
// offsets whatever the flags. The order and widths must match EncodeDevices, 25 bytes in all. The
// chipset's presence, decode and timer bits are inverted: a 0 bit means working.
void DecodeDevices(FuzzBytes in, emu::DeviceSpec &devices) {
  uint32_t tsc_hz = in.U32();
  // Zero keeps the default frequency.
  if (tsc_hz != 0) devices.clock.tsc_hz = tsc_hz;
  // Kept to 24 bits: 0x12345678 becomes 0x345678.
  devices.clock.pm_timer_start = in.U32() & 0xFFFFFF;
  uint8_t chipset = in.U8();
  devices.chipset.present = (chipset & 0x1) == 0;
  devices.chipset.acpi_decode = (chipset & 0x2) == 0;
  devices.chipset.pm_timer_running = (chipset & 0x4) == 0;
  uint16_t lpc_acpi_base = in.U16();
  uint16_t acpi_base = in.U16();
  // The bases move the timer away only when bit 3 says so: a boot without a
  // working timer spends 262,144 timer reads calibrating, and most other
  // mutations of this chunk should not pay for that.
  if (chipset & 0x8) {
    devices.chipset.lpc_acpi_base = lpc_acpi_base;
    devices.chipset.acpi_base = acpi_base;
  }
  uint8_t uart_flags = in.U8();
  emu::UartSpec uart;
  uart.mmio = (uart_flags & 0x2) != 0;
  uart.base = in.U16();
  // Likewise the stride only with bit 2: the module reads the line status at
  // stride 1, where a wider UART reads 0 (busy) for 1,048,576 reads.
  uint8_t stride = static_cast<uint8_t>(in.U8() % 128 + 1);
  // The byte maps to 1-128: 0 gives 1, 127 gives 128 and 128 gives 1 again. The encoder writes
  // stride minus 1, which decodes to the same stride.
  if (uart_flags & 0x4) uart.stride = stride;
  uart.busy_reads = in.U8();
  uart.divisor = in.U16();
  uart.line_control = in.U8();
  uart.fifo_control = in.U8();
  uart.modem_control = in.U8();
  uart.interrupt_enable = in.U8();
  uart.scratch = in.U8();
  // The fields of an absent UART are read and dropped, so inputs that differ only there give the
  // same platform.
  if (uart_flags & 0x1) {
    devices.uart.reset();
  } else {
    devices.uart = uart;
  }
}

// Writes the fields in the order DecodeDevices reads them. The frequency and the UART base keep
// only the low bits that fit their fields, while busy_reads stops at 255 instead of wrapping to a
// small count.
void EncodeDevices(const emu::DeviceSpec &devices, std::vector<uint8_t> &out) {
  PutU32(out, static_cast<uint32_t>(devices.clock.tsc_hz));
  PutU32(out, devices.clock.pm_timer_start);
  const emu::ChipsetSpec healthy;
  // Bit 3 is set only if a base differs from the default, as the decode ignores the base fields
  // without it. The fields are written either way to keep the layout fixed.
  const bool bases = devices.chipset.lpc_acpi_base != healthy.lpc_acpi_base ||
                     devices.chipset.acpi_base != healthy.acpi_base;
  PutU8(out, static_cast<uint8_t>((devices.chipset.present ? 0 : 1) | (devices.chipset.acpi_decode ? 0 : 2) |
                                  (devices.chipset.pm_timer_running ? 0 : 4) | (bases ? 8 : 0)));
  PutU16(out, devices.chipset.lpc_acpi_base);
  PutU16(out, devices.chipset.acpi_base);
  // An absent UART is written with default fields, so all platforms without one encode alike.
  const emu::UartSpec uart = devices.uart.value_or(emu::UartSpec{});
  PutU8(out, static_cast<uint8_t>((devices.uart ? 0 : 1) | (uart.mmio ? 2 : 0) | (uart.stride != 1 ? 4 : 0)));
  PutU16(out, static_cast<uint16_t>(uart.base));
  PutU8(out, static_cast<uint8_t>(uart.stride - 1));
  PutU8(out, static_cast<uint8_t>(std::min<uint64_t>(uart.busy_reads, 0xFF)));
  PutU16(out, uart.divisor);
  for (uint8_t value : {uart.line_control, uart.fifo_control, uart.modem_control, uart.interrupt_enable, uart.scratch}) {
    PutU8(out, value);
  }
}

void PutChunk(std::vector<uint8_t> &out, ChunkTag tag, const std::vector<uint8_t> &payload) {
  // The length field is 16 bits, so a longer payload loses its tail rather than putting the
  // following chunks out of step.
  size_t count = std::min<size_t>(payload.size(), 0xFFFF);
  PutU8(out, tag);
  PutU16(out, static_cast<uint16_t>(count));
  out.insert(out.end(), payload.begin(), payload.begin() + count);
}

}  // namespace

void ReleaseBootInput(ScenarioSpec &scenario) {
  std::vector<uint8_t> window;
  // The storage has to be taken out before the scenario is reset, or the reset would free it. The
  // stale bytes left in it do no harm, since the next decode assigns the whole window.
  if (!scenario.flash.empty()) window.swap(scenario.flash.front().bytes);
  scenario = ScenarioSpec{};
  scenario.flash.push_back({kFlashBase, std::move(window), "flash[0]", {}});
}

ScenarioSpec DecodeBootInput(const uint8_t *data, size_t size) {
  ScenarioSpec scenario;
  DecodeBootInput(data, size, scenario);
  return scenario;
}

void DecodeBootInput(const uint8_t *data, size_t size, ScenarioSpec &scenario) {
  // The window's storage outlives the rest: a fresh 128 KiB block each input
  // is a fresh mapping under AddressSanitizer, faulted in page by page.
  std::vector<uint8_t> window;
  if (!scenario.flash.empty()) window.swap(scenario.flash.front().bytes);
  scenario = ScenarioSpec{};
  scenario.name = "fuzz-boot";
  scenario.source = "<fuzz>";
  uint8_t fill = 0xFF;
  // Writes wait until all chunks are read, because a fill chunk may come after them and would
  // otherwise wipe them out.
  std::vector<std::pair<size_t, std::pair<uint8_t, std::vector<uint8_t>>>> flash_writes;
  // Optional, so that a setting of 0 differs from no setting at all. The last such chunk wins.
  std::optional<uint64_t> map_setting;
  std::map<VariableKey, emu::VariableSpec> variables;
  uint8_t steps = 0;

  FuzzBytes input(data, size);
  while (!input.Empty()) {
    const auto tag = static_cast<ChunkTag>(input.U8() % kChunkKinds);
    std::vector<uint8_t> payload = input.Take(input.U16());
    // Each chunk gets its own reader, so a case that reads too far cannot run into the next chunk.
    FuzzBytes chunk(payload.data(), payload.size());
    switch (tag) {
      case kRawHob: {
        std::vector<uint8_t> bytes;
        uint16_t type = chunk.U16();
        // The length is worked out, not read: a 10-byte payload is 2 bytes of type and 8 of body,
        // giving HobLength 12. With fewer than 4 body bytes the length is below 8, which ends the
        // walk.
        std::vector<uint8_t> rest = chunk.Take(kMaxHobLength - 4);
        PutU16(bytes, type);
        PutU16(bytes, static_cast<uint16_t>(4 + rest.size()));
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        scenario.hobs.push_back(RawHob(std::move(bytes)));
        break;
      }
      case kGuidHob: {
        uint8_t selector = chunk.U8();
        EFI_GUID name = selector < ModuleGuids().size() ? ModuleGuids()[selector] : chunk.Guid();
        scenario.hobs.push_back(GuidHob(name, chunk.Rest()));
        break;
      }
      case kShortHob: {
        std::vector<uint8_t> bytes;
        PutU16(bytes, chunk.U16());
        PutU16(bytes, chunk.U8() % kHobHeaderSize);
        std::vector<uint8_t> rest = chunk.Rest();
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        scenario.hobs.push_back(RawHob(std::move(bytes)));
        break;
      }
      case kHandoffHob: {
        HobSpec hob;
        hob.kind = HobSpec::Kind::Handoff;
        hob.boot_mode = chunk.U32();
        scenario.hobs.push_back(hob);
        break;
      }
      case kMapHob: {
        uint8_t flags = chunk.U8();
        std::vector<uint8_t> map = chunk.Rest();
        if (flags & kFlagFixChecksum) FixMapChecksum(map.data(), map.size());
        scenario.hobs.push_back(GuidHob(gFlashDeviceMapHobGuid, map));
        break;
      }
      case kRecoveryHob: {
        std::vector<uint8_t> address;
        // The address goes in as given and is moved into the window after the loop, where it is
        // known which recovery HOB comes first.
        PutU64(address, chunk.U64());
        scenario.hobs.push_back(GuidHob(gRecoveryFlashDeviceMapHobGuid, address));
        break;
      }
      case kVariable: {
        emu::VariableSpec variable;
        variable.name = kVariableNames[chunk.U8() % kVariableNameCount];
        variable.guid = VariableGuid(chunk.U8());
        variable.attributes = chunk.U32();
        variable.data = chunk.Rest();
        // A later chunk with the same name and GUID replaces the earlier one. The key is complete
        // before the assignment moves the variable's contents away.
        variables[KeyOf(variable)] = std::move(variable);
        break;
      }
      case kFlashBytes: {
        size_t at = chunk.U32() % kFlashSize;
        uint8_t flags = chunk.U8();
        // Bytes are taken only up to the window's end, so the copy later needs no check: at offset
        // 0x1FFF0 at most 16 are kept.
        flash_writes.push_back({at, {flags, chunk.Take(kFlashSize - at)}});
        break;
      }
      case kMapSetting:
        map_setting = chunk.U64();
        break;
      case kDevices:
        DecodeDevices(chunk, scenario.devices);
        break;
      case kPlatform: {
        uint8_t flags = chunk.U8();
        scenario.in_smm = (flags & 0x1) != 0;
        scenario.smst_available = (flags & 0x2) != 0;
        uint16_t left_out = chunk.U16();
        for (size_t bit = 0; bit < sizeof(kOptionalProtocols) / sizeof(kOptionalProtocols[0]); ++bit) {
          // A set bit removes a protocol: 0x2001 leaves out smm_base (bit 0) and smm_access (bit
          // 13). Bits 14 and 15 have no effect.
          scenario.protocols.*kOptionalProtocols[bit] = ((left_out >> bit) & 1) == 0;
        }
        steps = chunk.U8();
        break;
      }
      case kFlashFill:
        fill = chunk.U8();
        break;
      case kChunkKinds:
        break;
    }
  }
  for (auto &[key, variable] : variables) scenario.variables.push_back(std::move(variable));

  window.assign(kFlashSize, fill);
  // Writes go in by input order, so a later one wins where they overlap. Each checksum is made
  // right straight after its own write, and a later overlapping write can make it wrong again.
  for (auto &[at, write] : flash_writes) {
    auto &[flags, bytes] = write;
    std::copy(bytes.begin(), bytes.end(), window.begin() + static_cast<std::ptrdiff_t>(at));
    if (flags & kFlagFixChecksum) FixMapChecksum(window.data() + at, bytes.size());
  }

  // The HOBs as the module's walk meets them: the first map HOB and the first
  // recovery HOB are the ones it reads.
  bool map_hob_seen = false;
  bool recovery_hob_seen = false;
  std::vector<uint64_t> flash_maps;
  for (HobSpec &hob : scenario.hobs) {
    // A hand-off entry holds its boot mode in a field and has no bytes to read a header from.
    if (hob.kind == HobSpec::Kind::Handoff) continue;
    uint8_t *bytes = hob.data.data();
    uint16_t type = LoadAt<uint16_t>(bytes, 0);
    uint16_t length = LoadAt<uint16_t>(bytes, 2);
    // HOBs behind this point are out of the walk's reach and stay as the input gave them.
    if (HobEndsWalk(type, length)) break;
    if (type != kHobTypeGuid || length < kGuidHobHeaderSize) continue;
    const uint8_t *name = bytes + kGuidHobNameOffset;
    uint8_t *hob_data = bytes + kGuidHobHeaderSize;
    size_t data_size = length - kGuidHobHeaderSize;
    if (!map_hob_seen && SameGuid(name, gFlashDeviceMapHobGuid)) {
      map_hob_seen = true;
      PlaceMapInHob(hob_data, data_size);
    } else if (!recovery_hob_seen && SameGuid(name, gRecoveryFlashDeviceMapHobGuid)) {
      recovery_hob_seen = true;
      // A recovery HOB too short for an address still counts as the first one, but gives no map to
      // place.
      if (data_size >= sizeof(uint64_t)) {
        uint64_t address = WindowAddress(LoadAt<uint64_t>(hob_data, 0));
        StoreAt<uint64_t>(hob_data, 0, address);
        flash_maps.push_back(address);
      }
    }
  }
  if (map_setting) {
    uint64_t address = WindowAddress(*map_setting);
    scenario.dynamic_settings.push_back({gFlashMapTokenSpaceGuid, kMapAddressToken, address, {}});
    flash_maps.push_back(address);
  }
  // This must follow all flash writes, since it edits the maps as they finally stand in the
  // window.
  for (uint64_t address : flash_maps) PlaceMapInFlash(window, address);

  emu::FlashWindowSpec flash;
  flash.base = kFlashBase;
  flash.bytes = std::move(window);
  flash.key = "flash[0]";
  scenario.flash.push_back(std::move(flash));

  emu::StepSpec step;
  if (steps & kStepLoadImage) {
    step.kind = emu::StepSpec::Kind::LoadImage;
    scenario.steps.push_back(step);
  }
  if (steps & kStepExitBootServices) {
    step.kind = emu::StepSpec::Kind::ExitBootServices;
    scenario.steps.push_back(step);
  }
  if (steps & kStepVirtualAddressChange) {
    step.kind = emu::StepSpec::Kind::VirtualAddressChange;
    step.offset = kVirtualAddressOffset;
    scenario.steps.push_back(step);
  }
}

// Emits chunks in a fixed order, whatever input the scenario came from. No fill chunk is written:
// the decode starts from 0xFF, and bytes of another value go out as flash data.
std::vector<uint8_t> EncodeBootInput(const ScenarioSpec &scenario) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> payload;

  // Platform flags and steps first, so that a cut seed keeps them.
  payload.clear();
  PutU8(payload, static_cast<uint8_t>((scenario.in_smm ? 1 : 0) | (scenario.smst_available ? 2 : 0)));
  uint16_t left_out = 0;
  for (size_t bit = 0; bit < sizeof(kOptionalProtocols) / sizeof(kOptionalProtocols[0]); ++bit) {
    if (!(scenario.protocols.*kOptionalProtocols[bit])) left_out = static_cast<uint16_t>(left_out | (1u << bit));
  }
  PutU16(payload, left_out);
  uint8_t steps = 0;
  for (const auto &step : scenario.steps) {
    if (step.kind == emu::StepSpec::Kind::LoadImage) steps |= kStepLoadImage;
    if (step.kind == emu::StepSpec::Kind::ExitBootServices) steps |= kStepExitBootServices;
    if (step.kind == emu::StepSpec::Kind::VirtualAddressChange) steps |= kStepVirtualAddressChange;
  }
  PutU8(payload, steps);
  PutChunk(out, kPlatform, payload);

  payload.clear();
  EncodeDevices(scenario.devices, payload);
  PutChunk(out, kDevices, payload);

  // The HOB list byte for byte, the hand-off table by its boot mode.
  std::vector<uint8_t> list = emu::ScenarioHobListBytes(scenario);
  size_t at = 0;
  // The subtraction cannot wrap, because at only advances by a length already checked against what
  // is left.
  while (list.size() - at >= 4) {
    uint16_t type = LoadAt<uint16_t>(list.data(), at);
    uint16_t length = LoadAt<uint16_t>(list.data(), at + 2);
    if (type == kHobTypeEnd) break;
    payload.clear();
    // Nothing can step past a length below 8, so all that follows goes into this one chunk and the
    // loop ends.
    if (length < kHobHeaderSize) {
      PutU16(payload, type);
      PutU8(payload, static_cast<uint8_t>(length));
      payload.insert(payload.end(), list.begin() + static_cast<std::ptrdiff_t>(at + 4), list.end());
      PutChunk(out, kShortHob, payload);
      break;
    }
    if (length > list.size() - at) break;
    if (type == kHobTypeHandoff && length == kHandoffLength) {
      PutU32(payload, LoadAt<uint32_t>(list.data(), at + kHandoffBootModeOffset));
      PutChunk(out, kHandoffHob, payload);
    } else {
      payload.assign(list.begin() + static_cast<std::ptrdiff_t>(at), list.begin() + static_cast<std::ptrdiff_t>(at + length));
      // The decode adds the length back: a 24-byte HOB leaves a payload of 22, and 2 more give 24
      // again. GUID, map and recovery HOBs take this path too.
      payload.erase(payload.begin() + 2, payload.begin() + 4);  // the length field: the chunk gives it
      PutChunk(out, kRawHob, payload);
    }
    at += length;
  }

  // The variables the format can name, in the order a decode lists them.
  std::map<VariableKey, std::vector<uint8_t>> variables;
  for (const auto &variable : scenario.variables) {
    size_t name = kVariableNameCount;
    for (size_t index = 0; index < kVariableNameCount; ++index) {
      if (variable.name == kVariableNames[index]) name = index;
    }
    uint8_t guid = 3;
    for (uint8_t index = 0; index < 3; ++index) {
      if (std::memcmp(&VariableGuid(index), &variable.guid, sizeof(EFI_GUID)) == 0) guid = index;
    }
    // Variables whose name or GUID has no selector are left out.
    if (name == kVariableNameCount || guid == 3) continue;
    payload.clear();
    PutU8(payload, static_cast<uint8_t>(name));
    PutU8(payload, guid);
    PutU32(payload, variable.attributes);
    payload.insert(payload.end(), variable.data.begin(), variable.data.end());
    // Of two variables with the same key the later is kept, as in the decode.
    variables[KeyOf(variable)] = payload;
  }
  for (const auto &[key, chunk] : variables) PutChunk(out, kVariable, chunk);

  for (const auto &setting : scenario.dynamic_settings) {
    if (setting.token != kMapAddressToken ||
        std::memcmp(&setting.token_space, &gFlashMapTokenSpaceGuid, sizeof(EFI_GUID)) != 0) {
      continue;
    }
    payload.clear();
    PutU64(payload, setting.value);
    PutChunk(out, kMapSetting, payload);
  }

  // The window at the fuzzed platform's address: every run of bytes that
  // differs from the erased value (runs closer than 16 bytes joined).
  for (const auto &flash : scenario.flash) {
    if (flash.base != kFlashBase) continue;
    const std::vector<uint8_t> &bytes = flash.bytes;
    size_t index = 0;
    const size_t end = std::min<size_t>(bytes.size(), kFlashSize);
    while (index < end) {
      if (bytes[index] == 0xFF) {
        ++index;
        continue;
      }
      size_t run_end = index;
      size_t last = index;
      // The run ends once 16 positions pass without data: bytes at 0 and 15 share a chunk, bytes
      // at 0 and 16 get one each. The cap keeps the payload, 5 bytes more than the run, within
      // PutChunk's 16-bit length.
      while (run_end < end && run_end - last < 16 && run_end - index < 0xFF00) {
        if (bytes[run_end] != 0xFF) last = run_end;
        ++run_end;
      }
      payload.clear();
      PutU32(payload, static_cast<uint32_t>(index));
      // No checksum flag, so the bytes are written back exactly as they are.
      PutU8(payload, 0);
      payload.insert(payload.end(), bytes.begin() + static_cast<std::ptrdiff_t>(index),
                     bytes.begin() + static_cast<std::ptrdiff_t>(last + 1));
      PutChunk(out, kFlashBytes, payload);
      // Resumes just after the last data byte, so the erased bytes that ended the run are skipped
      // and not stored.
      index = last + 1;
    }
  }
  return out;
}

}  // namespace quorvel::fuzz
