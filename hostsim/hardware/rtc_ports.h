// The real-time clock as a program reads it through the CMOS index and
// data ports 0x70/0x71: the first bank's time registers, read from the
// platform's RealTimeClock (the same time GetTime gives).
//
// Registers: 0x00 seconds, 0x02 minutes, 0x04 hours, 0x06 day of week
// (1 Sunday), 0x07 day, 0x08 month, 0x09 year, 0x32 century; 0x0A status A
// (divider on, 1024 Hz, update never in progress), 0x0B status B (24-hour;
// bit 2 binary instead of BCD, the only bits a write changes), 0x0C status
// C (no interrupt), 0x0D status D (the battery is good). The alarm
// registers read 0; the time registers ignore writes (SetTime sets the
// clock). The other bytes are memory for the boot. Bit 7 of the index port
// (the NMI mask) is not part of the register number. Each read of a time
// or status A register is a poll read of the clock (Clock::PollRead), so
// that a program waiting for the seconds to change gets there.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_RTC_PORTS_H
#define AMTBOOT_HOSTSIM_HARDWARE_RTC_PORTS_H

#include <array>
#include <cstdint>

#include "hostsim/hardware/hardware.h"

namespace hostsim {

class RtcPorts : public Component, public PortDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint16_t kDataPort = 0x71;

  explicit RtcPorts(Platform &platform);

  uint8_t PortRead(uint16_t port) override;
  void PortWrite(uint16_t port, uint8_t value) override;

 private:
  uint8_t index_ = 0;
  uint8_t status_b_ = 0x02;  // 24-hour, BCD
  std::array<uint8_t, 128> ram_{};
};

}  // namespace hostsim

#endif
