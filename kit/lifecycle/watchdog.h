#pragma once
// The key wait and the call watchdog: carrier, inactivity and time limit checked on every cycle.

#include <cstdint>

namespace vestry {

/// A key from either side, never 0; may end the program instead.
uint8_t WaitKey();
/// WaitKey plus the caller's ANSI cursor keys, then the local type-ahead emptied.
uint8_t GetKey();
/// Minutes the caller has left.
int16_t TimeLeft();
/// Program start: the watchdog's own state to its start values.
void ResetWatchdog();

}  // namespace vestry
