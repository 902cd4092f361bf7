// Host lines on Linux descriptors: standard input and output, an inherited descriptor (socket
// or terminal), a serial device. Every descriptor is made non-blocking and, when it is a
// terminal, raw for the line's life; both are put back when the line goes and, for whatever
// is still open then, at the platform's end (PutBackAllLines).

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host/host_line.h"
#include "platform/host/line_mapping.h"
#include "platform/host/telnet_line.h"
#include "platform/host/utf8_line.h"
#include "platform/machine/program_end.h"

namespace vestry::platform {

namespace {

/// How often the modem lines of a serial device are read: they raise no poll event.
constexpr int64_t kModemRecheckMicros = 100'000;
/// After a stream is shut down for writing, how long the caller's bytes are still read (and
/// thrown away) while waiting for the caller to close too.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::string_view kTelnetSuffix = ",telnet";
constexpr std::string_view kFdPrefix = "fd:";
constexpr std::string_view kTcpPrefix = "tcp:";
constexpr std::string_view kDefaultTcpHost = "127.0.0.1";

// ---- putting descriptors back -------------------------------------------------------------

struct SavedFd {
  const void* owner = nullptr;
  int fd = -1;
  int flags = 0;
  bool hasTermios = false;  ///< settings hold what to put back: the door changed them
  termios settings{};
};

/// The lines' settings as they were before the door changed them, to be put back.
struct SavedLineState {
  std::mutex savedMutex;
  std::vector<SavedFd> savedFds;
};
SavedLineState savedLines;

void Restore(const SavedFd& s) {
  if (s.hasTermios) tcsetattr(s.fd, TCSANOW, &s.settings);
  fcntl(s.fd, F_SETFL, s.flags);
}

// Newest first, so a descriptor prepared twice ends as it was found.
void RestoreOwned(const void* owner) {
  std::lock_guard lock(savedLines.savedMutex);
  for (auto it = savedLines.savedFds.rbegin(); it != savedLines.savedFds.rend(); ++it) {
    if (owner == nullptr || it->owner == owner) Restore(*it);
  }
  std::erase_if(savedLines.savedFds,
                [owner](const SavedFd& s) { return owner == nullptr || s.owner == owner; });
}

/// What a raw terminal has that cfmakeraw and Prepare set.
bool SameRawSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

/// Non-blocking, and raw if it is a terminal; remembered for the owner's end. A terminal
/// already raw (standard output on the terminal standard input has just made raw) is left
/// alone, and has nothing to put back.
void Prepare(const void* owner, int fd, bool device) {
  SavedFd s{.owner = owner, .fd = fd, .flags = fcntl(fd, F_GETFL)};
  if (tcgetattr(fd, &s.settings) == 0) {
    termios raw = s.settings;
    cfmakeraw(&raw);  // leaves the speed alone
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (device) {
      // The modem lines are read by ioctl, and the door's end must not hang the caller up.
      raw.c_cflag |= CLOCAL;
      raw.c_cflag &= ~HUPCL;
    }
    s.hasTermios = !SameRawSettings(raw, s.settings);
    if (s.hasTermios) tcsetattr(fd, TCSANOW, &raw);
  }
  fcntl(fd, F_SETFL, s.flags | O_NONBLOCK);
  std::lock_guard lock(savedLines.savedMutex);
  savedLines.savedFds.push_back(s);
}

bool IsSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---- the line -------------------------------------------------------------------------------

enum class Owned { kNo, kYes };

class FdLine final : public HostLine {
 public:
  FdLine(int in, int out, Owned owned, bool device)
      : in_(in), out_(out), owned_(owned), socket_(IsSocket(out)) {
    Prepare(this, in_, device);
    if (out_ != in_) Prepare(this, out_, device);
    if (socket_) {
      // Interactive: an echo must not wait for a delayed acknowledgement. Not TCP: no harm.
      const int on = 1;
      setsockopt(out_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    int lines = 0;
    modemIoctls_ = ioctl(in_, TIOCMGET, &lines) == 0;
    if (modemIoctls_) TakeModemBits(lines);
    hangupAtOpen_ = HangupSignalled();
    // A caller gone before the door started is no carrier at the opening check already.
    Refresh();
  }

  ~FdLine() override {
    // What the caller typed last is thrown away (the port's input is flushed at the end
    // anyway): left unread, it would make the socket's last close a reset.
    if (socket_ && !hungUp_) DiscardWaitingInput();
    RestoreOwned(this);
    if (owned_ == Owned::kYes) close(in_);
  }

  size_t Read(uint8_t* dst, size_t max) override {
    std::lock_guard lock(mutex_);
    if (hungUp_ || max == 0) return 0;
    const ssize_t n = read(in_, dst, max);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0 || !Transient(errno)) HangUp();
    Publish();
    return 0;
  }

  size_t Write(const uint8_t* src, size_t count) override {
    std::lock_guard lock(mutex_);
    if (hungUp_ || count == 0) return 0;
    const ssize_t n =
        socket_ ? send(out_, src, count, MSG_NOSIGNAL | MSG_DONTWAIT) : write(out_, src, count);
    if (n < 0) {
      if (Transient(errno)) {
        room_ = false;
      } else {
        HangUp();
      }
      Publish();
      return 0;
    }
    if (static_cast<size_t>(n) < count) {
      room_ = false;
      Publish();
    }
    return static_cast<size_t>(n);
  }

  // Asked for every character the door writes: read from what the last change published,
  // without the lock.
  ModemLines Modem() const override {
    const uint8_t bits = modem_.load(std::memory_order_acquire);
    return {.carrier = (bits & kCarrierBit) != 0,
            .cts = (bits & kCtsBit) != 0,
            .dsr = (bits & kDsrBit) != 0,
            .ri = (bits & kRiBit) != 0};
  }

  void SetDtr(bool on) override {
    std::lock_guard lock(mutex_);
    if (hungUp_) return;
    if (modemIoctls_) {
      // The bytes the kernel still holds for the device leave before DTR drops.
      if (!on) WaitForOutputQueue();
      SetModemBit(TIOCM_DTR, on);
    } else if (!on) {
      // A stream has no DTR: held low, it is a hang-up. The output side goes, so the far end
      // sees its end; the descriptor number stays valid for whoever else writes to it. A socket
      // is shut down for writing only, so the kernel still delivers what it holds before the
      // end of the stream; the caller's bytes are then read and thrown away until the caller
      // closes too (for a while at most), since unread bytes at the last close would reset the
      // connection and lose what the caller has not read yet.
      if (socket_) {
        shutdown(out_, SHUT_WR);
        DiscardInputUntilClosed();
      } else if (const int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        dup2(null, out_);
        close(null);
      }
      HangUp();
    }
    Publish();
  }

  void SetRts(bool on) override {
    std::lock_guard lock(mutex_);
    if (!hungUp_ && modemIoctls_) SetModemBit(TIOCM_RTS, on);
  }

  LineWait Wait(bool wantData) const override {
    std::lock_guard lock(mutex_);
    if (hungUp_) return {};
    LineWait w;
    if (wantData) {
      w.readFd = in_;
    } else if (!peerGone_) {
      w.hangupFd = in_;
    }
    if (!room_) w.writeFd = out_;
    if (modemIoctls_) w.recheckMicros = kModemRecheckMicros;
    return w;
  }

  void Refresh() override {
    std::lock_guard lock(mutex_);
    RefreshLocked();
    Publish();
  }

  bool HungUp() const override {
    std::lock_guard lock(mutex_);
    return hungUp_;
  }

 private:
  static constexpr uint8_t kCarrierBit = 1, kCtsBit = 2, kDsrBit = 4, kRiBit = 8;

  void RefreshLocked() {
    if (hungUp_) return;
    // A SIGHUP that arrives while the line is open is a hang-up.
    if (!hangupAtOpen_ && HangupSignalled()) return HangUp();
    pollfd fds[2] = {{in_, POLLRDHUP, 0}, {out_, static_cast<short>(room_ ? 0 : POLLOUT), 0}};
    if (poll(fds, 2, 0) > 0) {
      if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) return HangUp();
      if (fds[0].revents & (POLLHUP | POLLRDHUP)) {
        // The far end went: no carrier from now on, seen without reading. What it sent before
        // is still read, up to the end of the stream.
        int waiting = 0;
        if (ioctl(in_, FIONREAD, &waiting) != 0 || waiting == 0) return HangUp();
        peerGone_ = true;
      }
      if (out_ != in_ && (fds[1].revents & POLLHUP)) return HangUp();
      if (fds[1].revents & POLLOUT) room_ = true;
    }
    int lines = 0;
    if (modemIoctls_ && ioctl(in_, TIOCMGET, &lines) == 0) TakeModemBits(lines);
  }

