// The FOSSIL service: the INT 14h requests of the FOSSIL driver, answered for ports that have
// a host line, with input and output buffers of its own.
//
// Batches, not bytes: a byte offered with 01h or 0Bh joins the output buffer, which goes to the
// line when it is full enough, when the door waits (the port's work in the idle wait), or when
// the door has stopped writing and is looking for input without waiting. A door writing text
// makes up to three status requests for every byte (the display's carrier test, the write's
// carrier test, the room test), so the fourth status request in a row with no byte offered is
// that pause. Input is read from the line, in one read of up to a buffer's worth, when the idle
// wait saw the line ready, or by status requests in a pause once the buffer is empty; those
// leave the line alone for the first few after a wait, which watched it already. So neither a
// door writing text, nor one taking the bytes of a burst, nor one waiting for a key makes more
// than the idle wait's own system call per byte or per wake-up.

#include "platform/fossil_service.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/host_line.h"
#include "platform/idle.h"
#include "platform/line_poll.h"
#include "platform/serial_ports.h"

namespace vestry::platform {

namespace {

constexpr int kPorts = kComPorts;
constexpr uint16_t kSignature = 0x1954;
constexpr size_t kInBytes = 4096;
constexpr size_t kOutBytes = 65536;
/// Status requests in a row, with no byte offered, that show the door has paused its writing.
constexpr uint8_t kStatusesOfAPause = 4;
/// Status requests after an idle wait that do not look at the line: the wait watched it, and
/// a door's key wait makes two (the carrier test, the input test) before it waits again.
constexpr uint8_t kStatusesAfterAWait = 4;
/// Output this large goes to the line without waiting for the door to pause.
constexpr size_t kWriteBatch = 32768;
/// With RTS/CTS flow, RTS drops when the input buffer is this full and rises below kInResume.
constexpr size_t kInFull = kInBytes * 3 / 4;
constexpr size_t kInResume = kInBytes / 4;
/// Held output is tried again this often while the line has no room.
constexpr int64_t kRetryMicros = 10'000;
/// The longest a waiting send or receive waits (real time; the request then fails).
constexpr auto kWaitLimit = std::chrono::seconds(5);
constexpr int64_t kWaitSliceMicros = 50'000;

namespace request {
constexpr uint8_t kSendWait = 0x01;
constexpr uint8_t kReceiveWait = 0x02;
constexpr uint8_t kStatus = 0x03;
constexpr uint8_t kInit = 0x04;
constexpr uint8_t kDeinit = 0x05;
constexpr uint8_t kDtr = 0x06;
constexpr uint8_t kPurgeOutput = 0x09;
constexpr uint8_t kPurgeInput = 0x0A;
constexpr uint8_t kSendNoWait = 0x0B;
constexpr uint8_t kFlowControl = 0x0F;
}  // namespace request

namespace status {
constexpr uint8_t kDataReady = 0x01;      // AH
constexpr uint8_t kOutputRoom = 0x20;     // AH
constexpr uint8_t kOutputEmpty = 0x40;    // AH
constexpr uint8_t kTimeout = 0x80;        // AH
constexpr uint8_t kReceiveFailed = 0x07;  // AH low bits of a failed receive
constexpr uint8_t kCts = 0x10;            // AL
constexpr uint8_t kDsr = 0x20;            // AL
constexpr uint8_t kRi = 0x40;             // AL
constexpr uint8_t kDcd = 0x80;            // AL
}  // namespace status

constexpr uint8_t kFlowCtsRts = 0x02;

/// The output the door wrote and the line has not taken: filled at the back, emptied from the
/// front, never larger than kOutBytes. Its bytes are allocated when the port is first used, so
/// a door that never speaks FOSSIL holds none.
class OutBuffer {
 public:
  void Allocate() {
    if (bytes_ == nullptr) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kOutBytes);
  }
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  const uint8_t* Data() const { return bytes_.get(); }
  void Push(uint8_t byte) { bytes_[count_++] = byte; }
  void Clear() { count_ = 0; }
  void DropFront(size_t n) {
    std::copy(bytes_.get() + n, bytes_.get() + count_, bytes_.get());
    count_ -= n;
  }

