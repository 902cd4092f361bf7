#pragma once
// The host side of the idle wait (idle_linux.cc): the wake-up descriptor and the poll.

#include <cstdint>
#include <vector>

#include "platform/machine/idle.h"

namespace vestry::platform::idle_host {

/// Waits until one of fds or the wake-up descriptor is ready (or has hung up) or timeout
/// microseconds (0 or less: no wait) have passed. A pending wake-up is consumed. True when
/// something was ready. When ready is given, (*ready)[i] tells whether fds[i] was.
bool WaitReady(const std::vector<WaitFd>& fds, int64_t timeoutMicros,
               std::vector<bool>* ready = nullptr);

/// Hands the pages of heap memory the program has freed back to the system.
void ReturnFreedMemory();

}  // namespace vestry::platform::idle_host
