#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/idle_host.h"
#include "platform/machine/idle.h"

namespace vestry::platform {

namespace {

// Made before main, so WakeIdle never has to create it (it may run in a signal handler).
const int kWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

}  // namespace

void WakeIdle() {
  const int savedErrno = errno;  // a signal handler must leave errno as it found it
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(kWakeFd, &one, sizeof one);
  errno = savedErrno;
}

namespace idle_host {

bool WaitReady(const std::vector<WaitFd>& fds, int64_t timeoutMicros, std::vector<bool>* ready) {
  // Kept from wait to wait: only the thread that idles polls through here.
  static thread_local std::vector<pollfd> polled;
  polled.clear();
  polled.push_back({kWakeFd, POLLIN, 0});
  for (const WaitFd& w : fds) {
    // Neither: only the far end's going (its half-close too) wakes the wait.
    const short events = static_cast<short>(
        !w.read && !w.write ? POLLRDHUP : (w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
    polled.push_back({w.fd, events, 0});
  }
  if (timeoutMicros < 0) timeoutMicros = 0;
  const timespec timeout{static_cast<time_t>(timeoutMicros / 1'000'000),
                         static_cast<long>(timeoutMicros % 1'000'000 * 1000)};
  const int found = ppoll(polled.data(), polled.size(), &timeout, nullptr);
  if (ready != nullptr) {
    ready->assign(fds.size(), false);
    for (size_t i = 0; found > 0 && i < fds.size(); ++i) (*ready)[i] = polled[i + 1].revents != 0;
  }
  if (found <= 0) return false;  // time-out, or a signal (which calls WakeIdle anyway)
  if (polled[0].revents != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(kWakeFd, &count, sizeof count);
  }
  return true;
}

void ReturnFreedMemory() {
  malloc_trim(0);
}

}  // namespace idle_host

}  // namespace vestry::platform
