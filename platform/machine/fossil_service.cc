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

#include "platform/machine/fossil_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/host/host_line.h"
#include "platform/host/line_poll.h"
#include "platform/host/serial_ports.h"
#include "platform/machine/check.h"
#include "platform/machine/clock.h"
#include "platform/machine/idle.h"
#include "platform/machine/program_end.h"

namespace vestry::platform {

namespace {

constexpr int kPorts = kComPorts;
constexpr uint16_t kSignature = 0x1954;
constexpr size_t kInBytes = 4096;
constexpr size_t kOutBytes = 65536;
using fossil_detail::kStatusesOfAPause;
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

/// AH and AL of a request, answered in place by the requests that are not the hot ones.
struct Registers {
  uint8_t ah;
  uint8_t al;
  uint16_t Ax() const { return static_cast<uint16_t>(ah << 8 | al); }
};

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

/// The input the line gave and the door has not taken: a ring of kInBytes, read from the front.
/// Its bytes are allocated at the first read, so a port nobody reads holds none.
class InBuffer {
 public:
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  void Clear() { count_ = 0; }
  uint8_t PopFront() {
    const uint8_t byte = bytes_[head_];
    head_ = (head_ + 1) % kInBytes;
    --count_;
    return byte;
  }
  /// The room after the last byte, up to the ring's end: where the line's next bytes are read
  /// to, straight from the line.
  std::span<uint8_t> Room() {
    if (bytes_ == nullptr) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kInBytes);
    if (count_ == 0) head_ = 0;  // all of it in one piece
    const size_t tail = (head_ + count_) % kInBytes;
    return {&bytes_[tail], std::min(kInBytes - count_, kInBytes - tail)};
  }
  /// The first n bytes of Room() now hold input.
  void Commit(size_t n) { count_ += n; }

 private:
  size_t head_ = 0;
  size_t count_ = 0;
  std::unique_ptr<uint8_t[]> bytes_;
};

class FossilPort final : public WakeSource {
 public:
  explicit FossilPort(FossilStatusAnswer& answer) : answer_(answer) { UpdateLineBits(); }

  HostLine* line = nullptr;

  /// A port starts over with every new line: empty buffers, no flow control. What the door
  /// wrote to the old line still goes to it first.
  void Attach(HostLine* l) {
    if (line != nullptr) Drain();
    Close();
    line = l;
    in_.Clear();
    out_.Clear();
    UpdateLineBits();
    ctsFlow_ = rtsHeld_ = false;
    if (line != nullptr) TakeModem();
    answer_.offerAt = answer_.statuses - kStatusesOfAPause;
    waitAt_ = answer_.statuses - kStatusesAfterAWait;
  }

  bool AnswerHolds() const { return answer_.lineStatus == LineBits(); }

  void Enable(bool on) {
    enabled_ = on;
    answer_.answering = open_ && Served();
  }

  /// The buffered input and everything the line holds, thrown away.
  void DiscardInput() {
    if (line == nullptr) return;
    in_.Clear();
    UpdateLineBits();
    RefreshLine();
    // Read into the emptied ring and left there uncounted.
    const std::span<uint8_t> scratch = in_.Room();
    while (line->Read(scratch.data(), scratch.size()) > 0) {
    }
    TakeModem();
    ReleaseRts();
  }

  // The line's descriptor, watched by every wait (and delay): Serve reads it when it is ready.
  void AddServeFds(std::vector<WaitFd>& fds) const override {
    const LineWait w = line->Wait(in_.Size() < kInBytes);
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
    if (woken && in_.Size() < kInBytes) {
      RefreshLine();
      ReadLine();
    }
    return held || !in_.Empty();
  }

  void EndWait() override {
    if (watched_) waitAt_ = answer_.statuses;
    watched_ = false;
  }