 private:
  size_t count_ = 0;
  std::unique_ptr<uint8_t[]> bytes_;
};

class FossilPort final : public WakeSource {
 public:
  HostLine* line = nullptr;
  bool enabled = true;

  /// A port starts over with every new line: empty buffers, no flow control. What the door
  /// wrote to the old line still goes to it first.
  void Attach(HostLine* l) {
    if (line != nullptr) Drain();
    Close();
    line = l;
    in_.clear();
    out_.Clear();
    UpdateLineBits();
    ctsFlow_ = rtsHeld_ = false;
    if (line != nullptr) TakeModem();
    statusSinceOffer_ = kStatusesOfAPause;
    statusSinceWait_ = kStatusesAfterAWait;
  }

  bool Served() const { return line != nullptr && enabled; }

  /// The buffered input and everything the line holds, thrown away.
  void DiscardInput() {
    if (line == nullptr) return;
    in_.clear();
    UpdateLineBits();
    RefreshLine();
    uint8_t dropped[kInBytes];
    while (line->Read(dropped, sizeof dropped) > 0) {
    }
    TakeModem();
    ReleaseRts();
  }

  // The line's descriptor, watched by every wait (and delay): Serve reads it when it is ready.
  void AddServeFds(std::vector<WaitFd>& fds) const override {
    const LineWait w = line->Wait(in_.size() < kInBytes);
    if (w.readFd >= 0) fds.push_back({.fd = w.readFd});
    // Modem lines that are read, not watched, are still looked at by the status requests.
    watched_ = w.recheckMicros < 0;
  }

  // Held output is tried again; a line whose modem lines are read, not watched, is read again.
  int64_t NextEventMicros() const override {
    const int64_t recheck = line->Wait(false).recheckMicros;
    const int64_t retry = out_.Empty() ? -1 : lastAttempt_ + kRetryMicros;
    if (recheck < 0) return retry;
    const int64_t at = MicrosNow() + recheck;
    return retry < 0 ? at : std::min(retry, at);
  }

  // The door waits: what it wrote goes out, and what the line brought is read.
  bool Serve(bool woken) override {
    const bool held = !out_.Empty();
    if (held) Flush();
    if (woken && in_.size() < kInBytes) {
      RefreshLine();
      ReadLine();
    }
    return held || !in_.empty();
  }

  void EndWait() override {
    if (watched_) statusSinceWait_ = 0;
    watched_ = false;
  }

  // The requests a door makes for every character it writes (three status requests and a
  // send), answered inline while the port is open; everything else out of line.
  [[gnu::always_inline]] void Answer(FossilRegs& r) {
    if (open_ && r.ah == request::kStatus) return Status(r);
    if (open_ && r.ah == request::kSendWait && out_.Size() < kWriteBatch - 1) {
      out_.Push(r.al);
      statusSinceOffer_ = 0;
      // Not empty now, and short of a batch: room left.
      status_.line = (status_.line & status::kDataReady) | status::kOutputRoom;
      return SetStatus(r);
    }
    AnswerOther(r);
  }

  [[gnu::always_inline]] void Status(FossilRegs& r) {
    if (statusSinceOffer_ >= kStatusesOfAPause - 1) return StatusInAPause(r);
    // Within a character's checks: no pause yet.
    ++statusSinceOffer_;
    if (statusSinceWait_ < kStatusesAfterAWait) ++statusSinceWait_;
    SetStatus(r);
  }

  // The door looks for input: whatever it wrote goes out, and once the input buffer is empty
  // the line is looked at and read, unless an idle wait has just watched it.
  [[gnu::noinline]] void StatusInAPause(FossilRegs& r) {
    statusSinceOffer_ = kStatusesOfAPause;
    if (statusSinceWait_ < kStatusesAfterAWait) ++statusSinceWait_;
    if (!out_.Empty()) Flush();
    if (in_.empty() && statusSinceWait_ == kStatusesAfterAWait) {
      RefreshLine();
      ReadLine();
    }
    SetStatus(r);
  }

