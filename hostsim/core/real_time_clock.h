// The platform's time keeping: the real-time clock, its wake-up alarm and the
// high part of the monotonic counter.
//
// RealTimeClock fills these slots of EFI_RUNTIME_SERVICES:
//
//   GetTime          the clock: the configured epoch plus the platform's
//                    virtual time plus what SetTime moved it by, in whole
//                    seconds; the time zone and daylight bits SetTime gave.
//                    Capabilities (optional): 1 Hz, 50 ppm, not set to zero.
//                    EFI_INVALID_PARAMETER for a null Time.
//   SetTime          EFI_INVALID_PARAMETER for a null or invalid time (a date
//                    that does not exist, a field out of range, a time zone
//                    outside -1440..1440 that is not EFI_UNSPECIFIED_TIMEZONE,
//                    unknown daylight bits); traced in category "rtc", e.g.
//                    "SetTime 2028-02-29 23:59:50".
//   GetWakeupTime, SetWakeupTime
//                    EFI_UNSUPPORTED: the modelled clock has no wake-up alarm.
//   GetNextHighMonotonicCount
//                    the configured high count plus one per call;
//                    EFI_DEVICE_ERROR once the counter has worn out
//                    (0xFFFFFFFF), EFI_INVALID_PARAMETER for a null pointer.
#ifndef AMTBOOT_HOSTSIM_CORE_REAL_TIME_CLOCK_H
#define AMTBOOT_HOSTSIM_CORE_REAL_TIME_CLOCK_H

#include <cstdint>

#include "hostsim/core/platform.h"

namespace hostsim {

struct RealTimeClockConfig {
  // The real-time clock at virtual time 0, in seconds since 1970-01-01 UTC
  // (default 2026-01-01 00:00:00). A runner that wants the clock to run on
  // across boots passes the previous boot's RtcSeconds().
  int64_t rtc_epoch_seconds = 1767225600;
  // The high 32 bits of the monotonic counter before the first call.
  uint32_t high_monotonic_count = 0;
};

class RealTimeClock : public Component {
 public:
  explicit RealTimeClock(Platform &platform, RealTimeClockConfig config = {});
  ~RealTimeClock() override = default;

  // The real-time clock now, in seconds since 1970-01-01 UTC.
  int64_t RtcSeconds() const;

  // The services, as the EFIAPI slots call them.
  EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  EFI_STATUS SetTime(const EFI_TIME *time);
  EFI_STATUS GetNextHighMonotonicCount(UINT32 *high_count);

 private:
  RealTimeClockConfig config_;
  int64_t rtc_offset_seconds_ = 0;  // added by SetTime
  INT16 time_zone_ = 0x07FF;        // EFI_UNSPECIFIED_TIMEZONE
  UINT8 daylight_ = 0;
  uint32_t high_count_ = 0;
};

}  // namespace hostsim

#endif
