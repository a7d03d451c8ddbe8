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

}  // namespace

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
