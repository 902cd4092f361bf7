#include "platform/machine/screen.h"

#include <algorithm>
#include <cstddef>

#include "platform/machine/ascii.h"
#include "platform/machine/clock.h"
#include "platform/machine/idle.h"
#include "platform/machine/speaker.h"

namespace vestry::platform {

namespace {

constexpr uint8_t kBell = 7;
using ascii::kBackspace;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kLowByte = 0xFF;

constexpr int kNormalRows = 25;
constexpr int kVgaBigRows = 50;
constexpr uint8_t kUnderlineStart = 6, kUnderlineEnd = 7;

Screen theScreen;

HeadlessView headless;
/// While output flows every call sees a new generation; the clock is read on every
/// kCallsPerClockRead-th such call only (microseconds of output at most, against the
/// kRefreshMicros interval). A call that sees the generation of the call before it (output has
/// paused, the idle hook) reads the clock at once.
constexpr uint32_t kCallsPerClockRead = 128;

/// The installed view and the pace at which it is drawn.
struct ViewState {
  ScreenView* installedView = &headless;
  /// The headless view draws nothing, so nothing is done for it at all.
  bool viewDrawsNothing = true;
  uint64_t refreshedGeneration = 0;
  int64_t lastRefreshMicros = 0;
  bool refreshedOnce = false;
  uint64_t seenGeneration = 0;
  uint32_t callsWithoutClock = 0;
};
ViewState viewState;

/// Wakes the idle wait when a change is due to be drawn by a view that draws.
class PendingRefresh final : public WakeSource {
 public:
  int64_t NextEventMicros() const override {
    if (theScreen.Generation() == viewState.refreshedGeneration) return -1;
    return viewState.refreshedOnce ? viewState.lastRefreshMicros + kRefreshMicros : 0;
  }
};
PendingRefresh pendingRefresh;

}  // namespace

Screen::Screen() {
  static_assert(offsetof(Screen, cells_) + sizeof(Cell) * kColumns * kNormalRows <= 4096,
                "a screen of 25 rows no longer fits in the model's first page");
  Reset();
}

void Screen::Reset(uint16_t mode) {
  egaVga_ = true;
  bigRows_ = kVgaBigRows;
  attr_ = 7;
  curStart_ = kUnderlineStart;
  curEnd_ = kUnderlineEnd;
  SetTextMode(mode);
}

void Screen::SetTextMode(uint16_t mode) {
  const bool mono = (mode & kLowByte) == text_mode::kMono;
  const bool big = (mode & text_mode::kFont8x8) != 0 && egaVga_;
  mode_ = static_cast<uint16_t>((mono ? text_mode::kMono : text_mode::kColor80) |
                                (big ? text_mode::kFont8x8 : 0));
  rows_ = big ? std::clamp(bigRows_, kNormalRows, kMaxRows) : kNormalRows;
  // The video BIOS clears a new mode in light grey on black, whatever the program's attribute.
  // Rows below the mode's are never shown; a mode with more clears them when it comes.
  for (int row = 0; row < rows_; ++row)
    std::fill(std::begin(cells_.rows[row]), std::end(cells_.rows[row]), Cell{});
  wx1_ = 1;
  wy1_ = 1;
  wx2_ = kColumns;
  wy2_ = rows_;
  cx_ = 1;
  cy_ = 1;
  Touch();
}

void Screen::SetWindow(int x1, int y1, int x2, int y2) {
  if (x1 < 1 || y1 < 1 || x1 > x2 || y1 > y2 || x2 > kColumns || y2 > rows_) return;
  wx1_ = x1;
  wy1_ = y1;
  wx2_ = x2;
  wy2_ = y2;
  cx_ = x1;
  cy_ = y1;
  Touch();
}

void Screen::GotoXY(int x, int y) {
  if (x < 1 || y < 1 || x > wx2_ - wx1_ + 1 || y > wy2_ - wy1_ + 1) return;
  cx_ = wx1_ + x - 1;
  cy_ = wy1_ + y - 1;
  Touch();
}

void Screen::BiosGotoXY(int column, int row) {
  if (column < 1 || row < 1 || column > kColumns || row > rows_) return;
  cx_ = column;
  cy_ = row;
  Touch();
}

void Screen::SetCursorShape(uint8_t start, uint8_t end) {
  curStart_ = start;
  curEnd_ = end;
  Touch();
}

void Screen::ClrScr() {
  const Cell blank{' ', attr_};
  for (int row = wy1_; row <= wy2_; ++row) {
    std::fill(&cells_.rows[row - 1][wx1_ - 1], &cells_.rows[row - 1][wx2_], blank);
  }
  cx_ = wx1_;
  cy_ = wy1_;
  Touch();
}

void Screen::ClrEol() {
  // The cursor may stand right of a narrow window after BiosGotoXY: then there is nothing.
  if (cx_ <= wx2_)
    std::fill(&cells_.rows[cy_ - 1][cx_ - 1], &cells_.rows[cy_ - 1][wx2_], Cell{' ', attr_});
  Touch();
}

void Screen::Scroll() {
  if (wx1_ == 1 && wx2_ == kColumns) {
    // Whole rows lie one after the other: one move for all of them.
    Cell* top = &cells_.rows[wy1_ - 1][0];
    std::copy(top + kColumns, &cells_.rows[wy2_ - 1][0] + kColumns, top);
  } else {
    for (int row = wy1_; row < wy2_; ++row) {
      std::copy(&cells_.rows[row][wx1_ - 1], &cells_.rows[row][wx2_],
                &cells_.rows[row - 1][wx1_ - 1]);
    }
  }
  std::fill(&cells_.rows[wy2_ - 1][wx1_ - 1], &cells_.rows[wy2_ - 1][wx2_], Cell{' ', attr_});
}

void Screen::Write(uint8_t b) {
  switch (b) {
    case kBell:
      speaker().Beep();
      return;
    case kBackspace:
      if (cx_ > wx1_) --cx_;
      break;
    case kCarriageReturn:
      cx_ = wx1_;
      break;
    case kLineFeed:
      // A cursor placed below the window (BiosGotoXY) comes back to its bottom row.
      if (++cy_ > wy2_) {
        Scroll();
        cy_ = wy2_;
      }
      break;
    default:
      cells_.rows[cy_ - 1][cx_ - 1] = Cell{b, attr_};
      if (++cx_ > wx2_) {
        cx_ = wx1_;
        if (++cy_ > wy2_) {
          Scroll();
          cy_ = wy2_;
        }
      }
      break;
  }
  Touch();
}

void Screen::Write(std::string_view text) {
  for (const char c : text) Write(static_cast<uint8_t>(c));
}

std::string_view Screen::RowText(int row) const {
  if (row < 1 || row > rows_) return {};
  for (int column = 0; column < kColumns; ++column) {
    rowText_[column] = static_cast<char>(cells_.rows[row - 1][column].ch);
  }
  return {rowText_, kColumns};
}

Screen& screen() {
  return theScreen;
}

ScreenView& view() {
  return *viewState.installedView;
}

void SetView(ScreenView* v) {
  RemoveWakeSource(&pendingRefresh);
  viewState.installedView = v != nullptr ? v : &headless;
  viewState.viewDrawsNothing = dynamic_cast<HeadlessView*>(viewState.installedView) != nullptr;
  viewState.refreshedOnce = false;
  viewState.refreshedGeneration = theScreen.Generation() - 1;  // the new view has drawn nothing yet
  if (!viewState.viewDrawsNothing) AddWakeSource(&pendingRefresh);
}

void RefreshViewIfDue() {
  if (viewState.viewDrawsNothing) return;
  const uint64_t generation = theScreen.Generation();
  if (generation == viewState.refreshedGeneration) return;
  const bool flowing = generation != viewState.seenGeneration;
  viewState.seenGeneration = generation;
  if (viewState.refreshedOnce && flowing && ++viewState.callsWithoutClock < kCallsPerClockRead)
    return;
  viewState.callsWithoutClock = 0;
  const int64_t now = MicrosNow();
  if (viewState.refreshedOnce && now - viewState.lastRefreshMicros < kRefreshMicros) return;
  viewState.installedView->Refresh();
  viewState.refreshedGeneration = generation;
  viewState.lastRefreshMicros = now;
  viewState.refreshedOnce = true;
}

}  // namespace vestry::platform
