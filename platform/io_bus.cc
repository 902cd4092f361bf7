// The I/O bus with the interrupt controllers and the emulated chips behind it, the vector
// table, "interrupts disabled", the BIOS's machine identification, and the interrupt service:
// a thread that moves bytes between each chip and its line and runs the installed handler when
// a chip raises its IRQ.

#include "platform/io_bus.h"

#include <array>
#include <atomic>
#include <cassert>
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
/// How long the chips' last bytes may take to leave when they are removed.
constexpr int64_t kDrainMicros = 2'000'000;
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
std::mutex bus_mutex;
std::array<ChipSlot, kChipSlots> chips;
std::vector<std::unique_ptr<UartChip>> owned_chips;
InterruptControllers controllers;
std::array<uint32_t, 256> vectors{};
std::vector<InterruptHandler> handlers;

// Also the chips' guard: the driver holds it around its register accesses anyway.
std::mutex interrupts_mutex;
thread_local bool interrupts_held = false;

std::atomic<bool> service_lost{false};  ///< the service thread was parked by a fault
std::atomic<bool> stopping{false};
std::atomic<bool> kicked{false};
std::atomic<bool> rescan{false};
thread_local bool on_service_thread = false;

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
  if (on_service_thread) {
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
      std::lock_guard lock(bus_mutex);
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
      std::lock_guard lock(interrupts_mutex);
      interrupts_held = true;
      handler();
      interrupts_held = false;
    }
    WakeIdle();
  }
}

void ServiceLoop() {
  on_service_thread = true;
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
  if (service_lost.exchange(false)) {
    service.thread.detach();
    return;
  }
  stopping.store(true);
  Poller().Kick();
  service.thread.join();
}

// The bytes a chip still holds go to the line while it takes them, for a bounded time.
void Drain(UartChip& chip) {
  const int64_t deadline = MicrosNow() + kDrainMicros;
  while (!chip.FlushOut() && MicrosNow() < deadline) {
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
    std::lock_guard lock(bus_mutex);
    return controllers.Read(port);
  }
  uint8_t offset = 0;
  UartChip* const chip = ChipAt(port, &offset);
  if (chip == nullptr) return kFloatingBus;
  if (interrupts_held) return chip->Read(offset);
  InterruptsOff off;
  return chip->Read(offset);
}

void OutPort(uint16_t port, uint8_t value) {
  if (InterruptControllers::IsPort(port)) {
    {
      std::lock_guard lock(bus_mutex);
      controllers.Write(port, value);
    }
    // An end of interrupt or an unmasked IRQ may let a waiting request through.
    Kick();
    return;
  }
  uint8_t offset = 0;
  UartChip* const chip = ChipAt(port, &offset);
  if (chip == nullptr) return;
  if (interrupts_held) return chip->Write(offset, value);
  InterruptsOff off;
  chip->Write(offset, value);
}

uint32_t GetVector(uint8_t vector) {
  std::lock_guard lock(bus_mutex);
  return vectors[vector];
}

void SetVector(uint8_t vector, uint32_t address) {
  {
    std::lock_guard lock(bus_mutex);
    vectors[vector] = address;
  }
  Kick();
}

uint32_t HandlerAddress(InterruptHandler handler) {
  if (handler == nullptr) return 0;
  std::lock_guard lock(bus_mutex);
  for (size_t i = 0; i < handlers.size(); ++i) {
    if (handlers[i] == handler) return static_cast<uint32_t>(i + 1);
  }
  handlers.push_back(handler);
  return static_cast<uint32_t>(handlers.size());
}

void DisableInterrupts() {
  assert(!interrupts_held && "the interrupts lock is not recursive");
  interrupts_mutex.lock();
  interrupts_held = true;
}

void EnableInterrupts() {
  interrupts_held = false;
  interrupts_mutex.unlock();
}

void ReleaseInterruptsOfThisThread() {
  if (interrupts_held) EnableInterrupts();
}

void MarkThreadLostToFault() {
  if (on_service_thread) service_lost.store(true);
}

uint8_t BiosModelByte() {
  return kAtModel;
}

SystemConfig BiosSystemConfig() {
  return {.present = true, .model = kAtModel, .submodel = kAtSubmodel};
}

void AttachUart(uint16_t base, uint8_t irq, UartType type, HostLine* line) {
  auto chip = std::make_unique<UartChip>(type, line, Kick, &interrupts_mutex);
  {
    std::lock_guard lock(bus_mutex);
    for (ChipSlot& slot : chips) {
      UartChip* const present = slot.chip.load(std::memory_order_relaxed);
      if (present != nullptr && slot.base.load(std::memory_order_relaxed) != base) continue;
      // A chip replaced at its base stays owned: an access may still be under way on it.
      slot.irq = static_cast<uint8_t>(irq & 0x0F);
      slot.base.store(base, std::memory_order_relaxed);
      slot.chip.store(chip.get(), std::memory_order_release);
      owned_chips.push_back(std::move(chip));
      break;
    }
  }
  StartService();
  Kick();
}

void DetachAllUarts() {
  StopService();
  std::vector<std::unique_ptr<UartChip>> removed;
  std::vector<UartChip*> attached;
  {
    std::lock_guard lock(bus_mutex);
    for (ChipSlot& slot : chips) {
      if (UartChip* const chip = slot.chip.exchange(nullptr)) attached.push_back(chip);
    }
    removed.swap(owned_chips);
  }
  // Only the attached ones: a replaced chip's line may be gone already.
  for (UartChip* chip : attached) Drain(*chip);
}

void ResetPcHardware() {
  DetachAllUarts();
  std::lock_guard lock(bus_mutex);
  controllers.Reset();
  vectors.fill(0);
}

}  // namespace vestry::platform
