// The second CMOS bank: 128 battery-backed bytes behind index port 0x72 and
// data port 0x73.
//
// Writing the index port selects a register (bit 7 is not decoded: the bank
// has 128 bytes); reading it gives the selected index back. The contents
// survive a reset like the non-volatile variables do: the runner gives the
// next boot's model the Bytes() of this one.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_CMOS_H
#define AMTBOOT_HOSTSIM_HARDWARE_CMOS_H

#include <array>
#include <cstdint>

#include "hostsim/config/build_context.h"
#include "hostsim/hardware/hardware.h"

namespace hostsim {

class Cmos : public Component, public PortDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x72;
  static constexpr uint16_t kDataPort = 0x73;
  static constexpr size_t kSize = 128;
  using Contents = std::array<uint8_t, kSize>;

  explicit Cmos(Platform &platform, const Contents &initial = Contents{});

  const Contents &Bytes() const { return bytes_; }
  uint8_t Get(uint8_t index) const { return bytes_[index % kSize]; }
  // Host side: sets a register without a trace entry.
  void Set(uint8_t index, uint8_t value) { bytes_[index % kSize] = value; }
  // Register writes through the data port, in order.
  uint64_t WriteCount() const { return writes_; }

  uint8_t PortRead(uint16_t port) override;
  void PortWrite(uint16_t port, uint8_t value) override;

 private:
  Contents bytes_;
  uint8_t index_ = 0;
  uint64_t writes_ = 0;
};

// The CMOS contents of the first boot from the scenario member "cmos", and
// that member's validation.
Cmos::Contents CmosSeed(const Node &description);
void ConfigureCmos(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
