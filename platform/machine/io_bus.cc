// The I/O bus with the interrupt controllers and the emulated chips behind it, the vector
// table, "interrupts disabled", the BIOS's machine identification, and the interrupt service:
// the work of moving bytes between each chip and its line and running the installed handler
// when a chip raises its IRQ.
//
// The service runs on whichever thread is free to: the main thread while it waits in the idle
// wait (a key and its echo cost that one wake-up, and the echo leaves in one write), else a
// thread of the bus's own. That thread stands down while the main thread waits; what the main
// thread starts outside its wait (bytes written, a transmitter restarted) waits for its next
// idle wait, which comes within microseconds when it answers a key and every output buffer's
// worth during a long screen. Only once the main thread has stayed out of its wait longer than
// kServiceFallbackMicros does the bus's thread watch the lines and take the work up, looking
// at the main thread's work again at most every kServiceFallbackMicros. That holds from the
// thread's start: it begins by waiting, so a door's start-up does not share the chips with it.

#include "platform/machine/io_bus.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/host/line_poll.h"
#include "platform/machine/check.h"
#include "platform/machine/chip_handle.h"
#include "platform/machine/clock.h"
#include "platform/machine/idle.h"
#include "platform/machine/pic.h"
#include "platform/machine/uart_chip.h"

namespace vestry::platform {

namespace bus_detail {
std::array<ChipSlot, kChipSlots> chips;
ChipSlot noChip;
constinit thread_local bool interruptsHeld = false;
}  // namespace bus_detail

namespace {

/// What a port that nobody answers reads: nothing drives the bus.
constexpr uint8_t kFloatingBus = 0xFF;
constexpr uint8_t kAtModel = 0xFC;
constexpr uint8_t kAtSubmodel = 0x01;
/// How long the chips' last bytes may take to leave when they are removed, in real time (the
/// tests' virtual clock does not move while this waits).
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr int64_t kDrainSliceMicros = 50'000;

using bus_detail::chips;
using bus_detail::ChipSlot;
using bus_detail::interruptsHeld;

/// How long work the main thread started may wait for its next idle wait before the bus's
/// thread does it: about the cadence at which the local screen is drawn.
constexpr int64_t kServiceFallbackMicros = 20'000;

/// The bus's state, shared by every thread that reaches the bus.
struct IoBusState {
  // The bus lock guards the chips' ownership and IRQs, the controllers, the vectors and the
  // handler table. It is never taken while a chip's own lock is held.
  std::mutex busMutex;
  std::vector<std::unique_ptr<UartChip>> ownedChips;
  InterruptControllers controllers;
  std::array<uint32_t, 256> vectors{};
  std::vector<InterruptHandler> handlers;

  // Also the chips' guard: the driver holds it around its register accesses anyway.
  std::mutex interruptsMutex;

  /// The service runs from the program's first access to a port on: a door that never touches
  /// the chips (it uses the FOSSIL service) has no thread for them and no poller.
  std::mutex startMutex;
  /// The interrupt service runs; the first port access starts it.
  std::atomic<bool> serviceStarted{false};
  std::atomic<bool> serviceLost{false};  ///< the service thread was parked by a fault
  std::atomic<bool> stopping{false};
  std::atomic<bool> kicked{false};
  /// Only the service thread reads and writes it (a handler it runs kicks it), so no ordering:
  /// the chip raises its line once a byte, and this costs no fence each time.
  std::atomic<bool> rescan{false};