  [[gnu::noinline]] void AnswerOther(FossilRegs& r) {
    if (r.ah != request::kDeinit) Open();
    switch (r.ah) {
      case request::kSendWait:
        SendWait(r);
        break;
      case request::kReceiveWait:
        ReceiveWait(r);
        break;
      case request::kStatus:
        Status(r);
        break;
      case request::kInit:
        r.ah = kSignature >> 8;
        r.al = kSignature & 0xFF;
        break;
      case request::kDeinit:
        Drain();
        Close();
        break;
      case request::kDtr:
        line->SetDtr(r.al != 0);
        TakeModem();
        break;
      case request::kPurgeOutput:
        out_.Clear();
        UpdateLineBits();
        break;
      case request::kPurgeInput:
        in_.clear();
        UpdateLineBits();
        ReleaseRts();
        break;
      case request::kSendNoWait:
        r.ah = 0;
        r.al = Offer(r.al) ? 1 : 0;
        break;
      case request::kFlowControl:
        // RTS is on while the input has room, and always without flow control.
        ctsFlow_ = r.al & kFlowCtsRts;
        rtsHeld_ = ctsFlow_ && in_.size() >= kInFull;
        line->SetRts(!rtsHeld_);
        TakeModem();
        break;
      default:  // not a request this service knows: the registers stay as they came
        break;
    }
  }

 private:
  bool Offer(uint8_t byte) {
    if (out_.Size() >= kOutBytes) Flush();
    if (out_.Size() >= kOutBytes) return false;
    out_.Push(byte);
    UpdateLineBits();
    statusSinceOffer_ = 0;
    if (out_.Size() >= kWriteBatch) Flush();
    return true;
  }

  void SendWait(FossilRegs& r) {
    bool taken = Offer(r.al);
    // The clock is read only when the byte has to wait: a screen sends most bytes at once.
    if (!taken) {
      const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
      while (!taken && Connected() && std::chrono::steady_clock::now() < limit) {
        LineWait w = line->Wait(false);
        Poller().Wait({w}, kWaitSliceMicros);
        RefreshLine();
        taken = Offer(r.al);
      }
    }
    SetStatus(r);
    if (!taken) r.ah |= status::kTimeout;
  }

  void ReceiveWait(FossilRegs& r) {
    if (in_.empty()) {
      ReadLine();
      const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
      while (in_.empty() && Connected() && std::chrono::steady_clock::now() < limit) {
        Poller().Wait({line->Wait(true)}, kWaitSliceMicros);
        RefreshLine();
        ReadLine();
      }
    }
    if (in_.empty()) {
      r.ah = status::kTimeout | status::kReceiveFailed;
      r.al = 0xFF;
      return;
    }
    const uint8_t byte = in_.front();
    in_.pop_front();
    UpdateLineBits();
    if (rtsHeld_ && in_.size() < kInResume) ReleaseRts();
    SetStatus(r);
    r.al = byte;
  }

  // Only a port the door uses through this service wakes its idle wait: a line the door drives
  // through the chip has the interrupt service for that, and a second waiter on the line would
  // only compete with it.
  void Open() {
    if (open_) return;
    out_.Allocate();
    AddWakeSource(this);
    open_ = true;
  }

  void Close() {
    if (open_) RemoveWakeSource(this);
    open_ = false;
  }

  bool Connected() const { return !line->HungUp() && line->Modem().carrier; }

  void SetStatus(FossilRegs& r) const {
    assert(status_.line == LineBits() && "every change of the buffers updated the status");
    r.ah = status_.line;
    r.al = status_.modem;
  }

  /// AH's line status bits for the buffers as they stand.
  uint8_t LineBits() const {
    uint8_t bits = 0;
    if (!in_.empty()) bits |= status::kDataReady;
    if (out_.Size() < kOutBytes) bits |= status::kOutputRoom;
    if (out_.Empty()) bits |= status::kOutputEmpty;
    return bits;
  }

  void UpdateLineBits() { status_.line = LineBits(); }

  void RefreshLine() {
    line->Refresh();
    TakeModem();
  }

