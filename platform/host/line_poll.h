#pragma once
// The interrupt service's sleep (line_poll_linux.cc): poll() on what the lines wait for and on
// a wake-up descriptor that other threads signal, and a timer they may set.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/host/host_line.h"

namespace vestry::platform {

class LinePoller {
 public:
  LinePoller();
  ~LinePoller();
  LinePoller(const LinePoller&) = delete;
  LinePoller& operator=(const LinePoller&) = delete;

  /// Makes a Wait in progress (or the next one) return. Safe from any thread.
  void Kick();
  /// Makes a Wait return once micros have passed, unless CancelKick comes first; a kick set
  /// already is moved. Safe from any thread.
  void KickAfter(int64_t micros);
  void CancelKick();
  /// At most this many lines in one wait: one for each of the bus's chip slots.
  static constexpr size_t kMaxWaits = 16;
  /// Blocks until a descriptor of waits is ready, Kick was called (the kick is consumed), the
  /// shortest recheck time of waits passes or timeout_micros pass (negative: no limit).
  void Wait(std::span<const LineWait> waits, int64_t timeoutMicros);
  void Wait(const LineWait& wait, int64_t timeoutMicros) { Wait({&wait, 1}, timeoutMicros); }
  /// Wait with no line: only a kick or the timer ends it.
  void WaitForKick() { Wait(std::span<const LineWait>{}, -1); }

 private:
  int wakeFd_ = -1;
  int timerFd_ = -1;
};

}  // namespace vestry::platform
