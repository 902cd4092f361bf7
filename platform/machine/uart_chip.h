#pragma once
// The emulated serial chip of the 8250 family (8250B, 16450, 16550, 16550A) as its datasheet
// describes it to a driver: eight registers, the divisor latch, 16-byte FIFOs with a receive
// trigger level, interrupt identification in the chip's priority order, OUT2 gating the
// interrupt output, line and modem status with their change bits.
//
// Its wire is a host line. Bytes move in batches: a transmitted byte joins an out-queue that
// Service hands to the line in one write; received bytes come from the line in large reads
// into a staging buffer that refills the receive FIFO as the driver empties it. The line is
// read only while the driver's interrupt is attached (OUT2 on) and RTS is on (the caller's
// modem honours RTS), and only as much as the staging buffer has room for, so nothing is lost:
// the line is held back instead. CTS reads low while the out-queue is full.
//
// The registers are guarded by a lock the owner names (the bus passes "interrupts disabled",
// which the driver already holds around its accesses); a register access costs no lock of its
// own. The line is written under a lock of the chip's, never while waiting for the guard, from
// an out-queue that the transmitter fills and the writer empties without the guard.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/host/host_line.h"
#include "platform/machine/check.h"
#include "platform/machine/io_bus.h"
#include "platform/machine/uart_registers.h"

namespace vestry::platform {

class UartChip {
 public:
  static constexpr size_t kFifoBytes = 16;
  /// Bytes written and not yet taken by the line; THRE and CTS read low when it is full.
  static constexpr size_t kOutQueueBytes = 4096;
  /// Received bytes read from the line ahead of the FIFO. Less than the room the driver keeps
  /// above its flow-control level, so a driver that drops RTS loses nothing.
  static constexpr size_t kStagingBytes = 512;

  /// A chip on line (not owned; it must outlive the chip), its registers guarded by guard
  /// (not owned; nullptr: a lock of the chip's own). notify is called (with the guard held, so
  /// it must not call back) when the interrupt output rises or the chip has work for Service:
  /// bytes to write, room to read again.
  /// The chip starts as a BBS leaves a port with a caller online: the power-on values, then
  /// 8 data bits, no parity, 1 stop bit, divisor 1, DTR and RTS on.
  UartChip(UartType type, HostLine* line, std::function<void()> notify,
           std::mutex* guard = nullptr);

  /// A register read (offset 0..7), with the register's read side effects. The caller holds
  /// the guard (or is the chip's only user). Inline, with the registers a transmitted byte
  /// touches worked out here, so a driver's access with a constant offset costs no call.
  uint8_t Read(uint8_t offset);
  /// A register write; the caller holds the guard (or is the chip's only user).
  void Write(uint8_t offset, uint8_t value);

  /// The interrupt output: OUT2 on and an enabled cause pending. Any thread.
  bool InterruptLine() const;
  /// True once for every rise of the interrupt output since the last call. Any thread.
  bool TakeRisingEdge();

  /// Moves bytes between the line and the chip: writes the out-queue in one write and takes the
  /// modem lines; with lookAtLine (what the line waits on was ready, or its recheck time came)
  /// it first refreshes the line. It refills the staging buffer in one read and the FIFO from
  /// it when the line was ready or may still hold bytes an earlier read left. Takes the guard
  /// itself, never over a system call.
  void Service(bool lookAtLine);
  /// What Service waits for. Takes the guard itself.
  LineWait Wait() const;
  /// Refreshes the line and hands the out-queue to it once more; true when nothing is left.
  /// Takes the guard itself.
  bool FlushOut();
  /// What FlushOut waits for: room on the line (or its hang-up), no incoming bytes.
  LineWait DrainWait() const;
  /// Throws away what the caller sent while the driver's interrupt was detached (OUT2 off):
  /// the FIFO, the staging buffer and everything the line holds, as the chip's receiver would
  /// have overrun meanwhile. Nothing happens while OUT2 is on. Takes the guard itself, never
  /// over a system call.
  void DiscardReceived();

 private:
  /// The power-on values of every register (the line is not told).
  void Reset();
  uint8_t PendingInterrupt() const;
  /// The interrupt worked out after every change: pending_ is what PendingInterrupt says.
  void CheckPending() const;
  /// PendingInterrupt's causes below the receiver's: THRE, then modem status.
  uint8_t PendingBelowReceive() const;
  void UpdateInterrupt();
  /// pending_ := cause, and the interrupt output as it follows.
  void SetPending(uint8_t cause);
  /// The interrupt output rose with no edge waiting: the edge for the service, and its notice.
  void RaiseLine();
  /// The registers the inline Read and Write leave to the source file.
  uint8_t ReadOther(uint8_t offset);
  void WriteOther(uint8_t offset, uint8_t value);
  uint8_t ReadIir();
  uint8_t ReadLsr();
  uint8_t ReadMsr();
  uint8_t ReadData();
  void WriteIer(uint8_t value);
  void WriteFcr(uint8_t value);
  void WriteMcr(uint8_t value);
  void Transmit(uint8_t byte);
  /// Transmit's rare cases: loop-back, and the out-queue's first byte or its last room.
  void TransmitLoopBack(uint8_t byte);
  void AfterTransmit(size_t queued);
  void Receive(uint8_t byte);
  void FeedFifo();
  void TakeModemLines();
  /// The guard held: hands the out-queue to the line unless another thread is writing it.
  void TrySendOut();
  /// The wire lock held: one write of the out-queue (two where it wraps).
  void SendOut();
  /// The guard held, after the line took bytes.
  void AfterSend();
  size_t OutCount() const;
  bool HasFifo() const;
  bool HasScratch() const;
  size_t ReceiveCapacity() const;
  bool ThrEmpty() const;
  bool WantData() const;

