#include "hostsim/hardware/rtc_ports.h"

#include "hostsim/core/real_time_clock.h"

namespace hostsim {

RtcPorts::RtcPorts(Platform &platform) : Component(platform) {
  Hardware::Of(platform).ClaimPorts(kIndexPort, 2, this, "RTC (CMOS bank 1)");
}

uint8_t RtcPorts::PortRead(uint16_t port) {
  if (port == kIndexPort) return index_;
  const bool time_register = index_ <= 0x0A || index_ == 0x32;
  if (!time_register) {
    switch (index_) {
      case 0x0B: return status_b_;
      case 0x0C: return 0;
      case 0x0D: return 0x80;
      default: return ram_[index_];
    }
  }
  platform_.GetClock().PollRead();
  if (index_ == 0x0A) return 0x26;
  if (index_ == 0x01 || index_ == 0x03 || index_ == 0x05) return 0;  // alarms
  EFI_TIME now{};
  RealTimeClock *rtc = platform_.Find<RealTimeClock>();
  if (rtc == nullptr || EFI_ERROR(rtc->GetTime(&now, nullptr))) return 0;
  unsigned value = 0;
  switch (index_) {
    case 0x00: value = now.Second; break;
    case 0x02: value = now.Minute; break;
    case 0x04: value = now.Hour; break;
    case 0x06: value = static_cast<unsigned>(rtc->RtcSeconds() / 86400 + 4) % 7 + 1; break;  // 1970-01-01 was a Thursday
    case 0x07: value = now.Day; break;
    case 0x08: value = now.Month; break;
    case 0x09: value = now.Year % 100; break;
    case 0x32: value = now.Year / 100; break;
  }
  if (status_b_ & 0x04) return static_cast<uint8_t>(value);
  return static_cast<uint8_t>((value / 10) << 4 | value % 10);
}

void RtcPorts::PortWrite(uint16_t port, uint8_t value) {
  if (port == kIndexPort) {
    index_ = value & 0x7F;
    return;
  }
  if (index_ == 0x0B) {
    status_b_ = static_cast<uint8_t>(0x02 | (value & 0x04));
  } else if (index_ > 0x0D && index_ != 0x32) {
    ram_[index_] = value;
  }
}

}  // namespace hostsim
