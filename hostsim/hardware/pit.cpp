#include "hostsim/hardware/pit.h"

namespace hostsim {

Pit::Pit(Platform &platform) : Component(platform) {
  Hardware &hw = Hardware::Of(platform);
  hw.ClaimPorts(kChannel0, 4, this, "8254 PIT");
  hw.ClaimPorts(kPortB, 1, this, "port B (PIT gate 2)");
}

std::optional<uint64_t> Pit::Elapsed(int n, uint64_t now_us) const {
  const Channel &c = channels_[n];
  if (!c.loaded) return std::nullopt;
  uint64_t from = c.start_us;
  if (n == 2) {
    if ((port_b_ & 1) == 0) return std::nullopt;
    if (gate_raised_us_ > from) from = gate_raised_us_;
  }
  return (now_us - from) * kHz / 1000000;
}

uint16_t Pit::Count(int n, uint64_t now_us) const {
  const Channel &c = channels_[n];
  std::optional<uint64_t> elapsed = Elapsed(n, now_us);
  if (!elapsed) return static_cast<uint16_t>(c.reload);
  if (c.mode == 2 || c.mode == 3) return static_cast<uint16_t>(c.reload - *elapsed % c.reload);
  return static_cast<uint16_t>(c.reload - *elapsed % 0x10000);  // mode 0 wraps after terminal count
}

bool Pit::Out(int n, uint64_t now_us) const {
  const Channel &c = channels_[n];
  std::optional<uint64_t> elapsed = Elapsed(n, now_us);
  if (c.mode == 2 || c.mode == 3) return true;
  return elapsed && *elapsed >= c.reload;
}

uint8_t Pit::PortRead(uint16_t port) {
  const uint64_t now = platform_.GetClock().PollRead();
  if (port == kPortB) {
    return static_cast<uint8_t>((port_b_ & 3) | (((now / 15) & 1) << 4) | (Out(2, now) ? 0x20 : 0));
  }
  if (port == kCommand) return 0xFF;  // write-only
  Channel &c = channels_[port - kChannel0];
  const uint16_t value = c.latched ? *c.latched : Count(port - kChannel0, now);
  uint8_t byte;
  if (c.access == 1) {
    byte = static_cast<uint8_t>(value);
  } else if (c.access == 2) {
    byte = static_cast<uint8_t>(value >> 8);
  } else {
    byte = static_cast<uint8_t>(c.read_high ? value >> 8 : value);
    c.read_high = !c.read_high;
    if (c.read_high) return byte;  // the latch holds until its high byte is read
  }
  c.latched.reset();
  return byte;
}

void Pit::PortWrite(uint16_t port, uint8_t value) {
  const uint64_t now = platform_.GetClock().NowUs();
  if (port == kPortB) {
    if ((value & 1) && !(port_b_ & 1)) gate_raised_us_ = now;
    port_b_ = value & 3;
    return;
  }
  if (port == kCommand) {
    const int n = value >> 6;
    if (n == 3) return;  // read-back: not modelled
    Channel &c = channels_[n];
    const uint8_t access = (value >> 4) & 3;
    if (access == 0) {  // counter latch
      if (!c.latched) c.latched = Count(n, platform_.GetClock().PollRead());
      return;
    }
    c.access = access;
    c.mode = (value >> 1) & 7;
    if (c.mode > 5) c.mode &= 3;  // 6 and 7 are 2 and 3
    c.loaded = false;
    c.write_high = c.read_high = false;
    c.latched.reset();
    return;
  }
  Channel &c = channels_[port - kChannel0];
  uint16_t count;
  if (c.access == 1) {
    count = value;
  } else if (c.access == 2) {
    count = static_cast<uint16_t>(value << 8);
  } else if (!c.write_high) {
    c.pending_low = value;
    c.write_high = true;
    return;
  } else {
    count = static_cast<uint16_t>(c.pending_low | (value << 8));
    c.write_high = false;
  }
  c.reload = count == 0 ? 0x10000 : count;
  c.start_us = now;
  c.loaded = true;
}

}  // namespace hostsim