  // The service on the waiting thread. waiterServing: a thread serves the chips in its idle
  // wait, so the bus's thread stands down; serviceActive: the bus's thread watches the lines;
  // fallbackSet: the main thread has work waiting and the poller's timer is set for it.
  std::atomic<bool> waiterServing{false};
  std::atomic<bool> serviceActive{false};
  std::atomic<bool> fallbackSet{false};
  /// When the waiting thread last set the fallback (steady time, microseconds); only it reads it.
  int64_t fallbackSetAt = 0;
  /// One thread at a time moves bytes between the chips and their lines.
  std::mutex serviceMutex;
};
IoBusState busState;

/// What the bus knows of the thread that reaches it.
struct BusThreadState {
  bool onServiceThread = false;
  /// The main thread: its work waits for its next idle wait.
  bool onWaitingThread = false;
  /// The thread is serving the chips in its idle wait now.
  bool servingHere = false;
  bool rescanHere = false;
};
constinit thread_local BusThreadState busThreadState;

void StopService();

// The interrupt service's thread and the poller it sleeps in. The platform's end stops it; a
// process that ends with it still running (a test that left its chips attached) stops it here,
// before the poller goes.
struct Service {
  std::unique_ptr<LinePoller> poller;  ///< made with the thread, or by a drain before it
  std::thread thread;
  bool ending = false;
  ~Service() {
    ending = true;
    StopService();
  }
};
Service service;

// Other threads reach it only once the service has started, and it is made before that.
LinePoller& Poller() {
  if (service.poller == nullptr) service.poller = std::make_unique<LinePoller>();
  return *service.poller;
}

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// Sets the fallback from the waiting thread unless it is set already. One set long ago (its
/// waits came back without blocking, as they do while a long screen goes out) is set again
/// from now, so the bus's thread does not take over from a thread that keeps coming back.
void SetFallback() {
  const int64_t now = SteadyMicros();
  if (busState.fallbackSet.exchange(true) &&
      now - busState.fallbackSetAt < kServiceFallbackMicros / 2)
    return;
  busState.fallbackSetAt = now;
  Poller().KickAfter(kServiceFallbackMicros);
}

// A chip has something for the service. On a thread serving it a flag is enough; on the
// main thread (the one that attached the chips or waits in the idle wait) the work waits for
// its next idle wait, with the fallback set once; from another thread only the first kick
// until the service looks again costs a system call.
void Kick() {
  // Before the program first touches the ports there is no service to tell: it starts then.
  if (!busState.serviceStarted.load(std::memory_order_acquire)) return;
  if (busThreadState.onServiceThread) {
    busState.rescan.store(true, std::memory_order_relaxed);
  } else if (busThreadState.servingHere) {
    busThreadState.rescanHere = true;
  } else if (busThreadState.onWaitingThread) {
    SetFallback();
  } else if (!busState.kicked.exchange(true)) {
    Poller().Kick();
  }
}

InterruptHandler HandlerAt(uint32_t address) {
  if (address == 0 || address > busState.handlers.size()) return nullptr;
  return busState.handlers[address - 1];
}

inline UartChip* ChipAt(uint16_t port, uint8_t* offset) {
  for (const ChipSlot& slot : chips) {
    UartChip* const chip = slot.chip.load(std::memory_order_acquire);
    if (chip == nullptr) return nullptr;
    const uint16_t base = slot.base.load(std::memory_order_relaxed);
    if (port >= base && port < base + uart_reg::kRegisters) {
      *offset = static_cast<uint8_t>(port - base);
      return chip;
    }
  }
  return nullptr;
}

template <typename F>
void ForEachChip(F&& f) {
  for (const ChipSlot& slot : chips) {
    UartChip* const chip = slot.chip.load(std::memory_order_acquire);
    if (chip == nullptr) return;
    f(*chip);
  }
}

/// ForEachChip, with each chip's slot number.
template <typename F>
void ForEachChipAt(F&& f) {
  for (size_t i = 0; i < chips.size(); ++i) {
    UartChip* const chip = chips[i].chip.load(std::memory_order_acquire);
    if (chip == nullptr) return;
    f(*chip, i);
  }
}

// Runs handlers while an IRQ can be delivered: edges latched into the controllers, then the
// highest-priority deliverable IRQ whose vector has a handler. True when a handler ran.
bool DeliverInterrupts() {
  bool ran = false;
  for (;;) {
    InterruptHandler handler = nullptr;
    {
      std::lock_guard lock(busState.busMutex);
      for (const ChipSlot& slot : chips) {
        UartChip* const chip = slot.chip.load(std::memory_order_acquire);
        if (chip == nullptr) break;
        if (chip->TakeRisingEdge()) busState.controllers.Request(slot.irq);
      }
      const int irq = busState.controllers.Next([](uint8_t i) {
        return HandlerAt(busState.vectors[InterruptControllers::VectorOf(i)]) != nullptr;
      });
      if (irq < 0) return ran;
      busState.controllers.Acknowledge(static_cast<uint8_t>(irq));
      handler =
          HandlerAt(busState.vectors[InterruptControllers::VectorOf(static_cast<uint8_t>(irq))]);
    }
    {
      std::lock_guard lock(busState.interruptsMutex);
      interruptsHeld = true;
      handler();
      interruptsHeld = false;
    }
    ran = true;
    // The main program may be waiting for what the handler did.
    if (!busThreadState.servingHere) WakeIdle();
  }
}

/// Moves bytes between every chip and its line; lookAtLine(slot) tells whether a chip's line is
/// to be looked at (refreshed and read) too.
template <typename Look>
void ServeChips(Look lookAtLine) {
  std::lock_guard lock(busState.serviceMutex);
  ForEachChipAt([&lookAtLine](UartChip& chip, size_t slot) { chip.Service(lookAtLine(slot)); });
}

void ServiceLoop() {
  busThreadState.onServiceThread = true;
  // Nothing on this thread allocates, so it never gets a heap arena of its own.
  static_assert(LinePoller::kMaxWaits >= bus_detail::kChipSlots);
  std::array<LineWait, bus_detail::kChipSlots> waits;
  // The fallback its start set, or a kick from another thread, calls it in.
  Poller().WaitForKick();
  while (!busState.stopping.load()) {
    busState.kicked.store(false);
    busState.rescan.store(false, std::memory_order_relaxed);
    busState.fallbackSet.store(false);
    // Announced before looking, as the waiting thread announces itself before it looks, so
    // that one of the two always sees the other.
    busState.serviceActive.store(true);
    if (busState.waiterServing.load()) {
      // The waiting thread serves the chips: nothing to watch but the kicks.
      busState.serviceActive.store(false);
      Poller().WaitForKick();
      continue;
    }
    DeliverInterrupts();
    ServeChips([](size_t) { return true; });
    DeliverInterrupts();
    // A handler wrote bytes or changed the chip: serve it again before sleeping.
    if (busState.rescan.load(std::memory_order_relaxed)) continue;
    size_t count = 0;
    ForEachChip([&waits, &count](UartChip& chip) { waits[count++] = chip.Wait(); });
    Poller().Wait(std::span(waits.data(), count), -1);
  }
  busState.serviceActive.store(false);
}

// The service on the thread that waits in the idle wait: handlers first (so an echo joins the
// out-queue before it is written), then the lines, then the handlers for what came in. A line
// is looked at (refreshed and read) only when what it waits on was found ready in the wait, or
// its recheck time came: a key and its echo then cost the one read and the one write, however
// many passes the handlers' work takes.
class WaitingService final : public WakeSource {
 public:
  bool Serve(bool) override {
    busThreadState.onWaitingThread = true;
    if (!busState.waiterServing.exchange(true)) {
      // The bus's thread may be watching the lines: it stands down, so one thread wakes.
      if (busState.serviceActive.load()) Poller().Kick();
    }
    if (recheckAt_ >= 0) {
      // A line whose modem lines raise no poll event (a serial device) is looked at every
      // recheck time, however often the waits come meanwhile.
      const int64_t now = MicrosNow();
      if (now >= recheckAt_) {
        lineReady_.fill(true);
        recheckAt_ = now + recheckEvery_;
      }
    }
    busThreadState.servingHere = true;
    bool handled = false;
    do {
      busThreadState.rescanHere = false;
      handled |= DeliverInterrupts();
      ServeChips([this](size_t slot) { return lineReady_[slot]; });
      lineReady_.fill(false);
      handled |= DeliverInterrupts();
    } while (busThreadState.rescanHere);
    busThreadState.servingHere = false;
    return handled;
  }