  /// What Modem answers, worked out under the lock after every change.
  void Publish() {
    uint8_t bits = 0;
    if (!hungUp_) {
      const bool stream = !modemIoctls_;
      if (stream ? !peerGone_ : dcd_) bits |= kCarrierBit;
      if (room_ && (stream || cts_)) bits |= kCtsBit;
      if (stream || dsr_) bits |= kDsrBit;
      if (!stream && ri_) bits |= kRiBit;
    }
    modem_.store(bits, std::memory_order_release);
  }

  static bool Transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
  }

  void HangUp() { hungUp_ = true; }

  void WaitForOutputQueue() {
    const auto until = std::chrono::steady_clock::now() + kLingerTime;
    int queued = 0;
    while (ioctl(out_, TIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < until) {
      poll(nullptr, 0, 10);
    }
  }

  void DiscardWaitingInput() {
    uint8_t buffer[4096];
    while (read(in_, buffer, sizeof buffer) > 0) {
    }
  }

  void DiscardInputUntilClosed() {
    const auto until = std::chrono::steady_clock::now() + kLingerTime;
    uint8_t buffer[4096];
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      pollfd fd{in_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return;
      const ssize_t n = read(in_, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && !Transient(errno))) return;
    }
  }

  void TakeModemBits(int lines) {
    dcd_ = lines & TIOCM_CAR;
    cts_ = lines & TIOCM_CTS;
    dsr_ = lines & TIOCM_DSR;
    ri_ = lines & TIOCM_RNG;
  }

