#pragma once
// The clock: the BIOS tick count of the time of day and the wall-clock date and time. The host
// clock reads the system's; the virtual clock of the tests moves only when a test moves it or
// when the program waits (IdleUntil), so minutes and midnights pass in milliseconds.

#include <cstdint>

namespace vestry::platform {

/// BIOS ticks are 92/1675 s long and the count starts again at 0 at this value (midnight).
constexpr int32_t kTicksPerDay = 1573040;

struct DateTime {
  uint16_t year = 1995;
  uint8_t month = 1;    ///< 1 to 12
  uint8_t day = 1;      ///< 1 to 31
  uint8_t weekday = 0;  ///< 0 = Sunday
  uint8_t hour = 0, minute = 0, second = 0;
  uint32_t micros = 0;  ///< within the second
};

class Clock {
 public:
  virtual ~Clock() = default;
  /// Microseconds on a steady count (never goes back); the base of every wait.
  virtual int64_t Micros() = 0;
  /// Local date and time now.
  virtual DateTime Now() = 0;
};

/// The installed clock (host or virtual).
Clock& clock();
void SetClock(Clock* c);

/// Local time of day as BIOS ticks, 0 to kTicksPerDay - 1 (the last fifth of a second of the
/// day stays at kTicksPerDay - 1, since 86400 s hold a few ticks more than the count allows).
int32_t BiosTicks();
/// Shorthands for clock().Micros() and clock().Now().
int64_t MicrosNow();
DateTime LocalNow();

/// Ticks of the given time of day (hour, minute, second, micros).
int32_t TicksOfDay(const DateTime& t);

/// The system's clock: CLOCK_MONOTONIC and the local wall clock.
class HostClock final : public Clock {
 public:
  int64_t Micros() override;
  DateTime Now() override;
};

/// The tests' clock. It starts at the given date and time (its weekday is computed from the
/// date; the one given is ignored); Advance moves both counts.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(DateTime start = {});
  int64_t Micros() override { return micros_; }
  DateTime Now() override;
  void Advance(int64_t micros) { micros_ += micros; }
  /// Sets the wall clock to t (weekday computed) without moving the steady count.
  void SetNow(const DateTime& t);

 private:
  int64_t micros_ = 1'000'000;
  /// Local wall time in microseconds since 1970-01-01 00:00, less the steady count.
  int64_t wall_minus_steady_ = 0;
};

}  // namespace vestry::platform
