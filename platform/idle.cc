#include "platform/idle.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/idle_host.h"

namespace vestry::platform {

namespace {

// Under the virtual clock a real poll still happens, briefly, so that threads such as the
// interrupt service get to run and descriptor-backed sources are seen.
constexpr int64_t kVirtualPollMicros = 1000;

std::vector<WakeSource*> sources;
void (*idle_hook)() = nullptr;

/// The sources' descriptors and whose they are, gathered into vectors kept from wait to wait,
/// so a waiting door allocates nothing when it wakes.
std::vector<int> fds;
std::vector<WakeSource*> fd_owners;
std::vector<bool> fd_ready;

const std::vector<int>& SourceFds() {
  fds.clear();
  fd_owners.clear();
  for (WakeSource* s : sources) {
    if (s->Fd() >= 0) {
      fds.push_back(s->Fd());
      fd_owners.push_back(s);
    }
  }
  return fds;
}

/// Waits on the sources' descriptors, then tells each one found ready; a source may add or
/// remove sources meanwhile, so each is asked only while it is still registered.
bool WaitOnSources(int64_t timeout_micros) {
  const bool any = idle_host::WaitReadable(SourceFds(), timeout_micros, &fd_ready);
  for (size_t i = 0; any && i < fd_owners.size(); ++i) {
    if (fd_ready[i] && std::find(sources.begin(), sources.end(), fd_owners[i]) != sources.end()) {
      fd_owners[i]->OnReady();
    }
  }
  return any;
}

/// The earliest scripted event of any source, or -1 when none has one coming.
int64_t EarliestEvent() {
  int64_t earliest = -1;
  for (const WakeSource* s : sources) {
    const int64_t at = s->NextEventMicros();
    if (at >= 0 && (earliest < 0 || at < earliest)) earliest = at;
  }
  return earliest;
}

void IdleReal(int64_t now, int64_t deadline) {
  int64_t until = std::min(deadline, now + kMaxIdleMicros);
  const int64_t event = EarliestEvent();
  if (event >= 0) until = std::min(until, event);
  WaitOnSources(until - now);
}

void IdleVirtual(VirtualClock& virtual_clock, int64_t now, int64_t deadline) {
  int64_t event = EarliestEvent();
  if (event >= 0 && event <= now) return;
  if (WaitOnSources(std::min(kVirtualPollMicros, deadline - now))) return;
  // The real poll took real time only; the virtual clock moves to the next moment something
  // can change, never past the deadline.
  now = virtual_clock.Micros();
  event = EarliestEvent();
  int64_t until = std::min(deadline, now + kMaxIdleMicros);
  if (event >= 0) until = std::min(until, event);
  if (until > now) virtual_clock.Advance(until - now);
}

}  // namespace

void AddWakeSource(WakeSource* s) {
  if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
}

void RemoveWakeSource(WakeSource* s) {
  std::erase(sources, s);
}

void SleepUntil(int64_t deadline_micros) {
  if (auto* virtual_clock = dynamic_cast<VirtualClock*>(&clock())) {
    const int64_t now = virtual_clock->Micros();
    if (deadline_micros > now) virtual_clock->Advance(deadline_micros - now);
  } else {
    // Only the wake-up descriptor is watched; a wake-up ends one wait, not the delay.
    for (int64_t now = MicrosNow(); now < deadline_micros; now = MicrosNow()) {
      idle_host::WaitReadable({}, deadline_micros - now);
    }
  }
  if (idle_hook != nullptr) idle_hook();
}

void SetIdleHook(void (*hook)()) {
  idle_hook = hook;
}

void IdleUntil(int64_t deadline_micros) {
  const int64_t now = MicrosNow();
  // The installed clock decides the kind of wait: the tests' clock is moved, not waited for.
  if (auto* virtual_clock = dynamic_cast<VirtualClock*>(&clock())) {
    IdleVirtual(*virtual_clock, now, deadline_micros);
  } else {
    IdleReal(now, deadline_micros);
  }
  if (idle_hook != nullptr) idle_hook();
}

}  // namespace vestry::platform