  void AddServeFds(std::vector<WaitFd>& fds) const override {
    int64_t every = -1;
    ForEachChipAt([&fds, &every, this](UartChip& chip, size_t slot) {
      const LineWait w = chip.Wait();
      bool* const ready = &lineReady_[slot];
      if (w.readFd >= 0) fds.push_back({.fd = w.readFd, .ready = ready});
      if (w.writeFd >= 0) {
        fds.push_back({.fd = w.writeFd, .read = false, .write = true, .ready = ready});
      }
      if (w.hangupFd >= 0) fds.push_back({.fd = w.hangupFd, .read = false, .ready = ready});
      if (w.recheckMicros >= 0 && (every < 0 || w.recheckMicros < every)) every = w.recheckMicros;
    });
    // The first recheck is due a recheck time from now; later ones follow from each recheck.
    recheckEvery_ = every;
    if (every < 0) {
      recheckAt_ = -1;
    } else if (recheckAt_ < 0) {
      recheckAt_ = MicrosNow() + every;
    }
  }

  int64_t NextEventMicros() const override { return recheckAt_; }

  // The fallback stays set while the waiting thread serves and goes only when it blocks: a key
  // takes two waits (the echo's transmitter interrupt ends the first, which returns at once),
  // and the second then leaves the timer as the first's end set it.
  void BeforeBlock() override {
    if (busState.fallbackSet.exchange(false)) Poller().CancelKick();
  }

