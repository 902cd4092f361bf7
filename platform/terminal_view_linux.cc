#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/clock.h"
#include "platform/screen_painter.h"
#include "platform/terminal.h"

namespace vestry::platform {

namespace {

constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
/// How often the terminal's size is asked again (a resize then shows within this time).
constexpr int64_t kSizeCheckMicros = 500'000;
/// How long one refresh waits for a terminal that takes no output, before giving up on it.
constexpr int kWriteWaitMillis = 1000;

constexpr Cell kBlankCell{};
constexpr std::string_view kResetSgr = "\x1b[0m";
constexpr std::string_view kShowCursor = "\x1b[?25h";

class TerminalView final : public ScreenView {
 public:
  explicit TerminalView(int fd) : fd_(fd) {}
  ~TerminalView() override { Shutdown(); }

  void Refresh() override {
    if (failed_ || shut_) return;
    const Screen& s = screen();
    if (!taken_) {
      if (!HasSomethingToDraw(s)) return;
      Take();
    }
    CheckSize();
    out_.clear();
    painter_.Paint(s, term_rows_, term_columns_, out_);
    // What a stalled terminal did not take is drawn whole next time.
    if (!WriteAll(out_)) painter_.Invalidate();
  }

  void Shutdown() override {
    if (shut_) return;
    shut_ = true;
    if (taken_) GiveBack();
  }

  void Suspend() override {
    if (shut_ || !taken_) return;
    GiveBack();
    suspended_ = true;
  }

  void Resume() override {
    if (!suspended_ || shut_) return;
    suspended_ = false;
    Take();
    Refresh();
  }

  bool OnTerminal() const override { return true; }

 private:
  static bool HasSomethingToDraw(const Screen& s) {
    for (int row = 1; row <= s.Rows(); ++row) {
      for (int column = 1; column <= Screen::kColumns; ++column) {
        const Cell& cell = s.At(column, row);
        if (cell.ch != kBlankCell.ch || cell.attr != kBlankCell.attr) return true;
      }
    }
    return false;
  }

  void GiveBack() {
    taken_ = false;
    if (!failed_) {
      std::string out(kResetSgr);
      out += kShowCursor;
      out += kLeaveAlternateScreen;
      WriteAll(out);
    }
    // TCSANOW: after a hang-up there is nothing to drain, and waiting for it could hang.
    if (saved_valid_) tcsetattr(fd_, TCSANOW, &saved_);
  }

  void Take() {
    taken_ = true;
    saved_valid_ = tcgetattr(fd_, &saved_) == 0;
    if (saved_valid_) {
      termios raw = saved_;
      cfmakeraw(&raw);
      // Reads never block: the keyboard asks poll first, and a read must not wait either.
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      tcsetattr(fd_, TCSANOW, &raw);
    }
    WriteAll(kEnterAlternateScreen);
    painter_.Invalidate();
    size_checked_ = false;
  }

  void CheckSize() {
    const int64_t now = MicrosNow();
    if (size_checked_ && now - size_checked_micros_ < kSizeCheckMicros) return;
    size_checked_ = true;
    size_checked_micros_ = now;
    winsize size{};
    // Not a terminal, or one that does not know its size: draw everything.
    int rows = Screen::kMaxRows;
    int columns = Screen::kColumns;
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      rows = size.ws_row;
      columns = size.ws_col;
    }
    if (rows != term_rows_ || columns != term_columns_) {
      painter_.Invalidate();  // a larger terminal shows rows never drawn
      term_rows_ = rows;
      term_columns_ = columns;
    }
  }

  /// One write for the whole refresh; more only when the terminal takes it in pieces. False
  /// when not all of it went out; a broken terminal (EIO after a hang-up) also sets failed_, and
  /// nothing is written to it again.
  bool WriteAll(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = write(fd_, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd polled{fd_, POLLOUT, 0};
        if (poll(&polled, 1, kWriteWaitMillis) > 0 && (polled.revents & POLLOUT) != 0) continue;
        return false;
      }
      failed_ = true;
      return false;
    }
    return true;
  }

  const int fd_;
  bool taken_ = false;
  bool shut_ = false;
  bool suspended_ = false;  ///< lent to a child by Suspend
  bool failed_ = false;
  termios saved_{};
  bool saved_valid_ = false;

  ScreenPainter painter_;

  bool size_checked_ = false;
  int64_t size_checked_micros_ = 0;
  int term_rows_ = Screen::kMaxRows;
  int term_columns_ = Screen::kColumns;

  std::string out_;
};

}  // namespace

std::unique_ptr<ScreenView> OpenTerminalView(int fd) {
  return std::make_unique<TerminalView>(fd);
}

}  // namespace vestry::platform