  const UartType type_;
  HostLine* const line_;
  const std::function<void()> notify_;
  mutable std::mutex ownGuard_;
  std::mutex& guard_;
  std::mutex wireMutex_;  ///< one writer of the line at a time; never waits for the guard

  uint8_t ier_ = 0;
  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t lsrErrors_ = 0;  ///< the error bits of LSR, kept until LSR is read
  uint8_t msr_ = 0;        ///< line levels (bits 7..4) and change bits (3..0)
  uint8_t scratch_ = 0;
  uint8_t divisorLow_ = 0;
  uint8_t divisorHigh_ = 0;
  bool fifoOn_ = false;
  uint8_t triggerLevel_ = 1;
  uint8_t lastReceived_ = 0;  ///< RBR reads this once the FIFO is empty, as the chip does
  // Hidden state a datasheet does not show: the transmitter-empty interrupt is pending from
  // the moment THR empties until IIR reports it (or THR is written), so reading IIR clears it
  // while THR stays empty.
  bool thrInterrupt_ = false;
  /// THR read full since the line last took bytes: emptying it raises the THRE interrupt. Kept
  /// with the registers (the chip's lock) rather than worked out by the thread that sends, which
  /// would miss a write that fills THR while it sends.
  bool thrFull_ = false;
  /// PendingInterrupt as of the last UpdateInterrupt, which ends every change of the state it
  /// depends on: what IIR reads without working it out again.
  uint8_t pending_ = iir::kNoInterrupt;
  std::atomic<bool> interruptLine_{false};
  std::atomic<bool> risingEdge_{false};