  // From here the main thread may stay busy: past the fallback time the bus's thread watches
  // the lines for it (a hang-up, a key typed ahead). Cancelled when the thread next blocks in
  // its wait, so a door that answers a key and waits again wakes no other thread.
  void EndWait() override {
    busState.waiterServing.store(false);
    SetFallback();
  }

 private:
  mutable int64_t recheckAt_ = -1;
  mutable int64_t recheckEvery_ = -1;
  /// For each chip slot: something its line waits on was found ready since it was last looked
  /// at (the wait sets it; Serve clears it).
  mutable std::array<bool, bus_detail::kChipSlots> lineReady_{};
};

WaitingService waitingService;

void StartService() {
  std::lock_guard lock(busState.startMutex);
  if (service.thread.joinable()) return;
  Poller();
  AddWakeSource(&waitingService);
  busState.stopping.store(false);
  // The thread starting the service may stay busy from here, as after any wait's end.
  busState.fallbackSet.store(true);
  Poller().KickAfter(kServiceFallbackMicros);
  service.thread = std::thread(ServiceLoop);
  busState.serviceStarted.store(true, std::memory_order_release);
}

/// On every port access: the first one with a chip attached starts the service.
void EnsureService() {
  if (busState.serviceStarted.load(std::memory_order_acquire)) return;
  if (chips[0].chip.load(std::memory_order_acquire) == nullptr) return;
  StartService();
}

void StopService() {
  std::lock_guard lock(busState.startMutex);
  if (!service.thread.joinable()) return;
  busState.serviceStarted.store(false, std::memory_order_release);
  // At the process's end the idle wait's list may be gone already; nobody waits any more.
  if (!service.ending) RemoveWakeSource(&waitingService);
  if (busState.serviceLost.exchange(false)) {
    service.thread.detach();
    return;
  }
  busState.stopping.store(true);
  Poller().Kick();
  service.thread.join();
}

// The bytes a chip still holds go to the line while it takes them, for a bounded time.
void Drain(UartChip& chip) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  while (!chip.FlushOut() && std::chrono::steady_clock::now() < deadline) {
    Poller().Wait({chip.DrainWait()}, kDrainSliceMicros);
  }
}

}  // namespace

void DiscardReceivedBytes(uint16_t base) {
  uint8_t offset = 0;
  UartChip* const chip = ChipAt(base, &offset);
  if (chip != nullptr && offset == 0) chip->DiscardReceived();
}

ChipHandle FindChipHandle(uint16_t base) {
  EnsureService();
  // The chip InPort(base) would find, when its registers start at base; else the bus's lookup.
  for (const ChipSlot& slot : chips) {
    if (slot.chip.load(std::memory_order_acquire) == nullptr) break;
    const uint16_t at = slot.base.load(std::memory_order_relaxed);
    if (base >= at && base < at + uart_reg::kRegisters) {
      if (base == at) {
        return {.base = base, .slot = &slot, .chip = slot.chip.load(std::memory_order_acquire)};
      }
      break;
    }
  }
  return {.base = base};
}

uint8_t InPort(uint16_t port) {
  EnsureService();
  if (InterruptControllers::IsPort(port)) {
    std::lock_guard lock(busState.busMutex);
    return busState.controllers.Read(port);
  }
  uint8_t offset = 0;
  UartChip* const chip = ChipAt(port, &offset);
  if (chip == nullptr) return kFloatingBus;
  if (interruptsHeld) return chip->Read(offset);
  InterruptsOff off;
  return chip->Read(offset);
}

