#pragma once
// Giving up the processor while the door waits. IdleUntil blocks in poll() on every registered
// source (the local keyboard, the caller's line, the interrupt service's wake-up descriptor)
// until one of them has something or the deadline passes, never longer than a quarter of a
// second. Under the virtual clock it advances the clock instead: to the deadline, or to the
// next moment a scripted source has something, whichever comes first.

#include <cstdint>

namespace vestry::platform {

constexpr int64_t kMaxIdleMicros = 250'000;

/// Something the idle wait watches.
class WakeSource {
 public:
  virtual ~WakeSource() = default;
  /// A descriptor that becomes readable when the source has something, or -1.
  virtual int Fd() const { return -1; }
  /// For scripted sources: the steady time (Micros) at which the source next has something,
  /// or a negative value when it has nothing coming. A time not after now means ready now.
  virtual int64_t NextEventMicros() const { return -1; }
  /// Called by the idle wait, on its own thread, when Fd() was found readable or hung up: for a
  /// source that must act on its descriptor even while nobody asks it (a listening socket).
  virtual void OnReady() {}
};

void AddWakeSource(WakeSource* s);
void RemoveWakeSource(WakeSource* s);

/// Blocks until a source is ready, deadline (in Micros) passes or kMaxIdleMicros have passed.
void IdleUntil(int64_t deadline_micros);

/// Waits until the steady clock reaches deadline whatever the sources have: a delay leaves keys
/// and the caller's bytes waiting, as the PC's delay loop left them in their buffers. Under the
/// virtual clock the clock is moved to the deadline. The idle hook runs as in IdleUntil.
void SleepUntil(int64_t deadline_micros);

/// Wakes a thread blocked in IdleUntil; safe from any thread and from a signal handler.
void WakeIdle();

/// Called at the end of every IdleUntil, so the local screen is drawn while the door waits.
void SetIdleHook(void (*hook)());

}  // namespace vestry::platform
