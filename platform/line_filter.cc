#include "platform/line_filter.h"

#include <chrono>
#include <cstdint>

#include "platform/line_poll.h"

namespace vestry::platform {

namespace {

constexpr auto kHangupFlushTime = std::chrono::seconds(2);
constexpr int64_t kHangupFlushSliceMicros = 50'000;

}  // namespace

void FlushPending(HostLine& inner, std::string& pending) {
  if (pending.empty()) return;
  if (inner.HungUp()) {
    pending.clear();
    return;
  }
  pending.erase(0, inner.Write(reinterpret_cast<const uint8_t*>(pending.data()), pending.size()));
}

void FlushPendingBeforeHangup(HostLine& inner, std::string& pending) {
  const auto until = std::chrono::steady_clock::now() + kHangupFlushTime;
  FlushPending(inner, pending);
  if (pending.empty()) return;
  LinePoller poller;
  while (!pending.empty() && !inner.HungUp() && std::chrono::steady_clock::now() < until) {
    poller.Wait({inner.Wait(false)}, kHangupFlushSliceMicros);
    inner.Refresh();
    FlushPending(inner, pending);
  }
}

}  // namespace vestry::platform
