#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/console_report.h"
#include "platform/terminal.h"

namespace vestry::platform {

namespace {

constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kResetSgr = "\x1b[0m";
constexpr std::string_view kClearAll = "\x1b[H\x1b[2J";
constexpr std::string_view kClearToEnd = "\x1b[J";

/// How often the terminal's size is asked again (a resize then shows within this time).
constexpr int64_t kSizeCheckMicros = 500'000;
/// How long the last words (the terminal put back) wait for a terminal that takes no output.
constexpr int kShutdownWaitMillis = 1000;

/// PC attribute bits.
namespace attr {
constexpr uint8_t kForeground = 0x0F;
constexpr uint8_t kColour = 0x07;
constexpr uint8_t kBright = 0x08;
constexpr uint8_t kBackgroundShift = 4;
constexpr uint8_t kBlink = 0x80;
}  // namespace attr

/// ANSI colour number of a PC colour 0 to 7.
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr Cell kBlankCell{};
constexpr uint16_t kModeNumber = 0xFF;  ///< the mode without the font flag

bool SameCell(const Cell& a, const Cell& b) {
  return a.ch == b.ch && a.attr == b.attr;
}

void AppendNumber(std::string& out, int n) {
  out += std::to_string(n);
}

/// The SGR that shows a PC attribute; on a monochrome screen only bright, reverse and blink.
void AppendSgr(std::string& out, uint8_t a, bool mono) {
  const int fg = a & attr::kColour;
  const int bg = (a >> attr::kBackgroundShift) & attr::kColour;
  out += "\x1b[0";
  if (mono) {
    if (a & attr::kBright) out += ";1";
    // The monochrome adapter shows reverse video for a light grey background.
    if (bg == attr::kColour) out += ";7";
  } else {
    out += ';';
    AppendNumber(out, ((a & attr::kBright) ? 90 : 30) + kAnsiColour[fg]);
    out += ';';
    AppendNumber(out, 40 + kAnsiColour[bg]);
  }
  if (a & attr::kBlink) out += ";5";
  out += 'm';
}

void AppendMove(std::string& out, int column, int row) {
  out += "\x1b[";
  AppendNumber(out, row);
  out += ';';
  AppendNumber(out, column);
  out += 'H';
}

class TerminalView final : public ScreenView {
 public:
  explicit TerminalView(int fd) : fd_(fd) {}
  ~TerminalView() override { Shutdown(); }

  void Refresh() override {
    if (failed_ || shut_) return;
    // A terminal that did not take all of the last refresh (a sysop's session that stopped
    // reading) gets the rest first, and nothing new until it has: the door never waits for it.
    if (!Flush()) return;
    const Screen& s = screen();
    if (!taken_) {
      if (!HasSomethingToDraw(s)) return;
      Take();
    }
    CheckSize();
    const bool mono = (s.Mode() & kModeNumber) == text_mode::kMono;
    if (mono != shadow_mono_) shadow_valid_ = false;  // every cell's colours change
    shadow_mono_ = mono;
    out_.clear();
    out_ += kHideCursor;
    if (!shadow_valid_) {
      out_ += kResetSgr;
      out_ += kClearAll;
      drawn_attr_ = -1;
      drawn_rows_ = 0;
    }
    const int rows = std::min(s.Rows(), term_rows_);
    const int columns = std::min(Screen::kColumns, term_columns_);
    if (shadow_valid_ && rows < drawn_rows_) {
      // Rows the model no longer has.
      AppendMove(out_, 1, rows + 1);
      out_ += kResetSgr;
      out_ += kClearToEnd;
      drawn_attr_ = -1;
    }
    DrawCells(s, rows, columns, mono);
    drawn_rows_ = rows;
    shadow_valid_ = true;
    if (s.CursorVisible() && s.CursorRow() <= rows && s.CursorColumn() <= columns) {
      AppendMove(out_, s.CursorColumn(), s.CursorRow());
      out_ += kShowCursor;
    }
    // What a stalled terminal did not take waits in pending_, and the screen is drawn whole
    // once it has gone.
    pending_ += out_;
    if (!Flush()) shadow_valid_ = false;
  }