  void SetModemBit(int bit, bool on) { ioctl(in_, on ? TIOCMBIS : TIOCMBIC, &bit); }

  const int in_;
  const int out_;
  const Owned owned_;
  const bool socket_;
  mutable std::mutex mutex_;
  std::atomic<uint8_t> modem_{0};
  bool modemIoctls_ = false;
  bool hangupAtOpen_ = false;
  bool hungUp_ = false;
  bool peerGone_ = false;  ///< hung up with bytes still to read
  bool room_ = true;
  bool dcd_ = false;
  bool cts_ = false;
  bool dsr_ = false;
  bool ri_ = false;
};

std::unique_ptr<HostLine> OpenFd(std::string_view number, std::string* error) {
  int fd = -1;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
  if (ec != std::errc() || end != number.data() + number.size() || fd < 0) {
    *error = "\"" + std::string(number) + "\" is not a descriptor number";
    return nullptr;
  }
  if (fcntl(fd, F_GETFD) < 0) {
    *error = "descriptor " + std::to_string(fd) + " is not open";
    return nullptr;
  }
  return std::make_unique<FdLine>(fd, fd, Owned::kNo, false);
}

std::unique_ptr<HostLine> OpenDevice(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!isatty(fd)) {
    close(fd);
    *error = path + ": not a serial device";
    return nullptr;
  }
  return std::make_unique<FdLine>(fd, fd, Owned::kYes, true);
}

/// "HOST:PORT" or "PORT": the door connects, as packages that join the caller to a local port
/// expect. The connection is blocking until made, then non-blocking like every line.
std::unique_ptr<HostLine> OpenTcp(std::string_view address, std::string* error) {
  const size_t colon = address.rfind(':');
  const std::string host(colon == std::string_view::npos ? kDefaultTcpHost
                                                         : address.substr(0, colon));
  const std::string port(colon == std::string_view::npos ? address : address.substr(colon + 1));
  int number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535 ||
      host.empty()) {
    *error = "\"" + std::string(address) + "\" is not HOST:PORT or PORT";
    return nullptr;
  }
  const addrinfo hints{.ai_flags = AI_NUMERICSERV, .ai_socktype = SOCK_STREAM};
  addrinfo* found = nullptr;
  if (const int failed = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0) {
    *error = host + ": " + gai_strerror(failed);
    return nullptr;
  }
  int fd = -1;
  int lastError = 0;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int result = connect(fd, a->ai_addr, a->ai_addrlen);
    if (result < 0 && errno == EINTR) {
      // An interrupted connect goes on by itself: its end is waited for, then read.
      pollfd p{fd, POLLOUT, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      int failure = 0;
      socklen_t length = sizeof failure;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
      result = failure == 0 ? 0 : -1;
      errno = failure;
    }
    if (result < 0) {
      lastError = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = "cannot connect to " + host + ":" + port + ": " + std::strerror(lastError);
    return nullptr;
  }
  return std::make_unique<FdLine>(fd, fd, Owned::kYes, false);
}

}  // namespace

