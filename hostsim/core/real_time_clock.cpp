/*
 * Keeps no running time of its own: the current second is the sum of the configured epoch, an
 * offset and the platform's virtual clock, so time moves only when that clock does. Setting the
 * clock changes the offset and nothing else in that sum, while reading it splits the sum into a
 * calendar date and time of day. The services in the runtime table are plain functions that run
 * CheckServiceCall first and then, where there is something to model, forward to the RealTimeClock
 * of the current platform. The two date conversions are inverses of each other and must be changed
 * together.
 */
#include "hostsim/core/real_time_clock.h"

#include <cstdio>

#include "hostsim/core/service_rules.h"

namespace hostsim {

namespace {

constexpr INT16 kUnspecifiedTimeZone = 0x07FF;

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at the end: 1970-01-01 becomes year
  // 1969, month index 10, day 306, which gives 719468 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down and keep
  // yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 it gives 145999 / 365 = 399, where 400 would come out without it.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Looked up at every call, because the table's functions receive no object pointer; the platform
// current at that moment answers.
RealTimeClock &Self() { return Platform::Current().Get<RealTimeClock>(); }

EFI_STATUS EFIAPI GetTimeThunk(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  CheckServiceCall(Service::GetTime);
  return Self().GetTime(Time, Capabilities);
}
EFI_STATUS EFIAPI SetTimeThunk(EFI_TIME *Time) {
  CheckServiceCall(Service::SetTime);
  return Self().SetTime(Time);
}
EFI_STATUS EFIAPI GetWakeupTimeThunk(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time) {
  CheckServiceCall(Service::GetWakeupTime);
  return EFI_UNSUPPORTED;  // the modelled RTC has no wake-up alarm
}
EFI_STATUS EFIAPI SetWakeupTimeThunk(BOOLEAN Enable, EFI_TIME *Time) {
  CheckServiceCall(Service::SetWakeupTime);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetNextHighMonotonicCountThunk(UINT32 *HighCount) {
  CheckServiceCall(Service::GetNextHighMonotonicCount);
  return Self().GetNextHighMonotonicCount(HighCount);
}

}  // namespace

RealTimeClock::RealTimeClock(Platform &platform, RealTimeClockConfig config)
    : Component(platform), config_(config), high_count_(config.high_monotonic_count) {
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  rt->GetTime = GetTimeThunk;
  rt->SetTime = SetTimeThunk;
  rt->GetWakeupTime = GetWakeupTimeThunk;
  rt->SetWakeupTime = SetWakeupTimeThunk;
  rt->GetNextHighMonotonicCount = GetNextHighMonotonicCountThunk;
}

int64_t RealTimeClock::RtcSeconds() const {
  return config_.rtc_epoch_seconds + rtc_offset_seconds_ + static_cast<int64_t>(platform_.GetClock().NowUs() / 1000000);
}

EFI_STATUS RealTimeClock::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  // The clock keeps local time; with a time zone set the stored seconds are
  // local seconds as well, so no conversion is done here.
  int64_t seconds = RtcSeconds();
  // Rounds down for times before 1970 so that rest stays within 0..86399: -1 second gives day -1
  // and rest 86399, that is 1969-12-31 23:59:59.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  *time = EFI_TIME{};
  time->Year = static_cast<UINT16>(year);
  time->Month = static_cast<UINT8>(month);
  time->Day = static_cast<UINT8>(day);
  time->Hour = static_cast<UINT8>(rest / 3600);
  time->Minute = static_cast<UINT8>(rest / 60 % 60);
  time->Second = static_cast<UINT8>(rest % 60);
  time->Nanosecond = 0;
  time->TimeZone = time_zone_;
  time->Daylight = daylight_;
  if (capabilities != nullptr) {
    capabilities->Resolution = 1;       // 1 Hz, as a PC RTC counts
    capabilities->Accuracy = 50000000;  // 50 ppm, in units of 1e-6 ppm
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RealTimeClock::SetTime(const EFI_TIME *time) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  // The month range has to be tested before DaysInMonth, which uses the month as an array index.
  bool valid = time->Year >= 1900 && time->Year <= 9999 && time->Month >= 1 && time->Month <= 12 && time->Day >= 1 &&
               time->Day <= DaysInMonth(time->Year, time->Month) && time->Hour <= 23 && time->Minute <= 59 &&
               time->Second <= 59 && time->Nanosecond <= 999999999 &&
               (time->TimeZone == kUnspecifiedTimeZone || (time->TimeZone >= -1440 && time->TimeZone <= 1440)) &&
               (time->Daylight & ~0x3) == 0;
  if (!valid) return EFI_INVALID_PARAMETER;
  int64_t wanted =
      DaysFromCivil(time->Year, time->Month, time->Day) * 86400 + time->Hour * 3600 + time->Minute * 60 + time->Second;
  // RtcSeconds() already contains the old offset, so only the difference is added: with offset 600
  // and the clock at 1610, setting 1510 leaves offset 500.
  rtc_offset_seconds_ += wanted - RtcSeconds();
  time_zone_ = time->TimeZone;
  daylight_ = time->Daylight;
  char buf[64];
  std::snprintf(buf, sizeof buf, "SetTime %04u-%02u-%02u %02u:%02u:%02u", time->Year, time->Month, time->Day,
                time->Hour, time->Minute, time->Second);
  platform_.GetTrace().Add("rtc", buf, {{"call", "SetTime"}});
  return EFI_SUCCESS;
}

EFI_STATUS RealTimeClock::GetNextHighMonotonicCount(UINT32 *high_count) {
  if (high_count == nullptr) return EFI_INVALID_PARAMETER;
  // Tested before the increment, so 0xFFFFFFFF is still handed out once and the counter then stays
  // there instead of wrapping to 0. Starting from 0, the first call returns 1.
  if (high_count_ == UINT32_MAX) return EFI_DEVICE_ERROR;  // the counter has worn out
  *high_count = ++high_count_;
  return EFI_SUCCESS;
}

}  // namespace hostsim