  std::array<uint8_t, kFifoBytes> fifo_{};
  size_t fifoHead_ = 0;
  size_t fifoCount_ = 0;
  std::vector<uint8_t> staging_;  ///< read from the line, not yet in the FIFO
  size_t stagingStart_ = 0;
  /// The line may hold bytes no read has taken: the last read filled the room it was given,
  /// or the line was ready while the chip wanted none. A line need not show those as ready
  /// (a filter's decoded bytes, the in-memory line's consumed event), so Service reads them
  /// without waiting for that. Guarded by the guard.
  bool unread_ = true;
  // Written, not yet taken by the line: the transmitter (guard held) moves outHead_, the
  // writer (wire lock held) outTail_; both count up and wrap by the ring's size.
  static constexpr size_t kOutRingBytes = 8192;
  static_assert(kOutRingBytes >= kOutQueueBytes + kFifoBytes &&
                (kOutRingBytes & (kOutRingBytes - 1)) == 0);
  /// Left unfilled: only the bytes between outTail_ and outHead_ are read, so a chip whose port
  /// the door drives through the FOSSIL service holds none of it.
  std::array<uint8_t, kOutRingBytes> outRing_;
  std::atomic<size_t> outHead_{0};
  std::atomic<size_t> outTail_{0};
};

// The hot part of the register model, inline so that the bus's access with a constant offset
// folds to the register's own work (always: the compiler would otherwise keep the switch a
// call). Everything else stays in uart_chip.cc.

[[gnu::always_inline]] inline size_t UartChip::OutCount() const {
  return outHead_.load(std::memory_order_acquire) - outTail_.load(std::memory_order_acquire);
}

[[gnu::always_inline]] inline bool UartChip::ThrEmpty() const {
  return OutCount() < kOutQueueBytes;
}

// The one place that decides what IIR reports, in the chip's priority order.
[[gnu::always_inline]] inline uint8_t UartChip::PendingInterrupt() const {
  if ((ier_ & ier::kLineStatus) && (lsrErrors_ & lsr::kErrors)) return iir::kLineStatus;
  if ((ier_ & ier::kReceivedData) && fifoCount_ > 0) {
    // Without the FIFO one byte is enough, with it the trigger level (at least 1).
    if (!fifoOn_ || fifoCount_ >= triggerLevel_) return iir::kReceivedData;
    // Bytes below the trigger level with nothing more on the way: the chip's time-out.
    if (stagingStart_ == staging_.size()) return iir::kCharTimeout;
  }
  return PendingBelowReceive();
}

[[gnu::always_inline]] inline uint8_t UartChip::PendingBelowReceive() const {
  if ((ier_ & ier::kTransmitReady) && thrInterrupt_) return iir::kTransmitReady;
  if ((ier_ & ier::kModemStatus) && (msr_ & msr::kChanges)) return iir::kModemStatus;
  return iir::kNoInterrupt;
}

[[gnu::always_inline]] inline void UartChip::SetPending(uint8_t cause) {
  pending_ = cause;
  const bool level = (mcr_ & mcr::kOut2) && cause != iir::kNoInterrupt;
  // An edge the service has not taken yet was told already: the handler's own loop raises the
  // line once a byte. This runs with the guard held, so an edge the service took a moment ago
  // reads as waiting only while its handler waits for the guard, and that handler serves this
  // cause too.
  if (level && !interruptLine_.load(std::memory_order_relaxed) &&
      !risingEdge_.load(std::memory_order_relaxed)) {
    RaiseLine();
  }
  interruptLine_.store(level, std::memory_order_relaxed);
}

[[gnu::always_inline]] inline void UartChip::UpdateInterrupt() {
  SetPending(PendingInterrupt());
}

// Each register access below works out the interrupt again only when it changed something
// the interrupt depends on, and only the causes it changed: the transmitter's loop reads and
// writes five registers a byte.

[[gnu::always_inline]] inline uint8_t UartChip::ReadIir() {
  const uint8_t pending = pending_;
  if (pending == iir::kTransmitReady) {
    // THRE was the highest cause pending: the modem status is all that can be left.
    thrInterrupt_ = false;
    SetPending(PendingBelowReceive());
  }
  uint8_t fifoBits = 0;
  if (fifoOn_) fifoBits = type_ == UartType::k16550A ? iir::kFifoWorking : iir::kFifoBroken;
  return pending | fifoBits;
}

[[gnu::always_inline]] inline uint8_t UartChip::ReadLsr() {
  // A driver waiting for THRE must see the line take bytes even while the interrupt service
  // is busy elsewhere (it may be the one waiting).
  size_t queued = OutCount();
  const bool full = queued >= kOutQueueBytes;
  if (full) {
    TrySendOut();
    queued = OutCount();
  }
  const uint8_t errors = lsrErrors_;
  uint8_t value = errors;
  if (fifoCount_ > 0) value |= lsr::kDataReady;
  if (queued < kOutQueueBytes) value |= lsr::kThrEmpty;
  if (queued == 0) value |= lsr::kTransmitterEmpty;
  lsrErrors_ = 0;
  if (full || errors != 0) UpdateInterrupt();
  return value;
}

[[gnu::always_inline]] inline void UartChip::WriteIer(uint8_t value) {
  const uint8_t old = ier_;
  ier_ = value & ier::kWritable;
  if (ier_ == old) return;
  // Enabling the THRE interrupt while THR is empty raises it at once; drivers rely on this to
  // restart the transmitter (and to make a fresh interrupt edge by writing IER twice).
  if (!(old & ier::kTransmitReady) && (ier_ & ier::kTransmitReady)) thrInterrupt_ = ThrEmpty();
  UpdateInterrupt();
}

[[gnu::always_inline]] inline void UartChip::Transmit(uint8_t byte) {
  if (mcr_ & mcr::kLoop) {
    TransmitLoopBack(byte);
    return UpdateInterrupt();
  }
  // A byte written while THR is full is lost, as on the chip; the FIFO's worth of slack lets a
  // driver that fills the FIFO after one THRE lose nothing.
  const size_t head = outHead_.load(std::memory_order_relaxed);
  const size_t queued = OutCount();
  if (queued < kOutQueueBytes + kFifoBytes) {
    outRing_[head % kOutRingBytes] = byte;
    outHead_.store(head + 1, std::memory_order_release);
  }
  thrInterrupt_ = ThrEmpty();
  if (!thrInterrupt_) thrFull_ = true;
  if (queued == 0 || queued + 1 == kOutQueueBytes) {
    AfterTransmit(queued);
    return UpdateInterrupt();
  }
  // Only the THRE cause changed: a receiver's or line status cause above it stays.
  if (pending_ == iir::kTransmitReady || pending_ == iir::kModemStatus ||
      pending_ == iir::kNoInterrupt) {
    SetPending(PendingBelowReceive());
  }
}

[[gnu::always_inline]] inline uint8_t UartChip::Read(uint8_t offset) {
  switch (offset) {
    case uart_reg::kIir:
      return ReadIir();
    case uart_reg::kLsr:
      return ReadLsr();
    case uart_reg::kIer:
      if (lcr_ & lcr::kDivisorLatch) return ReadOther(offset);
      return ier_;
    default:
      return ReadOther(offset);
  }
}

[[gnu::always_inline]] inline void UartChip::Write(uint8_t offset, uint8_t value) {
  if (lcr_ & lcr::kDivisorLatch) return WriteOther(offset, value);
  switch (offset) {
    case uart_reg::kData:
      return Transmit(value);
    case uart_reg::kIer:
      return WriteIer(value);
    default:
      return WriteOther(offset, value);
  }
}

}  // namespace vestry::platform