void OutPort(uint16_t port, uint8_t value) {
  EnsureService();
  if (InterruptControllers::IsPort(port)) {
    {
      std::lock_guard lock(busState.busMutex);
      busState.controllers.Write(port, value);
    }
    // An end of interrupt or an unmasked IRQ may let a waiting request through.
    Kick();
    return;
  }
  uint8_t offset = 0;
  UartChip* const chip = ChipAt(port, &offset);
  if (chip == nullptr) return;
  if (interruptsHeld) return chip->Write(offset, value);
  InterruptsOff off;
  chip->Write(offset, value);
}

uint32_t GetVector(uint8_t vector) {
  std::lock_guard lock(busState.busMutex);
  return busState.vectors[vector];
}

void SetVector(uint8_t vector, uint32_t address) {
  {
    std::lock_guard lock(busState.busMutex);
    busState.vectors[vector] = address;
  }
  Kick();
}

uint32_t HandlerAddress(InterruptHandler handler) {
  if (handler == nullptr) return 0;
  std::lock_guard lock(busState.busMutex);
  for (size_t i = 0; i < busState.handlers.size(); ++i) {
    if (busState.handlers[i] == handler) return static_cast<uint32_t>(i + 1);
  }
  busState.handlers.push_back(handler);
  return static_cast<uint32_t>(busState.handlers.size());
}

void DisableInterrupts() {
  VESTRY_CHECK(!interruptsHeld, "the interrupts lock is not recursive");
  busState.interruptsMutex.lock();
  interruptsHeld = true;
}

void EnableInterrupts() {
  interruptsHeld = false;
  busState.interruptsMutex.unlock();
}

void ReleaseInterruptsOfThisThread() {
  // A handler that faulted on the waiting thread left its service there.
  busThreadState.servingHere = false;
  if (interruptsHeld) EnableInterrupts();
}

void MarkThreadLostToFault() {
  if (busThreadState.onServiceThread) busState.serviceLost.store(true);
}

uint8_t BiosModelByte() {
  return kAtModel;
}

SystemConfig BiosSystemConfig() {
  return {.present = true, .model = kAtModel, .submodel = kAtSubmodel};
}

void AttachUart(uint16_t base, uint8_t irq, UartType type, HostLine* line) {
  busThreadState.onWaitingThread = true;
  auto chip = std::make_unique<UartChip>(type, line, Kick, &busState.interruptsMutex);
  {
    // Interrupts off too: a handler (or the main program) holding them keeps its chip.
    std::lock_guard off(busState.interruptsMutex);
    std::lock_guard lock(busState.busMutex);
    for (ChipSlot& slot : chips) {
      UartChip* const present = slot.chip.load(std::memory_order_relaxed);
      if (present != nullptr && slot.base.load(std::memory_order_relaxed) != base) continue;
      // A chip replaced at its base stays owned: an access may still be under way on it.
      slot.irq = static_cast<uint8_t>(irq & 0x0F);
      slot.base.store(base, std::memory_order_relaxed);
      slot.chip.store(chip.get(), std::memory_order_release);
      busState.ownedChips.push_back(std::move(chip));
      break;
    }
  }
  Kick();
}

void SetUartIrq(uint16_t base, uint8_t irq) {
  {
    std::lock_guard lock(busState.busMutex);
    for (ChipSlot& slot : chips) {
      if (slot.chip.load(std::memory_order_relaxed) == nullptr) break;
      if (slot.base.load(std::memory_order_relaxed) == base) {
        slot.irq = static_cast<uint8_t>(irq & 0x0F);
      }
    }
  }
  Kick();
}

void DetachAllUarts() {
  StopService();
  std::vector<std::unique_ptr<UartChip>> removed;
  std::vector<UartChip*> attached;
  {
    std::lock_guard lock(busState.busMutex);
    for (ChipSlot& slot : chips) {
      if (UartChip* const chip = slot.chip.exchange(nullptr)) attached.push_back(chip);
    }
    removed.swap(busState.ownedChips);
  }
  // Only the attached ones: a replaced chip's line may be gone already.
  for (UartChip* chip : attached) Drain(*chip);
}

void ResetPcHardware() {
  DetachAllUarts();
  std::lock_guard lock(busState.busMutex);
  busState.controllers.Reset();
  busState.vectors.fill(0);
}

}  // namespace vestry::platform
