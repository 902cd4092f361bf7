#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host/line_poll.h"
#include "platform/machine/check.h"

namespace vestry::platform {

LinePoller::LinePoller()
    : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      timerFd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (wakeFd_ < 0 || timerFd_ < 0) {
    // Without them the interrupt service could not be woken: nothing sensible can go on.
    std::perror("eventfd");
    std::abort();
  }
}

LinePoller::~LinePoller() {
  close(wakeFd_);
  close(timerFd_);
}

void LinePoller::KickAfter(int64_t micros) {
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  at.it_value.tv_nsec = static_cast<long>(micros % 1'000'000 * 1000);
  if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
  [[maybe_unused]] const int r = timerfd_settime(timerFd_, 0, &at, nullptr);
}

void LinePoller::CancelKick() {
  const itimerspec off{};
  [[maybe_unused]] const int r = timerfd_settime(timerFd_, 0, &off, nullptr);
}

void LinePoller::Kick() {
  const uint64_t one = 1;
  // A full counter already wakes the waiter, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

void LinePoller::Wait(std::span<const LineWait> waits, int64_t timeoutMicros) {
  VESTRY_CHECK(waits.size() <= kMaxWaits, "more lines than the bus has chip slots");
  // On the stack: the bus's thread sleeps here, and an allocation there would give it a heap
  // arena of its own.
  std::array<pollfd, 2 + 3 * kMaxWaits> fds;
  size_t count = 0;
  fds[count++] = {wakeFd_, POLLIN, 0};
  fds[count++] = {timerFd_, POLLIN, 0};
  for (const LineWait& w : waits) {
    if (w.readFd >= 0) fds[count++] = {w.readFd, POLLIN, 0};
    if (w.writeFd >= 0) fds[count++] = {w.writeFd, POLLOUT, 0};
    if (w.hangupFd >= 0) fds[count++] = {w.hangupFd, POLLRDHUP, 0};
    if (w.recheckMicros >= 0) {
      timeoutMicros =
          timeoutMicros < 0 ? w.recheckMicros : std::min(timeoutMicros, w.recheckMicros);
    }
  }
  const int timeoutMs =
      timeoutMicros < 0
          ? -1
          : static_cast<int>(std::min<int64_t>((timeoutMicros + 999) / 1000, 1'000'000));
  if (poll(fds.data(), count, timeoutMs) <= 0) return;
  uint64_t counter = 0;
  if (fds[0].revents & POLLIN) {
    [[maybe_unused]] const ssize_t n = read(wakeFd_, &counter, sizeof counter);
  }
  if (fds[1].revents & POLLIN) {
    [[maybe_unused]] const ssize_t n = read(timerFd_, &counter, sizeof counter);
  }
}

}  // namespace vestry::platform
