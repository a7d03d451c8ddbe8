#include "Devices/ChipsetAcpi.h"

namespace quorvel::emu {
namespace {

// Identification of the modelled chipset functions (an ISA bridge and a
// power-management controller); no particular part is meant.
constexpr uint16_t kChipsetVendorId = 0x8086;
constexpr uint16_t kChipsetDecodeDeviceId = 0x7A00;
constexpr uint16_t kChipsetAcpiBaseDeviceId = 0x7A02;
constexpr uint32_t kIsaBridgeClass = 0x060100;
constexpr uint32_t kPowerControllerClass = 0x058000;
constexpr uint8_t kAcpiBaseIoIndicator = 0x01;
constexpr uint8_t kAcpiBaseLowWritable = 0x80;
constexpr uint32_t kPmTimerPortBytes = 4;
// The ACPI control register: the decode enable (bit 7) and the SCI
// interrupt routing (bits 2:0) are read-write; bits 6:3 are reserved and
// read 0.
constexpr uint8_t kAcpiControlSciRouting = 0x07;
constexpr uint8_t kAcpiControlWritable = kChipsetAcpiDecodeEnable | kAcpiControlSciRouting;

std::vector<uint8_t> ChipsetConfig(uint16_t device_id, uint32_t class_code, uint8_t header) {
  std::vector<uint8_t> config(kPciConfigSpaceSize, 0);
  config[PCI_VENDOR_ID_OFFSET] = static_cast<uint8_t>(kChipsetVendorId);
  config[PCI_VENDOR_ID_OFFSET + 1] = static_cast<uint8_t>(kChipsetVendorId >> 8);
  config[PCI_DEVICE_ID_OFFSET] = static_cast<uint8_t>(device_id);
  config[PCI_DEVICE_ID_OFFSET + 1] = static_cast<uint8_t>(device_id >> 8);
  config[PCI_CLASS_CODE_OFFSET] = static_cast<uint8_t>(class_code);
  config[PCI_CLASS_CODE_OFFSET + 1] = static_cast<uint8_t>(class_code >> 8);
  config[PCI_CLASS_CODE_OFFSET + 2] = static_cast<uint8_t>(class_code >> 16);
  config[PCI_HEADER_TYPE_OFFSET] = header;
  return config;
}

void PutBase(std::vector<uint8_t> &config, uint16_t base) {
  config[kChipsetAcpiBase] = static_cast<uint8_t>((base & kAcpiBaseLowWritable) | kAcpiBaseIoIndicator);
  config[kChipsetAcpiBase + 1] = static_cast<uint8_t>(base >> 8);
}

// The PM1a registers (offsets in the ACPI block, 16 bits each) and their
// bits as the ACPI fixed-hardware register descriptions give them.
constexpr uint16_t kPm1StatusOffset = 0;
constexpr uint16_t kPm1EnableOffset = 2;
constexpr uint16_t kPm1ControlOffset = 4;
constexpr uint16_t kPm1BlockBytes = 6;
constexpr uint16_t kPm1TimerStatus = 0x0001;
// PM1_EN: TMR_EN (0), GBL_EN (5), PWRBTN_EN (8), SLPBTN_EN (9), RTC_EN (10),
// PCIEXP_WAKE_DIS (14); every other bit is reserved.
constexpr uint16_t kPm1EnableWritable = 0x4721;
// PM1_CNT: SCI_EN (0), BM_RLD (1), SLP_TYPx (12:10) keep what is written;
// GBL_RLS (2) and SLP_EN (13) are write-only and read 0 (the platform does
// not sleep); bits 8:3, 9 and 15:14 are reserved or ignored.
constexpr uint16_t kPm1ControlKept = 0x1C03;
constexpr uint32_t kPmTimerMsb = 0x00800000;

}  // namespace

bool Pm1Device::Decodes(BusSpace space, uint64_t address, uint8_t width) const {
  const std::optional<uint16_t> timer = timer_.Port();
  if (space != BusSpace::Io || !timer) return false;
  const uint64_t base = *timer - kPmTimerOffset;
  return address >= base && address + width <= base + kPm1BlockBytes;
}

void Pm1Device::FollowTimer() {
  const uint32_t count = timer_.Count();
  const uint64_t ticks = clock_.PmTimerTicks();
  // Bit 23 toggles every 2^23 ticks of a running count: a longer interval
  // holds a toggle even when the bit reads the same at both ends.
  if (seen_count_ && (((count ^ *seen_count_) & kPmTimerMsb) != 0 || ticks - seen_ticks_ >= kPmTimerMsb)) {
    timer_status_ = true;
  }
  seen_count_ = count;
  seen_ticks_ = ticks;
}

uint16_t Pm1Device::Register(uint16_t offset) const {
  switch (offset) {
    case kPm1StatusOffset:
      return timer_status_ ? kPm1TimerStatus : 0;
    case kPm1EnableOffset:
      return enable_;
    case kPm1ControlOffset:
    default:
      return control_;
  }
}

uint64_t Pm1Device::Read(BusSpace, uint64_t address, uint8_t width) {
  FollowTimer();
  const uint16_t base = static_cast<uint16_t>(*timer_.Port() - kPmTimerOffset);
  uint64_t value = 0;
  for (uint8_t i = 0; i < width; ++i) {
    const uint16_t at = static_cast<uint16_t>(address - base + i);
    const uint16_t word = Register(static_cast<uint16_t>(at & ~1u));
    value |= uint64_t{static_cast<uint8_t>(word >> (8 * (at & 1)))} << (8 * i);
  }
  return value;
}

void Pm1Device::Write(BusSpace, uint64_t address, uint8_t width, uint64_t value) {
  FollowTimer();
  const uint16_t base = static_cast<uint16_t>(*timer_.Port() - kPmTimerOffset);
  for (uint8_t i = 0; i < width; ++i) {
    const uint16_t at = static_cast<uint16_t>(address - base + i);
    const uint16_t bits = static_cast<uint16_t>(uint16_t{static_cast<uint8_t>(value >> (8 * i))} << (8 * (at & 1)));
    const uint16_t lane = static_cast<uint16_t>(0xFF << (8 * (at & 1)));
    switch (at & ~1u) {
      case kPm1StatusOffset:
        if ((bits & kPm1TimerStatus) != 0) timer_status_ = false;
        break;
      case kPm1EnableOffset:
        enable_ = static_cast<uint16_t>((enable_ & ~lane) | (bits & lane & kPm1EnableWritable));
        break;
      case kPm1ControlOffset:
      default:
        control_ = static_cast<uint16_t>((control_ & ~lane) | (bits & lane & kPm1ControlKept));
        break;
    }
  }
}

uint8_t ChipsetFunctionModel::Written(uint16_t offset, uint8_t old_value, uint8_t new_value) const {
  if (offset == kChipsetAcpiBase)
    return static_cast<uint8_t>((new_value & kAcpiBaseLowWritable) | kAcpiBaseIoIndicator);
  // The base register's upper half is reserved: it reads as the function
  // holds it (0) whatever is written.
  if (offset == kChipsetAcpiBase + 2 || offset == kChipsetAcpiBase + 3) return old_value;
  if (offset == kChipsetAcpiControl) {
    return static_cast<uint8_t>((new_value & kAcpiControlWritable) | (old_value & ~kAcpiControlWritable));
  }
  return PciFunctionModel::Written(offset, old_value, new_value);
}

std::vector<uint8_t> ChipsetDecodeConfig(const ChipsetSpec &spec) {
  std::vector<uint8_t> config =
      ChipsetConfig(kChipsetDecodeDeviceId, kIsaBridgeClass, PCI_HEADER_TYPE_MULTI_FUNCTION | PCI_HEADER_TYPE_DEVICE);
  PutBase(config, spec.lpc_acpi_base);
  config[kChipsetAcpiControl] = spec.acpi_decode ? kChipsetAcpiDecodeEnable : 0;
  return config;
}

std::vector<uint8_t> ChipsetAcpiBaseConfig(const ChipsetSpec &spec) {
  std::vector<uint8_t> config = ChipsetConfig(kChipsetAcpiBaseDeviceId, kPowerControllerClass, PCI_HEADER_TYPE_DEVICE);
  PutBase(config, spec.acpi_base);
  return config;
}

std::optional<uint16_t> PmTimerDevice::Port() const {
  if ((decode_.Config8(kChipsetAcpiControl) & kChipsetAcpiDecodeEnable) == 0) return std::nullopt;
  return static_cast<uint16_t>((acpi_base_.Config16(kChipsetAcpiBase) & kChipsetAcpiBaseMask) + kPmTimerOffset);
}

bool PmTimerDevice::Decodes(BusSpace space, uint64_t address, uint8_t width) const {
  const std::optional<uint16_t> port = Port();
  return space == BusSpace::Io && port && address >= *port && address + width <= *port + kPmTimerPortBytes;
}

uint64_t PmTimerDevice::Read(BusSpace, uint64_t address, uint8_t) {
  return ReadAt(address - *Port());
}

void PmTimerDevice::RunScript() {
  while (next_event_ < script_.size() && script_[next_event_].read <= reads_) {
    const PmTimerEventSpec &event = script_[next_event_++];
    const uint64_t ticks = running_ ? clock_.PmTimerTicks() : 0;
    switch (event.kind) {
      case PmTimerEventSpec::Kind::Jump:
        start_ = event.value & kPmTimerMask;
        held_ticks_ = ticks;
        if (stopped_count_) stopped_count_ = start_;
        break;
      case PmTimerEventSpec::Kind::Stop:
        stopped_count_ = Count();
        break;
      case PmTimerEventSpec::Kind::Run:
        if (stopped_count_) {
          start_ = *stopped_count_;
          held_ticks_ = ticks;
          stopped_count_.reset();
        }
        break;
    }
  }
}

}  // namespace quorvel::emu
