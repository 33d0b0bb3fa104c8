#include "hostsim/hardware/cmos.h"

#include "hostsim/text/text_encoding.h"

namespace hostsim {

Cmos::Cmos(Platform &platform, const Contents &initial) : Component(platform), bytes_(initial) {
  Hardware::Of(platform).ClaimPorts(kIndexPort, 2, this, "CMOS bank 2");
}

uint8_t Cmos::PortRead(uint16_t port) {
  if (port == kIndexPort) return index_;
  return bytes_[index_];
}

void Cmos::PortWrite(uint16_t port, uint8_t value) {
  if (port == kIndexPort) {
    // The mask keeps the index inside the array: 0x85 selects register 0x05.
    index_ = value & (kSize - 1);
    return;
  }
  uint8_t old = bytes_[index_];
  bytes_[index_] = value;
  ++writes_;
  Hardware::Of(platform_).Note(
      "CMOS bank 2 register " + HexNumber(index_, 2) + ": " + HexNumber(old, 2) + " -> " + HexNumber(value, 2),
      {{"register", index_}, {"old", old}, {"value", value}});
}

// ---- Scenario configuration ------------------------------------------------------

// The CMOS contents of the first boot; it is battery-backed, so later boots
// get what the previous boot left (BuildContext::cmos).
Cmos::Contents CmosSeed(const Node &n) {
  Cmos::Contents seed{};
  if (!n.Json().is_object()) n.Fail("cmos is an object of index: byte");
  for (auto it = n.Json().begin(); it != n.Json().end(); ++it) {
    std::string pointer = MemberPointer(n.Pointer(), it.key());
    nlohmann::json key_text = it.key();
    uint64_t index = Node(key_text, pointer).Unsigned(Cmos::kSize - 1);
    seed[index] = static_cast<uint8_t>(Node(it.value(), pointer).Unsigned(0xFF));
  }
  return seed;
}

void ConfigureCmos(const Node &n, Platform *p, const BuildContext &context) {
  Cmos::Contents seed{};
  if (!n.IsAbsent()) seed = CmosSeed(n);
  // The bank as the previous boot left it wins over the description's seed.
  if (p) p->Add<Cmos>(context.cmos ? *context.cmos : seed);
}

}  // namespace hostsim