  void Shutdown() override {
    if (shut_) return;
    shut_ = true;
    if (!taken_) return;
    taken_ = false;
    if (!failed_) {
      pending_ += kResetSgr;
      pending_ += kShowCursor;
      pending_ += kLeaveAlternateScreen;
      FlushWaiting(kShutdownWaitMillis);
    }
    // TCSANOW: after a hang-up there is nothing to drain, and waiting for it could hang.
    if (saved_valid_) tcsetattr(fd_, TCSANOW, &saved_);
    if (saved_flags_ >= 0) fcntl(fd_, F_SETFL, saved_flags_);
  }

  bool OnTerminal() const override { return true; }

 private:
  static bool HasSomethingToDraw(const Screen& s) {
    for (int row = 1; row <= s.Rows(); ++row) {
      for (int column = 1; column <= Screen::kColumns; ++column) {
        if (!SameCell(s.At(column, row), kBlankCell)) return true;
      }
    }
    return false;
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
    // Writes never block either: a terminal that stops reading must not stop the door.
    saved_flags_ = fcntl(fd_, F_GETFL);
    if (saved_flags_ >= 0) fcntl(fd_, F_SETFL, saved_flags_ | O_NONBLOCK);
    pending_ += kEnterAlternateScreen;
    shadow_valid_ = false;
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
      shadow_valid_ = false;  // a larger terminal shows rows never drawn
      term_rows_ = rows;
      term_columns_ = columns;
    }
  }

  void DrawCells(const Screen& s, int rows, int columns, bool mono) {
    // Where the terminal's cursor stands after the last glyph; 0 when unknown (after the last
    // column the terminal may or may not have wrapped).
    int at_column = 0, at_row = 0;
    for (int row = 1; row <= rows; ++row) {
      for (int column = 1; column <= columns; ++column) {
        const Cell& cell = s.At(column, row);
        Cell& drawn = shadow_[row - 1][column - 1];
        if (shadow_valid_ && row <= drawn_rows_ && SameCell(cell, drawn)) continue;
        if (column != at_column || row != at_row) AppendMove(out_, column, row);
        if (cell.attr != drawn_attr_) {
          AppendSgr(out_, cell.attr, mono);
          drawn_attr_ = cell.attr;
        }
        out_ += Cp437ToUtf8(cell.ch);
        drawn = cell;
        at_row = row;
        at_column = column < term_columns_ ? column + 1 : 0;
      }
    }
  }

  /// Hands the terminal as much of pending_ as it takes now, in one write when it takes it
  /// whole; true when nothing is left. A broken terminal (EIO after a hang-up) sets failed_, and
  /// nothing is written to it again.
  bool Flush() {
    while (!pending_.empty()) {
      const ssize_t n = write(fd_, pending_.data(), pending_.size());
      if (n > 0) {
        pending_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      failed_ = true;
      pending_.clear();
      return false;
    }
    return true;
  }

  /// Flush, waiting for room up to millis of real time in all.
  void FlushWaiting(int millis) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!Flush() && !failed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd polled{fd_, POLLOUT, 0};
      if (left.count() <= 0 || poll(&polled, 1, static_cast<int>(left.count()) + 1) <= 0) return;
    }
  }

  const int fd_;
  bool taken_ = false;
  bool shut_ = false;
  bool failed_ = false;
  termios saved_{};
  bool saved_valid_ = false;
  int saved_flags_ = -1;  ///< the descriptor's status flags as found, -1 before the view took it
  std::string pending_;   ///< output the terminal has not taken yet

  Cell shadow_[Screen::kMaxRows][Screen::kColumns];
  bool shadow_valid_ = false;
  bool shadow_mono_ = false;
  int drawn_rows_ = 0;
  int drawn_attr_ = -1;  ///< attribute the terminal's SGR is set to, -1 when unknown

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