void PutBackAllLines() {
  RestoreOwned(nullptr);
}

std::unique_ptr<HostLine> OpenHostLine(std::string_view spec, std::string* error) {
  const bool telnet = spec.ends_with(kTelnetSuffix);
  if (telnet) spec.remove_suffix(kTelnetSuffix.size());
  std::unique_ptr<HostLine> line;
  if (spec == "stdio") {
    line = std::make_unique<FdLine>(STDIN_FILENO, STDOUT_FILENO, Owned::kNo, false);
  } else if (spec.starts_with(kFdPrefix)) {
    line = OpenFd(spec.substr(kFdPrefix.size()), error);
  } else if (spec.starts_with(kTcpPrefix)) {
    line = OpenTcp(spec.substr(kTcpPrefix.size()), error);
  } else if (spec.starts_with("/")) {
    line = OpenDevice(std::string(spec), error);
  } else {
    *error = "\"" + std::string(spec) + "\" is not stdio, fd:N, tcp:HOST:PORT or a device path";
  }
  if (line && telnet) line = MakeTelnetLine(std::move(line));
  return line;
}

bool MappingIsStdio(std::string_view mapping) {
  return mapping.substr(0, mapping.find(',')) == "stdio";
}

namespace {

/// One file: the same device (a terminal opened twice), or the same inode (a socket, a pipe).
bool SameFile(const struct stat& a, const struct stat& b) {
  if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsStandardStream(const struct stat& file) {
  for (const int standard : {STDIN_FILENO, STDOUT_FILENO}) {
    struct stat s {};
    if (fstat(standard, &s) == 0 && SameFile(file, s)) return true;
  }
  return false;
}

/// /dev/tty, which stands for the controlling terminal whatever it is. Only a device can be it,
/// so /dev/tty is looked at only for one.
bool IsControllingTerminalAlias(const struct stat& file) {
  struct stat tty {};
  return S_ISCHR(file.st_mode) && stat("/dev/tty", &tty) == 0 && file.st_rdev == tty.st_rdev;
}

bool StandardStreamIsTerminal() {
  return isatty(STDIN_FILENO) || isatty(STDOUT_FILENO);
}

}  // namespace

bool MappingReachesStandardStreams(std::string_view mapping) {
  if (MappingIsStdio(mapping)) return true;
  const std::string_view line = mapping.substr(0, mapping.find(','));
  struct stat file {};
  if (line.starts_with(kFdPrefix)) {
    const std::string_view number = line.substr(kFdPrefix.size());
    int fd = -1;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
    if (ec != std::errc() || end != number.data() + number.size() || fd < 0) return false;
    return fd == STDIN_FILENO || fd == STDOUT_FILENO || IsStandardStreamTerminal(fd);
  }
  if (!line.starts_with("/") || stat(std::string(line).c_str(), &file) != 0) return false;
  return IsStandardStream(file) || (IsControllingTerminalAlias(file) && StandardStreamIsTerminal());
}

bool IsStandardStreamTerminal(int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return false;
  if (IsStandardStream(file)) return true;
  // An opened /dev/tty is the controlling terminal: so is a standard stream that is a terminal
  // with the same session.
  if (!IsControllingTerminalAlias(file) || !StandardStreamIsTerminal()) return false;
  for (const int standard : {STDIN_FILENO, STDOUT_FILENO}) {
    if (isatty(standard) && tcgetsid(standard) != -1 && tcgetsid(standard) == tcgetsid(fd)) {
      return true;
    }
  }
  return false;
}

bool DescriptorIsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

}  // namespace vestry::platform
