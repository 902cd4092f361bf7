// The I/O bus with the interrupt controllers and the emulated chips behind it, the vector
// table, "interrupts disabled", the BIOS's machine identification, and the interrupt service:
// a thread that moves bytes between each chip and its line and runs the installed handler when
// a chip raises its IRQ.

#include "platform/io_bus.h"

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/line_poll.h"
#include "platform/pic.h"
#include "platform/uart_chip.h"

namespace vestry::platform {

namespace {

/// What a port that nobody answers reads: nothing drives the bus.
constexpr uint8_t kFloatingBus = 0xFF;
constexpr uint8_t kAtModel = 0xFC;
constexpr uint8_t kAtSubmodel = 0x01;
/// How long the chips' last bytes may take to leave when they are removed, in real time (the
/// tests' virtual clock does not move while this waits).
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr int64_t kDrainSliceMicros = 50'000;

/// More than the eight COM ports, so replacing chips one by one never runs out.
constexpr size_t kChipSlots = 16;

// A register access finds its chip without a lock: the slots fill from the front, a chip is
// published after its base, and a chip stays alive (in owned_chips) until DetachAllUarts,
// which the program calls only once nothing touches the ports any more.
struct ChipSlot {
  std::atomic<uint16_t> base{0};
  std::atomic<UartChip*> chip{nullptr};
  uint8_t irq = 0;  ///< guarded by the bus lock
};

// The bus lock guards the chips' ownership and IRQs, the controllers, the vectors and the
// handler table. It is never taken while a chip's own lock is held.
std::mutex busMutex;
std::array<ChipSlot, kChipSlots> chips;
std::vector<std::unique_ptr<UartChip>> ownedChips;
InterruptControllers controllers;
std::array<uint32_t, 256> vectors{};
std::vector<InterruptHandler> handlers;

// Also the chips' guard: the driver holds it around its register accesses anyway.
std::mutex interruptsMutex;
thread_local bool interruptsHeld = false;

std::atomic<bool> serviceLost{false};  ///< the service thread was parked by a fault
std::atomic<bool> stopping{false};
std::atomic<bool> kicked{false};
std::atomic<bool> rescan{false};
thread_local bool onServiceThread = false;

void StopService();

// The interrupt service's thread and the poller it sleeps in. The platform's end stops it; a
// process that ends with it still running (a test that left its chips attached) stops it here,
// before the poller goes.
struct Service {
  LinePoller poller;
  std::thread thread;
  ~Service() { StopService(); }
};
Service service;

LinePoller& Poller() {
  return service.poller;
}

// A chip has something for the service. On the service thread a flag is enough; from another
// thread only the first kick until the service looks again costs a system call.
void Kick() {
  if (onServiceThread) {
    rescan.store(true);
  } else if (!kicked.exchange(true)) {
    Poller().Kick();
  }
}

InterruptHandler HandlerAt(uint32_t address) {
  if (address == 0 || address > handlers.size()) return nullptr;
  return handlers[address - 1];
}

UartChip* ChipAt(uint16_t port, uint8_t* offset) {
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

// Runs handlers while an IRQ can be delivered: edges latched into the controllers, then the
// highest-priority deliverable IRQ whose vector has a handler.
void DeliverInterrupts() {
  for (;;) {
    InterruptHandler handler = nullptr;
    {
      std::lock_guard lock(busMutex);
      for (const ChipSlot& slot : chips) {
        UartChip* const chip = slot.chip.load(std::memory_order_acquire);
        if (chip == nullptr) break;
        if (chip->TakeRisingEdge()) controllers.Request(slot.irq);
      }
      const int irq = controllers.Next([](uint8_t i) {
        return HandlerAt(vectors[InterruptControllers::VectorOf(i)]) != nullptr;
      });
      if (irq < 0) return;
      controllers.Acknowledge(static_cast<uint8_t>(irq));
      handler = HandlerAt(vectors[InterruptControllers::VectorOf(static_cast<uint8_t>(irq))]);
    }
    {
      std::lock_guard lock(interruptsMutex);
      interruptsHeld = true;
      handler();
      interruptsHeld = false;
    }
    WakeIdle();
  }
}

void ServiceLoop() {
  onServiceThread = true;
  std::vector<LineWait> waits;
  while (!stopping.load()) {
    kicked.store(false);
    rescan.store(false);
    ForEachChip([](UartChip& chip) { chip.Service(); });
    DeliverInterrupts();
    // A handler wrote bytes or changed the chip: serve it again before sleeping.
    if (rescan.load()) continue;
    waits.clear();
    ForEachChip([&waits](UartChip& chip) { waits.push_back(chip.Wait()); });
    Poller().Wait(waits, -1);
  }
}

void StartService() {
  if (service.thread.joinable()) return;
  stopping.store(false);
  service.thread = std::thread(ServiceLoop);
}

void StopService() {
  if (!service.thread.joinable()) return;
  if (serviceLost.exchange(false)) {
    service.thread.detach();
    return;
  }
  stopping.store(true);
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

uint8_t InPort(uint16_t port) {
  if (InterruptControllers::IsPort(port)) {
    std::lock_guard lock(busMutex);
    return controllers.Read(port);
  }
  uint8_t offset = 0;
  UartChip* const chip = ChipAt(port, &offset);
  if (chip == nullptr) return kFloatingBus;
  if (interruptsHeld) return chip->Read(offset);
  InterruptsOff off;
  return chip->Read(offset);
}

void OutPort(uint16_t port, uint8_t value) {
  if (InterruptControllers::IsPort(port)) {
    {
      std::lock_guard lock(busMutex);
      controllers.Write(port, value);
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
  std::lock_guard lock(busMutex);
  return vectors[vector];
}

void SetVector(uint8_t vector, uint32_t address) {
  {
    std::lock_guard lock(busMutex);
    vectors[vector] = address;
  }
  Kick();
}

uint32_t HandlerAddress(InterruptHandler handler) {
  if (handler == nullptr) return 0;
  std::lock_guard lock(busMutex);
  for (size_t i = 0; i < handlers.size(); ++i) {
    if (handlers[i] == handler) return static_cast<uint32_t>(i + 1);
  }
  handlers.push_back(handler);
  return static_cast<uint32_t>(handlers.size());
}

void DisableInterrupts() {
  assert(!interruptsHeld && "the interrupts lock is not recursive");
  interruptsMutex.lock();
  interruptsHeld = true;
}

void EnableInterrupts() {
  interruptsHeld = false;
  interruptsMutex.unlock();
}

void ReleaseInterruptsOfThisThread() {
  if (interruptsHeld) EnableInterrupts();
}

void MarkThreadLostToFault() {
  if (onServiceThread) serviceLost.store(true);
}

uint8_t BiosModelByte() {
  return kAtModel;
}

SystemConfig BiosSystemConfig() {
  return {.present = true, .model = kAtModel, .submodel = kAtSubmodel};
}

void AttachUart(uint16_t base, uint8_t irq, UartType type, HostLine* line) {
  auto chip = std::make_unique<UartChip>(type, line, Kick, &interruptsMutex);
  {
    std::lock_guard lock(busMutex);
    for (ChipSlot& slot : chips) {
      UartChip* const present = slot.chip.load(std::memory_order_relaxed);
      if (present != nullptr && slot.base.load(std::memory_order_relaxed) != base) continue;
      // A chip replaced at its base stays owned: an access may still be under way on it.
      slot.irq = static_cast<uint8_t>(irq & 0x0F);
      slot.base.store(base, std::memory_order_relaxed);
      slot.chip.store(chip.get(), std::memory_order_release);
      ownedChips.push_back(std::move(chip));
      break;
    }
  }
  StartService();
  Kick();
}

void SetUartIrq(uint16_t base, uint8_t irq) {
  {
    std::lock_guard lock(busMutex);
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
    std::lock_guard lock(busMutex);
    for (ChipSlot& slot : chips) {
      if (UartChip* const chip = slot.chip.exchange(nullptr)) attached.push_back(chip);
    }
    removed.swap(ownedChips);
  }
  // Only the attached ones: a replaced chip's line may be gone already.
  for (UartChip* chip : attached) Drain(*chip);
}

void ResetPcHardware() {
  DetachAllUarts();
  std::lock_guard lock(busMutex);
  controllers.Reset();
  vectors.fill(0);
}

}  // namespace vestry::platform