  // The requests a door makes for every character it writes (three status requests and a
  // send), answered inline while the port is open (Int14 answers most status requests from
  // the kept answer before they get here); everything else out of line.
  [[gnu::always_inline]] uint16_t Answer(uint8_t ah, uint8_t al) {
    if (answer_.answering && ah == request::kStatus) return Status();
    if (answer_.answering && ah == request::kSendWait && out_.Size() < kWriteBatch - 1) {
      out_.Push(al);
      answer_.offerAt = answer_.statuses;
      // Not empty now, and short of a batch: room left.
      answer_.lineStatus = (answer_.lineStatus & status::kDataReady) | status::kOutputRoom;
      return StatusWord();
    }
    return AnswerOther(ah, al);
  }

  [[gnu::always_inline]] uint16_t Status() {
    if (answer_.statuses - answer_.offerAt >= kStatusesOfAPause - 1) return StatusInAPause();
    // Within a character's checks: no pause yet.
    ++answer_.statuses;
    return StatusWord();
  }

  // The door looks for input: whatever it wrote goes out, and once the input buffer is empty
  // the line is looked at and read, unless an idle wait has just watched it.
  [[gnu::noinline]] uint16_t StatusInAPause() {
    ++answer_.statuses;
    if (!out_.Empty()) Flush();
    if (in_.Empty() && answer_.statuses - waitAt_ >= kStatusesAfterAWait) {
      RefreshLine();
      ReadLine();
    }
    return StatusWord();
  }

  [[gnu::noinline]] uint16_t AnswerOther(uint8_t ah, uint8_t al) {
    // As with no FOSSIL loaded: no signature, every status 0.
    if (!Served()) return 0;
    Registers r{ah, al};
    if (r.ah != request::kDeinit) Open();
    switch (r.ah) {
      case request::kSendWait:
        SendWait(r);
        break;
      case request::kReceiveWait:
        ReceiveWait(r);
        break;
      case request::kStatus:
        return Status();
      case request::kInit:
        return kSignature;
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
        in_.Clear();
        UpdateLineBits();
        ReleaseRts();
        break;
      case request::kSendNoWait:
        return Offer(r.al) ? 1 : 0;
      case request::kFlowControl:
        // RTS is on while the input has room, and always without flow control.
        ctsFlow_ = r.al & kFlowCtsRts;
        rtsHeld_ = ctsFlow_ && in_.Size() >= kInFull;
        line->SetRts(!rtsHeld_);
        TakeModem();
        break;
      default:  // not a request this service knows: the registers stay as they came
        break;
    }
    return r.Ax();
  }

 private:
  bool Offer(uint8_t byte) {
    if (out_.Size() >= kOutBytes) Flush();
    if (out_.Size() >= kOutBytes) return false;
    out_.Push(byte);
    UpdateLineBits();
    answer_.offerAt = answer_.statuses;
    if (out_.Size() >= kWriteBatch) Flush();
    return true;
  }

