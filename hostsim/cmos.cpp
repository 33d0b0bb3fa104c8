/*
 * Models a register bank behind an index port and a data port: a write to the first selects the
 * register that the second then reads or writes.
 */
#include "hostsim/cmos.h"

#include <cstdio>

namespace hostsim {

namespace {
std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}
}  // namespace

Cmos::Cmos(Platform &platform, const Contents &initial) : Component(platform), bytes_(initial) {
  Hardware::Of(platform).ClaimPorts(kIndexPort, 2, this, "CMOS bank 2");
}

uint8_t Cmos::PortRead(uint16_t port) {
  if (port == kIndexPort) return index_;
  return bytes_[index_];
}

void Cmos::PortWrite(uint16_t port, uint8_t value) {
  if (port == kIndexPort) {
    // The mask drops high bits instead of refusing them. Selecting a register is neither counted
    // nor noted, unlike a data write.
    index_ = value & (kSize - 1);
    return;
  }
  uint8_t old = bytes_[index_];
  bytes_[index_] = value;
  ++writes_;
  Hardware::Of(platform_).Note("CMOS bank 2 register " + Hex2(index_) + ": " + Hex2(old) + " -> " + Hex2(value),
                               {{"register", index_}, {"old", old}, {"value", value}});
}

}  // namespace hostsim
