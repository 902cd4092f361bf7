#include "platform/clock.h"

#include <algorithm>
#include <chrono>

namespace vestry::platform {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
// A tick is 92/1675 s: ticks = micros * 1675 / (92 * 10^6).
constexpr int64_t kTickNumerator = 1675;
constexpr int64_t kTickDenominator = 92 * kMicrosPerSecond;

HostClock hostClock;
Clock* installed = &hostClock;

int64_t MicrosOfDay(const DateTime& t) {
  return ((t.hour * 60 + t.minute) * 60 + t.second) * kMicrosPerSecond + t.micros;
}

/// A count of microseconds brought into one day, also when it is negative.
int64_t WithinDay(int64_t micros) {
  const int64_t ofDay = micros % kMicrosPerDay;
  return ofDay < 0 ? ofDay + kMicrosPerDay : ofDay;
}

std::chrono::sys_days DaysOf(const DateTime& t) {
  return std::chrono::year_month_day{std::chrono::year{t.year}, std::chrono::month{t.month},
                                     std::chrono::day{t.day}};
}

}  // namespace

Clock& clock() {
  return *installed;
}
void SetClock(Clock* c) {
  installed = c != nullptr ? c : &hostClock;
}

int32_t TicksOfMicros(int64_t microsOfDay) {
  const int64_t ticks = microsOfDay * kTickNumerator / kTickDenominator;
  return static_cast<int32_t>(std::min<int64_t>(ticks, kTicksPerDay - 1));
}

int32_t TicksOfDay(const DateTime& t) {
  return TicksOfMicros(MicrosOfDay(t));
}

int32_t BiosTicks() {
  return TicksOfMicros(clock().SteadyMicrosOfDay());
}

DateTime SteadyTimeOfDay() {
  const int64_t ofDay = clock().SteadyMicrosOfDay();
  const int64_t seconds = ofDay / kMicrosPerSecond;
  DateTime t;
  t.hour = static_cast<uint8_t>(seconds / 3600);
  t.minute = static_cast<uint8_t>(seconds / 60 % 60);
  t.second = static_cast<uint8_t>(seconds % 60);
  t.micros = static_cast<uint32_t>(ofDay % kMicrosPerSecond);
  return t;
}

// Set up once, at the program's start: the time of day as the wall clock shows it then.
HostClock::HostClock() : dayMinusSteady_(MicrosOfDay(Now()) - Micros()) {}

int64_t HostClock::SteadyMicrosOfDay() {
  return WithinDay(Micros() + dayMinusSteady_);
}
int64_t MicrosNow() {
  return clock().Micros();
}
DateTime LocalNow() {
  return clock().Now();
}

VirtualClock::VirtualClock(DateTime start) {
  SetNow(start);
}

void VirtualClock::SetNow(const DateTime& t) {
  const int64_t days = DaysOf(t).time_since_epoch().count();
  wallMinusSteady_ = days * kMicrosPerDay + MicrosOfDay(t) - micros_;
  dayMinusSteady_ = MicrosOfDay(t) - micros_;
}

int64_t VirtualClock::SteadyMicrosOfDay() {
  return WithinDay(micros_ + dayMinusSteady_);
}

DateTime VirtualClock::Now() {
  const int64_t wall = micros_ + wallMinusSteady_;
  // Floor division, so times before 1970 still land on the right day.
  int64_t days = wall / kMicrosPerDay;
  int64_t ofDay = wall % kMicrosPerDay;
  if (ofDay < 0) {
    ofDay += kMicrosPerDay;
    --days;
  }
  const std::chrono::sys_days date{std::chrono::days{days}};
  const std::chrono::year_month_day ymd{date};
  const int64_t seconds = ofDay / kMicrosPerSecond;
  DateTime t;
  t.year = static_cast<uint16_t>(static_cast<int>(ymd.year()));
  t.month = static_cast<uint8_t>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<uint8_t>(static_cast<unsigned>(ymd.day()));
  t.weekday = static_cast<uint8_t>(std::chrono::weekday{date}.c_encoding());
  t.hour = static_cast<uint8_t>(seconds / 3600);
  t.minute = static_cast<uint8_t>(seconds / 60 % 60);
  t.second = static_cast<uint8_t>(seconds % 60);
  t.micros = static_cast<uint32_t>(ofDay % kMicrosPerSecond);
  return t;
}

}  // namespace vestry::platform