  void SendWait(Registers& r) {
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

  void ReceiveWait(Registers& r) {
    if (in_.Empty()) {
      ReadLine();
      const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
      while (in_.Empty() && Connected() && std::chrono::steady_clock::now() < limit) {
        Poller().Wait({line->Wait(true)}, kWaitSliceMicros);
        RefreshLine();
        ReadLine();
      }
    }
    if (in_.Empty()) {
      r.ah = status::kTimeout | status::kReceiveFailed;
      r.al = 0xFF;
      return;
    }
    const uint8_t byte = in_.PopFront();
    UpdateLineBits();
    if (rtsHeld_ && in_.Size() < kInResume) ReleaseRts();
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
    answer_.answering = Served();
  }

  void Close() {
    if (open_) RemoveWakeSource(this);
    open_ = answer_.answering = false;
  }

  bool Served() const { return line != nullptr && enabled_; }

  bool Connected() const { return !line->HungUp() && line->Modem().carrier; }

  /// The status answer, AX: AH the line status, AL the modem status.
  uint16_t StatusWord() const {
    VESTRY_CHECK(AnswerHolds(), "every change of the buffers updated the status");
    return static_cast<uint16_t>(answer_.lineStatus << 8 | answer_.modemStatus);
  }
  void SetStatus(Registers& r) const {
    const uint16_t ax = StatusWord();
    r.ah = static_cast<uint8_t>(ax >> 8);
    r.al = static_cast<uint8_t>(ax);
  }

  /// AH's line status bits for the buffers as they stand.
  uint8_t LineBits() const {
    uint8_t bits = 0;
    if (!in_.Empty()) bits |= status::kDataReady;
    if (out_.Size() < kOutBytes) bits |= status::kOutputRoom;
    if (out_.Empty()) bits |= status::kOutputEmpty;
    return bits;
  }

  void UpdateLineBits() { answer_.lineStatus = LineBits(); }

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
    answer_.modemStatus = bits;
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

  // As much as the buffer has room for, in one read (two where the room wraps round the ring's
  // end): the line holds the rest back.
  void ReadLine() {
    for (int piece = 0; piece < 2 && in_.Size() < kInBytes; ++piece) {
      const std::span<uint8_t> room = in_.Room();
      const size_t n = line->Read(room.data(), room.size());
      in_.Commit(n);
      if (n < room.size()) break;
    }
    UpdateLineBits();
    if (ctsFlow_ && !rtsHeld_ && in_.Size() >= kInFull) {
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
    // A request to end the door (or a hang-up signal) cuts it short: the door ends with its code.
    while (!out_.Empty() && !line->HungUp() && !TerminateSignalled() && !HangupSignalled() &&
           std::chrono::steady_clock::now() < limit) {
      Poller().Wait({line->Wait(false)}, kWaitSliceMicros);
      RefreshLine();
      Flush();
    }
  }

  /// The status answer as it stands, kept with every change instead of worked out at each
  /// status request: a door asks three times for every character it writes. AH follows every
  /// change of the buffers (UpdateLineBits). AL is the modem lines as the line last answered:
  /// a line's answer changes only in the calls made on it (the tests' in-memory line, whose
  /// caller may change it at any time, shows the change at the next call), so they are taken
  /// after each of those. The count of status requests goes on across lines.
  FossilStatusAnswer& answer_;
  InBuffer in_;
  bool open_ = false;  ///< in use since a request other than deinitialise
  bool enabled_ = true;
  bool ctsFlow_ = false;
  bool rtsHeld_ = false;  ///< RTS dropped by the input flow control
  /// The status requests' count at the end of the last idle wait that watched the line: the
  /// first requests after it are told by the difference.
  uint64_t waitAt_ = 0;
  mutable bool watched_ = false;  ///< the wait now ending watched the line
  int64_t lastAttempt_ = 0;
  /// Made for the first request that waits: a port nobody opens holds no descriptor.
  std::unique_ptr<LinePoller> poller_;
  OutBuffer out_;

  LinePoller& Poller() {
    if (poller_ == nullptr) poller_ = std::make_unique<LinePoller>();
    return *poller_;
  }
};

template <size_t... kPort>
std::array<FossilPort, kPorts> MakePorts(std::index_sequence<kPort...>) {
  return {FossilPort(fossil_detail::answers[kPort])...};
}
std::array<FossilPort, kPorts> ports = MakePorts(std::make_index_sequence<kPorts>());

}  // namespace

namespace fossil_detail {

FossilStatusAnswer answers[kComPorts];

uint16_t ServeInt14(uint8_t ah, uint8_t al, uint16_t, uint16_t dx) {
  // As with no FOSSIL loaded: no signature, every status 0.
  if (dx >= kPorts) return 0;
  return ports[dx].Answer(ah, al);
}

}  // namespace fossil_detail

void SetFossilLine(uint8_t port, HostLine* line) {
  if (port < kPorts) ports[port].Attach(line);
}

void DiscardFossilInput(uint8_t port) {
  if (port < kPorts) ports[port].DiscardInput();
}

void SetFossilEnabled(uint8_t port, bool enabled) {
  if (port < kPorts) ports[port].Enable(enabled);
}

}  // namespace vestry::platform
