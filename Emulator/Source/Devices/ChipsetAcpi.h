// The chipset functions that place the ACPI I/O block, and the ACPI
// power-management timer in it. 0:31:0 holds the decode bit (register 0x44
// bit 7) and a base register (0x40); 0:31:2 holds the base the block uses
// (register 0x40). Both base registers read bit 0 as 1 (an I/O address) and
// keep bits 1-6 at 0. The timer is a 24-bit count at 3.579545 MHz at that
// base + 8, answering while decoding is on.
#pragma once

#include "Devices/BusDevice.h"
#include "Devices/PciFunctionModels.h"
#include "Devices/VirtualClock.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

constexpr PciLocation kChipsetDecodeFunction{0, 31, 0};
constexpr PciLocation kChipsetAcpiBaseFunction{0, 31, 2};
constexpr uint16_t kChipsetAcpiBase = 0x40;
constexpr uint16_t kChipsetAcpiControl = 0x44;
constexpr uint8_t kChipsetAcpiDecodeEnable = 0x80;
constexpr uint16_t kChipsetAcpiBaseMask = 0xFFFC;
constexpr uint16_t kPmTimerOffset = 8;

// A chipset function whose ACPI base register keeps its fixed bits.
class ChipsetFunctionModel final : public PciFunctionModel {
 public:
  ChipsetFunctionModel(PciLocation location, const std::vector<uint8_t> &config)
      : PciFunctionModel(location, config, 0) {}

 protected:
  uint8_t Written(uint16_t offset, uint8_t old_value, uint8_t new_value) const override;
};

// The configuration bytes the chipset spec gives each function.
std::vector<uint8_t> ChipsetDecodeConfig(const ChipsetSpec &spec);
std::vector<uint8_t> ChipsetAcpiBaseConfig(const ChipsetSpec &spec);

class PmTimerDevice final : public BusDevice {
 public:
  PmTimerDevice(const PciFunctionModel &decode, const PciFunctionModel &acpi_base, const VirtualClock &clock,
                uint32_t start, bool running)
      : decode_(decode), acpi_base_(acpi_base), clock_(clock), start_(start), running_(running) {}

  // The timer's port while the chipset decodes the ACPI block.
  std::optional<uint16_t> Port() const;
  uint32_t Count() const {
    if (stopped_count_) [[unlikely]]
      return *stopped_count_;
    const uint64_t ticks = running_ ? clock_.PmTimerTicks() - held_ticks_ : 0;
    return static_cast<uint32_t>((start_ + ticks) & kPmTimerMask);
  }
  // Bits 31:24 of every read, and the jumps and stops of the count at
  // chosen reads.
  void SetScript(uint8_t upper, std::vector<PmTimerEventSpec> script) {
    upper_ = upper;
    script_ = std::move(script);
  }

  bool Decodes(BusSpace space, uint64_t address, uint8_t width) const override;
  uint64_t Read(BusSpace space, uint64_t address, uint8_t width) override;
  // A read at Offset from the timer's port, while the chipset decodes it
  // there: what Read does once the port is known. A polling loop's repeated
  // reads come here straight from the bus.
  // The polling path of the bus: what a read at Offset gives when the
  // clock's count is then Ticks, with nothing changed yet; false when the
  // read needs ReadAt (a script event falls due at it).
  [[gnu::always_inline]] bool ValueAtTicks(uint64_t offset, uint64_t ticks, uint64_t &value) const {
    if (offset == 0 && next_event_ < script_.size() && script_[next_event_].read <= reads_ + 1) return false;
    const uint32_t count = stopped_count_
                               ? *stopped_count_
                               : static_cast<uint32_t>((start_ + (running_ ? ticks - held_ticks_ : 0)) & kPmTimerMask);
    value = (uint64_t{count} | (uint64_t{upper_} << 24)) >> (8 * offset);
    return true;
  }
  // How reads at Offset follow the clock until the script's next event: the
  // count is (Add + ticks) masked, with Upper above it, for ReadsLeft more
  // reads; FollowsClock is false when the count stands (stopped or not
  // running), which the polling path leaves to the full one.
  struct PollingForm {
    bool follows_clock;
    uint64_t add;
    uint64_t upper;
    uint64_t reads_left;
  };
  PollingForm Polling(uint64_t offset) const {
    PollingForm form{running_ && !stopped_count_, start_ - held_ticks_, uint64_t{upper_} << 24, ~0ull};
    if (offset == 0 && next_event_ < script_.size()) {
      const uint64_t due = script_[next_event_].read;
      form.reads_left = due > reads_ + 1 ? due - reads_ - 1 : 0;
    }
    return form;
  }
  // The count of reads the script's events are due at, for the polling
  // path to add to.
  uint64_t *ReadCounter() { return &reads_; }
  // The read ValueAtTicks gave is made: counted as ReadAt counts it.
  void CountRead(uint64_t offset) {
    if (offset == 0) ++reads_;
  }
  uint64_t ReadAt(uint64_t offset) {
    // A read of the count's low byte is one read of the timer, the point the
    // script's events count.
    if (offset == 0) {
      ++reads_;
      if (next_event_ < script_.size() && script_[next_event_].read <= reads_) [[unlikely]]
        RunScript();
    }
    const uint64_t value = uint64_t{Count()} | (uint64_t{upper_} << 24);
    return value >> (8 * offset);
  }
  void Write(BusSpace, uint64_t, uint8_t, uint64_t) override {}
  const char *LogSpace(BusSpace) const override { return "io"; }
  uint64_t LogAddress(BusSpace, uint64_t address) const override { return address; }

 private:
  // The script's events due at this read.
  void RunScript();

  const PciFunctionModel &decode_;
  const PciFunctionModel &acpi_base_;
  const VirtualClock &clock_;
  uint32_t start_;
  bool running_;
  uint8_t upper_ = 0;
  std::vector<PmTimerEventSpec> script_;
  size_t next_event_ = 0;
  uint64_t reads_ = 0;
  // The count is start_ + (ticks - held_ticks_) while running; a stop holds
  // it at stopped_count_.
  uint64_t held_ticks_ = 0;
  std::optional<uint32_t> stopped_count_;
};

// The PM1a event and control registers at the start of the ACPI block: the
// status register (base + 0), the enable register (base + 2) and the control
// register (base + 4), 16 bits each, answering while the block is decoded.
// No event source is modelled but the timer: TMR_STS (status bit 0) is set
// once bit 23 of the PM timer's count has changed since it was last
// cleared, and a 1 written to it clears it.
class Pm1Device final : public BusDevice {
 public:
  Pm1Device(const PmTimerDevice &timer, const VirtualClock &clock) : timer_(timer), clock_(clock) {}

  bool Decodes(BusSpace space, uint64_t address, uint8_t width) const override;
  uint64_t Read(BusSpace space, uint64_t address, uint8_t width) override;
  void Write(BusSpace space, uint64_t address, uint8_t width, uint64_t value) override;
  const char *LogSpace(BusSpace) const override { return "io"; }
  uint64_t LogAddress(BusSpace, uint64_t address) const override { return address; }

 private:
  // Sets the timer status when bit 23 of the count has moved since the last
  // look.
  void FollowTimer();
  uint16_t Register(uint16_t offset) const;

  const PmTimerDevice &timer_;
  const VirtualClock &clock_;
  bool timer_status_ = false;
  std::optional<uint32_t> seen_count_;
  uint64_t seen_ticks_ = 0;
  uint16_t enable_ = 0;
  uint16_t control_ = 0;
};

}  // namespace quorvel::emu