  void TakeModem() {
    const ModemLines m = line->Modem();
    uint8_t bits = 0;
    if (m.cts) bits |= status::kCts;
    if (m.dsr) bits |= status::kDsr;
    if (m.ri) bits |= status::kRi;
    if (m.carrier) bits |= status::kDcd;
    status_.modem = bits;
  }

  // One write of the held output; with CTS flow, nothing while the caller holds CTS low.
  void Flush() {
    if (out_.Empty()) return;
    lastAttempt_ = MicrosNow();
    if (line->HungUp()) {
      out_.Clear();  // nowhere to go
      UpdateLineBits();
      return;
    }
    if (ctsFlow_ && !line->Modem().cts) return;
    const size_t n = line->Write(out_.Data(), out_.Size());
    TakeModem();
    out_.DropFront(n);
    UpdateLineBits();
  }

  // One read, no more than the buffer has room for: the line holds the rest back.
  void ReadLine() {
    if (in_.size() >= kInBytes) return;
    uint8_t buffer[kInBytes];
    const size_t n = line->Read(buffer, kInBytes - in_.size());
    in_.insert(in_.end(), buffer, buffer + n);
    UpdateLineBits();
    if (ctsFlow_ && !rtsHeld_ && in_.size() >= kInFull) {
      rtsHeld_ = true;
      line->SetRts(false);
    }
    TakeModem();
  }

  void ReleaseRts() {
    if (!rtsHeld_) return;
    rtsHeld_ = false;
    line->SetRts(true);
    TakeModem();
  }

  // The end of the port's use: what the door wrote still goes out, for a bounded time.
  void Drain() {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    Flush();
    while (!out_.Empty() && !line->HungUp() && std::chrono::steady_clock::now() < limit) {
      Poller().Wait({line->Wait(false)}, kWaitSliceMicros);
      RefreshLine();
      Flush();
    }
  }

  std::deque<uint8_t> in_;
  bool open_ = false;  ///< in use since a request other than deinitialise
  bool ctsFlow_ = false;
  bool rtsHeld_ = false;  ///< RTS dropped by the input flow control
  uint8_t statusSinceOffer_ = kStatusesOfAPause;
  uint8_t statusSinceWait_ = kStatusesAfterAWait;
  mutable bool watched_ = false;  ///< the wait now ending watched the line
  /// The status answer as it stands, kept with every change instead of worked out at each
  /// status request: a door asks three times for every character it writes. AH follows every
  /// change of the buffers (UpdateLineBits). AL is the modem lines as the line last answered:
  /// a line's answer changes only in the calls made on it (the tests' in-memory line, whose
  /// caller may change it at any time, shows the change at the next call), so they are taken
  /// after each of those.
  struct {
    uint8_t line = status::kOutputRoom | status::kOutputEmpty;  ///< AH
    uint8_t modem = 0;                                          ///< AL
  } status_;
  int64_t lastAttempt_ = 0;
  /// Made for the first request that waits: a port nobody opens holds no descriptor.
  std::unique_ptr<LinePoller> poller_;
  OutBuffer out_;

  LinePoller& Poller() {
    if (poller_ == nullptr) poller_ = std::make_unique<LinePoller>();
    return *poller_;
  }
};

std::array<FossilPort, kPorts> ports;

}  // namespace

void Int14(FossilRegs& regs) {
  // Looked up once: a screen makes three requests a character.
  FossilPort* const port = regs.dx < kPorts ? &ports[regs.dx] : nullptr;
  if (port == nullptr || !port->Served()) {
    // As with no FOSSIL loaded: no signature, every status 0.
    regs.ah = 0;
    regs.al = 0;
    return;
  }
  port->Answer(regs);
}

void SetFossilLine(uint8_t port, HostLine* line) {
  if (port < kPorts) ports[port].Attach(line);
}

void DiscardFossilInput(uint8_t port) {
  if (port < kPorts) ports[port].DiscardInput();
}

void SetFossilEnabled(uint8_t port, bool enabled) {
  if (port < kPorts) ports[port].enabled = enabled;
}

}  // namespace vestry::platform
