// The 8254 programmable interval timer (ports 0x40-0x43) and the channel 2
// gate and output in port 0x61 (system control port B), counting on the
// boot's virtual clock at 1.193182 MHz.
//
// A program that calibrates against the PIT (write a count to channel 2,
// raise its gate, poll OUT2 or read the count back) sees time pass: every
// read of a counter, a latch and port 0x61 is a poll read of the clock
// (Clock::PollRead), so a polling loop ends. Modes 0 (interrupt on terminal
// count), 2 (rate generator) and 3 (square wave) count; the others read as
// mode 0. Channel 2 counts only while its gate (0x61 bit 0) is high, from
// the later of the count's load and the gate's rise. A count of 0 means
// 65536. Counter latch commands and lobyte/hibyte/both access follow the
// 8254; read-back commands are not modelled. Bit 4 of port 0x61 (the
// refresh toggle) flips every 15 us; bit 5 is OUT2. Channel 0 raises no
// interrupt: the platform's timer events run on the virtual clock itself.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_PIT_H
#define AMTBOOT_HOSTSIM_HARDWARE_PIT_H

#include <cstdint>
#include <optional>

#include "hostsim/hardware/hardware.h"

namespace hostsim {

class Pit : public Component, public PortDevice {
 public:
  static constexpr uint16_t kChannel0 = 0x40;
  static constexpr uint16_t kCommand = 0x43;
  static constexpr uint16_t kPortB = 0x61;
  static constexpr uint64_t kHz = 1193182;

  explicit Pit(Platform &platform);

  uint8_t PortRead(uint16_t port) override;
  void PortWrite(uint16_t port, uint8_t value) override;

 private:
  struct Channel {
    uint8_t mode = 0;
    uint8_t access = 3;  // 1 low byte, 2 high byte, 3 low then high
    uint32_t reload = 0x10000;
    uint64_t start_us = 0;     // when it began counting down from reload
    bool loaded = false;
    bool write_high = false;   // the next write of an access-3 count is its high byte
    bool read_high = false;
    uint16_t pending_low = 0;
    std::optional<uint16_t> latched;
  };
  // Ticks counted by channel `n` up to `now_us`; nullopt while it does not count.
  std::optional<uint64_t> Elapsed(int n, uint64_t now_us) const;
  uint16_t Count(int n, uint64_t now_us) const;
  bool Out(int n, uint64_t now_us) const;

  Channel channels_[3];
  uint8_t port_b_ = 0;  // gate 2 (bit 0), speaker data (bit 1)
  uint64_t gate_raised_us_ = 0;
};

}  // namespace hostsim

#endif
