#include "platform/machine/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/idle.h"
#include "testing/fake_platform.h"

namespace vestry::platform {
namespace {

class ScreenModel : public testing::Test {
 protected:
  void SetUp() override { fake_ = &InstallFakePlatform(); }
  // A test's own view must not outlive the test as the installed one.
  void TearDown() override { SetView(&fake_->view); }

  /// Every row r of the whole screen filled with the letter 'a' + r - 1 in attribute 7.
  static void FillRows() {
    Screen& s = screen();
    s.SetWindow(1, 1, Screen::kColumns, s.Rows());
    s.SetTextAttr(7);
    for (int row = 1; row <= s.Rows(); ++row) {
      s.BiosGotoXY(1, row);
      s.Write(std::string(row < s.Rows() ? Screen::kColumns : Screen::kColumns - 1,
                          static_cast<char>('a' + row - 1)));
    }
  }

  FakePlatform* fake_ = nullptr;
};

struct Window {
  int x1, y1, x2, y2;
};
struct CellCheck {
  int column, row;  // absolute
  uint8_t ch, attr;
};
struct Place {
  int x, y;  ///< relative to the window
};
struct WriteCase {
  const char* what;
  Window window;
  Place at;  ///< where the write starts
  std::string input;
  Place cursor;  ///< where it leaves the cursor
  std::vector<CellCheck> cells;
};

TEST_F(ScreenModel, WritesControlBytesGlyphsWrapAndScrollWithinTheWindow) {
  const uint8_t kAttr = 0x1E;
  // One case a line, laid out by hand.
  // clang-format off
  const WriteCase cases[] = {
      {.what = "wrap after the right edge", .window = {1, 1, 80, 25}, .at = {79, 1}, .input = "ABC", .cursor = {2, 2}, .cells = {{79, 1, 'A', kAttr}, {80, 1, 'B', kAttr}, {1, 2, 'C', kAttr}}},
      // X moved up with its row; the new row is blanks in the current attribute; row 3 was lost
      // and row 4 came up; rows 2 and 11, outside the window, are untouched.
      {.what = "wrap at the bottom right scrolls the window only", .window = {1, 3, 80, 10}, .at = {80, 8}, .input = "XY", .cursor = {2, 8}, .cells = {{80, 9, 'X', kAttr}, {1, 10, 'Y', kAttr}, {2, 10, ' ', kAttr}, {80, 10, ' ', kAttr}, {1, 3, 'd', 7}, {1, 2, 'b', 7}, {1, 11, 'k', 7}}},
      {.what = "LF at the bottom scrolls and keeps the column", .window = {1, 1, 80, 25}, .at = {7, 25}, .input = "\n", .cursor = {7, 25}, .cells = {{1, 24, 'y', 7}, {7, 25, ' ', kAttr}, {1, 1, 'b', 7}}},
      {.what = "LF above the bottom only moves down", .window = {1, 1, 80, 25}, .at = {7, 3}, .input = "\n", .cursor = {7, 4}, .cells = {{1, 1, 'a', 7}, {1, 4, 'd', 7}}},
      {.what = "a window of one row scrolls into a blank row", .window = {1, 5, 80, 5}, .at = {80, 1}, .input = "Z", .cursor = {1, 1}, .cells = {{80, 5, ' ', kAttr}, {1, 5, ' ', kAttr}, {1, 4, 'd', 7}, {1, 6, 'f', 7}}},
      {.what = "CR goes to the window's left edge", .window = {11, 1, 70, 25}, .at = {30, 2}, .input = "\rZ", .cursor = {2, 2}, .cells = {{11, 2, 'Z', kAttr}, {10, 2, 'b', 7}}},
      {.what = "BS at the left edge stays", .window = {11, 1, 70, 25}, .at = {1, 2}, .input = "\bQ", .cursor = {2, 2}, .cells = {{11, 2, 'Q', kAttr}, {10, 2, 'b', 7}}},
      {.what = "BS moves left without erasing", .window = {1, 1, 80, 25}, .at = {5, 1}, .input = "\b\b", .cursor = {3, 1}, .cells = {{3, 1, 'a', 7}, {4, 1, 'a', 7}}},
      {.what = "TAB, NUL and ESC are drawn as glyphs", .window = {1, 1, 80, 25}, .at = {1, 1}, .input = std::string("\t\0\x1b", 3), .cursor = {4, 1}, .cells = {{1, 1, 9, kAttr}, {2, 1, 0, kAttr}, {3, 1, 27, kAttr}}},
      {.what = "a narrow window wraps at its own edges", .window = {11, 5, 20, 6}, .at = {9, 1}, .input = "1234", .cursor = {3, 2}, .cells = {{19, 5, '1', kAttr}, {20, 5, '2', kAttr}, {11, 6, '3', kAttr}, {12, 6, '4', kAttr}, {21, 5, 'e', 7}}},
      {.what = "writing past the window's last cell scrolls the narrow window", .window = {11, 5, 20, 6}, .at = {10, 2}, .input = "9", .cursor = {1, 2}, .cells = {{20, 5, '9', kAttr}, {11, 6, ' ', kAttr}, {21, 5, 'e', 7}, {21, 6, 'f', 7}}},
  };
  // clang-format on
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    Screen& s = screen();
    s.Reset();
    FillRows();
    s.SetWindow(c.window.x1, c.window.y1, c.window.x2, c.window.y2);
    s.GotoXY(c.at.x, c.at.y);
    ASSERT_EQ(s.WhereX(), c.at.x);
    ASSERT_EQ(s.WhereY(), c.at.y);
    s.SetTextAttr(kAttr);
    s.Write(c.input);
    EXPECT_EQ(s.WhereX(), c.cursor.x);
    EXPECT_EQ(s.WhereY(), c.cursor.y);
    for (const CellCheck& cell : c.cells) {
      SCOPED_TRACE("cell " + std::to_string(cell.column) + "," + std::to_string(cell.row));
      EXPECT_EQ(s.At(cell.column, cell.row).ch, cell.ch);
      EXPECT_EQ(s.At(cell.column, cell.row).attr, cell.attr);
    }
  }
}

TEST_F(ScreenModel, BelBeepsWithoutDrawingOrMoving) {
  Screen& s = screen();
  s.GotoXY(5, 5);
  s.Write('\a');
  EXPECT_EQ(s.WhereX(), 5);
  EXPECT_EQ(s.At(5, 5).ch, ' ');
  ASSERT_EQ(fake_->speaker.tones().size(), 1u);
  EXPECT_EQ(fake_->speaker.tones()[0].hz, 800);
}

TEST_F(ScreenModel, GotoXYOutsideTheWindowIsIgnored) {
  Screen& s = screen();
  s.SetWindow(1, 3, 80, 25);  // the window below the status bar: 23 rows
  s.GotoXY(4, 23);
  ASSERT_EQ(s.CursorRow(), 25);
  for (auto [x, y] : {std::pair{0, 1}, {1, 0}, {81, 1}, {1, 24}, {-3, 5}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    s.GotoXY(x, y);
    EXPECT_EQ(s.WhereX(), 4);
    EXPECT_EQ(s.WhereY(), 23);
  }
  // BiosGotoXY ignores the window but not the screen.
  s.BiosGotoXY(80, 1);
  EXPECT_EQ(s.CursorColumn(), 80);
  EXPECT_EQ(s.CursorRow(), 1);
  EXPECT_EQ(s.WhereY(), -1);
  s.BiosGotoXY(1, 26);
  EXPECT_EQ(s.CursorRow(), 1);
}

TEST_F(ScreenModel, WritingAboveTheWindowWrapsIntoTheNextRowWithoutScrolling) {
  // The status bar draws on rows 1 and 2 with the window at rows 3 to 25.
  Screen& s = screen();
  FillRows();
  s.SetWindow(1, 3, 80, 25);
  s.BiosGotoXY(80, 1);
  s.Write("PQ");
  EXPECT_EQ(s.At(80, 1).ch, 'P');
  EXPECT_EQ(s.At(1, 2).ch, 'Q');
  EXPECT_EQ(s.At(1, 3).ch, 'c');
  s.BiosGotoXY(5, 1);
  s.SetTextAttr(0x70);
  s.ClrEol();
  EXPECT_EQ(s.RowText(1), std::string(4, 'a') + std::string(76, ' '));
  EXPECT_EQ(s.At(80, 1).attr, 0x70);
  EXPECT_EQ(s.At(1, 3).ch, 'c');
}

TEST_F(ScreenModel, ClrEolAndClrScrStayInTheWindow) {
  Screen& s = screen();
  FillRows();
  s.SetWindow(11, 4, 70, 6);
  s.SetTextAttr(0x4F);
  s.GotoXY(5, 2);
  s.ClrEol();
  EXPECT_EQ(s.WhereX(), 5);
  EXPECT_EQ(s.RowText(5), std::string(14, 'e') + std::string(56, ' ') + std::string(10, 'e'));
  EXPECT_EQ(s.At(15, 5).attr, 0x4F);
  EXPECT_EQ(s.At(14, 5).attr, 7);
  s.ClrScr();
  EXPECT_EQ(s.WhereX(), 1);
  EXPECT_EQ(s.WhereY(), 1);
  EXPECT_EQ(s.CursorColumn(), 11);
  for (int row = 4; row <= 6; ++row) {
    EXPECT_EQ(s.RowText(row).substr(10, 60), std::string(60, ' '));
    EXPECT_EQ(s.RowText(row).substr(0, 10), std::string(10, static_cast<char>('a' + row - 1)));
  }
  EXPECT_EQ(s.RowText(3), std::string(80, 'c'));
  EXPECT_EQ(s.RowText(7), std::string(80, 'g'));
}

TEST_F(ScreenModel, SetWindowMovesTheCursorHomeAndRefusesWindowsOffTheScreen) {
  Screen& s = screen();
  s.SetWindow(1, 3, 80, 25);
  EXPECT_EQ(s.CursorRow(), 3);
  EXPECT_EQ(s.WhereY(), 1);
  for (Window w :
       {Window{0, 1, 80, 25}, {1, 1, 81, 25}, {1, 1, 80, 26}, {5, 1, 4, 25}, {1, 6, 80, 5}}) {
    s.SetWindow(w.x1, w.y1, w.x2, w.y2);
    EXPECT_EQ(s.WindowTop(), 3);
    EXPECT_EQ(s.WindowBottom(), 25);
  }
}

TEST_F(ScreenModel, TextModesSetRowsClearAndKeepTheAttribute) {
  struct Case {
    const char* name;
    bool egaVga;
    int bigRows;
    uint16_t mode;
    uint16_t wantMode;
    int wantRows;
  };
  using namespace text_mode;
  const Case cases[] = {
      {"color", true, 50, kColor80, kColor80, 25},
      {"monochrome", true, 50, kMono, kMono, 25},
      {"8x8 font on VGA", true, 50, kColor80 | kFont8x8, kColor80 | kFont8x8, 50},
      {"8x8 font on EGA", true, 43, kColor80 | kFont8x8, kColor80 | kFont8x8, 43},
      {"8x8 font without EGA or VGA", false, 50, kColor80 | kFont8x8, kColor80, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen& s = screen();
    s.Reset();
    s.SetHasEgaVga(c.egaVga);
    s.SetBigScreenRows(c.bigRows);
    s.SetWindow(1, 3, 80, 20);
    s.SetTextAttr(0x1E);
    s.Write("text");
    s.SetTextMode(c.mode);
    EXPECT_EQ(s.Mode(), c.wantMode);
    EXPECT_EQ(s.Rows(), c.wantRows);
    EXPECT_EQ(s.TextAttr(), 0x1E);
    EXPECT_EQ(s.WindowTop(), 1);
    EXPECT_EQ(s.WindowBottom(), c.wantRows);
    EXPECT_EQ(s.WindowRight(), 80);
    EXPECT_EQ(s.CursorColumn(), 1);
    EXPECT_EQ(s.CursorRow(), 1);
    EXPECT_EQ(s.RowText(3), std::string(80, ' '));
    EXPECT_EQ(s.At(1, 3).attr, 7);
    EXPECT_EQ(s.RowText(c.wantRows).size(), 80u);
    EXPECT_TRUE(s.RowText(c.wantRows + 1).empty());
    // The last row is usable: an LF there scrolls the whole screen.
    s.GotoXY(1, c.wantRows);
    s.Write("Z\n");
    EXPECT_EQ(s.At(1, c.wantRows - 1).ch, 'Z');
  }
}

TEST_F(ScreenModel, BackTo25RowsFromTheBigScreen) {
  Screen& s = screen();
  s.SetTextMode(text_mode::kColor80 | text_mode::kFont8x8);
  s.GotoXY(1, 40);
  s.Write("below");
  s.GotoXY(1, 50);
  s.SetTextMode(text_mode::kColor80);
  EXPECT_EQ(s.Rows(), 25);
  EXPECT_EQ(s.CursorRow(), 1);
  s.GotoXY(1, 26);
  EXPECT_EQ(s.CursorRow(), 1);
  // The big screen again starts blank, the rows the small one never showed too.
  s.SetTextMode(text_mode::kColor80 | text_mode::kFont8x8);
  EXPECT_EQ(s.RowText(40), std::string(80, ' '));
}

TEST_F(ScreenModel, ResetIsThePowerOnState) {
  Screen& s = screen();
  s.SetHasEgaVga(false);
  s.SetCursorShape(0x20, 0);
  s.SetTextAttr(0x4F);
  s.Write("x");
  s.Reset(text_mode::kMono);
  EXPECT_EQ(s.Mode(), text_mode::kMono);
  EXPECT_TRUE(s.HasEgaVga());
  EXPECT_TRUE(s.CursorVisible());
  EXPECT_EQ(s.CursorStart(), 6);
  EXPECT_EQ(s.TextAttr(), 7);
  EXPECT_EQ(s.At(1, 1).ch, ' ');
}

/// A view that counts its refreshes; on a terminal or not.
class CountingView final : public ScreenView {
 public:
  explicit CountingView(bool onTerminal) : onTerminal_(onTerminal) {}
  void Refresh() override { ++refreshes; }
  void Shutdown() override {}
  bool OnTerminal() const override { return onTerminal_; }
  int refreshes = 0;

 private:
  bool onTerminal_;
};

TEST_F(ScreenModel, RefreshesWhenChangedAndNotMoreOftenThanTheInterval) {
  CountingView counting(false);
  SetView(&counting);
  RefreshViewIfDue();
  EXPECT_EQ(counting.refreshes, 1);  // a new view draws once
  RefreshViewIfDue();
  EXPECT_EQ(counting.refreshes, 1);  // nothing changed
  screen().Write("a");
  fake_->clock.Advance(kRefreshMicros - 1);
  RefreshViewIfDue();
  EXPECT_EQ(counting.refreshes, 1);  // too soon
  fake_->clock.Advance(1);
  RefreshViewIfDue();
  EXPECT_EQ(counting.refreshes, 2);
  fake_->clock.Advance(kRefreshMicros);
  RefreshViewIfDue();
  EXPECT_EQ(counting.refreshes, 2);
}

TEST_F(ScreenModel, OutputThatFlowsIsDrawnOnceDueAndNotMoreOften) {
  CountingView counting(false);
  SetView(&counting);
  RefreshViewIfDue();
  auto stream = [] {
    for (int i = 0; i < 1000; ++i) {
      screen().Write('a');
      RefreshViewIfDue();
    }
  };
  stream();  // the clock stands still: nothing is due
  EXPECT_EQ(counting.refreshes, 1);
  fake_->clock.Advance(kRefreshMicros);
  stream();
  EXPECT_EQ(counting.refreshes, 2);  // drawn within the stream, once
}

TEST_F(ScreenModel, TheIdleWaitWakesForAChangeNotYetDrawnOnATerminal) {
  CountingView counting(true);
  SetView(&counting);
  RefreshViewIfDue();
  const int64_t drawn = fake_->clock.Micros();
  screen().Write("a");
  RefreshViewIfDue();  // too soon: left for the idle wait
  EXPECT_EQ(counting.refreshes, 1);
  IdleUntil(drawn + 10 * kRefreshMicros);
  EXPECT_EQ(fake_->clock.Micros(), drawn + kRefreshMicros);
  EXPECT_EQ(counting.refreshes, 2);  // by the idle hook
  // Nothing left to draw: the wait runs to its deadline.
  IdleUntil(drawn + 10 * kRefreshMicros);
  EXPECT_EQ(fake_->clock.Micros(), drawn + 10 * kRefreshMicros);
}

TEST_F(ScreenModel, NoViewMeansTheHeadlessOne) {
  CountingView counting(true);
  SetView(&counting);
  SetView(nullptr);
  EXPECT_FALSE(view().OnTerminal());
  screen().Write("a");
  RefreshViewIfDue();
  EXPECT_EQ(counting.refreshes, 0);
}

}  // namespace
}  // namespace vestry::platform
