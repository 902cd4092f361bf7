#include "platform/telnet_line.h"

#include <libtelnet.h>

#include <mutex>
#include <string>

namespace vestry::platform {

namespace {

constexpr uint8_t kIac = 255;
constexpr uint8_t kSe = 240;
constexpr uint8_t kCr = '\r';
/// Decoded bytes the door has not read yet; raw reads never bring more than there is room for.
constexpr size_t kDecodedLimit = 4096;
/// Bytes for the client (the door's, escaped, and answers) not yet taken by the inner line.
constexpr size_t kPendingLimit = 4096;

// What we accept: we echo, suppress go-ahead and send binary; the client may send binary and
// suppress go-ahead but must not echo.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

class TelnetLine final : public HostLine {
 public:
  explicit TelnetLine(std::unique_ptr<HostLine> inner) : inner_(std::move(inner)) {
    std::lock_guard lock(mutex_);
    StartParser();
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    FlushPending();
  }

  ~TelnetLine() override { telnet_free(telnet_); }

  size_t Read(uint8_t* dst, size_t max) override {
    std::lock_guard lock(mutex_);
    if (decoded_.size() < max) Decode();
    const size_t n = std::min(max, decoded_.size());
    decoded_.copy(reinterpret_cast<char*>(dst), n);
    decoded_.erase(0, n);
    return n;
  }

  size_t Write(const uint8_t* src, size_t count) override {
    std::lock_guard lock(mutex_);
    FlushPending();
    if (inner_->HungUp() || pending_.size() >= kPendingLimit) return 0;
    const size_t n = std::min(count, kPendingLimit - pending_.size());
    telnet_send(telnet_, reinterpret_cast<const char*>(src), n);
    FlushPending();
    return n;
  }

  ModemLines Modem() const override {
    std::lock_guard lock(mutex_);
    ModemLines lines = inner_->Modem();
    lines.cts = lines.cts && pending_.size() < kPendingLimit;
    return lines;
  }

  void SetDtr(bool on) override {
    std::lock_guard lock(mutex_);
    inner_->SetDtr(on);
  }

  void SetRts(bool on) override {
    std::lock_guard lock(mutex_);
    inner_->SetRts(on);
  }

  LineWait Wait(bool wantData) const override {
    std::lock_guard lock(mutex_);
    return inner_->Wait(wantData && decoded_.size() < kDecodedLimit);
  }

  void Refresh() override {
    std::lock_guard lock(mutex_);
    inner_->Refresh();
    FlushPending();
  }

  bool HungUp() const override {
    std::lock_guard lock(mutex_);
    return decoded_.empty() && inner_->HungUp();
  }

 private:
  void StartParser() { telnet_ = telnet_init(kOptions, &TelnetLine::OnEvent, 0, this); }

  // Raw bytes from the inner line, as many as can be decoded without overflowing.
  void Decode() {
    // Answers the client cannot take hold its further requests back too.
    if (pending_.size() >= kPendingLimit) return;
    uint8_t raw[kDecodedLimit];
    const size_t n = inner_->Read(raw, kDecodedLimit - decoded_.size());
    // The parser is fed up to each IAC SE at a time, so a compression marker that the client
    // sends unasked (the parser would start inflating after it) can be undone at its end.
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      const bool endsSubnegotiation = raw[i] == kSe && (i > 0 ? raw[i - 1] : lastRaw_) == kIac;
      if (!endsSubnegotiation) continue;
      Parse(raw + start, i + 1 - start);
      start = i + 1;
    }
    Parse(raw + start, n - start);
    if (n > 0) lastRaw_ = raw[n - 1];
    FlushPending();
  }

  void Parse(const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), n);
    if (restartParser_) {
      restartParser_ = false;
      telnet_free(telnet_);
      StartParser();
    }
  }

  void FlushPending() {
    if (pending_.empty()) return;
    if (inner_->HungUp()) {
      pending_.clear();
      return;
    }
    const size_t n =
        inner_->Write(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size());
    pending_.erase(0, n);
  }

  void TakeData(const char* bytes, size_t n) {
    // The rest of an over-long subnegotiation comes out of the parser as data.
    if (discarding_) return;
    for (size_t i = 0; i < n; ++i) {
      const auto byte = static_cast<uint8_t>(bytes[i]);
      if (afterCr_ && (byte == '\0' || byte == '\n')) {
        afterCr_ = false;
        continue;
      }
      afterCr_ = byte == kCr;
      decoded_.push_back(static_cast<char>(byte));
    }
  }

  static void OnEvent(telnet_t*, telnet_event_t* event, void* self_pointer) {
    auto* self = static_cast<TelnetLine*>(self_pointer);
    switch (event->type) {
      case TELNET_EV_DATA:
        self->TakeData(event->data.buffer, event->data.size);
        break;
      case TELNET_EV_SEND:
        self->pending_.append(event->data.buffer, event->data.size);
        break;
      case TELNET_EV_WARNING:
      case TELNET_EV_ERROR:
        if (event->error.errcode == TELNET_EOVERFLOW) self->discarding_ = true;
        break;
      case TELNET_EV_IAC:
        if (event->iac.cmd == kSe) self->discarding_ = false;
        break;
      case TELNET_EV_COMPRESS:
        if (event->compress.state != 0) self->restartParser_ = true;
        break;
      default:  // options are answered by the parser; nothing else concerns the door
        break;
    }
  }

  std::unique_ptr<HostLine> inner_;
  mutable std::mutex mutex_;
  telnet_t* telnet_ = nullptr;
  std::string decoded_;  ///< client data for the door
  std::string pending_;  ///< bytes for the client
  uint8_t lastRaw_ = 0;
  bool afterCr_ = false;
  bool discarding_ = false;  ///< inside a subnegotiation the parser gave up on
  bool restartParser_ = false;
};

}  // namespace

std::unique_ptr<HostLine> MakeTelnetLine(std::unique_ptr<HostLine> inner) {
  return std::make_unique<TelnetLine>(std::move(inner));
}

}  // namespace vestry::platform
