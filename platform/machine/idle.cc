#include "platform/machine/idle.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/host/idle_host.h"
#include "platform/machine/clock.h"

namespace vestry::platform {

namespace {

// Under the virtual clock a real poll still happens, briefly, so that other threads (a caller's
// in a test, the bus's service) get to run and descriptor-backed sources are seen.
constexpr int64_t kVirtualPollMicros = 1000;

constexpr int64_t kLongWaitMicros = 1'000'000;

/// The idle wait's sources and what one wait watches.
struct IdleState {
  std::vector<WakeSource*> sources;
  void (*idleHook)() = nullptr;
  /// What the wait watches and whose descriptor each is (null: one a source's Serve needs),
  /// gathered into vectors kept from wait to wait, so a waiting door allocates nothing when it
  /// wakes. withFd false: only what the sources' Serve needs (a delay).
  std::vector<WaitFd> fds;
  std::vector<WakeSource*> fdOwners;
  std::vector<bool> fdReady;
};
IdleState idleState;

const std::vector<WaitFd>& WatchedFds(bool withFd) {
  idleState.fds.clear();
  idleState.fdOwners.clear();
  for (WakeSource* s : idleState.sources) {
    if (withFd && s->Fd() >= 0) {
      idleState.fds.push_back({.fd = s->Fd()});
      idleState.fdOwners.push_back(s);
    }
    s->AddServeFds(idleState.fds);
    idleState.fdOwners.resize(idleState.fds.size(), nullptr);
  }
  return idleState.fds;
}

/// Waits on what WatchedFds gives, then tells each source whose Fd was found ready; a source
/// may add or remove sources meanwhile, so each is asked only while it is still registered.
bool WaitOnSources(bool withFd, int64_t timeoutMicros) {
  WatchedFds(withFd);
  for (size_t i = 0; i < idleState.sources.size(); ++i) idleState.sources[i]->BeforeBlock();
  // A wait that may be long is the program waiting for a person. The heap pages freed since
  // the last such wait (start-up's listings, file buffers, whole screens) go back to the
  // system then, after what the sources had to send, and a waiting program holds only what it
  // uses.
  if (timeoutMicros >= kLongWaitMicros) idle_host::ReturnFreedMemory();
  const bool any = idle_host::WaitReady(idleState.fds, timeoutMicros, &idleState.fdReady);
  for (size_t i = 0; any && i < idleState.fds.size(); ++i) {
    if (idleState.fdReady[i] && idleState.fds[i].ready != nullptr) *idleState.fds[i].ready = true;
  }
  for (size_t i = 0; any && i < idleState.fdOwners.size(); ++i) {
    if (idleState.fdReady[i] && idleState.fdOwners[i] != nullptr &&
        std::find(idleState.sources.begin(), idleState.sources.end(), idleState.fdOwners[i]) !=
            idleState.sources.end()) {
      idleState.fdOwners[i]->OnReady();
    }
  }
  return any;
}

/// The earliest scripted event of any source, or -1 when none has one coming.
int64_t EarliestEvent() {
  int64_t earliest = -1;
  for (const WakeSource* s : idleState.sources) {
    const int64_t at = s->NextEventMicros();
    if (at >= 0 && (earliest < 0 || at < earliest)) earliest = at;
  }
  return earliest;
}

/// Every source's own work, on this thread; true when one of them did something.
bool ServeSources(bool woken) {
  bool served = false;
  // By index: a source's work may not add or remove sources, but stays safe if it does.
  for (size_t i = 0; i < idleState.sources.size(); ++i)
    served |= idleState.sources[i]->Serve(woken);
  return served;
}

void EndSourceWaits() {
  for (size_t i = 0; i < idleState.sources.size(); ++i) idleState.sources[i]->EndWait();
}

/// The end of a wait from now: the deadline, the longest wait, or the next scripted event.
int64_t WaitEnd(int64_t now, int64_t deadline) {
  int64_t until = std::min(deadline, now + kMaxIdleMicros);
  const int64_t event = EarliestEvent();
  if (event >= 0) until = std::min(until, event);
  return until;
}

/// How a wait passes the time, from now to deadline (both Micros).
class Waiter {
 public:
  virtual ~Waiter() = default;
  /// The wait of IdleUntil, the sources served already.
  virtual void Idle(int64_t now, int64_t deadline) = 0;
  /// The wait of SleepUntil.
  virtual void Sleep(int64_t now, int64_t deadline) = 0;
};

class HostWaiter final : public Waiter {
 public:
  void Idle(int64_t now, int64_t deadline) override {
    if (WaitOnSources(true, WaitEnd(now, deadline) - now)) ServeSources(true);
  }

  void Sleep(int64_t now, int64_t deadline) override {
    // A wake-up or a served source ends one wait, not the delay.
    for (; now < deadline; now = MicrosNow()) {
      if (WaitOnSources(false, deadline - now)) ServeSources(true);
    }
  }
};

// The clock moves instead of real time passing.
class VirtualWaiter final : public Waiter {
 public:
  explicit VirtualWaiter(ManualClock& c) : clock_(c) {}

  // The real poll takes real time only; then the clock moves to the next moment something can
  // change, never past the deadline.
  void Idle(int64_t now, int64_t deadline) override {
    const int64_t event = EarliestEvent();
    if (event >= 0 && event <= now) return;
    if (WaitOnSources(true, std::min(kVirtualPollMicros, deadline - now))) {
      ServeSources(true);
      return;
    }
    now = clock_.Micros();
    Advance(now, WaitEnd(now, deadline));
  }

  void Sleep(int64_t now, int64_t deadline) override {
    if (WaitOnSources(false, 0)) ServeSources(true);
    Advance(now, deadline);
  }

 private:
  void Advance(int64_t now, int64_t until) {
    if (until > now) clock_.Advance(until - now);
  }

  ManualClock& clock_;
};

HostWaiter hostWaiter;
std::unique_ptr<VirtualWaiter> virtualWaiter;
Waiter* waiter = &hostWaiter;

}  // namespace

void AddWakeSource(WakeSource* s) {
  if (std::find(idleState.sources.begin(), idleState.sources.end(), s) == idleState.sources.end())
    idleState.sources.push_back(s);
}

void RemoveWakeSource(WakeSource* s) {
  std::erase(idleState.sources, s);
}

void InstallHostIdleWait() {
  waiter = &hostWaiter;
}

void InstallVirtualIdleWait(ManualClock& c) {
  virtualWaiter = std::make_unique<VirtualWaiter>(c);
  waiter = virtualWaiter.get();
}

void SleepUntil(int64_t deadlineMicros) {
  ServeSources(false);
  const int64_t now = MicrosNow();
  if (deadlineMicros > now) waiter->Sleep(now, deadlineMicros);
  EndSourceWaits();
  if (idleState.idleHook != nullptr) idleState.idleHook();
}

void SetIdleHook(void (*hook)()) {
  idleState.idleHook = hook;
}

void IdleUntil(int64_t deadlineMicros) {
  // Work a source does here may be what the program waits for: then there is no wait.
  if (!ServeSources(false)) waiter->Idle(MicrosNow(), deadlineMicros);
  EndSourceWaits();
  if (idleState.idleHook != nullptr) idleState.idleHook();
}

}  // namespace vestry::platform
